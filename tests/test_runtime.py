"""The native runtime on its own, through the test-only module tests/runtime/Probe."""
import importlib
import inspect
import io
import os
import pickle
import queue
import re
import subprocess
import sys
import threading

import pytest

from tests.runtime import Probe
from helpers import assert_flat, wait_until


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Probe.pair(), "pair() takes at least 1 positional argument (0 given)"),
        (lambda: Probe.pair(1, 2, 3), "pair() takes at most 2 positional arguments (3 given)"),
        (lambda: Probe.pair(1, c=2), "pair() got an unexpected keyword argument 'c'"),
        (lambda: Probe.pair(1, a=2), "pair() got multiple values for keyword argument 'a'"),
        (lambda: Probe.triple(1), "triple() takes exactly 3 positional arguments (1 given)"),
        (lambda: Probe.triple(1, 2, 3, 4), "triple() takes exactly 3 positional arguments (4 given)"),
        (lambda: Probe.single(), "single() takes exactly one argument (0 given)"),
        (lambda: Probe.single(1, 2), "single() takes exactly one argument (2 given)"),
        (lambda: Probe.single(x=1), "single() takes no keyword arguments"),
        (lambda: Probe.listed((1,)), "Argument 'RequireModules' has incorrect type (expected list, got tuple)"),
        (lambda: Probe.listed(RequireModules=type("L", (list,), {})()),
         "Argument 'RequireModules' has incorrect type (expected list, got L)"),
        (lambda: Probe.rest(), "rest() takes at least 1 positional argument (0 given)"),
        (lambda: Probe.Base().Outer(1), "Outer() takes exactly 1 positional argument (2 given)"),
        (lambda: Probe.Base(1, 2), "__init__() takes at most 2 positional arguments (3 given)"),
    ],
)
def test_argument_errors_are_worded_as_users_know_them(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_arguments_bind_by_position_keyword_and_default():
    assert Probe.pair(1) == (1, 2)
    assert Probe.pair(b=3, a=1) == (1, 3)
    assert Probe.triple(1, c=3, b=2) == (1, 2, 3)
    assert Probe.rest(1, 2, 3) == (1, (2, 3))
    assert Probe.listed(None) is None and Probe.listed([1]) == [1]
    # Defaults are the function's own, and rebinding them changes later calls, as in Python.
    saved = Probe.pair.__defaults__
    try:
        Probe.pair.__defaults__ = (9,)
        assert Probe.pair(1) == (1, 9)
    finally:
        Probe.pair.__defaults__ = saved


def test_function_attributes_and_signature():
    f = Probe.pair
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == ("pair", "pair", "tests.runtime.Probe", "Return (a, b).")
    assert f.__defaults__ == (2,) and f.__kwdefaults__ is None and f.__annotations__ == {}
    assert f.__globals__ is Probe.__dict__
    f.__dict__["note"] = 1
    assert f.note == 1
    assert str(inspect.signature(f)) == "(a, b=2)"
    assert str(inspect.signature(Probe.single)) == "(x, /)"
    assert str(inspect.signature(Probe.listed)) == "(RequireModules: 'list')"
    assert Probe.listed.__annotations__ == {"RequireModules": "list"}
    assert str(inspect.signature(Probe.rest)) == "(first, *args)"
    assert str(inspect.signature(Probe.Base)) == "(value=None)"
    assert str(inspect.signature(Probe.Base().Outer)) == "()"
    assert pickle.loads(pickle.dumps(Probe.pair)) is Probe.pair
    assert repr(Probe.Base.Outer).startswith("<function Base.Outer at ")


def test_classes_are_ordinary_python_classes():
    Base = Probe.Base
    assert Base.__module__ == "tests.runtime.Probe" and Base.__qualname__ == "Base"
    assert Base.__doc__ == "A class made by the runtime." and Base.Shared == 7
    assert [n for n in vars(Base) if not n.startswith("__") or n == "__init__"] == ["Shared", "__init__", "Outer", "Inner"]
    assert Base.Outer.__qualname__ == "Base.Outer"
    b = Base(5)
    assert b.value == 5 and b.__dict__ == {"value": 5}
    assert Probe.Leaf().value == 42  # super() finds the class that defined the method

    class Sub(Base):
        def Inner(self):
            return "sub"

    # Siblings are called through the instance, so overrides take effect.
    assert Base().Outer() == "base" and Sub().Outer() == "sub"

    class Meta(type):
        pass

    class WithMeta(metaclass=Meta):
        pass

    class Both(Base, WithMeta):
        pass

    assert type(Both) is Meta


def test_globals_are_looked_up_when_used(monkeypatch):
    monkeypatch.setattr(Probe, "target", 5, raising=False)
    assert Probe.lookup("target") == 5
    monkeypatch.setattr(Probe, "target", 6)
    assert Probe.lookup("target") == 6
    assert Probe.lookup("len") is len  # then builtins
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        Probe.lookup("nowhere")


def test_print_goes_through_builtins(capsys, monkeypatch):
    Probe.say("hello", 3)
    assert capsys.readouterr().out == "hello 3\n"
    seen = []
    monkeypatch.setattr(Probe, "print", lambda *a: seen.append(a), raising=False)
    Probe.say("x", 1)
    assert seen == [("x", 1)]


def test_exceptions_in_a_body_reach_the_caller_unchanged():
    with pytest.raises(TypeError):
        Probe.text(object.__new__(type("Bad", (), {"__format__": lambda s, format_spec: 1})))
    assert Probe.text(3) == "3" and Probe.text("x") == "x" and Probe.text(1.5) == "1.5"


def test_module_runs_again_on_reimport_and_under_both_names():
    import src.vornik.Process.Multiprocess.Taskpipe as first
    name = first.__name__
    del sys.modules[name]
    try:
        second = importlib.import_module(name)
        assert second is not first and second.TaskpipeClass is not first.TaskpipeClass
        assert second.__name__ == "src.vornik.Process.Multiprocess.Taskpipe"
    finally:
        sys.modules[name] = first
    import vornik.Process.Multiprocess.Taskpipe as other
    assert other.__name__ == "vornik.Process.Multiprocess.Taskpipe"
    assert other.TaskpipeClass.__module__ == other.__name__
    assert other.__file__ == first.__file__ and other is not first
    # Relative imports resolve against the name the module was imported under.
    assert other.WorkStatus is sys.modules["vornik.Data.Enums"].WorkStatus
    assert first.WorkStatus is sys.modules["src.vornik.Data.Enums"].WorkStatus


def test_platform_helpers():
    if os.name != "nt":
        assert Probe.program_args("/opt/my tools/run", "-c 'print(1)' a") == ["/opt/my tools/run", "-c", "print(1)", "a"]
        assert Probe.program_args("/bin/true", "") == ["/bin/true"]
        assert Probe.launcher() == sys.executable
        assert Probe.append_suffix("/opt/maya/") == "/opt/maya/bin/mayapy.exe"
    assert Probe.path_module("D:\\work\\pkg") == "ntpath"
    assert Probe.path_module("/work/pkg") == os.path.__name__
    assert Probe.path_module("C:\\mixed/form") == os.path.__name__
    assert Probe.append_suffix("C:\\Program Files\\Autodesk\\Maya2018\\") == "C:\\Program Files\\Autodesk\\Maya2018\\bin\\mayapy.exe"
    with pytest.raises(TypeError):
        Probe.append_suffix(None)


# A woken thread resumes within a millisecond or so; WOKEN allows for a busy host, and the
# threads' own timeouts are far longer, so a missing notify fails the test instead of letting
# the thread through late, when its timeout expires.
LONG = 120
WOKEN = 20


class CountingQueue(queue.Queue):
    """A queue subclass: the runtime must use its own put/get_nowait."""

    def __init__(self):
        super().__init__()
        self.gets = 0

    def get_nowait(self):
        self.gets += 1
        return super().get_nowait()


def test_queue_put_and_drain_act_as_the_queue_methods_do():
    q = queue.Queue()
    for i in range(5):
        Probe.put(q, i)
    assert q.qsize() == 5 and q.unfinished_tasks == 5
    assert Probe.drain(q) == [0, 1, 2, 3, 4] and Probe.drain(q) == []
    for _ in range(5):
        q.task_done()
    q.join()  # unfinished_tasks was kept as put() keeps it

    # A consumer blocked in get() is woken by the fast put.
    got = []
    t = threading.Thread(target=lambda: got.append(q.get(timeout=LONG)), daemon=True)
    t.start()
    wait_until(lambda: q.not_empty._waiters)
    Probe.put(q, "wake")
    t.join(WOKEN)
    assert got == ["wake"]

    c = CountingQueue()
    Probe.put(c, "a")
    Probe.put(c, "b")
    assert Probe.drain(c) == ["a", "b"] and c.gets == 3

    # A bounded queue keeps its own put.
    b = queue.Queue(maxsize=1)
    Probe.put(b, 1)
    assert b.full() and Probe.drain(b) == [1]


@pytest.mark.parametrize("size", [1, 3])
def test_a_drain_wakes_every_producer_blocked_on_a_bounded_queue(size):
    b = queue.Queue(maxsize=size)
    for i in range(size):
        Probe.put(b, i)
    resumed = []

    def producer(item):
        b.put(item, timeout=LONG)
        resumed.append(item)

    producers = [threading.Thread(target=producer, args=(size + i,), daemon=True) for i in range(size)]
    for t in producers:
        t.start()
    wait_until(lambda: len(b.not_full._waiters) == size, timeout=30)
    assert Probe.drain(b) == list(range(size))  # room for every blocked producer at once
    for t in producers:
        t.join(WOKEN)
    assert len(resumed) == size, "%d of %d producers still blocked %d s after the drain" % (
        size - len(resumed), size, WOKEN)
    assert sorted(Probe.drain(b)) == list(range(size, 2 * size))


def test_drain_catches_only_the_modules_empty(monkeypatch):
    class Broken(queue.Queue):
        def get_nowait(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        Probe.drain(Broken())

    class Custom(Exception):
        pass

    class Odd(queue.Queue):
        def get_nowait(self):
            raise Custom()

    monkeypatch.setattr(Probe, "Empty", Custom)
    assert Probe.drain(Odd()) == []


def test_calls_leak_nothing():
    q = queue.Queue()
    base = Probe.Base()

    def action():
        Probe.pair(1)
        Probe.pair(b=1, a=2)
        Probe.rest(1, 2, 3)
        base.Outer()
        Probe.put(q, "x")
        Probe.drain(q)
        try:
            Probe.pair(1, c=2)
        except TypeError:
            pass
        try:
            Probe.listed(())
        except TypeError:
            pass

    assert_flat(action, repeat=50_000)


EXIT_WHILE_DAEMONS_WAKE = r"""
import os, shlex, sys, threading, time, types
sys.path[:0] = [%(root)r, %(src)r]
import src.vornik.Process.Thread.Jobyard as Jobyard
from src.vornik.Process.Multiprocess.Taskpipe import TaskpipeClass

# When each dispatch thread last went to sleep: one whose sleep ran out before the host was
# done finalising woke while it finalised.
entered = {}
real_sleep = time.sleep

def sleep(seconds):
    entered[threading.get_ident()] = time.monotonic()
    real_sleep(seconds)

Jobyard.sleep = sleep
managers = [Jobyard.JobManager(1) for _ in range(100)]
chatty = "import sys, time\nwhile True:\n    print('tick [Console Log]', flush=True)\n    time.sleep(0.001)\n"
workers = [TaskpipeClass(i, sys.executable, "-c " + shlex.quote(chatty)) for i in range(4)]
for w in workers:
    w.Run()
deadline = time.monotonic() + 60
while not (len(entered) == len(managers) and all(w.GetStdOut() for w in workers)):
    assert time.monotonic() < deadline, "the daemon threads did not start"
    real_sleep(0.01)

class SlowExit:
    # Keeps the interpreter finalising (without the lock) while the daemon threads wake up.
    # Everything it needs is bound here: module globals may be gone by the time it runs.
    def __del__(self, entered=entered, sleep=real_sleep, monotonic=time.monotonic,
                finalizing=sys.is_finalizing, write=os.write):
        finalising = finalizing()
        sleep(1.2)
        end = monotonic()
        woke = sum(1 for start in list(entered.values()) if start + 0.5 + 0.1 < end)
        write(2, b"\nfinalising %%d, woke %%d\n" %% (finalising, woke))

# Held by a module of its own, which goes (and with it the object) when the finalising host
# empties sys.modules; __main__'s globals may live on in the daemon threads' frames.
holder = types.ModuleType("slow_exit")
holder.keep = SlowExit()
sys.modules[holder.__name__] = holder
del holder
"""


def test_the_host_exits_cleanly_while_native_daemon_threads_wake(tmp_path):
    """Daemon threads that wake during finalisation are ended by the interpreter; the native
    frames they unwind must not free objects then (that crashed the process)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    script = tmp_path / "exit.py"
    script.write_text(EXIT_WHILE_DAEMONS_WAKE % {"root": root, "src": os.path.join(root, "src")})
    forced = 0
    for _ in range(2):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        report = re.search(r"^finalising (\d), woke (\d+)$", done.stderr, re.M)
        assert report, done.stderr[-2000:]
        forced += report.group(1) == "1" and int(report.group(2)) > 0
    if not forced:
        pytest.skip("no daemon thread woke while the host finalised: the race did not happen")
