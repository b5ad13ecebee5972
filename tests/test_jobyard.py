"""The job manager, its job nodes and the components it drives (events, node queues, workers).

Unit tests run dispatch passes on the test's own thread: the manager's thread is made but never
started (a fake `Thread`), and a fake `sleep` ends the loop after a given number of passes.
End-to-end tests use real threads with the polling sped up, and stop their managers' threads
when they end."""
import importlib
import subprocess
import sys
import threading
import time
import types

import pytest

import src.vornik.Data.Lockbox as Lockbox
import src.vornik.Process.Thread.Jobyard as Jobyard
from src.vornik.Data.Events import CallbackEvent
from src.vornik.Data.Nodes import NodeBase, NodeQueue
from src.vornik.Process.Thread.ThreadWorker import JobBase, WorkerNode, WorkerPool
from helpers import assert_flat, wait_until

NAME = "src.vornik.Process.Thread.Jobyard"
JobManager, JobNode, SafetyLock = Jobyard.JobManager, Jobyard.JobNode, Jobyard.SafetyLock
ThreadLock = Lockbox.ThreadLockbox.ThreadLock
real_sleep = time.sleep
# Retired managers' threads end with SystemExit, which pytest reports as a thread exception.
pytestmark = pytest.mark.filterwarnings(
    r"ignore:(?s)Exception in thread JobManager_Thread.*\nSystemExit\n:pytest.PytestUnhandledThreadExceptionWarning")
ATTRIBUTES = ["CurrentJob", "JobQueue", "WorkQueue", "DoneQueue", "WorkerPool", "JobManagerThread"]
LINES = ("Current JobQueue Size = {}\nCurrent WorkQueue Size = {}\nCurrent DoneQueue Size = {}\n"
         "Current WorkerPool Size = {}, {}\n")


class Stop(BaseException):
    """Ends a dispatch loop that runs on the test's thread."""


class FakeThread:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.ready_at_start = None

    def start(self):
        owner = self.kwargs["target"].__self__
        self.ready_at_start = [hasattr(owner, a) for a in ATTRIBUTES]


class Passes:
    """Stands in for `sleep`: lets `left` wake-ups through, then stops the loop."""

    def __init__(self):
        self.calls = []
        self.left = 0

    def __call__(self, seconds):
        self.calls.append(seconds)
        if self.left == 0:
            raise Stop
        self.left -= 1


def drive(monkeypatch, module):
    """Managers of `module` get a thread that never starts; run(m, n) runs n passes here."""
    sleep = Passes()
    monkeypatch.setattr(module, "Thread", FakeThread)
    monkeypatch.setattr(module, "sleep", sleep)

    def run(manager, passes=1):
        sleep.calls.clear()  # the calls of this run only
        sleep.left = passes
        with pytest.raises(Stop):
            manager.Update()

    run.sleep = sleep
    return run


@pytest.fixture
def run(monkeypatch):
    return drive(monkeypatch, Jobyard)


class InlineWorker(WorkerNode):
    """Runs the job within Run: the job is over before Run returns."""

    def Run(self, Job):
        self.Work(Job)


class InlinePool(WorkerPool):
    WorkerType = InlineWorker


# --- recording fakes of the outside components, imported afresh through sys.modules ----------


def fake_components(log):
    class CallbackEvent:
        def __init__(self):
            self.callbacks = []

        def Connect(self, callback):
            log.append(("Connect", self, callback))
            self.callbacks.append(callback)

        def Emit(self, *args):
            log.append(("Emit", self, args))
            for callback in list(self.callbacks):
                callback(*args)

    class NodeBase:
        def __init__(self, Owner, Name):
            log.append(("NodeBase", Owner, Name))

        def Eject(self):
            log.append(("Eject", self))

    class NodeQueue:
        def __init__(self, **kwargs):
            log.append(("NodeQueue", kwargs))
            self.kwargs, self.nodes = kwargs, []

        @property
        def Size(self):
            return len(self.nodes)

        def CreateNode(self):
            node = self.kwargs["Type"]()
            self.nodes.append(node)
            log.append(("CreateNode", self.kwargs["Name"], node))
            return node

        def Pop(self):
            node = self.nodes.pop(0)
            log.append(("Pop", self.kwargs["Name"], node))
            return node

        def PushBack(self, node):
            log.append(("PushBack", self.kwargs["Name"], node))
            self.nodes.append(node)

    class WorkerNode:
        fail = None  # an exception for Run to raise
        at_once = False  # the job is over before Run returns

        def Run(self, job):
            log.append(("Run", self, job))
            if self.fail:
                raise self.fail
            if self.at_once:
                job.PostProc.Emit("over")

    class WorkerPool:
        def __init__(self, **kwargs):
            log.append(("WorkerPool", kwargs))
            self.free = [WorkerNode() for _ in range(kwargs["Limit"])]
            self.fail = None

        def Request(self):
            if self.fail:
                raise self.fail
            worker = self.free.pop(0) if self.free else None
            log.append(("Request", worker))
            return worker

        def Release(self, worker):
            log.append(("Pool.Release", worker))
            self.free.append(worker)

        def GetWaitSize(self):
            log.append(("GetWaitSize",))
            return len(self.free)

        def GetLockSize(self):
            log.append(("GetLockSize",))
            return "lent"

    class Job:
        def __init__(self):
            self.PostProc = CallbackEvent()

    class Lock:
        def locked(self):
            log.append(("locked",))
            return False

        def acquire(self):
            log.append(("acquire",))

        def release(self):
            log.append(("release",))

    return types.SimpleNamespace(**locals())


def fresh_import(monkeypatch, replacements):
    """Import the module again, with `replacements` in sys.modules; all undone afterwards."""
    for name, module in replacements.items():
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr(sys.modules["src.vornik.Process.Thread"], "Jobyard", Jobyard)
    monkeypatch.delitem(sys.modules, NAME)
    return importlib.import_module(NAME)


@pytest.fixture
def fake(monkeypatch):
    log = []
    f = fake_components(log)
    modules = {}
    for name, names in [("src.vornik.Data.Events", ["CallbackEvent"]),
                        ("src.vornik.Data.Nodes", ["NodeBase", "NodeQueue"]),
                        ("src.vornik.Process.Thread.ThreadWorker", ["WorkerNode", "WorkerPool"])]:
        modules[name] = types.ModuleType(name)
        for n in names:
            setattr(modules[name], n, getattr(f, n))
    f.module = fresh_import(monkeypatch, modules)
    assert f.module is not Jobyard
    f.run = drive(monkeypatch, f.module)
    f.log = log

    def manager(limit=1):
        m = f.module.JobManager(limit)
        m.ThreadLock = f.Lock()  # shadows the shared lock, so its use is recorded
        log.clear()
        return m

    f.manager = manager
    return f


# --- module, SafetyLock and JobNode -------------------------------------------------------------


def test_namespace_imports_and_class_shapes():
    assert [n for n in vars(Jobyard) if not n.startswith("__")] == [
        "Thread", "Lock", "sleep", "CallbackEvent", "NodeBase", "NodeQueue", "ThreadLockbox",
        "WorkerNode", "WorkerPool", "SafetyLock", "JobNode", "JobManager"]
    assert Jobyard.ThreadLockbox is Lockbox.ThreadLockbox and Jobyard.sleep is time.sleep
    assert (Jobyard.CallbackEvent, Jobyard.NodeQueue, Jobyard.WorkerPool) == (CallbackEvent, NodeQueue, WorkerPool)
    assert SafetyLock.__bases__ == (object,) and JobNode.__bases__ == (NodeBase,)
    assert JobManager.__bases__ == (Lockbox.ThreadLockbox, SafetyLock)
    assert JobManager.__mro__.index(Lockbox.ThreadLockbox) < JobManager.__mro__.index(SafetyLock)
    assert JobManager.ThreadLock is ThreadLock and JobManager.ThreadLockWait is Lockbox.ThreadLockbox.ThreadLockWait
    assert [n for n, v in vars(JobManager).items() if callable(v)] == ["__init__", "Reserve", "Release", "Debug", "Update"]
    assert [n for n, v in vars(JobNode).items() if callable(v)] == ["__init__", "Release"]
    assert JobManager.__init__.__defaults__ == (5,)
    assert JobNode.__init__.__defaults__ == (None, "", None)
    assert JobManager.Reserve.__qualname__ == "JobManager.Reserve" and JobManager.__module__ == NAME
    with pytest.raises(TypeError, match=r"__init__\(\) takes at most 4 positional arguments \(5 given\)"):
        JobNode(1, 2, 3, 4)


def test_a_missing_component_fails_the_import(monkeypatch):
    with pytest.raises(ImportError):
        fresh_import(monkeypatch, {"src.vornik.Process.Thread.ThreadWorker": None})


def test_safety_lock_is_its_own_lock_with_the_same_wait(monkeypatch):
    sleeps = []
    monkeypatch.setattr(Jobyard, "sleep", lambda s: (sleeps.append(s), SafetyLock.ThreadLock.release()))
    assert SafetyLock.ThreadLock is not ThreadLock
    with ThreadLock:
        assert SafetyLock().ThreadLockWait() is None  # the other lock does not matter
    assert sleeps == []
    SafetyLock.ThreadLock.acquire()
    SafetyLock().ThreadLockWait()
    assert sleeps == [0.5] and not SafetyLock.ThreadLock.locked()


def test_job_node_builds_on_node_base_and_announces_its_end(fake):
    node = fake.module.JobNode()
    assert fake.log == [("NodeBase", None, "")]
    assert node.Job is None
    assert isinstance(node.StartCallback, fake.CallbackEvent) and node.StartCallback is not node.EndCallback
    heard = []
    node.EndCallback.Connect(lambda *a: heard.append(a))
    assert node.Release() is None and node.Release(1, 2, 3) is None
    assert heard == [(node,), (node,)]
    fake.log.clear()
    node = fake.module.JobNode("owner", Job="job", Name="n")
    assert fake.log == [("NodeBase", "owner", "n")] and node.Job == "job"


# --- JobManager: order of moves against recording fakes ----------------------------------------


def test_construction_order_and_keywords(fake):
    m = fake.module.JobManager()
    J = fake.module.JobNode
    assert fake.log == [("NodeQueue", dict(Owner=m, Name=q, Type=J, Limit=-1))
                        for q in ("JobQueue", "WorkQueue", "DoneQueue")] + [
                           ("WorkerPool", dict(Owner=m, Name="WorkerPool", Limit=5))]
    assert list(vars(m)) == ATTRIBUTES and m.CurrentJob is None
    thread = m.JobManagerThread
    assert thread.kwargs == dict(name="JobManager_Thread", target=m.Update, daemon=True)
    assert thread.ready_at_start == [True] * len(ATTRIBUTES)
    assert fake.module.JobManager(WorkerLimit=0).WorkerPool.free == []
    with pytest.raises(TypeError):
        fake.module.JobManager(1, 2)


def test_reserve_queues_the_job_under_the_lock_and_prints_the_sizes(fake, capsys):
    m, job = fake.manager(), fake.Job()
    assert m.Reserve(job) is None
    node = m.JobQueue.nodes[0]
    assert node.Job is job
    assert fake.log == [("locked",), ("acquire",), ("NodeBase", None, ""), ("CreateNode", "JobQueue", node),
                        ("Connect", node.EndCallback, m.Release), ("GetWaitSize",), ("GetLockSize",),
                        ("release",)]
    assert capsys.readouterr().out == LINES.format(1, 0, 0, 1, "lent")
    with pytest.raises(TypeError):
        m.Reserve()


def test_a_pass_dispatches_what_the_pool_allows_in_order(fake):
    m = fake.manager(limit=2)
    jobs = [fake.Job() for _ in range(3)]
    for job in jobs:
        m.Reserve(job)
    nodes = list(m.JobQueue.nodes)
    fake.log.clear()
    fake.run(m)
    w1, w2 = (entry[1] for entry in fake.log if entry[0] == "Request" and entry[1])
    expected = [("locked",), ("acquire",)]
    for worker, node, job in [(w1, nodes[0], jobs[0]), (w2, nodes[1], jobs[1])]:
        expected += [("Request", worker), ("Pop", "JobQueue", node), ("Connect", job.PostProc, node.Release),
                     ("PushBack", "WorkQueue", node), ("Run", worker, job)]
    assert fake.log == expected + [("Request", None), ("release",)]
    assert fake.run.sleep.calls == [0.5, 0.5]  # the sleep comes first, and again after the pass
    assert m.JobQueue.nodes == [nodes[2]]

    # The end of a job: PostProc -> node.Release -> EndCallback(node) -> manager.Release.
    fake.log.clear()
    jobs[0].PostProc.Emit("any", "thing")
    assert fake.log == [("Emit", jobs[0].PostProc, ("any", "thing")), ("Emit", nodes[0].EndCallback, (nodes[0],)),
                        ("Eject", nodes[0]), ("PushBack", "DoneQueue", nodes[0]), ("GetWaitSize",), ("GetLockSize",)]
    # The worker comes back through Release; the next pass dispatches the last job.
    m.Release(w1)
    fake.run(m)
    assert m.JobQueue.nodes == [] and ("Run", w1, jobs[2]) in fake.log


def test_a_job_that_ends_at_once_is_already_in_the_work_queue(fake):
    m = fake.manager()
    worker = m.WorkerPool.free[0]
    worker.at_once = True
    m.Reserve(fake.Job())
    node = m.JobQueue.nodes[0]
    fake.log.clear()
    fake.run(m)
    moves = [e[:2] for e in fake.log if e[0] in ("PushBack", "Run", "Eject")]
    assert moves == [("PushBack", "WorkQueue"), ("Run", worker), ("Eject", node), ("PushBack", "DoneQueue")]


@pytest.mark.parametrize("what, expected", [
    ("job node", ["Eject", "PushBack"]),
    ("worker", ["Pool.Release"]),
    ("other", []),
])
def test_release_moves_by_kind_and_always_prints(fake, capsys, what, expected):
    m = fake.manager()
    node = {"job node": fake.module.JobNode, "worker": fake.WorkerNode, "other": object}[what]()
    fake.log.clear()
    assert m.Release(node) is None
    assert [e[0] for e in fake.log] == expected + ["GetWaitSize", "GetLockSize"]
    if what == "job node":
        assert m.DoneQueue.nodes == [node]
    assert capsys.readouterr().out.count("\n") == 4


def test_debug_prints_four_exact_lines():
    m = JobManager.__new__(JobManager)
    m.JobQueue, m.WorkQueue, m.DoneQueue = (types.SimpleNamespace(Size=s) for s in (3, 2.5, "x"))
    order = []
    m.WorkerPool = types.SimpleNamespace(GetWaitSize=lambda: order.append("wait") or 4,
                                         GetLockSize=lambda: order.append("lock") or 1)
    printed = []
    Jobyard.print = lambda *args: printed.append(args)
    try:
        assert m.Debug() is None
    finally:
        del Jobyard.print
    assert printed == [("Current JobQueue Size = 3",), ("Current WorkQueue Size = 2.5",),
                       ("Current DoneQueue Size = x",), ("Current WorkerPool Size = 4, 1",)]
    assert order == ["wait", "lock"]


def test_the_loop_waits_for_jobs_and_for_current_job_to_be_none(fake):
    reads = []

    class Watched(fake.module.JobManager):
        @property
        def CurrentJob(self):
            reads.append(1)
            return self.__dict__["CurrentJob"]

        @CurrentJob.setter
        def CurrentJob(self, value):
            self.__dict__["CurrentJob"] = value

    m = Watched(1)
    m.ThreadLock = fake.Lock()
    fake.log.clear()
    reads.clear()
    fake.run(m, 3)
    assert fake.log == [] and reads == []  # CurrentJob is not read while JobQueue is empty
    m.Reserve(fake.Job())
    m.CurrentJob = "busy"
    fake.log.clear()
    fake.run(m, 2)
    assert fake.log == [] and len(reads) == 2 and m.JobQueue.Size == 1
    m.CurrentJob = None
    fake.run(m)
    assert m.JobQueue.Size == 0 and m.WorkQueue.Size == 1


def test_reserve_refuses_none_and_gives_the_lock_back(fake, capsys):
    m = fake.manager()

    class NeverDifferent:
        def __ne__(self, other):
            return False

    class Unanswerable:
        def __ne__(self, other):
            raise ValueError("no")

    for job, error in [(None, AssertionError), (NeverDifferent(), AssertionError), (Unanswerable(), ValueError)]:
        fake.log.clear()
        with pytest.raises(error) as caught:
            m.Reserve(job)
        assert fake.log == [("locked",), ("acquire",), ("release",)]
        assert error is not AssertionError or caught.value.args == ()
    assert m.JobQueue.Size == 0 and capsys.readouterr().out == ""


def test_reserve_failures_of_outside_calls_reach_the_caller_with_the_lock_free(run):
    m = JobManager(1)
    m.JobQueue.CreateNode = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        m.Reserve(JobBase())
    assert not ThreadLock.locked()
    with pytest.raises(AssertionError):
        m.Reserve(None)
    assert not ThreadLock.locked()


def test_under_optimisation_none_is_queued():
    code = ("from src.vornik.Process.Thread.Jobyard import JobManager\n"
            "m = JobManager(0)\nm.Reserve(None)\nprint('queued', m.JobQueue.Size)\n")
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60,
                            cwd=str(__import__("pathlib").Path(__file__).resolve().parent.parent))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "queued 1"


@pytest.mark.parametrize("failure", ["pool", "worker", "job without PostProc"])
def test_a_failed_pass_is_reported_and_dispatching_goes_on(fake, capsys, failure):
    m = fake.manager(limit=2)
    worker = m.WorkerPool.free[0]
    first = object() if failure == "job without PostProc" else fake.Job()
    second = fake.Job()
    m.Reserve(first)
    m.Reserve(second)
    if failure == "pool":
        m.WorkerPool.fail = RuntimeError("pool broke")
    elif failure == "worker":
        worker.fail = RuntimeError("worker broke")
    capsys.readouterr()
    fake.log.clear()
    fake.run(m, 1)
    err = capsys.readouterr().err
    assert "[Error] JobManager dispatch pass failed; dispatching goes on:" in err
    if failure != "job without PostProc":  # raised in Python code, so there is a traceback
        assert "Traceback (most recent call last)" in err
    assert fake.log[-1] == ("release",)
    if failure == "pool":
        assert "RuntimeError: pool broke" in err and m.JobQueue.Size == 2
        m.WorkerPool.fail = None
    else:
        # The job that could not be handed over took the end road, the worker came back.
        node = m.DoneQueue.nodes[0]
        assert node.Job is first and ("Pool.Release", worker) in fake.log
        worker.fail = None
    fake.run(m, 2)  # the loop went on: the next passes dispatch
    assert m.JobQueue.Size == 0 and fake.log.count(("release",)) >= 2


def test_what_is_not_an_exception_ends_the_loop_with_the_lock_free(run):
    m = JobManager(1)
    m.Reserve(JobBase())
    m.WorkerPool.Request = lambda: (_ for _ in ()).throw(KeyboardInterrupt)
    run.sleep.left = 1
    with pytest.raises(KeyboardInterrupt):
        m.Update()
    assert not ThreadLock.locked()


# --- the real components --------------------------------------------------------------------


def test_node_queues_keep_a_node_in_one_queue_at_most():
    a, b = NodeQueue(Name="a"), NodeQueue(Name="b", Type=JobNode, Limit=1)
    node = a.CreateNode()
    assert a.Size == 1 and node in a
    b.PushBack(node)
    b.PushBack(node)
    assert (a.Size, b.Size) == (0, 1) and node not in a
    with pytest.raises(OverflowError):
        b.PushBack(NodeBase())
    node.Eject()
    node.Eject()  # in no queue: nothing
    assert (a.Size, b.Size) == (0, 0)
    for n in (NodeBase(Name=str(i)) for i in range(3)):
        a.PushBack(n)
    assert [a.Pop().Name for _ in range(3)] == ["0", "1", "2"]
    with pytest.raises(IndexError):
        a.Pop()
    assert isinstance(NodeQueue(Type=JobNode).CreateNode(), JobNode)


def test_callback_event_calls_in_order_and_lets_errors_through():
    event, heard = CallbackEvent(), []
    event.Connect(lambda *a: heard.append(("first", a)))
    event.Connect(lambda *a: heard.append(("second", a)))
    event.Emit(1, 2)
    assert heard == [("first", (1, 2)), ("second", (1, 2))]
    with pytest.raises(TypeError):
        event.Connect("not callable")
    event.Connect(lambda *a: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        event.Emit()


def test_a_worker_finishes_a_failing_job_and_hands_itself_back(capsys):
    returned = []
    pool = WorkerPool(Owner=types.SimpleNamespace(Release=returned.append), Name="P", Limit=1)
    worker = pool.Request()
    assert pool.Request() is None and (pool.GetWaitSize(), pool.GetLockSize()) == (0, 1)
    ended = []
    gate = threading.Event()

    def fail():
        gate.wait(10)
        return 1 / 0

    job = JobBase(fail, Name="bad")
    job.PostProc.Connect(lambda *a: ended.append((a, returned[:])))
    worker.Run(job)
    with pytest.raises(RuntimeError, match="still running"):
        worker.Run(JobBase())  # one job at a time
    gate.set()
    wait_until(lambda: returned)
    worker.Thread.join()
    assert isinstance(job.Error, ZeroDivisionError)
    assert ended == [((job,), [])]  # PostProc first, with the job, then the hand-back
    assert returned == [worker]
    err = capsys.readouterr().err
    assert "[Error] <JobBase 'bad'> failed on P_1:" in err and "ZeroDivisionError" in err
    # Without an owner to hand back to, the pool takes its worker itself.
    pool = WorkerPool(Name="Q", Limit=1)
    worker = pool.Request()
    job = JobBase(sum, [1, 2])
    worker.Run(job)
    wait_until(lambda: pool.GetWaitSize() == 1)
    assert job.Result == 3 and job.Error is None and pool.GetLockSize() == 0
    with pytest.raises(ValueError):
        pool.Release(WorkerNode(Owner=None))


# --- end to end with real threads -------------------------------------------------------------


class Clock:
    """Stands in for `sleep` in Jobyard and Lockbox: scales the time, counts the manager's
    wake-ups, and ends retired managers' threads."""

    def __init__(self, scale):
        self.scale = scale
        self.wakeups = 0
        self.retired = False

    def __call__(self, seconds):
        if threading.current_thread().name == "JobManager_Thread":
            if self.retired:
                raise SystemExit
            self.wakeups += 1
        real_sleep(seconds * self.scale)


@pytest.fixture
def clock(monkeypatch):
    before = set(threading.enumerate())
    clock = Clock(0.02)
    monkeypatch.setattr(Jobyard, "sleep", clock)
    monkeypatch.setattr(Lockbox, "sleep", clock)
    yield clock
    clock.retired = True
    wait_until(lambda: not [t for t in threading.enumerate()
                            if t.name == "JobManager_Thread" and t not in before])


def settled(m, count, workers):
    wait_until(lambda: m.DoneQueue.Size == count and m.WorkerPool.GetWaitSize() == workers, timeout=30)
    assert (m.JobQueue.Size, m.WorkQueue.Size, m.WorkerPool.GetLockSize()) == (0, 0, 0)
    wait_until(lambda: not ThreadLock.locked())  # the last pass may be ending just now
    return [node.Job for node in m.DoneQueue.Nodes()]


def test_200_jobs_from_4_threads_on_5_workers_each_done_once(clock, capsys):
    m = JobManager(5)
    assert m.JobManagerThread.daemon and m.JobManagerThread.name == "JobManager_Thread"
    ran = []
    jobs = [JobBase(ran.append, i, Name=str(i)) for i in range(200)]
    start = threading.Barrier(4)

    def reserve(part):
        start.wait()
        for job in part:
            m.Reserve(job)

    threads = [threading.Thread(target=reserve, args=(jobs[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done = settled(m, 200, 5)
    assert sorted(map(id, done)) == sorted(map(id, jobs))
    assert sorted(ran) == list(range(200)) and all(job.Error is None for job in jobs)
    out = capsys.readouterr().out.splitlines()
    assert out[-4:] == LINES.format(0, 0, 200, 5, 0).splitlines()


def test_failing_jobs_workers_and_refused_reservations_leave_it_dispatching(clock, capsys, monkeypatch):
    class FlakyWorker(WorkerNode):
        failures = [RuntimeError("cannot start")]

        def Run(self, Job):
            if self.failures:
                raise self.failures.pop()
            WorkerNode.Run(self, Job)

    class FlakyPool(WorkerPool):
        WorkerType = FlakyWorker

    monkeypatch.setattr(Jobyard, "WorkerPool", FlakyPool)
    m = JobManager(2)
    unlucky, bad = JobBase(Name="unlucky"), JobBase(lambda: 1 / 0, Name="bad")
    m.Reserve(unlucky)
    m.Reserve(bad)
    with pytest.raises(AssertionError):
        m.Reserve(None)
    settled(m, 2, 2)
    later = [JobBase(Name=str(i)) for i in range(6)]
    for job in later:
        m.Reserve(job)
    done = settled(m, 8, 2)
    assert set(map(id, done)) == set(map(id, [unlucky, bad] + later))
    assert isinstance(bad.Error, ZeroDivisionError) and all(job.Error is None for job in later)
    err = capsys.readouterr().err
    assert "RuntimeError: cannot start" in err and "ZeroDivisionError" in err


class CountingPool(WorkerPool):
    """Records, for every request, the manager's wake-up it came in and whether it got a worker."""

    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.requests = []
        self.made.append(self)

    def Request(self):
        worker = WorkerPool.Request(self)
        self.requests.append((self.clock.wakeups, worker is not None))
        return worker


class PoolClock(Clock):
    """The manager's sleep lasts until every lent worker is back, however long its job took."""

    def __call__(self, seconds):
        Clock.__call__(self, seconds)
        if threading.current_thread().name == "JobManager_Thread" and CountingPool.made:
            wait_until(lambda: CountingPool.made[-1].GetLockSize() == 0, timeout=30)


def run_15_jobs_on_5_workers(monkeypatch, clock):
    """(seconds from the release of the queue to the last job's end, the number of workers
    that each dispatching pass got)."""
    before = set(threading.enumerate())
    monkeypatch.setattr(Jobyard, "sleep", clock)
    monkeypatch.setattr(Jobyard, "WorkerPool", CountingPool)
    monkeypatch.setattr(Jobyard, "print", lambda *a: None, raising=False)
    monkeypatch.setattr(CountingPool, "made", [])
    monkeypatch.setattr(CountingPool, "clock", clock, raising=False)
    try:
        m = JobManager()
        m.CurrentJob = "hold"
        for i in range(15):
            m.Reserve(JobBase(real_sleep, 0.1, Name=str(i)))
        m.CurrentJob = None
        begin = time.monotonic()
        settled(m, 15, 5)
        elapsed = time.monotonic() - begin
    finally:
        clock.retired = True
    wait_until(lambda: not [t for t in threading.enumerate() if t.name == "JobManager_Thread" and t not in before])
    requests = m.WorkerPool.requests
    passes = {}
    for wake, got in requests:
        passes[wake] = passes.get(wake, 0) + got
    return elapsed, sorted(n for wake, n in passes.items() if n)


def test_each_pass_dispatches_a_full_pool(monkeypatch):
    """15 jobs on 5 workers take three passes when the workers are back before each pass."""
    _, dispatched = run_15_jobs_on_5_workers(monkeypatch, PoolClock(0.02))
    assert dispatched == [5, 5, 5]


@pytest.mark.realtime
def test_real_polling_dispatches_every_half_second(monkeypatch):
    """The one test here on the real clock: three passes, each after a real 0.5 s sleep."""
    elapsed, dispatched = run_15_jobs_on_5_workers(monkeypatch, Clock(1.0))
    # Three passes come after at least two whole sleeps; the upper bound is wide, for a busy
    # host only (a manager that polled every few seconds would still fail).
    assert 1.0 <= elapsed < 10.0, elapsed


def test_a_job_over_before_run_returns_leaves_the_work_queue_empty(run, monkeypatch):
    monkeypatch.setattr(Jobyard, "WorkerPool", InlinePool)
    m = JobManager(1)
    m.Reserve(JobBase())
    run(m)
    assert (m.JobQueue.Size, m.WorkQueue.Size, m.DoneQueue.Size) == (0, 0, 1)
    assert (m.WorkerPool.GetWaitSize(), m.WorkerPool.GetLockSize()) == (1, 0)


def test_the_reserve_dispatch_release_cycle_does_not_leak(run, monkeypatch):
    monkeypatch.setattr(Jobyard, "WorkerPool", InlinePool)
    monkeypatch.setattr(Jobyard, "print", lambda *a: None, raising=False)
    m = JobManager(1)

    def cycle():
        m.Reserve(JobBase())
        run(m)
        m.DoneQueue.Pop()

    assert_flat(cycle, repeat=10_000, warmup=1_000)
    assert (m.JobQueue.Size, m.WorkQueue.Size, m.DoneQueue.Size) == (0, 0, 0)
