"""The simulated Autodesk Maya for hosts without it: `standalone`, `cmds` and `mel` over the
scene model of `maya.scene` (which also documents the scene and exported FBX file formats)."""
