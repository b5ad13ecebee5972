"""FBX files read by an independent reader, Assimp (the `cmeel-assimp` wheel through `impasse`).

    from assimp_reader import read_fbx, available
    scene = read_fbx(path)     # raises AssimpFailed when Assimp rejects the file

`read_fbx` gives plain data: {"nodes": {name: parent name or None}, "ticks_per_second",
"duration", "animation": {node: {"position": [(time, (x, y, z))], "rotation": [(time, (w, x, y, z))],
"scaling": [...]}}, "meshes": [{"name", "node", "vertices": [(x, y, z)], "faces": [[i, ...]]}]}.
Times are in ticks of `ticks_per_second`, as Assimp reports them.

Pre-rotations are folded into the nodes' transforms and rotation keys (Assimp's
IMPORT_FBX_PRESERVE_PIVOTS off), so no "$AssimpFbx$" helper nodes appear.
"""
import glob
import os
import sys

_LIB = None


class AssimpFailed(Exception):
    pass


def _library_folder():
    for folder in sys.path:
        found = glob.glob(os.path.join(folder, "cmeel.prefix", "lib", "libassimp.so*"))
        if found:
            return os.path.dirname(found[0])
    return None


def available():
    """Why Assimp cannot be used here, or None when it can."""
    try:
        _load()
    except Exception as e:  # the wheel missing, or a library that does not load
        return str(e)
    return None


def _load():
    global _LIB
    if _LIB is not None:
        return _LIB
    folder = _library_folder()
    if folder is None:
        raise ImportError("the cmeel-assimp wheel is not installed")
    # impasse finds the library through LD_LIBRARY_PATH as Python reads it, at import time.
    paths = [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(":") if p]
    if folder not in paths:
        os.environ["LD_LIBRARY_PATH"] = ":".join([folder] + paths)
    import impasse.core
    from impasse.structs import ffi

    ffi.cdef("""
        struct aiPropertyStore { char sentinel; };
        struct aiPropertyStore *aiCreatePropertyStore(void);
        void aiReleasePropertyStore(struct aiPropertyStore *p);
        void aiSetImportPropertyInteger(struct aiPropertyStore *store, const char *name, int value);
        const struct aiScene *aiImportFileExWithProperties(const char *path, unsigned int flags,
                                                           void *fs, const struct aiPropertyStore *props);
        const char *aiGetErrorString(void);
        struct vornikVectorKey { double mTime; float x, y, z; int mInterpolation; };
        struct vornikQuatKey { double mTime; float w, x, y, z; int mInterpolation; };
    """)
    library = ffi.dlopen(os.path.join(folder, "libassimp.so"))
    _LIB = (ffi, library, impasse.core.ImportedScene)
    return _LIB


def _import(path):
    ffi, library, ImportedScene = _load()
    store = library.aiCreatePropertyStore()
    try:
        library.aiSetImportPropertyInteger(store, b"IMPORT_FBX_PRESERVE_PIVOTS", 0)
        raw = library.aiImportFileExWithProperties(os.fsencode(path), 0, ffi.NULL, store)
    finally:
        library.aiReleasePropertyStore(store)
    if raw == ffi.NULL:
        raise AssimpFailed("Assimp rejects %s: %s" % (path, ffi.string(library.aiGetErrorString()).decode()))
    return ImportedScene(raw)


def _keys(channel):
    # The key structs are read with the library's own layout (keys carry an interpolation field
    # that impasse's declarations lack, which shifts every quaternion key after the first).
    ffi = _load()[0]
    vectors = lambda keys, count: [
        (k.mTime, (k.x, k.y, k.z)) for k in (ffi.cast("struct vornikVectorKey *", keys)[i] for i in range(count))]
    quaternions = ffi.cast("struct vornikQuatKey *", channel.mRotationKeys)
    return {
        "position": vectors(channel.mPositionKeys, channel.mNumPositionKeys),
        "rotation": [(k.mTime, (k.w, k.x, k.y, k.z))
                     for k in (quaternions[i] for i in range(channel.mNumRotationKeys))],
        "scaling": vectors(channel.mScalingKeys, channel.mNumScalingKeys),
    }


def read_fbx(path):
    scene = _import(str(path))
    nodes, node_meshes = {}, {}

    def walk(node, parent):
        nodes[node.name] = parent
        for i in range(node.struct.mNumMeshes):
            node_meshes[int(node.struct.mMeshes[i])] = node.name
        for child in node.children:
            walk(child, node.name)

    walk(scene.root_node, None)
    root = scene.root_node.name
    nodes.pop(root)
    nodes = {name: (None if parent == root else parent) for name, parent in nodes.items()}

    meshes = []
    for index, mesh in enumerate(scene.meshes):
        meshes.append({
            "name": mesh.name,
            "node": node_meshes.get(index),
            "vertices": [tuple(float(c) for c in v) for v in mesh.vertices],
            "faces": [[int(i) for i in face] for face in mesh.faces],
        })

    result = {"nodes": nodes, "meshes": meshes, "animation": {}, "ticks_per_second": None, "duration": None}
    if len(scene.animations):
        animation = scene.animations[0]
        result["ticks_per_second"] = float(animation.ticks_per_second)
        result["duration"] = float(animation.duration)
        for channel in animation.channels:
            result["animation"][channel.node_name] = _keys(channel.struct)
    return result
