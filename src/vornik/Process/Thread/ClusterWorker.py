"""Workers that run the job manager's jobs on a Dask cluster instead of local threads.

Choosing the pool
-----------------
`ClusterJobManager(WorkerLimit=5, Cluster=None)` is a `JobManager` whose pool is a
`ClusterWorkerPool`; everything else (queues, locking, polling, printed sizes) is the manager's
own. `Cluster` is one of

- a scheduler address (`"tcp://farm:8786"`): the manager connects a `distributed.Client` of its
  own, which `Close()` closes;
- a `distributed.Client` (synchronous, the usual kind): used as it is and left open by `Close()`;
- a cluster object with a `scheduler_address` (a `distributed.LocalCluster`, for one): the manager
  connects a client of its own to it.

`WorkerLimit` bounds the jobs in flight on the cluster (a negative limit: no bound), as it bounds
the threads of the thread pool; the cluster itself decides where each job runs.
`StartLocalCluster(Workers)` is a context manager that starts a `distributed.LocalCluster` of
`Workers` worker processes (one thread each) on 127.0.0.1 without a dashboard, yields a client
connected to it and closes both on the way out:

    with StartLocalCluster(2) as client, ClusterJobManager(4, client) as manager:
        manager.Reserve(JobBase(ExportScene, "shot010.ma", Name="shot010"))
        ...

Like any `JobManager`, the manager's dispatch thread runs until the interpreter ends. `Close()`
(or leaving the `with` block) fails the jobs still on the cluster with `CancelledError` and stops
new ones from being sent: later jobs end at once as failed, so none is silently dropped.

What a job is to a cluster worker
---------------------------------
What runs on the cluster must be picklable and must not carry the job's `PostProc`, the manager,
locks or threads, so a job does not travel itself. The worker asks it for its remote work:

- a job with a `Remote()` method: `Remote()` is called on the manager's side (on its dispatch
  thread, inside the dispatch pass: it must not call `Reserve`) and returns a picklable
  callable, which the cluster calls without arguments (or None: nothing to run);
- otherwise a `JobBase` that keeps `JobBase.Run`: `Target(*Args)` is the remote work (no
  `Target`: nothing to run);
- any other job cannot run on a cluster: it ends as failed with a `TypeError` in `Error`.

The callable runs on whichever machine the cluster picks, so it must find what is specific to a
machine there, when it runs (a scene export looks up the Maya interpreter with the install
discovery functions inside the callable, never on the manager's side), and its code must be
importable on the workers or picklable by value.

`ClusterWorkerNode.Run(Job)` returns at once (it sends the work to the cluster, or decides that
the job is over); then, on a new daemon thread of its own and never on Dask's event loop or
its shared callback thread, the worker

1. stores the callable's return value in `Job.Result`, or, when the work raised, could not be
   sent, was cancelled or lost its worker process more often than the cluster allows
   (`distributed.KilledWorker`), prints the error with its traceback on standard error and stores
   the exception in `Job.Error` (which `Run` first sets to None);
2. calls `Finish(Job)`: emits `Job.PostProc` with the job and hands the worker back, exactly as
   a thread worker does.

A worker process that dies while it runs a job is the cluster's business: Dask runs the task
again elsewhere, and only when it gives up does the job end as failed. Each job ends once.
"""
import functools
import threading
from concurrent.futures import CancelledError
from contextlib import contextmanager

import distributed

from .Jobyard import JobManager
from .ThreadWorker import JobBase, WorkerNode, WorkerPool


def RemoteWork(Job):
    """The picklable callable that runs `Job` on a cluster, or None when there is nothing to run."""
    remote = getattr(Job, "Remote", None)
    if remote is not None:
        work = remote()
    elif isinstance(Job, JobBase) and type(Job).Run is JobBase.Run:
        work = None if Job.Target is None else functools.partial(Job.Target, *Job.Args)
    else:
        raise TypeError("%r cannot run on a cluster: it has neither Remote() nor JobBase's "
                        "Target and Args" % (Job,))
    if work is not None and not callable(work):
        raise TypeError("the remote work of %r is not callable: %r" % (Job, work))
    return work


class ClusterWorkerNode(WorkerNode):
    """One job in flight on the cluster of its `ClusterWorkerPool` (its `Owner`)."""

    def __init__(self, Owner=None, Name=""):
        super().__init__(Owner, Name)
        self.Future = None  # the job's task on the cluster, until its end is taken
        self._Ending = threading.Lock()

    def Run(self, Job):
        """Send `Job` to the cluster and return at once."""
        self.Claim(Job)
        try:
            future, error = None, None
            try:
                Job.Error = None
                work = RemoteWork(Job)
                if work is not None:
                    with self._Ending:
                        # Checked under the lock that Close sweeps with: a job is either
                        # refused here or in flight where the sweep finds it.
                        if self.Owner.Closed:
                            raise CancelledError("%s is closed" % (self.Owner.Name or "the cluster pool"))
                        # One opaque callable: Dask never reads the job's arguments as a graph.
                        future = self.Owner.Client.submit(work, pure=False)
                        self.Future = future
            except Exception as failure:
                error = failure
            if future is not None:
                try:
                    future.add_done_callback(functools.partial(self._Ended, Job))
                except Exception as failure:  # the client went away meanwhile
                    if self._Take(future):
                        error, future = failure, None
            if future is None:
                self._EndOnThread(Job, None, error)
        except BaseException:
            self.Job = None
            raise

    def _Take(self, Future):
        """True once for the call that takes the end of `Future` (its callback or a sweep)."""
        with self._Ending:
            if Future is None or self.Future is not Future:
                return False
            self.Future = None
            return True

    def _Ended(self, Job, Future):
        # Dask's one callback thread, shared by every future of the process: hand over at once.
        if self._Take(Future):
            self._EndOnThread(Job, Future, None)

    def _EndOnThread(self, Job, Future, Error):
        try:
            self.Thread = threading.Thread(target=self.End, args=(Job, Future, Error),
                                           name=self.Name or "ClusterWorkerNode", daemon=True)
            self.Thread.start()
        except RuntimeError:  # no new threads (the interpreter is ending): end it here
            self.End(Job, Future, Error)

    def End(self, Job, Future=None, Error=None):
        """Take the outcome of `Job` (the finished `Future`, or `Error`), then finish it."""
        if Future is not None:
            try:
                Job.Result = Future.result()
            except BaseException as error:
                Error = error
        if Error is not None:
            self.Failed(Job, Error)
        self.Finish(Job)


def _Connect(Cluster):
    """(client, owned): the client for `Cluster`, and whether this pool made it."""
    if isinstance(Cluster, distributed.Client):
        if Cluster.asynchronous:
            raise ValueError("a cluster pool needs a synchronous distributed.Client")
        return Cluster, False
    if isinstance(Cluster, str) or hasattr(Cluster, "scheduler_address"):
        return distributed.Client(Cluster), True
    raise TypeError("Cluster must be a scheduler address, a distributed.Client or a cluster "
                    "object, not %s" % type(Cluster).__name__)


class ClusterWorkerPool(WorkerPool):
    """`Limit` cluster workers, each with one job in flight on the cluster `Cluster`."""

    WorkerType = ClusterWorkerNode

    def __init__(self, Owner=None, Name="", Limit=5, Cluster=None):
        self.Client, self._OwnsClient = _Connect(Cluster)
        self.Closed = False
        super().__init__(Owner, Name, Limit)

    def Close(self):
        """Fail the jobs in flight, send no more, and close the client if this pool made it."""
        self.Closed = True
        cancelled = []
        for worker in self.LockQueue.Nodes() + self.WaitQueue.Nodes():
            future, job = worker.Future, worker.Job
            if worker._Take(future):
                cancelled.append(future)
                worker._EndOnThread(job, None, CancelledError(
                    "%s was closed while the job ran" % (self.Name or "the cluster pool")))
        try:
            if cancelled and self.Client.status == "running":
                self.Client.cancel(cancelled)
        finally:
            if self._OwnsClient:
                self.Client.close()


class ClusterJobManager(JobManager):
    """A `JobManager` whose jobs run on a Dask cluster (see the module's description)."""

    def __init__(self, WorkerLimit=5, Cluster=None):
        # The pool first: a cluster that cannot be reached fails before a dispatch thread starts.
        pool = ClusterWorkerPool(Owner=self, Name="WorkerPool", Limit=WorkerLimit, Cluster=Cluster)
        # The manager's own pool gets no workers and is replaced before any job can be
        # reserved: its dispatch thread sleeps first and finds the request queue empty.
        JobManager.__init__(self, 0)
        self.WorkerPool = pool

    @property
    def Client(self):
        return self.WorkerPool.Client

    def Close(self):
        self.WorkerPool.Close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.Close()


class _LoopbackNanny(distributed.Nanny):
    """Gives its worker an HTTP address on the loopback interface: without one, older Dask
    serves the worker's health and metrics pages on every interface of the machine."""

    def __init__(self, *Args, **Options):
        if Options.get("dashboard_address") is None:
            Options["dashboard_address"] = "127.0.0.1:0"
        super().__init__(*Args, **Options)


@contextmanager
def StartLocalCluster(Workers=2, **Options):
    """A `distributed.LocalCluster` of `Workers` processes on 127.0.0.1, without a dashboard, for
    the length of the `with` block; yields a client connected to it. `Options` go to
    `LocalCluster` and override these defaults."""
    if not isinstance(Workers, int) or isinstance(Workers, bool) or Workers < 1:
        raise ValueError("a local cluster needs at least one worker process, not %r" % (Workers,))
    # Without a dashboard the scheduler still serves health checks over HTTP: on a free
    # loopback port, rather than fighting over Dask's usual one with other clusters.
    scheduler = dict(dashboard=False, dashboard_address="127.0.0.1:0")
    scheduler.update(Options.pop("scheduler_kwargs", None) or {})
    settings = dict(n_workers=Workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=None, scheduler_kwargs=scheduler)
    settings.update(Options)
    if settings["processes"] and "worker_class" not in settings:
        settings["worker_class"] = _LoopbackNanny
    cluster = distributed.LocalCluster(**settings)
    try:
        client = distributed.Client(cluster)
        try:
            yield client
        finally:
            client.close()
    finally:
        cluster.close()
