"""What `pip wheel .` and `pip install ".[cluster]"` give a user: the library, the batch tool as a
console script and as `python -m vornik_batch`, the stubs, and the simulated host inside the
package's own folder, never as top-level modules that a real Maya would import instead of its own."""
import os
import subprocess
import sys
import zipfile

import pytest

import installed

pytestmark = [pytest.mark.skipif(os.name == "nt", reason="the simulated host is for hosts without Windows"),
              installed.not_under_sanitizer]

NATIVE = ["Process/Multiprocess/Taskpipe", "Maya/Scenepipe", "Application/console/Termhost", "Data/Lockbox",
          "Process/Thread/Jobyard", "Data/Filemold", "Maya/Scenekit", "Data/Envprobe"]
SHADOWING = {"maya", "pymel", "orvel", "winreg", "simulated_maya"}


@pytest.fixture(scope="module")
def wheel_files():
    with zipfile.ZipFile(installed.wheel()) as wheel:
        return wheel.namelist()


@pytest.fixture(scope="module")
def bin_dir():
    return installed.venv()


def test_the_wheel_holds_the_package_the_tool_the_stubs_and_the_simulated_host(wheel_files):
    names = set(wheel_files)
    tops = {name.split("/")[0] for name in names}
    assert tops == {"vornik", "vornik_batch", "vornik-0.1.0.dist-info"}, tops
    assert not SHADOWING & {os.path.splitext(top)[0] for top in tops}
    tag = "cpython-%d%d" % sys.version_info[:2]
    for module in NATIVE:
        assert [n for n in names if n.startswith("vornik/%s." % module) and n.endswith(".so")] and \
            all(tag in n for n in names if n.startswith("vornik/%s." % module) and n.endswith(".so")), module
        assert "vornik/%s.pyi" % module in names
    for name in ("vornik/py.typed", "vornik/Process/Thread/ClusterWorker.pyi", "vornik_batch/__main__.py",
                 "vornik_batch/presets/anim.fbxexportpreset", "vornik/_standins/simulated_maya.py",
                 "vornik/_standins/winreg.py", "vornik/_standins/maya/cmds.py", "vornik/_standins/pymel/core.py",
                 "vornik/_standins/orvel/internal/mayaTaskServer.py"):
        assert name in names, name
    assert not [n for n in names if n.endswith((".cpp", ".pyc")) or "/tests/" in n or "__pycache__" in n]
    entry_points = [n for n in names if n.endswith("entry_points.txt")]
    with zipfile.ZipFile(installed.wheel()) as wheel:
        text = wheel.read(entry_points[0]).decode()
        metadata = wheel.read("vornik-0.1.0.dist-info/METADATA").decode()
    assert "vornik-batch = vornik_batch.cli:main" in text
    assert "Provides-Extra: cluster" in metadata and "extra == \"cluster\"" in metadata
    assert "Provides-Extra: report" in metadata and "extra == \"report\"" in metadata


def run(bin_dir, args, tmp_path, timeout=300, **env):
    """Run a program of the fresh environment outside the checkout, with no search path of ours."""
    done = subprocess.run(args[:1] and [os.path.join(bin_dir, args[0])] + args[1:], cwd=str(tmp_path),
                          env=installed.clean_env(**env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout


def test_the_installed_tool_starts_both_ways_and_shadows_nothing(bin_dir, tmp_path):
    status, out = run(bin_dir, ["vornik-batch", "--help"], tmp_path)
    assert status == 0 and out.startswith("usage: vornik-batch ") and "--cluster ADDRESS" in out \
        and "--connect-timeout" in out, out
    status, out = run(bin_dir, ["python", "-m", "vornik_batch", "--help"], tmp_path)
    assert status == 0 and out.startswith("usage: python -m vornik_batch ") and "--local-cluster" in out, out
    probe = ("import importlib.util as u, vornik, vornik_batch, vornik.Data.Filemold as F; "
             "print([n for n in %r if u.find_spec(n)]); print(vornik.__file__); print(F.AnalyzeNamingForm('{A}_x'))"
             % sorted(SHADOWING))
    status, out = run(bin_dir, ["python", "-c", probe], tmp_path)
    lines = out.splitlines()
    assert status == 0 and lines[0] == "[]", out
    assert lines[1].startswith(os.path.dirname(bin_dir)) and lines[2] == "({1: 'A'}, ['', '{A}', '_x'])", out


def test_the_installed_tool_exports_on_its_simulated_host(bin_dir, tmp_path):
    status, out = run(bin_dir, ["vornik-batch", "-o", "out", "--samples", "2"], tmp_path)
    assert status == 0 and "2 exported, 0 skipped, 0 failed" in out, out
    assert out.count("simulated Maya 2018") == 2, out
    for name in ("shot010_main_v1.fbx", "shot020_main_v1.fbx"):
        assert (tmp_path / "out" / name).stat().st_size > 0
    # Its simulated mayapy runs the installed package with the stand-ins from inside it.
    mayapy = [line for line in out.splitlines() if line.startswith("Maya interpreter:")]
    assert mayapy and "(simulated)" in mayapy[0], out
