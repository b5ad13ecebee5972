"""The simulated pymel: `pymel.core` over the simulated `maya.cmds`."""
