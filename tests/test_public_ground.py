"""What a native function sees of its own module, and the package's one runtime."""
import pytest

import src.vornik.Maya.Scenekit as Scenekit
from tests.runtime import Probe


def test_builtins_come_from_the_functions_module_not_the_caller():
    lookup = Probe.lookup
    assert eval("L('len')", {"__builtins__": {"len": "fake"}, "L": lookup}) is len
    assert Probe.__dict__["__builtins__"]["len"] is len
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        eval("L('nowhere')", {"__builtins__": {"nowhere": 1}, "L": lookup})


class FakeMaya:
    def __init__(self, selection):
        self.selection, self.evaluated = selection, []

    def select(self, *args, **kwargs):
        pass

    def ls(self, **kwargs):
        return self.selection

    def eval(self, line):
        self.evaluated.append(line)


@pytest.mark.parametrize("selection, shown", [
    (("hip", "body"), "('hip', 'body')"),
    (("hip",), "('hip',)"),
    (["hip", "body"], "['hip', 'body']"),
    (None, "None"),
])
def test_export_start_line_shows_the_selection_as_one_value(monkeypatch, tmp_path, capsys, selection, shown):
    maya = FakeMaya(selection)
    monkeypatch.setattr(Scenekit, "cmds", maya)
    monkeypatch.setattr(Scenekit, "mel", maya)
    out = str(tmp_path / "a.fbx")
    Scenekit.FBXExport({"Joint": "hip", "Model": "body"}, out, "/p/anim.preset", 1, 10)
    assert capsys.readouterr().out == "Export Start with [ %s ]\nExport Done : [%s]\n" % (shown, out)
    assert len(maya.evaluated) == 5


def test_the_package_has_one_runtime_under_both_of_its_names():
    import src.vornik.Data.Filemold as Filemold
    import src.vornik.Process.Thread.Jobyard as Jobyard
    import vornik.Data.Lockbox as Lockbox
    import src.vornik._runtime as first
    import vornik._runtime as second

    kind = type(Filemold.AnalyzeNamingForm)
    assert kind is type(Lockbox.ThreadLockbox.ThreadLockWait) is type(Jobyard.JobManager.Update)
    assert kind is type(Probe.pair) is first.function is second.function
    assert first._C_API is second._C_API
    with pytest.raises(TypeError):
        kind()
