"""The joints' rotation curves as Maya evaluates them, taken inside Maya before the export.

The gimbal solver bakes and filters the keys while it exports, so what the scene held before is
gone once the FBX file exists: this is the only moment to take it. The report draws these
curves beside the ones read back from the written file.

Runs inside Maya's interpreter: standard library only, Maya reached through the `cmds` passed in.
"""

ROTATIONS = ("rotateX", "rotateY", "rotateZ")
DIGITS = 4  # values are kept to 1/10000 of a degree: enough to plot and to compare, and small


def _frames(first, last):
    first, last = float(first), float(last)
    count = int((last - first) + 1e-9) + 1
    return [first + i for i in range(max(count, 0))]


def skeleton_joints(cmds, roots):
    """The given joints and every joint below them, in the scene's order."""
    roots = [roots] if isinstance(roots, str) else list(roots or [])
    found = set()
    for root in roots:
        if cmds.nodeType(root) == "joint":
            found.add(root)
        found.update(cmds.listRelatives(root, allDescendents=True, type="joint") or [])
    order = {name: i for i, name in enumerate(cmds.ls(type="joint") or [])}
    return sorted(found, key=lambda name: (order.get(name, len(order)), name))


def capture(cmds, roots, first, last):
    """{"frames": [f, ...], "joints": {joint: {attribute: {"keys": [t, ...], "values": [v, ...]}}}}

    For each joint below `roots` with keys on a rotation attribute: the times of its keys and its
    value on every frame from `first` to `last` (one value per entry of "frames"). Joints without
    rotation keys are left out."""
    frames = _frames(first, last)
    joints = {}
    for joint in skeleton_joints(cmds, roots):
        channels = {}
        for attribute in ROTATIONS:
            if not cmds.keyframe(joint, attribute=attribute, query=True, keyframeCount=True):
                continue
            times = cmds.keyframe(joint, attribute=attribute, query=True) or []
            plug = "%s.%s" % (joint, attribute)
            values = [round(float(cmds.getAttr(plug, time=frame)), DIGITS) for frame in frames]
            channels[attribute] = {"keys": [float(t) for t in times], "values": values}
        if channels:
            joints[joint] = channels
    return {"frames": frames, "joints": joints}
