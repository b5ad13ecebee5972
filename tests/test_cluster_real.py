"""The batch tool on a real Dask cluster, started as a studio starts its farm: `dask scheduler` and
two `dask worker` processes on the loopback interface, each from a fresh environment that has only
`pip install "vornik[cluster]"`, no source tree and no PYTHONPATH. Every process started here runs in
a session of its own and is killed, with all its children, when its test ends."""
import json
import os
import signal
import socket
import subprocess
import time

import pytest

import installed
from helpers import wait_until

pytestmark = [pytest.mark.skipif(os.name == "nt", reason="the simulated host is for hosts without Windows"),
              installed.not_under_sanitizer]


@pytest.fixture(scope="module")
def bin_dir():
    pytest.importorskip("distributed")
    return installed.venv()


class Farm:
    """The processes of one test: started in sessions of their own, killed at the end."""

    def __init__(self, bin_dir, folder):
        self.bin_dir, self.folder, self.processes = bin_dir, folder, []

    def start(self, *args, env=None):
        log = open(os.path.join(self.folder, "%s-%d.log" % (args[0], len(self.processes))), "w")
        process = subprocess.Popen([os.path.join(self.bin_dir, args[0])] + list(args[1:]), cwd=self.folder,
                                   env=env or installed.clean_env(), stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        self.processes.append(process)
        return process

    def scheduler(self):
        """Start a scheduler on a free loopback port; return its address once it serves."""
        info = os.path.join(self.folder, "scheduler.json")
        self.start("dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                   "--scheduler-file", info)
        wait_until(lambda: os.path.exists(info) and os.path.getsize(info) > 0, timeout=60)
        return json.load(open(info))["address"]

    def workers(self, address, count, env=None):
        for _ in range(count):
            self.start("dask", "worker", address, "--nthreads", "1", "--nworkers", "1", "--host", "127.0.0.1",
                       "--no-dashboard", env=env)

    def kill(self):
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(timeout=30)

    def logs(self):
        text = []
        for name in sorted(os.listdir(self.folder)):
            if name.endswith(".log"):
                with open(os.path.join(self.folder, name), errors="replace") as f:
                    text.append("== %s\n%s" % (name, f.read()[-3000:]))
        return "\n".join(text)


@pytest.fixture
def farm(bin_dir, tmp_path):
    folder = tmp_path / "farm"
    folder.mkdir()
    farm = Farm(bin_dir, str(folder))
    yield farm
    farm.kill()


@pytest.fixture
def scenes(tmp_path):
    from vornik_batch.samples import write_samples  # the simulated scene model of this checkout
    return write_samples(str(tmp_path / "in"), count=4)


def batch(farm, *args, env=None, timeout=300):
    """Run the installed tool; returns (exit status, output, seconds)."""
    started = time.monotonic()
    done = subprocess.run([os.path.join(farm.bin_dir, "vornik-batch")] + list(args), cwd=farm.folder,
                          env=env or installed.clean_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, text=True, timeout=timeout)
    return done.returncode, done.stdout, time.monotonic() - started


def check_exported_file(path):
    """An exported file is there and holds something. (The independent reader's read-back of
    each output joins this check.)"""
    assert os.path.getsize(path) > 0, path


def test_a_scheduler_and_two_workers_export_the_scenes(farm, scenes, tmp_path):
    address = farm.scheduler()
    farm.workers(address, 2)
    status, out, _ = batch(farm, scenes, "-o", str(tmp_path / "out"), "--cluster", address, "-w", "4")
    assert status == 0 and "4 exported, 0 skipped, 0 failed" in out, out + farm.logs()
    rows = [line for line in out.splitlines() if line.startswith("shot")]
    assert len(rows) == 4 and all(socket.gethostname() in row and "simulated Maya 2018" in row for row in rows), out
    for name in ("shot010", "shot020", "shot030", "shot040"):
        check_exported_file(str(tmp_path / "out" / (name + "_main_v1.fbx")))


def test_a_worker_without_maya_fails_each_scene_naming_its_machine(farm, scenes, tmp_path):
    """The tool runs on a real Maya (a registered installation whose mayapy is no simulated one);
    the workers have no Maya, and must neither crash on the missing registry nor fall back to the
    simulated host."""
    import winreg  # the simulated registry of the checkout, to register the tool's Maya

    simulated = installed_simulated_maya(farm, tmp_path)
    real = tmp_path / "Autodesk" / "Maya2018"
    (real / "bin").mkdir(parents=True)
    mayapy = real / "bin" / "mayapy.exe"
    mayapy.write_text("#!/bin/sh\nexec %s \"$@\"\n" % simulated)  # starts like Maya's own interpreter
    mayapy.chmod(0o755)
    winreg.clear()
    try:
        key = winreg.CreateKey(winreg.HKEY_LOCAL_MACHINE, "SOFTWARE\\Autodesk\\Maya\\2018\\Setup\\InstallPath")
        winreg.SetValueEx(key, "MAYA_INSTALL_LOCATION", 0, winreg.REG_SZ, str(real) + "/")
        registry = str(tmp_path / "registry.json")
        winreg.save(registry)
    finally:
        winreg.clear()

    address = farm.scheduler()
    farm.workers(address, 2)
    status, out, _ = batch(farm, scenes, "-o", str(tmp_path / "out"), "--cluster", address,
                           env=installed.clean_env(VORNIK_SIMULATED_REGISTRY=registry))
    assert status == 1 and "0 exported, 0 skipped, 4 failed" in out, out + farm.logs()
    assert "Maya interpreter: %s\n" % mayapy in out  # the tool's own Maya is the real one
    message = "Maya 2018 is not installed on %s" % socket.gethostname()
    assert out.count("failed: shot0") == 4 and out.count(message) == 4, out
    assert "ModuleNotFoundError" not in out and "simulated" not in out, out
    assert not list((tmp_path / "out").glob("*.fbx"))


def installed_simulated_maya(farm, tmp_path):
    """A simulated Maya made by the installed package: its interpreter's path."""
    code = ("import sys; from vornik_batch import hostenv; "
            "m = hostenv.load_simulated_maya(); print(m.mayapy(m.install(sys.argv[1], 2018, register=False)))")
    done = subprocess.run([os.path.join(farm.bin_dir, "python"), "-c", code, str(tmp_path / "simulated")],
                          cwd=farm.folder, env=installed.clean_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_a_cluster_without_workers_gives_up_after_the_connect_timeout(farm, scenes, tmp_path):
    address = farm.scheduler()
    status, out, seconds = batch(farm, scenes, "-o", str(tmp_path / "out"), "--cluster", address,
                                 "--connect-timeout", "3")
    assert status == 2, out
    assert "waiting for workers to connect to the Dask scheduler at %s" % address in out, out
    assert "error: no worker connected to the Dask scheduler at %s within 3 s" % address in out, out
    assert 3 <= seconds < 60, seconds


def test_a_scheduler_that_is_not_there_is_reported(farm, scenes, tmp_path):
    with socket.socket() as probe:  # a loopback port that nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    address = "tcp://127.0.0.1:%d" % port
    status, out, seconds = batch(farm, scenes, "-o", str(tmp_path / "out"), "--cluster", address,
                                 "--connect-timeout", "2")
    assert status == 2 and "error: cannot reach the Dask scheduler at %s" % address in out, out
    assert seconds < 60
