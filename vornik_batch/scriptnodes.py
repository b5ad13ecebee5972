"""A scene's script nodes, read as data inside Maya without running any of them.

A batch opens scenes with script nodes not executed: a script node of a delivered scene is code
from whoever wrote the file. Two things still come from them:

- the playback range, which Maya keeps in the scene configuration node's `playbackOptions` text
  (`playbackOptions -min 1 -max 120 -ast 1 -aet 200`): `playback_range` reads the numbers from that
  text and nothing else, so no command of it runs;
- the names of the nodes that would have run on open, so that the run can say what it skipped.
"""
SCENE_CONFIGURATION = "sceneConfigurationScriptNode"
OPEN_TYPE = 1       # runs on open (and close) when a scene is opened with script nodes executed
CONFIGURATION_TYPE = 6

# playbackOptions flags that set the range, by short and long name
_RANGE_FLAGS = {
    "min": "min", "minTime": "min", "max": "max", "maxTime": "max",
    "ast": "ast", "animationStartTime": "ast", "aet": "aet", "animationEndTime": "aet",
}


def _number(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if value == value and abs(value) != float("inf") else None


def parse_playback_options(source):
    """The range flags of the `playbackOptions` statements in MEL text, as numbers:
    {"min": 1.0, "max": 120.0, "ast": 1.0, "aet": 200.0} (those present). Anything that is not a
    plain number after a range flag is ignored: the text is data here, never evaluated."""
    found = {}
    for statement in (source or "").split(";"):
        words = statement.split()
        if not words or words[0] != "playbackOptions":
            continue
        for flag, value in zip(words[1:], words[2:]):
            if not flag.startswith("-"):
                continue
            key = _RANGE_FLAGS.get(flag[1:])
            number = _number(value) if key else None
            if number is not None:
                found[key] = number
    return found


def _attribute(cmds, node, name):
    try:
        return cmds.getAttr("%s.%s" % (node, name))
    except Exception:  # a node without that attribute: nothing to read
        return None


def script_nodes(cmds):
    """(name, type, before source) of each script node of the open scene."""
    nodes = []
    for name in cmds.ls(type="script") or []:
        kind = _attribute(cmds, name, "scriptType")
        try:
            kind = int(kind)
        except (TypeError, ValueError):
            kind = None
        nodes.append((name, kind, _attribute(cmds, name, "before") or ""))
    return nodes


def playback_range(cmds, nodes=None):
    """(first, last) from the scene configuration node's text, or None when it gives no range."""
    for name, kind, source in (script_nodes(cmds) if nodes is None else nodes):
        if name.rpartition(":")[2] == SCENE_CONFIGURATION or kind == CONFIGURATION_TYPE:
            flags = parse_playback_options(source)
            if "min" in flags and "max" in flags and flags["min"] <= flags["max"]:
                return flags["min"], flags["max"]
    return None


def not_run_on_open(cmds, nodes=None):
    """Names of the script nodes that would run on open, with a script to run."""
    return [name for name, kind, source in (script_nodes(cmds) if nodes is None else nodes)
            if kind == OPEN_TYPE and source.strip()]
