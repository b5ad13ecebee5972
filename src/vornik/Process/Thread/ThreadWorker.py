"""Workers that run jobs on threads, and the pool that lends them out.

What a job is to a worker
-------------------------
A job is any object with

- `Run()`: the work, called without arguments on the worker's thread;
- `PostProc`: an event (a `CallbackEvent`) that tells whoever listens that the job is over;
- a writable attribute `Error`.

`WorkerNode.Run(Job)` returns at once; on a new daemon thread of its own the worker then

1. sets `Job.Error = None` and calls `Job.Run()`;
2. if `Run` raised, prints the error and its traceback on standard error, stores the
   exception in `Job.Error` and goes on (the failure is visible on the job, never lost);
3. emits `Job.PostProc` with the job as its one argument, whether `Run` succeeded or not
   (`JobManager` connects the job's node there, which moves it to `DoneQueue`);
4. hands itself back: to its pool owner's `Release` (the `JobManager`, which gives it back to
   its `WorkerPool`), or to the pool's own `Release` when the pool has no owner with one.

An exception from a `PostProc` callback is reported the same way and the worker is still
handed back, so a pool never loses a worker. `JobBase` is a ready job: give it a callable and
its arguments, or derive from it and override `Run`; the value `Run` returns is kept in
`Result`.

A worker runs one job at a time: `Run` on a busy worker raises `RuntimeError`. Other kinds of
worker (another engine, another process) derive from `WorkerNode` and override `Run`; what
they must keep is the order above, steps 2 to 4, once the job is over (see `Finish`).
"""
import sys
import traceback
from threading import Lock, Thread

from ...Data.Events import CallbackEvent
from ...Data.Nodes import NodeBase, NodeQueue


def _Report(Heading, Error):
    """A heading line and the error with its traceback, on standard error."""
    print(Heading, file=sys.stderr)
    traceback.print_exception(type(Error), Error, Error.__traceback__, file=sys.stderr)


class JobBase:
    """A job for a worker: `Target(*Args)` is the work; its value is kept in `Result`."""

    def __init__(self, Target=None, *Args, Name=""):
        self.Target = Target
        self.Args = Args
        self.Name = Name
        self.Result = None
        self.Error = None
        self.PostProc = CallbackEvent()

    def Run(self):
        if self.Target is not None:
            self.Result = self.Target(*self.Args)

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.Name or self.Target)


class WorkerNode(NodeBase):
    """One worker of a `WorkerPool` (its `Owner`): runs one job at a time on its own thread."""

    def __init__(self, Owner=None, Name=""):
        super().__init__(Owner, Name)
        self.Job = None  # the job in hand, until it is finished
        self.Thread = None
        self._Claim = Lock()

    def Claim(self, Job):
        """Take `Job` in hand: a worker runs one job at a time."""
        with self._Claim:
            if self.Job is not None:
                raise RuntimeError("%s is still running %r" % (self.Name or "worker", self.Job))
            self.Job = Job

    def Run(self, Job):
        """Start `Job` on a new thread and return at once."""
        self.Claim(Job)
        try:
            self.Thread = Thread(target=self.Work, args=(Job,), name=self.Name or "WorkerNode",
                                 daemon=True)
            self.Thread.start()
        except BaseException:
            self.Job = None
            raise

    def Work(self, Job):
        """The worker's thread: run the job, then finish it whatever happened."""
        try:
            Job.Error = None
            Job.Run()
        except BaseException as error:
            self.Failed(Job, error)
        self.Finish(Job)

    def Failed(self, Job, Error):
        """Report the failure of `Job` with its traceback and keep it in `Job.Error`."""
        _Report("[Error] %r failed on %s:" % (Job, self.Name or "a worker"), Error)
        try:
            Job.Error = Error
        except BaseException as unrecorded:
            _Report("[Error] the failure could not be recorded on %r:" % (Job,), unrecorded)

    def Finish(self, Job):
        """Announce the end of `Job` through its `PostProc`, then hand the worker back."""
        try:
            Job.PostProc.Emit(Job)
        except BaseException as error:
            _Report("[Error] the end of %r could not be announced:" % (Job,), error)
        finally:
            self.Job = None
            self.HandBack()

    def HandBack(self):
        pool = self.Owner
        release = getattr(getattr(pool, "Owner", None), "Release", None)
        if release is None:
            release = pool.Release
        try:
            release(self)
        except BaseException as error:
            _Report("[Error] %s could not be handed back:" % (self.Name or "a worker"), error)

    @property
    def Busy(self):
        return self.Job is not None


class WorkerPool:
    """`Limit` workers of type `WorkerType` (any negative `Limit`: as many as are requested).

    Free workers wait in `WaitQueue`, lent ones are in `LockQueue`; `GetWaitSize` and
    `GetLockSize` give their sizes.
    """

    WorkerType = WorkerNode

    def __init__(self, Owner=None, Name="", Limit=5):
        self.Owner = Owner
        self.Name = Name
        self.Limit = Limit
        self.WaitQueue = NodeQueue(Owner=self, Name=Name + ".Wait", Type=self.WorkerType, Limit=-1)
        self.LockQueue = NodeQueue(Owner=self, Name=Name + ".Lock", Type=self.WorkerType, Limit=-1)
        self._Lock = Lock()
        self._Made = 0
        for _ in range(max(Limit, 0)):
            self.WaitQueue.PushBack(self._NewWorker())

    def _NewWorker(self):
        self._Made += 1
        return self.WorkerType(self, "%s_%d" % (self.Name or "Worker", self._Made))

    def Request(self):
        """A free worker, now lent out; None when every worker is lent."""
        with self._Lock:
            if self.WaitQueue.Size > 0:
                worker = self.WaitQueue.Pop()
            elif self.Limit < 0:
                worker = self._NewWorker()
            else:
                return None
            self.LockQueue.PushBack(worker)
            return worker

    def Release(self, Worker):
        """Take a lent worker back (one that is already free stays free once)."""
        if Worker.Owner is not self:
            raise ValueError("%r does not belong to %s" % (Worker, self.Name or "this pool"))
        with self._Lock:
            self.WaitQueue.PushBack(Worker)

    def GetWaitSize(self):
        return self.WaitQueue.Size

    def GetLockSize(self):
        return self.LockQueue.Size

    def __repr__(self):
        return "<WorkerPool %r: %d free, %d lent>" % (self.Name, self.WaitQueue.Size, self.LockQueue.Size)
