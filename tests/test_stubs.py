"""The shipped stubs match the modules: mypy's stubtest, in a child process, on the eight native
modules (Scenekit and Envprobe imported with the simulated host on the path) and on the rest of
the package."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SRC, STANDINS
from installed import not_under_sanitizer

pytestmark = not_under_sanitizer

NATIVE = ["vornik.Process.Multiprocess.Taskpipe", "vornik.Maya.Scenepipe", "vornik.Application.console.Termhost",
          "vornik.Data.Lockbox", "vornik.Process.Thread.Jobyard", "vornik.Data.Filemold", "vornik.Maya.Scenekit",
          "vornik.Data.Envprobe"]


def stubtest(modules, tmp_path):
    pytest.importorskip("mypy")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, STANDINS]), MYPYPATH=SRC)
    env.pop("VORNIK_SIMULATED_REGISTRY", None)
    command = [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull] + modules
    # Its own cache folder: stubtest on several interpreters at once must not share one.
    done = subprocess.run(command, cwd=str(tmp_path), env=dict(env, MYPY_CACHE_DIR=str(tmp_path / "cache")),
                          capture_output=True, text=True, timeout=600)
    return done


def test_the_native_modules_and_the_package_match_their_stubs(tmp_path):
    """The eight native modules by name, and with them every other module of the package (the
    cluster workers need distributed to be imported)."""
    try:
        import distributed  # noqa: F401
        modules = ["vornik"]  # the whole package, the eight included
    except ImportError:
        modules = NATIVE
    done = stubtest(modules, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found" in done.stdout, done.stdout


def test_a_stub_that_disagrees_is_found(tmp_path):
    """The check can fail: a copy of the package whose Filemold stub takes an extra argument."""
    copy = tmp_path / "pkg"
    shutil.copytree(os.path.join(SRC, "vornik"), str(copy / "vornik"))
    stub = copy / "vornik" / "Data" / "Filemold.pyi"
    stub.write_text(stub.read_text().replace("def AnalyzeNamingForm(Form: str, /)",
                                             "def AnalyzeNamingForm(Form: str, Extra: int, /)"))
    env = dict(os.environ, PYTHONPATH=str(copy), MYPYPATH=str(copy), MYPY_CACHE_DIR=str(tmp_path / "cache"))
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull,
                           "vornik.Data.Filemold"], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 1 and "vornik.Data.Filemold.AnalyzeNamingForm is inconsistent" in done.stdout, \
        done.stdout + done.stderr
