"""The simulated host's own cost per scene: opening a 120-frame scene with a 20-joint skeleton
and a mesh (Maya ASCII), and opening it plus exporting it with the gimbal solver
(`Scenekit.FBXExport(..., GimberSolver=True)`), in one warm interpreter. The baseline is the
plain-Python floor of the same work: reading the scene file's text with `open().read()`.

Ratios are the host's time divided by the baseline's, from one run."""
import os
import shutil
import tempfile
import time

import common  # noqa: F401  (import paths)
from maya import cmds, scene, standalone
from maya.scene import Scene, keys_with_flip
from src.vornik.Maya import Scenekit

FRAMES, JOINTS, ROUNDS = 120, 20, 20


def build(folder):
    s = Scene()
    s.playback(1, FRAMES)
    joints = ["joint%d" % i for i in range(1, JOINTS + 1)]
    parent = None
    for i, name in enumerate(joints):
        parent = s.joint(name, parent, translateY=5.0 if i else 0.0, jointOrientZ=2.5 * (i % 4))
    for i, name in enumerate(joints):
        for axis in "XYZ":
            s.key(name, "rotate" + axis, keys_with_flip(1, FRAMES, at=FRAMES // 2 + i, step=1.5))
    s.mesh("body")
    path = os.path.join(folder, "bench.ma")
    s.save(path)
    preset = os.path.join(folder, "anim.fbxexportpreset")
    with open(preset, "w") as f:
        f.write("FBXExportBakeComplexAnimation -v true;\n")
    return path, preset


def per_round(fn):
    fn()  # warm
    start = time.perf_counter()
    for i in range(ROUNDS):
        fn(i)
    return (time.perf_counter() - start) / ROUNDS


def main():
    folder = tempfile.mkdtemp(prefix="vornik_bench_scene_")
    try:
        run(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(folder):
    path, preset = build(folder)
    standalone.initialize(name="python")
    size = os.path.getsize(path)

    def read_text(i=0):
        with open(path, encoding="utf-8") as f:
            f.read()

    def open_scene(i=0):
        cmds.file(path, o=True, force=True, executeScriptNodes=True)

    def open_and_export(i=-1):
        open_scene()
        out = os.path.join(folder, "out%d.fbx" % i)
        if os.path.exists(out):
            os.remove(out)
        Scenekit.FBXExport({"Joint": "joint1", "Model": "body"}, out, preset, 1, FRAMES, GimberSolver=True)

    import contextlib
    import io
    baseline = per_round(read_text)
    opened = per_round(open_scene)
    with contextlib.redirect_stdout(io.StringIO()):  # FBXExport prints two lines a scene
        exported = per_round(open_and_export)
    print("scene: %d frames, %d joints, a mesh; %d bytes of Maya ASCII" % (FRAMES, JOINTS, size))
    print("%-40s %8.3f ms a scene" % ("baseline: open().read() of the file", baseline * 1000))
    print("%-40s %8.3f ms a scene  ratio %7.1fx" % ("open (cmds.file -o)", opened * 1000, opened / baseline))
    print("%-40s %8.3f ms a scene  ratio %7.1fx" % ("open + FBXExport with the solver", exported * 1000,
                                                    exported / baseline))
    keys = sum(len(n.keys) for n in scene.current().nodes.values() if n.keys)
    print("after the export the scene holds %d keys" % keys)


if __name__ == "__main__":
    main()
