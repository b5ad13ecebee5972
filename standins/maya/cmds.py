"""The simulated `maya.cmds`: the commands the package and its tools use, over `maya.scene`.

Flags are given by their long or short names, as in Maya; an unknown flag raises TypeError. A name
that matches no node raises ValueError("No object matches name: ..."); other failures raise
RuntimeError, as Maya's commands do. Queries that find nothing answer as Maya does: `ls` with an
empty list, `listRelatives` and `listConnections` with None. Where a command takes objects, None
or an empty list means no objects. Commands work only after `maya.standalone.initialize()`.
"""
import fnmatch
import functools
import math
import os

from maya import ma as _ma
from maya import scene as _scene

__all__ = ["upAxis", "ls", "select", "objExists", "nodeType", "listRelatives", "listConnections",
           "referenceQuery", "file", "playbackOptions", "bakeSimulation", "filterCurve",
           "keyframe", "setKeyframe", "getAttr", "setAttr", "scriptNode"]


def _command(fn):
    @functools.wraps(fn)
    def run(*args, **kwargs):
        if not _scene.initialized():
            raise RuntimeError("%s: Maya is not initialized; call maya.standalone.initialize() first"
                               % fn.__name__)
        return fn(*args, **kwargs)

    return run


def _flags(command, given, names):
    """Map the flags given to their long names; `names` maps each long name to its short one."""
    short = {s: l for l, s in names.items() if s}
    flags = {}
    for key, value in given.items():
        name = key if key in names else short.get(key)
        if name is None:
            raise TypeError("%s: Invalid flag '%s'" % (command, key))
        flags[name] = value
    return flags


def _objects(objects):
    """Flatten the objects a command was given (names, lists of names, None)."""
    names = []
    for item in objects:
        if item is None:
            continue
        if isinstance(item, (list, tuple, set)):
            names.extend(_objects(item))
        else:
            names.append(item)
    return names


def _existing(names, scene):
    found = []
    for name in names:
        if isinstance(name, str) and any(c in name for c in "*?["):
            matches = [n for n in scene.nodes if fnmatch.fnmatchcase(n, name)]
            if not matches:
                raise ValueError("No object matches name: %s" % name)
            found.extend(matches)
        else:
            found.append(scene.node(name).name)
    return found


def _type_matches(node_type, wanted):
    if wanted is None:
        return True
    wanted = [wanted] if isinstance(wanted, str) else wanted
    return any(_scene.is_type(node_type, w) for w in wanted)


# -- scene settings ----------------------------------------------------------------------

@_command
def upAxis(**flags):
    f = _flags("upAxis", flags, {"axis": "ax", "query": "q", "rotateView": "rv"})
    scene = _scene.current()
    if f.get("query"):
        return scene.up_axis
    axis = f.get("axis")
    if axis not in ("y", "z"):
        raise RuntimeError("upAxis: the axis must be 'y' or 'z', not %r" % (axis,))
    scene.up_axis = axis


@_command
def playbackOptions(**flags):
    f = _flags("playbackOptions", flags, {"query": "q", "edit": "e", "minTime": "min",
                                          "maxTime": "max"})
    scene = _scene.current()
    if f.get("query"):
        if f.get("minTime"):
            return scene.playback_range[0]
        if f.get("maxTime"):
            return scene.playback_range[1]
        raise RuntimeError("playbackOptions: query which value, -min or -max?")
    first = f.get("minTime", scene.playback_range[0])
    last = f.get("maxTime", scene.playback_range[1])
    if first > last:
        raise RuntimeError("playbackOptions: the range %s to %s is empty" % (first, last))
    scene.playback(first, last)


# -- nodes and selection -------------------------------------------------------------------

@_command
def ls(*objects, **flags):
    f = _flags("ls", flags, {"type": "typ", "selection": "sl", "shortNames": "sn", "long": "l",
                             "dag": ""})
    scene = _scene.current()
    if f.get("selection"):
        names = list(scene.selection)
    elif objects:
        names = []
        for name in _objects(objects):
            try:
                names.extend(_existing([name], scene))
            except ValueError:
                pass  # ls lists what exists and says nothing of the rest
    else:
        names = list(scene.nodes)
    names = [n for n in names if _type_matches(scene.nodes[n].type, f.get("type"))]
    if f.get("dag"):
        names = [n for n in names if scene.nodes[n].type in _scene.DAG_TYPES]
    if f.get("long"):
        names = [scene.long_name(n) if scene.nodes[n].type in _scene.DAG_TYPES else n for n in names]
    return names


@_command
def select(*objects, **flags):
    f = _flags("select", flags, {"replace": "r", "add": "", "deselect": "d", "clear": "cl",
                                 "toggle": "tgl"})
    scene = _scene.current()
    names = _existing(_objects(objects), scene)
    if f.get("clear"):
        scene.selection = []
    elif f.get("add"):
        scene.selection += [n for n in names if n not in scene.selection]
    elif f.get("deselect"):
        scene.selection = [s for s in scene.selection if s not in names]
    elif f.get("toggle"):
        for n in names:
            if n in scene.selection:
                scene.selection.remove(n)
            else:
                scene.selection.append(n)
    else:
        scene.selection = list(dict.fromkeys(names))


@_command
def objExists(name):
    return name in _scene.current().nodes


@_command
def nodeType(name):
    return _scene.current().node(name).type


@_command
def listRelatives(*objects, **flags):
    f = _flags("listRelatives", flags, {"allDescendents": "ad", "children": "c", "parent": "p",
                                        "type": "typ", "shapes": "s", "fullPath": "f"})
    scene = _scene.current()
    names = _existing(_objects(objects), scene) if objects else list(scene.selection)
    found = []
    for name in names:
        if f.get("parent"):
            related = [scene.nodes[name].parent] if scene.nodes[name].parent else []
        elif f.get("allDescendents"):
            related = list(reversed(scene.descendants(name)))  # Maya lists the deepest first
        else:
            related = scene.children(name)
        if f.get("shapes"):
            related = [r for r in related if _scene.is_type(scene.nodes[r].type, "shape")]
        found += [r for r in related
                  if r not in found and _type_matches(scene.nodes[r].type, f.get("type"))]
    if f.get("fullPath"):
        found = [scene.long_name(n) for n in found]
    return found or None


@_command
def listConnections(*objects, **flags):
    f = _flags("listConnections", flags, {"source": "s", "destination": "d", "type": "t"})
    scene = _scene.current()
    found = []
    for name in _existing(_objects(objects), scene):
        node = scene.nodes[name]
        related = []
        if f.get("source", True):  # the curves that drive the node
            related += [n.name for n in scene.nodes.values()
                        if n.drives and n.drives.split(".")[0] == name]
        if f.get("destination", True) and node.drives:  # the node a curve drives
            related.append(node.drives.split(".")[0])
        found += [r for r in related
                  if r not in found and _type_matches(scene.nodes[r].type, f.get("type"))]
    return found or None


# -- references and files ------------------------------------------------------------------

def _reference_by_file(scene, path):
    """The reference node whose file name (with its copy number suffix) is `path`."""
    for node in scene.nodes.values():
        if node.type == "reference" and node.file is not None and (
                path == node.file + _scene.copy_suffix(node.copy)):
            return node
    raise RuntimeError("No reference to the file %s" % path)


def _reference(scene, target):
    node = scene.nodes.get(target) if isinstance(target, str) else None
    if node is None:
        return _reference_by_file(scene, target)
    if node.type != "reference":
        if node.reference is None:
            raise RuntimeError("%s is not from a reference" % target)
        node = scene.nodes[node.reference]
    if node.file is None:
        raise RuntimeError("Reference node '%s' is not associated with a reference file." % target)
    return node


@_command
def referenceQuery(target, **flags):
    f = _flags("referenceQuery", flags, {"isLoaded": "il", "filename": "f", "namespace": "ns",
                                         "referenceNode": "rfn", "withoutCopyNumber": "wcn",
                                         "shortName": "shn"})
    ref = _reference(_scene.current(), target)
    if f.get("isLoaded"):
        return ref.loaded
    if f.get("filename"):
        name = ref.file if f.get("withoutCopyNumber") else ref.file + _scene.copy_suffix(ref.copy)
        return os.path.basename(name) if f.get("shortName") else name
    if f.get("namespace"):
        return ":" + ref.namespace
    if f.get("referenceNode"):
        return ref.name
    raise RuntimeError("referenceQuery: nothing to query")


@_command
def file(path=None, **flags):
    f = _flags("file", flags, {
        "open": "o", "force": "f", "executeScriptNodes": "esn", "importReference": "ir",
        "loadReference": "lr", "unloadReference": "ur", "type": "typ", "options": "op",
        "newFile": "new", "rename": "rn", "save": "s", "query": "q", "sceneName": "sn",
        "reference": "r", "namespace": "ns", "prompt": "pmt"})
    scene = _scene.current()
    if f.get("query"):
        if f.get("sceneName"):
            return scene.path
        raise RuntimeError("file: nothing to query")
    if f.get("newFile"):
        _scene.replace(_scene.Scene())
        return ""
    if f.get("open"):
        # Read whole before anything changes: a file that fails leaves the open scene as it was.
        opened = _scene.Scene.read(path, configure=False)
        _scene.replace(opened)
        if f.get("executeScriptNodes", True):  # Maya runs them unless told not to
            for node in [n for n in opened.nodes.values()
                         if n.type == "script" and n.reference is None and n.script_type in (1, 6)]:
                _run_script_node(node, path)
        return path
    if f.get("importReference"):
        ref = _reference(scene, path)
        if not ref.loaded:
            raise RuntimeError("Cannot import the unloaded reference %s" % ref.name)
        for node in scene.nodes.values():
            if node.reference == ref.name:
                node.reference = None
        scene.remove([ref.name])
        return path
    if f.get("loadReference") is not None:
        ref = _reference(scene, f["loadReference"])
        if path is not None and path != ref.file:
            if not os.path.isfile(path):
                raise RuntimeError("Could not find file: %s" % path)
            ref.file = path
            ref.copy = scene.free_copy_number(path, ref.name)
        _report(scene.load_reference(ref), ref.file)
        return ref.file + _scene.copy_suffix(ref.copy)
    if f.get("unloadReference") is not None:
        scene.unload_reference(_reference(scene, f["unloadReference"]))
        return path
    if f.get("reference"):
        if not os.path.isfile(path):
            raise RuntimeError("Could not find file: %s" % path)
        ref = scene.nodes[scene.reference(path, f.get("namespace"))]
        _report(scene.load_reference(ref), path)
        return ref.file + _scene.copy_suffix(ref.copy)
    if f.get("rename") is not None:
        scene.path = f["rename"]
        return scene.path
    if f.get("save"):
        if not scene.path:
            raise RuntimeError("file: the scene has no name to save under; rename it first")
        scene.save(scene.path)
        return scene.path
    raise RuntimeError("file: no action given")


# -- animation -------------------------------------------------------------------------

@_command
def bakeSimulation(*objects, **flags):
    f = _flags("bakeSimulation", flags, {"time": "t", "sampleBy": "sb", "attribute": "at"})
    scene = _scene.current()
    names = _existing(_objects(objects), scene) if objects else list(scene.selection)
    span = f.get("time", tuple(scene.playback_range))
    if isinstance(span, str):
        span = [float(x) for x in span.split(":")]
    first, last = float(span[0]), float(span[-1])
    baked = _scene.frames(first, last, float(f.get("sampleBy", 1)))
    attributes = f.get("attribute") or _scene.KEYABLE
    attributes = [attributes] if isinstance(attributes, str) else attributes
    curves = scene.curves()
    for name in names:
        if scene.nodes[name].type not in ("transform", "joint"):
            continue
        for attribute in attributes:
            samples = [(t, scene.value(name, attribute, t, curves)) for t in baked]
            old = curves.get("%s.%s" % (name, attribute))
            kept = [k for k in (old.keys if old else []) if k[0] < first or k[0] > last]
            scene.key(name, attribute, kept + samples)
    return len(names)


def _unwrap(value, previous):
    """`value` moved by whole turns to lie within half a turn of `previous`."""
    return value - 360.0 * math.floor((value - previous) / 360.0 + 0.5)


def _euler_filter_triple(x, y, z):
    """Filter the rotate X/Y/Z keys of one object (same frames): each frame takes, of its two
    equivalent Euler triples, the one nearest the previous frame, each angle moved by whole turns."""
    for i in range(1, len(x)):
        previous = (x[i - 1][1], y[i - 1][1], z[i - 1][1])
        value = (x[i][1], y[i][1], z[i][1])
        candidates = []
        for triple in (value, (value[0] + 180.0, 180.0 - value[1], value[2] + 180.0)):
            moved = tuple(_unwrap(v, p) for v, p in zip(triple, previous))
            candidates.append((sum(abs(m - p) for m, p in zip(moved, previous)), moved))
        best = min(candidates, key=lambda c: c[0])[1]
        x[i][1], y[i][1], z[i][1] = best


@_command
def filterCurve(*curves, **flags):
    f = _flags("filterCurve", flags, {"filter": "f"})
    if f.get("filter", "euler") != "euler":
        raise RuntimeError("filterCurve: the filter %r is not available" % f["filter"])
    scene = _scene.current()
    names = _existing(_objects(curves), scene)
    by_object = {}
    for name in names:
        node = scene.nodes[name]
        if node.drives is None:
            raise RuntimeError("filterCurve: %s is not an animation curve" % name)
        target, attribute = node.drives.split(".", 1)
        if attribute in _scene.ROTATIONS:
            by_object.setdefault(target, {})[attribute] = node
    for rotations in by_object.values():
        keys = [rotations[a].keys for a in _scene.ROTATIONS if a in rotations]
        if len(keys) == 3 and len({tuple(k[0] for k in ks) for ks in keys}) == 1:
            _euler_filter_triple(*keys)
        else:
            for ks in keys:
                for i in range(1, len(ks)):
                    ks[i][1] = _unwrap(ks[i][1], ks[i - 1][1])
    return len(names)


def _curves_of(scene, target, attribute):
    node = scene.node(target)
    if node.drives is not None:
        return [node]
    curves = scene.curves()
    attributes = [attribute] if attribute else _scene.KEYABLE
    return [curves[k] for k in ("%s.%s" % (target, a) for a in attributes) if k in curves]


@_command
def keyframe(target, **flags):
    f = _flags("keyframe", flags, {"attribute": "at", "query": "q", "valueChange": "vc",
                                   "timeChange": "tc", "keyframeCount": "kc"})
    if not f.get("query"):
        raise RuntimeError("keyframe: only queries are available; use setKeyframe to key")
    curves = _curves_of(_scene.current(), target, f.get("attribute"))
    if f.get("keyframeCount"):
        return sum(len(c.keys) for c in curves)
    index = 1 if f.get("valueChange") else 0
    found = [k[index] for c in curves for k in c.keys]
    return found or None


@_command
def setKeyframe(target, **flags):
    f = _flags("setKeyframe", flags, {"attribute": "at", "time": "t", "value": "v"})
    scene = _scene.current()
    name, _, attribute = target.partition(".")
    attribute = f.get("attribute", attribute)
    if attribute not in _scene.KEYABLE:
        raise RuntimeError("setKeyframe: %s is not a keyable attribute" % attribute)
    time = float(f.get("time", scene.playback_range[0]))
    value = float(f.get("value", scene.value(name, attribute, time)))
    curve = scene.curve_of(name, attribute)
    keys = [k for k in (curve.keys if curve else []) if k[0] != time]
    scene.key(name, attribute, keys + [(time, value)])
    return 1


_SCRIPT_ATTRIBUTES = {"b": "source", "before": "source", "a": "after", "after": "after",
                      "st": "script_type", "scriptType": "script_type",
                      "stp": "language", "sourceType": "language"}


def _plug(plug):
    name, dot, attribute = str(plug).partition(".")
    if not dot:
        raise ValueError("No object matches name: %s" % plug)
    return name, _ma.LONG_NAMES.get(attribute, attribute)


@_command
def getAttr(plug, **flags):
    f = _flags("getAttr", flags, {"time": "t"})
    scene = _scene.current()
    name, attribute = _plug(plug)
    node = scene.node(name)
    if node.type == "script" and attribute in _SCRIPT_ATTRIBUTES:
        value = getattr(node, _SCRIPT_ATTRIBUTES[attribute])
        return (1 if value == "python" else 0) if attribute in ("stp", "sourceType") else value
    if attribute in _scene.KEYABLE:
        return scene.value(name, attribute, f.get("time"))
    if attribute in node.attributes:
        return node.attributes[attribute]
    if attribute in _ma.SHORT_NAMES:  # a known attribute left at its default
        return {"rotateOrder": 0, "intermediateObject": False}.get(attribute, 0.0)
    raise ValueError("No object matches name: %s" % plug)


@_command
def setAttr(plug, value):
    name, attribute = _plug(plug)
    if attribute not in _scene.KEYABLE and attribute not in _ma.SHORT_NAMES:
        raise ValueError("No object matches name: %s" % plug)
    node = _scene.current().node(name)
    if attribute == "rotateOrder":
        node.attributes[attribute] = int(value)
    elif attribute == "intermediateObject":
        node.attributes[attribute] = bool(value)
    else:
        node.attributes[attribute] = float(value)


@_command
def scriptNode(name, **flags):
    f = _flags("scriptNode", flags, {"query": "q", "beforeScript": "bs", "afterScript": "as",
                                     "scriptType": "st", "sourceType": "stp",
                                     "executeBefore": "eb"})
    node = _scene.current().node(name)
    if node.type != "script":
        raise RuntimeError("scriptNode: %s is not a script node" % name)
    if f.get("executeBefore"):
        _run_script_node(node, _scene.current().path, force=True)
        return None
    if not f.get("query"):
        raise RuntimeError("scriptNode: only queries and -executeBefore are available")
    if f.get("beforeScript"):
        return node.source
    if f.get("afterScript"):
        return node.after
    if f.get("scriptType"):
        return node.script_type
    if f.get("sourceType"):
        return node.language
    raise RuntimeError("scriptNode: query which value?")


# -- script nodes ------------------------------------------------------------------------

def _report(skipped, path):
    line = skipped.line(path) if skipped is not None else None
    if line:
        print(line)


def _run_script_node(node, path, force=False):
    """Run a script node's before script as opening the scene does. An error in it is reported
    and the scene stays open, as in Maya; what ends the interpreter (SystemExit,
    KeyboardInterrupt) still ends it."""
    scene = _scene.current()
    try:
        if node.script_type == 6 and not force:
            if node.language == "mel":
                scene.apply_configuration(node)
                return
        if node.language == "python":
            exec(compile(node.source, "%s:%s" % (path, node.name), "exec"),
                 {"__name__": "__scriptNode__"})
        else:
            _run_mel(node.source, node.name)
    except Exception as error:
        text = "".join(str(error).splitlines()[-1:]) or type(error).__name__
        print("// Error: script node %s of %s: %s: %s" % (node.name, path or "the scene",
                                                          type(error).__name__, text))


def _run_mel(source, where):
    """The MEL commands a script node of a batch scene may run: playbackOptions, print, python."""
    try:
        parsed = list(_ma.statements(source, script=True))
    except _ma.ReadError as e:
        raise RuntimeError("%s: %s" % (where, e.args[0])) from None
    for tokens, _ in parsed:
        tokens = [t for t in tokens if type(t) is _ma.Quoted or t.strip("()")]
        tokens = [t if type(t) is _ma.Quoted else t.strip("()") for t in tokens]
        command = tokens[0]
        if command == "playbackOptions":
            _scene.current().playback_options(tokens)
        elif command == "print":
            print("".join(str(t) for t in tokens[1:] if t != "+"), end="")
        elif command == "python" and len(tokens) == 2 and type(tokens[1]) is _ma.Quoted:
            exec(compile(str(tokens[1]), where, "exec"), {"__name__": "__scriptNode__"})
        else:
            raise RuntimeError('Cannot find procedure "%s".' % command)
