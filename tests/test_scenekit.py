"""The Maya operations: exact calls against recording fakes, then whole runs on the simulated Maya."""
import inspect
import os
import subprocess

import pytest

import src.vornik.Maya.Scenekit as Scenekit
from helpers import assert_flat

FUNCTIONS = ["StandAlone", "ImportReference", "CheckReference", "ReplaceReference", "GimbalSolver",
             "OpenMayaScene", "FBXExport"]


def test_namespace_signatures_and_argument_errors():
    names = [n for n in vars(Scenekit) if not n.startswith("__")]
    assert names == ["os", "Path", "Json", "Filemold", "cmds", "mel", "standalone", "core"] + FUNCTIONS
    assert Scenekit.Filemold.__name__ == "vornik.Data.Filemold"  # through the top-level name
    assert Scenekit.cmds.__name__ == "maya.cmds" and Scenekit.core.__name__ == "pymel.core"
    assert [str(inspect.signature(getattr(Scenekit, n))) for n in FUNCTIONS] == [
        "()", "()", "(LowKeywords, ReplaceKeyword)", "(Target, OriginKeyword, NewKeyword)",
        "(JointObject, /)", "(FilePath, /)",
        "(Pair, OutputPath, PresetPath, FirstFrame, EndFrame, GimberSolver=False)"]
    assert Scenekit.FBXExport.__defaults__ == (False,)
    assert Scenekit.FBXExport.__qualname__ == "FBXExport"
    for call, message in [
        (lambda: Scenekit.StandAlone(1), r"StandAlone\(\) takes exactly 0 positional arguments \(1 given\)"),
        (lambda: Scenekit.CheckReference(["A"]), r"takes exactly 2 positional arguments \(1 given\)"),
        (lambda: Scenekit.ReplaceReference("a", "b"), r"takes exactly 3 positional arguments \(2 given\)"),
        (lambda: Scenekit.OpenMayaScene(FilePath="x"), r"OpenMayaScene\(\) takes no keyword arguments"),
        (lambda: Scenekit.GimbalSolver(), r"GimbalSolver\(\) takes exactly one argument \(0 given\)"),
        (lambda: Scenekit.FBXExport(1, 2, 3, 4), r"takes at least 5 positional arguments \(4 given\)"),
        (lambda: Scenekit.FBXExport(1, 2, 3, 4, 5, 6, 7), r"takes at most 6 positional arguments \(7 given\)"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()


# -- exact calls, against recording fakes ---------------------------------------------------

class Recorder:
    """Stands in for one of Maya's modules: records each call in a shared log and answers
    from `answers` (a value, or a function of the call's arguments)."""

    def __init__(self, log, module, answers):
        self._log, self._module, self._answers = log, module, answers

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self._log.append(("%s.%s" % (self._module, name), args, kwargs))
            answer = self._answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer
        return call


@pytest.fixture
def fake(monkeypatch):
    """Patches cmds, mel and standalone; `fake.answers` scripts cmds, `fake.log` records."""
    class Fake:
        log, answers = [], {}

    for module in ("cmds", "mel", "standalone"):
        monkeypatch.setattr(Scenekit, module, Recorder(Fake.log, module, Fake.answers if module == "cmds" else {}))
    return Fake


def test_stand_alone(fake):
    assert Scenekit.StandAlone() is None
    assert fake.log == [("standalone.initialize", (), {"name": "python"}), ("cmds.upAxis", (), {"ax": "z"})]


def test_import_reference_imports_loaded_references_only(fake, capsys):
    fake.answers.update(
        ls=["sharedReferenceNode", "aRN", "bRN"],
        referenceQuery=lambda node, **kw: node == "aRN" if "isLoaded" in kw else "/p/%s.ma{1}" % node)
    assert Scenekit.ImportReference() is None
    assert fake.log == [
        ("cmds.ls", (), {"type": "reference"}),
        ("cmds.referenceQuery", ("aRN",), {"isLoaded": True}),
        ("cmds.referenceQuery", ("aRN",), {"f": True}),
        ("cmds.file", ("/p/aRN.ma{1}",), {"importReference": True}),
        ("cmds.referenceQuery", ("bRN",), {"isLoaded": True}),
    ]
    assert capsys.readouterr().out == "Reference : sharedReferenceNode\nReference : aRN\nReference : bRN\n"


def test_check_reference_calls_the_module_replace_for_every_matching_keyword(fake, monkeypatch):
    fake.answers.update(ls=["sharedReferenceNode", "char_low_midRN", "propRN"])
    calls = []
    monkeypatch.setattr(Scenekit, "ReplaceReference", lambda *args: calls.append(args))
    Scenekit.CheckReference(["LOW", "MID", "low", "PROP", "SHARED"], "HIGH")
    assert calls == [("char_low_midRN", "LOW", "HIGH"), ("char_low_midRN", "MID", "HIGH"),
                     ("propRN", "PROP", "HIGH")]
    assert fake.log == [("cmds.ls", (), {"type": "reference"})]


@pytest.mark.parametrize("queried, origin, new, loaded", [
    ("{dir}/char_LOW.ma{{2}}", "LOW", "HIGH", "{dir}/char_HIGH.ma"),  # copy number dropped first
    ("{dir}/char_LOW.ma", "LOW", "HIGH", "{dir}/char_HIGH.ma"),
    ("{dir}/char_LOW.ma", "MID", "HIGH", None),                        # keyword absent: same file
    ("{dir}/char_LOW.ma", "low", "HIGH", None),                        # case-sensitive
    ("{dir}/char_LOW.ma", "LOW", "GONE", None),                        # no such file
])
def test_replace_reference(fake, tmp_path, queried, origin, new, loaded):
    for name in ("char_LOW.ma", "char_HIGH.ma"):
        (tmp_path / name).write_text("{}")
    fake.answers.update(referenceQuery=queried.format(dir=tmp_path))
    assert Scenekit.ReplaceReference("charRN", origin, new) is None
    expected = [("cmds.referenceQuery", ("charRN",), {"filename": True})]
    if loaded:
        expected.append(("cmds.file", (loaded.format(dir=tmp_path),),
                         {"loadReference": "charRN", "type": "mayaAscii", "options": "v=1;"}))
    assert fake.log == expected


def test_gimbal_solver_passes_maya_answers_on_unchanged(fake):
    fake.answers.update(ls=["j"], playbackOptions=lambda **kw: 1.0 if "min" in kw else 5.0)
    assert Scenekit.GimbalSolver("j") is None
    assert fake.log == [
        ("cmds.select", ("j",), {}),
        ("cmds.listRelatives", (), {"allDescendents": True, "type": "joint"}),
        ("cmds.select", (None,), {"add": True}),
        ("cmds.ls", (), {"sl": True}),
        ("cmds.playbackOptions", (), {"q": True, "min": True}),
        ("cmds.playbackOptions", (), {"q": True, "max": True}),
        ("cmds.bakeSimulation", (["j"],), {"t": (1.0, 5.0)}),
        ("cmds.listConnections", ("j",), {"d": False, "type": "animCurve"}),
        ("cmds.filterCurve", (None,), {"filter": "euler"}),
    ]


def test_open_maya_scene_reports_a_status(fake, capsys):
    assert Scenekit.OpenMayaScene("/s/a.ma") == 0
    assert fake.log == [("cmds.file", ("/s/a.ma",), {"o": True, "force": True, "executeScriptNodes": True})]
    assert capsys.readouterr().out == "Open Success\n"

    def fail(*args, **kwargs):
        raise RuntimeError("File not found")

    fake.answers.update(file=fail)
    assert Scenekit.OpenMayaScene("/s/b.ma") == 1
    assert capsys.readouterr().out == "*** Maya Fatal Error ***\n"

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    fake.answers.update(file=interrupt)
    with pytest.raises(KeyboardInterrupt):  # the user's stop request is not a failed open
        Scenekit.OpenMayaScene("/s/c.ma")


def export_calls(preset, first, last, output):
    return [("cmds.ls", (), {"sl": True, "sn": True}),
            ("mel.eval", ('FBXLoadExportPresetFile -f ("%s")' % preset,), {}),
            ("mel.eval", ("FBXExportBakeComplexStart -v %s" % first,), {}),
            ("mel.eval", ("FBXExportBakeComplexEnd -v %s" % last,), {}),
            ("mel.eval", ("FBXExportShapes -v true",), {}),
            ("mel.eval", ('FBXExport -f ("%s") -s' % output,), {})]


def test_fbx_export_issues_the_exporter_lines_in_order(fake, tmp_path, capsys):
    fake.answers.update(ls=lambda **kw: ["hip", "body"])
    out = str(tmp_path / "hero.fbx")
    assert Scenekit.FBXExport({"Joint": "hip", "Model": ["body"]}, out, "/p/anim.preset", 1.9, 10) is None
    assert fake.log == [("cmds.select", ("hip",), {"r": True}),
                        ("cmds.select", (["body"],), {"add": True})] + export_calls("/p/anim.preset", 1, 10, out)
    assert capsys.readouterr().out == "Export Start with [ ['hip', 'body'] ]\nExport Done : [%s]\n" % out


def test_fbx_export_escapes_the_paths_it_puts_into_mel_strings(fake, capsys):
    fake.answers.update(ls=lambda **kw: [])
    out, preset = 'C:\\out\\new "take".fbx', "C:\\presets\\tail.fbxexportpreset"
    Scenekit.FBXExport({"Joint": "j", "Model": "m"}, out, preset, 0, 1)
    assert fake.log[3:] == export_calls("C:\\\\presets\\\\tail.fbxexportpreset", 0, 1,
                                        'C:\\\\out\\\\new \\"take\\".fbx')[1:]
    assert capsys.readouterr().out.endswith("Export Done : [%s]\n" % out)  # printed as given


def test_fbx_export_with_the_solver_and_to_an_existing_file(fake, monkeypatch, tmp_path, capsys):
    fake.answers.update(ls=lambda **kw: ["hip", "spine"])
    solved = []
    monkeypatch.setattr(Scenekit, "GimbalSolver", solved.append)
    existing = tmp_path / "done.fbx"
    existing.write_text("old")
    Scenekit.FBXExport(Pair={"Joint": "hip", "Model": "body"}, OutputPath=str(existing), PresetPath="p",
                       FirstFrame=1, EndFrame=2, GimberSolver=True)
    assert solved == [["hip", "spine"]]
    assert fake.log == [("cmds.select", ("hip",), {"r": True}), ("cmds.ls", (), {"sl": 1}),
                        ("cmds.select", ("body",), {"add": True})]
    assert capsys.readouterr().out == "Already exported object : [%s]\n" % existing
    assert existing.read_text() == "old"


def test_fbx_export_failures_propagate_after_what_was_done(fake, tmp_path):
    with pytest.raises(KeyError):
        Scenekit.FBXExport({"Joint": "hip"}, str(tmp_path / "a.fbx"), "p", 1, 2)
    assert fake.log[-1] == ("cmds.select", ("hip",), {"r": True})
    fake.log.clear()
    with pytest.raises(TypeError, match="%d format: a (real )?number is required"):
        Scenekit.FBXExport({"Joint": "hip", "Model": "m"}, str(tmp_path / "a.fbx"), "p", "one", 2)
    assert fake.log[-1] == ("mel.eval", ('FBXLoadExportPresetFile -f ("p")',), {})


def test_no_reference_is_leaked(monkeypatch, tmp_path):
    import types
    any_args = "".format  # a C function taking any arguments, as Maya's commands are
    fake = types.SimpleNamespace(select=any_args, eval=any_args, file=any_args, upAxis=any_args,
                                 initialize=any_args, ls=dict, referenceQuery=any_args,
                                 listRelatives=any_args, playbackOptions=any_args,
                                 bakeSimulation=any_args, listConnections=any_args, filterCurve=any_args)
    for module in ("cmds", "mel", "standalone"):
        monkeypatch.setattr(Scenekit, module, fake)
    monkeypatch.setattr(Scenekit, "print", len, raising=False)
    pair, out = {"Joint": "hip", "Model": "body"}, str(tmp_path / "none.fbx")

    def everything():
        Scenekit.StandAlone()
        Scenekit.ImportReference()
        Scenekit.CheckReference(["TYPE"], "HIGH")
        Scenekit.GimbalSolver("hip")
        Scenekit.OpenMayaScene("x")
        Scenekit.FBXExport(pair, out, 'C:\\p "q"', 1, 2, True)

    assert_flat(everything, repeat=20_000, warmup=500)


# -- whole runs on the simulated Maya --------------------------------------------------------

if os.name != "nt":
    from maya import cmds, mel, scene
    from maya.scene import Scene, keys_with_flip, read_export


@pytest.fixture
def maya():
    if os.name == "nt":
        pytest.skip("the simulated Maya is for hosts without Windows")
    scene.stop()
    Scenekit.StandAlone()
    yield scene
    scene.stop()


def rig_scene(path, first=1, last=10):
    s = Scene()
    s.playback(first, last)
    s.joint_chain(["hip", "spine", "head"])
    s.key("spine", "rotateX", keys_with_flip(first, last, at=6))
    s.key("head", "rotateZ", [(first, 10.0), (last, 30.0)])
    s.mesh("body")
    s.transform("camera")
    s.save(str(path))
    return str(path)


def max_jump(keys):
    return max(abs(b[1] - a[1]) for a, b in zip(keys, keys[1:]))


def test_references_swapped_by_keyword_and_imported(maya, tmp_path, capsys):
    for name in ("char_LOW", "char_HIGH", "prop"):
        s = Scene()
        s.joint(name + "_root")
        s.save(str(tmp_path / (name + ".ma")))
    s = Scene()
    s.shared_reference_node()
    s.reference(str(tmp_path / "char_LOW.ma"), namespace="char", node="char_LOWRN")
    s.reference(str(tmp_path / "char_LOW.ma"), namespace="crowd", node="crowd_LOWRN")  # copy {1}
    s.reference(str(tmp_path / "prop.ma"), namespace="prop", node="propRN", loaded=False)
    s.save(str(tmp_path / "shot.ma"))
    assert Scenekit.OpenMayaScene(str(tmp_path / "shot.ma")) == 0
    assert cmds.referenceQuery("crowd_LOWRN", filename=True).endswith("char_LOW.ma{1}")

    Scenekit.CheckReference(["LOW", "low"], "HIGH")
    assert cmds.ls(type="joint") == ["char:char_HIGH_root", "crowd:char_HIGH_root"]
    Scenekit.ImportReference()
    assert cmds.ls(type="reference") == ["sharedReferenceNode", "propRN"]  # the unloaded one stays
    assert cmds.ls(type="joint") == ["char:char_HIGH_root", "crowd:char_HIGH_root"]
    assert scene.current().nodes["crowd:char_HIGH_root"].reference is None
    assert capsys.readouterr().out == ("Open Success\nReference : sharedReferenceNode\nReference : char_LOWRN\n"
                                       "Reference : crowd_LOWRN\nReference : propRN\n")


def test_gimbal_solver_bakes_the_playback_range_and_removes_the_flip(maya, tmp_path):
    Scenekit.OpenMayaScene(rig_scene(tmp_path / "rig.ma"))
    cmds.playbackOptions(min=2, max=8)  # the range at the time of the call decides
    assert max_jump(scene.current().curve_of("spine", "rotateX").keys) == 352
    Scenekit.GimbalSolver("hip")
    assert cmds.ls(sl=True) == ["hip", "head", "spine"]
    for joint in ("hip", "spine", "head"):
        for rotation in scene.ROTATIONS:
            keys = scene.current().curve_of(joint, rotation).keys
            inside = [k[0] for k in keys if 2 <= k[0] <= 8]
            assert inside == [2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
            assert max_jump(keys) <= 180
    assert cmds.keyframe("spine", attribute="rotateX", q=True, tc=True)[0] == 1.0  # key before the range kept
    assert not cmds.listConnections("camera", d=False, type="animCurve")


def test_export_of_a_solved_rig_and_a_second_export_that_writes_nothing(maya, tmp_path, capsys):
    Scenekit.OpenMayaScene(rig_scene(tmp_path / "rig.ma"))
    folder = tmp_path / 'take "1" \\ final'  # quotes and a backslash reach the exporter intact
    folder.mkdir()
    preset = folder / "anim.fbxexportpreset"
    preset.write_text("FBXExportBakeComplexAnimation -v true;\n")
    out = str(folder / "hero.fbx")
    Scenekit.FBXExport({"Joint": "hip", "Model": "body"}, out, str(preset), 1, 10, GimberSolver=True)
    data = read_export(out)
    assert [(n["name"], n["type"]) for n in data["nodes"]] == [
        ("hip", "joint"), ("spine", "joint"), ("head", "joint"), ("body", "transform"), ("bodyShape", "mesh")]
    assert mel.settings() == {"BakeComplexAnimation": True, "BakeComplexStart": 1, "BakeComplexEnd": 10,
                              "Shapes": True}
    assert data["time_span"] == [1.0, 10.0] and data["encoding"] == "binary"
    for joint in ("hip", "spine", "head"):
        for rotation in scene.ROTATIONS:
            keys = data["animation"][joint][rotation]
            assert [k[0] for k in keys] == [float(t) for t in range(1, 11)]
            assert max_jump(keys) <= 180
    printed = capsys.readouterr().out
    assert printed.endswith("Export Start with [ ['hip', 'head', 'spine', 'body'] ]\nExport Done : [%s]\n" % out)

    before = open(out, "rb").read()
    Scenekit.FBXExport({"Joint": "hip", "Model": "body"}, out, str(preset), 1, 10)
    assert capsys.readouterr().out == "Already exported object : [%s]\n" % out
    assert open(out, "rb").read() == before


def test_a_tool_inside_the_simulated_mayapy_uses_the_package_as_vornik(tmp_path, monkeypatch):
    if os.name == "nt":
        pytest.skip("the simulated Maya is for hosts without Windows")
    import simulated_maya
    import winreg

    monkeypatch.setenv("VORNIK_SIMULATED_REGISTRY", "")
    winreg.clear()
    try:
        location = simulated_maya.install(str(tmp_path / "Maya2018"), 2018)
    finally:
        winreg.clear()
    rig, out, preset = rig_scene(tmp_path / "rig.ma"), str(tmp_path / "rig.fbx"), tmp_path / "empty.preset"
    preset.write_text("")
    code = ("from vornik.Maya import Scenekit\n"
            "Scenekit.StandAlone()\n"
            "assert Scenekit.OpenMayaScene(%r) == 0\n"
            "Scenekit.FBXExport({'Joint': 'hip', 'Model': 'body'}, %r, %r, 1, 10, True)\n"
            % (rig, out, str(preset)))
    done = subprocess.run([simulated_maya.mayapy(location), "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "Export Done : [%s]" % out
    assert [n["name"] for n in read_export(out)["nodes"]] == ["hip", "spine", "head", "body", "bodyShape"]
