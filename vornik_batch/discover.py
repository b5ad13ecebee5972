"""Finding the scenes of a batch and the output file each one gets.

Everything here runs before Maya is looked for, so a dry run and every refusal (no scene, a
naming form with no value, two scenes on one output file) cost nothing and start nothing.

Scenes are the files ending in ".ma" or ".mb" (in any case) in the scene folder, and with
`recursive` in every folder below it. `--include` and `--exclude` patterns (shell globs,
repeatable) narrow that set down: a scene is kept when it matches at least one include pattern
(every scene when none is given) and no exclude pattern. A pattern without "/" is matched against
the file's name and against the name of each folder between the scene folder and the file, so
`--exclude _backup` drops a whole folder and `--include "shot_*"` keeps matching files; a pattern
with "/" is matched against the path relative to the scene folder, written with "/".

The naming form gets, per scene, `{Scene}` (the file's name without its extension) and the names
of the folders that hold it: `{Dir1}` the parent folder, `{Dir2}` the one above, and so on up to
the file system's root.
"""
import fnmatch
import os

SCENE_EXTENSIONS = (".ma", ".mb")


def _matches(pattern, relative):
    """`relative` is a scene's path below the scene folder, with "/" between its parts."""
    if "/" in pattern:
        return fnmatch.fnmatch(relative, pattern)
    return any(fnmatch.fnmatch(part, pattern) for part in relative.split("/"))


def scene_name(path, folder=None):
    """A scene as the summary and the reports name it: its path below the scene folder (scenes
    found in sub-folders may share a file name), else its file name."""
    if folder:
        try:
            relative = os.path.relpath(os.path.abspath(path), os.path.abspath(folder))
        except ValueError:  # another drive (Windows)
            relative = None
        if relative and relative != os.pardir and not relative.startswith(os.pardir + os.sep):
            return relative
    return os.path.basename(path)


def find_scenes(folder, recursive=False, include=(), exclude=()):
    """The scenes of `folder` (sorted by their path below it), filtered by the patterns."""
    found = []
    # Symbolic links to folders are not followed: a link back up the tree would never end.
    for here, folders, files in os.walk(folder):
        folders.sort()
        if not recursive:
            folders[:] = []
        for name in files:
            if not name.lower().endswith(SCENE_EXTENSIONS):
                continue
            path = os.path.join(here, name)
            if not os.path.isfile(path):
                continue
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            if include and not any(_matches(p, relative) for p in include):
                continue
            if any(_matches(p, relative) for p in exclude):
                continue
            found.append((relative.split("/"), path))
    found.sort()
    return [path for _, path in found]


def scene_variables(scene):
    """{Scene} and {Dir1}, {Dir2}, ... for one scene file."""
    path = os.path.abspath(scene)
    values = {"Scene": os.path.splitext(os.path.basename(path))[0]}
    folder = os.path.dirname(path)
    level = 1
    while True:
        name = os.path.basename(folder)
        if not name:  # the root (or a drive) has no name
            break
        values["Dir%d" % level] = name
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder, level = parent, level + 1
    return values


class PlanError(Exception):
    """A batch that cannot start; the message lists every scene concerned. `status` is the
    exit status the tool ends with: 1 for a folder without scenes, 2 for a bad plan."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def output_names(scenes, form, variables):
    """The output file name (relative to the output folder) of each scene."""
    from vornik.Data import Filemold
    names, slots = Filemold.AnalyzeNamingForm(form)
    used = set(names.values())
    result, missing = [], {}
    for scene in scenes:
        values = dict(variables)
        values.update(scene_variables(scene))
        lacking = sorted(used - set(values))
        if lacking:
            for name in lacking:
                missing.setdefault(name, []).append(scene)
            continue
        result.append(Filemold.GetFileNameByForm(values, names, list(slots)))
    if missing:
        lines = []
        for name, where in sorted(missing.items()):
            if name.startswith("Dir") and name[3:].isdigit() and len(where) < len(scenes):
                lines.append("the naming form uses {%s}, which these scenes have no folder for: %s"
                             % (name, ", ".join(where)))
            else:
                lines.append("the naming form uses {%s}, which has no value (use --set %s=VALUE)"
                             % (name, name))
        raise PlanError("\n".join(lines))
    return result


def collisions(scenes, outputs):
    """Groups of scenes that would write one file: [(output, [scene, ...]), ...]."""
    by_file = {}
    for scene, output in zip(scenes, outputs):
        by_file.setdefault(os.path.normcase(os.path.abspath(output)), (output, []))[1].append(scene)
    return [(output, group) for output, group in by_file.values() if len(group) > 1]


def plan(folder, output, form, variables, recursive=False, include=(), exclude=()):
    """(scenes, output names relative to `output`) of a batch, or PlanError naming what stands
    in the way."""
    scenes = find_scenes(folder, recursive, include, exclude)
    if not scenes:
        raise PlanError("no scenes in %s%s" % (folder, "" if recursive else " (use --recursive for sub-folders)"),
                        status=1)
    names = output_names(scenes, form, variables)
    clashes = collisions(scenes, [os.path.join(output, name) for name in names])
    if clashes:
        lines = ["%s <- %s" % (out, ", ".join(group)) for out, group in clashes]
        raise PlanError("the naming form gives the same file name to several scenes (add {Scene}, "
                        "or {Dir1}, {Dir2}, ... for scenes of the same name in different folders):\n  "
                        + "\n  ".join(lines))
    return scenes, names


def print_plan(scenes, names, output_folder, stream):
    """The dry run's listing: each scene and the file it would get."""
    for scene, name in zip(scenes, names):
        output = os.path.join(output_folder, name)
        note = "  (exists: would be skipped)" if os.path.exists(output) else ""
        stream.write("%s -> %s%s\n" % (scene, output, note))
    stream.write("%d scenes; dry run: nothing exported, Maya not started\n" % len(scenes))
