"""The Windows branches of the platform layer, reached on any host.

The runtime asks sys.platform (at each call) whether it runs on Windows, so setting it to
"win32" takes the Windows branches: the `py` launcher, the one-string command line, the
backslash suffixes and the readline() reader. Programs are still started as this host starts
them: the stand-in subprocess modules below record what the modules ask for, then start the
host's equivalent.
"""
import asyncio.subprocess  # noqa: F401  (imported for good before sys.platform changes)
import ctypes
import fcntl
import importlib
import io
import os
import shlex
import subprocess
import sys
import types

import pytest

import src.vornik.Application.console.CommandBase as CommandBase
import src.vornik.Application.console.Termhost as Termhost
import src.vornik.Process.Multiprocess.Taskpipe as Taskpipe
from src.vornik.Application.console.CommandBase import CommandBaseClass
from helpers import wait_until
from runtime import Probe

pytestmark = pytest.mark.skipif(os.name == "nt", reason="reaches the Windows branches from another host")

PY = sys.executable
children = []


@pytest.fixture(autouse=True)
def end_children():
    yield
    while children:
        process = children.pop()
        if process.stdin and not process.stdin.closed:
            process.stdin.close()
        process.wait(10)


@pytest.fixture
def windows(monkeypatch):
    """Turns the host into Windows for the runtime; the returned function turns it back."""
    monkeypatch.setattr(sys, "platform", "win32")
    return lambda: monkeypatch.setattr(sys, "platform", "linux")


class HostSubprocess:
    """Stands in for a module's `subprocess`: records each Popen call, then starts what the host
    would start for it (a Windows command line is split as the shell would; `py` is this Python)."""

    PIPE = subprocess.PIPE

    def __init__(self):
        self.calls = []

    def Popen(self, args, **kwargs):
        self.calls.append((args, kwargs))
        real = shlex.split(args) if isinstance(args, str) else list(args)
        if real[0] == "py":
            real[0] = PY
        process = subprocess.Popen(real, **kwargs)
        children.append(process)
        return process


def nonblocking(stream):
    return bool(fcntl.fcntl(stream.fileno(), fcntl.F_GETFL) & os.O_NONBLOCK)


# The launcher and the command lines --------------------------------------------------

def test_the_platform_helpers_follow_the_host(windows):
    assert Probe.launcher() == "py"
    assert Probe.program_args("C:\\Program Files\\Maya\\mayapy.exe", "-c 'print(1)' a") == \
        "\"C:\\Program Files\\Maya\\mayapy.exe\" -c 'print(1)' a"
    assert Probe.program_args(5, 2.5) == "\"5\" 2.5"  # the text of each value, as format gives it
    # A folder in POSIX form keeps the written backslashes on Windows.
    assert Probe.append_suffix("/opt/maya/") == "/opt/maya/bin\\mayapy.exe"
    windows()  # back on this host
    assert Probe.launcher() == PY
    assert Probe.program_args("/opt/my tools/run", "-c 'print(1)' a") == ["/opt/my tools/run", "-c", "print(1)", "a"]
    assert Probe.append_suffix("/opt/maya/") == "/opt/maya/bin/mayapy.exe"


@pytest.mark.parametrize("platform", ["win32", "linux"])
def test_paths_in_windows_form_follow_ntpath_on_every_host(monkeypatch, platform):
    monkeypatch.setattr(sys, "platform", platform)
    assert Probe.path_module("D:\\work\\pkg") == "ntpath"
    assert Probe.path_module("/work/pkg") == os.path.__name__
    assert Probe.append_suffix("C:\\Program Files\\Autodesk\\Maya2018\\") == \
        "C:\\Program Files\\Autodesk\\Maya2018\\bin\\mayapy.exe"
    module = types.ModuleType("pkg.render.Jobs")
    module.__file__ = "D:\\work\\pkg\\render\\Jobs.py"
    command = type("Go", (CommandBaseClass,), {"__module__": "pkg.render.Jobs"})
    monkeypatch.setitem(sys.modules, "pkg.render.Jobs", module)
    script = Termhost.TermhostClass().BuildInitializeCode([module], command)
    assert "sys.path += ['D:\\\\work']\nfrom pkg.render import Jobs\n" in script


def test_the_worker_starts_one_command_line_the_quoted_program_a_space_and_the_command(windows, monkeypatch):
    host = HostSubprocess()
    monkeypatch.setattr(Taskpipe, "subprocess", host)
    w = Taskpipe.TaskpipeClass("cpu0", PY, "-c " + shlex.quote("print('from the child')"))
    w.Run()
    [(args, kwargs)] = host.calls
    assert args == "\"%s\" -c 'print('\"'\"'from the child'\"'\"')'" % PY
    assert kwargs["shell"] is False and kwargs["text"] is True
    wait_until(lambda: not w.ReadThread.is_alive())
    assert w.GetStdOut() == ["from the child\n"]


COMMAND = '''
import sys
from src.vornik.Application.console.CommandBase import CommandBaseClass
class Echo(CommandBaseClass):
    def Read(self, line):
        print("got " + line, end="")
        sys.stdout.flush()
'''


def test_a_console_without_an_interpreter_starts_the_py_launcher(windows, monkeypatch, tmp_path):
    (tmp_path / "win_echo.py").write_text(COMMAND)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "win_echo", raising=False)
    echo = importlib.import_module("win_echo").Echo
    host = HostSubprocess()
    monkeypatch.setattr(Termhost, "subprocess", host)
    t = Termhost.TermhostClass()
    t.Boot("", [CommandBase], echo)
    [(args, kwargs)] = host.calls
    assert args[0] == "py" and len(args) == 2 and os.path.isfile(args[1])
    assert kwargs["env"]["PYTHONUNBUFFERED"] == "1"
    t.SendCommand("hello\n")
    lines = []
    wait_until(lambda: lines.extend(t.GetProcessOutput() or []) or lines)
    assert lines == ["got >> hello\n"]
    assert not nonblocking(t.Process.stdout)  # read with readline(), as on Windows


# The reader -----------------------------------------------------------------------------

def run_worker(code, platform, monkeypatch):
    host = HostSubprocess()
    monkeypatch.setattr(Taskpipe, "subprocess", host)
    w = Taskpipe.TaskpipeClass(1, PY, "-c " + shlex.quote(code))
    with monkeypatch.context() as m:  # the reader is chosen when the child starts
        m.setattr(sys, "platform", platform)
        w.Run()
    return w


@pytest.mark.parametrize("platform, direct", [("linux", True), ("win32", False)])
def test_the_direct_reader_is_posix_only(platform, direct, monkeypatch):
    w = run_worker("print('ready', flush=True)\nimport sys\nsys.stdin.read()", platform, monkeypatch)
    lines = []
    wait_until(lambda: lines.extend(w.GetStdOut()) or lines)
    assert lines == ["ready\n"]
    assert nonblocking(w.SubProcess.stdout) is direct
    w.SubProcess.stdin.close()
    wait_until(lambda: not w.ReadThread.is_alive())


# Output written in pieces: newlines of every kind, split characters, bytes that do not
# decode, lines longer than a read of the pipe, nothing at all.
# (Python source: the child builds the long ones itself.)
PIECES = [
    r"[b'a\r', b'\nb\r', b'c\n\r\n', b'\r', b'd']",
    r"[b'price \xe2\x82', b'\xac\n', b'tail \xe2\x82']",
    r"[b'bad \xff\xfe\r\n', b'\xc3', b'\xa9t\xc3\n']",
    r"[b'long ' * 30000 + b'\n', b'x' * 70000]",
    "[]",
]


@pytest.mark.parametrize("source", PIECES, ids=range(len(PIECES)))
def test_the_readline_reader_delivers_the_lines_of_the_direct_reader(source, monkeypatch):
    pieces = eval(source)
    code = "import os\nfor piece in %s:\n    os.write(1, piece)\n" % source
    got = {}
    for platform in ("linux", "win32"):
        w = run_worker(code, platform, monkeypatch)
        wait_until(lambda: not w.ReadThread.is_alive())
        got[platform] = w.GetStdOut()
    expected = list(io.TextIOWrapper(io.BytesIO(b"".join(pieces)), encoding="utf-8", errors="replace"))
    assert got["win32"] == got["linux"] == expected


# The registry and WinError ---------------------------------------------------------------

class Registry(types.ModuleType):
    """winreg as Windows has it, with one Maya 2018 installation registered."""

    HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, KEY_READ, REG_SZ = -2147483646, -2147483647, 131097, 1

    def __init__(self, values):
        super().__init__("winreg")
        self.values, self.calls = values, []

    def OpenKey(self, key, sub_key, reserved=0, access=KEY_READ):
        self.calls.append(("OpenKey", key, sub_key, reserved, access))
        if not any(k == (key, sub_key) for k, _ in self.values):
            raise FileNotFoundError(2, "The system cannot find the file specified")
        return (key, sub_key)

    def QueryValueEx(self, handle, name):
        self.calls.append(("QueryValueEx", handle, name))
        for (key, value), data in self.values.items():
            if key == handle and value == name:
                return data, self.REG_SZ
        raise FileNotFoundError(2, "The system cannot find the file specified")


def test_install_discovery_reads_the_registry_through_winreg(windows, monkeypatch, capsys):
    maya = "C:\\Program Files\\Autodesk\\Maya2018\\"
    key = "SOFTWARE\\Autodesk\\Maya\\2018\\Setup\\InstallPath"
    registry = Registry({((Registry.HKEY_LOCAL_MACHINE, key), "MAYA_INSTALL_LOCATION"): maya})
    monkeypatch.setitem(sys.modules, "winreg", registry)

    def win_error(code=None, descr=None):
        return OSError(None, descr, None, code)

    monkeypatch.setattr(ctypes, "WinError", win_error, raising=False)
    name = "src.vornik.Data.Envprobe"
    monkeypatch.delitem(sys.modules, name, raising=False)
    Envprobe = importlib.import_module(name)
    assert Envprobe.reg is registry and Envprobe.WinError is win_error

    printed = capsys.readouterr().out.splitlines()
    assert printed[:2] == [maya, "None"]
    hklm, hkcu = Registry.HKEY_LOCAL_MACHINE, Registry.HKEY_CURRENT_USER
    python_key = "SOFTWARE\\Python\\pythonCore\\3.9\\InstallPath"
    assert registry.calls[:4] == [
        ("OpenKey", hklm, key, 0, Registry.KEY_READ),
        ("QueryValueEx", (hklm, key), "MAYA_INSTALL_LOCATION"),
        ("OpenKey", hklm, python_key, 0, Registry.KEY_READ),  # missing: WindowsError, next hive
        ("OpenKey", hkcu, python_key, 0, Registry.KEY_READ),
    ]
    asked = []
    monkeypatch.setattr(Envprobe, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        exists=lambda path: asked.append(path) or True)))
    assert Envprobe.GetMayaPython() == maya + "bin\\mayapy.exe"
    assert Envprobe.GetMayaPIP() == maya + "Python\\Scripts\\pip.exe"
    assert asked == [maya + "bin\\mayapy.exe", maya + "Python\\Scripts\\pip.exe"]
