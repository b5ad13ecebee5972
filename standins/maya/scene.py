"""The simulated Maya's scene model, its scene files and its exported FBX files.

One scene is open per interpreter (`current()`), as in Maya; `maya.cmds` and `maya.mel` work on it.
Tools that need sample scenes build them with `Scene` and save them; `cmds.file(path, o=True)`
opens them again.

Scene file (JSON, UTF-8; any extension, ".ma" is customary):

    {
      "vornikScene": 1,
      "upAxis": "y",                      # "y" or "z"
      "playback": [1.0, 24.0],            # first and last frame of the playback range
      "nodes": [                          # creation order; names are unique within a scene
        {"name": "hip", "type": "joint", "parent": null, "attributes": {"rotateX": 0.0}},
        {"name": "spine", "type": "joint", "parent": "hip", "attributes": {}},
        {"name": "spine_rotateX", "type": "animCurveTA", "drives": "spine.rotateX",
         "keys": [[1.0, 0.0], [2.0, 350.0]]},
        {"name": "body", "type": "transform", "parent": null, "attributes": {}},
        {"name": "bodyShape", "type": "mesh", "parent": "body", "attributes": {}},
        {"name": "propRN", "type": "reference", "file": "/scenes/prop.ma", "loaded": true,
         "copy": 0, "namespace": "prop"},
        {"name": "onOpen", "type": "script", "source": "print('opened')"}
      ]
    }

- Node types: `transform`, `joint` (a transform), `mesh` (a shape under a transform), `reference`,
  `script` (Python source run when a scene is opened with script nodes executed), and the
  animation curves `animCurveTA` (angles, degrees), `animCurveTL` (distances), `animCurveTU`
  (anything else), all of the type `animCurve`.
- Keyable attributes: translateX/Y/Z, rotateX/Y/Z, scaleX/Y/Z and visibility. An attribute that
  is neither set nor driven reads 0 (scale and visibility read 1). Curves are evaluated linearly
  between keys and hold their first and last values outside them.
- A loaded reference brings in the transforms, joints, meshes and curves of its file, each name
  prefixed with "namespace:". References and script nodes of a referenced file are not followed.
  `copy` is Maya's copy number: 0 for the first reference of a file, n for later references of
  the same file, which Maya shows as the suffix "{n}" of the reference's file name. The node
  "sharedReferenceNode" (made by `shared_reference_node()`) is a reference node with no file.

Building a sample scene:

    from maya.scene import Scene, keys_with_flip
    s = Scene()
    s.playback(1, 10)
    s.joint_chain(["hip", "spine", "head"])
    s.key("spine", "rotateX", keys_with_flip(1, 10, at=6))   # a 350-degree flip at frame 6
    s.mesh("body")
    s.reference("/scenes/prop_LOW.ma", namespace="prop")
    s.save("/scenes/shot.ma")

Exported FBX file (`mel.eval('FBXExport -f ("out.fbx") -s')`): binary FBX 7.4/7.5 or ASCII FBX,
written by `maya.fbx`; `read_export` reads it back through the package's FBX reader.

With selection only, the selected transforms and everything below them are exported; otherwise
every transform, joint and mesh. When the setting BakeComplexAnimation is true, each exported
curve is sampled on every frame from BakeComplexStart to BakeComplexEnd.
"""
import json
import math
import os

FORMAT_VERSION = 1

KEYABLE = ("translateX", "translateY", "translateZ", "rotateX", "rotateY", "rotateZ",
           "scaleX", "scaleY", "scaleZ", "visibility")
ROTATIONS = ("rotateX", "rotateY", "rotateZ")
SHARED_REFERENCE_NODE = "sharedReferenceNode"

# Each node type and the type it derives from (`ls(type=...)` matches derived types too).
_BASE_TYPE = {
    "joint": "transform", "transform": "dagNode", "mesh": "shape", "shape": "dagNode",
    "animCurveTA": "animCurve", "animCurveTL": "animCurve", "animCurveTU": "animCurve",
    "reference": None, "script": None, "animCurve": None, "dagNode": None,
}
DAG_TYPES = ("transform", "joint", "mesh")


def is_type(node_type, wanted):
    """True when `node_type` is `wanted` or derives from it."""
    while node_type is not None:
        if node_type == wanted:
            return True
        node_type = _BASE_TYPE.get(node_type)
    return False


def default_value(attribute):
    return 1.0 if attribute.startswith("scale") or attribute == "visibility" else 0.0


def curve_type(attribute):
    if attribute.startswith("rotate"):
        return "animCurveTA"
    return "animCurveTL" if attribute.startswith("translate") else "animCurveTU"


def evaluate(keys, frame):
    """Value of a curve at `frame`: linear between keys, held before the first and after the last."""
    if not keys:
        return 0.0
    if frame <= keys[0][0]:
        return keys[0][1]
    if frame >= keys[-1][0]:
        return keys[-1][1]
    for (t0, v0), (t1, v1) in zip(keys, keys[1:]):
        if t0 <= frame <= t1:
            return v0 if t1 == t0 else v0 + (v1 - v0) * (frame - t0) / (t1 - t0)
    return keys[-1][1]


def frames(first, last, step=1.0):
    """Every frame from `first` to `last` inclusive."""
    if step <= 0:
        raise ValueError("the frame step must be positive")
    count = int(math.floor((last - first) / step + 1e-9)) + 1
    return [float(first + i * step) for i in range(max(count, 0))]


def keys_with_flip(first, last, at, jump=350.0, step=2.0, start=0.0):
    """Keys on every frame from `first` to `last` that rise by `step` degrees a frame, with
    `jump` degrees added from frame `at` on: a rotation flip between `at - 1` and `at`."""
    return [(t, start + step * (t - first) + (jump if t >= at else 0.0)) for t in frames(first, last)]


def copy_suffix(copy):
    return "{%d}" % copy if copy else ""


class Node:
    """One scene node. Fields that a type does not use stay at their defaults."""

    def __init__(self, name, type, parent=None, attributes=None, drives=None, keys=None,
                 file=None, loaded=False, copy=0, namespace="", source="", reference=None):
        self.name = name
        self.type = type
        self.parent = parent
        self.attributes = dict(attributes or {})
        self.drives = drives            # "node.attribute" for curves
        self.keys = [[float(t), float(v)] for t, v in (keys or [])]
        self.file = file                # reference nodes
        self.loaded = loaded
        self.copy = copy
        self.namespace = namespace
        self.source = source            # script nodes
        self.reference = reference      # the reference node whose file brought this node in

    def to_json(self):
        data = {"name": self.name, "type": self.type}
        if self.type in DAG_TYPES:
            data.update(parent=self.parent, attributes=self.attributes)
        elif is_type(self.type, "animCurve"):
            data.update(drives=self.drives, keys=self.keys)
        elif self.type == "reference":
            data.update(file=self.file, loaded=self.loaded, copy=self.copy, namespace=self.namespace)
        elif self.type == "script":
            data.update(source=self.source)
        return data


class Scene:
    """A scene: nodes by name in creation order, the playback range and the up axis."""

    def __init__(self):
        self.nodes = {}
        self.up_axis = "y"
        self.playback_range = [1.0, 24.0]
        self.path = ""
        self.selection = []

    # -- building ------------------------------------------------------------------------

    def add(self, name, type, parent=None, **fields):
        if not name or not isinstance(name, str):
            raise ValueError("a node needs a name")
        if name in self.nodes:
            raise ValueError("a node named %r already exists" % name)
        if type not in _BASE_TYPE:
            raise ValueError("unknown node type %r" % type)
        if parent is not None and parent not in self.nodes:
            raise ValueError("no parent node named %r" % parent)
        node = self.nodes[name] = Node(name, type, parent, **fields)
        return node

    def transform(self, name, parent=None, **attributes):
        return self.add(name, "transform", parent, attributes=attributes).name

    def joint(self, name, parent=None, **attributes):
        return self.add(name, "joint", parent, attributes=attributes).name

    def joint_chain(self, names, parent=None):
        """Joints each parented to the one before; returns their names."""
        for name in names:
            parent = self.joint(name, parent)
        return list(names)

    def mesh(self, name, parent=None):
        """A transform with a mesh shape "<name>Shape" below it; returns the transform's name."""
        self.transform(name, parent)
        self.add(name + "Shape", "mesh", name)
        return name

    def key(self, node, attribute, keys):
        """Set the keys (frame, value) of `node.attribute`, making its curve when it has none."""
        if node not in self.nodes:
            raise ValueError("No object matches name: %s" % node)
        curve = self.curve_of(node, attribute)
        if curve is None:
            curve = self.add(self.unique_name("%s_%s" % (node, attribute)), curve_type(attribute),
                             drives="%s.%s" % (node, attribute),
                             reference=self.nodes[node].reference)
        curve.keys = sorted([float(t), float(v)] for t, v in keys)
        return curve.name

    def reference(self, file, namespace=None, loaded=True, node=None):
        """A reference node for `file`; its contents come in when the scene is opened."""
        namespace = namespace or os.path.splitext(os.path.basename(file))[0]
        ref = self.add(node or self.unique_name(namespace + "RN"), "reference", file=file,
                       loaded=loaded, namespace=namespace)
        ref.copy = self.free_copy_number(file, ref.name)
        return ref.name

    def shared_reference_node(self):
        return self.add(SHARED_REFERENCE_NODE, "reference").name

    def script(self, source, name="sceneOpened"):
        return self.add(self.unique_name(name), "script", source=source).name

    def playback(self, first, last):
        self.playback_range = [float(first), float(last)]

    # -- queries -------------------------------------------------------------------------

    def node(self, name):
        try:
            return self.nodes[name]
        except (KeyError, TypeError):
            raise ValueError("No object matches name: %s" % (name,)) from None

    def unique_name(self, name):
        if name not in self.nodes:
            return name
        n = 1
        while "%s%d" % (name, n) in self.nodes:
            n += 1
        return "%s%d" % (name, n)

    def children(self, name):
        return [n.name for n in self.nodes.values() if n.parent == name]

    def descendants(self, name):
        """Every node below `name`, parents before children."""
        found = []
        for child in self.children(name):
            found.append(child)
            found.extend(self.descendants(child))
        return found

    def long_name(self, name):
        parts = []
        while name is not None:
            parts.append(name)
            name = self.nodes[name].parent
        return "|" + "|".join(reversed(parts))

    def curves(self):
        return {n.drives: n for n in self.nodes.values() if is_type(n.type, "animCurve")}

    def curve_of(self, node, attribute):
        return self.curves().get("%s.%s" % (node, attribute))

    def value(self, node, attribute, frame=None, curves=None):
        curve = (curves if curves is not None else self.curves()).get("%s.%s" % (node, attribute))
        if curve is not None and curve.keys:
            return evaluate(curve.keys, frame if frame is not None else self.playback_range[0])
        return float(self.node(node).attributes.get(attribute, default_value(attribute)))

    def free_copy_number(self, file, own=None):
        used = {n.copy for n in self.nodes.values()
                if n.type == "reference" and n.file == file and n.name != own}
        copy = 0
        while copy in used:
            copy += 1
        return copy

    # -- changing ------------------------------------------------------------------------

    def remove(self, names):
        names = set(names)
        for name in names:
            self.nodes.pop(name, None)
        self.selection = [s for s in self.selection if s not in names]

    def load_reference(self, ref):
        """Bring in the contents of a reference's file (replacing what it brought before)."""
        self.unload_reference(ref)
        if not os.path.isfile(ref.file):
            raise RuntimeError("Could not find file: %s" % ref.file)
        source = Scene.read(ref.file, follow_references=False)
        prefix = ref.namespace + ":"
        for node in source.nodes.values():
            if node.type in DAG_TYPES:
                self.add(prefix + node.name, node.type,
                         prefix + node.parent if node.parent is not None else None,
                         attributes=node.attributes, reference=ref.name)
            elif is_type(node.type, "animCurve"):
                self.add(prefix + node.name, node.type, drives=prefix + node.drives, keys=node.keys,
                         reference=ref.name)
        ref.loaded = True

    def unload_reference(self, ref):
        self.remove([n.name for n in self.nodes.values() if n.reference == ref.name])
        ref.loaded = False

    # -- files ---------------------------------------------------------------------------

    def to_json(self):
        return {
            "vornikScene": FORMAT_VERSION,
            "upAxis": self.up_axis,
            "playback": list(self.playback_range),
            "nodes": [n.to_json() for n in self.nodes.values() if n.reference is None],
        }

    def save(self, path):
        """Write the scene's own nodes (not what references bring in) to a scene file."""
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.to_json(), f, indent=1)
        self.path = path

    @classmethod
    def read(cls, path, follow_references=True):
        """Read a scene file; loaded references bring in their files' contents."""
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            raise RuntimeError("File not found: %s" % path) from None
        except (OSError, TypeError, ValueError) as e:
            raise RuntimeError("Cannot read scene file %s: %s" % (path, e)) from None
        if not isinstance(data, dict) or data.get("vornikScene") != FORMAT_VERSION:
            raise RuntimeError("Not a scene file: %s" % path)
        scene = cls()
        try:
            scene.up_axis = data.get("upAxis", "y")
            if scene.up_axis not in ("y", "z"):
                raise ValueError("up axis %r" % scene.up_axis)
            scene.playback(*data.get("playback", [1.0, 24.0]))
            for item in data.get("nodes", []):
                item = dict(item)
                scene.add(item.pop("name"), item.pop("type"), item.pop("parent", None), **item)
        except (KeyError, TypeError, ValueError) as e:
            raise RuntimeError("Bad scene file %s: %s" % (path, e)) from None
        scene.path = path
        if follow_references:
            for ref in [n for n in scene.nodes.values() if n.type == "reference" and n.loaded]:
                try:
                    scene.load_reference(ref)
                except RuntimeError as e:
                    # As Maya does: the scene opens and the reference stays unloaded.
                    ref.loaded = False
                    print("Warning: reference %s left unloaded: %s" % (ref.name, e))
        return scene

    def export(self, path, selection_only, settings, preset):
        """Write the FBX file of an export with the exporter's `settings` (see `maya.fbx`); the
        preset is already part of the settings."""
        from maya import fbx
        fbx.write(path, self, selection_only, settings)


def _fbx_reader():
    try:
        from vornik.File import Fbx
    except ImportError:
        from src.vornik.File import Fbx
    return Fbx


# Scene attributes of the node types an export writes, and of its curve node channels.
_EXPORTED_TYPES = {"LimbNode": "joint", "Null": "transform", "Mesh": "transform"}


def read_export(path):
    """An exported FBX file read back, as a dictionary:

        {"version": 7400, "encoding": "binary", "fps": 24.0, "time_span": [1.0, 10.0],
         "up_axis": "z",
         "nodes": [{"name": "hip", "type": "joint", "parent": None}, ...,
                   {"name": "body", "type": "transform", "parent": None},
                   {"name": "bodyShape", "type": "mesh", "parent": "body"}],   # file order
         "joint_orients": {"hip": [0.0, 0.0, 90.0]},   # pre-rotations, where not zero
         "meshes": {"bodyShape": {"vertices": [[x, y, z], ...], "faces": [[0, 1, 2, 3], ...]}},
         "animation": {"spine": {"rotateX": [[1.0, 0.0], ...]}}}

    A file that is not FBX, or is damaged, raises ValueError naming the file."""
    Fbx = _fbx_reader()
    summary = Fbx.Summary(Fbx.Read(path))
    nodes, orients = [], {}
    shapes = {m["model"]: m for m in summary["meshes"]}
    for model in summary["models"]:
        nodes.append({"name": model["name"], "type": _EXPORTED_TYPES.get(model["class"], "transform"),
                      "parent": model["parent"]})
        if any(model["pre_rotation"]):
            orients[model["name"]] = model["pre_rotation"]
        mesh = shapes.get(model["name"])
        if mesh is not None:
            nodes.append({"name": mesh["name"], "type": "mesh", "parent": model["name"]})
    animation = {}
    for model, properties in summary["animation"].items():
        for prop, channels in properties.items():
            names = Fbx.AnimatedProperties.get(prop, {})
            for channel, keys in channels.items():
                if channel in names:
                    animation.setdefault(model, {})[names[channel]] = keys
    return {
        "version": summary["version"], "encoding": summary["encoding"], "fps": summary["fps"],
        "time_span": summary["time_span"], "up_axis": summary["up_axis"], "nodes": nodes,
        "joint_orients": orients,
        "meshes": {m["name"]: {"vertices": m["vertices"], "faces": m["polygons"]} for m in summary["meshes"]},
        "animation": animation,
    }


# -- the interpreter's state -------------------------------------------------------------

class _State:
    initialized = False
    scene = Scene()
    export_settings = {}   # the FBX exporter's settings, kept across scenes as Maya keeps them
    export_preset = None


def start():
    """Start Maya with an empty scene and the exporter's defaults (a second start changes nothing)."""
    if not _State.initialized:
        _State.scene = Scene()
        _State.export_settings, _State.export_preset = {}, None
        _State.initialized = True


def stop():
    _State.initialized = False


def current():
    """The open scene."""
    return _State.scene


def replace(scene):
    _State.scene = scene


def initialized():
    return _State.initialized
