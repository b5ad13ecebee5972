"""The simulated `maya.mel`: `eval` runs MEL command lines of the FBX exporter.

Commands understood (statements may be joined with ";"):

    FBXResetExport                          forget every export setting and the preset
    FBXLoadExportPresetFile -f "path"       run the setting lines of a preset file
    FBXExport<Setting> -v <value>           set one export setting, e.g. FBXExportBakeComplexStart -v 1
    FBXExport<Setting> -q                   the setting's value
    FBXExport -f "path" [-s]                write the exported file (see `maya.scene`); -s: selection only

The exporter reads the settings UpAxis ("y"/"z"), FileVersion ("FBX201400": binary FBX 7.4;
"FBX201600" and later: 7.5), InAscii (true: ASCII FBX 7.4), BakeComplexAnimation, BakeComplexStart,
BakeComplexEnd and BakeComplexStep (see `maya.fbx`); a value they cannot take is refused when it
is set, as Maya's exporter does, so a preset with a bad line fails where the line is.

A preset file holds setting lines (`FBXExportBakeComplexAnimation -v true;`), one statement a
line; "//" starts a comment. Values are MEL string literals (optionally in parentheses, with the
escapes \\\\ \\" \\n \\t \\r), numbers, or true/false. Any other command raises RuntimeError, as Maya
does for a procedure it cannot find.
"""
import re

from maya import scene as _scene

_SETTING = "FBXExport"
_ESCAPES = {"\\": "\\", '"': '"', "n": "\n", "t": "\t", "r": "\r"}


_Exporter = _scene._State


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# The settings the exporter reads: a test of the value and what it should have been.
_CHECKS = {
    "UpAxis": (lambda v: isinstance(v, str) and v.lower() in ("y", "z"), '"y" or "z"'),
    "FileVersion": (lambda v: isinstance(v, str) and re.fullmatch(r"FBX\d{6}", v) is not None,
                    'a version such as "FBX201400" or "FBX201800"'),
    "InAscii": (lambda v: isinstance(v, bool), "true or false"),
    "BakeComplexAnimation": (lambda v: isinstance(v, bool), "true or false"),
    "BakeComplexStart": (_number, "a frame number"),
    "BakeComplexEnd": (_number, "a frame number"),
    "BakeComplexStep": (lambda v: _number(v) and v > 0, "a positive number of frames"),
}


def settings():
    """The export settings set so far (a copy)."""
    return dict(_Exporter.export_settings)


def _error(message):
    return RuntimeError("Error occurred during execution of MEL script\n" + message)


def _statements(text):
    """Split MEL text into statements, each a list of (kind, text) tokens."""
    statements, tokens, depth, i, n = [], [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if c == ";":
            statements.append(tokens)
            tokens = []
            i += 1
        elif c.isspace():
            i += 1
        elif c in "()":
            depth += 1 if c == "(" else -1
            if depth < 0:
                raise _error("Syntax error: unbalanced ')'")
            i += 1
        elif c == '"':
            chars, i = [], i + 1
            while True:
                if i >= n:
                    raise _error("Syntax error: unterminated string")
                c = text[i]
                if c == '"':
                    break
                if c == "\\" and i + 1 < n:
                    i += 1
                    c = _ESCAPES.get(text[i], text[i])
                chars.append(c)
                i += 1
            tokens.append(("string", "".join(chars)))
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in '();"':
                j += 1
            tokens.append(("word", text[i:j]))
            i = j
    if depth:
        raise _error("Syntax error: unbalanced '('")
    statements.append(tokens)
    return [s for s in statements if s]


def _value(token):
    kind, text = token
    if kind == "string":
        return text
    if text in ("true", "on", "yes"):
        return True
    if text in ("false", "off", "no"):
        return False
    for number in (int, float):
        try:
            return number(text)
        except ValueError:
            pass
    return text


def _parse(tokens, arity):
    """The command's flags and their values; `arity` gives how many values each flag takes."""
    name = tokens[0][1]
    flags, i = {}, 1
    while i < len(tokens):
        kind, text = tokens[i]
        flag = text[1:] if kind == "word" and text.startswith("-") else None
        if flag not in arity:
            raise _error("%s: Invalid flag or argument '%s'" % (name, text))
        values = tokens[i + 1:i + 1 + arity[flag]]
        if len(values) < arity[flag]:
            raise _error("%s: flag -%s needs a value" % (name, flag))
        flags[flag] = _value(values[0]) if values else True
        i += 1 + arity[flag]
    return flags


def _load_preset(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise _error("FBXLoadExportPresetFile: cannot read the preset %s: %s" % (path, e)) from None
    for tokens in _statements(text):
        if not tokens[0][1].startswith(_SETTING) or tokens[0][1] == _SETTING:
            raise _error("FBXLoadExportPresetFile: not a setting line in %s: %s"
                         % (path, tokens[0][1]))
        _run(tokens)
    _Exporter.export_preset = path


def _run(tokens):
    if tokens[0][0] != "word":
        raise _error("Syntax error: a command name was expected")
    name = tokens[0][1]
    if name == "FBXResetExport":
        _parse(tokens, {})
        _Exporter.export_settings, _Exporter.export_preset = {}, None
        return None
    if name == "FBXLoadExportPresetFile":
        flags = _parse(tokens, {"f": 1})
        if "f" not in flags:
            raise _error("FBXLoadExportPresetFile: the preset file (-f) is missing")
        _load_preset(str(flags["f"]))
        return None
    if name == _SETTING:
        flags = _parse(tokens, {"f": 1, "s": 0})
        if "f" not in flags:
            raise _error("FBXExport: the output file (-f) is missing")
        _scene.current().export(str(flags["f"]), flags.get("s", False), _Exporter.export_settings,
                                _Exporter.export_preset)
        return None
    if name.startswith(_SETTING):
        flags = _parse(tokens, {"v": 1, "q": 0})
        setting = name[len(_SETTING):]
        if flags.get("q"):
            return _Exporter.export_settings.get(setting)
        if "v" not in flags:
            raise _error("%s: the value (-v) is missing" % name)
        check = _CHECKS.get(setting)
        if check is not None and not check[0](flags["v"]):
            raise _error("%s: the value must be %s, not %r" % (name, check[1], flags["v"]))
        _Exporter.export_settings[setting] = flags["v"]
        return None
    raise _error('Line 1: Cannot find procedure "%s".' % name)


def eval(command):
    """Run MEL text; the result of its last statement."""
    if not _scene.initialized():
        raise RuntimeError("mel.eval: Maya is not initialized; call maya.standalone.initialize() first")
    if not isinstance(command, str):
        raise TypeError("mel.eval expects a string, not %s" % type(command).__name__)
    result = None
    for tokens in _statements(command):
        result = _run(tokens)
    return result
