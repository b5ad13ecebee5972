"""FBX files read back: the record tree of a binary (7.x, 32- and 64-bit record headers, raw and
deflated arrays) or ASCII file, and a summary of what an animation export holds.

    Document = Read(Path)
    Document.Version, Document.Encoding        # 7400, "binary" / "ascii"
    Document.Records                           # the top-level records
    Summary(Document)                          # frame rate, span, up axis, models, meshes, animation

A damaged file (truncated, an offset out of bounds, an array that does not inflate to its count,
an unbalanced ASCII block) raises `FbxError` naming the file and what is wrong.
"""
import array
import re
import struct
import sys
import zlib

TicksPerSecond = 46186158000
BinaryMagic = b"Kaydara FBX Binary  \x00"

# Frame rates of the TimeMode values; 14 is custom (CustomFrameRate), 0 the default.
TimeModeRates = {1: 120.0, 2: 100.0, 3: 60.0, 4: 50.0, 5: 48.0, 6: 30.0, 7: 30.0, 8: 29.97, 9: 29.97,
                 10: 25.0, 11: 24.0, 12: 1000.0, 13: 23.976, 15: 96.0, 16: 72.0, 17: 59.94,
                 18: 119.88}
CustomTimeMode = 14

# Model properties of animation curve nodes and the scene attributes their channels stand for.
AnimatedProperties = {
    "Lcl Translation": {"d|X": "translateX", "d|Y": "translateY", "d|Z": "translateZ"},
    "Lcl Rotation": {"d|X": "rotateX", "d|Y": "rotateY", "d|Z": "rotateZ"},
    "Lcl Scaling": {"d|X": "scaleX", "d|Y": "scaleY", "d|Z": "scaleZ"},
    "Visibility": {"d|Visibility": "visibility"},
}

_Scalars = {b"Y": struct.Struct("<h"), b"C": struct.Struct("<?"), b"I": struct.Struct("<i"),
            b"F": struct.Struct("<f"), b"D": struct.Struct("<d"), b"L": struct.Struct("<q")}
_Arrays = {b"f": ("f", 4), b"d": ("d", 8), b"l": ("q", 8), b"i": ("i", 4), b"b": ("b", 1)}
_Uint32 = struct.Struct("<I")
_ArrayHeader = struct.Struct("<III")


class FbxError(ValueError):
    """A file that is not FBX, or is damaged."""


class Record:
    """One record: its name, its properties (numbers, str, bytes, lists for arrays) and children."""

    __slots__ = ("Name", "Properties", "Children")

    def __init__(self, Name, Properties, Children):
        self.Name = Name
        self.Properties = Properties
        self.Children = Children

    def Find(self, Name):
        """The first child record named `Name`, or None."""
        for Child in self.Children:
            if Child.Name == Name:
                return Child
        return None

    def FindAll(self, Name):
        return [Child for Child in self.Children if Child.Name == Name]

    def __repr__(self):
        return "Record(%r, %r, %d children)" % (self.Name, self.Properties[:4], len(self.Children))


class Document:
    def __init__(self, Path, Version, Encoding, Records):
        self.Path = Path
        self.Version = Version
        self.Encoding = Encoding
        self.Records = Records

    def Find(self, Name):
        for Item in self.Records:
            if Item.Name == Name:
                return Item
        return None


def SplitName(Value):
    """(class, name) of an object name: binary "name\\x00\\x01Class" or ASCII "Class::name"."""
    if isinstance(Value, bytes):
        Value = Value.decode("utf-8", "replace")
    if "\x00\x01" in Value:
        Name, Class = Value.split("\x00\x01", 1)
        return Class, Name
    if "::" in Value:
        Class, Name = Value.split("::", 1)
        return Class, Name
    return "", Value


# -- binary ---------------------------------------------------------------------------------

def _ReadBinary(Path, Data):
    def Fail(Message, Offset):
        raise FbxError("%s: %s at byte %d" % (Path, Message, Offset))

    if len(Data) < 27:
        Fail("truncated header", len(Data))
    Version = _Uint32.unpack_from(Data, 23)[0]
    Wide = Version >= 7500
    Head = struct.Struct("<QQQ" if Wide else "<III")
    Size = len(Data)

    def ReadProperty(Offset, End):
        if Offset >= End:
            Fail("property list runs past its record", Offset)
        Code = Data[Offset:Offset + 1]
        Offset += 1
        Scalar = _Scalars.get(Code)
        if Scalar is not None:
            if Offset + Scalar.size > End:
                Fail("truncated %s property" % Code.decode(), Offset)
            return Scalar.unpack_from(Data, Offset)[0], Offset + Scalar.size
        if Code in (b"S", b"R"):
            if Offset + 4 > End:
                Fail("truncated string length", Offset)
            Length = _Uint32.unpack_from(Data, Offset)[0]
            Offset += 4
            if Offset + Length > End:
                Fail("string of %d bytes runs past its record" % Length, Offset)
            Raw = bytes(Data[Offset:Offset + Length])
            return (Raw.decode("utf-8", "replace") if Code == b"S" else Raw), Offset + Length
        Kind = _Arrays.get(Code)
        if Kind is None:
            Fail("unknown property type %r" % Code, Offset - 1)
        if Offset + 12 > End:
            Fail("truncated array header", Offset)
        Count, Encoding, Length = _ArrayHeader.unpack_from(Data, Offset)
        Offset += 12
        if Offset + Length > End:
            Fail("array of %d bytes runs past its record" % Length, Offset)
        Raw = Data[Offset:Offset + Length]
        if Encoding == 1:
            try:
                Raw = zlib.decompress(Raw)
            except zlib.error as Error:
                Fail("deflated array does not inflate (%s)" % Error, Offset)
        elif Encoding != 0:
            Fail("unknown array encoding %d" % Encoding, Offset - 8)
        if len(Raw) != Count * Kind[1]:
            Fail("array of %d items holds %d bytes" % (Count, len(Raw)), Offset)
        Items = array.array(Kind[0])
        Items.frombytes(Raw)
        if sys.byteorder != "little":
            Items.byteswap()
        return Items.tolist(), Offset + Length

    def ReadList(Offset, End, TopLevel):
        """Records from `Offset` up to the null record that closes the list."""
        Records = []
        while True:
            if Offset + Head.size > End:
                if TopLevel and Offset == End and Records:
                    Fail("the file ends without the end of its record list", Offset)
                Fail("truncated record header", Offset)
            RecordEnd, Count, ListLength = Head.unpack_from(Data, Offset)
            if RecordEnd == 0:
                if Count or ListLength or Data[Offset + Head.size] != 0:
                    Fail("malformed end of record list", Offset)
                return Records, Offset + Head.size + 1
            if RecordEnd > End or RecordEnd <= Offset:
                Fail("truncated or damaged: a record ends at %d, outside its parent (which ends at %d)"
                     % (RecordEnd, End), Offset)
            Offset += Head.size
            NameLength = Data[Offset]
            Name = bytes(Data[Offset + 1:Offset + 1 + NameLength]).decode("ascii", "replace")
            Offset += 1 + NameLength
            PropertiesEnd = Offset + ListLength
            if PropertiesEnd > RecordEnd:
                Fail("property list of %s runs past its record" % Name, Offset)
            Properties = []
            for _ in range(Count):
                Value, Offset = ReadProperty(Offset, PropertiesEnd)
                Properties.append(Value)
            if Offset != PropertiesEnd:
                Fail("property list of %s has %d stray bytes" % (Name, PropertiesEnd - Offset), Offset)
            Children = []
            if Offset < RecordEnd:
                Children, Offset = ReadList(Offset, RecordEnd, False)
                if Offset != RecordEnd:
                    Fail("record %s has %d stray bytes" % (Name, RecordEnd - Offset), Offset)
            Records.append(Record(Name, Properties, Children))
            Offset = RecordEnd

    try:
        Records, _ = ReadList(27, Size, True)
    except (IndexError, struct.error) as Error:  # a read past the end that the checks above missed
        raise FbxError("%s: truncated or damaged (%s)" % (Path, Error)) from None
    return Document(Path, Version, "binary", Records)


# -- ASCII ----------------------------------------------------------------------------------

_Token = re.compile(r'''
    (?P<space>[\s,]+) | (?P<comment>;[^\n]*) | (?P<string>"[^"]*") | (?P<open>\{) | (?P<close>\}) |
    (?P<key>[A-Za-z_][\w|]*(?=\s*:)\s*:) | (?P<count>\*\d+) | (?P<word>[^\s,;{}"]+) | (?P<bad>")
''', re.VERBOSE)
_Number = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")


def _Value(Text):
    if _Number.match(Text):
        if "." in Text or "e" in Text or "E" in Text:
            return float(Text)
        return int(Text)
    return Text


def _ReadAscii(Path, Data):
    try:
        Text = Data.decode("utf-8")
    except UnicodeDecodeError as Error:
        raise FbxError("%s: not UTF-8 text (%s)" % (Path, Error)) from None
    Match = re.search(r"FBX (\d+)\.(\d+)", Text[:200])
    Version = int(Match.group(1)) * 1000 + int(Match.group(2)) * 100 if Match else 7400

    def Fail(Message, Offset):
        raise FbxError("%s: %s at line %d" % (Path, Message, Text.count("\n", 0, Offset) + 1))

    Root = Record("", [], [])
    Stack = [Root]
    Current = None  # the record whose properties are being read
    for Found in _Token.finditer(Text):
        Kind = Found.lastgroup
        Value = Found.group()
        if Kind in ("space", "comment"):
            continue
        if Kind == "bad":
            Fail("unterminated string", Found.start())
        if Kind == "key":
            Current = Record(Value[:-1].strip(), [], [])
            Stack[-1].Children.append(Current)
        elif Kind == "open":
            if Current is None:
                Fail("a block without a record", Found.start())
            Stack.append(Current)
            Current = None
        elif Kind == "close":
            if len(Stack) == 1:
                Fail("unbalanced '}'", Found.start())
            Block = Stack.pop()
            # "Name: *N { a: v,v,v }" is one array property.
            if (len(Block.Properties) == 1 and isinstance(Block.Properties[0], _Count)
                    and len(Block.Children) == 1 and Block.Children[0].Name == "a"):
                Items = Block.Children[0].Properties
                if len(Items) != Block.Properties[0]:
                    Fail("array %s has %d items, not %d" % (Block.Name, len(Items), Block.Properties[0]),
                         Found.start())
                Block.Properties, Block.Children = [Items], []
            Current = None
        else:
            if Current is None:
                Fail("a value without a record", Found.start())
            if Kind == "string":
                Current.Properties.append(Value[1:-1].replace("&quot;", '"'))
            elif Kind == "count":
                Current.Properties.append(_Count(int(Value[1:])))
            else:
                Current.Properties.append(_Value(Value))
    if len(Stack) != 1:
        Fail("the file ends inside the block of %s" % Stack[-1].Name, len(Text))
    if not Root.Children:
        Fail("no records: the file is empty or truncated", len(Text))
    return Document(Path, Version, "ascii", Root.Children)


class _Count(int):
    """The "*N" of an ASCII array, until its block is read."""


# -- reading --------------------------------------------------------------------------------

def Read(Path):
    """The record tree of the FBX file at `Path`."""
    try:
        with open(Path, "rb") as File:
            Data = File.read()
    except OSError as Error:
        raise FbxError("%s: cannot read (%s)" % (Path, Error)) from None
    return Parse(Data, Path)


def Parse(Data, Path="<bytes>"):
    if Data.startswith(BinaryMagic):
        return _ReadBinary(Path, memoryview(Data))
    if Data.startswith(b"Kaydara"):
        raise FbxError("%s: truncated header" % Path)
    Head = Data[:4096].lstrip(b"\xef\xbb\xbf \t\r\n")
    if not (Head.startswith(b";") or re.match(rb"\w+:", Head)):
        raise FbxError("%s: not an FBX file" % Path)
    return _ReadAscii(Path, Data)


# -- the summary ----------------------------------------------------------------------------

def Properties70(Item):
    """{name: values} of a record's Properties70 block (values after the four header fields)."""
    Block = Item.Find("Properties70") if Item is not None else None
    if Block is None:
        return {}
    Values = {}
    for Entry in Block.FindAll("P"):
        if Entry.Properties:
            Values[Entry.Properties[0]] = Entry.Properties[4:]
    return Values


def _Vector(Props, Name, Default):
    Value = Props.get(Name)
    return [float(V) for V in Value[:3]] if Value and len(Value) >= 3 else list(Default)


def Summary(Document):
    """What an animation export holds, as plain data:

    version, encoding, fps, time_span [first, last] in frames, up_axis "x"/"y"/"z",
    unit_scale (centimetres per unit), models [{id, name, class, parent, pre_rotation,
    translation, rotation, scaling, rotation_order}], meshes [{name, model, vertices, polygons}],
    animation {model: {"Lcl Rotation": {"d|X": [[frame, value], ...]}}}, stack [first, last]."""
    Settings = Properties70(Document.Find("GlobalSettings"))

    def Setting(Name, Default):
        Value = Settings.get(Name)
        return Value[0] if Value else Default

    Mode = int(Setting("TimeMode", 0))
    if Mode == CustomTimeMode:
        Fps = float(Setting("CustomFrameRate", 0.0))
        if not Fps > 0:
            raise FbxError("%s: custom time mode without a frame rate" % Document.Path)
    else:
        Fps = TimeModeRates.get(Mode, 1.0)  # as readers do: no mode, one tick a second
    Frame = lambda Ticks: round(Ticks * Fps / TicksPerSecond, 6)
    Up = int(Setting("UpAxis", 1))
    Summary = {
        "version": Document.Version,
        "encoding": Document.Encoding,
        "fps": Fps,
        "time_span": [Frame(Setting("TimeSpanStart", 0)), Frame(Setting("TimeSpanStop", 0))],
        "up_axis": "xyz"[Up] if 0 <= Up <= 2 else None,
        "unit_scale": float(Setting("UnitScaleFactor", 1.0)),
        "models": [], "meshes": [], "animation": {}, "stack": None,
    }

    Objects = Document.Find("Objects")
    ById = {}
    for Item in (Objects.Children if Objects is not None else []):
        if len(Item.Properties) >= 2:
            Class, Name = SplitName(Item.Properties[1])
            ById[Item.Properties[0]] = (Item, Name)
    Parents, Targets = {}, {}
    Connections = Document.Find("Connections")
    for Link in (Connections.Children if Connections is not None else []):
        P = Link.Properties
        if Link.Name != "C" or len(P) < 3:
            continue
        if P[0] == "OO":
            Parents.setdefault(P[1], P[2])
        elif P[0] == "OP" and len(P) >= 4:
            Targets.setdefault(P[1], []).append((P[2], P[3]))

    Models = {Id: Name for Id, (Item, Name) in ById.items() if Item.Name == "Model"}
    for Id, (Item, Name) in ById.items():
        if Item.Name == "Model":
            Props = Properties70(Item)
            Summary["models"].append({
                "id": Id, "name": Name, "class": Item.Properties[2] if len(Item.Properties) > 2 else "",
                "parent": Models.get(Parents.get(Id)),
                "pre_rotation": _Vector(Props, "PreRotation", (0.0, 0.0, 0.0)),
                "translation": _Vector(Props, "Lcl Translation", (0.0, 0.0, 0.0)),
                "rotation": _Vector(Props, "Lcl Rotation", (0.0, 0.0, 0.0)),
                "scaling": _Vector(Props, "Lcl Scaling", (1.0, 1.0, 1.0)),
                "rotation_order": int(Props.get("RotationOrder", [0])[0]),
            })
        elif Item.Name == "Geometry" and len(Item.Properties) > 2 and Item.Properties[2] == "Mesh":
            Flat = (Item.Find("Vertices") or Record("", [[]], [])).Properties[0]
            Indices = (Item.Find("PolygonVertexIndex") or Record("", [[]], [])).Properties[0]
            Polygons, Face = [], []
            for Index in Indices:
                if Index < 0:
                    Face.append(-Index - 1)
                    Polygons.append(Face)
                    Face = []
                else:
                    Face.append(Index)
            if Face:
                raise FbxError("%s: mesh %s ends inside a polygon" % (Document.Path, Name))
            Vertices = [[float(C) for C in Flat[I:I + 3]] for I in range(0, len(Flat) - 2, 3)]
            if any(I >= len(Vertices) for Polygon in Polygons for I in Polygon):
                raise FbxError("%s: mesh %s has a polygon with a vertex out of range" % (Document.Path, Name))
            Summary["meshes"].append({"name": Name, "model": Models.get(Parents.get(Id)),
                                      "vertices": Vertices, "polygons": Polygons})
        elif Item.Name == "AnimationStack" and Summary["stack"] is None:
            Props = Properties70(Item)
            Summary["stack"] = [Frame(Props.get("LocalStart", [0])[0]), Frame(Props.get("LocalStop", [0])[0])]

    for Id, (Item, Name) in ById.items():
        if Item.Name != "AnimationCurve":
            continue
        Times = (Item.Find("KeyTime") or Record("", [[]], [])).Properties[0]
        Values = (Item.Find("KeyValueFloat") or Item.Find("KeyValueDouble") or Record("", [[]], [])).Properties[0]
        if len(Times) != len(Values):
            raise FbxError("%s: a curve has %d key times and %d values" % (Document.Path, len(Times), len(Values)))
        for CurveNodeId, Channel in Targets.get(Id, []):
            for ModelId, Property in Targets.get(CurveNodeId, []):
                if ModelId in Models:
                    Keys = [[Frame(T), float(V)] for T, V in zip(Times, Values)]
                    Summary["animation"].setdefault(Models[ModelId], {}).setdefault(Property, {})[Channel] = Keys
    return Summary
