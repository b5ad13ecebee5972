"""The simulated `maya.standalone`: starts and stops Maya inside the current interpreter.

VORNIK_SIMULATED_MAYA_STARTUP (seconds, default 0) makes the first `initialize()` of an
interpreter take that long, as a real Maya's start-up does, so that benchmarks and tests can
show what start-ups cost a batch."""
import os
import time

from maya import scene as _scene


def initialize(name="python"):
    """Start Maya with an empty scene; a second call changes nothing, as in Maya."""
    if not isinstance(name, str):
        raise TypeError("initialize: name must be a string")
    if not _scene.initialized():
        time.sleep(float(os.environ.get("VORNIK_SIMULATED_MAYA_STARTUP") or 0))
    _scene.start()


def uninitialize():
    _scene.stop()
