"""The simulated Maya behaves as the Maya calls the package and its tools rely on."""
import os
import subprocess

import pytest

if os.name == "nt":
    pytest.skip("the simulated Maya is for hosts without Windows", allow_module_level=True)

import simulated_maya
import winreg  # the stand-in, from standins/ (see conftest)
from maya import cmds, mel, scene
from maya.scene import Scene, keys_with_flip, read_export


def chain_scene(path, **playback):
    s = Scene()
    s.playback(playback.get("first", 1), playback.get("last", 10))
    s.joint_chain(["hip", "spine", "head"])
    s.key("spine", "rotateX", keys_with_flip(1, 10, at=6))
    s.key("hip", "translateY", [(1, 0.0), (10, 9.0)])
    s.mesh("body")
    s.save(str(path))
    return str(path)


def jumps(keys):
    return [abs(b[1] - a[1]) for a, b in zip(keys, keys[1:])]


def test_commands_need_a_started_maya():
    scene.stop()
    with pytest.raises(RuntimeError, match="not initialized"):
        cmds.ls()
    with pytest.raises(RuntimeError, match="not initialized"):
        mel.eval("FBXResetExport")


def test_a_saved_scene_opens_with_its_hierarchy_keys_and_settings(maya, tmp_path):
    path = chain_scene(tmp_path / "shot.ma")
    assert cmds.file(path, o=True, force=True, executeScriptNodes=True) == path
    assert cmds.ls(type="joint") == ["hip", "spine", "head"]
    assert cmds.ls(type="transform") == ["hip", "spine", "head", "body"]  # joints are transforms
    assert cmds.ls(type="mesh") == ["bodyShape"]
    assert cmds.ls(type="animCurve") == ["spine_rotateX", "hip_translateY"]
    assert cmds.listRelatives("hip", allDescendents=True, type="joint") == ["head", "spine"]
    assert cmds.listRelatives("head", allDescendents=True, type="joint") is None
    assert cmds.listConnections("spine", d=False, type="animCurve") == ["spine_rotateX"]
    assert cmds.listConnections("head", d=False, type="animCurve") is None
    assert (cmds.playbackOptions(q=True, min=True), cmds.playbackOptions(q=True, max=True)) == (1.0, 10.0)
    assert cmds.getAttr("hip.translateY", time=5.5) == 4.5
    assert cmds.file(q=True, sn=True) == path
    cmds.upAxis(ax="z")
    assert cmds.upAxis(q=True, axis=True) == "z"


@pytest.mark.parametrize("content", [None, "not a scene", '//Maya ASCII 2018 scene\ncreateNode joint -n "a" -p "missing";\n',
                                     '//Maya ASCII 2018 scene\ncurrentUnit -t nonsense;\n'])
def test_opening_a_missing_or_broken_file_raises(maya, tmp_path, content):
    path = tmp_path / "bad.ma"
    if content is not None:
        path.write_text(content)
    with pytest.raises(RuntimeError):
        cmds.file(str(path), o=True, force=True)


def test_script_nodes_run_only_when_asked(maya, tmp_path):
    marker = tmp_path / "ran"
    s = Scene()
    s.script("open(%r, 'a').write('x')" % str(marker))
    s.save(str(tmp_path / "s.ma"))
    cmds.file(str(tmp_path / "s.ma"), o=True, force=True, executeScriptNodes=False)
    assert not marker.exists()
    cmds.file(str(tmp_path / "s.ma"), o=True, force=True, executeScriptNodes=True)
    assert marker.read_text() == "x"


def test_selection(maya, tmp_path):
    cmds.file(chain_scene(tmp_path / "shot.ma"), o=True, force=True)
    cmds.select("spine")
    cmds.select(["body", "hip"], add=True)
    assert cmds.ls(sl=True) == ["spine", "body", "hip"]
    cmds.select(None, add=True)  # an empty query result passed on adds nothing
    cmds.select("head", r=True)
    assert cmds.ls(sl=1, sn=True) == ["head"]
    with pytest.raises(ValueError, match="No object matches name: nope"):
        cmds.select("nope")
    with pytest.raises(TypeError, match="Invalid flag"):
        cmds.select("head", bogus=True)


def references_scene(tmp_path):
    for name in ("char_LOW", "char_HIGH", "prop_LOW", "prop_HIGH"):
        s = Scene()
        s.joint_chain([name + "_root", name + "_tip"])
        s.save(str(tmp_path / (name + ".ma")))
    s = Scene()
    s.shared_reference_node()
    s.reference(str(tmp_path / "char_LOW.ma"), namespace="charA", node="charA_LOWRN")
    s.reference(str(tmp_path / "char_LOW.ma"), namespace="charB", node="charB_LOWRN")
    s.reference(str(tmp_path / "prop_LOW.ma"), namespace="prop", node="prop_LOWRN", loaded=False)
    s.save(str(tmp_path / "shot.ma"))
    return str(tmp_path / "shot.ma")


def test_references_load_swap_and_import(maya, tmp_path):
    cmds.file(references_scene(tmp_path), o=True, force=True)
    low, high = str(tmp_path / "char_LOW.ma"), str(tmp_path / "char_HIGH.ma")
    assert cmds.ls(type="reference") == ["sharedReferenceNode", "charA_LOWRN", "charB_LOWRN", "prop_LOWRN"]
    assert cmds.referenceQuery("charA_LOWRN", filename=True) == low
    assert cmds.referenceQuery("charB_LOWRN", filename=True) == low + "{1}"  # second copy of the file
    assert cmds.referenceQuery("charB_LOWRN", f=True, withoutCopyNumber=True) == low
    assert cmds.referenceQuery("prop_LOWRN", isLoaded=True) is False
    assert cmds.ls(type="joint") == ["charA:char_LOW_root", "charA:char_LOW_tip",
                                     "charB:char_LOW_root", "charB:char_LOW_tip"]
    with pytest.raises(RuntimeError, match="not associated"):
        cmds.referenceQuery("sharedReferenceNode", isLoaded=True)

    cmds.file(high, loadReference="charB_LOWRN", type="mayaAscii", options="v=1;")
    assert cmds.referenceQuery("charB_LOWRN", filename=True) == high  # the first of its file now
    assert "charB:char_HIGH_root" in cmds.ls(type="joint")
    assert "charB:char_LOW_root" not in cmds.ls(type="joint")
    with pytest.raises(RuntimeError, match="Could not find file"):
        cmds.file(str(tmp_path / "none.ma"), loadReference="charA_LOWRN")

    cmds.file(high, importReference=True)
    assert cmds.ls(type="reference") == ["sharedReferenceNode", "charA_LOWRN", "prop_LOWRN"]
    assert "charB:char_HIGH_root" in cmds.ls(type="joint")  # now the scene's own
    with pytest.raises(RuntimeError, match="unloaded"):
        cmds.file(str(tmp_path / "prop_LOW.ma"), importReference=True)


def test_a_reference_to_a_missing_file_opens_unloaded(maya, tmp_path, capsys):
    s = Scene()
    s.reference(str(tmp_path / "gone.ma"), namespace="gone")
    s.save(str(tmp_path / "shot.ma"))
    cmds.file(str(tmp_path / "shot.ma"), o=True, force=True)
    assert cmds.referenceQuery("goneRN", isLoaded=True) is False
    assert "left unloaded" in capsys.readouterr().out


def test_bake_keys_every_frame_of_the_range_and_keeps_keys_outside(maya):
    s = scene.current()
    s.joint("j")
    s.key("j", "rotateX", [(0, -5.0), (2, 10.0), (6, 50.0), (20, 0.0)])
    cmds.bakeSimulation(["j"], t=(2.0, 6.0))
    keys = s.curve_of("j", "rotateX").keys
    assert keys == [[0.0, -5.0], [2.0, 10.0], [3.0, 20.0], [4.0, 30.0], [5.0, 40.0], [6.0, 50.0], [20.0, 0.0]]
    assert cmds.keyframe("j", attribute="scaleX", q=True, valueChange=True) == [1.0] * 5  # unkeyed: baked
    assert len(cmds.listConnections("j", d=False, type="animCurve")) == len(scene.KEYABLE)


def test_euler_filter_removes_flips(maya):
    s = scene.current()
    s.joint("a")
    s.key("a", "rotateY", keys_with_flip(1, 10, at=6))          # +350 from frame 6
    s.key("a", "translateX", [(1, 0.0), (2, 300.0)])             # not a rotation: left alone
    s.joint("b")
    # A gimbal flip: frame 3 holds the other Euler triple of nearly the same orientation.
    s.key("b", "rotateX", [(1, 0.0), (2, 5.0), (3, 190.0), (4, 15.0)])
    s.key("b", "rotateY", [(1, 10.0), (2, 12.0), (3, 166.0), (4, 16.0)])
    s.key("b", "rotateZ", [(1, 0.0), (2, 5.0), (3, 190.0), (4, 15.0)])
    curves = cmds.listConnections("a", d=False, type="animCurve") + cmds.listConnections("b", d=False, type="animCurve")
    cmds.filterCurve(curves, filter="euler")
    a = s.curve_of("a", "rotateY").keys
    assert max(jumps(a)) <= 180 and a[5][1] == pytest.approx(0.0)  # 350 up is 10 down: 8 -> 360 -> 0
    assert s.curve_of("a", "translateX").keys == [[1.0, 0.0], [2.0, 300.0]]
    b = [s.curve_of("b", r).keys for r in scene.ROTATIONS]
    assert [k[2][1] for k in b] == [pytest.approx(10.0), pytest.approx(14.0), pytest.approx(10.0)]
    assert all(max(jumps(k)) <= 180 for k in b)


MEL_PATHS = ['plain.fbx', 'with space.fbx', 'quote"inside.fbx', 'back\\slash.fbx', 'tab\\tname.fbx']


@pytest.mark.parametrize("name", MEL_PATHS)
def test_fbx_export_reads_mel_string_escapes(maya, tmp_path, name):
    cmds.file(chain_scene(tmp_path / "shot.ma"), o=True, force=True)
    cmds.select("hip")
    target = str(tmp_path / name)
    literal = target.replace("\\", "\\\\").replace('"', '\\"')
    mel.eval('FBXExport -f ("%s") -s' % literal)
    assert set(os.listdir(tmp_path)) == {"shot.ma", name}
    # The selected joint and everything below it, nothing else.
    assert [n["name"] for n in read_export(target)["nodes"]] == ["hip", "spine", "head"]


def test_unescaped_backslashes_are_read_as_escapes(maya, tmp_path):
    cmds.select(cmds.ls())  # nothing to select in an empty scene: an empty selection
    mel.eval('FBXExport -f ("%s/a\\tb.fbx")' % tmp_path)
    assert os.listdir(tmp_path) == ["a\tb.fbx"]


def test_preset_settings_and_the_exported_file(maya, tmp_path):
    cmds.file(chain_scene(tmp_path / "shot.ma"), o=True, force=True)
    preset = tmp_path / "anim.fbxexportpreset"
    preset.write_text("// animation preset\nFBXExportBakeComplexAnimation -v true;\nFBXExportUpAxis -v \"z\";\n")
    cmds.select("hip", r=True)
    cmds.select("body", add=True)
    mel.eval('FBXLoadExportPresetFile -f ("%s")' % preset)
    mel.eval("FBXExportBakeComplexStart -v 2; FBXExportBakeComplexEnd -v 4")
    mel.eval("FBXExportShapes -v true")
    assert mel.eval("FBXExportBakeComplexEnd -q") == 4
    out = str(tmp_path / "out.fbx")
    mel.eval('FBXExport -f ("%s") -s' % out)
    assert mel.settings() == {"BakeComplexAnimation": True, "UpAxis": "z", "BakeComplexStart": 2,
                              "BakeComplexEnd": 4, "Shapes": True}
    data = read_export(out)
    assert [n["name"] for n in data["nodes"]] == ["hip", "spine", "head", "body", "bodyShape"]
    assert data["up_axis"] == "z" and data["time_span"] == [2.0, 4.0]
    assert [k[0] for k in data["animation"]["spine"]["rotateX"]] == [2.0, 3.0, 4.0]
    assert set(data["animation"]) == {"hip", "spine"}


@pytest.mark.parametrize("line, error", [
    ("FBXExport -f (\"unterminated) -s", "unterminated"),
    ("FBXExport -f (\"x.fbx\"", "unbalanced"),
    ("polyCube -w 2", 'Cannot find procedure "polyCube"'),
    ("FBXExport -s", "output file"),
    ("FBXExportShapes -z true", "Invalid flag"),
    ("FBXLoadExportPresetFile -f (\"/no/such/preset\")", "cannot read the preset"),
])
def test_bad_mel_lines_raise(maya, line, error):
    with pytest.raises(RuntimeError, match=error):
        mel.eval(line)


@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setenv("VORNIK_SIMULATED_REGISTRY", "")  # restored after the test
    winreg.clear()
    yield
    winreg.clear()


def test_the_installation_runs_the_host_python_with_maya_and_the_package(registry, tmp_path):
    location = simulated_maya.install(str(tmp_path / "Autodesk" / "Maya 2018"), version=2018)
    assert location.endswith(os.sep) and os.environ["VORNIK_SIMULATED_REGISTRY"]
    key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, simulated_maya.MAYA_KEY.format(2018))
    assert winreg.QueryValueEx(key, "MAYA_INSTALL_LOCATION")[0] == location
    code = ("import maya.standalone, maya.cmds, pymel.core, orvel.internal.mayaTaskServer as t\n"
            "from vornik.File import Path\n"
            "maya.standalone.initialize(name='python')\n"
            "t.Handle('FBXExportShapes -v true\\n')\n"
            "print(Path.GetMayaPath(2018), maya.mel.eval('FBXExportShapes -q'), pymel.core.selected())\n")
    out = subprocess.run([simulated_maya.mayapy(location), "-c", code], capture_output=True,
                         text=True, timeout=30, cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "%s True []\n" % location
