import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDINS = os.path.join(ROOT, "standins")
SRC = os.path.join(ROOT, "src")

# Off Windows and without Maya the simulated host stands in for winreg, maya and friends.
if os.name != "nt" and STANDINS not in sys.path:
    sys.path.append(STANDINS)


@pytest.fixture
def python_child_script(tmp_path):
    """Write a Python script to a file and return the file's path."""

    def write(text, name="child.py"):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def empty_registry():
    """The simulated registry, empty for the test and emptied again after it."""
    import winreg

    winreg.clear()
    yield winreg
    winreg.clear()


@pytest.fixture
def maya():
    """The simulated Maya, started stand-alone with an empty scene; the open scene's module."""
    from maya import scene, standalone

    scene.stop()
    standalone.initialize(name="python")
    yield scene
    scene.stop()
