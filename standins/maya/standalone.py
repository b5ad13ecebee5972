"""The simulated `maya.standalone`: starts and stops Maya inside the current interpreter."""
from maya import scene as _scene


def initialize(name="python"):
    """Start Maya with an empty scene; a second call changes nothing, as in Maya."""
    if not isinstance(name, str):
        raise TypeError("initialize: name must be a string")
    _scene.start()


def uninitialize():
    _scene.stop()
