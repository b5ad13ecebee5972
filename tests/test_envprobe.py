"""Install discovery through the simulated registry, temporary install folders and real interpreters."""
import asyncio.subprocess
import ctypes
import importlib
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest

if os.name == "nt":
    pytest.skip("these tests fill the registry; the host's is real", allow_module_level=True)

import winreg  # the stand-in, from standins/ (see conftest)
from helpers import assert_flat

NAME = "src.vornik.Data.Envprobe"
Envprobe = importlib.import_module(NAME)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HKLM, HKCU = winreg.HKEY_LOCAL_MACHINE, winreg.HKEY_CURRENT_USER
MAYA_KEY = "SOFTWARE\\Autodesk\\Maya\\2018\\Setup\\InstallPath"
PYTHON_KEY = "SOFTWARE\\Python\\pythonCore\\3.9\\InstallPath"


pytestmark = pytest.mark.usefixtures("empty_registry")


def register(hive, key, name, value, type=winreg.REG_SZ):
    handle = winreg.CreateKey(hive, key)
    winreg.SetValueEx(handle, name, 0, type, value)
    winreg.CloseKey(handle)


def make_files(root, *names):
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")


@pytest.fixture
def installs(tmp_path):
    """A Maya 2018 and a Python 3.9 installed (with their interpreters and pip) and registered."""
    maya, python = tmp_path / "Autodesk" / "Maya 2018", tmp_path / "Python 39"
    make_files(maya, "bin/mayapy.exe", "Python/Scripts/pip.exe")
    make_files(python, "python.exe", "Scripts/pip.exe")
    register(HKLM, MAYA_KEY, "MAYA_INSTALL_LOCATION", str(maya) + "/")
    register(HKLM, PYTHON_KEY, "", str(python) + "/")
    return str(maya) + "/", str(python) + "/"


def import_fresh(capsys):
    """Import the module again, as a new process would, and return it with the lines it printed."""
    capsys.readouterr()
    sys.modules.pop(NAME, None)
    module = importlib.import_module(NAME)
    return module, capsys.readouterr().out.splitlines()


class Recorder:
    """Stands in for the subprocess module: records each call and returns its exit code."""

    def __init__(self, codes=(0, 0, 0), errors=()):
        self.calls, self.codes, self.errors = [], list(codes), dict(errors)

    def call(self, *args, **kwargs):
        index = len(self.calls)
        self.calls.append((args, kwargs))
        if index in self.errors:
            raise self.errors[index]
        return self.codes[index]


def commands(interpreter):
    return [
        [interpreter, "-m", "ensurepip"],
        [interpreter, "-m", "pip", "install", "--upgrade", "pip==20.3"],
        [interpreter, "-m", "pip", "install", "--upgrade", "pip"],
    ]


# -- the module's shape ------------------------------------------------------------------

def test_namespace_signatures_and_argument_errors():
    names = [n for n in vars(Envprobe) if not n.startswith("__")]
    assert names == ["PIPE", "WinError", "os", "sys", "subprocess", "reg", "json", "Dependencies",
                     "LoadDependenciesJson", "GetInstalledPath", "GetMayaPath", "GetPythonPath",
                     "GetMayaPython", "GetPython", "GetMayaPIP", "GetPIP", "IntallPIP", "CheckMayaPIP",
                     "CheckPIP"]
    assert Envprobe.PIPE is asyncio.subprocess.PIPE
    assert (Envprobe.os, Envprobe.sys, Envprobe.subprocess, Envprobe.json) == (os, sys, subprocess, json)
    assert Envprobe.reg is winreg
    assert Envprobe.Dependencies == {}
    signatures = {
        "LoadDependenciesJson": "(JsonPath, /)", "GetInstalledPath": "(Key_Path='', FinalKey='')",
        "GetMayaPath": "()", "GetPythonPath": "(PythonVersion='')", "GetMayaPython": "()",
        "GetPython": "(PythonVersion='')", "GetMayaPIP": "()", "GetPIP": "(PythonVersion, /)",
        "IntallPIP": "(PythonPath, /)", "CheckMayaPIP": "()", "CheckPIP": "(RootPath='')",
    }
    for name, signature in signatures.items():
        function = getattr(Envprobe, name)
        assert str(inspect.signature(function)) == signature, name
        assert (function.__name__, function.__qualname__, function.__module__) == (name, name, NAME)
    for call, message in [
        (lambda: Envprobe.GetPIP(), r"GetPIP\(\) takes exactly one argument \(0 given\)"),
        (lambda: Envprobe.GetPIP(PythonVersion=3.9), r"GetPIP\(\) takes no keyword arguments"),
        (lambda: Envprobe.IntallPIP("a", "b"), r"IntallPIP\(\) takes exactly one argument \(2 given\)"),
        (lambda: Envprobe.LoadDependenciesJson(JsonPath="x"), r"takes no keyword arguments"),
        (lambda: Envprobe.GetMayaPath(1), r"GetMayaPath\(\) takes exactly 0 positional arguments \(1 given\)"),
        (lambda: Envprobe.GetInstalledPath(Key=1), r"unexpected keyword argument 'Key'"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()


def test_win_error_is_built_as_ctypes_builds_it():
    if hasattr(ctypes, "WinError"):
        assert Envprobe.WinError is ctypes.WinError
        return
    error = Envprobe.WinError(5)
    assert type(error) is OSError
    assert error.args == (None, "Access is denied.", None, 5)
    assert (error.strerror, error.winerror) == ("Access is denied.", 5)
    assert Envprobe.WinError(2, "  kept as given ").strerror == "  kept as given "
    assert Envprobe.WinError().args == (None, "The operation completed successfully.", None, 0)
    assert Envprobe.WinError(12345).strerror == "<no description>"
    assert Envprobe.WinError.__module__ == NAME
    with pytest.raises(TypeError):
        Envprobe.WinError("five")


# -- the import-time report ----------------------------------------------------------------

def test_import_reports_what_is_registered(installs, capsys):
    maya, python = installs
    module, lines = import_fresh(capsys)
    assert lines == [maya, python, maya + "bin/mayapy.exe", python + "python.exe",
                     maya + "Python/Scripts/pip.exe", python + "Scripts/pip.exe"]
    assert module.Dependencies == {}


def test_import_without_installations_prints_six_none_lines(capsys):
    _, lines = import_fresh(capsys)
    assert lines == ["None"] * 6


def test_import_with_folders_registered_but_files_missing(tmp_path, capsys):
    register(HKCU, MAYA_KEY, "MAYA_INSTALL_LOCATION", str(tmp_path) + "/maya/")
    register(HKCU, PYTHON_KEY, "", str(tmp_path) + "/python/")
    _, lines = import_fresh(capsys)
    assert lines == [str(tmp_path) + "/maya/", str(tmp_path) + "/python/", "None", "None", "None", "None"]


# -- registry lookup -------------------------------------------------------------------------

class RecordingRegistry(types.ModuleType):
    """The registry module, with every OpenKey and QueryValueEx call recorded."""

    def __init__(self):
        super().__init__("winreg")
        self.calls = []
        for name in ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "KEY_READ"):
            setattr(self, name, getattr(winreg, name))

    def OpenKey(self, *args):
        self.calls.append(("OpenKey",) + args)
        return winreg.OpenKey(*args)

    def QueryValueEx(self, key, name):
        self.calls.append(("QueryValueEx", name))
        return winreg.QueryValueEx(key, name)


K = "SOFTWARE\\Vendor\\Tool"
READ = winreg.KEY_READ


@pytest.mark.parametrize("entries, found, calls", [
    # in both hives: HKLM wins and HKCU is never read
    ([(HKLM, "V", "machine"), (HKCU, "V", "user")], "machine",
     [("OpenKey", HKLM, K, 0, READ), ("QueryValueEx", "V")]),
    # the key under HKLM lacks the value; HKCU has it
    ([(HKLM, "Other", "x"), (HKCU, "V", "user")], "user",
     [("OpenKey", HKLM, K, 0, READ), ("QueryValueEx", "V"), ("OpenKey", HKCU, K, 0, READ), ("QueryValueEx", "V")]),
    # no key under HKLM at all
    ([(HKCU, "V", "user")], "user",
     [("OpenKey", HKLM, K, 0, READ), ("OpenKey", HKCU, K, 0, READ), ("QueryValueEx", "V")]),
    # in neither hive
    ([(HKLM, "Other", "x")], None,
     [("OpenKey", HKLM, K, 0, READ), ("QueryValueEx", "V"), ("OpenKey", HKCU, K, 0, READ)]),
])
def test_hives_are_searched_machine_first_then_user(monkeypatch, capsys, entries, found, calls):
    for hive, name, value in entries:
        register(hive, K, name, value)
    recording = RecordingRegistry()
    monkeypatch.setattr(Envprobe, "reg", recording)
    assert Envprobe.GetInstalledPath(K, "V") == found
    assert recording.calls == calls
    assert capsys.readouterr().out == ""


def test_installed_path_reads_any_data_and_the_default_value():
    register(HKLM, K, "", "default")
    register(HKLM, K, "Count", 7, winreg.REG_DWORD)
    assert Envprobe.GetInstalledPath(K) == "default"
    assert Envprobe.GetInstalledPath(FinalKey="Count", Key_Path=K) == 7
    assert Envprobe.GetInstalledPath() is None  # the hive's own default value is not set


def test_errors_other_than_missing_keys_propagate(monkeypatch):
    with pytest.raises(TypeError):
        Envprobe.GetInstalledPath(42, "V")
    broken = RecordingRegistry()
    broken.OpenKey = lambda *args: (_ for _ in ()).throw(ValueError("broken registry"))
    monkeypatch.setattr(Envprobe, "reg", broken)
    with pytest.raises(ValueError, match="broken registry"):
        Envprobe.GetInstalledPath(K, "V")


@pytest.mark.parametrize("call, expected", [
    (lambda E: E.GetMayaPath(), (MAYA_KEY, "MAYA_INSTALL_LOCATION")),
    (lambda E: E.GetPythonPath(3.9), (PYTHON_KEY, "")),
    (lambda E: E.GetPythonPath(PythonVersion="3.7-32"), ("SOFTWARE\\Python\\pythonCore\\3.7-32\\InstallPath", "")),
    (lambda E: E.GetPythonPath(), ("SOFTWARE\\Python\\pythonCore\\\\InstallPath", "")),
])
def test_maya_and_python_keys(monkeypatch, call, expected):
    asked = []
    monkeypatch.setattr(Envprobe, "GetInstalledPath", lambda *args: asked.append(args) or "found")
    assert call(Envprobe) == "found"
    assert asked == [expected]


def test_python_key_with_segment_3_9_and_the_empty_version(installs):
    _, python = installs
    assert Envprobe.GetPythonPath(3.9) == python
    assert Envprobe.GetPythonPath("3.9") == python
    assert Envprobe.GetPythonPath() is None
    assert Envprobe.GetPython() is None and Envprobe.GetPIP("") is None


def test_lookups_leak_nothing(installs):
    register(HKCU, K, "V", "user")

    def lookups():
        Envprobe.GetInstalledPath(K, "V")  # found after a miss under HKLM
        Envprobe.GetInstalledPath(K, "missing")
        Envprobe.GetMayaPython()
        Envprobe.GetPIP(3.8)
        Envprobe.WinError(5, "x")

    assert_flat(lookups, repeat=4_000, warmup=500)


# -- interpreters and pip from the install folders ----------------------------------------

def test_interpreters_and_pip_exist_or_give_none(installs, tmp_path):
    maya, python = installs
    found = [Envprobe.GetMayaPython(), Envprobe.GetPython(3.9), Envprobe.GetMayaPIP(), Envprobe.GetPIP(3.9)]
    assert found == [maya + "bin/mayapy.exe", python + "python.exe", maya + "Python/Scripts/pip.exe",
                     python + "Scripts/pip.exe"]
    for path in found:
        os.remove(path)
    assert [Envprobe.GetMayaPython(), Envprobe.GetPython(3.9), Envprobe.GetMayaPIP(), Envprobe.GetPIP(3.9)] \
        == [None] * 4
    assert Envprobe.GetPython(3.8) is None and Envprobe.GetPIP(3.8) is None  # not registered


def test_folder_without_trailing_separator_glues_the_suffix(tmp_path):
    make_files(tmp_path / "maya", "bin/mayapy.exe")
    make_files(tmp_path, "mayabin/mayapy.exe")  # what the glued path names; it exists
    register(HKLM, MAYA_KEY, "MAYA_INSTALL_LOCATION", str(tmp_path / "maya"))
    assert Envprobe.GetMayaPython() == str(tmp_path / "maya") + "bin/mayapy.exe"
    os.remove(tmp_path / "mayabin/mayapy.exe")
    assert Envprobe.GetMayaPython() is None


def test_windows_folder_gets_windows_suffixes(monkeypatch):
    folder = "C:\\Program Files\\Autodesk\\Maya2018\\"
    register(HKLM, MAYA_KEY, "MAYA_INSTALL_LOCATION", folder)
    register(HKLM, PYTHON_KEY, "", "C:\\Python39\\")
    asked = []
    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(exists=lambda p: asked.append(p) or True))
    monkeypatch.setattr(Envprobe, "os", fake_os)
    assert Envprobe.GetMayaPython() == folder + "bin\\mayapy.exe"
    assert Envprobe.GetMayaPIP() == folder + "Python\\Scripts\\pip.exe"
    assert Envprobe.GetPython(3.9) == "C:\\Python39\\python.exe"
    assert Envprobe.GetPIP(3.9) == "C:\\Python39\\Scripts\\pip.exe"
    assert asked == [folder + "bin\\mayapy.exe", folder + "Python\\Scripts\\pip.exe",
                     "C:\\Python39\\python.exe", "C:\\Python39\\Scripts\\pip.exe"]


def test_a_registered_value_that_is_not_text_raises():
    register(HKLM, MAYA_KEY, "MAYA_INSTALL_LOCATION", 2018, winreg.REG_DWORD)
    with pytest.raises(TypeError):
        Envprobe.GetMayaPython()


# -- the dependency list ---------------------------------------------------------------------

@pytest.fixture
def opened(monkeypatch):
    """The files the module opens, through its late-bound open."""
    files = []

    def tracking_open(*args, **kwargs):
        files.append(open(*args, **kwargs))
        return files[-1]

    monkeypatch.setattr(Envprobe, "open", tracking_open, raising=False)
    return files


def test_dependencies_are_replaced_whole_by_each_file_and_the_file_closed(tmp_path, monkeypatch, opened):
    monkeypatch.setattr(Envprobe, "Dependencies", {})
    first, second = tmp_path / "deps.json", tmp_path / "list.json"
    first.write_text('{"maya": ["pymel"], "python": {"numpy": "1.19"}}', encoding="utf-8")
    second.write_text('["numpy", "PySide2"]', encoding="utf-8")
    assert Envprobe.LoadDependenciesJson(str(first)) is None
    assert Envprobe.Dependencies == {"maya": ["pymel"], "python": {"numpy": "1.19"}}
    assert len(opened) == 1 and opened[0].closed
    Envprobe.LoadDependenciesJson(second)  # any path-like value
    assert Envprobe.Dependencies == ["numpy", "PySide2"]
    assert len(opened) == 2 and opened[1].closed


def test_a_bad_dependency_file_raises_keeps_the_list_and_closes_the_file(tmp_path, monkeypatch, opened):
    monkeypatch.setattr(Envprobe, "Dependencies", ["kept"])
    bad = tmp_path / "bad.json"
    bad.write_text('{"unfinished": ', encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        Envprobe.LoadDependenciesJson(str(bad))
    assert len(opened) == 1 and opened[0].closed
    with pytest.raises(FileNotFoundError):
        Envprobe.LoadDependenciesJson(str(tmp_path / "missing.json"))
    assert Envprobe.Dependencies == ["kept"]


def test_dependency_list_is_read_as_utf8_whatever_the_locale(tmp_path):
    deps = tmp_path / "deps.json"
    deps.write_text('{"Ünïcode": "Maya 2018 – ümlaut"}', encoding="utf-8")
    code = ("import locale, src.vornik.Data.Envprobe as E\n"
            "print(locale.getpreferredencoding(False))\n"
            "E.LoadDependenciesJson(%r)\n"
            "print(ascii(E.Dependencies))\n" % str(deps))
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0",
               PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "standins")]))
    env.pop("VORNIK_SIMULATED_REGISTRY", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=ROOT, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[6].lower().replace("-", "") != "utf8"  # the child's default really is not UTF-8
    assert lines[7] == ascii({"Ünïcode": "Maya 2018 – ümlaut"})


# -- pip checks and installation --------------------------------------------------------------

def test_install_runs_three_argument_lists_without_a_shell(monkeypatch):
    recorder = Recorder(codes=(1, 2, 3))  # exit codes are not looked at
    monkeypatch.setattr(Envprobe, "subprocess", recorder)
    interpreter = "C:\\Program Files\\Autodesk\\Maya2018\\bin\\mayapy.exe"
    assert Envprobe.IntallPIP(interpreter) is None
    assert recorder.calls == [((command,), {}) for command in commands(interpreter)]
    recorder.calls.clear()
    Envprobe.IntallPIP(pathlib.PurePosixPath("/opt/maya 2018/bin/mayapy; rm -rf x"))
    assert [args[0] for args, _ in recorder.calls] == commands("/opt/maya 2018/bin/mayapy; rm -rf x")


def test_a_command_that_cannot_start_is_reported_and_the_next_runs(tmp_path, monkeypatch, capsys):
    missing = str(tmp_path / "no such" / "mayapy.exe")
    Envprobe.IntallPIP(missing)  # the real subprocess module: nothing can start
    lines = capsys.readouterr().out.splitlines()
    assert lines == ['[Error] Cannot start "%s" %s: No such file or directory' % (missing, " ".join(c[1:]))
                     for c in commands(missing)]
    recorder = Recorder(errors={0: PermissionError(13, "Permission denied")})
    monkeypatch.setattr(Envprobe, "subprocess", recorder)
    Envprobe.IntallPIP("/opt/mayapy")
    assert [args[0] for args, _ in recorder.calls] == commands("/opt/mayapy")
    assert capsys.readouterr().out == '[Error] Cannot start "/opt/mayapy" -m ensurepip: Permission denied\n'
    monkeypatch.setattr(Envprobe, "subprocess", Recorder(errors={0: ValueError("embedded null byte")}))
    with pytest.raises(ValueError):
        Envprobe.IntallPIP("/opt/mayapy")


def test_check_pip_finds_pip_or_installs_it(tmp_path, monkeypatch, capsys):
    recorder = Recorder()
    monkeypatch.setattr(Envprobe, "subprocess", recorder)
    root = str(tmp_path / "Maya 2018") + "/"
    make_files(tmp_path / "Maya 2018", "Scripts/pip.exe")
    Envprobe.CheckPIP(root)
    assert capsys.readouterr().out == "PIP already exists\n"
    assert recorder.calls == []
    os.remove(root + "Scripts/pip.exe")
    Envprobe.CheckPIP(RootPath=root)
    assert [args[0] for args, _ in recorder.calls] == commands(root + "bin/mayapy.exe")
    recorder.calls.clear()
    assert not os.path.exists("/Scripts/pip.exe")
    Envprobe.CheckPIP()  # pip at the root of the drive, the interpreter relative to the working folder
    assert [args[0] for args, _ in recorder.calls] == commands("bin/mayapy.exe")
    assert capsys.readouterr().out == ""


def test_check_maya_pip(installs, monkeypatch, capsys):
    maya, _ = installs
    installed = []
    monkeypatch.setattr(Envprobe, "IntallPIP", installed.append)
    monkeypatch.setattr(Envprobe, "subprocess", Recorder())
    Envprobe.CheckMayaPIP()  # pip is there
    os.remove(maya + "Python/Scripts/pip.exe")
    Envprobe.CheckMayaPIP()  # pip is missing: Maya's own interpreter installs it
    assert installed == [maya + "bin/mayapy.exe"]
    assert capsys.readouterr().out == ""
    os.remove(maya + "bin/mayapy.exe")
    Envprobe.CheckMayaPIP()  # no interpreter either: said, and nothing runs
    winreg.clear()
    Envprobe.CheckMayaPIP()  # no Maya at all
    assert installed == [maya + "bin/mayapy.exe"]
    assert capsys.readouterr().out == "[Error] Maya 2018 interpreter not found: pip cannot be installed\n" * 2
    assert Envprobe.subprocess.calls == []


def test_check_maya_pip_compares_with_none_by_equality(monkeypatch):
    class LikeNone:
        def __eq__(self, other):
            return other is None
    installed = []
    monkeypatch.setattr(Envprobe, "GetMayaPIP", LikeNone)
    monkeypatch.setattr(Envprobe, "GetMayaPython", lambda: "/opt/mayapy")
    monkeypatch.setattr(Envprobe, "IntallPIP", installed.append)
    Envprobe.CheckMayaPIP()
    assert installed == ["/opt/mayapy"]


# The module pins pip 20.3 (the last release for Maya 2018's interpreter) before upgrading it. The
# throwaway interpreter below is this host's Python, which pip 20.3 cannot run from 3.12 on (it
# imports distutils): there the pinned step installs the first pip that supports 3.12 and 3.13, so
# the bootstrap, pin and upgrade still run for real and must all succeed.
PIP_PIN = "pip==20.3" if sys.version_info < (3, 12) else "pip==24.2"


def test_check_pip_installs_pip_into_a_real_interpreter_under_a_path_with_spaces(tmp_path, monkeypatch):
    """A throwaway virtual environment laid out as a Maya folder: its interpreter is bin/mayapy.exe."""
    root = tmp_path / "Autodesk" / "Maya 2018"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True, timeout=60)
    mayapy = root / "bin" / "mayapy.exe"
    os.symlink(root / "bin" / "python", mayapy)
    # Fail fast instead of retrying for minutes when the package registry cannot be reached.
    monkeypatch.setenv("PIP_RETRIES", "0")
    monkeypatch.setenv("PIP_DEFAULT_TIMEOUT", "15")
    runs = []

    def call(args, **kwargs):
        # The pinned step installs the pin that this interpreter can run (see PIP_PIN).
        run = [PIP_PIN if arg == "pip==20.3" else arg for arg in args]
        runs.append((args, subprocess.call(run, **kwargs)))
        return runs[-1][1]

    monkeypatch.setattr(Envprobe, "subprocess", types.SimpleNamespace(call=call))
    Envprobe.CheckPIP(str(root) + "/")
    assert [args for args, _ in runs] == commands(str(mayapy))
    codes = [code for _, code in runs]
    assert codes[0] == 0  # ensurepip needs no network
    version = subprocess.run([str(mayapy), "-m", "pip", "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0, version.stderr
    assert " from %s" % root in version.stdout  # pip belongs to the throwaway interpreter
    if codes[1] != 0:
        reason = registry_unreachable(tmp_path / "probe")
        if reason:
            print("skipped:", reason)
            pytest.skip(reason)
        pytest.fail("%s failed to install although the package registry is reachable" % PIP_PIN)
    assert codes == [0, 0, 0]
    release = tuple(int(n) for n in re.match(r"pip (\d+)\.(\d+)", version.stdout).groups())
    pinned = tuple(int(n) for n in PIP_PIN.split("==")[1].split("."))
    assert release > pinned  # upgraded again past the pinned release


def registry_unreachable(folder):
    """Why pip cannot reach the package registry, or None when it can."""
    probe = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-cache-dir",
                            "--retries", "0", "--timeout", "15", "-d", str(folder), PIP_PIN],
                           capture_output=True, text=True, timeout=120)
    if probe.returncode == 0:
        return None
    return "the package registry is unreachable: " + (probe.stderr.strip().splitlines() or ["?"])[-1]
