"""The batch tool's warm consoles when scenes crash Maya, hang it, or the run is interrupted.

Every run is the tool as a real child process on the simulated host; the bad scenes carry open-time
script nodes that end the interpreter or never return."""
import os
import re
import signal
import time

import pytest

from helpers import wait_until

if os.name == "nt":
    pytest.skip("the simulated Maya installation is for hosts without Maya", allow_module_level=True)

from test_batch import Tool, alive, console_pids, run_tool  # noqa: E402

CRASH = "import os; os._exit(3)"
HANG = "import time; time.sleep(3600)"


def crash_once(marker):
    """A script node that ends the interpreter the first time only."""
    return "import os; os.path.exists(%r) or (open(%r, 'w').close(), os._exit(5))" % (marker, marker)


def write_scenes(folder, specs):
    """One scene per (name, kind): "good", "skeleton" (no mesh), "empty", "mesh" (no joints), or a
    script node's source."""
    from maya.scene import Scene, keys_with_flip

    os.makedirs(folder, exist_ok=True)
    for name, kind in specs:
        scene = Scene()
        scene.playback(1, 24)
        if kind not in ("empty", "mesh"):
            scene.joint_chain(["hip", "spine", "head"])
            scene.key("spine", "rotateX", keys_with_flip(1, 24, at=8))
        if kind not in ("empty", "skeleton"):
            scene.mesh("body")
        if kind not in ("good", "skeleton", "empty", "mesh"):
            scene.script(kind, name="onOpen")
        scene.save(os.path.join(folder, name + ".ma"))
    return folder


def rows(out):
    """The summary's rows: scene -> (attempts, status)."""
    found = re.findall(r"^(\S+\.ma)\s+\S+\s+[\d.]+\s+(\d+)\s+(not run|\S+)(?:\s|$)", out, re.M)
    return {scene: (int(attempts), status) for scene, attempts, status in found}


def read_log(out_dir):
    with open(os.path.join(out_dir, "vornik_batch.log"), encoding="utf-8") as f:
        return f.read()


def test_a_crash_and_a_hang_fail_with_their_cause_and_the_six_good_scenes_are_exported(tmp_path):
    specs = [("s%d" % i, "good") for i in range(8)]
    specs[2] = ("s2", CRASH)
    specs[5] = ("s5", HANG)
    scenes = write_scenes(str(tmp_path / "in"), specs)
    out_dir = str(tmp_path / "out")
    start = time.monotonic()
    out, status, left = run_tool(scenes, "-o", out_dir, "-w", "2", "--timeout", "8", "--script-nodes")
    seconds = time.monotonic() - start
    assert status == 1, out
    assert seconds < 30, seconds
    assert left == []
    assert "6 exported, 0 skipped, 2 failed" in out
    summary = rows(out)
    # The crash is tried once more on a new console; the hang is not tried again.
    assert summary["s2.ma"] == (2, "failed") and summary["s5.ma"] == (1, "failed")
    assert all(summary["s%d.ma" % i] == (1, "exported") for i in (0, 1, 3, 4, 6, 7))
    assert "failed: s2.ma: crashed (exit status 3)" in out
    assert "failed: s5.ma: timed out after 8 s" in out
    assert sorted(os.listdir(out_dir)) == sorted(["s%d_main_v1.fbx" % i for i in (0, 1, 3, 4, 6, 7)]
                                                 + ["vornik_batch.log"])
    log = read_log(out_dir)
    assert re.search(r"== .*s2\.ma: failed crashed \(exit status 3\) \(attempts 2;", log)
    assert "-- attempt 1 failed: crashed (exit status 3); trying again on a new console" in log
    assert re.search(r"== .*s5\.ma: failed timed out after 8 s \(attempts 1;", log)
    assert "Open " + os.path.join(scenes, "s5.ma") in log  # the scene's own lines stay in the log
    # Two first consoles, two for the crash (the first try and the retry) and one after it.
    pids = console_pids(log)
    assert len(set(pids)) == 4 and not any(alive(pid) for pid in pids)


def test_a_scene_that_crashes_once_is_exported_on_its_retry_and_scene_kinds_are_told_apart(tmp_path):
    marker = str(tmp_path / "crashed-once")
    scenes = write_scenes(str(tmp_path / "in"), [
        ("a_good", "good"), ("b_flaky", crash_once(marker)), ("c_skeleton", "skeleton"),
        ("d_empty", "empty"), ("e_mesh", "mesh")])
    out_dir = str(tmp_path / "out")
    out, status, left = run_tool(scenes, "-o", out_dir, "-w", "1", "--script-nodes")
    assert status == 1 and left == [], out
    assert rows(out) == {"a_good.ma": (1, "exported"), "b_flaky.ma": (2, "exported"),
                         "c_skeleton.ma": (1, "exported"), "d_empty.ma": (1, "failed"),
                         "e_mesh.ma": (1, "failed")}
    assert "failed: d_empty.ma: nothing to export" in out
    assert "failed: e_mesh.ma: no skeleton to export (the scene has only meshes)" in out
    assert os.path.exists(os.path.join(out_dir, "c_skeleton_main_v1.fbx"))
    log = read_log(out_dir)
    assert "-- attempt 1 failed: crashed (exit status 5); trying again on a new console" in log
    assert re.search(r"== .*c_skeleton\.ma: exported frames 1 to 24, skeleton only \(no mesh\)", log)

    # Without retries the same crash fails the scene at its first attempt.
    os.remove(marker)
    os.remove(os.path.join(out_dir, "b_flaky_main_v1.fbx"))
    out, status, left = run_tool(scenes, "-o", out_dir, "-w", "1", "--retries", "0", "--script-nodes")
    assert status == 1 and left == [], out
    assert rows(out)["b_flaky.ma"] == (1, "failed")
    assert rows(out)["a_good.ma"] == (1, "skipped")
    assert "failed: b_flaky.ma: crashed (exit status 5)" in out


@pytest.mark.parametrize("per_console, startups", [(2, 3), (0, 1)])
def test_a_console_is_replaced_after_its_number_of_scenes(tmp_path, per_console, startups):
    scenes = write_scenes(str(tmp_path / "in"), [("s%d" % i, "good") for i in range(5)])
    out_dir = str(tmp_path / "out")
    out, status, left = run_tool(scenes, "-o", out_dir, "-w", "1", "--scenes-per-console", str(per_console))
    assert status == 0 and left == [], out
    assert "5 exported, 0 skipped, 0 failed" in out
    log = read_log(out_dir)
    pids = console_pids(log)
    assert len(pids) == len(set(pids)) == startups
    if per_console:
        assert log.count("ended after 2 scenes") == 2 and log.count("ended after 1 scenes") == 1
    assert not any(alive(pid) for pid in pids)


@pytest.mark.parametrize("signal_number, exit_status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_ctrl_c_ends_the_consoles_prints_what_was_done_and_exits_130(tmp_path, signal_number, exit_status):
    scenes = write_scenes(str(tmp_path / "in"), [("a", "good"), ("b", HANG), ("c", HANG), ("d", "good"),
                                                 ("e", "good")])
    out_dir = str(tmp_path / "out")
    tool = Tool(scenes, "-o", out_dir, "-w", "2", "--timeout", "120", "--script-nodes")
    # Both workers are inside a scene that never returns.
    wait_until(lambda: re.search(r"running 2: worker \d [bc]\.ma, worker \d [bc]\.ma", tool.out), timeout=60)
    log = read_log(out_dir)
    pids = console_pids(log)
    assert len(pids) == 2 and all(alive(pid) for pid in pids)
    tool.process.send_signal(signal_number)
    start = time.monotonic()
    out, status, left = tool.wait(timeout=60)
    assert status == exit_status, out
    assert time.monotonic() - start < 20
    assert left == [] and not any(alive(pid) for pid in pids)
    summary = rows(out)
    assert summary["a.ma"] == (1, "exported")
    assert summary["b.ma"] == (1, "interrupted") and summary["c.ma"] == (1, "interrupted")
    assert summary["d.ma"] == summary["e.ma"] == (0, "not run")
    assert "1 exported, 0 skipped, 0 failed, 2 interrupted, 2 not run" in out
    assert "log: " in out
