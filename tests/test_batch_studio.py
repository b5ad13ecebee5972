"""The batch tool on Maya ASCII scenes as another tool writes them, read back by Assimp.

The scenes carry what a studio's files carry: joints with orients, a skinned mesh whose data sits
on its "Orig" shape, a reference, animation curves, a scene configuration script node, another
script node and many node types the export does not need. Next to them lie a truncated scene and
a binary one, which must fail with their names while the others are exported.
"""
import os
import subprocess
import sys

import pytest

from conftest import ROOT

if os.name == "nt":
    pytest.skip("the simulated Maya installation is for hosts without Maya", allow_module_level=True)

import assimp_reader  # noqa: E402
from vornik_batch.samples import write_studio_scene  # noqa: E402

# (scene, time unit, frames per second, frames, joints)
SCENES = [
    ("sq010_sh010", "film", 24.0, 30, 6),
    ("sq010_sh020", "ntsc", 30.0, 45, 4),
    ("sq020_sh010", "pal", 25.0, 20, 8),
]


def joint_parents(scene_path):
    """Each joint of a scene and its joint parent, read by the host's own reader."""
    sys.path.insert(0, os.path.join(ROOT, "standins"))
    try:
        from maya.scene import Scene
        scene = Scene.read(scene_path)
    finally:
        sys.path.remove(os.path.join(ROOT, "standins"))
    joints = {n.name: n.parent for n in scene.nodes.values() if n.type == "joint"}
    return {name: (parent if parent in joints else None) for name, parent in joints.items()}


@pytest.fixture(scope="module")
def studio_run(tmp_path_factory):
    reason = assimp_reader.available()
    if reason:
        pytest.skip("Assimp cannot be loaded: %s" % reason)
    folder = tmp_path_factory.mktemp("studio")
    scenes = folder / "scenes"
    scenes.mkdir()
    for name, unit, _, frames, joints in SCENES:
        write_studio_scene(str(scenes / (name + ".ma")), str(folder / ("prop_%s.ma" % name)),
                           frames=frames, joints=joints, fps_unit=unit)
    good = (scenes / "sq010_sh010.ma").read_text(encoding="utf-8")
    (scenes / "cut.ma").write_text(good[:len(good) // 2].rsplit("\n", 1)[0] + '\nsetAttr ".t" -type "dou',
                                   encoding="utf-8")
    (scenes / "binary.mb").write_bytes(b"FOR8\x00\x00\x00\x00\x00\x00\x00\x40Maya" + b"\x00" * 64)
    out_dir = folder / "out"
    env = dict(os.environ)
    env.pop("VORNIK_SIMULATED_REGISTRY", None)
    run = subprocess.run([sys.executable, "-m", "vornik_batch", str(scenes), "-o", str(out_dir),
                          "-w", "2", "--no-check"], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=300)
    return scenes, out_dir, run


def test_bad_and_binary_scenes_fail_with_their_names_and_the_run_goes_on(studio_run):
    _, out_dir, run = studio_run
    assert run.returncode == 1, run.stdout
    assert "3 exported, 0 skipped, 2 failed" in run.stdout
    failures = [line for line in run.stdout.splitlines() if line.startswith("failed:")]
    assert len(failures) == 2 and any("cut.ma" in line for line in failures) \
        and any("binary.mb" in line for line in failures), run.stdout
    binary = next(line for line in failures if "binary.mb" in line)
    cut = next(line for line in failures if "cut.ma" in line)
    # The cause names the file (and for a broken text file, the line), not only the scene's name.
    assert "binary Maya scenes need Maya itself" in binary and "scenes/binary.mb" in binary.split(": ", 2)[2]
    assert "could not be opened: " in cut and "cut.ma" in cut.split(": ", 2)[2] and "line" in cut
    log = (out_dir / "vornik_batch.log").read_text(encoding="utf-8")
    assert "== %s: failed" % (out_dir.parent / "scenes" / "binary.mb") in log


@pytest.mark.parametrize("name, unit, fps, frames, joints", SCENES)
def test_each_export_matches_its_scene(studio_run, name, unit, fps, frames, joints):
    scenes, out_dir, _ = studio_run
    fbx = assimp_reader.read_fbx(str(out_dir / ("%s_main_v1.fbx" % name)))
    expected = joint_parents(str(scenes / (name + ".ma")))
    assert len(expected) >= joints
    for joint, parent in expected.items():
        assert joint in fbx["nodes"], joint
        if parent is not None:
            assert fbx["nodes"][joint] == parent, joint
    # Every joint of the studio scene is keyed; each keeps a channel with a key on every frame.
    for joint in expected:
        if joint.startswith("prop:"):
            continue
        channel = fbx["animation"].get(joint)
        assert channel and len(channel["rotation"]) == frames, joint
    assert fbx["ticks_per_second"] == pytest.approx(fps)
    assert fbx["duration"] == pytest.approx(frames - 1)   # the full playback range, 1..frames
    meshes = {m["node"]: m for m in fbx["meshes"]}
    assert "body" in meshes and len(meshes["body"]["vertices"]) > 0 and meshes["body"]["faces"]
