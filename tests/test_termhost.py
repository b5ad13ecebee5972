"""The console: boot script generation, and real child interpreters driven through it."""
import inspect
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

import src.vornik.Application.console.CommandBase as CommandBase
import src.vornik.Application.console.Termhost as Termhost
from src.vornik.Application.console.CommandBase import CommandBaseClass
from helpers import assert_flat, wait_until

TermhostClass = Termhost.TermhostClass
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fake_module(name, file):
    module = types.ModuleType(name)
    module.__file__ = file
    return module


# Boot script generation ---------------------------------------------------------------

WORKED_SCRIPT = """
import sys
sys.path += ['D:\\\\work', 'C:\\\\Python39\\\\lib\\\\json']
from pkg.render import Jobs
import json
from pkg import tools
from pkg.render.Commands import RenderCommand

CommandIns = RenderCommand()
try:
    for line in sys.stdin:
        CommandIns.Read(line)
except KeyboardInterrupt:
    print('    - Process terminated')
    exit()
"""


@pytest.fixture
def worked_example(monkeypatch):
    """The modules and command class of the documented example, with Windows file paths."""
    commands = fake_module("pkg.render.Commands", "D:\\work\\pkg\\render\\Commands.py")
    monkeypatch.setitem(sys.modules, "pkg.render.Commands", commands)
    RenderCommand = type("RenderCommand", (CommandBaseClass,), {"__module__": "pkg.render.Commands"})
    modules = [fake_module("pkg.render.Jobs", "D:\\work\\pkg\\render\\Jobs.py"),
               fake_module("json", "C:\\Python39\\lib\\json\\__init__.py"),
               fake_module("pkg.tools", "D:\\work\\pkg\\tools.py")]
    return modules, RenderCommand


def test_namespace_and_class_shape():
    names = [n for n in vars(Termhost) if not n.startswith("__")]
    assert names == ["os", "sys", "inspect", "tempfile", "subprocess", "Thread", "Queue", "Empty",
                     "CommandBaseClass", "TermhostClass"]
    assert Termhost.CommandBaseClass is CommandBaseClass
    assert TermhostClass.__bases__ == (object,)
    assert TermhostClass.__module__ == "src.vornik.Application.console.Termhost"
    methods = [n for n in vars(TermhostClass) if callable(vars(TermhostClass)[n])]
    assert methods == ["__init__", "Boot", "LiveOutput", "GetProcessOutput", "GetProcessLog", "SendMsg",
                       "SendCommand", "BuildModuleImportCode", "BuildClassImportCode", "BuildImportCode",
                       "BuildInitializeCode"]
    assert TermhostClass.Boot.__qualname__ == "TermhostClass.Boot"
    assert TermhostClass.Boot.__defaults__ == (">>",)
    assert str(inspect.signature(TermhostClass.Boot)) == (
        "(self, ExecutePath, RequireModules, CommandClass, CommandFilter='>>')")
    for name in ("BuildImportCode", "BuildInitializeCode"):
        method = getattr(TermhostClass, name)
        assert method.__annotations__ == {"RequireModules": "list"}
        assert str(inspect.signature(method)) == "(self, RequireModules: 'list', CommandClass)"


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.BuildImportCode((), object), TypeError,
     "Argument 'RequireModules' has incorrect type (expected list, got tuple)"),
    (lambda t: t.BuildInitializeCode(type("Modules", (list,), {})(), object), TypeError,
     "Argument 'RequireModules' has incorrect type (expected list, got Modules)"),
    (lambda t: t.BuildInitializeCode(None, object), TypeError, "'NoneType' object is not iterable"),
    (lambda t: t.Boot("", []), TypeError, "Boot() takes at least 4 positional arguments (3 given)"),
    (lambda t: t.BuildModuleImportCode(), TypeError,
     "BuildModuleImportCode() takes exactly 2 positional arguments (1 given)"),
    (lambda t: t.BuildModuleImportCode(types.ModuleType("nofile")), AttributeError, "__file__"),
    (lambda t: t.BuildModuleImportCode(fake_module("x", None)), TypeError,
     "expected str, bytes or os.PathLike object, not NoneType"),
    (lambda t: t.BuildModuleImportCode(fake_module("pkg.x", "D:\\work\\other\\x.py")), ValueError,
     "'pkg' is not in list"),
    # Only a whole folder name is the package's: "pkgs" and "my_pkg" are other folders.
    (lambda t: t.BuildModuleImportCode(fake_module("pkg.x", "D:\\pkgs\\my_pkg\\x.py")), ValueError,
     "'pkg' is not in list"),
    (lambda t: t.BuildModuleImportCode(fake_module("pkg.x", "/srv/pkgs/pk/x.py")), ValueError,
     "'pkg' is not in list"),
    (lambda t: t.BuildClassImportCode(type("C", (), {"__module__": "no.such.module"})), KeyError,
     "no.such.module"),
    (lambda t: t.BuildImportCode([], 5), AttributeError, "__bases__"),
    (lambda t: t.SendMsg("x\n"), AttributeError, "poll"),
])
def test_errors_reach_the_caller(call, error, message):
    with pytest.raises(error) as caught:
        call(TermhostClass())
    assert message in str(caught.value)


def test_the_worked_example_to_the_character(worked_example):
    modules, RenderCommand = worked_example
    t = TermhostClass()
    assert t.BuildImportCode(modules, RenderCommand) == (
        ["D:\\work", "C:\\Python39\\lib\\json"],
        "from pkg.render import Jobs\nimport json\nfrom pkg import tools\n"
        "from pkg.render.Commands import RenderCommand\n")
    script = t.BuildInitializeCode(modules, RenderCommand)
    assert script == WORKED_SCRIPT
    assert script.count("\n") == 15
    assert t.BuildClassImportCode(RenderCommand) == ("from pkg.render.Commands import RenderCommand", "D:\\work")


@pytest.mark.parametrize("name, file, result", [
    ("json", "C:\\Python39\\lib\\json\\__init__.py", ("import json", "C:\\Python39\\lib\\json")),
    ("pkg.render.Jobs", "D:\\work\\pkg\\render\\Jobs.py", ("from pkg.render import Jobs", "D:\\work")),
    ("pkg.render.Jobs", "D:\\pkg\\render\\Jobs.py", ("from pkg.render import Jobs", "D:")),
    ("pkg.render.Jobs", "C:\\pkg\\work\\pkg\\render\\Jobs.py", ("from pkg.render import Jobs", "C:")),
    ("pkg.render.Jobs", "D:\\pkg_old\\pkg\\render\\Jobs.py", ("from pkg.render import Jobs", "D:\\pkg_old")),
    ("a.b", "\\\\server\\share\\a\\b.py", ("from a import b", "\\\\server\\share")),
    # Host-form paths follow this machine's rules.
    ("pkg.render.Jobs", "/srv/work/pkg/render/Jobs.py", ("from pkg.render import Jobs", "/srv/work")),
    ("pkg.render.Jobs", "/pkg/render/Jobs.py", ("from pkg.render import Jobs", "/")),
    # The root folder is matched by whole folder name, not by a name that starts or ends alike.
    ("pkg.render.Jobs", "/srv/pkgs/pkg/render/Jobs.py", ("from pkg.render import Jobs", "/srv/pkgs")),
    ("pkg.render.Jobs", "/srv/my_pkg/pkg/render/Jobs.py", ("from pkg.render import Jobs", "/srv/my_pkg")),
    ("pkg.render.Jobs", "/srv/pk/pkg/render/Jobs.py", ("from pkg.render import Jobs", "/srv/pk")),
    ("tool", "/opt/my tools/tool.py", ("import tool", "/opt/my tools")),
])
def test_module_import_lines_and_paths(name, file, result):
    if os.name == "nt" and not file.startswith(("C:", "D:", "\\\\")):
        pytest.skip("POSIX paths")
    assert TermhostClass().BuildModuleImportCode(fake_module(name, file)) == result


def test_anything_but_a_module_or_class_gives_empty_results():
    t = TermhostClass()
    for thing in ("json", None, 5, TermhostClass):
        assert t.BuildModuleImportCode(thing) == ("", "")
    for thing in ("C", None, json):
        assert t.BuildClassImportCode(thing) == ("", "")


def test_real_module_files_give_working_search_paths():
    t = TermhostClass()
    line, path = t.BuildModuleImportCode(CommandBase)
    assert line == "from src.vornik.Application.console import CommandBase"
    assert os.path.samefile(path, ROOT)
    assert t.BuildModuleImportCode(json) == ("import json", os.path.dirname(json.__file__))


def test_import_code_skips_non_modules_keeps_repeats_and_paths_once(worked_example):
    modules, RenderCommand = worked_example
    Intermediate = type("Intermediate", (RenderCommand,), {"__module__": "pkg.render.Commands"})
    t = TermhostClass()
    jobs = modules[0]
    assert t.BuildImportCode([jobs, "pkg.tools", None, RenderCommand, jobs], Intermediate) == (
        ["D:\\work"], "from pkg.render import Jobs\nfrom pkg.render import Jobs\n")
    script = t.BuildInitializeCode([], object)
    assert script == ("\nimport sys\nsys.path += []\n\nCommandIns = object()\ntry:\n    for line in sys.stdin:\n"
                      "        CommandIns.Read(line)\nexcept KeyboardInterrupt:\n"
                      "    print('    - Process terminated')\n    exit()\n")

    def factory():
        class Nested(CommandBaseClass):
            pass
        return Nested
    Nested = factory()
    assert t.BuildClassImportCode(Nested)[0] == "from test_termhost import Nested"
    assert "\nCommandIns = Nested()\n" in t.BuildInitializeCode([], Nested)


def test_generation_calls_its_siblings_through_the_instance(worked_example):
    modules, RenderCommand = worked_example
    calls = []

    class Custom(TermhostClass):
        def BuildModuleImportCode(self, Module):
            calls.append(Module.__name__)
            return "import " + Module.__name__.upper(), "X:"

    script = Custom().BuildInitializeCode(modules[:2], RenderCommand)
    assert calls == ["pkg.render.Jobs", "json", "pkg.render.Commands"]
    assert "sys.path += ['X:']\nimport PKG.RENDER.JOBS\nimport JSON\nfrom pkg.render.Commands import RenderCommand\n" in script

    class Broken(TermhostClass):
        def BuildImportCode(self, RequireModules, CommandClass):
            return ([],)

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        Broken().BuildInitializeCode([], RenderCommand)


def test_generation_leaks_nothing(worked_example):
    modules, RenderCommand = worked_example
    t = TermhostClass()
    assert_flat(lambda: t.BuildInitializeCode(modules, RenderCommand), repeat=20_000)
    assert_flat(lambda: t.GetProcessOutput(), repeat=20_000)


# Consoles on real children ------------------------------------------------------------

COMMAND_MODULE = '''
import os
from src.vornik.Application.console.CommandBase import CommandBaseClass


class EchoCommand(CommandBaseClass):
    def __init__(self):
        print("ready %d" % os.getpid())

    def Read(self, line):
        text = line.rstrip("\\n")
        if text.startswith(">> log "):
            self.Log(text[len(">> log "):])
        elif text == ">> bytes":
            os.write(1, b"bad \\xff byte\\n")
        else:
            print("got " + text)  # not flushed: the console starts its children unbuffered
'''


@pytest.fixture
def scripts(tmp_path, monkeypatch):
    """A private temporary folder, so that tests can see every script file a console makes."""
    folder = tmp_path / "scripts with space"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def command(tmp_path, monkeypatch):
    """A command class in a package of a temporary folder, imported the way a tool does."""
    package = tmp_path / "studio_pkg" / "cmds"
    package.mkdir(parents=True)
    (package.parent / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    (package / "Echo.py").write_text(COMMAND_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    import studio_pkg.cmds.Echo as module
    yield module.EchoCommand
    for name in [n for n in sys.modules if n.startswith("studio_pkg")]:
        del sys.modules[name]


consoles = []


@pytest.fixture(autouse=True)
def close_children():
    yield
    while consoles:
        process = consoles.pop()
        if process.stdin and not process.stdin.closed:
            process.stdin.close()
        process.wait(10)


def boot(command, *args, **kwargs):
    t = TermhostClass()
    t.Boot(sys.executable, [CommandBase], command, *args, **kwargs)
    consoles.append(t.Process)
    return t


def collect(t, count, drain="GetProcessOutput"):
    """Poll a drain without sleeping (as tools do) until `count` lines came, within a deadline."""
    seen = []
    deadline = time.monotonic() + 10
    while len(seen) < count:
        seen.extend(getattr(t, drain)() or [])
        assert time.monotonic() < deadline, "only %r arrived" % seen
    return seen


def ended(t):
    t.Process.stdin.close()
    t.Process.wait(10)
    t.ReadThread.join(10)


def test_construction_and_drains_before_boot():
    t = TermhostClass()
    assert (t.Process, t.CommandFilter, t.LogFilter, t.InitializeCommand) == (None, "", "[Console Log]", "")
    assert type(t.ProcessOutputQueue) is Termhost.Queue and t.ProcessOutputQueue is not t.ProcessLogQueue
    assert not hasattr(t, "ReadThread")
    assert t.GetProcessOutput() is None and t.GetProcessLog() is None


def test_commands_round_trip_through_read_and_the_script_goes_afterwards(command, scripts):
    t = boot(command)
    assert t.CommandFilter == ">>" and t.ReadThread.daemon and t.ReadThread.is_alive()
    [script] = os.listdir(scripts)
    with open(os.path.join(scripts, script), encoding="utf-8") as f:
        assert f.read() == t.BuildInitializeCode([CommandBase], command)
    assert collect(t, 1) == ["ready %d\n" % t.Process.pid]
    assert t.GetProcessOutput() is None and t.GetProcessLog() is None

    for i in range(1000):
        t.SendCommand("c%d\n" % i)
        assert collect(t, 1) == ["got >> c%d\n" % i]
    assert t.GetProcessLog() is None
    ended(t)
    wait_until(lambda: not os.listdir(scripts))
    assert t.GetProcessOutput() is None  # nothing more, not even an empty string
    assert t.Process.stdout.closed


def test_command_text_prefix_and_messages(command, scripts):
    t = boot(command, CommandFilter="#")
    collect(t, 1)
    t.SendCommand("go")          # no newline yet: Read is not called
    t.SendCommand(5)
    t.SendMsg(" plain\n")
    t.SendCommand(2.5)
    t.SendMsg("\n")
    assert collect(t, 2) == ["got # go# 5 plain\n", "got # 2.5\n"]
    with pytest.raises(TypeError):
        t.SendMsg(5)


def test_log_lines_reach_both_queues(command, scripts):
    t = boot(command)
    collect(t, 1)
    t.SendCommand("log first\n")
    t.SendCommand("plain\n")
    assert collect(t, 2) == ["[Console Log] first\n", "got >> plain\n"]
    assert t.GetProcessLog() == ["[Console Log] first\n"]
    t.LogFilter = ""  # read afresh for every line: now everything is a log line
    t.SendCommand("again\n")
    assert collect(t, 1, "GetProcessLog") == ["got >> again\n"]
    assert t.GetProcessOutput() == ["got >> again\n"]


def test_after_the_child_ended_sends_print_the_two_error_lines(command, scripts, capsys):
    t = boot(command)
    ended(t)
    capsys.readouterr()
    assert t.SendCommand("late\n") is None and t.SendMsg("late\n") is None
    assert capsys.readouterr().out == "[Error]\n    - The sub process is not running\n" * 2
    assert t.GetProcessOutput() == ["ready %d\n" % t.Process.pid]


def test_two_boots_share_the_queues_and_commands_go_to_the_second(command, scripts):
    t = boot(command)
    first = t.Process
    collect(t, 1)
    t.Boot(sys.executable, [CommandBase], command, "$")
    consoles.append(t.Process)
    assert t.Process is not first and t.CommandFilter == "$"
    assert collect(t, 1) == ["ready %d\n" % t.Process.pid]
    t.SendCommand("who\n")
    assert collect(t, 1) == ["got $ who\n"]
    first.stdin.write(">> first\n")
    first.stdin.flush()
    assert collect(t, 1) == ["got >> first\n"]
    assert len(os.listdir(scripts)) == 2
    first.stdin.close()
    first.wait(10)
    wait_until(lambda: len(os.listdir(scripts)) == 1)


def test_stray_bytes_are_replaced_and_the_reader_goes_on(command, scripts):
    t = boot(command)
    collect(t, 1)
    t.SendCommand("bytes\n")
    t.SendCommand("after\n")
    lines = collect(t, 2)
    assert lines[0].startswith("bad ") and "\ufffd" in lines[0] and lines[1] == "got >> after\n"


@pytest.mark.skipif(os.name == "nt", reason="SIGINT to a child is POSIX only")
def test_interrupt_message_arrives_as_an_output_line(command, scripts):
    # A suite started in the background ignores SIGINT, and so would its children: let the
    # child start with Python's own handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        t = boot(command)
    finally:
        signal.signal(signal.SIGINT, previous)
    collect(t, 1)
    # A reply means the child is inside its reading loop, where the interrupt is handled.
    t.SendCommand("x\n")
    assert collect(t, 1) == ["got >> x\n"]
    t.Process.send_signal(signal.SIGINT)
    assert collect(t, 1) == ["    - Process terminated\n"]
    t.Process.wait(10)
    wait_until(lambda: not os.listdir(scripts))


class Recorder:
    """Stands in for the subprocess module: records the Popen call, then makes the real one."""

    PIPE = subprocess.PIPE

    def __init__(self):
        self.calls = []

    def Popen(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return subprocess.Popen(*args, **kwargs)


def test_boot_starts_the_launcher_and_the_script_unsplit(command, scripts, monkeypatch, tmp_path):
    recorder = Recorder()
    monkeypatch.setattr(Termhost, "subprocess", recorder)
    monkeypatch.setenv("PYTHONUNBUFFERED", "")
    t = TermhostClass()
    t.Boot("", [CommandBase], command)
    consoles.append(t.Process)
    collect(t, 1)
    [(args, kwargs)] = recorder.calls
    [script] = os.listdir(scripts)
    launcher = "py" if os.name == "nt" else sys.executable
    assert args == ([launcher, os.path.join(str(scripts), script)],)
    env = kwargs.pop("env")
    assert env["PYTHONUNBUFFERED"] == "1" and env["PATH"] == os.environ["PATH"]
    assert kwargs == {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "text": True, "shell": False,
                      "errors": "replace"}

    if os.name == "nt":
        return
    folder = tmp_path / "my python"
    folder.mkdir()
    program = folder / "run python"
    program.write_text('#!/bin/sh\nexec "%s" "$@"\n' % sys.executable)
    program.chmod(0o755)
    t.Boot(str(program), [CommandBase], command)
    consoles.append(t.Process)
    assert collect(t, 1) == ["ready %d\n" % t.Process.pid]


def test_a_child_that_cannot_start_leaves_no_script(command, scripts, tmp_path):
    t = TermhostClass()
    with pytest.raises(FileNotFoundError):
        t.Boot(str(tmp_path / "no such python"), [CommandBase], command)
    assert t.Process is None and not hasattr(t, "ReadThread")
    assert os.listdir(scripts) == []
    with pytest.raises(ValueError):
        t.Boot(sys.executable, [fake_module("pkg.x", "D:\\other\\x.py")], command, "!")
    assert t.CommandFilter == "!" and os.listdir(scripts) == []


def test_scripts_of_running_children_go_when_the_host_exits(command, scripts, tmp_path):
    host = textwrap.dedent('''
        import sys, tempfile
        sys.path[:0] = [%r, %r]
        tempfile.tempdir = %r
        import src.vornik.Application.console.CommandBase as CommandBase
        from src.vornik.Application.console.Termhost import TermhostClass
        from studio_pkg.cmds.Echo import EchoCommand
        t = TermhostClass()
        t.Boot(sys.executable, [CommandBase], EchoCommand)
        while not t.GetProcessOutput():
            pass
        import os
        print(len(os.listdir(tempfile.tempdir)), t.Process.poll())
    ''') % (ROOT, str(tmp_path), str(scripts))
    done = subprocess.run([sys.executable, "-c", host], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "1 None\n"
    assert os.listdir(scripts) == []


DIRNAME_CASES = ["D:\\work\\pkg\\render\\Jobs.py", "D:\\Jobs.py", "D:\\\\a\\\\\\b.py", "D:x\\y.py", "\\\\server\\share\\a\\b.py",
                 "\\rooted\\b.py", "rel\\b.py", "C:\\Pythön39\\lib\\json\\__init__.py"]
POSIX_DIRNAME_CASES = ["/srv/work/a.py", "/a.py", "//a.py", "///", "a.py", "rel/x/a.py", "/srv//work//a.py", "/s\u00e9/\u4e2d/a.py"]


def test_directories_are_those_of_the_path_modules():
    import ntpath
    import posixpath
    t = TermhostClass()
    for file in DIRNAME_CASES:
        assert t.BuildModuleImportCode(fake_module("m", file)) == ("import m", ntpath.dirname(file)), file
    if os.name != "nt":
        for file in POSIX_DIRNAME_CASES:
            assert t.BuildModuleImportCode(fake_module("m", file)) == ("import m", posixpath.dirname(file)), file


def test_module_globals_are_looked_up_when_used(monkeypatch):
    seen = []
    fake_inspect = types.SimpleNamespace(ismodule=lambda m: seen.append(m) or isinstance(m, types.ModuleType),
                                         isclass=inspect.isclass)
    monkeypatch.setattr(Termhost, "inspect", fake_inspect)
    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(dirname=lambda p: "/fake/pkg/sub"), sep="/")
    monkeypatch.setattr(Termhost, "os", fake_os)
    module = fake_module("pkg.sub.M", "/real/pkg/sub/M.py")
    assert TermhostClass().BuildImportCode(["x", module], object) == (["/fake"], "from pkg.sub import M\n")
    assert seen == ["x", module, module]


@pytest.mark.skipif(os.name == "nt", reason="writes through the C library while holding the lock")
@pytest.mark.parametrize("drain, queue_name", [("GetProcessOutput", "ProcessOutputQueue"),
                                               ("GetProcessLog", "ProcessLogQueue")])
def test_polling_an_empty_drain_lets_a_waiting_reader_run(drain, queue_name):
    # The line is written without letting go of the interpreter lock, and with a switch interval
    # far longer than the deadline the interpreter never takes the lock from the polling thread
    # by itself: the reader's line arrives only because the empty drains hand the lock over.
    # The hand-over takes microseconds; the deadline allows for a host too busy to run the reader.
    import ctypes
    write_holding_the_lock = ctypes.PyDLL(None).write
    t = TermhostClass()
    r, w = os.pipe()

    def reader():
        line = os.read(r, 100).decode()  # waits without the lock, like a reader on its pipe
        getattr(t, queue_name).put(line)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    saved = sys.getswitchinterval()
    sys.setswitchinterval(600)
    try:
        assert write_holding_the_lock(w, b"reply\n", 6) == 6
        deadline = time.monotonic() + 60
        lines = None
        while lines is None and time.monotonic() < deadline:
            lines = getattr(t, drain)()
    finally:
        sys.setswitchinterval(saved)
        os.close(w)
        thread.join(10)
        os.close(r)
    assert lines == ["reply\n"]
