"""Sample scenes for the simulated host: skeletons with a rotation flip, a model, references."""
import os


def write_samples(folder, count=6, broken=0):
    """Write `count` sample scenes (and the prop scenes they reference) under `folder`; the
    first `broken` of them are not scene files at all. Returns the scene folder."""
    from maya.scene import Scene, keys_with_flip  # the simulated Maya's scene model

    scenes = os.path.join(folder, "scenes")
    props = os.path.join(folder, "props")
    os.makedirs(scenes, exist_ok=True)
    os.makedirs(props, exist_ok=True)

    prop = Scene()
    prop.playback(1, 24)
    prop.transform("crate")
    prop.mesh("crateGeo", parent="crate")
    prop_path = os.path.join(props, "crate.ma")
    prop.save(prop_path)

    for index in range(count):
        path = os.path.join(scenes, "shot%03d.ma" % ((index + 1) * 10))
        if index < broken:
            with open(path, "w", encoding="utf-8") as f:
                f.write("this is not a scene\n")
            continue
        scene = Scene()
        last = 24 + 4 * (index % 3)
        scene.playback(1, last)
        scene.joint_chain(["hip", "spine", "neck", "head"])
        scene.key("spine", "rotateX", keys_with_flip(1, last, at=6 + index % 5))
        scene.key("hip", "translateY", [[1.0, 0.0], [float(last), 10.0 + index]])
        scene.mesh("body")
        if index % 2:
            scene.reference(prop_path, namespace="crate")
        scene.save(path)
    return scenes
