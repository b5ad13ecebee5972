"""The batch FBX export tool end to end, on the simulated host."""
import io
import os
import subprocess
import sys

import pytest

from conftest import ROOT
from helpers import wait_until

if os.name == "nt":
    pytest.skip("the simulated Maya installation is for hosts without Maya", allow_module_level=True)

from vornik_batch.cli import Progress  # noqa: E402
from vornik_batch.samples import write_samples  # noqa: E402


def run_tool(*args, timeout=300):
    """Run the tool in a session of its own; return its output, exit status and the processes
    of that session still alive afterwards."""
    env = dict(os.environ)
    env.pop("VORNIK_SIMULATED_REGISTRY", None)
    process = subprocess.Popen([sys.executable, "-m", "vornik_batch"] + list(args), cwd=ROOT, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    out, _ = process.communicate(timeout=timeout)
    # A child the tool has ended may still be tearing down for a moment (an empty command line);
    # one that is still there after the deadline was left running.
    try:
        wait_until(lambda: not session_members(process.pid), timeout=10)
    except AssertionError:
        pass
    return out, process.returncode, session_members(process.pid)


def session_members(sid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":  # fields[3]: the session id
            members.append(int(entry))
    return members


def exported(path):
    from maya.scene import read_export
    return read_export(path)


def test_a_folder_with_a_broken_scene(tmp_path):
    scenes = write_samples(str(tmp_path / "in"), count=4, broken=1)
    out_dir = tmp_path / "out"
    out, status, alive = run_tool(scenes, "-o", str(out_dir), "-w", "2", "--form", "{Project}_{Scene}_v{Version}.fbx",
                                  "--set", "Project=PRJ", "--version", "7", "--frames", "1:12")
    assert status == 1, out
    assert alive == []
    assert "failed: shot010.ma: the scene could not be opened" in out
    assert "3 exported, 0 skipped, 1 failed" in out
    names = sorted(p.name for p in out_dir.iterdir() if p.suffix == ".fbx")
    assert names == ["PRJ_shot020_v7.fbx", "PRJ_shot030_v7.fbx", "PRJ_shot040_v7.fbx"]
    for name in names:
        fbx = exported(str(out_dir / name))
        assert [n["name"] for n in fbx["nodes"] if n["type"] == "joint"] == ["hip", "spine", "neck", "head"]
        assert "body" in [n["name"] for n in fbx["nodes"]]
        assert fbx["time_span"] == [1.0, 12.0]
        rotate = [v for _, v in fbx["animation"]["spine"]["rotateX"]]
        assert len(rotate) == 12 and all(abs(b - a) <= 180 for a, b in zip(rotate, rotate[1:]))
    log = (out_dir / "vornik_batch.log").read_text(encoding="utf-8")
    assert "[Console Log] RESULT" in log and "Current JobQueue Size = " in log
    assert "Current JobQueue Size = " not in out  # the manager's sizes go to the log

    # A second run skips what exists and still reports the broken scene.
    out, status, alive = run_tool(scenes, "-o", str(out_dir), "-w", "2", "--form", "{Project}_{Scene}_v{Version}.fbx",
                                  "--set", "Project=PRJ", "--version", "7", "--no-check")
    assert status == 1 and alive == []
    assert "0 exported, 3 skipped, 1 failed" in out


def test_twenty_sample_scenes_on_four_workers(tmp_path):
    out_dir = tmp_path / "out"
    out, status, alive = run_tool("-o", str(out_dir), "-w", "4", "--samples", "20", "--no-gimbal")
    assert status == 0, out
    assert alive == []
    assert "20 exported, 0 skipped, 0 failed" in out
    names = sorted(p.name for p in out_dir.iterdir() if p.suffix == ".fbx")
    assert names == sorted("shot%03d_main_v1.fbx" % (10 * i) for i in range(1, 21))
    assert out.count("[20/20]") == 1 and "running 4" in out


def test_a_local_dask_cluster_exports_the_same_files(tmp_path):
    pytest.importorskip("distributed")
    scenes = write_samples(str(tmp_path / "in"), count=4, broken=1)
    outputs = {}
    for mode, extra in (("local", []), ("cluster", ["--local-cluster", "2"])):
        out_dir = tmp_path / mode
        out, status, alive = run_tool(scenes, "-o", str(out_dir), "-w", "2", "--no-check", *extra)
        assert status == 1 and alive == [], out
        assert "3 exported, 0 skipped, 1 failed" in out
        outputs[mode] = {p.name: exported(str(p)) for p in out_dir.iterdir() if p.suffix == ".fbx"}
    assert sorted(outputs["local"]) == ["shot020_main_v1.fbx", "shot030_main_v1.fbx", "shot040_main_v1.fbx"]
    assert outputs["cluster"] == outputs["local"]


@pytest.mark.parametrize("args, message", [
    (["--frames", "10"], "--frames takes FIRST:LAST"),
    (["--frames", "10:1"], "the last frame comes before the first"),
    (["--workers", "0"], "--workers must be at least 1"),
    (["--set", "novalue"], "--set takes NAME=VALUE"),
    (["--form", "{Shot}.fbx"], "the naming form uses {Shot}, which has no value"),
    (["--form", "fixed.fbx"], "the same file name to several scenes"),
    (["/no/such/folder"], "no such scene folder"),
    (["--local-cluster", "0"], "--local-cluster must be at least 1"),
    (["--cluster", "tcp://127.0.0.1:1", "--local-cluster", "2"], "not allowed with argument"),
])
def test_bad_arguments_are_refused(tmp_path, args, message):
    out, status, alive = run_tool("-o", str(tmp_path / "out"), *args)
    assert status != 0 and message in out and alive == []


def test_progress_is_one_line_in_a_terminal_and_plain_lines_elsewhere():
    class Job:
        def __init__(self, status):
            self.Status = status

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for stream, tty in ((io.StringIO(), False), (Terminal(), True)):
        p = Progress(3, stream)
        p.show([Job("queued"), Job("queued"), Job("queued")], 1)
        p.show([Job("exported"), Job("failed"), Job("queued")], 1)
        p.show([Job("exported"), Job("failed"), Job("queued")], 1)  # unchanged: not shown again
        p.end()
        text = stream.getvalue()
        if tty:
            assert text == "\r\x1b[K[0/3] done 0, failed 0, running 1\r\x1b[K[2/3] done 1, failed 1, running 1\n"
        else:
            assert text == "[0/3] done 0, failed 0, running 1\n[2/3] done 1, failed 1, running 1\n"
