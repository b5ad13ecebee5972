"""The simulated FBX exporter: what `FBXExport -f "PATH" [-s]` writes.

The file is binary FBX 7.4, or 7.5 when the setting FileVersion names FBX2016 or later, or ASCII
FBX 7.4 when the setting InAscii is true. It holds the header extension, the global settings (up
axis, unit, frame rate, the bake range as time span), the exported transforms, joints and meshes
as models, one animation stack with a curve node per animated property, and the connections.

Settings read (set with `FBXExport<Setting> -v VALUE` or a preset): UpAxis ("y"/"z", the scene's
by default), FileVersion ("FBX201400", "FBX201800", ...), InAscii, BakeComplexAnimation,
BakeComplexStart and BakeComplexEnd (the playback range by default), BakeComplexStep (1).

Only the scene's attributes are read here; the record encodings are plain `struct`/`array` work
so that writing costs little next to opening and baking a scene.
"""
import array
import functools
import math
import os
import re
import struct
import sys
import zlib

TICKS_PER_SECOND = 46186158000
BINARY_MAGIC = b"Kaydara FBX Binary  \x00\x1a\x00"

# TimeMode values of the rates FBX names; any other rate is custom (14) with CustomFrameRate.
TIME_MODES = {24.0: 11, 25.0: 10, 30.0: 6, 48.0: 5, 50.0: 4, 60.0: 3}
TIME_MODE_CUSTOM = 14

# Centimetres per scene unit.
UNIT_SCALE = {"millimeter": 0.1, "mm": 0.1, "centimeter": 1.0, "cm": 1.0, "meter": 100.0, "m": 100.0,
              "kilometer": 100000.0, "km": 100000.0, "inch": 2.54, "in": 2.54, "foot": 30.48,
              "ft": 30.48, "yard": 91.44, "yd": 91.44}

# Maya's rotate orders xyz yzx zxy xzy yxz zyx, as FBX's enum (XYZ XZY YZX YXZ ZXY ZYX).
ROTATION_ORDER = (0, 2, 4, 1, 3, 5)

# Animated properties: curve node name, the model property it drives, and its channels.
CHANNELS = (
    ("T", "Lcl Translation", (("d|X", "translateX"), ("d|Y", "translateY"), ("d|Z", "translateZ"))),
    ("R", "Lcl Rotation", (("d|X", "rotateX"), ("d|Y", "rotateY"), ("d|Z", "rotateZ"))),
    ("S", "Lcl Scaling", (("d|X", "scaleX"), ("d|Y", "scaleY"), ("d|Z", "scaleZ"))),
    ("Visibility", "Visibility", (("d|Visibility", "visibility"),)),
)

# Axis systems: (UpAxis, UpAxisSign, FrontAxis, FrontAxisSign, CoordAxis, CoordAxisSign).
AXES = {"y": (1, 1, 2, 1, 0, 1), "z": (2, 1, 1, -1, 0, 1)}

# Turns of the whole scene from one up axis to the other: a quarter turn about X takes Y up to Z
# up ((x, y, z) -> (x, -z, y)), and back.
TURNS = {"z": ((1, 0, 0), (0, 0, -1), (0, 1, 0)), "y": ((1, 0, 0), (0, 0, 1), (0, -1, 0))}

# Key flags: linear interpolation, as the simulated curves evaluate.
KEY_LINEAR = 0x00000004

_ARRAY_TYPES = {"d": "d", "f": "f", "i": "i", "l": "q", "b": "b"}
# Scalars carry their code in the packed bytes: one pack a property.
_SCALARS = {code: functools.partial(struct.Struct("<c" + form).pack, code.encode())
            for code, form in (("Y", "h"), ("I", "i"), ("L", "q"), ("F", "f"), ("D", "d"))}
# Arrays above this size are deflated, as Maya's exporter does; small ones cost more to inflate.
_DEFLATE_FROM = 128


def file_version(setting):
    """7500 for FBX2016 and later ("FBX201600", "FBX201800"...), 7400 before and by default."""
    if setting is None:
        return 7400
    match = re.fullmatch(r"FBX(\d{4})\d{2}", str(setting))
    if not match:
        raise ValueError("unknown FBX file version %r (expected e.g. FBX201400 or FBX201800)" % (setting,))
    return 7500 if int(match.group(1)) >= 2016 else 7400


def ticks(frame, fps):
    return int(round(frame * TICKS_PER_SECOND / fps))


def object_name(name, cls):
    """An object's name as binary FBX stores it; the ASCII writer turns it into "Class::name"."""
    return name + "\x00\x01" + cls


# -- the record tree ------------------------------------------------------------------------
# A record is (name, properties, children); properties are (code, value) pairs with the binary
# property codes; children is None for a record without a nested block (an empty list still
# writes the block, which an animation layer needs).

def _p(name, kind, label, flags, *values):
    props = [("S", name), ("S", kind), ("S", label), ("S", flags)]
    if kind in ("int", "enum", "bool", "Integer"):
        props += [("I", int(v)) for v in values]
    elif kind == "KTime":
        props += [("L", int(v)) for v in values]
    elif kind == "KString":
        props += [("S", str(v)) for v in values]
    else:
        props += [("D", float(v)) for v in values]
    return ("P", props, None)


def _properties(*entries):
    return ("Properties70", [], list(entries))


def _leaf(name, code, value):
    return (name, [(code, value)], None)


def _records(scene, names, settings, version):
    """The record tree of a version `version` export of the DAG nodes `names` (scene order)."""
    fps = float(getattr(scene, "fps", 24.0) or 24.0)
    if not fps > 0:
        raise ValueError("the frame rate %r is not positive" % (fps,))
    unit = str(getattr(scene, "linear_unit", "centimeter") or "centimeter")
    if unit not in UNIT_SCALE:
        raise ValueError("unknown linear unit %r" % unit)
    own = str(getattr(scene, "up_axis", "y") or "y").lower()
    up = str(settings.get("UpAxis") or own).lower()
    if up not in AXES or own not in AXES:
        raise ValueError("the up axis must be y or z, not %r" % (up if up not in AXES else own,))
    turn = None if up == own else TURNS[up]
    first = float(settings.get("BakeComplexStart", scene.playback_range[0]))
    last = float(settings.get("BakeComplexEnd", scene.playback_range[1]))
    step = float(settings.get("BakeComplexStep", 1) or 1)
    bake = settings.get("BakeComplexAnimation") is True
    if last < first:
        raise ValueError("the bake range %g to %g is empty" % (first, last))

    from maya import scene as scene_module  # frames() and evaluate(): the host's own curve rules
    baked_frames = scene_module.frames(first, last, step) if bake else None
    baked_times = array.array("q", [ticks(t, fps) for t in baked_frames]) if bake else None
    curves = scene.curves()
    exported = set(names)
    ids = iter(range(1000000, 1 << 62))
    objects, connections = [], []
    model_ids = {}
    counts = {"Model": 0, "NodeAttribute": 0, "Geometry": 0, "AnimationCurveNode": 0,
              "AnimationCurve": 0}
    key_range = [first, last]

    stack_id, layer_id = next(ids), next(ids)
    animation = []
    for name in names:
        node = scene.nodes[name]
        if node.type not in ("transform", "joint"):
            continue
        attrs = node.attributes
        value = lambda a: scene.value(name, a, first, curves)

        def source(attribute):
            """(keys or None, value at the first frame) of one attribute."""
            curve = curves.get("%s.%s" % (name, attribute))
            if curve is None or not curve.keys:
                return None, value(attribute)
            if bake:
                keys = curve.keys
                if len(keys) == len(baked_frames) and [k[0] for k in keys] == baked_frames:
                    return keys, value(attribute)  # already a key on every baked frame
                return sample(keys, baked_frames), value(attribute)
            key_range[0] = min(key_range[0], curve.keys[0][0])
            key_range[1] = max(key_range[1], curve.keys[-1][0])
            return curve.keys, value(attribute)

        sources = {short: [source(attribute) for _, attribute in channels] for short, _, channels in CHANNELS}
        orient = [float(attrs.get("jointOrient" + axis, 0.0)) for axis in "XYZ"]
        root = node.parent not in exported
        if turn is not None and root:
            # A root takes the turn between the scene's up axis and the file's: its translation
            # turns with it, and the turn goes before its own pre-rotation.
            orient = euler_xyz(_multiply(turn, matrix_xyz(orient)))
            sources["T"] = [_transformed(sources["T"], row) for row in turn]
        shape, geometry = None, None
        if node.type == "transform":
            shape, geometry = _mesh_of(scene, name, exported)
        cls = "LimbNode" if node.type == "joint" else ("Mesh" if shape else "Null")
        model_id = model_ids[name] = next(ids)
        props = [
            _p("RotationOrder", "enum", "", "", ROTATION_ORDER[int(attrs.get("rotateOrder", 0)) % 6]),
            _p("InheritType", "enum", "", "", 1),
            _p("DefaultAttributeIndex", "int", "Integer", "", 0),
        ]
        if node.type == "joint" or any(orient):
            props += [_p("RotationActive", "bool", "", "", 1),
                      _p("PreRotation", "Vector3D", "Vector", "", *orient)]
        props += [
            _p("Lcl Translation", "Lcl Translation", "", "A", *(v for _, v in sources["T"])),
            _p("Lcl Rotation", "Lcl Rotation", "", "A", *(v for _, v in sources["R"])),
            _p("Lcl Scaling", "Lcl Scaling", "", "A", *(v for _, v in sources["S"])),
            _p("Visibility", "Visibility", "", "A", sources["Visibility"][0][1]),
        ]
        objects.append(("Model", [("L", model_id), ("S", object_name(name, "Model")), ("S", cls)],
                        [_leaf("Version", "I", 232), _properties(*props),
                         _leaf("Culling", "S", "CullingOff")]))
        counts["Model"] += 1
        connections.append((model_id, 0 if root else model_ids[node.parent], None))
        if node.type == "joint":
            attr_id = next(ids)
            objects.append(("NodeAttribute", [("L", attr_id), ("S", object_name(name, "NodeAttribute")),
                                              ("S", "LimbNode")],
                            [_properties(_p("Size", "double", "Number", "", 1.0)),
                             _leaf("TypeFlags", "S", "Skeleton")]))
            counts["NodeAttribute"] += 1
            connections.append((attr_id, model_id, None))
        if shape:
            vertices, faces = geometry
            geometry_id = next(ids)
            flat = array.array("d")
            for v in vertices:
                flat.extend((float(v[0]), float(v[1]), float(v[2])))
            polygons = array.array("i")
            for face in faces:
                if len(face) < 3:
                    raise ValueError("the mesh %s has a face with fewer than 3 vertices" % shape)
                polygons.extend(face)
                polygons[-1] = -polygons[-1] - 1
            if polygons and (min(polygons) < -len(vertices) or max(polygons) >= len(vertices)):
                bad = next(i for f in faces for i in f if not 0 <= i < len(vertices))
                raise ValueError("the mesh %s has a face with the vertex %r of %d" % (shape, bad, len(vertices)))
            objects.append(("Geometry", [("L", geometry_id), ("S", object_name(shape, "Geometry")),
                                         ("S", "Mesh")],
                            [_properties(), ("Vertices", [("d", flat)], None),
                             ("PolygonVertexIndex", [("i", polygons)], None),
                             _leaf("GeometryVersion", "I", 124)]))
            counts["Geometry"] += 1
            connections.append((geometry_id, model_id, None))

        for short, prop, channels in CHANNELS:
            driven = [(channel, keys) for (channel, _), (keys, _) in zip(channels, sources[short])
                      if keys is not None]
            if not driven:
                continue
            node_id = next(ids)
            defaults = [_p(channel, "Number", "", "A", static)
                        for (channel, _), (_, static) in zip(channels, sources[short])]
            objects.append(("AnimationCurveNode", [("L", node_id), ("S", object_name(short, "AnimCurveNode")),
                                                   ("S", "")], [_properties(*defaults)]))
            counts["AnimationCurveNode"] += 1
            connections.append((node_id, layer_id, None))
            connections.append((node_id, model_id, prop))
            for channel, keys in driven:
                curve_id = next(ids)
                objects.append(_curve(curve_id, baked_times if bake else
                                      array.array("q", [ticks(k[0], fps) for k in keys]), keys))
                counts["AnimationCurve"] += 1
                connections.append((curve_id, node_id, channel))

    # Keys outside the bake range (an export without baking) stay inside the stack's span, so a
    # reader that clips curves to the stack keeps them.
    span = [_p(p, "KTime", "Time", "", ticks(t, fps)) for p, t in (
        ("LocalStart", key_range[0]), ("LocalStop", key_range[1]),
        ("ReferenceStart", key_range[0]), ("ReferenceStop", key_range[1]))]
    objects.append(("AnimationStack", [("L", stack_id), ("S", object_name("Take 001", "AnimStack")),
                                       ("S", "")], [_properties(*span)]))
    objects.append(("AnimationLayer", [("L", layer_id), ("S", object_name("BaseLayer", "AnimLayer")),
                                       ("S", "")], []))
    connections.append((layer_id, stack_id, None))

    axes = AXES[up]
    mode = TIME_MODES.get(fps, TIME_MODE_CUSTOM)
    global_settings = ("GlobalSettings", [], [_leaf("Version", "I", 1000), _properties(
        _p("UpAxis", "int", "Integer", "", axes[0]), _p("UpAxisSign", "int", "Integer", "", axes[1]),
        _p("FrontAxis", "int", "Integer", "", axes[2]), _p("FrontAxisSign", "int", "Integer", "", axes[3]),
        _p("CoordAxis", "int", "Integer", "", axes[4]), _p("CoordAxisSign", "int", "Integer", "", axes[5]),
        _p("OriginalUpAxis", "int", "Integer", "", axes[0]),
        _p("OriginalUpAxisSign", "int", "Integer", "", axes[1]),
        _p("UnitScaleFactor", "double", "Number", "", UNIT_SCALE[unit]),
        _p("OriginalUnitScaleFactor", "double", "Number", "", UNIT_SCALE[unit]),
        _p("TimeMode", "enum", "", "", mode),
        _p("TimeSpanStart", "KTime", "Time", "", ticks(first, fps)),
        _p("TimeSpanStop", "KTime", "Time", "", ticks(last, fps)),
        _p("CustomFrameRate", "double", "Number", "", fps if mode == TIME_MODE_CUSTOM else -1.0),
    )])
    counts.update(AnimationStack=1, AnimationLayer=1, GlobalSettings=1)
    definitions = ("Definitions", [], [_leaf("Version", "I", 100), _leaf("Count", "I", sum(counts.values()))]
                   + [("ObjectType", [("S", kind)], [_leaf("Count", "I", n)])
                      for kind, n in counts.items() if n])
    header = ("FBXHeaderExtension", [], [
        _leaf("FBXHeaderVersion", "I", 1003), _leaf("FBXVersion", "I", version),
        _leaf("EncryptionType", "I", 0), _leaf("Creator", "S", "vornik simulated Maya FBX exporter")])
    links = [("C", [("S", "OO"), ("L", child), ("L", parent)], None) if prop is None else
             ("C", [("S", "OP"), ("L", child), ("L", parent), ("S", prop)], None)
             for child, parent, prop in connections]
    records = [header, _leaf("Creator", "S", "vornik simulated Maya"), global_settings, definitions,
               ("Objects", [], objects), ("Connections", [], links)]
    return records


def sample(keys, frames):
    """(frame, value) of a curve at each of the ascending `frames`, by the host's curve rule
    (linear between keys, held outside them), in one walk along the keys."""
    found, i, last = [], 0, len(keys) - 1
    for t in frames:
        if t <= keys[0][0]:
            found.append((t, keys[0][1]))
            continue
        if t >= keys[last][0]:
            found.append((t, keys[last][1]))
            continue
        while keys[i + 1][0] < t:
            i += 1
        (t0, v0), (t1, v1) = keys[i], keys[i + 1]
        found.append((t, v0 if t1 == t0 else v0 + (v1 - v0) * (t - t0) / (t1 - t0)))
    return found


def matrix_xyz(angles):
    """The rotation matrix of XYZ Euler angles in degrees (X applied first, as FBX's pre-rotation)."""
    a, b, c = (math.radians(v) for v in angles)
    ca, sa, cb, sb, cc, sc = math.cos(a), math.sin(a), math.cos(b), math.sin(b), math.cos(c), math.sin(c)
    return ((cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa),
            (sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa),
            (-sb, cb * sa, cb * ca))


def euler_xyz(m):
    """XYZ Euler angles in degrees of a rotation matrix (the inverse of `matrix_xyz`)."""
    sb = max(-1.0, min(1.0, -m[2][0]))
    if abs(sb) < 1.0 - 1e-9:
        a, c = math.atan2(m[2][1], m[2][2]), math.atan2(m[1][0], m[0][0])
    else:  # gimbal lock: only a + c (or a - c) is defined
        a, c = 0.0, math.atan2(-m[0][1], m[1][1])
    angles = [math.degrees(a), math.degrees(math.asin(sb)), math.degrees(c)]
    return [0.0 if abs(v) < 1e-9 else v for v in angles]


def _multiply(p, q):
    return tuple(tuple(sum(p[i][k] * q[k][j] for k in range(3)) for j in range(3)) for i in range(3))


def _transformed(components, row):
    """One component of a turned vector whose components are (keys or None, value): the turns are
    signed axis permutations, so each result is one source component, maybe negated."""
    axis = next(i for i, v in enumerate(row) if v)
    sign = row[axis]
    keys, static = components[axis]
    if keys is not None:
        keys = [(t, sign * v) for t, v in keys]
    return keys, sign * static


def _curve(curve_id, times, keys):
    values = array.array("f", [k[1] for k in keys])
    return ("AnimationCurve", [("L", curve_id), ("S", object_name("", "AnimCurve")), ("S", "")], [
        _leaf("Default", "D", float(keys[0][1]) if keys else 0.0),
        _leaf("KeyVer", "I", 4009),
        ("KeyTime", [("l", times)], None),
        ("KeyValueFloat", [("f", values)], None),
        ("KeyAttrFlags", [("i", array.array("i", [KEY_LINEAR]))], None),
        ("KeyAttrDataFloat", [("f", array.array("f", [0.0, 0.0, 0.0, 0.0]))], None),
        ("KeyAttrRefCount", [("i", array.array("i", [len(keys)]))], None),
    ])


def mesh_data(scene, transform):
    """(shape name, (vertices, faces)) of the mesh under `transform`, or (None, None).

    The visible shape is named; its data comes from the scene's own lookup when it has one, else
    from the shapes themselves: the visible shape's data, or an intermediate ("Orig") shape's when
    the visible one has none (a skinned mesh keeps its data there)."""
    shapes = [n for n in scene.nodes.values() if n.parent == transform and n.type == "mesh"]
    if not shapes:
        return None, None
    visible = [s for s in shapes if not _truthy(s.attributes.get("intermediateObject"))]
    named = (visible or shapes)[0].name
    lookup = getattr(scene, "mesh_geometry", None)
    if lookup is not None:
        found = lookup(transform)
        return named, (found if found is not None else ([], []))
    for shape in visible + [s for s in shapes if s not in visible]:
        vertices = getattr(shape, "vertices", None) or []
        if vertices:
            return named, (vertices, getattr(shape, "faces", None) or [])
    return named, ([], [])


def _mesh_of(scene, transform, exported):
    shapes = [n for n in scene.nodes.values() if n.parent == transform and n.type == "mesh"]
    if not any(s.name in exported for s in shapes):
        return None, None
    return mesh_data(scene, transform)


def _truthy(value):
    return value not in (None, False, 0, 0.0, "no", "off", "false")


# -- encodings ------------------------------------------------------------------------------

def _binary_property(code, value):
    scalar = _SCALARS.get(code)
    if scalar is not None:
        return scalar(value)
    if code == "C":
        return b"C" + (b"\x01" if value else b"\x00")
    if code in ("S", "R"):
        data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        return code.encode() + struct.pack("<I", len(data)) + data
    if code in _ARRAY_TYPES:
        items = value if isinstance(value, array.array) else array.array(_ARRAY_TYPES[code], value)
        if sys.byteorder != "little":
            items = array.array(items.typecode, items)
            items.byteswap()
        data, encoding = items.tobytes(), 0
        if len(data) >= _DEFLATE_FROM:
            data, encoding = zlib.compress(data), 1
        return code.encode() + struct.pack("<III", len(items), encoding, len(data)) + data
    raise ValueError("unknown FBX property code %r" % code)


def encode_binary(records, version):
    wide = version >= 7500
    head = struct.Struct("<QQQ" if wide else "<III")
    null = b"\x00" * (head.size + 1)
    out = bytearray(BINARY_MAGIC + struct.pack("<I", version))

    def emit(record):
        name, props, children = record
        start = len(out)
        out.extend(head.size * b"\x00")
        encoded = name.encode("ascii")
        out.append(len(encoded))
        out.extend(encoded)
        begin = len(out)
        for code, value in props:
            out.extend(_binary_property(code, value))
        length = len(out) - begin
        if children is not None:
            for child in children:
                emit(child)
            out.extend(null)
        head.pack_into(out, start, len(out), len(props), length)

    for record in records:
        emit(record)
    out.extend(null)
    return bytes(out)


def _ascii_string(value):
    if "\x00\x01" in value:
        name, cls = value.split("\x00\x01", 1)
        value = "%s::%s" % (cls, name)
    return '"%s"' % value.replace('"', "&quot;")


def _ascii_number(code, value):
    if code in ("D", "F", "d", "f"):
        text = repr(float(value))
        return text[:-2] if text.endswith(".0") else text
    return str(int(value))


def encode_ascii(records, version):
    lines = ["; FBX %d.%d.0 project file" % (version // 1000, version // 100 % 10),
             "; Written by the vornik simulated Maya", ""]

    def emit(record, depth):
        name, props, children = record
        pad = "\t" * depth
        if len(props) == 1 and props[0][0] in _ARRAY_TYPES:
            code, items = props[0]
            lines.append("%s%s: *%d {" % (pad, name, len(items)))
            lines.append("%s\ta: %s" % (pad, ",".join(_ascii_number(code, v) for v in items)))
            lines.append(pad + "}")
            return
        text = ", ".join(_ascii_string(v) if c == "S" else
                         ("T" if v else "F") if c == "C" else _ascii_number(c, v) for c, v in props)
        if children is None:
            lines.append("%s%s: %s" % (pad, name, text))
            return
        lines.append(("%s%s: %s {" % (pad, name, text)) if text else "%s%s:  {" % (pad, name))
        for child in children:
            emit(child, depth + 1)
        lines.append(pad + "}")

    for record in records:
        emit(record, 0)
        lines.append("")
    return ("\n".join(lines) + "\n").encode("utf-8")


# -- the export -----------------------------------------------------------------------------

def exported_nodes(scene, selection_only):
    """The DAG nodes an export writes, in scene order: with selection only, the selected DAG nodes
    and everything below them (a selected shape brings its transform); otherwise every transform,
    joint and mesh."""
    dag = ("transform", "joint", "mesh")
    if selection_only:
        names = set()
        for name in scene.selection:
            node = scene.nodes.get(name)
            if node is None or node.type not in dag:
                continue
            names.add(name)
            names.update(scene.descendants(name))
            if node.type == "mesh" and node.parent is not None:
                names.add(node.parent)
    else:
        names = {n.name for n in scene.nodes.values() if n.type in dag}
    return [n for n in scene.nodes if n in names]


def encode(scene, selection_only, settings):
    """The bytes of the FBX file for an export of `scene` with the exporter's `settings`."""
    ascii = settings.get("InAscii") is True
    # ASCII files are written as 7.4 whatever version is asked for: the version names the binary
    # layout, and 7.4 is the ASCII form every reader knows.
    version = 7400 if ascii else file_version(settings.get("FileVersion"))
    records = _records(scene, exported_nodes(scene, selection_only), settings, version)
    return encode_ascii(records, version) if ascii else encode_binary(records, version)


def write(path, scene, selection_only, settings):
    """Write the export to `path` whole or not at all: the bytes go to a hidden file beside it,
    which replaces `path` only once it is complete."""
    try:
        data = encode(scene, selection_only, settings)
    except (ValueError, TypeError, OverflowError) as e:  # scene data the file cannot hold
        raise RuntimeError("FBXExport: cannot write %s: %s" % (path, e)) from None
    folder, base = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, ".%s.%d.%s.tmp" % (base, os.getpid(), os.urandom(4).hex()))
    try:
        handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as e:
        raise RuntimeError("FBXExport: cannot write %s: %s" % (path, e)) from None
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise RuntimeError("FBXExport: cannot write %s: %s" % (path, e)) from None
        raise
