"""The job manager's workers on a Dask cluster.

One local cluster of two worker processes serves the module; the functions that run there are
module-level ones of this file, which the workers import by name (they start with this process's
search path). The manager's polling is sped up and retired managers' threads are ended."""
import functools
import os
import signal
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import CancelledError

import dask
import distributed
import psutil
import pytest

import src.vornik.Data.Lockbox as Lockbox
import src.vornik.Process.Thread.Jobyard as Jobyard
from src.vornik.Data.Events import CallbackEvent
from src.vornik.Process.Thread.ClusterWorker import (ClusterJobManager, ClusterWorkerNode, ClusterWorkerPool,
                                                     StartLocalCluster)
from src.vornik.Process.Thread.ThreadWorker import JobBase, WorkerNode
from helpers import process_gone, wait_until

real_sleep = time.sleep
pytestmark = pytest.mark.filterwarnings(
    r"ignore:(?s)Exception in thread JobManager_Thread.*\nSystemExit\n:pytest.PytestUnhandledThreadExceptionWarning")


# --- what the cluster runs ------------------------------------------------------------------


def Sleepy(Index, Seconds):
    """(index, pid, start, end) of a task that takes `Seconds`."""
    start = time.time()
    time.sleep(Seconds)
    return Index, os.getpid(), start, time.time()


def Meet(Index, Folder, Together):
    """(index, pid, start, end) of a task that ends only once `Together` tasks have started, so
    that tasks of the same meeting overlap whatever the scheduling (or it waits 60 s in vain)."""
    start = time.time()
    open(os.path.join(Folder, str(Index)), "w").close()
    deadline = time.monotonic() + 60
    while len(os.listdir(Folder)) < Together and time.monotonic() < deadline:
        time.sleep(0.01)
    return Index, os.getpid(), start, time.time()


def Hold(Index, Gate):
    """(index, pid, start, end) of a task that runs until the file `Gate` exists (at most 60 s),
    so that a test decides when it ends."""
    start = time.time()
    deadline = time.monotonic() + 60
    while not os.path.exists(Gate) and time.monotonic() < deadline:
        time.sleep(0.01)
    return Index, os.getpid(), start, time.time()


def Fails(Message):
    raise ValueError(Message)


class RemoteJob:
    """A job that is not a JobBase: it offers its work through Remote(), and holds what could
    never travel (a lock, its event)."""

    def __init__(self, Value):
        self.Value = Value
        self.Guard = threading.Lock()
        self.PostProc = CallbackEvent()
        self.Error = None
        self.Result = None

    def Remote(self):
        return functools.partial(pow, self.Value, 2)


class LocalOnly:
    """A job with its work in Run: nothing a cluster can run."""

    def __init__(self):
        self.PostProc = CallbackEvent()
        self.Error = None

    def Run(self):
        pass


# --- fixtures -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def client():
    # One worker death is forgiven (the task runs again elsewhere); the second fails it.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with StartLocalCluster(2) as client:
            yield client


@pytest.fixture
def gate(tmp_path):
    """The file that ends Hold tasks; it is made at the latest when the test ends, so that
    held tasks free the cluster's workers for the next test."""
    path = str(tmp_path / "gate")
    yield path
    open(path, "w").close()


@pytest.fixture
def managers(client, monkeypatch):
    """make(limit, cluster=client) builds managers with fast polling; all are closed and their
    dispatch threads ended afterwards, and the cluster has its two workers back."""
    retired = []

    def fast(seconds):
        if retired and threading.current_thread().name == "JobManager_Thread":
            raise SystemExit
        real_sleep(seconds * 0.02)

    monkeypatch.setattr(Jobyard, "sleep", fast)
    monkeypatch.setattr(Lockbox, "sleep", fast)
    before = set(threading.enumerate())
    made = []

    def make(limit, cluster=client):
        made.append(ClusterJobManager(limit, cluster))
        return made[-1]

    yield make
    for manager in made:
        manager.Close()
    retired.append(True)
    wait_until(lambda: not [t for t in threading.enumerate()
                            if t.name == "JobManager_Thread" and t not in before])
    client.wait_for_workers(2, timeout=60)


def settled(manager, count, timeout=60):
    """The jobs in DoneQueue once `count` are there and every worker is back in the pool."""
    pool = manager.WorkerPool
    wait_until(lambda: manager.DoneQueue.Size == count and pool.GetLockSize() == 0, timeout=timeout)
    assert (manager.JobQueue.Size, manager.WorkQueue.Size) == (0, 0)
    assert pool.GetWaitSize() == max(pool.Limit, 0)
    done = [node.Job for node in manager.DoneQueue.Nodes()]
    assert len(set(map(id, done))) == count  # each job once
    return done


def most_at_once(results):
    """The largest number of tasks whose (start, end) spans overlap."""
    edges = sorted([(start, 1) for _, _, start, _ in results] + [(end, -1) for _, _, _, end in results],
                   key=lambda edge: (edge[0], edge[1]))
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


# --- tests ----------------------------------------------------------------------------------


# With a limit of 3 on two single-thread processes, tasks meet in pairs: the first two always
# overlap. With a limit of 1 no task waits for another, and none may overlap.
@pytest.mark.parametrize("limit, overlap", [(1, 1), (3, 2)])
def test_jobs_run_in_the_worker_processes_each_done_once_within_the_limit(managers, client, capsys, tmp_path,
                                                                           limit, overlap):
    manager = managers(limit)
    assert isinstance(manager, Jobyard.JobManager) and isinstance(manager.WorkerPool, ClusterWorkerPool)
    assert all(type(w) is ClusterWorkerNode and isinstance(w, WorkerNode) for w in manager.WorkerPool.WaitQueue.Nodes())
    jobs = [JobBase(Meet, i, str(tmp_path), overlap, Name=str(i)) for i in range(6)]
    ended = []
    for job in jobs:
        job.PostProc.Connect(lambda job: ended.append((job, threading.current_thread().name)))
        manager.Reserve(job)
    done = settled(manager, 6)
    assert set(map(id, done)) == set(map(id, jobs))
    assert all(job.Error is None for job in jobs)
    results = [job.Result for job in jobs]
    assert [index for index, *_ in results] == list(range(6))
    pids = {pid for _, pid, _, _ in results}
    assert pids <= set(client.run(os.getpid).values()) and os.getpid() not in pids
    assert most_at_once(results) == overlap  # the limit holds, and two processes share the work
    # Each job announced its end once, from a thread of its worker, not Dask's.
    assert sorted(id(job) for job, _ in ended) == sorted(map(id, jobs))
    assert all(name.startswith("WorkerPool_") for _, name in ended)
    assert capsys.readouterr().out.splitlines()[-1] == "Current WorkerPool Size = %d, 0" % limit


def test_failing_jobs_are_reported_and_the_others_finish(managers, capsys):
    manager = managers(3)
    bad = JobBase(Fails, "no scene", Name="bad")
    unpicklable = JobBase(Sleepy, threading.Lock(), 0, Name="unpicklable")
    local_only = LocalOnly()
    remote = RemoteJob(7)
    empty = JobBase(Name="empty")
    good = [JobBase(Sleepy, i, 0.05, Name="good%d" % i) for i in range(4)]
    jobs = [bad, unpicklable, local_only, remote, empty] + good
    for job in jobs:
        manager.Reserve(job)
    done = settled(manager, len(jobs))
    assert set(map(id, done)) == set(map(id, jobs))
    assert isinstance(bad.Error, ValueError) and str(bad.Error) == "no scene"
    assert isinstance(unpicklable.Error, Exception) and "serialize" in str(unpicklable.Error)
    assert isinstance(local_only.Error, TypeError) and "cannot run on a cluster" in str(local_only.Error)
    assert remote.Error is None and remote.Result == 49
    assert empty.Error is None and empty.Result is None
    assert all(job.Error is None and job.Result[0] == i for i, job in enumerate(good))
    err = capsys.readouterr().err
    assert "[Error] <JobBase 'bad'> failed on WorkerPool_" in err and "ValueError: no scene" in err
    assert "[Error] <JobBase 'unpicklable'> failed on" in err and "cannot run on a cluster" in err


def processing_on_both(client):
    processing = client.processing()
    return len(processing) == 2 and all(processing.values()) and processing


def test_killing_a_worker_process_mid_run_loses_no_job(managers, client, gate):
    manager = managers(4)
    jobs = [JobBase(Hold, i, gate, Name=str(i)) for i in range(6)]
    for job in jobs:
        manager.Reserve(job)
    # The jobs are held until the gate opens, so what each worker has stays as it was seen.
    processing = wait_until(lambda: processing_on_both(client), timeout=30)
    victim = sorted(processing)[0]
    in_flight = {w.Future.key: w.Job for w in manager.WorkerPool.LockQueue.Nodes() if w.Future is not None}
    hit = [in_flight[key] for key in processing[victim] if key in in_flight]
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: process_gone(pid), timeout=30)
    open(gate, "w").close()
    done = settled(manager, 6)
    assert set(map(id, done)) == set(map(id, jobs))
    assert hit
    for job in jobs:
        # One death is forgiven: every job ran to its end, the victim's ones in another process.
        assert job.Error is None, job.Error
        assert job.Result[1] != pid


def test_a_job_that_keeps_killing_its_worker_ends_as_failed(managers, capsys):
    manager = managers(3)
    deadly = JobBase(os._exit, 3, Name="deadly")
    others = [JobBase(Sleepy, i, 0.05, Name=str(i)) for i in range(3)]
    for job in [deadly] + others:
        manager.Reserve(job)
    settled(manager, 4, timeout=90)
    assert isinstance(deadly.Error, distributed.KilledWorker)
    # A job queued behind it on a dying worker may share its fate; then it is reported too.
    err = capsys.readouterr().err
    assert "[Error] <JobBase 'deadly'> failed on" in err
    for job in others:
        assert job.Error is None and job.Result[0] == int(job.Name) or (
            isinstance(job.Error, distributed.KilledWorker) and "<JobBase %r> failed" % job.Name in err)


def test_close_fails_the_jobs_in_flight_and_later_ones(managers, client, gate):
    manager = managers(2)
    long = [JobBase(Hold, i, gate, Name="long%d" % i) for i in range(2)]  # still running at Close()
    for job in long:
        manager.Reserve(job)
    wait_until(lambda: manager.WorkQueue.Size == 2 and all(w.Future is not None
                                                           for w in manager.WorkerPool.LockQueue.Nodes()))
    manager.Close()
    late = JobBase(Sleepy, 9, 0, Name="late")
    manager.Reserve(late)
    settled(manager, 3)
    assert all(isinstance(job.Error, CancelledError) for job in long + [late])
    open(gate, "w").close()  # the cluster's workers are free again
    assert client.status == "running"  # a borrowed client stays open
    # A manager that connected its own client closes it.
    own = managers(1, client.cluster.scheduler_address)
    assert own.Client is not client
    job = JobBase(Sleepy, 1, 0)
    own.Reserve(job)
    settled(own, 1)
    assert job.Error is None and job.Result[0] == 1
    own.Close()
    assert own.Client.status == "closed"


def test_a_cluster_that_cannot_be_used_fails_before_a_dispatch_thread_starts():
    def dispatchers():
        return [t for t in threading.enumerate() if t.name == "JobManager_Thread"]

    before = dispatchers()
    for cluster in (None, 42):
        with pytest.raises(TypeError, match="Cluster must be"):
            ClusterJobManager(2, cluster)
    with dask.config.set({"distributed.comm.timeouts.connect": "0.5s"}):
        with pytest.raises(OSError):
            ClusterJobManager(2, "tcp://127.0.0.1:9")  # nothing listens there
    assert dispatchers() == before
    for workers in (0, -1, 1.5, True):
        with pytest.raises(ValueError):
            with StartLocalCluster(workers):
                pass


def listening(pid):
    process = psutil.Process(pid)
    connections = getattr(process, "net_connections", process.connections)(kind="inet")
    return {c.laddr.ip for c in connections if c.status == psutil.CONN_LISTEN}


def test_local_cluster_listens_on_loopback_without_a_dashboard_and_ends_its_processes(client):
    cluster = client.cluster
    worker_pids = list(client.run(os.getpid).values())
    # The scheduler, the nannies (here) and the workers listen on the loopback interface only.
    for pid in [os.getpid()] + worker_pids:
        assert listening(pid) <= {"127.0.0.1"}
    assert listening(os.getpid()) and all(listening(pid) for pid in worker_pids)
    assert all(address.startswith("tcp://127.0.0.1:") for address in cluster.scheduler_info["workers"])
    # Dask's HTTP servers stay (health checks), but they serve no dashboard.
    info = cluster.scheduler_info
    for services in [info["services"]] + [worker["services"] for worker in info["workers"].values()]:
        http = "http://127.0.0.1:%d" % services["dashboard"]
        assert urllib.request.urlopen(http + "/health", timeout=10).read() == b"ok"
        with pytest.raises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(http + "/status", timeout=10)
        assert missing.value.code == 404
    with StartLocalCluster(1) as own:
        pid = list(own.run(os.getpid).values())[0]
        assert pid != os.getpid()
    assert own.status == "closed" and own.cluster.status.name == "closed"
    wait_until(lambda: process_gone(pid), timeout=30)
