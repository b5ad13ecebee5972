"""The simulated Maya reads and writes Maya ASCII: what a scene holds, round trips, bad files,
script nodes and references."""
import os
import shutil
import subprocess
import sys

import pytest

if os.name == "nt":
    pytest.skip("the simulated Maya is for hosts without Windows", allow_module_level=True)

from conftest import ROOT
from maya import cmds, ma, scene
from maya.scene import Scene, keys_with_flip

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


@pytest.fixture
def fixtures(tmp_path):
    """A copy of the fixtures folder (references are found beside their scene)."""
    folder = tmp_path / "fixtures"
    shutil.copytree(FIXTURES, str(folder))
    return folder


def snapshot(s):
    """Everything the model holds of a scene, to compare two reads."""
    nodes = []
    for n in s.nodes.values():
        nodes.append((n.name, n.type, n.parent, sorted(n.attributes.items()), n.drives, n.keys,
                      n.file, n.loaded, n.copy, n.namespace, n.source, n.after, n.script_type,
                      n.language, n.reference, n.vertices, n.faces, n.uuid, n.placeholder,
                      [ma.statement_text(e) for e in n.extra]))
    return (s.fps, s.time_unit, s.linear_unit, s.angle_unit, s.playback_range, nodes,
            sorted(ma.statement_text(e) for e in s.extra), s.requires, s.file_info)


def test_a_skinned_scene_reads_joints_mesh_curves_and_units(fixtures, capsys):
    s = Scene.read(str(fixtures / "skinned.ma"))
    assert capsys.readouterr().out == ""  # nothing was skipped
    assert (s.fps, s.time_unit, s.linear_unit, s.angle_unit) == (30.0, "ntsc", "centimeter", "degree")
    assert [(n.name, n.parent) for n in s.nodes.values() if n.type == "joint"] == [
        ("root", None), ("spine", "root"), ("tip", "spine")]  # "|root|spine": a parent by path
    assert s.nodes["root"].attributes == {"translateX": 0.0, "translateY": 90.0, "translateZ": 0.0,
                                          "jointOrientX": 0.0, "jointOrientY": 0.0,
                                          "jointOrientZ": 90.0, "rotateOrder": 3}
    assert s.nodes["spine"].attributes == {"translateX": 12.5, "jointOrientX": -15.0, "visibility": 0.0}
    assert s.nodes["tip"].attributes["scaleY"] == 2.0
    # The visible shape has no data: the geometry is the Orig shape's, faces walked from edges.
    assert s.nodes["skinShape"].vertices == [] and s.nodes["skinShapeOrig"].attributes == {
        "intermediateObject": True}
    vertices, faces = s.mesh_geometry("skin")
    assert vertices == [[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]]
    assert faces == [[0, 1, 2], [0, 2, 3]]
    assert s.mesh_geometry("persp") is None
    assert {c.name: c.drives for c in s.curves().values()} == {
        "spine_rotateZ": "spine.rotateZ", "root_translateY": "root.translateY",
        "tip_visibility": "tip.visibility"}
    assert s.nodes["spine_rotateZ"].keys == [[1.0, 0.0], [15.0, 45.0], [30.0, -10.0]]
    # Nodes the export does not need stay as plain nodes; default nodes are known by name.
    assert (s.nodes["skinCluster1"].type, s.nodes["perspShape"].type, s.nodes["perspShape"].parent) == (
        "skinCluster", "camera", "persp")
    assert s.nodes["time1"].default and s.nodes["root"].uuid.endswith("000000000002")


@pytest.mark.parametrize("unit, fps", [("game", 15), ("film", 24), ("pal", 25), ("ntsc", 30), ("show", 48),
                                       ("palf", 50), ("ntscf", 60), ("23.976fps", 24000 / 1001),
                                       ("29.97fps", 30000 / 1001), ("120fps", 120), ("12fps", 12)])
def test_frame_rate_from_the_time_unit(tmp_path, unit, fps):
    path = tmp_path / "u.ma"
    path.write_text('//Maya ASCII 2018 scene\ncurrentUnit -l meter -a radian -t %s;\n'
                    'createNode joint -n "j";\n\tsetAttr ".r" -type "double3" 3.141592653589793 0 0;\n'
                    'createNode animCurveTA -n "c";\n\tsetAttr -s 1 ".ktv[0]" 1 1.5707963267948966;\n'
                    'connectAttr "c.output" "j.rotateY";\n' % unit)
    s = Scene.read(str(path))
    assert s.fps == pytest.approx(fps) and s.time_unit == unit and s.linear_unit == "meter"
    # The model keeps degrees; saved again, the file is in radians as before.
    assert s.nodes["j"].attributes["rotateX"] == pytest.approx(180.0)
    assert s.curve_of("j", "rotateY").keys == [[1.0, pytest.approx(90.0)]]
    s.save(str(path))
    assert "-a radian -t %s;" % unit in path.read_text()
    assert Scene.read(str(path)).nodes["j"].attributes["rotateX"] == pytest.approx(180.0)


def test_defaults_without_current_unit(tmp_path):
    path = tmp_path / "plain.ma"
    path.write_text("//Maya ASCII 2018 scene\n// nothing but a comment; and \"quotes\"\n")
    s = Scene.read(str(path))
    assert (s.fps, s.time_unit, s.linear_unit, s.angle_unit, s.playback_range) == (
        24.0, "film", "centimeter", "degree", [1.0, 24.0])


def built_scene(folder):
    prop = Scene()
    prop.joint("root", jointOrientY=90.0)
    prop.mesh("lid", parent="root", vertices=[[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 2, 0]],
              faces=[[0, 1, 2, 3], [3, 2, 4]])
    prop.key("root", "rotateZ", [(1, 0.0), (5, 30.0)])
    prop.save(str(folder / "prop.ma"))
    s = Scene()
    s.playback(1, 12, animation=(0, 20))
    s.joint("hip", rotateOrder=2, jointOrientZ=12.5)
    s.joint("spine", "hip", translateY=3.25)
    s.key("spine", "rotateX", keys_with_flip(1, 12, at=6))
    s.mesh("body")
    s.shared_reference_node()
    s.reference(str(folder / "prop.ma"), namespace="prop")
    s.reference(str(folder / "prop.ma"), namespace="prop2", loaded=False)
    s.script("print('open')\n", name="onOpen")
    s.script('print "mel";', name="melOpen", language="mel")
    path = str(folder / "built.ma")
    s.save(path)
    return path


@pytest.mark.parametrize("make", ["built", "skinned.ma", "reference.ma", "scripts.ma", "studio"])
def test_read_save_read_gives_the_same_scene(fixtures, tmp_path, make, capsys):
    if make == "built":
        path = built_scene(tmp_path)
    elif make == "studio":
        from vornik_batch.samples import write_studio_scene
        path = str(tmp_path / "studio.ma")
        write_studio_scene(path, str(tmp_path / "studio_prop.ma"), frames=30, joints=5)
    else:
        path = str(fixtures / make)
    first = Scene.read(path)
    again = str(tmp_path / ("again_" + os.path.basename(path)))
    first.save(again)
    second = Scene.read(again)
    assert snapshot(second) == snapshot(first)
    second.save(again)
    assert snapshot(Scene.read(again)) == snapshot(first)
    capsys.readouterr()


def test_what_a_built_scene_saves_reads_back(tmp_path):
    s = Scene.read(built_scene(tmp_path))
    assert s.playback_range == [1.0, 12.0] and s.animation_range == [0.0, 20.0]
    assert s.nodes["hip"].attributes == {"rotateOrder": 2, "jointOrientZ": 12.5}
    assert s.mesh_geometry("prop:lid") == ([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 2, 0]],
                                           [[0, 1, 2, 3], [3, 2, 4]])
    assert len(s.mesh_geometry("body")[0]) == 8 and len(s.mesh_geometry("body")[1]) == 6  # the cube
    assert s.curve_of("prop:root", "rotateZ").keys == [[1.0, 0.0], [5.0, 30.0]]
    assert [(n.name, n.loaded, n.copy) for n in s.nodes.values() if n.type == "reference"] == [
        ("sharedReferenceNode", False, 0), ("propRN", True, 0), ("prop2RN", False, 1)]
    assert [(n.name, n.language, n.script_type) for n in s.nodes.values() if n.type == "script"] == [
        ("onOpen", "python", 1), ("melOpen", "mel", 1), ("sceneConfigurationScriptNode", "mel", 6)]


BAD = [
    ("truncated.ma", 4, "ends inside a statement"),
    ("unterminated.ma", 4, "unterminated string"),
    ("missing_node.ma", 4, "setAttr on a missing node: nobody.tx"),
    ("not_a_scene.ma", 1, "not a Maya ASCII scene"),
    ("bad_face.ma", 5, "no edge 1"),
]


@pytest.mark.parametrize("name, line, message", BAD)
def test_a_bad_file_fails_with_its_line_and_the_open_scene_stays(maya, fixtures, name, line, message):
    good = str(fixtures / "skinned.ma")
    cmds.file(good, o=True, force=True)
    before = scene.current()
    bad = str(fixtures / name)
    with pytest.raises(RuntimeError) as failure:
        cmds.file(bad, o=True, force=True)
    assert "%s, line %d: " % (bad, line) in str(failure.value) and message in str(failure.value)
    assert scene.current() is before and cmds.file(q=True, sn=True) == good
    assert cmds.ls(type="joint") == ["root", "spine", "tip"]


@pytest.mark.parametrize("header", [b"FOR4", b"FOR8"])
def test_a_binary_scene_needs_maya(maya, tmp_path, header):
    path = tmp_path / "shot.mb"
    path.write_bytes(header + b"\x00\x00\x00\x40Maya" + bytes(range(256)))
    with pytest.raises(RuntimeError, match="binary Maya scenes need Maya itself") as failure:
        cmds.file(str(path), o=True, force=True)
    assert str(path) in str(failure.value)


def test_tokens_strings_comments_and_multi_line_values():
    text = ('//Maya ASCII 2018 scene\n// a comment with "a quote; and a semicolon\n'
            'setAttr ".b" -type "string" "a \\"quoted\\" \\\\ path;\\n\\tnext" ;createNode\n  joint\n'
            '-n "x";  // trailing\nsetAttr ".ktv[0:1]"\n 1 2\n 3 4 ;\n'
            'setAttr ".s" -type "string" ("one" + "two"\n + "three");\n')
    parsed = [(tokens, ma._line(text, offset)) for tokens, offset in ma.statements(text)]
    assert parsed == [
        (["setAttr", ".b", "-type", "string", 'a "quoted" \\ path;\n\tnext'], 3),
        (["createNode", "joint", "-n", "x"], 3),
        (["setAttr", ".ktv[0:1]", "1", "2", "3", "4"], 6),
        (["setAttr", ".s", "-type", "string", "(", "one", "+", "two", "+", "three", ")"], 9)]
    assert [type(t) is ma.Quoted for t in parsed[0][0]] == [False, True, False, True, True]
    assert ma._joined(parsed[3][0][4:]) == ["onetwothree"]


# -- script nodes -------------------------------------------------------------------------------

def test_script_nodes_run_only_when_asked_and_are_queryable(maya, fixtures, monkeypatch, capsys):
    log = fixtures / "ran.log"
    monkeypatch.setenv("VORNIK_FIXTURE_LOG", str(log))
    path = str(fixtures / "scripts.ma")
    cmds.file(path, o=True, force=True, executeScriptNodes=False)
    assert not log.exists() and capsys.readouterr().out == ""
    assert cmds.playbackOptions(q=True, min=True) == 1.0  # the configuration is not applied either
    assert cmds.ls(type="script") == ["uiConfigurationScriptNode", "sceneConfigurationScriptNode",
                                      "pythonOnOpen", "melOnOpen", "onDemand"]
    # What a batch tool needs to read the range itself.
    config = "sceneConfigurationScriptNode"
    assert cmds.getAttr(config + ".before") == cmds.getAttr(config + ".b") == (
        "playbackOptions -min 5 -max 48 -ast 1 -aet 60 ")
    assert cmds.scriptNode(config, q=True, bs=True) == cmds.getAttr(config + ".b")
    assert (cmds.getAttr(config + ".scriptType"), cmds.getAttr(config + ".st")) == (6, 6)
    assert (cmds.getAttr(config + ".sourceType"), cmds.getAttr("pythonOnOpen.stp")) == (0, 1)
    assert cmds.getAttr("pythonOnOpen.after") == "print('closing')"
    assert cmds.getAttr("uiConfigurationScriptNode.b").startswith("// Maya Mel UI Configuration File.\n")
    assert cmds.scriptNode("melOnOpen", q=True, sourceType=True) == "mel"

    for flags in ({"executeScriptNodes": True}, {}):  # not given: Maya runs them
        cmds.file(path, o=True, force=True, **flags)
        assert capsys.readouterr().out == "mel ran\n"  # type 0 (on demand) and 3 (UI) do not run
        assert (cmds.playbackOptions(q=True, min=True), cmds.playbackOptions(q=True, max=True)) == (5.0, 48.0)
    assert log.read_text() == 'python "ran"\n' * 2


@pytest.mark.parametrize("source, language, printed", [
    ("raise ValueError('bad take')", "python", "ValueError: bad take"),
    ("polyCube -w 2;", "mel", 'Cannot find procedure "polyCube"'),
    ('print "unterminated;', "mel", "unterminated string"),
])
def test_a_failing_script_node_is_reported_and_the_scene_opens(maya, tmp_path, capsys, source, language, printed):
    s = Scene()
    s.joint("hip")
    s.script(source, name="broken", language=language)
    s.script("print('after')", name="next")
    path = str(tmp_path / "s.ma")
    s.save(path)
    assert cmds.file(path, o=True, force=True, executeScriptNodes=True) == path
    out = capsys.readouterr().out
    assert "// Error: script node broken of %s" % path in out and printed in out
    assert out.endswith("after\n") and cmds.ls(type="joint") == ["hip"]


def test_a_script_node_that_ends_the_interpreter_ends_it(tmp_path):
    s = Scene()
    s.script("import sys\nsys.exit(7)")
    path = str(tmp_path / "exit.ma")
    s.save(path)
    code = ("import sys; sys.path.append(%r)\nfrom maya import cmds, standalone\nstandalone.initialize()\n"
            "cmds.file(%r, o=True, force=True)\nprint('still here')\n" % (os.path.join(ROOT, "standins"), path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 7 and "still here" not in done.stdout


# -- references ---------------------------------------------------------------------------------

def test_a_curve_on_a_reference_placeholder_does_not_break_the_open(maya, fixtures, capsys):
    path = str(fixtures / "reference.ma")
    cmds.file(path, o=True, force=True)
    assert capsys.readouterr().out == (
        "Skipped while reading reference.ma: 2 unknown commands (dataStructure, lockNode), "
        "4 reference edits\n")
    s = scene.current()
    assert cmds.ls(type="reference") == ["propRN", "crowdRN", "sharedReferenceNode"]
    assert cmds.referenceQuery("propRN", filename=True) == str(fixtures / "prop.ma")
    assert cmds.referenceQuery("crowdRN", filename=True) == str(fixtures / "prop.ma") + "{1}"
    assert cmds.referenceQuery("crowdRN", isLoaded=True) is False  # deferred on its -rdi line
    assert cmds.ls(type="joint") == ["hand", "prop:root"]
    # The edits say which referenced attribute the placeholder stands for.
    assert s.nodes["root_rotateX"].drives == "prop:root.rotateX"
    assert cmds.listConnections("prop:root", d=False, type="animCurve") == ["root_rotateX", "prop:root_rotateZ"]
    assert s.nodes["gone_rotateY"].drives is None and s.nodes["gone_rotateY"].placeholder == "propRN.phl[2]"
    assert s.mesh_geometry("prop:lid") == ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    assert s.nodes["prop:root"].attributes["jointOrientY"] == 90.0

    cmds.file(str(fixtures / "prop.ma"), importReference=True)
    assert s.nodes["prop:root"].reference is None
    cmds.file(str(fixtures / "prop.ma"), loadReference="crowdRN")
    assert "crowd:root" in cmds.ls(type="joint")


def test_save_after_rename_writes_the_open_scene(maya, fixtures, tmp_path, capsys):
    cmds.file(str(fixtures / "skinned.ma"), o=True, force=True)
    cmds.playbackOptions(min=3, max=9)
    cmds.setAttr("spine.rotateOrder", 4)
    target = str(tmp_path / "renamed.ma")
    assert cmds.file(rename=target) == target
    assert cmds.file(save=True) == target
    text = open(target).read()
    assert text.startswith("//Maya ASCII 2018 scene\n") and "currentUnit -l centimeter -a degree -t ntsc;" in text
    cmds.file(target, o=True, force=True)
    assert cmds.getAttr("spine.ro") == 4 and cmds.getAttr("spine.jointOrientX") == -15.0
    assert (cmds.playbackOptions(q=True, min=True), cmds.playbackOptions(q=True, max=True)) == (3.0, 9.0)
    assert capsys.readouterr().out == ""


def test_the_studio_scene_opens_whole(maya, tmp_path, monkeypatch, capsys):
    from vornik_batch.samples import write_studio_scene
    monkeypatch.delenv("VORNIK_STUDIO_SCENE", raising=False)
    path = str(tmp_path / "studio.ma")
    names = write_studio_scene(path, str(tmp_path / "prop.ma"), frames=120, joints=20, fps_unit="pal")
    cmds.file(path, o=True, force=True, executeScriptNodes=True)
    assert os.environ.pop("VORNIK_STUDIO_SCENE") == "opened"  # its type 1 Python node ran
    assert capsys.readouterr().out.startswith("Skipped while reading studio.ma: 2 unknown commands")
    s = scene.current()
    assert s.fps == 25.0 and s.playback_range == [1.0, 120.0]
    assert [(j, s.nodes[j].parent) for j in names] == [(n, p) for n, p in zip(names, [None] + names)]
    for joint in names:
        curves = cmds.listConnections(joint, d=False, type="animCurve")
        assert len(curves) >= 3 and all(len(s.nodes[c].keys) >= 2 for c in curves)
        assert len(s.nodes[joint + "_rotateX"].keys) == 120
    assert len(s.mesh_geometry("body")[1]) == 5
    assert s.curve_of("prop:root", "rotateY").name == "prop_root_rotateY"
