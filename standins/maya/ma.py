"""Maya ASCII (.ma) for the simulated Maya: a reader and a writer of the subset a skeleton export
meets (see FORMATS.md): units, transforms, joints, meshes, animation curves, references and script
nodes. Everything else a scene holds is kept as plain nodes or skipped, and one printed line says
what was skipped.

A scene file is MEL: statements end with ";" outside strings, "//" starts a comment, strings are
double-quoted with the escapes \\\\ \\" \\n \\t \\r. The tokenizer works a string at a time: the
text between two strings is split on ";" and whitespace by `str` methods, so a long `.ktv` or
`.vt` list costs one `split` and one `map(float, ...)`.

Reading never changes the open scene: `read` builds a new `Scene` and raises RuntimeError naming
the file and line when the file is not a scene it can read.
"""
import math
import os
import re

HEADER = "//Maya ASCII"
MAYA_VERSION = "2018"

# Frames per second of each time unit `currentUnit -t` names.
TIME_UNITS = {"game": 15.0, "film": 24.0, "pal": 25.0, "ntsc": 30.0, "show": 48.0, "palf": 50.0,
              "ntscf": 60.0, "23.976fps": 24000.0 / 1001.0, "29.97fps": 30000.0 / 1001.0,
              "29.97df": 30000.0 / 1001.0, "47.952fps": 48000.0 / 1001.0,
              "59.94fps": 60000.0 / 1001.0, "millisec": 1000.0, "sec": 1.0, "min": 1.0 / 60.0,
              "hour": 1.0 / 3600.0}
ANGLE_UNITS = {"degree": 1.0, "deg": 1.0, "radian": 180.0 / math.pi, "rad": 180.0 / math.pi}
LINEAR_UNITS = ("millimeter", "mm", "centimeter", "cm", "meter", "m", "kilometer", "km",
                "inch", "in", "foot", "ft", "yard", "yd", "mile", "mi")


def fps_of(time_unit):
    """Frames per second of a MEL time unit name (`NNfps` too); None when unknown."""
    fps = TIME_UNITS.get(time_unit)
    if fps is None and time_unit.endswith("fps"):
        try:
            fps = float(time_unit[:-3])
        except ValueError:
            return None
        if fps <= 0:
            return None
    return fps


def time_unit_of(fps):
    """The MEL time unit name for a frame rate."""
    for name in ("game", "film", "pal", "ntsc", "show", "palf", "ntscf", "23.976fps", "29.97fps"):
        if abs(TIME_UNITS[name] - fps) < 1e-6:
            return name
    return "%gfps" % fps


# Attribute short names and the long names the scene model keeps.
_VECTORS = {"t": "translate", "translate": "translate", "r": "rotate", "rotate": "rotate",
            "s": "scale", "scale": "scale", "jo": "jointOrient", "jointOrient": "jointOrient"}
LONG_NAMES = {"v": "visibility", "ro": "rotateOrder", "io": "intermediateObject"}
for _short, _long in (("t", "translate"), ("r", "rotate"), ("s", "scale"), ("jo", "jointOrient")):
    for _axis in "XYZ":
        LONG_NAMES[_short + _axis.lower()] = _long + _axis
for _long in list(LONG_NAMES.values()):
    LONG_NAMES[_long] = _long
SHORT_NAMES = {long: short for short, long in LONG_NAMES.items() if short != long}
ANGLES = frozenset(("rotateX", "rotateY", "rotateZ", "jointOrientX", "jointOrientY", "jointOrientZ"))
BOOLEANS = {"yes": True, "on": True, "true": True, "no": False, "off": False, "false": False}

# Nodes Maya makes in every scene; a file selects them with `select -ne :NAME`.
DEFAULT_NODE_TYPES = {
    "time1": "time", "sequenceManager1": "sequenceManager", "renderPartition": "partition",
    "renderGlobalsList1": "renderGlobalsList", "defaultLightList1": "defaultLightList",
    "defaultShaderList1": "defaultShaderList", "postProcessList1": "postProcessList",
    "defaultRenderingList1": "defaultRenderingList", "initialShadingGroup": "shadingEngine",
    "initialParticleSE": "shadingEngine", "defaultRenderGlobals": "renderGlobals",
    "defaultResolution": "resolution", "hardwareRenderingGlobals": "hardwareRenderingGlobals",
    "lightList1": "lightList", "defaultHardwareRenderGlobals": "hwRenderGlobals",
    "ikSystem": "ikSystem", "lambert1": "lambert", "standardSurface1": "standardSurface",
}

# setAttr flags and how many values each takes (the rest take none).
_SETATTR_FLAGS = {"s": 1, "size": 1, "k": 1, "keyable": 1, "l": 1, "lock": 1, "cb": 1,
                  "channelBox": 1, "ch": 1, "capacityHint": 1, "type": 1, "typ": 1, "c": 1,
                  "caching": 1}
_ESCAPE = re.compile(r"\\(.)", re.S)
_UNESCAPES = {"n": "\n", "t": "\t", "r": "\r"}
_INDEXED = re.compile(r"^([A-Za-z_]\w*)\[(\d+)(?::(\d+))?\]$")


class ReadError(Exception):
    """A statement the reader cannot make sense of; `read` adds the file and line."""


class Quoted(str):
    """A token that was a string literal (flags and numbers are plain `str`)."""
    __slots__ = ()


def _unescape(raw):
    return _ESCAPE.sub(lambda m: _UNESCAPES.get(m.group(1), m.group(1)), raw)


def statements(text, script=False):
    """Yield (tokens, offset) for each statement of MEL text; `offset` is where it starts. String
    literals come as `Quoted`, everything else as words split on whitespace. A scene file's last
    statement must end with ";"; a script's (`script`) may end with the text."""
    find, n = text.find, len(text)
    tokens, start, pos = [], -1, 0
    while pos < n:
        quote = find('"', pos)
        end = quote if quote >= 0 else n
        comment = find("//", pos, end)
        if comment >= 0:
            end = comment
        plain, base = text[pos:end], pos
        if ";" in plain:
            pieces = plain.split(";")
            for piece in pieces[:-1]:
                words = piece.split()
                if words:
                    if start < 0:
                        start = base + len(piece) - len(piece.lstrip())
                    tokens += words
                if tokens:
                    yield tokens, start
                tokens, start = [], -1
                base += len(piece) + 1
            plain = pieces[-1]
        words = plain.split()
        if words:
            if start < 0:
                start = base + len(plain) - len(plain.lstrip())
            tokens += words
        if comment >= 0:
            newline = find("\n", comment)
            pos = n if newline < 0 else newline + 1
            continue
        if quote < 0:
            break
        close = find('"', quote + 1)
        while close > 0 and text[close - 1] == "\\":
            back = close - 1
            while text[back - 1] == "\\":
                back -= 1
            if (close - back) % 2 == 0:
                break  # an even run of backslashes escapes itself, not the quote
            close = find('"', close + 1)
        if close < 0:
            raise ReadError("unterminated string", quote)
        raw = text[quote + 1:close]
        tokens.append(Quoted(_unescape(raw) if "\\" in raw else raw))
        if start < 0:
            start = quote
        pos = close + 1
    if tokens:
        if not script:
            raise ReadError("the file ends inside a statement (no ';')", start)
        yield tokens, start


def _joined(values):
    """String values as Maya writes long ones: ("part" + "part") becomes one string."""
    if not any(v in ("(", ")", "+") for v in values if type(v) is not Quoted):
        return values
    out, glue = [], False
    for v in values:
        if type(v) is not Quoted and v in ("(", ")"):
            continue
        if type(v) is not Quoted and v == "+":
            glue = True
            continue
        if glue and out and type(out[-1]) is Quoted and type(v) is Quoted:
            out[-1] = Quoted(out[-1] + v)
        else:
            out.append(v)
        glue = False
    return out


def _flags(tokens, first, arity):
    """Split `tokens[first:]` into flags (name -> value or True) and arguments."""
    flags, args, i, n = {}, [], first, len(tokens)
    while i < n:
        t = tokens[i]
        if type(t) is not Quoted and len(t) > 1 and t[0] == "-" and (t[1].isalpha() or t[1] == "_"):
            name = t[1:]
            count = arity.get(name, 0)
            flags[name] = tokens[i + 1] if count and i + 1 < n else True
            i += 1 + count
        else:
            args.append(t)
            i += 1
    return flags, args


def _number(token):
    try:
        return float(token)
    except ValueError:
        if token in BOOLEANS:
            return 1.0 if BOOLEANS[token] else 0.0
        raise ReadError("not a number: %r" % (token,)) from None


def _numbers(tokens):
    try:
        return list(map(float, tokens))
    except ValueError:
        return [_number(t) for t in tokens]


def _node_name(name):
    """The node a MEL name means: "|grp|body" is "body", ":time1" is "time1"."""
    if "|" in name:
        name = name.rsplit("|", 1)[1]
    return name[1:] if name.startswith(":") else name


class Skipped:
    """What a read left out, for the one line printed per open."""

    def __init__(self):
        self.commands = {}      # command name -> count
        self.edits = 0
        self.connections = 0
        self.instances = 0

    def command(self, name):
        self.commands[name] = self.commands.get(name, 0) + 1

    def merge(self, other):
        for name, count in other.commands.items():
            self.commands[name] = self.commands.get(name, 0) + count
        self.edits += other.edits
        self.connections += other.connections
        self.instances += other.instances

    def line(self, path):
        """The printed line, or None when nothing was skipped."""
        parts = []
        total = sum(self.commands.values())
        if total:
            names = sorted(self.commands, key=lambda c: (-self.commands[c], c))
            shown = ", ".join(names[:4]) + (", ..." if len(names) > 4 else "")
            parts.append("%d unknown command%s (%s)" % (total, "" if total == 1 else "s", shown))
        if self.edits:
            parts.append("%d reference edit%s" % (self.edits, "" if self.edits == 1 else "s"))
        if self.connections:
            parts.append("%d connection%s to nodes not in the scene"
                         % (self.connections, "" if self.connections == 1 else "s"))
        if self.instances:
            parts.append("%d shape instance%s" % (self.instances, "" if self.instances == 1 else "s"))
        if not parts:
            return None
        return "Skipped while reading %s: %s" % (os.path.basename(path), ", ".join(parts))


def _reference_edits(values):
    """The number of edits of a dataReferenceEdits value, and the placeholder connections it
    holds (placeholder plug "RN.phl[i]" -> the referenced "node.attribute" it stands for).
    Layout: the reference node, then groups `"node" COUNT` of COUNT edits, each edit one or more
    numbers followed by its strings."""
    count, placeholders, i, n = 0, {}, 1, len(values)
    while i + 1 < n and type(values[i]) is Quoted and type(values[i + 1]) is not Quoted:
        try:
            edits = int(values[i + 1])
        except ValueError:
            break
        i += 2
        for k in range(edits):
            codes, strings = [], []
            while i < n and type(values[i]) is not Quoted:
                codes.append(values[i])
                i += 1
            last = k == edits - 1
            # The group's last edit ends where the next group's `"node" COUNT` starts.
            while i < n and type(values[i]) is Quoted and not (
                    last and i + 1 < n and type(values[i + 1]) is not Quoted):
                strings.append(values[i])
                i += 1
            count += 1
            if codes and codes[0] == "5":
                plugs = [s for s in strings if ".placeHolderList[" in s or ".phl[" in s]
                targets = [s for s in strings if s and "." in s and s not in plugs]
                if plugs and targets:
                    for plug in plugs:
                        placeholders[plug.replace(".placeHolderList[", ".phl[")] = targets[0]
    return count, placeholders


# -- reading ---------------------------------------------------------------------------------

class _Reader:
    def __init__(self, scene, path):
        self.scene = scene
        self.path = path
        self.current = None
        self.paths = {}            # "|grp|name" -> node name, for DAG names given as paths
        self.connections = []      # (source, destination, offset): resolved after references load
        self.placeholders = {}     # "RN.phl[i]" -> "node.attribute" from reference edits
        self.skipped = Skipped()
        self.angle = 1.0           # degrees per angle unit of the file
        self.offset = 0
        self.meshes = {}           # mesh name -> ({index: vertex}, {index: edge}, [polyFaces values])
        self.mesh_offsets = {}     # mesh name -> where its last geometry statement starts
        self.keys = {}             # curve name -> [(first index, [[frame, value], ...]), ...]
        self.unloaded = {}         # reference node -> whether its `file -rdi 1` line defers it
        self.handlers = {
            "createNode": self.create_node, "setAttr": self.set_attr, "connectAttr": self.connect_attr,
            "requires": self.requires, "fileInfo": self.file_info, "currentUnit": self.current_unit,
            "select": self.select, "rename": self.rename, "addAttr": self.add_attr,
            "relationship": self.relationship, "parent": self.parent, "file": self.file,
        }

    def run(self, text):
        handlers, skip = self.handlers, self.skipped.command
        for tokens, offset in statements(text):
            self.offset = offset
            handler = handlers.get(tokens[0])
            if handler is None:
                skip(tokens[0])
            else:
                handler(tokens)

    # -- nodes -----------------------------------------------------------------------------

    def lookup(self, name, create_default=False):
        scene = self.scene
        node = self.paths.get(name) if "|" in name else None
        if node is None:
            short = _node_name(name)
            node = scene.nodes.get(short)
            if node is None and create_default and name.startswith(":"):
                node = scene.add(short, DEFAULT_NODE_TYPES.get(short, "unknown"))
                node.default = True
        return node

    def create_node(self, tokens):
        if len(tokens) < 2:
            raise ReadError("createNode needs a node type")
        flags, args = _flags(tokens, 2, {"n": 1, "name": 1, "p": 1, "parent": 1})
        node_type = tokens[1]
        name = flags.get("n") or flags.get("name") or (args[0] if args else None)
        if not name or name is True:
            name = self.scene.unique_name(node_type + "1")
        parent = flags.get("p") or flags.get("parent")
        parent_node = None
        if parent:
            parent_node = self.lookup(parent)
            if parent_node is None:
                raise ReadError("createNode %s: no parent node %r" % (name, parent))
        short = _node_name(name)
        existing = self.scene.nodes.get(short)
        if existing is not None and (existing.type == node_type == "reference" or "s" in flags
                                     or "shared" in flags):
            if existing.type == "reference":
                # Made by its `file -r` line; it takes its place in the scene's order here.
                self.scene.nodes[short] = self.scene.nodes.pop(short)
            self.current = existing  # a shared default node, or the node of a `file -r` reference
            return
        if existing is not None:
            short = self.scene.unique_name(short)  # a DAG name repeated under another parent
        node = self.scene.add(short, node_type, parent_node.name if parent_node else None)
        node.shared = "s" in flags or "shared" in flags
        if node_type == "script":
            node.language = "mel"  # Maya's default source type; `.stp 1` makes it Python
        if parent_node is not None or name.startswith("|"):
            self.paths[self.path_of(node)] = node
        self.current = node

    def path_of(self, node):
        parts = []
        while node is not None:
            parts.append(node.name)
            node = self.scene.nodes.get(node.parent) if node.parent else None
        return "|" + "|".join(reversed(parts))

    def select(self, tokens):
        flags, args = _flags(tokens, 1, {})
        if "ne" not in flags and "noExpand" not in flags:
            self.skipped.command("select")
            return
        if args:
            self.current = self.lookup(args[-1], create_default=True)
            if self.current is None:
                raise ReadError("select: no node %r" % args[-1])

    def rename(self, tokens):
        flags, args = _flags(tokens, 1, {"uid": 1, "uuid": 1})
        uid = flags.get("uid") or flags.get("uuid")
        if uid and uid is not True:
            if self.current is not None:
                self.current.uuid = uid
            return
        self.skipped.command("rename")

    def add_attr(self, tokens):
        if self.current is None:
            raise ReadError("addAttr before any node")
        self.current.extra.append(tokens)

    def relationship(self, tokens):
        self.scene.extra.append(tokens)

    def parent(self, tokens):
        flags, args = _flags(tokens, 1, {})
        if "s" in flags or "shape" in flags or "add" in flags or "addObject" in flags:
            self.skipped.instances += 1
            return
        if not args:
            return
        children = args[:-1] if ("w" not in flags and "world" not in flags) else args
        parent = None
        if "w" not in flags and "world" not in flags:
            parent = self.lookup(args[-1])
            if parent is None:
                raise ReadError("parent: no node %r" % args[-1])
        for name in children:
            child = self.lookup(name)
            if child is None:
                raise ReadError("parent: no node %r" % name)
            child.parent = parent.name if parent is not None else None

    def source(self, tokens):
        return statement_text(tokens)

    # -- scene settings --------------------------------------------------------------------

    def requires(self, tokens):
        self.scene.requires.append(self.source(tokens))

    def file_info(self, tokens):
        if len(tokens) >= 3:
            self.scene.file_info[tokens[1]] = tokens[2]

    def current_unit(self, tokens):
        flags, _ = _flags(tokens, 1, {"l": 1, "linear": 1, "a": 1, "angle": 1, "t": 1, "time": 1})
        scene = self.scene
        linear = flags.get("l") or flags.get("linear")
        if linear and linear is not True:
            if linear not in LINEAR_UNITS:
                raise ReadError("currentUnit: unknown linear unit %r" % linear)
            scene.linear_unit = linear
        angle = flags.get("a") or flags.get("angle")
        if angle and angle is not True:
            if angle not in ANGLE_UNITS:
                raise ReadError("currentUnit: unknown angle unit %r" % angle)
            scene.angle_unit = angle
            self.angle = ANGLE_UNITS[angle]
        time = flags.get("t") or flags.get("time")
        if time and time is not True:
            fps = fps_of(time)
            if fps is None:
                raise ReadError("currentUnit: unknown time unit %r" % time)
            scene.time_unit, scene.fps = time, fps

    # -- attributes ------------------------------------------------------------------------

    def set_attr(self, tokens):
        # Flags come before the attribute's name, and `-type` just after it; the values (often
        # hundreds of numbers) are not looked at here.
        at, n = 1, len(tokens)
        while at < n and type(tokens[at]) is not Quoted:
            at += 1
        if at >= n:
            raise ReadError("setAttr needs an attribute name")
        flags, stray = _flags(tokens[:at], 1, _SETATTR_FLAGS)
        if stray:
            raise ReadError("setAttr: unexpected %r before the attribute name" % stray[0])
        plug, rest = tokens[at], at + 1
        while rest + 1 < n and tokens[rest] in ("-type", "-typ") and type(tokens[rest]) is not Quoted:
            flags["type"] = tokens[rest + 1]
            rest += 2
        values = tokens[rest:]
        if plug.startswith("."):
            node, attribute = self.current, plug[1:]
            if node is None:
                raise ReadError("setAttr %s before any node" % plug)
        else:
            name, dot, attribute = plug.partition(".")
            node = self.lookup(name, create_default=True)
            if node is None or not dot:
                raise ReadError("setAttr on a missing node: %s" % plug)
        if not values:
            return  # a size or flag change only (`setAttr -s 8 ".vt";`, `-k off`)
        kind = flags.get("type") or flags.get("typ")
        if kind == "string" or kind == "stringArray":
            values = _joined(values)
        handler = _NODE_HANDLERS.get(node.type)
        if handler is None or not handler(self, node, attribute, values, kind):
            if node.type == "reference":
                if kind == "dataReferenceEdits":
                    edits, placeholders = _reference_edits(values)
                    self.skipped.edits += edits
                    self.placeholders.update(placeholders)
                return  # placeholders and edits: rebuilt by Maya from the references
            node.extra.append(tokens)

    def transform_attr(self, node, attribute, values, kind):
        vector = _VECTORS.get(attribute)
        attrs = node.attributes
        if vector is not None:
            numbers = _numbers(values)
            if len(numbers) != 3:
                raise ReadError("%s.%s takes 3 numbers, not %d" % (node.name, attribute, len(numbers)))
            scale = self.angle if vector in ("rotate", "jointOrient") else 1.0
            attrs[vector + "X"], attrs[vector + "Y"], attrs[vector + "Z"] = (v * scale for v in numbers)
            return True
        long = LONG_NAMES.get(attribute)
        if long is None:
            return False
        if len(values) != 1:
            raise ReadError("%s.%s takes one value" % (node.name, attribute))
        value = _number(values[0])
        if long == "rotateOrder":
            attrs[long] = int(value)
        elif long == "intermediateObject":
            attrs[long] = bool(value)
        else:
            attrs[long] = value * self.angle if long in ANGLES else value
        return True

    def mesh_attr(self, node, attribute, values, kind):
        match = _INDEXED.match(attribute)
        if match is None:
            return self.transform_attr(node, attribute, values, kind)
        name, first, last = match.group(1), int(match.group(2)), match.group(3)
        last = int(last) if last is not None else first
        count = last - first + 1
        if name in ("vt", "vrts", "ed", "edge"):
            numbers = _numbers(values)
            if len(numbers) != 3 * count:
                raise ReadError("%s.%s takes %d numbers, not %d"
                                % (node.name, attribute, 3 * count, len(numbers)))
            data = self.meshes.get(node.name) or self.meshes.setdefault(node.name, ({}, {}, []))
            self.mesh_offsets[node.name] = self.offset
            table = data[0] if name in ("vt", "vrts") else data[1]
            table.update(zip(range(first, first + count),
                             [[x, y, z] for x, y, z in zip(numbers[0::3], numbers[1::3], numbers[2::3])]))
            return True
        if name in ("fc", "face") and kind == "polyFaces":
            data = self.meshes.get(node.name) or self.meshes.setdefault(node.name, ({}, {}, []))
            self.mesh_offsets[node.name] = self.offset
            data[2].append((first, values))
            return True
        return False

    def curve_attr(self, node, attribute, values, kind):
        if attribute in ("tan", "tangentType", "wgt", "weightedTangents") and len(values) == 1:
            # Kept for the saved file; the model evaluates curves linearly whatever they say.
            long = "tangentType" if attribute[0] == "t" else "weightedTangents"
            node.attributes[long] = int(_number(values[0]))
            return True
        match = _INDEXED.match(attribute)
        if match is None or match.group(1) not in ("ktv", "keyTimeValue"):
            return False
        numbers = _numbers(values)
        first, last = int(match.group(2)), match.group(3)
        count = (int(last) if last is not None else int(match.group(2))) - first + 1
        if len(numbers) != 2 * count:
            raise ReadError("%s.%s takes %d numbers, not %d" % (node.name, attribute, 2 * count, len(numbers)))
        scale = self.angle if node.type == "animCurveTA" else 1.0
        values = numbers[1::2] if scale == 1.0 else [v * scale for v in numbers[1::2]]
        chunk = (first, [[t, v] for t, v in zip(numbers[0::2], values)])
        chunks = self.keys.get(node.name)
        if chunks is None:
            self.keys[node.name] = [chunk]
        else:
            chunks.append(chunk)
        return True

    def script_attr(self, node, attribute, values, kind):
        if attribute in ("b", "before", "a", "after"):
            if len(values) != 1 or type(values[0]) is not Quoted:
                raise ReadError("%s.%s takes one string" % (node.name, attribute))
            if attribute[0] == "b":
                node.source = str(values[0])
            else:
                node.after = str(values[0])
            return True
        if attribute in ("st", "scriptType", "stp", "sourceType"):
            if len(values) != 1:
                raise ReadError("%s.%s takes one number" % (node.name, attribute))
            value = int(_number(values[0]))
            if attribute in ("st", "scriptType"):
                node.script_type = value
            else:
                node.language = "python" if value == 1 else "mel"
            return True
        return False

    def connect_attr(self, tokens):
        _, args = _flags(tokens, 1, {})
        if len(args) < 2:
            raise ReadError("connectAttr needs a source and a destination")
        self.connections.append((args[0], args[1], self.offset, tokens))

    # -- references ------------------------------------------------------------------------

    def file(self, tokens):
        flags, args = _flags(tokens, 1, {"rdi": 1, "ns": 1, "namespace": 1, "rfn": 1,
                                         "referenceNode": 1, "typ": 1, "type": 1, "op": 1,
                                         "options": 1, "dr": 1, "deferReference": 1, "lck": 1,
                                         "shd": 1, "sharedNodes": 1, "rpr": 1, "gl": 0})
        if not args:
            self.skipped.command("file")
            return
        path = re.sub(r"\{\d+\}$", "", str(args[-1]))
        if not os.path.isabs(path):
            # Maya looks in the project; the simulated host looks beside the scene.
            beside = os.path.join(os.path.dirname(os.path.abspath(self.path)), path)
            if os.path.exists(beside):
                path = beside
        defer = flags.get("dr", flags.get("deferReference"))
        deferred = defer not in (None, True) and defer not in ("0", "false", "off", "no")
        rfn = flags.get("rfn") or flags.get("referenceNode")
        namespace = flags.get("ns") or flags.get("namespace")
        if "rdi" in flags:
            if flags["rdi"] == "1" and rfn:
                self.unloaded[rfn] = deferred  # the depth-1 line says whether it loads
            return
        if "r" not in flags and "reference" not in flags:
            self.skipped.command("file")
            return
        loaded = not self.unloaded.get(rfn, deferred)
        if rfn and rfn in self.scene.nodes:
            raise ReadError("file -r: a node named %r already exists" % rfn)
        self.scene.reference(path, namespace=namespace if namespace is not True else None,
                             loaded=loaded, node=rfn if rfn is not True else None)

    # -- after the last statement ----------------------------------------------------------

    def finish(self):
        """Build meshes and curves from their indexed data."""
        nodes = self.scene.nodes
        for name, (vertices, edges, faces) in self.meshes.items():
            self.offset = self.mesh_offsets[name]
            node = nodes[name]
            node.vertices = _dense(vertices, name, "vt")
            node.faces = _faces(faces, _dense(edges, name, "ed"), len(node.vertices), name)
        for name, chunks in self.keys.items():
            if len(chunks) == 1 and chunks[0][0] == 0:
                keys = chunks[0][1]  # the usual case: every key in one setAttr
            else:
                table = {}
                for first, pairs in chunks:
                    table.update(zip(range(first, first + len(pairs)), pairs))
                keys = list(table.values())
            keys.sort()
            nodes[name].keys = keys

    def connect(self, text):
        """Apply the connections once the references' nodes are in."""
        scene = self.scene
        for source, destination, offset, statement in self.connections:
            self.offset = offset
            name, _, attribute = source.partition(".")
            curve = self.lookup(name)
            target_name, dot, target_attribute = destination.partition(".")
            if curve is not None and curve.type in _CURVE_TYPES and attribute in ("o", "output"):
                target = self.lookup(target_name)
                if target is not None and target.type == "reference":
                    # Through a reference's placeholder: the edits may say what it stands for.
                    real = self.placeholders.get(destination.replace(".placeHolderList[", ".phl["))
                    if real is not None:
                        target_name, dot, target_attribute = real.rpartition("|")[2].partition(".")
                        target = self.lookup(target_name)
                    if target is None or target.type == "reference":
                        curve.placeholder = destination  # kept, so that a saved scene keeps it
                        continue
                if target is None:
                    self.skipped.connections += 1
                    continue
                curve.drives = "%s.%s" % (target.name, LONG_NAMES.get(target_attribute, target_attribute))
                continue
            if self.lookup(name, create_default=False) is None and not name.startswith(":") or (
                    self.lookup(target_name) is None and not target_name.startswith(":")):
                self.skipped.connections += 1
                continue
            scene.extra.append(statement)


def _dense(table, name, attribute):
    if not table:
        return []
    size = max(table) + 1
    if len(table) != size:
        missing = min(i for i in range(size) if i not in table)
        raise ReadError("%s.%s[%d] is missing" % (name, attribute, missing))
    return [table[i] for i in range(size)]


def _faces(records, edges, vertex_count, name):
    """Face vertex lists from polyFaces records: each `f N e1..eN` walks N edges; a negative id
    e is edge -e-1 walked backwards."""
    faces = {}
    for first, values in records:
        index, i, n = first, 0, len(values)
        while i < n:
            tag = values[i]
            if tag == "f":
                try:
                    count = int(values[i + 1])
                    ids = [int(v) for v in values[i + 2:i + 2 + count]]
                except (IndexError, ValueError):
                    raise ReadError("%s.fc[%d]: a bad face record" % (name, index)) from None
                if len(ids) != count:
                    raise ReadError("%s.fc[%d]: the face lists fewer edges than it says" % (name, index))
                face = []
                for e in ids:
                    edge = edges[e] if e >= 0 and e < len(edges) else (
                        edges[-e - 1] if e < 0 and -e - 1 < len(edges) else None)
                    if edge is None:
                        raise ReadError("%s.fc[%d]: no edge %d" % (name, index, e if e >= 0 else -e - 1))
                    vertex = int(edge[0] if e >= 0 else edge[1])
                    if not 0 <= vertex < vertex_count:
                        raise ReadError("%s.fc[%d]: no vertex %d" % (name, index, vertex))
                    face.append(vertex)
                faces[index] = face
                index += 1
                i += 2 + count
            elif tag in ("mu", "mc"):
                # mu UVSET N uv..; mc COLORSET N c..
                try:
                    i += 3 + int(values[i + 2])
                except (IndexError, ValueError):
                    raise ReadError("%s.fc: a bad %s record" % (name, tag)) from None
            elif tag in ("h", "fc"):
                try:
                    i += 2 + int(values[i + 1])
                except (IndexError, ValueError):
                    raise ReadError("%s.fc: a bad %s record" % (name, tag)) from None
            else:
                raise ReadError("%s.fc: unknown face record %r" % (name, tag))
    return _dense(faces, name, "fc")


_CURVE_TYPES = frozenset(("animCurveTA", "animCurveTL", "animCurveTU", "animCurveTT"))
_NODE_HANDLERS = {
    "transform": _Reader.transform_attr, "joint": _Reader.transform_attr, "mesh": _Reader.mesh_attr,
    "animCurveTA": _Reader.curve_attr, "animCurveTL": _Reader.curve_attr,
    "animCurveTU": _Reader.curve_attr, "script": _Reader.script_attr,
}


def _line(text, offset):
    return text.count("\n", 0, offset) + 1


def read_text(path):
    """The text of a scene file, or RuntimeError saying why it is not one."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise RuntimeError("File not found: %s" % path) from None
    except OSError as e:
        raise RuntimeError("Cannot read scene file %s: %s" % (path, e.strerror or e)) from None
    if data[:4] in (b"FOR4", b"FOR8", b"CAT4", b"CAT8"):
        raise RuntimeError("%s is a binary Maya scene (.mb): binary Maya scenes need Maya itself" % path)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = data.decode("latin-1")  # older scenes are in the machine's code page
    if text.startswith("\ufeff"):
        text = text[1:]
    if not text.startswith(HEADER):
        raise RuntimeError("%s, line 1: not a Maya ASCII scene (it does not start with %r)"
                           % (path, HEADER))
    if "\x00" in text:
        raise RuntimeError("%s, line %d: not a Maya ASCII scene (binary data)"
                           % (path, _line(text, text.index("\x00"))))
    return text


def read(scene, path, load_reference):
    """Fill the new, empty `scene` from the file at `path`; `load_reference(ref)` brings in a
    loaded reference's contents (or None to leave references unfollowed). Returns what was
    skipped."""
    text = read_text(path)
    reader = _Reader(scene, path)
    try:
        reader.run(text)
        reader.finish()
        if load_reference is not None:
            for ref in [n for n in scene.nodes.values() if n.type == "reference" and n.loaded]:
                skipped = load_reference(ref)
                if skipped is not None:
                    reader.skipped.merge(skipped)
        reader.connect(text)
    except ReadError as e:
        offset = e.args[1] if len(e.args) > 1 else reader.offset
        raise RuntimeError("%s, line %d: %s" % (path, _line(text, offset), e.args[0])) from None
    except ValueError as e:  # the scene model refused something (a repeated reference node...)
        raise RuntimeError("%s, line %d: %s" % (path, _line(text, reader.offset), e)) from None
    return reader.skipped


# -- writing ---------------------------------------------------------------------------------

def statement_text(tokens):
    """MEL text of a statement's tokens (a list from `statements`, or text kept as it is)."""
    if isinstance(tokens, str):
        return tokens
    return " ".join('"%s"' % escape(t) if type(t) is Quoted else t for t in tokens)


def escape(text):
    return (text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            .replace("\t", "\\t").replace("\r", "\\r"))


def _q(text):
    return '"%s"' % escape(text)


def _g(value):
    return repr(float(value)) if value != int(value) or abs(value) >= 1e15 else "%d" % value


def _edges_and_faces(faces):
    """Edges (each vertex pair once) and every face as edge ids, negative when walked backwards."""
    edges, ids, out = [], {}, []
    for face in faces:
        record = []
        for a, b in zip(face, face[1:] + face[:1]):
            key = (a, b) if a < b else (b, a)
            e = ids.get(key)
            if e is None:
                e = ids[key] = len(edges)
                edges.append((a, b))
            record.append(e if edges[e][0] == a else -e - 1)
        out.append(record)
    return edges, out


def _write_vector(lines, node, long, short, scale):
    attrs = node.attributes
    names = [long + axis for axis in "XYZ"]
    present = [n in attrs for n in names]
    if all(present):
        lines.append('\tsetAttr ".%s" -type "double3" %s ;' % (
            short, " ".join(_g(attrs[n] * scale) for n in names)))
    else:
        for n, here in zip(names, present):
            if here:
                lines.append('\tsetAttr ".%s" %s;' % (SHORT_NAMES[n], _g(attrs[n] * scale)))


def _write_mesh(lines, node):
    if node.vertices:
        count = len(node.vertices)
        lines.append('\tsetAttr -s %d ".vt[0:%d]" %s;' % (count, count - 1, " ".join(
            "%s %s %s" % (_g(x), _g(y), _g(z)) for x, y, z in node.vertices)))
    if node.faces:
        edges, faces = _edges_and_faces([list(f) for f in node.faces])
        lines.append('\tsetAttr -s %d ".ed[0:%d]" %s;' % (
            len(edges), len(edges) - 1, " ".join("%d %d 0" % e for e in edges)))
        lines.append('\tsetAttr -s %d ".fc[0:%d]" -type "polyFaces" %s;' % (
            len(faces), len(faces) - 1,
            " ".join("f %d %s" % (len(f), " ".join(map(str, f))) for f in faces)))


def _configuration_source(scene, old):
    """The scene configuration node's MEL with the scene's playback range."""
    first, last = scene.playback_range
    start, end = scene.animation_range or scene.playback_range
    return "playbackOptions -min %s -max %s -ast %s -aet %s " % (
        _g(first), _g(last), _g(min(start, first)), _g(max(end, last)))


def write(scene, path):
    """The scene's own nodes (not what its references bring in) as Maya ASCII."""
    angle = 1.0 / ANGLE_UNITS.get(scene.angle_unit, 1.0)
    own = [n for n in scene.nodes.values() if n.reference is None]
    references = [n for n in own if n.type == "reference" and n.file]
    lines = ["%s %s scene" % (HEADER, MAYA_VERSION), "//Name: %s" % os.path.basename(path),
             "//Codeset: UTF-8"]
    for ref in references:
        lines.append('file -rdi 1 -ns %s%s -rfn %s -typ "mayaAscii" %s;' % (
            _q(ref.namespace), "" if ref.loaded else " -dr 1", _q(ref.name), _q(ref.file)))
    for ref in references:
        lines.append('file -r -ns %s -dr 1 -rfn %s -typ "mayaAscii" %s;' % (
            _q(ref.namespace), _q(ref.name), _q(ref.file)))
    lines += [r + ";" for r in (scene.requires or ['requires maya "%s"' % MAYA_VERSION])]
    lines.append("currentUnit -l %s -a %s -t %s;" % (scene.linear_unit, scene.angle_unit,
                                                    scene.time_unit))
    for key, value in scene.file_info.items():
        lines.append("fileInfo %s %s;" % (_q(key), _q(value)))

    # Parents before children, whatever order reparenting left.
    order, placed = [], set()

    def place(node):
        if node.name in placed:
            return
        if node.parent is not None and node.parent in scene.nodes:
            place(scene.nodes[node.parent])
        placed.add(node.name)
        order.append(node)

    for node in own:
        place(node)
    configuration = None
    connections = []
    for node in order:
        if node.reference is not None:
            continue
        if node.default:
            lines.append("select -ne :%s;" % node.name)
            lines += ["\t" + statement_text(e) + ";" for e in node.extra]
            continue
        head = "createNode %s -n %s" % (node.type, _q(node.name))
        if node.parent is not None:
            head += " -p %s" % _q(node.parent)
        if node.shared:
            head += " -s"
        lines.append(head + ";")
        if node.uuid:
            lines.append("\trename -uid %s;" % _q(node.uuid))
        if node.type in ("transform", "joint", "mesh"):
            attrs = node.attributes
            if "visibility" in attrs:
                lines.append('\tsetAttr ".v" %s;' % ("yes" if attrs["visibility"] else "no"))
            if "intermediateObject" in attrs:
                lines.append('\tsetAttr ".io" %s;' % ("yes" if attrs["intermediateObject"] else "no"))
            _write_vector(lines, node, "translate", "t", 1.0)
            _write_vector(lines, node, "rotate", "r", angle)
            _write_vector(lines, node, "scale", "s", 1.0)
            if "rotateOrder" in attrs:
                lines.append('\tsetAttr ".ro" %d;' % int(attrs["rotateOrder"]))
            _write_vector(lines, node, "jointOrient", "jo", angle)
            if node.type == "mesh":
                _write_mesh(lines, node)
        elif node.type in _CURVE_TYPES:
            if "tangentType" in node.attributes:
                lines.append('\tsetAttr ".tan" %d;' % node.attributes["tangentType"])
            if "weightedTangents" in node.attributes:
                lines.append('\tsetAttr ".wgt" %s;' % ("yes" if node.attributes["weightedTangents"] else "no"))
            scale = angle if node.type == "animCurveTA" else 1.0
            if node.keys:
                lines.append('\tsetAttr -s %d ".ktv[0:%d]" %s;' % (len(node.keys), len(node.keys) - 1,
                             " ".join("%s %s" % (_g(t), _g(v * scale)) for t, v in node.keys)))
            if node.drives:
                target, _, attribute = node.drives.partition(".")
                connections.append('connectAttr %s %s;' % (
                    _q(node.name + ".o"), _q(target + "." + SHORT_NAMES.get(attribute, attribute))))
            elif node.placeholder:
                connections.append("connectAttr %s %s;" % (_q(node.name + ".o"), _q(node.placeholder)))
        elif node.type == "script":
            source = node.source
            if node.script_type == 6 and configuration is None:
                configuration = node
                if scene.playback_known:
                    source = _configuration_source(scene, source)
            lines.append('\tsetAttr ".b" -type "string" %s;' % _q(source))
            if node.after:
                lines.append('\tsetAttr ".a" -type "string" %s;' % _q(node.after))
            lines.append('\tsetAttr ".st" %d;' % node.script_type)
            if node.language == "python":
                lines.append('\tsetAttr ".stp" 1;')
        lines += ["\t" + statement_text(e) + ";" for e in node.extra]
    if configuration is None and scene.playback_known:
        lines.append('createNode script -n "sceneConfigurationScriptNode";')
        lines.append('\tsetAttr ".b" -type "string" %s;' % _q(_configuration_source(scene, None)))
        lines.append('\tsetAttr ".st" 6;')
    lines += connections
    lines += [statement_text(e) + ";" for e in scene.extra]
    lines.append("// End of %s" % os.path.basename(path))
    text = "\n".join(lines) + "\n"
    try:
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    except OSError as e:
        raise RuntimeError("Cannot write scene file %s: %s" % (path, e.strerror or e)) from None
