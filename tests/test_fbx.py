"""FBX written by the simulated exporter, read back by Assimp and by the package's own reader."""
import math
import os

import pytest

if os.name == "nt":
    pytest.skip("the simulated Maya is for hosts without Windows", allow_module_level=True)

from maya import cmds, mel, scene  # noqa: E402
from maya.scene import Scene, keys_with_flip, read_export  # noqa: E402

from assimp_reader import AssimpFailed, available, read_fbx  # noqa: E402
from src.vornik.File import Fbx  # noqa: E402
from src.vornik.Maya import Scenekit  # noqa: E402

CUBE = [[0, 0, 0], [2, 0, 0], [2, 3, 0], [0, 3, 0], [0, 0, 4], [2, 0, 4], [2, 3, 4], [0, 3, 4]]
FACES = [[0, 1, 2, 3], [4, 5, 6, 7], [0, 1, 5, 4], [2, 3, 7, 6], [1, 2, 6, 5], [3, 0, 4, 7]]


@pytest.fixture
def maya():
    scene.stop()
    Scenekit.StandAlone()
    yield scene
    scene.stop()


@pytest.fixture
def assimp():
    missing = available()
    if missing:
        pytest.skip("Assimp is not available: %s" % missing)


def rig(fps=24.0, first=1, last=10, flip=True, up="y"):
    """A joint chain with an orient on the spine, a keyed flip, a cube mesh and an unkeyed prop."""
    s = Scene()
    s.fps = fps
    s.up_axis = up
    s.playback(first, last)
    s.joint_chain(["hip", "spine", "head"])
    s.nodes["spine"].attributes.update(jointOrientZ=90.0, translateX=5.0)
    s.nodes["head"].attributes.update(translateX=4.0, rotateOrder=2)
    s.key("spine", "rotateX", keys_with_flip(first, last, at=6) if flip else [(first, 0.0), (last, 90.0)])
    s.key("hip", "translateY", [(first, 0.0), (last, 9.0)])
    s.key("head", "rotateZ", [(first, 10.0), (last, 30.0)])
    s.mesh("body")
    shape = s.nodes["bodyShape"]
    shape.vertices, shape.faces = CUBE, FACES
    s.transform("prop")
    scene.replace(s)
    return s


def export(path, *settings, selection=None):
    for line in settings:
        mel.eval(line)
    if selection:
        cmds.select(selection, r=True)
    mel.eval('FBXExport -f ("%s")%s' % (path, " -s" if selection else ""))
    return str(path)


def quaternion_xyz(angles):
    """(w, x, y, z) of XYZ Euler angles in degrees, X applied first."""
    q = (1.0, 0.0, 0.0, 0.0)
    for axis, angle in zip(range(3), angles):
        h = math.radians(angle) / 2
        r = [math.cos(h), 0.0, 0.0, 0.0]
        r[axis + 1] = math.sin(h)
        w1, x1, y1, z1 = r
        w2, x2, y2, z2 = q
        q = (w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
             w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2)
    return q


def multiply(a, b):
    w1, x1, y1, z1 = a
    w2, x2, y2, z2 = b
    return (w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2)


def same_rotation(a, b):
    return abs(sum(x * y for x, y in zip(a, b))) > 1 - 1e-4  # q and -q are one rotation


BAKE = ["FBXExportBakeComplexAnimation -v true", "FBXExportBakeComplexStart -v 1",
        "FBXExportBakeComplexEnd -v 10"]


@pytest.mark.parametrize("settings, fps, version, encoding", [
    ([], 24.0, 7400, "binary"),
    (['FBXExportFileVersion -v "FBX201400"'], 30.0, 7400, "binary"),
    (['FBXExportFileVersion -v "FBX201800"'], 24.0, 7500, "binary"),
    (['FBXExportFileVersion -v "FBX201600"'], 12.5, 7500, "binary"),   # a custom rate
    (["FBXExportInAscii -v true"], 30.0, 7400, "ascii"),
    (["FBXExportInAscii -v true"], 23.976, 7400, "ascii"),
])
def test_an_export_read_by_assimp_and_by_our_reader(maya, assimp, tmp_path, settings, fps, version, encoding):
    rig(fps=fps)
    path = export(tmp_path / "rig.fbx", *(BAKE + settings), selection=["hip", "body"])
    ours = read_export(path)
    theirs = read_fbx(path)

    assert (ours["version"], ours["encoding"]) == (version, encoding)
    assert open(path, "rb").read(18) == (b"Kaydara FBX Binary" if encoding == "binary" else b"; FBX 7.4.0 projec")
    hierarchy = {"hip": None, "spine": "hip", "head": "spine", "body": None}
    assert theirs["nodes"] == hierarchy  # the unselected prop stays out, no helper nodes
    assert [(n["name"], n["type"], n["parent"]) for n in ours["nodes"]] == [
        ("hip", "joint", None), ("spine", "joint", "hip"), ("head", "joint", "spine"),
        ("body", "transform", None), ("bodyShape", "mesh", "body")]

    # Frame rate and span: 1 to 10 baked, one key a frame for every animated joint.
    assert ours["fps"] == pytest.approx(fps) and theirs["ticks_per_second"] == pytest.approx(fps)
    assert ours["time_span"] == [1.0, 10.0] and theirs["duration"] == pytest.approx(9.0)
    assert {n: sorted(a) for n, a in ours["animation"].items()} == {
        "hip": ["translateY"], "spine": ["rotateX"], "head": ["rotateZ"]}
    assert [k[0] for k in ours["animation"]["spine"]["rotateX"]] == [float(f) for f in range(1, 11)]
    assert set(theirs["animation"]) == {"hip", "spine", "head"}
    assert len(theirs["animation"]["hip"]["position"]) == 10
    assert len(theirs["animation"]["head"]["rotation"]) == 10
    assert [round(t, 3) for t, _ in theirs["animation"]["hip"]["position"]] == [float(f) for f in range(10)]
    assert theirs["animation"]["hip"]["position"][-1][1] == pytest.approx((0.0, 9.0, 0.0), abs=1e-4)

    # Joint orient as pre-rotation: the spine's rest rotation is Rz(90) before its own rotateX.
    assert ours["joint_orients"] == {"spine": [0.0, 0.0, 90.0]}
    _, q = theirs["animation"]["spine"]["rotation"][0]
    assert same_rotation(q, quaternion_xyz((0.0, 0.0, 90.0)))

    # The mesh: a face's vertex positions, as written.
    assert ours["meshes"]["bodyShape"] == {"vertices": [[float(c) for c in v] for v in CUBE], "faces": FACES}
    (mesh,) = theirs["meshes"]
    assert mesh["node"] == "body"
    faces = {tuple(sorted(tuple(round(c, 4) for c in mesh["vertices"][i]) for i in f)) for f in mesh["faces"]}
    assert tuple(sorted(tuple(map(float, CUBE[i])) for i in FACES[2])) in faces


def test_up_axis_rate_names_and_an_unbaked_export(maya, assimp, tmp_path):
    s = rig(fps=48.0)
    s.add("ns:root", "joint", attributes={"translateX": 1.0})  # a referenced joint keeps its namespace
    s.key("ns:root", "rotateY", [(-5, 0.0), (20, 50.0)])       # keys beyond the bake range
    path = export(tmp_path / "z.fbx", 'FBXExportUpAxis -v "z"')
    ours, theirs = read_export(path), read_fbx(path)
    assert ours["up_axis"] == "z" and ours["fps"] == 48.0
    assert ours["time_span"] == [1.0, 10.0]  # the playback range when no bake range is set
    assert [k[0] for k in ours["animation"]["ns:root"]["rotateY"]] == [-5.0, 20.0]
    assert theirs["nodes"]["ns:root"] is None and "prop" in theirs["nodes"]
    assert len(theirs["animation"]["ns:root"]["rotation"]) == 2
    # The scene is Y up: the file's Z-up roots turn with it; the hip's Y translation becomes Z.
    assert ours["animation"]["hip"] == {"translateZ": [[1.0, 0.0], [10.0, 9.0]]}
    assert theirs["animation"]["hip"]["position"][-1][1] == pytest.approx((0.0, 0.0, 9.0), abs=1e-4)
    assert ours["joint_orients"]["hip"] == pytest.approx([90.0, 0.0, 0.0])
    assert "hip" not in read_export(export(tmp_path / "y.fbx", 'FBXExportUpAxis -v "y"'))["joint_orients"]


@pytest.mark.parametrize("solver", [True, False])
def test_the_gimbal_solver_leaves_no_jump_in_what_assimp_reads(maya, assimp, tmp_path, solver):
    rig()
    preset = tmp_path / "anim.fbxexportpreset"
    preset.write_text("FBXExportBakeComplexAnimation -v true;\nFBXExportFileVersion -v \"FBX201800\";\n")
    path = str(tmp_path / "solved.fbx")
    Scenekit.FBXExport({"Joint": "hip", "Model": "body"}, path, str(preset), 1, 10, GimberSolver=solver)
    ours, theirs = read_export(path), read_fbx(path)
    euler = [ours["animation"]["spine"].get("rotate" + a) for a in "XYZ"]
    euler = [keys or [[f, 0.0] for f in range(1, 11)] for keys in euler]
    keys = theirs["animation"]["spine"]["rotation"]
    jumps = [abs(b[1] - a[1]) for channel in euler for a, b in zip(channel, channel[1:])]
    if not solver:
        # The flip is in the file, and Assimp has to put keys in between to follow it.
        assert max(jumps) > 180 and len(keys) > 10
        return
    assert max(jumps) <= 180
    assert len(keys) == 10  # one a frame, nothing added to bridge a flip
    orient = quaternion_xyz((0.0, 0.0, 90.0))
    for i, (_, q) in enumerate(keys):
        ours_q = multiply(orient, quaternion_xyz([channel[i][1] for channel in euler]))
        assert same_rotation(q, ours_q), i
    # Quaternions of neighbouring keys: no half turn between frames either.
    assert all(abs(sum(x * y for x, y in zip(a[1], b[1]))) > math.cos(math.radians(90)) for a, b in zip(keys, keys[1:]))


def test_damaged_files_are_rejected_with_a_clear_error(maya, tmp_path):
    rig()
    whole = {}
    for name, line in (("b74.fbx", "FBXExportFileVersion -v \"FBX201400\""),
                       ("b75.fbx", "FBXExportFileVersion -v \"FBX201800\""), ("a.fbx", "FBXExportInAscii -v true")):
        whole[name] = open(export(tmp_path / name, *BAKE, line), "rb").read()
    for name, data in whole.items():
        for cut in (len(data) - 4, len(data) * 2 // 3, len(data) // 3, 30):
            broken = tmp_path / ("cut_%d_%s" % (cut, name))
            broken.write_bytes(data[:cut])
            with pytest.raises(Fbx.FbxError, match=r"cut_.*: .*(truncated|ends|runs past|inside)"):
                Fbx.Read(str(broken))
            with pytest.raises(ValueError):
                read_export(str(broken))
    # A deflated array that does not inflate; a file that is not FBX at all.
    data = bytearray(whole["b74.fbx"])
    at = data.index(b"Vertices") + len(b"Vertices") + 1 + 12
    data[at + 2:at + 6] = b"\xff\xff\xff\xff"
    (tmp_path / "bad.fbx").write_bytes(bytes(data))
    with pytest.raises(Fbx.FbxError, match="inflate"):
        Fbx.Read(str(tmp_path / "bad.fbx"))
    (tmp_path / "json.fbx").write_text('{"vornikFbx": 1}')
    with pytest.raises(Fbx.FbxError, match="not an FBX file"):
        Fbx.Read(str(tmp_path / "json.fbx"))


def test_assimp_rejects_what_our_reader_rejects(maya, assimp, tmp_path):
    rig()
    data = open(export(tmp_path / "whole.fbx", *BAKE), "rb").read()
    (tmp_path / "cut.fbx").write_bytes(data[:len(data) // 2])
    with pytest.raises(AssimpFailed):
        read_fbx(tmp_path / "cut.fbx")


@pytest.mark.parametrize("setup, error", [
    (lambda s: setattr(s.nodes["bodyShape"], "faces", [[0, 1, 99]]), "vertex 99"),
    (lambda s: None, "No such file or directory"),
])
def test_a_failed_export_leaves_no_file(maya, tmp_path, setup, error):
    s = rig()
    setup(s)
    folder = tmp_path if error != "No such file or directory" else tmp_path / "missing"
    with pytest.raises(RuntimeError, match="FBXExport: cannot write .*%s" % error):
        export(folder / "out.fbx")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("line", ['FBXExportUpAxis -v "x"', 'FBXExportFileVersion -v "2018"',
                                  "FBXExportBakeComplexStep -v 0", "FBXExportInAscii -v 1"])
def test_settings_the_exporter_cannot_take_are_refused_when_set(maya, line):
    with pytest.raises(RuntimeError, match="the value must be"):
        mel.eval(line)
    assert mel.settings() == {}


def test_an_intermediate_shape_gives_the_data_of_an_empty_visible_shape(maya, tmp_path):
    s = rig()
    s.add("bodyShapeOrig", "mesh", "body", attributes={"intermediateObject": True})
    orig = s.nodes["bodyShapeOrig"]
    orig.vertices, orig.faces = CUBE, FACES
    s.nodes["bodyShape"].vertices, s.nodes["bodyShape"].faces = [], []
    data = read_export(export(tmp_path / "skin.fbx"))
    assert list(data["meshes"]) == ["bodyShape"]
    assert data["meshes"]["bodyShape"]["faces"] == FACES
