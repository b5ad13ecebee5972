"""The reserve / dispatch / release cycle of one job: the native manager against the same
manager written in plain Python, over the same outside components.

Jobs are reserved in batches; one dispatch pass per batch runs on this thread (the manager's
own thread is not started), every job ends within its worker's Run, and DoneQueue is emptied.
Size lines are not printed. Ratios are plain-Python time divided by native time, from one run."""
import gc

from common import report, timed
import src.vornik.Process.Thread.Jobyard as Jobyard
from src.vornik.Data.Lockbox import ThreadLockbox
from src.vornik.Data.Nodes import NodeQueue
from src.vornik.Process.Thread.ThreadWorker import JobBase, WorkerNode, WorkerPool

CYCLES = 20_000
BATCH = 50


class Stop(BaseException):
    pass


class InlineWorker(WorkerNode):
    def Run(self, Job):
        self.Work(Job)


class InlinePool(WorkerPool):
    WorkerType = InlineWorker


class NoThread:
    def __init__(self, **kwargs):
        pass

    def start(self):
        pass


class OnePass:
    """sleep for a loop run here: one pass, then stop."""

    def __init__(self):
        self.left = 0

    def __call__(self, seconds):
        if self.left == 0:
            raise Stop
        self.left -= 1


sleep = OnePass()


def quiet(*args):
    pass


class PlainJobManager(ThreadLockbox):
    """The same manager in plain Python (same moves, lock handling and checks)."""

    def __init__(self, WorkerLimit=5):
        self.CurrentJob = None
        self.JobQueue = NodeQueue(Owner=self, Name="JobQueue", Type=Jobyard.JobNode, Limit=-1)
        self.WorkQueue = NodeQueue(Owner=self, Name="WorkQueue", Type=Jobyard.JobNode, Limit=-1)
        self.DoneQueue = NodeQueue(Owner=self, Name="DoneQueue", Type=Jobyard.JobNode, Limit=-1)
        self.WorkerPool = InlinePool(Owner=self, Name="WorkerPool", Limit=WorkerLimit)

    def Reserve(self, JobInfo):
        self.ThreadLockWait()
        lock = self.ThreadLock
        lock.acquire()
        try:
            assert JobInfo != None  # noqa: E711
            node = self.JobQueue.CreateNode()
            node.Job = JobInfo
            node.EndCallback.Connect(self.Release)
            self.Debug()
        finally:
            lock.release()

    def Release(self, Node):
        if isinstance(Node, Jobyard.JobNode):
            Node.Eject()
            self.DoneQueue.PushBack(Node)
        elif isinstance(Node, WorkerNode):
            self.WorkerPool.Release(Node)
        self.Debug()

    def Debug(self):
        quiet("Current JobQueue Size = " + format(self.JobQueue.Size))
        quiet("Current WorkQueue Size = " + format(self.WorkQueue.Size))
        quiet("Current DoneQueue Size = " + format(self.DoneQueue.Size))
        quiet("Current WorkerPool Size = " + format(self.WorkerPool.GetWaitSize()) + ", "
              + format(self.WorkerPool.GetLockSize()))

    def Update(self):
        while True:
            sleep(0.5)
            try:
                if self.JobQueue.Size > 0 and self.CurrentJob == None:  # noqa: E711
                    self.ThreadLockWait()
                    lock = self.ThreadLock
                    lock.acquire()
                    try:
                        while self.JobQueue.Size > 0:
                            Worker = self.WorkerPool.Request()
                            if Worker == None:  # noqa: E711
                                break
                            CurrentJob = self.JobQueue.Pop()
                            CurrentJob.Job.PostProc.Connect(CurrentJob.Release)
                            self.WorkQueue.PushBack(CurrentJob)
                            Worker.Run(CurrentJob.Job)
                    finally:
                        lock.release()
            except Exception:
                import traceback
                traceback.print_exc()


def cycles(manager):
    def run():
        for _ in range(CYCLES // BATCH):
            for _ in range(BATCH):
                manager.Reserve(JobBase())
            sleep.left = 1
            try:
                manager.Update()  # one pass: the inline workers come back at once, so it takes all
            except Stop:
                pass
            while manager.DoneQueue.Size:
                manager.DoneQueue.Pop()
        return manager.DoneQueue.Size + manager.WorkQueue.Size + manager.JobQueue.Size
    return run


def main():
    Jobyard.Thread, Jobyard.sleep, Jobyard.print, Jobyard.WorkerPool = NoThread, sleep, quiet, InlinePool
    # Each job leaves a node-job cycle behind: collect before every round so that neither pays
    # for the other's garbage; rounds alternate and the best of each counts (a shared machine).
    plain_seconds = native_seconds = float("inf")
    for _ in range(3):
        gc.collect()
        seconds, left_native = timed(cycles(Jobyard.JobManager(1)))
        native_seconds = min(native_seconds, seconds)
        gc.collect()
        seconds, left_plain = timed(cycles(PlainJobManager(1)))
        plain_seconds = min(plain_seconds, seconds)
    assert left_plain == left_native == 0
    report("reserve/dispatch/release, %d jobs" % CYCLES, plain_seconds, native_seconds)


if __name__ == "__main__":
    main()
