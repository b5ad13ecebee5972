"""Reference leaks on the hot paths of every native module, checked on a release interpreter.

Each test runs one module's hot paths many times, the error paths included (a reference
dropped or kept on the way out of a failed call is the classic leak), and checks that traced
memory, the live object count and the reference counts of the objects involved stay flat.
A module whose source is not in the tree yet is skipped with the reason, and checked as soon
as it lands; one whose source is there must import.
"""
import importlib
import io
import os
import queue
import sys
import types

import pytest

from helpers import assert_flat

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = sys.executable


def native(dotted):
    """The native module of that dotted name; skipped while its source is not merged."""
    source = os.path.join(ROOT, *dotted.split(".")) + ".cpp"
    if os.path.exists(source):
        return importlib.import_module(dotted)
    return pytest.importorskip(dotted, reason="%s is not merged yet" % dotted.rsplit(".", 1)[-1])


def fails(expected, call, *args, **kwargs):
    """The call raises `expected` (lean, as it runs in the loops)."""
    try:
        call(*args, **kwargs)
    except expected:
        return
    raise AssertionError("%r did not raise %s" % (call, expected.__name__))


def silence(monkeypatch, module):
    """Send the module's print (a late-bound global) nowhere, so loops print nothing."""
    monkeypatch.setattr(module, "print", lambda *args: None, raising=False)


class Bad:
    """A value whose text form raises."""

    def __format__(self, format_spec):
        raise ValueError("no text")


class FakeThread:
    """Stands in for threading.Thread: the reader runs at once, on the calling thread."""

    def __init__(self, target=None, args=(), **kwargs):
        self.target, self.args, self.daemon = target, args, False

    def start(self):
        self.target(*self.args)


def fake_subprocess(output):
    class FakeSubprocess:
        PIPE = -1

        @staticmethod
        def Popen(args, **kwargs):
            return types.SimpleNamespace(stdout=io.StringIO(output), stdin=io.StringIO(), args=args)

    return FakeSubprocess


# --------------------------------------------------------------------------------------
# The runtime, through its test-only module


def test_function_calls_in_every_argument_form(monkeypatch):
    Probe = native("tests.runtime.Probe")
    silence(monkeypatch, Probe)
    base, arg, plain_b = Probe.Base(1), [1], "".join(["b"])  # a keyword name that is not interned
    bound = Probe.Base.Outer.__get__(base)
    kwargs = {"b": arg}

    class Sub(Probe.Base):
        def Inner(self):
            return "sub"

    sub = Sub()

    def action():
        Probe.pair(arg)
        Probe.pair(arg, arg)
        Probe.pair(a=arg, b=arg)
        Probe.pair(arg, **{plain_b: arg})
        Probe.pair(*(arg,), **kwargs)  # through tp_call and a dict
        Probe.triple(arg, c=arg, b=arg)
        Probe.single(arg)
        Probe.listed(arg)
        Probe.listed(RequireModules=None)
        Probe.rest(arg)
        Probe.rest(arg, arg, arg)
        Probe.Base(arg).Outer()
        Probe.Leaf()
        bound()
        sub.Outer()
        Probe.lookup("Empty")
        Probe.lookup("len")
        Probe.say(arg, 1)
        Probe.text(arg)
        Probe.text(1.5)
        fails(TypeError, Probe.pair)
        fails(TypeError, Probe.pair, arg, arg, arg)
        fails(TypeError, Probe.pair, arg, c=arg)
        fails(TypeError, Probe.pair, arg, a=arg)
        fails(TypeError, Probe.triple, arg)
        fails(TypeError, Probe.single)
        fails(TypeError, Probe.single, x=arg)
        fails(TypeError, Probe.listed, (arg,))
        fails(TypeError, Probe.rest)
        fails(TypeError, Probe.Base, arg, arg)
        fails(TypeError, base.Outer, arg)
        fails(NameError, Probe.lookup, "nowhere")
        fails(ValueError, Probe.text, Bad())

    assert_flat(action, repeat=5_000, warmup=500, watch=[Probe.__dict__, Probe.pair, Probe.Base, base, sub, arg,
                                              Probe.Empty, Probe.pair.__defaults__])


def test_function_attributes_and_signature():
    Probe = native("tests.runtime.Probe")
    import inspect

    f = Probe.pair

    def action():
        f.__defaults__ = f.__defaults__
        f.__qualname__ = f.__qualname__
        f.__annotations__
        f.__kwdefaults__
        f.__globals__
        repr(f)
        inspect.signature(Probe.listed)
        fails(TypeError, setattr, f, "__defaults__", 1)

    assert_flat(action, repeat=3_000, warmup=300, watch=[f, f.__defaults__, f.__qualname__, Probe.__dict__])


class CountingQueue(queue.Queue):
    def get_nowait(self):
        return super().get_nowait()


class BrokenQueue(queue.Queue):
    def get_nowait(self):
        raise KeyError("broken")


def test_queue_puts_and_drains():
    Probe = native("tests.runtime.Probe")
    plain, sub, bounded, broken = queue.Queue(), CountingQueue(), queue.Queue(maxsize=2), BrokenQueue()
    item = ["line\n"]

    def action():
        for q in (plain, sub, bounded):
            Probe.put(q, item)
            Probe.put(q, "x")
            assert Probe.drain(q) == [item, "x"]
            assert Probe.drain(q) == []
        fails(KeyError, Probe.drain, broken)

    assert_flat(action, repeat=10_000, warmup=500, watch=[plain, sub, bounded, broken, item, queue.Queue, queue.Empty,
                                              CountingQueue])


# --------------------------------------------------------------------------------------
# Taskpipe


def test_taskpipe_hot_paths(monkeypatch):
    Taskpipe = native("src.vornik.Process.Multiprocess.Taskpipe")
    TaskpipeClass = Taskpipe.TaskpipeClass
    monkeypatch.setattr(Taskpipe, "subprocess", fake_subprocess("a [Log]\nb\n"))
    monkeypatch.setattr(Taskpipe, "Thread", FakeThread)
    w = TaskpipeClass(1, PY, "-c pass", "[Log]", "C")
    broken = TaskpipeClass(1, PY, "", 5)
    status = Taskpipe.WorkStatus

    def action():
        TaskpipeClass(1, PY, "-c pass")
        TaskpipeClass(cpuID=1, ExcutePath=PY, Command="", CommandFilter=">>")
        w.Run()  # the reader runs at once on the fake thread and fills the queue
        assert w.GetStdOut() == ["a [Log]\n", "b\n"]
        assert w.GetStdOut() == []
        w.SendMsg("x\n")
        w.SendMsg(5)
        w.SubProcess.stdin.seek(0)
        w.GetLog().clear()
        fails(TypeError, TaskpipeClass, 1)
        fails(ValueError, w.SendMsg, Bad())
        fails(AttributeError, broken.SendMsg, "x")
        fails(TypeError, broken.LiveOutput, io.StringIO("x\n"), queue.Queue())

    assert_flat(action, repeat=3_000, warmup=500, watch=[w, TaskpipeClass, Taskpipe.__dict__, status.Run, status.Wait])


# --------------------------------------------------------------------------------------
# Termhost: boot-code generation, drains and sends


def test_termhost_hot_paths(monkeypatch):
    Termhost = native("src.vornik.Application.console.Termhost")
    silence(monkeypatch, Termhost)
    jobs = types.ModuleType("pkg.render.Jobs")
    jobs.__file__ = "D:\\work\\pkg\\render\\Jobs.py"
    plain = types.ModuleType("plainmod")
    plain.__file__ = "C:\\Python39\\lib\\plainmod\\__init__.py"
    commands = types.ModuleType("pkg.render.Commands")
    commands.__file__ = "D:\\work\\pkg\\render\\Commands.py"
    monkeypatch.setitem(sys.modules, commands.__name__, commands)
    Command = type("RenderCommand", (Termhost.CommandBaseClass,), {"__module__": commands.__name__})
    Stray = type("Stray", (), {"__module__": "no.such.module"})
    modules = [jobs, plain, "not a module", jobs]
    t = Termhost.TermhostClass()
    running = types.SimpleNamespace(poll=lambda: None, stdin=io.StringIO())
    ended = types.SimpleNamespace(poll=lambda: 0, stdin=io.StringIO())

    def action():
        script = t.BuildInitializeCode(modules, Command)
        assert "from pkg.render import Jobs\nimport plainmod\n" in script
        t.BuildImportCode(RequireModules=[], CommandClass=object)
        assert t.BuildModuleImportCode(3) == ("", "")
        assert t.BuildClassImportCode("x") == ("", "")
        fails(TypeError, t.BuildInitializeCode, tuple(modules), Command)
        fails(TypeError, t.BuildImportCode, None, Command)
        fails(AttributeError, t.BuildModuleImportCode, types.ModuleType("nofile"))
        fails(KeyError, t.BuildClassImportCode, Stray)
        t.LiveOutput(io.StringIO("a [Console Log]\nb\n"))
        assert t.GetProcessOutput() == ["a [Console Log]\n", "b\n"]
        assert t.GetProcessLog() == ["a [Console Log]\n"]
        assert t.GetProcessOutput() is None and t.GetProcessLog() is None
        t.Process = running
        t.SendMsg("m\n")
        t.SendCommand(7)
        running.stdin.seek(0)
        t.Process = ended
        t.SendCommand("late")
        t.Process = None
        fails(AttributeError, t.SendMsg, "x")

    assert_flat(action, repeat=3_000, warmup=500, watch=[t, jobs, plain, commands, Command, modules,
                                              Termhost.TermhostClass, Termhost.__dict__])


# --------------------------------------------------------------------------------------
# Lockbox and Jobyard: the lock wait, job nodes and the reserve/release cycle


def test_lockbox_wait(monkeypatch):
    Lockbox = native("src.vornik.Data.Lockbox")
    monkeypatch.setattr(Lockbox, "sleep", lambda seconds: None)

    class Flicker:
        """A lock that reads as held twice, then free."""

        def __init__(self):
            self.checks = 0

        def locked(self):
            self.checks += 1
            return self.checks % 3 != 0

    Held = type("Held", (Lockbox.ThreadLockbox,), {"ThreadLock": Flicker()})
    Missing = type("Missing", (Lockbox.ThreadLockbox,), {"ThreadLock": None})
    free, held, missing = Lockbox.ThreadLockbox(), Held(), Missing()

    def action():
        free.ThreadLockWait()
        held.ThreadLockWait()
        fails(AttributeError, missing.ThreadLockWait)
        fails(TypeError, free.ThreadLockWait, 1)

    assert_flat(action, repeat=10_000, warmup=500, watch=[free, held, Held, Lockbox.ThreadLockbox.ThreadLock,
                                              Lockbox.__dict__])


def test_job_manager_reserve_release_cycle(monkeypatch):
    Jobyard = native("src.vornik.Process.Thread.Jobyard")
    silence(monkeypatch, Jobyard)
    manager = Jobyard.JobManager(1)
    manager.CurrentJob = "parked"  # no dispatch pass runs: the test moves the nodes itself
    job = types.SimpleNamespace(PostProc=Jobyard.CallbackEvent())
    other = object()

    def action():
        manager.Reserve(job)
        node = manager.JobQueue.Pop()
        assert node.Job is job
        manager.WorkQueue.PushBack(node)
        node.Release("done", 1)  # its end event reaches manager.Release: to DoneQueue
        assert manager.DoneQueue.Pop() is node
        manager.Release(other)
        fails(AssertionError, manager.Reserve, None)
        assert not manager.ThreadLock.locked()
        fails(TypeError, manager.Reserve)
        Jobyard.JobNode(None, "n", job).Release()
        Jobyard.SafetyLock().ThreadLockWait()

    assert_flat(action, repeat=3_000, warmup=500, watch=[manager, job, other, Jobyard.JobNode, Jobyard.__dict__,
                                              manager.ThreadLock])
    assert (manager.JobQueue.Size, manager.WorkQueue.Size, manager.DoneQueue.Size) == (0, 0, 0)


# --------------------------------------------------------------------------------------
# Filemold: naming


def test_naming(monkeypatch):
    Filemold = native("src.vornik.Data.Filemold")
    silence(monkeypatch, Filemold)
    form = "{Project}_{Shot}_v{Version}.fbx"
    values = {"Project": "PRJ", "Shot": "S010", "Version": 3}

    def action():
        names, parts = Filemold.AnalyzeNamingForm(form)
        assert Filemold.GetFileNameByForm(values, names, list(parts)) == "PRJ_S010_v3.fbx"
        assert Filemold.GetFileNameByForm(GlobalVariables={}, VariableNameList=names,
                                          FileNameStructure=list(parts)) == form  # misses print
        Filemold.AnalyzeNamingForm("a}b{c}")
        Filemold.AnalyzeNamingForm("{a{b}")
        Filemold.AnalyzeNamingForm("NoVars.ma")
        fails(TypeError, Filemold.AnalyzeNamingForm, 1)
        fails(TypeError, Filemold.AnalyzeNamingForm, Form=form)
        fails(TypeError, Filemold.GetFileNameByForm, values, names)
        fails(AttributeError, Filemold.GetFileNameByForm, values, None, [])
        fails(IndexError, Filemold.GetFileNameByForm, values, {9: "Shot"}, [])
        fails(TypeError, Filemold.GetFileNameByForm, values, names, [0, 1, 2, 3, 4, 5, 6])

    assert_flat(action, repeat=5_000, warmup=500, watch=[values, form, Filemold.__dict__])


# --------------------------------------------------------------------------------------
# Scenepipe, Scenekit, Envprobe: the simulated host


@pytest.fixture
def registry():
    if os.name == "nt":
        pytest.skip("the host has a real registry")
    import winreg  # the stand-in

    winreg.clear()
    yield winreg
    winreg.clear()


def test_maya_worker(monkeypatch, registry, tmp_path):
    Scenepipe = native("src.vornik.Maya.Scenepipe")
    simulated_maya = pytest.importorskip("simulated_maya")
    simulated_maya.install(str(tmp_path / "maya"), environ={})
    monkeypatch.setattr(Scenepipe, "subprocess", fake_subprocess("ready [Log]\n"))
    monkeypatch.setattr(Scenepipe, "Thread", FakeThread)
    w = Scenepipe.Scenepipe(1, 2018, "[Log]", "C")

    def action():
        Scenepipe.Scenepipe(cpuID=1, MayaVersion=2018, LogFilter="", CommandFilter="")
        w.BootUp()
        assert w.GetStdOut() == ["ready [Log]\n"]
        w.GetLog().clear()
        fails(FileNotFoundError, Scenepipe.Scenepipe, 1, 1999, "", "")
        fails(TypeError, Scenepipe.Scenepipe, 1, 2018)

    assert_flat(action, repeat=2_000, warmup=300, watch=[w, Scenepipe.Scenepipe, Scenepipe.__dict__])


def test_maya_operations(monkeypatch, tmp_path):
    Scenekit = native("src.vornik.Maya.Scenekit")
    silence(monkeypatch, Scenekit)
    missing = str(tmp_path / "missing.ma")

    def action():
        assert Scenekit.OpenMayaScene(missing) == 1
        fails(TypeError, Scenekit.OpenMayaScene, FilePath=missing)

    assert_flat(action, repeat=2_000, warmup=300, watch=[missing, Scenekit.__dict__])


def test_install_lookup(monkeypatch, registry, tmp_path):
    Envprobe = native("src.vornik.Data.Envprobe")
    silence(monkeypatch, Envprobe)
    key = registry.CreateKey(registry.HKEY_CURRENT_USER, "SOFTWARE\\Python\\pythonCore\\3.9\\InstallPath")
    folder = os.path.join(str(tmp_path), "")
    registry.SetValueEx(key, "", 0, registry.REG_SZ, folder)

    def action():
        assert Envprobe.GetPythonPath("3.9") == folder
        assert Envprobe.GetPythonPath(PythonVersion=3.8) is None
        assert Envprobe.GetMayaPath() is None
        assert Envprobe.GetInstalledPath() is None
        Envprobe.GetPython("3.9")
        Envprobe.GetMayaPython()
        fails(TypeError, Envprobe.GetPIP)
        fails(TypeError, Envprobe.GetInstalledPath, "a", "b", "c")

    assert_flat(action, repeat=3_000, warmup=300, watch=[folder, Envprobe.__dict__, Envprobe.reg])
