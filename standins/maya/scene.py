"""The simulated Maya's scene model, its scene files and its exported FBX files.

One scene is open per interpreter (`current()`), as in Maya; `maya.cmds` and `maya.mel` work on it.
Tools that need sample scenes build them with `Scene` and save them; `cmds.file(path, o=True)`
opens them again.

Scene files are Maya ASCII (`maya.ma` reads and writes them; the subset is in FORMATS.md). A
binary `.mb` scene needs Maya itself and fails to open with a message saying so.

- Units: `fps` and `time_unit` (MEL name, "film" = 24 fps by default), `linear_unit`
  ("centimeter"), `angle_unit` ("degree"; the model keeps angles in degrees whatever the file
  uses), `up_axis`, and `playback_range` [first, last], which a file keeps in its scene
  configuration script node (applied when a scene opens with its script nodes executed).
- Node types: `transform`, `joint` (a transform), `mesh` (a shape under a transform, with
  `vertices` [[x, y, z], ...] and `faces` [[vertex index, ...] in winding order, ...]),
  `reference`, `script` (`source` run before/on open, `after`, `script_type` 1 open/close or 6
  scene configuration, `language` "python" or "mel"), the animation curves `animCurveTA`
  (angles, degrees), `animCurveTL` (distances), `animCurveTU` (anything else), all of the type
  `animCurve`, and any other type a file holds, kept as a plain node.
- DAG nodes keep attributes by long name: translateX/Y/Z, rotateX/Y/Z (degrees), scaleX/Y/Z,
  jointOrientX/Y/Z (degrees), rotateOrder (0..5), visibility, and intermediateObject on a mesh
  shape. An attribute that is neither set nor driven reads 0 (scale and visibility read 1).
  Curves are evaluated linearly between keys and hold their first and last values outside them.
- A loaded reference brings in the nodes of its file, each name prefixed with "namespace:".
  References and script nodes of a referenced file are not followed. `copy` is Maya's copy
  number: 0 for the first reference of a file, n for later references of the same file, which
  Maya shows as the suffix "{n}" of the reference's file name. The node "sharedReferenceNode"
  (made by `shared_reference_node()`) is a reference node with no file.

Building a sample scene:

    from maya.scene import Scene, keys_with_flip
    s = Scene()
    s.playback(1, 10)
    s.joint_chain(["hip", "spine", "head"])
    s.key("spine", "rotateX", keys_with_flip(1, 10, at=6))   # a 350-degree flip at frame 6
    s.mesh("body")                                            # a cube unless vertices/faces given
    s.reference("/scenes/prop_LOW.ma", namespace="prop")
    s.save("/scenes/shot.ma")

Exported FBX file (`mel.eval('FBXExport -f ("out.fbx") -s')`): binary FBX 7.4/7.5 or ASCII FBX,
written by `maya.fbx`; `read_export` reads it back through the package's FBX reader.

With selection only, the selected transforms and everything below them are exported; otherwise
every transform, joint and mesh. When the setting BakeComplexAnimation is true, each exported
curve is sampled on every frame from BakeComplexStart to BakeComplexEnd.
"""
import bisect
import json
import math
import os

from maya import ma as _ma

FORMAT_VERSION = 1

KEYABLE = ("translateX", "translateY", "translateZ", "rotateX", "rotateY", "rotateZ",
           "scaleX", "scaleY", "scaleZ", "visibility")
ROTATIONS = ("rotateX", "rotateY", "rotateZ")
SHARED_REFERENCE_NODE = "sharedReferenceNode"

# Each node type and the type it derives from (`ls(type=...)` matches derived types too).
_BASE_TYPE = {
    "joint": "transform", "transform": "dagNode", "mesh": "shape", "shape": "dagNode",
    "camera": "shape", "locator": "shape", "nurbsCurve": "shape", "ikHandle": "transform",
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
    # Baking samples every frame of long curves: find the span by bisection, not a walk.
    i = bisect.bisect_right(keys, [frame, math.inf])
    (t0, v0), (t1, v1) = keys[i - 1], keys[i]
    return v0 if t1 == t0 else v0 + (v1 - v0) * (frame - t0) / (t1 - t0)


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
                 file=None, loaded=False, copy=0, namespace="", source="", reference=None,
                 vertices=None, faces=None, after="", script_type=1, language="python"):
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
        self.source = source            # script nodes: run before (on open)
        self.after = after              # run after (on close)
        self.script_type = script_type  # 1 open/close, 6 scene configuration, ...
        self.language = language        # "python" or "mel"
        self.reference = reference      # the reference node whose file brought this node in
        self.vertices = [[float(c) for c in v] for v in (vertices or [])]  # mesh shapes
        self.faces = [[int(i) for i in f] for f in (faces or [])]
        # What the model does not interpret, kept so that a saved scene keeps it: the node's
        # other setAttr/addAttr statements (token lists of `maya.ma`, or MEL text), its id, and
        # how the file made it.
        self.extra = []
        self.uuid = None
        self.shared = False             # createNode -s: one of Maya's shared default nodes
        self.default = False            # a default node the file selected with `select -ne`
        self.placeholder = None         # a curve's reference placeholder plug ("RN.phl[3]")

    def copied(self, prefix, reference):
        """This node as a reference brings it in: names prefixed with "namespace:"."""
        node = Node(prefix + self.name, self.type,
                    prefix + self.parent if self.parent is not None else None,
                    attributes=self.attributes, keys=self.keys, vertices=self.vertices,
                    faces=self.faces, reference=reference)
        node.drives = prefix + self.drives if self.drives else None
        node.extra, node.uuid = list(self.extra), self.uuid
        return node


def _cube(size=1.0):
    h = size / 2.0
    vertices = [[x, y, z] for z in (h, -h) for y in (-h, h) for x in (-h, h)]
    faces = [[0, 1, 3, 2], [2, 3, 7, 6], [6, 7, 5, 4], [4, 5, 1, 0], [1, 5, 7, 3], [4, 0, 2, 6]]
    return vertices, faces


class Scene:
    """A scene: nodes by name in creation order, units, the playback range and the up axis."""

    def __init__(self):
        self.nodes = {}
        self.up_axis = "y"
        self.fps = 24.0
        self.time_unit = "film"
        self.linear_unit = "centimeter"
        self.angle_unit = "degree"
        self.playback_range = [1.0, 24.0]
        self.animation_range = None     # -ast/-aet of the scene configuration, when wider
        self.playback_known = False     # set by playback(): the writer then records the range
        self.path = ""
        self.selection = []
        self.requires = []              # requires statements of a read file
        self.file_info = {}
        self.extra = []                 # connections and relationships kept as statements

    # -- building ------------------------------------------------------------------------

    def add(self, name, type, parent=None, **fields):
        if not name or not isinstance(name, str):
            raise ValueError("a node needs a name")
        if name in self.nodes:
            raise ValueError("a node named %r already exists" % name)
        if not type or not isinstance(type, str):
            raise ValueError("a node needs a type")
        if parent is not None and parent not in self.nodes:
            raise ValueError("no parent node named %r" % parent)
        node = self.nodes[name] = Node(name, type, parent, **fields)
        return node

    def transform(self, name, parent=None, **attributes):
        return self.add(name, "transform", parent, attributes=attributes).name

    def joint(self, name, parent=None, **attributes):
        """A joint; `jointOrientX=...` and the like give its orient."""
        return self.add(name, "joint", parent, attributes=attributes).name

    def joint_chain(self, names, parent=None):
        """Joints each parented to the one before; returns their names."""
        for name in names:
            parent = self.joint(name, parent)
        return list(names)

    def mesh(self, name, parent=None, vertices=None, faces=None):
        """A transform with a mesh shape "<name>Shape" below it (a unit cube unless `vertices`
        and `faces` are given); returns the transform's name."""
        if vertices is None and faces is None:
            vertices, faces = _cube()
        self.transform(name, parent)
        self.add(name + "Shape", "mesh", name, vertices=vertices, faces=faces)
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

    def script(self, source, name="sceneOpened", script_type=1, language="python", after=""):
        """A script node: type 1 runs `source` when the scene opens with script nodes executed,
        type 6 is the scene configuration (its MEL `playbackOptions` line)."""
        if language not in ("python", "mel"):
            raise ValueError("a script node's language is 'python' or 'mel', not %r" % (language,))
        return self.add(self.unique_name(name), "script", source=source, script_type=int(script_type),
                        language=language, after=after).name

    def playback(self, first, last, animation=None):
        """The playback range; `animation` (start, end) when the animation range is wider."""
        self.playback_range = [float(first), float(last)]
        self.animation_range = [float(a) for a in animation] if animation else None
        self.playback_known = True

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
        return {n.drives: n for n in self.nodes.values() if n.drives and is_type(n.type, "animCurve")}

    def curve_of(self, node, attribute):
        return self.curves().get("%s.%s" % (node, attribute))

    def value(self, node, attribute, frame=None, curves=None):
        curve = (curves if curves is not None else self.curves()).get("%s.%s" % (node, attribute))
        if curve is not None and curve.keys:
            return evaluate(curve.keys, frame if frame is not None else self.playback_range[0])
        return float(self.node(node).attributes.get(attribute, default_value(attribute)))

    def mesh_geometry(self, transform):
        """(vertices, faces) of a transform's mesh: its visible shape's when that has data, else
        its intermediate ("...Orig") shape's; None when no shape has any."""
        shapes = [self.nodes[c] for c in self.children(transform) if self.nodes[c].type == "mesh"]
        visible = [s for s in shapes if not s.attributes.get("intermediateObject")]
        hidden = [s for s in shapes if s.attributes.get("intermediateObject")]
        for shape in visible + hidden:
            if shape.vertices:
                return shape.vertices, shape.faces
        return None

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
        """Bring in the contents of a reference's file (replacing what it brought before).
        Returns what reading the file skipped."""
        self.unload_reference(ref)
        if not os.path.isfile(ref.file):
            raise RuntimeError("Could not find file: %s" % ref.file)
        source = Scene()
        skipped = _ma.read(source, ref.file, None)
        prefix = ref.namespace + ":"
        for node in source.nodes.values():
            if node.type in ("reference", "script") or node.default:
                continue
            copy = node.copied(prefix, ref.name)
            if copy.name in self.nodes:
                raise RuntimeError("Cannot load %s: a node named %s already exists"
                                   % (ref.file, copy.name))
            self.nodes[copy.name] = copy
        ref.loaded = True
        return skipped

    def unload_reference(self, ref):
        self.remove([n.name for n in self.nodes.values() if n.reference == ref.name])
        ref.loaded = False

    # -- files ---------------------------------------------------------------------------

    def save(self, path):
        """Write the scene's own nodes (not what references bring in) as Maya ASCII."""
        _ma.write(self, path)
        self.path = path

    @classmethod
    def read(cls, path, follow_references=True, configure=True, report=True):
        """Read a Maya ASCII scene; loaded references bring in their files' contents. With
        `configure`, the scene configuration node's playback range is applied (as opening with
        script nodes executed does). Prints one line when something was skipped. Raises
        RuntimeError naming the file and line when the file is not a scene it can read."""
        scene = cls()

        def load(ref):
            try:
                return scene.load_reference(ref)
            except RuntimeError as e:
                # As Maya does: the scene opens and the reference stays unloaded.
                ref.loaded = False
                print("Warning: reference %s left unloaded: %s" % (ref.name, e))
                return None

        skipped = _ma.read(scene, path, load if follow_references else None)
        scene.path = path
        if configure:
            for node in scene.configuration_nodes():
                try:
                    scene.apply_configuration(node)
                except (RuntimeError, _ma.ReadError) as e:
                    print("Warning: %s: scene configuration %s not applied: %s"
                          % (path, node.name, e.args[0]))
        line = skipped.line(path)
        if report and line:
            print(line)
        return scene

    def configuration_nodes(self):
        return [n for n in self.nodes.values()
                if n.type == "script" and n.script_type == 6 and n.reference is None]

    def apply_configuration(self, node):
        """Apply the `playbackOptions` lines of a scene configuration node's MEL."""
        if node.language != "mel":
            return
        for tokens, _ in _ma.statements(node.source, script=True):
            if tokens and tokens[0] == "playbackOptions":
                self.playback_options(tokens)

    def playback_options(self, tokens):
        """MEL `playbackOptions -min A -max B -ast C -aet D` (long names too) on this scene."""
        values, i = {}, 1
        names = {"min": "min", "minTime": "min", "max": "max", "maxTime": "max",
                 "ast": "ast", "animationStartTime": "ast", "aet": "aet", "animationEndTime": "aet"}
        while i < len(tokens):
            flag = tokens[i].lstrip("-") if tokens[i].startswith("-") else None
            if flag in names and i + 1 < len(tokens):
                try:
                    values[names[flag]] = float(tokens[i + 1])
                except ValueError:
                    raise RuntimeError("playbackOptions: -%s takes a number, not %r"
                                       % (flag, tokens[i + 1])) from None
                i += 2
            else:
                i += 1
        first = values.get("min", self.playback_range[0])
        last = values.get("max", self.playback_range[1])
        if first > last:
            raise RuntimeError("playbackOptions: the range %s to %s is empty" % (first, last))
        animation = None
        if "ast" in values or "aet" in values:
            animation = (values.get("ast", first), values.get("aet", last))
        self.playback(first, last, animation)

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
