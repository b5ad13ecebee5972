"""The package as a user installs it: a wheel built by `pip wheel`, and a fresh virtual environment
(outside the checkout) with only that wheel and its `cluster` extra installed.

Both are built once per interpreter and kept under build/ while the files that go into the wheel
are unchanged, so running the suite again costs nothing; a change to any of them builds anew.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "cp%d%d" % sys.version_info[:2]
CACHE = os.path.join(ROOT, "build", "package-" + TAG)
INPUTS = ["pyproject.toml", "CMakeLists.txt", "README.md", "native", "src/vornik", "standins", "vornik_batch"]
BUILD_TIMEOUT = 1800

# The sanitizer run checks the native modules of the tree; a wheel build, pip and Dask under its
# preloaded runtime would check nothing of ours and cost minutes.
not_under_sanitizer = pytest.mark.skipif(bool(os.environ.get("VORNIK_SANITIZED")),
                                         reason="packaging is checked by the normal runs, not the sanitizer's")


def _files():
    for entry in INPUTS:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, names in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(names):
                if not name.endswith((".so", ".pyd", ".pyc")):
                    yield os.path.join(folder, name)


def source_digest():
    digest = hashlib.sha256()
    for path in _files():
        digest.update(os.path.relpath(path, ROOT).encode())
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()[:16]


def clean_env(**extra):
    """The environment of a process that knows nothing of the checkout."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VORNIK_SIMULATED_REGISTRY", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def _run(command, what):
    done = subprocess.run(command, cwd=CACHE, env=clean_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=BUILD_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError("%s failed (exit status %d):\n%s" % (what, done.returncode, done.stdout[-6000:]))


def wheel():
    """The wheel of the checkout as it is now, built with `pip wheel` (once)."""
    folder = os.path.join(CACHE, "wheel-" + source_digest())
    found = glob.glob(os.path.join(folder, "vornik-*.whl"))
    if found:
        return found[0]
    for old in glob.glob(os.path.join(CACHE, "wheel-*")):
        shutil.rmtree(old, ignore_errors=True)
    os.makedirs(folder)
    partial = folder + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    # A build folder of its own that outlives the wheel: a change rebuilds only what it touches.
    _run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--disable-pip-version-check", "-w", partial,
          "--config-settings=build-dir=" + os.path.join(CACHE, "cmake"), ROOT], "pip wheel")
    for built in glob.glob(os.path.join(partial, "*.whl")):
        shutil.move(built, folder)
    shutil.rmtree(partial, ignore_errors=True)
    return glob.glob(os.path.join(folder, "vornik-*.whl"))[0]


def venv():
    """A fresh virtual environment with `pip install "WHEEL[cluster]"` and nothing else of ours;
    returns its bin folder."""
    built = wheel()
    folder = os.path.join(CACHE, "venv-" + os.path.basename(os.path.dirname(built)))
    bin_dir = os.path.join(folder, "bin")
    if os.path.exists(os.path.join(folder, ".ready")):
        return bin_dir
    for old in glob.glob(os.path.join(CACHE, "venv-*")):
        shutil.rmtree(old, ignore_errors=True)
    base = getattr(sys, "_base_executable", None) or sys.executable
    _run([base, "-m", "venv", folder], "python -m venv")
    _run([os.path.join(bin_dir, "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
          built + "[cluster]"], "pip install vornik[cluster]")
    open(os.path.join(folder, ".ready"), "w").close()
    return bin_dir
