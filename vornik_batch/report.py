"""The batch's reports: a JSON record per scene for the next pipeline step, and one HTML page to look at.

The JSON report (`--report-json`, schema "vornik-batch-report/1", documented in the README):

    {"schema": "vornik-batch-report/1", "created": ISO-8601 UTC, "scene_folder": PATH,
     "output_folder": PATH, "gimbal": BOOL,
     "summary": {"scenes": N, "exported": N, "skipped": N, "failed": N, "seconds": S},
     "scenes": [RECORD, ...]}

with one RECORD per scene, in the order of the batch (see `scene_record`). What a record says about
the file's contents (joints, meshes, channels, frame range and rate) is read back from the written
file by `read_back`, the one function here that knows the file format.

The HTML page (`--report-html`) stands alone: styles inline, plots as PNG data URIs, a content
security policy that forbids fetching anything. Every text that comes from a scene (names, paths,
messages, log lines) is escaped. The plots need matplotlib (the extra `vornik[report]`).

Both files are written atomically: a temporary file in the same folder, then `os.replace`.
"""
import datetime
import html
import io
import json
import os
import platform
import sys
import base64
import uuid

from .discover import scene_name

SCHEMA = "vornik-batch-report/1"
ROTATIONS = ("rotateX", "rotateY", "rotateZ")
RESULT_MARKER = "RESULT "
CHANGE_TOLERANCE = 1e-3    # degrees: less than this between before and after is no change
PLOTTED_JOINTS = 12        # joints drawn per scene: those the solver changed come first


# -- reading the written file back ------------------------------------------------------------

def read_back(fbx_path):
    """What an exported file holds, read back through the package's FBX reader (binary or ASCII):

        {"joints": [{"name": N, "parent": N or None}, ...],   # parent: the nearest joint above
         "meshes": [N, ...],                                  # the models that hold a mesh
         "channels": [{"node": N, "attribute": "rotateX", "keys": COUNT}, ...],
         "frame_range": [FIRST, LAST] or None,                # the file's time span
         "frame_rate": FPS,
         "curves": {joint: {"rotateX": [[frame, value], ...], ...}}}

    Raises OSError or ValueError (the reader's FbxError) for a file that cannot be read."""
    from vornik.File import Fbx
    summary = Fbx.Summary(Fbx.Read(fbx_path))
    models = {m["name"]: m for m in summary["models"]}
    joints = []
    for model in summary["models"]:
        if model["class"] != "LimbNode":
            continue
        parent = model["parent"]
        while parent is not None and models[parent]["class"] != "LimbNode":
            parent = models[parent]["parent"]
        joints.append({"name": model["name"], "parent": parent})
    meshes = [m["model"] for m in summary["meshes"] if m["model"] is not None]
    animation = {}
    for name, properties in summary["animation"].items():
        for prop, channels in properties.items():
            axis = _FBX_AXES.get(prop)
            if axis is None:
                continue
            for channel, keys in channels.items():
                animation.setdefault(name, {})[axis + channel[-1].upper()] = [
                    [float(t), float(v)] for t, v in keys]
    result = _summary(joints, meshes, animation)
    result["frame_rate"] = summary["fps"]
    if summary["time_span"][1] > summary["time_span"][0]:
        result["frame_range"] = list(summary["time_span"])
    return result


_FBX_AXES = {"Lcl Rotation": "rotate", "Lcl Translation": "translate", "Lcl Scaling": "scale"}


def _summary(joints, meshes, animation):
    channels, times = [], []
    for node, attributes in animation.items():
        for attribute, keys in attributes.items():
            channels.append({"node": node, "attribute": attribute, "keys": len(keys)})
            times += [float(t) for t, _ in keys]
    joint_names = {j["name"] for j in joints}
    curves = {node: {a: [[float(t), float(v)] for t, v in keys]
                     for a, keys in attributes.items() if a in ROTATIONS}
              for node, attributes in animation.items() if node in joint_names}
    return {"joints": joints, "meshes": meshes, "channels": channels,
            "frame_range": [min(times), max(times)] if times else None, "frame_rate": None,
            "curves": {node: c for node, c in curves.items() if c}}


# -- one record per scene -----------------------------------------------------------------------

def result_of(job):
    """The command object's last RESULT of a job (the one that counted), or {}."""
    for line in reversed(getattr(job, "LogLines", None) or []):
        at = line.find(RESULT_MARKER)
        if at < 0:
            continue
        try:
            value = json.loads(line[at + len(RESULT_MARKER):])
        except ValueError:
            continue
        if isinstance(value, dict):
            return value
    return {}


def solver_changes(before, after):
    """[{"joint": J, "attribute": A, "frames": [F, ...]}] where a key of the written file differs
    from the value the scene had on that frame before the export."""
    if not before:
        return []
    index = {frame: i for i, frame in enumerate(before.get("frames", []))}
    changes = []
    for joint, attributes in sorted(before.get("joints", {}).items()):
        for attribute in ROTATIONS:
            old = attributes.get(attribute)
            new = after.get(joint, {}).get(attribute)
            if not old or not new:
                continue
            frames = [t for t, v in new
                      if t in index and abs(v - old["values"][index[t]]) > CHANGE_TOLERANCE]
            if frames:
                changes.append({"joint": joint, "attribute": attribute, "frames": frames})
    return changes


def scene_record(job, machine=None, maya=None):
    """(record, extras): the JSON record of one scene, and what the page needs beside it (the
    curves before and after, the log lines)."""
    status = getattr(job, "Status", "failed")
    message = getattr(job, "Message", "") or ""
    record = {
        "scene": os.path.abspath(job.Scene),
        "output": os.path.abspath(job.Output),
        "status": status,
        "cause": message if status in ("failed", "skipped") else None,
        "attempts": getattr(job, "Attempts", 1),
        "seconds": round(float(getattr(job, "Seconds", 0.0) or 0.0), 3),
        "machine": getattr(job, "Machine", None) or machine,
        "maya": None, "simulated": None,
        "script_nodes_not_run": list(getattr(job, "ScriptNodesNotRun", None) or []),
        "joints": None, "meshes": None, "channels": None, "frame_range": None, "frame_rate": None,
        "solver_changes": None,
        "read_back_error": None,
    }
    ran = getattr(job, "Maya", None) or maya
    if isinstance(ran, dict):  # {"Path": interpreter, "Simulated": true/false/None}
        record["maya"], record["simulated"] = ran.get("Path"), ran.get("Simulated")
    else:
        record["maya"] = ran
    extras = {"log": list(getattr(job, "LogLines", None) or []), "before": None, "after": None}
    if status in ("exported", "skipped") and os.path.exists(job.Output):
        try:
            contents = read_back(job.Output)
        except (OSError, ValueError, KeyError, TypeError) as error:
            record["read_back_error"] = "%s: %s" % (type(error).__name__, error)
        else:
            for field in ("joints", "meshes", "channels", "frame_range", "frame_rate"):
                record[field] = contents[field]
            extras["after"] = contents["curves"]
            if status == "exported":
                extras["before"] = result_of(job).get("curves")
                if extras["before"]:
                    record["solver_changes"] = solver_changes(extras["before"], contents["curves"])
    elif status in ("exported", "skipped"):
        record["read_back_error"] = "the output file does not exist"
    return record, extras


def build(jobs, seconds, scene_folder, output_folder, gimbal, machine=None, maya=None):
    """(document, extras per scene) for a finished batch."""
    records, extras = [], []
    for job in jobs:
        record, extra = scene_record(job, machine, maya)
        records.append(record)
        extras.append(extra)
    count = lambda status: sum(r["status"] == status for r in records)  # noqa: E731
    document = {
        "schema": SCHEMA,
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "scene_folder": os.path.abspath(scene_folder),
        "output_folder": os.path.abspath(output_folder),
        "gimbal": bool(gimbal),
        "summary": {"scenes": len(records), "exported": count("exported"), "skipped": count("skipped"),
                    "failed": count("failed"), "seconds": round(seconds, 3)},
        "scenes": records,
    }
    return document, extras


# -- writing ----------------------------------------------------------------------------------

def write_atomically(path, text):
    """Write `text` to `path` so that readers see the old file or the whole new one, never a part."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    # Made as open() makes a file (mode 666 less the umask), not private as mkstemp would.
    while True:
        temporary = os.path.join(folder, ".%s.%s.tmp" % (os.path.basename(path), uuid.uuid4().hex[:12]))
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _matplotlib():
    """matplotlib's figure, Agg canvas and line classes.

    Off Windows the simulated host's `winreg` may be on the path; a library that finds a
    `winreg` takes the machine for Windows (dateutil then asks it for the time zone registry), so
    it is hidden while matplotlib and what it imports load."""
    hidden = os.name != "nt" and "matplotlib.figure" not in sys.modules
    if hidden:
        saved = sys.modules.get("winreg")
        sys.modules["winreg"] = None  # an import of winreg now raises ImportError
    try:
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.lines import Line2D
    finally:
        if hidden:
            if saved is None:
                del sys.modules["winreg"]
            else:
                sys.modules["winreg"] = saved
    return Figure, FigureCanvasAgg, Line2D


def html_available():
    """None when the page can be drawn, else why not."""
    try:
        _matplotlib()
    except ImportError as error:
        return ("--report-html needs matplotlib (pip install 'vornik[report]'): %s" % error)
    return None


def write_reports(jobs, seconds, scene_folder, output_folder, gimbal, json_path=None, html_path=None,
                  machine=None, maya=None, stream=None):
    """Write the reports asked for; returns False when one could not be written (and says why)."""
    document, extras = build(jobs, seconds, scene_folder, output_folder, gimbal, machine, maya)
    ok = True
    for path, render in ((json_path, lambda: json.dumps(document, indent=1) + "\n"),
                         (html_path, lambda: render_html(document, extras))):
        if not path:
            continue
        try:
            write_atomically(path, render())
        except Exception as error:  # the exit status says it; the other report is still written
            ok = False
            if stream is not None:
                stream.write("error: cannot write the report %s: %s\n" % (path, error))
        else:
            if stream is not None:
                stream.write("report: %s\n" % os.path.abspath(path))
    return ok


# -- the page ---------------------------------------------------------------------------------

def _e(value):
    return html.escape("" if value is None else str(value), quote=True)


STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 1100px; color: #222; padding: 0 1em; }
h1 { font-size: 1.6em; } h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; } th, td { padding: 0.2em 0.7em; text-align: left;
  border-bottom: 1px solid #e3e3e3; vertical-align: top; } th { background: #f4f4f4; }
td.num { text-align: right; } .exported { color: #176d2c; } .skipped { color: #7a6200; }
.failed { color: #b00020; font-weight: bold; } code, pre { font: 12px/1.35 ui-monospace, monospace; }
pre { background: #f7f7f7; padding: 0.6em; overflow-x: auto; max-height: 30em; white-space: pre-wrap; }
figure { margin: 0.5em 0; } figure img { max-width: 100%; height: auto; border: 1px solid #ddd; }
ul.tree, ul.tree ul { list-style: none; padding-left: 1.2em; margin: 0; }
ul.tree li::before { content: "\\2514\\2500 "; color: #999; } dl { display: grid; grid-template-columns: max-content auto;
  gap: 0.1em 1em; } dt { color: #666; } dd { margin: 0; }
"""


def render_html(document, extras):
    summary = document["summary"]
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        # Nothing may be fetched: the page is read from the file system, on machines off the network.
        '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data:; '
        'style-src \'unsafe-inline\'">',
        "<title>Batch FBX export: %d exported, %d skipped, %d failed</title>"
        % (summary["exported"], summary["skipped"], summary["failed"]),
        "<style>%s</style></head><body>" % STYLE,
        "<h1>Batch FBX export</h1>",
        '<p id="summary"><span class="exported">%d exported</span>, <span class="skipped">%d skipped</span>, '
        '<span class="failed">%d failed</span> of %d scenes in %.1f s. Gimbal solver: %s.<br>'
        "Scenes: <code>%s</code><br>Output: <code>%s</code><br>Written %s.</p>"
        % (summary["exported"], summary["skipped"], summary["failed"], summary["scenes"], summary["seconds"],
           "on" if document["gimbal"] else "off", _e(document["scene_folder"]), _e(document["output_folder"]),
           _e(document["created"])),
        _scene_table(document["scenes"], document["scene_folder"]),
    ]
    exported = [(r, x) for r, x in zip(document["scenes"], extras) if r["status"] == "exported"]
    if exported:
        parts.append("<h2>Exported scenes</h2>")
        for index, (record, extra) in enumerate(exported):
            parts.append(_scene_section(index, record, extra, document["scene_folder"]))
    failed = [(r, x) for r, x in zip(document["scenes"], extras) if r["status"] == "failed"]
    if failed:
        parts.append('<h2 id="failures">Failures</h2>')
        for record, extra in failed:
            parts.append('<section class="failure"><h3>%s</h3><p>Cause: <span class="failed cause">%s</span>'
                         "<br>Attempts: %s; machine: %s; Maya: <code>%s</code></p>"
                         % (_e(_shown_name(record["scene"], document["scene_folder"])), _e(record["cause"] or "unknown"), _e(record["attempts"]),
                            _e(record["machine"] or "unknown"), _e(record["maya"] or "unknown")))
            log = "".join(line if line.endswith("\n") else line + "\n" for line in extra["log"])
            parts.append("<details open><summary>Log lines (%d)</summary><pre>%s</pre></details></section>"
                         % (len(extra["log"]), _e(log) or "(none)"))
    parts.append("</body></html>\n")
    return "\n".join(parts)


def _scene_table(records, folder):
    rows = ["<table id=\"scenes\"><tr><th>scene</th><th>status</th><th>output file</th><th>seconds</th>"
            "<th>attempts</th><th>cause</th></tr>"]
    for r in records:
        rows.append('<tr><td>%s</td><td class="%s">%s</td><td>%s</td><td class="num">%.2f</td>'
                    '<td class="num">%s</td><td>%s</td></tr>'
                    % (_e(_shown_name(r["scene"], folder)), _e(r["status"]), _e(r["status"]),
                       _e(os.path.basename(r["output"])), r["seconds"], _e(r["attempts"]), _e(r["cause"] or "")))
    rows.append("</table>")
    return "\n".join(rows)


def _joint_tree(joints):
    names = {j["name"] for j in joints}
    children = {}
    for j in joints:
        parent = j["parent"] if j["parent"] in names else None
        children.setdefault(parent, []).append(j["name"])

    def branch(parent, depth):
        if parent not in children or depth > 500:  # a parent loop in a damaged file ends here
            return ""
        return '<ul%s>%s</ul>' % (' class="tree"' if parent is None else "", "".join(
            "<li>%s%s</li>" % (_e(name), branch(name, depth + 1)) for name in children[parent]))
    return branch(None, 0) or "<p>(no joints)</p>"


def _shown_name(scene, folder):
    """A scene's path below the scene folder, written with "/" as in the JSON report."""
    return scene_name(scene, folder).replace(os.sep, "/")


def _scene_section(index, record, extra, folder):
    scene = record["scene"]
    lines = ['<section class="scene" id="scene-%d"><h3>%s</h3><dl>' % (index, _e(_shown_name(scene, folder))),
             "<dt>scene</dt><dd><code>%s</code></dd><dt>output</dt><dd><code>%s</code></dd>"
             % (_e(scene), _e(record["output"]))]
    if record["read_back_error"]:
        lines.append('</dl><p class="failed">The written file could not be read back: %s</p></section>'
                     % _e(record["read_back_error"]))
        return "\n".join(lines)
    frame_range = record["frame_range"]
    lines.append("<dt>frames</dt><dd>%s</dd><dt>frame rate</dt><dd>%s</dd><dt>joints</dt><dd>%d</dd>"
                 "<dt>meshes</dt><dd>%s</dd><dt>animated channels</dt><dd>%d (%d keys)</dd></dl>"
                 % ("%g to %g" % tuple(frame_range) if frame_range else "no keys",
                    _e("%g fps" % record["frame_rate"] if record["frame_rate"] else "not stated in the file"),
                    len(record["joints"]), _e(", ".join(record["meshes"]) or "none"),
                    len(record["channels"]), sum(c["keys"] for c in record["channels"])))
    changes = record["solver_changes"]
    if changes is None:
        lines.append("<p>The rotation curves before the export were not captured: no plot.</p>")
    else:
        if changes:
            lines.append("<p>The gimbal solver changed %d keys: %s.</p>" % (
                sum(len(c["frames"]) for c in changes),
                "; ".join("%s.%s on frames %s" % (_e(c["joint"]), _e(c["attribute"]), _e(_frame_list(c["frames"])))
                          for c in changes)))
        else:
            lines.append("<p>The gimbal solver changed no key.</p>")
        image = plot_curves(extra["before"], extra["after"], changes)
        if image:
            lines.append('<figure class="curves"><img alt="rotation curves of %s before and after the gimbal '
                         'solver" src="data:image/png;base64,%s"><figcaption>Rotation curves: dashed before the '
                         'solver, solid as written; circles mark the keys the solver changed.</figcaption>'
                         "</figure>" % (_e(os.path.basename(scene)), image))
        else:
            lines.append("<p>No joint has rotation keys: no plot.</p>")
    lines.append("<h4>Skeleton</h4>" + _joint_tree(record["joints"]))
    lines.append("</section>")
    return "\n".join(lines)


def _frame_list(frames):
    """1, 2, 3, 7 -> '1-3, 7'."""
    runs = []
    for frame in frames:
        if runs and frame - runs[-1][1] == 1:
            runs[-1][1] = frame
        else:
            runs.append([frame, frame])
    return ", ".join("%g" % a if a == b else "%g-%g" % (a, b) for a, b in runs)


def plot_curves(before, after, changes):
    """One PNG (base64) with a panel per animated joint, or None when no joint is animated."""
    Figure, FigureCanvasAgg, Line2D = _matplotlib()
    before_joints = (before or {}).get("joints", {})
    changed = {}
    for change in changes:
        changed.setdefault(change["joint"], {})[change["attribute"]] = set(change["frames"])
    # A joint that had no rotation keys and was written flat (the solver bakes every joint) is
    # left out: a panel of straight lines says nothing.
    varies = lambda curves: any(len({v for _, v in keys}) > 1 for keys in curves.values())  # noqa: E731
    joints = [j for j in list(before_joints) + [j for j in after if j not in before_joints]
              if before_joints.get(j) or varies(after.get(j, {}))]
    if not joints:
        return None
    order = {j: i for i, j in enumerate(joints)}
    joints.sort(key=lambda j: (j not in changed, order[j]))
    shown, hidden = joints[:PLOTTED_JOINTS], len(joints) - PLOTTED_JOINTS
    figure = Figure(figsize=(10, 0.6 + 2.1 * len(shown)), dpi=80)
    FigureCanvasAgg(figure)
    frames = (before or {}).get("frames", [])
    colours = {"rotateX": "#d62728", "rotateY": "#2ca02c", "rotateZ": "#1f77b4"}
    axes_list = figure.subplots(len(shown), 1, squeeze=False)[:, 0]
    for axes, joint in zip(axes_list, shown):
        for attribute in ROTATIONS:
            colour = colours[attribute]
            old = before_joints.get(joint, {}).get(attribute)
            if old:
                axes.plot(frames, old["values"], linestyle="--", linewidth=1.2, color=colour, alpha=0.55)
            new = after.get(joint, {}).get(attribute)
            if new:
                axes.plot([t for t, _ in new], [v for _, v in new], linewidth=1.6, color=colour)
                marks = changed.get(joint, {}).get(attribute, ())
                points = [(t, v) for t, v in new if t in marks]
                if points:
                    axes.plot([t for t, _ in points], [v for _, v in points], linestyle="none", marker="o",
                              markersize=6, markerfacecolor="none", markeredgecolor="black", markeredgewidth=1.2)
        axes.set_title(joint, loc="left", fontsize=10, parse_math=False)
        axes.set_ylabel("degrees")
        axes.grid(True, alpha=0.3)
    axes_list[-1].set_xlabel("frame")
    legend = [Line2D([], [], color=colours[a], label=a) for a in ROTATIONS]
    legend += [Line2D([], [], color="gray", linestyle="--", label="before the solver"),
               Line2D([], [], color="gray", label="as written"),
               Line2D([], [], color="black", linestyle="none", marker="o", markerfacecolor="none",
                      label="changed by the solver")]
    axes_list[0].legend(handles=legend, loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8)
    if hidden > 0:
        figure.text(0.01, 0.002, "%d more animated joints not drawn" % hidden, fontsize=8, parse_math=False)
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def default_machine():
    return platform.node() or None
