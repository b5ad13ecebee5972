"""The simulated `pymel.core`: the few conveniences tools use, answered by `maya.cmds`."""
from maya import cmds


def ls(*args, **kwargs):
    return cmds.ls(*args, **kwargs)


def select(*args, **kwargs):
    return cmds.select(*args, **kwargs)


def selected():
    """The selected names, in selection order."""
    return cmds.ls(sl=True)


def sceneName():
    return cmds.file(q=True, sn=True)


def openFile(path, force=False):
    return cmds.file(path, o=True, force=force)
