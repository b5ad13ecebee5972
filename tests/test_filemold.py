"""Naming forms: analysis of forms and file names built from them."""
import collections
import inspect
import string
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import src.vornik.Data.Filemold as Filemold
from src.vornik.Data.Filemold import AnalyzeNamingForm, GetFileNameByForm
from helpers import assert_flat

MISSING = "Can't Find [%s] variable on global variable list"


@pytest.fixture
def printed(monkeypatch):
    """Lines the module prints, through its late-bound print."""
    lines = []
    monkeypatch.setattr(Filemold, "print", lambda *args: lines.append(" ".join(map(str, args))), raising=False)
    return lines


# The rules, restated independently of the module: pairs are found left to right, a "{" opens
# (replacing an unclosed one), a "}" closes the open pair; with no pair the form is its own name.
def model_analysis(form):
    pairs, opened = [], None
    for i, ch in enumerate(form):
        if ch == "{":
            opened = i
        elif ch == "}" and opened is not None:
            pairs.append((opened, i))
            opened = None
    if not pairs:
        return {}, [form]
    names, segments, done = {}, [], 0
    for front, end in pairs:
        segments.append(form[done:front])
        names[len(segments)] = form[front + 1:end]
        segments.append(form[front:end + 1])
        done = end + 1
    segments.append(form[done:])
    return names, segments


def model_name(values, names, segments):
    filled, missing = list(segments), []
    for position, name in names.items():
        if name in values:
            filled[position] = str(values[name])
        else:
            missing.append(MISSING % name)
    return "".join(filled), missing


VALUES = {"Project": "PRJ", "Shot": "S010", "Version": 3, "A": "a", "B": 2, "b": "B", "c": "C", "": "empty",
          " Shot ": "spaced", "€": "euro", "x": "X"}

WORKED = [
    # form, analysis, name from VALUES
    ("{Project}_{Shot}_v{Version}.fbx",
     ({1: "Project", 3: "Shot", 5: "Version"}, ["", "{Project}", "_", "{Shot}", "_v", "{Version}", ".fbx"]),
     "PRJ_S010_v3.fbx"),
    ("Anim_{Shot}", ({1: "Shot"}, ["Anim_", "{Shot}", ""]), "Anim_S010"),
    ("{A}{B}", ({1: "A", 3: "B"}, ["", "{A}", "", "{B}", ""]), "a2"),
    ("a}b{c}", ({1: "c"}, ["a}b", "{c}", ""]), "a}bC"),
    ("{a{b}", ({1: "b"}, ["{a", "{b}", ""]), "{aB"),
    ("x{}y", ({1: ""}, ["x", "{}", "y"]), "xemptyy"),
    ("{ Shot }", ({1: " Shot "}, ["", "{ Shot }", ""]), "spaced"),
    # No recorded pair: the form is its own name.
    ("NoVars.ma", ({}, ["NoVars.ma"]), "NoVars.ma"),
    ("", ({}, [""]), ""),
    ("open{Shot", ({}, ["open{Shot"]), "open{Shot"),
    ("}{", ({}, ["}{"]), "}{"),
    # A "}" after a closed pair with no new "{" is text.
    ("{A}b}", ({1: "A"}, ["", "{A}", "b}"]), "ab}"),
    ("{a{b}c}", ({1: "b"}, ["{a", "{b}", "c}"]), "{aBc}"),
    ("{A}}{B}", ({1: "A", 3: "B"}, ["", "{A}", "}", "{B}", ""]), "a}2"),
    # Two- and four-byte code points.
    ("é_{€}_𝄞{x}.ma", ({1: "€", 3: "x"}, ["é_", "{€}", "_𝄞", "{x}", ".ma"]), "é_euro_𝄞X.ma"),
]


@pytest.mark.parametrize("form, analysis, name", WORKED)
def test_worked_examples(form, analysis, name, printed):
    assert AnalyzeNamingForm(form) == analysis
    names, segments = AnalyzeNamingForm(form)
    assert GetFileNameByForm(VALUES, names, segments) == name
    assert printed == []
    assert all(type(s) is str for s in segments) and all(type(n) is str for n in names.values())


def test_module_holds_two_functions_with_their_signatures():
    assert [n for n in vars(Filemold) if not n.startswith("__")] == ["AnalyzeNamingForm", "GetFileNameByForm"]
    assert AnalyzeNamingForm.__module__ == "src.vornik.Data.Filemold"
    assert GetFileNameByForm.__qualname__ == "GetFileNameByForm"
    assert str(inspect.signature(AnalyzeNamingForm)) == "(Form, /)"
    assert str(inspect.signature(GetFileNameByForm)) == "(GlobalVariables, VariableNameList, FileNameStructure)"


def test_the_callers_list_is_filled_in_place(printed):
    names, segments = AnalyzeNamingForm("{Shot}_{Version}")
    values = {"Shot": "S010", "Version": 3}
    spare = list(segments)
    assert GetFileNameByForm(values, names, spare) == "S010_3"
    assert spare == ["", "S010", "_", "3", ""] and segments == ["", "{Shot}", "_", "{Version}", ""]
    # A spent list keeps the first call's values, whatever the second call is given.
    assert GetFileNameByForm({}, names, spare) == "S010_3"
    assert GetFileNameByForm(FileNameStructure=segments, VariableNameList=names,
                             GlobalVariables={"Shot": 1, "Version": 2}) == "1_2"
    assert segments == ["", "1", "_", "2", ""]
    assert printed == [MISSING % "Shot", MISSING % "Version"]


@pytest.mark.parametrize("value", [0, 7, 999, 1000, -1, -999, 2 ** 63 - 1, -2 ** 63, 2 ** 70, True, 3.5])
def test_numbers_are_written_as_str_writes_them(value):
    # Twice: the second call may be served text that the first one made.
    for _ in range(2):
        segments = ["v", "{n}"]
        assert GetFileNameByForm({"n": value}, {1: "n"}, segments) == "v" + str(value)
        assert segments[1] == str(value) and type(segments[1]) is str


def test_analysed_names_find_values_by_identity_or_by_equality():
    names, _ = AnalyzeNamingForm("{Shot}_{Take}")
    assert names[1] is sys.intern("Shot")  # interned: a literal key is found without comparing text
    built = "".join(["Sh", "ot"])  # a key made at run time is found by equality all the same
    assert GetFileNameByForm({built: "S1", "Take": 2}, names, ["", "{Shot}", "_", "{Take}"]) == "S1_2"


def test_missing_variables_are_printed_and_keep_their_brackets(printed, capsys, monkeypatch):
    names, segments = AnalyzeNamingForm("{Project}_{Shot}_v{Version}_{Shot}.fbx")
    assert GetFileNameByForm({"Project": "PRJ", "Version": 3}, names, segments) == "PRJ_{Shot}_v3_{Shot}.fbx"
    assert printed == [MISSING % "Shot", MISSING % "Shot"]
    assert segments[1] == "PRJ" and segments[3] == "{Shot}"
    # Without a patched print the line reaches standard output through the builtin print.
    monkeypatch.delattr(Filemold, "print")
    GetFileNameByForm({}, {1: "Task"}, ["a", "{Task}"])
    assert capsys.readouterr().out == MISSING % "Task" + "\n"


def test_values_and_mappings_behave_as_in_python(printed):
    class Text(str):
        def __str__(self):
            return "own"

    class Slippery:
        def __str__(self):
            raise KeyError("inner")  # a KeyError is a missing variable, wherever it comes from

    names, segments = AnalyzeNamingForm("{a}{b}{c}")
    values = collections.defaultdict(lambda: "dflt", {"a": Text("t"), "b": Slippery()})
    assert GetFileNameByForm(values, names, segments) == "own{b}dflt"
    assert [type(s) for s in segments] == [str] * 7
    assert printed == [MISSING % "b"]
    # Any mapping with keys() will do for the position map; negative positions count from the end.
    proxy = types.MappingProxyType({-1: "a", 0: "b"})
    assert GetFileNameByForm({"a": "A", "b": "B"}, proxy, ["x", "y"]) == "BA"
    # A tuple name is formatted as the % operator formats it.
    assert GetFileNameByForm({}, {0: ("T",)}, ["?"]) == "?"
    assert printed[-1] == MISSING % "T"


class Holder:
    pass


def _instance_values():
    holder = Holder()  # an instance dict shares its keys with the class's other instances
    holder.Shot, holder.Take = "S1", 7
    return vars(holder)


def _values_with_holes():
    values = {f"k{i}": i for i in range(40)}
    for i in range(0, 40, 2):
        del values[f"k{i}"]  # deleted slots stay in the probe chains
    values.update(Shot="S1", Take=7)
    return values


@pytest.mark.parametrize("values", [
    {"Shot": "S1", "Take": 7},
    {**{f"k{i}": i for i in range(5000)}, "Shot": "S1", "Take": 7},  # wider index slots
    _values_with_holes(),
    _instance_values(),
    {"Shot": "S1", "Take": 7, 1: "one"},  # keys of any type
    {"".join(["Sh", "ot"]): "S1", "".join(["Ta", "ke"]): 7},  # equal keys, not the same objects
    {"Shot": "S1"},  # Take is missing
], ids=["small", "large", "holes", "instance", "mixed-keys", "equal-keys", "missing"])
def test_names_are_found_in_dicts_of_every_shape(values, printed):
    names, segments = AnalyzeNamingForm("{Shot}_t{Take}_{Shot}")
    expected, missing = model_name(values, names, segments)
    assert GetFileNameByForm(values, names, list(segments)) == expected
    assert printed == missing
    # Positions walked past deletions, from a dict whose keys are str, and in any insertion order.
    walked = {7: "x", 5: "Shot", 0: "y", 3: "Take"}
    del walked[7], walked[0]
    printed.clear()
    assert (GetFileNameByForm(values, walked, list(segments)), printed) == model_name(values, walked, segments)
    with pytest.raises(TypeError, match="list indices must be integers or slices, not str"):
        GetFileNameByForm(values, {"1": "Shot"}, list(segments))


@pytest.mark.parametrize("call, error, message", [
    (lambda: AnalyzeNamingForm(), TypeError, "AnalyzeNamingForm() takes exactly one argument (0 given)"),
    (lambda: AnalyzeNamingForm("a", "b"), TypeError, "AnalyzeNamingForm() takes exactly one argument (2 given)"),
    (lambda: AnalyzeNamingForm(Form="a"), TypeError, "AnalyzeNamingForm() takes no keyword arguments"),
    (lambda: AnalyzeNamingForm(5), TypeError, "'int' object is not iterable"),
    (lambda: AnalyzeNamingForm(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: AnalyzeNamingForm(iter(["{", "a", "}"])), TypeError, "'list_iterator' object is not subscriptable"),
    (lambda: GetFileNameByForm({}, {}), TypeError,
     "GetFileNameByForm() takes exactly 3 positional arguments (2 given)"),
    (lambda: GetFileNameByForm({}, {}, [], 1), TypeError,
     "GetFileNameByForm() takes exactly 3 positional arguments (4 given)"),
    (lambda: GetFileNameByForm({}, {}, [], Form=1), TypeError,
     "GetFileNameByForm() got an unexpected keyword argument 'Form'"),
    (lambda: GetFileNameByForm({}, None, []), AttributeError, "'NoneType' object has no attribute 'keys'"),
    (lambda: GetFileNameByForm(5, {1: "a"}, ["", "{a}"]), TypeError, "'int' object is not subscriptable"),
    (lambda: GetFileNameByForm({"a": 1}, {1: "a"}, ["", "{a}", 7]), TypeError,
     "sequence item 2: expected str instance, int found"),
    (lambda: GetFileNameByForm({"a": 1}, {1: "a"}, None), TypeError,
     "'NoneType' object does not support item assignment"),
    (lambda: GetFileNameByForm({"a": 1}, {2**70: "a"}, []), IndexError,
     "cannot fit 'int' into an index-sized integer"),
    (lambda: GetFileNameByForm({"a": []}, {1: "a"}, ["x"]), IndexError, "list assignment index out of range"),
    (lambda: GetFileNameByForm({[]: 1}, {1: "a"}, ["x"]), TypeError, "unhashable type: 'list'"),
])
def test_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_failures_propagate_with_earlier_positions_filled(printed):
    class Broken:
        def __str__(self):
            raise ValueError("no text")

    filled = ["", "{a}", "", "{b}", ""]
    with pytest.raises(ValueError, match="no text"):
        GetFileNameByForm({"a": 1, "b": Broken()}, {1: "a", 3: "b"}, filled)
    assert filled == ["", "1", "", "{b}", ""]
    filled = ["{a}", "{b}"]
    with pytest.raises(IndexError):
        GetFileNameByForm({"a": 1, "b": 2}, {0: "a", 5: "b"}, filled)
    assert filled == ["1", "{b}"]
    # A value whose conversion adds to the position map ends the walk as the dict's iterator would.
    positions = {0: "a", 1: "b"}

    class Growing:
        def __str__(self):
            positions[2] = "c"
            return "g"

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        GetFileNameByForm({"a": Growing(), "b": 1}, positions, ["", ""])
    assert printed == []


def test_print_failure_keeps_the_missing_key_as_context(monkeypatch):
    def failing(*args):
        assert isinstance(sys.exc_info()[1], KeyError)
        raise OSError("closed")

    monkeypatch.setattr(Filemold, "print", failing, raising=False)
    with pytest.raises(OSError) as caught:
        GetFileNameByForm({}, {0: "gone"}, ["{gone}"])
    assert isinstance(caught.value.__context__, KeyError) and caught.value.__context__.args == ("gone",)
    assert sys.exc_info() == (None, None, None)


def test_other_forms_are_iterated_and_sliced_as_python_does():
    # A str subclass that keeps str's slicing gives plain str segments; one that slices
    # its own way is sliced through that.
    class Form(str):
        pass

    class Upper(str):
        def __getitem__(self, key):
            return str.__getitem__(self, key).upper()

    class Reversed(str):
        def __iter__(self):
            return iter(self[::-1])

    subclass = Form("x{a}")
    names, segments = AnalyzeNamingForm(subclass)
    assert (names, segments) == ({1: "a"}, ["x", "{a}", ""]) and type(segments[0]) is str
    bare = Form("bare")
    assert AnalyzeNamingForm(bare)[1][0] is bare
    assert AnalyzeNamingForm(Upper("a{b}c")) == ({1: "B"}, ["A", "{B}", "C"])
    # Iterated backwards, "}x{" has its pair at 0..2, so slices come from the form as written.
    assert AnalyzeNamingForm(Reversed("}x{")) == ({1: "x"}, ["", "}x{", ""])
    assert AnalyzeNamingForm(list("x{a}y")) == ({1: ["a"]}, [["x"], ["{", "a", "}"], ["y"]])
    assert AnalyzeNamingForm(b"{a}") == ({}, [b"{a}"])
    spent = (c for c in "abc")
    assert AnalyzeNamingForm(spent) == ({}, [spent])

    def failing():
        yield "{"
        raise ValueError("broken form")

    with pytest.raises(ValueError, match="broken form"):
        AnalyzeNamingForm(failing())


def follows_the_model(form, data, value):
    """Both functions on `form`, with values drawn from `value` for some of its names."""
    expected_names, expected_segments = model_analysis(form)
    names, segments = AnalyzeNamingForm(form)
    assert (names, segments) == (expected_names, expected_segments)
    known = data.draw(st.lists(st.sampled_from(sorted(set(names.values()) | {"z"})), unique=True))
    values = {name: data.draw(value) for name in known}
    expected = model_name(values, names, segments)
    lines = []
    Filemold.print = lines.append
    try:
        result = GetFileNameByForm(values, names, segments)
    finally:
        del Filemold.print
    assert (result, lines) == expected


# Timing is no part of the property: a busy host must not fail it.
PROPERTY = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow])


@settings(max_examples=10_000, **PROPERTY)
@given(form=st.text(alphabet="{}{}ab_. é€𝄞", max_size=24), data=st.data())
def test_both_functions_follow_the_model(form, data):
    follows_the_model(form, data, st.one_of(st.text(max_size=3), st.integers()))


# File names are mostly plain ASCII, and their pieces are copied by length (short ones word by
# word, a name that fits a small buffer through it): long plain segments and values too.
PLAIN = string.ascii_letters + string.digits + "_.-"
PIECES = st.one_of(st.text(PLAIN, max_size=300),
                   st.text(alphabet="ab_ é", max_size=5).map("{{{}}}".format),
                   st.sampled_from(["{", "}", "é", "€", "𝄞"]))


@settings(max_examples=2_000, **PROPERTY)
@given(form=st.lists(PIECES, max_size=8).map("".join), data=st.data())
def test_both_functions_follow_the_model_on_long_plain_text(form, data):
    follows_the_model(form, data, st.one_of(st.text(PLAIN, max_size=300), st.text(max_size=3),
                                            st.integers(), st.integers(-5, 1005)))


def plain(length, shift=0):
    """`length` plain characters, no two neighbours alike, so a byte copied wrong shows."""
    return "".join(PLAIN[(i * 7 + shift) % len(PLAIN)] for i in range(length))


# Every length up to past the word copies, and around the buffer that short names gather in
# (a name of 2 * length + 1 characters crosses it for lengths 127 and 128).
LENGTHS = list(range(0, 41)) + list(range(120, 136)) + list(range(248, 266)) + [511, 512, 513]


@pytest.mark.parametrize("length", LENGTHS)
def test_plain_segments_and_values_of_every_length(length, printed):
    form = plain(length) + "{a}" + plain(length, 1) + "{b}"
    names, segments = AnalyzeNamingForm(form)
    assert segments == [plain(length), "{a}", plain(length, 1), "{b}", ""]
    values = {"a": plain(length, 2), "b": "v"}
    assert GetFileNameByForm(values, names, list(segments)) == plain(length) + plain(length, 2) + plain(length, 1) + "v"
    values = {"a": "v", "b": length}
    assert GetFileNameByForm(values, names, list(segments)) == plain(length) + "v" + plain(length, 1) + str(length)
    assert printed == []


def test_numbers_around_the_shared_texts_are_written_as_str_writes_them():
    numbers = list(range(-1010, 1010)) + [sign * (10 ** k + d) for k in range(2, 19) for d in (-1, 0, 1)
                                          for sign in (1, -1)] + [2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1]
    for _ in range(2):  # the second round may be served texts that the first one made
        for number in numbers:
            assert GetFileNameByForm({"n": number}, {1: "n"}, ["v", "{n}", "_"]) == "v%d_" % number


def test_calls_leak_nothing(monkeypatch):
    monkeypatch.setattr(Filemold, "print", lambda *args: None, raising=False)
    form = "{Project}_{Shot}_v{Version}.fbx"
    names, segments = AnalyzeNamingForm(form)
    values = {"Project": "PRJ", "Version": 3}

    def fails():
        try:
            GetFileNameByForm(values, {9: "Project"}, ["x"])
        except IndexError:
            pass

    assert_flat(lambda: AnalyzeNamingForm(form))
    assert_flat(lambda: AnalyzeNamingForm("no pairs"))
    assert_flat(lambda: AnalyzeNamingForm(list("{a}b")), repeat=20_000)
    assert_flat(lambda: GetFileNameByForm(values, names, list(segments)))  # prints "Shot" each time
    assert_flat(lambda: GetFileNameByForm(values, types.MappingProxyType(names), list(segments)),
                repeat=20_000)
    assert_flat(fails, repeat=20_000)
