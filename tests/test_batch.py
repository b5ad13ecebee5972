"""The batch FBX export tool end to end, on the simulated host."""
import io
import os
import re
import subprocess
import sys
import threading

import pytest

from conftest import ROOT
from helpers import wait_until

if os.name == "nt":
    pytest.skip("the simulated Maya installation is for hosts without Maya", allow_module_level=True)

from vornik_batch.cli import Progress  # noqa: E402
from vornik_batch.samples import write_samples  # noqa: E402


class Tool:
    """The tool running as a child in a session of its own, its output read as it comes."""

    def __init__(self, *args, env=None):
        environ = dict(os.environ)
        environ.pop("VORNIK_SIMULATED_REGISTRY", None)
        environ.update(env or {})
        self.process = subprocess.Popen([sys.executable, "-m", "vornik_batch"] + list(args), cwd=ROOT,
                                        env=environ, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(iter(self.process.stdout.readline, "")),
                                       daemon=True)
        self.reader.start()

    @property
    def out(self):
        return "".join(self.lines)

    def wait(self, timeout=300):
        """Exit status, output and the processes of the tool's session still alive afterwards."""
        try:
            self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        self.reader.join(timeout=10)
        # A child the tool has ended may still be tearing down for a moment (an empty command
        # line); one that is still there after the deadline was left running.
        try:
            wait_until(lambda: not session_members(self.process.pid), timeout=10)
        except AssertionError:
            pass
        return self.out, self.process.returncode, session_members(self.process.pid)


def run_tool(*args, timeout=300, env=None):
    """Run the tool; its output, exit status and the processes of its session left alive."""
    return Tool(*args, env=env).wait(timeout)


def console_pids(log):
    """The pids of the consoles the log says were started."""
    return [int(pid) for pid in re.findall(r"console \d+ started in [\d.]+ s: .* \(pid (\d+)\)", log)]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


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
    out, status, left = run_tool(scenes, "-o", str(out_dir), "-w", "2", "--form", "{Project}_{Scene}_v{Version}.fbx",
                                 "--set", "Project=PRJ", "--version", "7", "--frames", "1:12")
    assert status == 1, out
    assert left == []
    assert re.search(r"failed: shot010\.ma: could not be opened: .*shot010\.ma", out), out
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
    for name in ("shot020", "shot030", "shot040"):
        assert re.search(r"== .*%s\.ma: exported frames 1 to 12 \(attempts 1; worker \d on " % name, log)
    assert "[Console Log] RESULT" in log and "Current JobQueue Size = " in log
    assert "Current JobQueue Size = " not in out  # the manager's sizes go to the log
    assert len(console_pids(log)) == 2 and not any(alive(pid) for pid in console_pids(log))

    # A second run skips what exists and still reports the broken scene.
    out, status, left = run_tool(scenes, "-o", str(out_dir), "-w", "2", "--form", "{Project}_{Scene}_v{Version}.fbx",
                                 "--set", "Project=PRJ", "--version", "7", "--no-check")
    assert status == 1 and left == []
    assert "0 exported, 3 skipped, 1 failed" in out


def test_twenty_sample_scenes_on_four_workers_with_four_consoles(tmp_path):
    out_dir = tmp_path / "out"
    out, status, left = run_tool("-o", str(out_dir), "-w", "4", "--samples", "20", "--no-gimbal")
    assert status == 0, out
    assert left == []
    assert "20 exported, 0 skipped, 0 failed" in out
    names = sorted(p.name for p in out_dir.iterdir() if p.suffix == ".fbx")
    assert names == sorted("shot%03d_main_v1.fbx" % (10 * i) for i in range(1, 21))
    assert out.count("[20/20]") == 1 and re.search(r"running [1-4]: worker [1-4] shot\d+\.ma", out)
    log = (out_dir / "vornik_batch.log").read_text(encoding="utf-8")
    # Four start-ups for twenty scenes, and four long jobs on the manager, not twenty: the
    # workers take their scenes from the shared queue without waiting for a dispatch pass.
    assert len(set(console_pids(log))) == 4
    assert "Current DoneQueue Size = 4" in log and "Current DoneQueue Size = 5" not in log


def test_a_local_dask_cluster_exports_the_same_files(tmp_path):
    pytest.importorskip("distributed")
    scenes = write_samples(str(tmp_path / "in"), count=4, broken=1)
    outputs = {}
    for mode, extra in (("local", []), ("cluster", ["--local-cluster", "2"])):
        out_dir = tmp_path / mode
        out, status, left = run_tool(scenes, "-o", str(out_dir), "-w", "2", "--no-check", *extra)
        assert status == 1 and left == [], out
        assert "3 exported, 0 skipped, 1 failed" in out
        outputs[mode] = sorted(p.name for p in out_dir.iterdir() if p.suffix == ".fbx")
        log = (out_dir / "vornik_batch.log").read_text(encoding="utf-8")
        assert console_pids(log) and not any(alive(pid) for pid in console_pids(log))
    assert outputs["local"] == ["shot020_main_v1.fbx", "shot030_main_v1.fbx", "shot040_main_v1.fbx"]
    assert outputs["cluster"] == outputs["local"]
    # Each Dask worker process keeps one console across its scenes (none of them crashed).
    started_by = re.findall(r"-- worker process (\d+) console (\d+) started", log)
    assert started_by and all(number == "1" for _, number in started_by)
    assert len(started_by) == len(set(started_by)) <= 2


@pytest.mark.parametrize("args, message", [
    (["--frames", "10"], "--frames takes FIRST:LAST"),
    (["--frames", "10:1"], "the last frame comes before the first"),
    (["--workers", "0"], "--workers must be at least 1"),
    (["--set", "novalue"], "--set takes NAME=VALUE"),
    (["--form", "{Shot}.fbx"], "the naming form uses {Shot}, which has no value"),
    (["--form", "fixed.fbx"], "the same file name to several scenes"),
    (["/no/such/folder"], "no such scene folder"),
    (["--local-cluster", "0"], "--local-cluster must be at least 1"),
    (["--timeout", "0"], "must be more than 0 seconds"),
    (["--maya", "/bin/false"], "error: the Maya interpreter did not start: /bin/false (Maya did not start: crashed"),
    (["--maya", "/no/such/mayapy"], "error: the Maya interpreter did not start: /no/such/mayapy"),
    (["--retries", "-1"], "--retries must be 0 or more"),
    (["--scenes-per-console", "-2"], "--scenes-per-console must be 0 (never) or more"),
    (["--cluster", "tcp://127.0.0.1:1", "--local-cluster", "2"], "not allowed with argument"),
])
def test_bad_arguments_are_refused(tmp_path, args, message):
    out, status, left = run_tool("-o", str(tmp_path / "out"), *args)
    assert status != 0 and message in out and left == []


def test_progress_is_one_line_in_a_terminal_and_plain_lines_elsewhere():
    class Record:
        def __init__(self, status, scene="/s/shot.ma"):
            self.Status, self.Scene = status, scene

    class Lane:
        def __init__(self, name, current=None):
            self.Name, self.current = name, current

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for stream, tty in ((io.StringIO(), False), (Terminal(), True)):
        p = Progress(3, stream)
        records = [Record("running", "/s/a.ma"), Record("queued"), Record("queued")]
        p.show(records, [Lane("worker 1", records[0]), Lane("worker 2")])
        records = [Record("exported"), Record("failed"), Record("running", "/s/c.ma")]
        p.show(records, [Lane("worker 1"), Lane("worker 2", records[2])])
        p.show(records, [Lane("worker 1"), Lane("worker 2", records[2])])  # unchanged: not shown again
        p.end()
        lines = ["[0/3] done 0, failed 0, running 1: worker 1 a.ma", "[2/3] done 1, failed 1, running 1: worker 2 c.ma"]
        if tty:
            assert stream.getvalue() == "".join("\r\x1b[K" + line for line in lines) + "\n"
        else:
            assert stream.getvalue() == "".join(line + "\n" for line in lines)
