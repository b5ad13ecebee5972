"""The Maya worker: found through the registry, booted on the simulated Maya's interpreter."""
import inspect
import io
import ntpath
import os

import pytest

import src.vornik.Maya.Scenepipe as Scenepipe
import src.vornik.Process.Multiprocess.Taskpipe as Taskpipe
from src.vornik.Data.Enums import WorkStatus
from helpers import wait_until

BOOT = ("\nimport sys\nimport maya.standalone\nimport maya.mel as mel\nimport maya.cmds as cmds\n"
        "import orvel.internal.mayaTaskServer\n\nmaya.standalone.initialize( name='python' )\n"
        "cmds.upAxis(ax='z') # Sets the up axis to Z\n\nfor InputLine in sys.stdin:\n    print(InputLine)\n")


class FakePath:
    """Stands in for File.Path: answers every version with one location."""

    def __init__(self, location):
        self.location, self.asked = location, []

    def GetMayaPath(self, version):
        self.asked.append(version)
        return self.location


class FakeSubprocess:
    PIPE = object()

    def __init__(self):
        self.started = []

    def Popen(self, args, **kwargs):
        self.started.append((args, kwargs))
        return type("P", (), {"stdout": io.StringIO("booted\n"), "stdin": io.StringIO()})()


def test_namespace_and_class_shape():
    names = [n for n in vars(Scenepipe) if not n.startswith("__")]
    assert names == ["subprocess", "Queue", "Empty", "Thread", "os", "TaskpipeClass", "Path",
                     "BootUpCommand", "Scenepipe"]
    assert Scenepipe.BootUpCommand == BOOT
    cls = Scenepipe.Scenepipe
    assert cls.__bases__ == (Taskpipe.TaskpipeClass,) and cls.__module__ == "src.vornik.Maya.Scenepipe"
    assert [n for n in vars(cls) if callable(vars(cls)[n])] == ["__init__", "BootUp"]
    assert cls.BootUp.__qualname__ == "Scenepipe.BootUp"
    assert str(inspect.signature(cls.__init__)) == "(self, cpuID, MayaVersion, LogFilter, CommandFilter)"
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 5 positional arguments \(4 given\)"):
        cls(1, 2018, "")


@pytest.mark.parametrize("location, program", [
    ("/opt/maya2018/", os.path.join("/opt/maya2018/", "bin/mayapy.exe")),
    ("C:\\Program Files\\Autodesk\\Maya2018\\", ntpath.join("C:\\Program Files\\Autodesk\\Maya2018\\", "bin/mayapy.exe")),
])
def test_construction_finds_the_interpreter(monkeypatch, location, program):
    path = FakePath(location)
    monkeypatch.setattr(Scenepipe, "Path", path)
    w = Scenepipe.Scenepipe(cpuID="cpu1", MayaVersion=2018, LogFilter="[Log]", CommandFilter="C")
    assert path.asked == [2018]
    assert (w.cpuID, w.ExcutePath, w.Command, w.LogFilter, w.CommandFilter) == ("cpu1", program, "", "[Log]", "C")
    assert w.Status is WorkStatus.Wait and w.GetLog() == []


@pytest.mark.parametrize("location", ["", None])
def test_a_version_without_installation_raises_and_starts_nothing(monkeypatch, location):
    monkeypatch.setattr(Scenepipe, "Path", FakePath(location))
    monkeypatch.setattr(Scenepipe, "subprocess", FakeSubprocess())
    with pytest.raises(FileNotFoundError, match="Maya 2017"):
        Scenepipe.Scenepipe(1, 2017, "", "")
    assert Scenepipe.subprocess.started == []


def test_errors_of_the_lookup_propagate(monkeypatch):
    class Broken:
        @staticmethod
        def GetMayaPath(version):
            raise PermissionError("registry locked")

    monkeypatch.setattr(Scenepipe, "Path", Broken)
    with pytest.raises(PermissionError, match="registry locked"):
        Scenepipe.Scenepipe(1, 2018, "", "")


def test_boot_up_starts_the_script_unbuffered_and_leaves_status(monkeypatch):
    monkeypatch.setattr(Scenepipe, "Path", FakePath("/opt/maya/"))
    fake = FakeSubprocess()
    monkeypatch.setattr(Scenepipe, "subprocess", fake)
    monkeypatch.setattr(Scenepipe, "BootUpCommand", "print('patched')")  # looked up at BootUp
    w = Scenepipe.Scenepipe(1, 2018, "boot", "C")
    assert w.BootUp() is None
    (args, kwargs), = fake.started
    assert args == ["/opt/maya/bin/mayapy.exe", "-c", "print('patched')"]
    env = kwargs.pop("env")
    assert env["PYTHONUNBUFFERED"] == "1" and env["PATH"] == os.environ["PATH"]
    assert kwargs == {"stdin": fake.PIPE, "stdout": fake.PIPE, "bufsize": 1, "text": True,
                      "shell": False, "errors": "replace"}
    assert w.Status is WorkStatus.Wait and w.ReadThread.daemon
    wait_until(lambda: not w.ReadThread.is_alive())
    assert w.GetStdOut() == ["booted\n"] and w.GetLog() == ["booted\n"]

    monkeypatch.setattr(Taskpipe, "subprocess", fake)
    w.Run()  # the inherited Run is still there and sets the status
    assert w.Status is WorkStatus.Run


def test_an_interpreter_that_cannot_start_raises_and_keeps_the_attributes(monkeypatch, tmp_path):
    monkeypatch.setattr(Scenepipe, "Path", FakePath(str(tmp_path)))
    w = Scenepipe.Scenepipe(1, 2018, "", "")
    with pytest.raises(FileNotFoundError):
        w.BootUp()
    assert not hasattr(w, "SubProcess") and not hasattr(w, "ReadThread")
    assert w.Status is WorkStatus.Wait


@pytest.fixture
def maya2018(tmp_path, monkeypatch):
    """A simulated Maya 2018 installed and registered; the registry is emptied afterwards."""
    if os.name == "nt":
        pytest.skip("the simulated Maya is for hosts without Windows")
    import simulated_maya
    import winreg

    monkeypatch.setenv("VORNIK_SIMULATED_REGISTRY", "")  # restored after the test
    winreg.clear()
    yield simulated_maya.install(str(tmp_path / "Autodesk" / "Maya 2018"), 2018)
    winreg.clear()


def test_a_booted_worker_echoes_through_maya_and_ends_with_its_input(maya2018):
    w = Scenepipe.Scenepipe(0, 2018, "[Log]", "C")
    assert w.ExcutePath == os.path.join(maya2018, "bin/mayapy.exe")
    w.BootUp()
    w.SendMsg("x\n")
    lines = []
    wait_until(lambda: lines.extend(w.GetStdOut()) or len(lines) >= 2)
    assert lines == ["C x\n", "\n"]
    w.SendMsg("[Log] y\n")  # the echo also reaches the log
    wait_until(lambda: w.GetLog() == ["C [Log] y\n"])
    w.SubProcess.stdin.close()
    assert w.SubProcess.wait(20) == 0
    wait_until(lambda: not w.ReadThread.is_alive())
    assert w.GetStdOut() == ["C [Log] y\n", "\n"]
    with pytest.raises(FileNotFoundError, match="Maya 2019"):
        Scenepipe.Scenepipe(0, 2019, "", "")


# -- the File package the worker finds Maya through ---------------------------------------

def test_get_maya_path_reads_the_version_key_in_both_hives(maya2018):
    import winreg
    from src.vornik.File import Path

    key = winreg.CreateKey(winreg.HKEY_CURRENT_USER, "SOFTWARE\\Autodesk\\Maya\\2020\\Setup\\InstallPath")
    winreg.SetValueEx(key, "MAYA_INSTALL_LOCATION", 0, winreg.REG_SZ, "/home/me/maya2020/")
    winreg.CreateKey(winreg.HKEY_LOCAL_MACHINE, "SOFTWARE\\Autodesk\\Maya\\2020\\Setup\\InstallPath")
    assert Path.GetMayaPath(2018) == maya2018
    assert Path.GetMayaPath("2020") == "/home/me/maya2020/"  # key without the value: next hive
    assert Path.GetMayaPath(2019) is None


def test_json_round_trip_and_a_failed_save_keeps_the_old_file(tmp_path):
    from src.vornik.File import Json

    path = str(tmp_path / "deps.json")
    Json.Save(path, {"numpy": "1.0", "name": "Ünïcode"})
    assert Json.Load(path) == {"numpy": "1.0", "name": "Ünïcode"}
    with pytest.raises(TypeError):
        Json.Save(path, {"bad": object()})
    assert Json.Load(path) == {"numpy": "1.0", "name": "Ünïcode"}
    assert os.listdir(tmp_path) == ["deps.json"]
