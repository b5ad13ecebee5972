"""The batch export against its limit, and warm consoles against one console per scene.

    python benchmarks/bench_batch.py [--scenes 48] [--frames 120] [--workers 2]
                                     [--startup 2] [--startup-scenes 12]

(a) The tool (`python -m vornik_batch`, as a user runs it) on generated scenes against the limit
    measured in the same run: one console's start-up (boot to the answered greeting) plus the same
    per-scene calls (open, references, export with the gimbal solver, a new scene) made back to
    back in one warm interpreter, divided by the workers.
    For reference, the same calls in W warm interpreters side by side: on a busy machine W
    processes do not get W whole cores, and that figure shows what they do get.
(b) The simulated host made to start like a real Maya (VORNIK_SIMULATED_MAYA_STARTUP seconds):
    the tool against the same limit with that start-up, and the tool with one console per scene
    (`--scenes-per-console 1`) against warm consoles.
"""
import argparse
import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
from unittest import mock

from common import ROOT, timed

PRESET = os.path.join(ROOT, "vornik_batch", "presets", "anim.fbxexportpreset")


def write_scenes(folder, count, frames):
    from maya.scene import Scene, keys_with_flip

    os.makedirs(folder)
    for index in range(count):
        scene = Scene()
        scene.playback(1, frames)
        scene.joint_chain(["hip", "spine", "neck", "head"])
        scene.key("spine", "rotateX", keys_with_flip(1, frames, at=frames // 3 + index % 7))
        scene.key("hip", "translateY", [[1.0, 0.0], [float(frames), 10.0 + index]])
        scene.mesh("body")
        scene.save(os.path.join(folder, "shot%03d.ma" % index))
    return folder


def simulated_mayapy(folder):
    import simulated_maya
    return simulated_maya.mayapy(simulated_maya.install(folder, environ={}, registry_file=os.path.join(folder, "r.json")))


def console_startup(mayapy):
    """Seconds from booting a console to its answered greeting (Maya started)."""
    from vornik_batch.console import MayaConsole

    console = MayaConsole(mayapy)
    seconds, _ = timed(lambda: console.start().ready(600))
    console.close()
    return seconds


def warm_calls(scenes, out_dir):
    """Seconds for the per-scene calls, back to back in this (warm) interpreter."""
    from vornik.Maya import Scenekit
    from maya import cmds

    with contextlib.redirect_stdout(io.StringIO()):
        Scenekit.StandAlone()

    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            for path in scenes:
                assert Scenekit.OpenMayaScene(path) == 0
                Scenekit.ImportReference()
                output = os.path.join(out_dir, os.path.basename(path) + ".fbx")
                Scenekit.FBXExport({"Joint": ["hip"], "Model": ["body"]}, output, PRESET,
                                   cmds.playbackOptions(q=True, min=True), cmds.playbackOptions(q=True, max=True),
                                   GimberSolver=True)
                assert os.path.exists(output)
                cmds.file(new=True, force=True)

    return timed(run)[0]


def side_by_side(scenes, out_dir, workers):
    """Seconds the same calls take in `workers` warm interpreters at once, each on its share:
    what this machine gives two Maya consoles now (the limit assumes whole cores)."""
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--share", str(n), str(workers),
                                  scenes, out_dir], stdout=subprocess.PIPE, text=True)
                for n in range(workers)]
    return max(float(child.communicate()[0].split()[-1]) for child in children)


def tool(scenes, out_dir, workers, *extra, env=None):
    """Seconds the tool takes from its start to its exit, and from its first scene's start to
    its last scene's end (from its log)."""
    environ = dict(os.environ, **(env or {}))
    command = [sys.executable, "-m", "vornik_batch", scenes, "-o", out_dir, "-w", str(workers)] + list(extra)
    seconds, done = timed(lambda: subprocess.run(command, cwd=ROOT, env=environ, stdout=subprocess.PIPE,
                                                 stderr=subprocess.STDOUT, text=True))
    if done.returncode != 0:
        raise SystemExit("the tool failed:\n" + done.stdout)
    with open(os.path.join(out_dir, "vornik_batch.log"), encoding="utf-8") as f:
        span = float(re.findall(r"-- the scenes took ([\d.]+) s", f.read())[-1])
    return seconds, span


def share(argv):
    index, workers, scenes, out_dir = int(argv[0]), int(argv[1]), argv[2], argv[3]
    paths = sorted(os.path.join(scenes, name) for name in os.listdir(scenes))[index::workers]
    out = os.path.join(out_dir, str(index))
    os.makedirs(out)
    print(warm_calls(paths, out))


def main():
    if sys.argv[1:2] == ["--share"]:
        return share(sys.argv[2:])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--scenes", type=int, default=48)
    p.add_argument("--frames", type=int, default=120)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--startup", type=float, default=2.0, help="modelled Maya start-up, seconds")
    p.add_argument("--startup-scenes", type=int, default=12, help="scenes of part (b)")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="bench_batch_")
    try:
        scenes = write_scenes(os.path.join(work, "scenes"), args.scenes, args.frames)
        paths = sorted(os.path.join(scenes, name) for name in os.listdir(scenes))
        mayapy = simulated_mayapy(os.path.join(work, "maya"))

        print("(a) %d scenes of %d frames on %d workers, gimbal solver on" % (args.scenes, args.frames, args.workers))
        startup = console_startup(mayapy)
        os.makedirs(os.path.join(work, "warm"))
        calls = warm_calls(paths, os.path.join(work, "warm"))
        limit = startup + calls / args.workers
        batch, span = tool(scenes, os.path.join(work, "out_a"), args.workers, "--maya", mayapy)
        print("  console start-up %.3f s, per-scene calls %.3f s (%.1f ms a scene) in one warm interpreter"
              % (startup, calls, 1000 * calls / len(paths)))
        print("  limit (start-up + calls / workers) %.3f s" % limit)
        print("  the tool, start to exit %.3f s: ratio to the limit %.2fx" % (batch, batch / limit))
        print("  its scenes, first start to last end %.3f s: ratio to calls / workers %.2fx"
              % (span, span / (calls / args.workers)))
        parallel = side_by_side(scenes, os.path.join(work, "shares"), args.workers)
        print("  the same calls in %d warm interpreters side by side %.3f s (%.2fx calls / workers): "
              "its scenes at %.2fx of that" % (args.workers, parallel, parallel / (calls / args.workers),
                                               span / parallel))

        # A real Maya starts in tens of seconds, and the manager's first pass (half a second after
        # the tool starts) then comes while the consoles still boot: against such a start-up the
        # run is bound by the work, which is what a farm pays for.
        env = {"VORNIK_SIMULATED_MAYA_STARTUP": str(args.startup)}
        print("(b) Maya start-up modelled as %g s" % args.startup)
        with mock.patch.dict(os.environ, env):  # the console inherits this environment
            startup_b = console_startup(mayapy)
        limit_b = startup_b + calls / args.workers
        batch_b, _ = tool(scenes, os.path.join(work, "out_b"), args.workers, "--maya", mayapy, env=env)
        print("  %d scenes on %d workers: limit (start-up %.3f s + calls / workers) %.3f s, the tool %.3f s: "
              "ratio to the limit %.2fx" % (args.scenes, args.workers, startup_b, limit_b, batch_b, batch_b / limit_b))

        small = os.path.join(work, "scenes_b")
        os.makedirs(small)
        for path in paths[:args.startup_scenes]:
            shutil.copy(path, small)
        cold, _ = tool(small, os.path.join(work, "out_cold"), args.workers, "--maya", mayapy,
                       "--scenes-per-console", "1", env=env)
        warm, _ = tool(small, os.path.join(work, "out_warm"), args.workers, "--maya", mayapy, env=env)
        print("  %d scenes: one console per scene %.3f s, warm consoles %.3f s: ratio %.2fx"
              % (args.startup_scenes, cold, warm, cold / warm))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
