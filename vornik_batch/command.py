"""The command object a batch console runs inside Maya.

A console serves many scenes, one after another. Every request is one line: the console's command
prefix, a space and a JSON object, either the greeting

    {"hello": true}

which starts Maya stand-alone and answers who is running, or an export

    {"scene": PATH, "output": PATH, "preset": PATH, "frames": [FIRST, LAST] or null,
     "gimbal": true/false, "joint": NAME or null, "model": NAME or null, "scriptNodes": true/false}

("scriptNodes", default false: the scene opens with its script nodes not executed, its playback
range read from the scene configuration node's text as data, see `vornik_batch.scriptnodes`; true
runs them as Maya's own open does). The object answers with "[Console Log]" lines as it goes and
ends every request with exactly one line "[Console Log] RESULT " followed by a JSON object: for the
greeting {"status": "ready", "pid": N, "machine": NAME, "simulated": true/false}, for an export
{"status": "exported" | "skipped" | "failed", "output": PATH, "message": TEXT}, with
"scriptNodesNotRun" (the names of the open-time script nodes that were not run) when there were
any, and "curves" (see `vornik_batch.curves.capture`) when the scene was exported. Errors never end
the child: they are reported in the result, so the console stays usable for the next request.
After every export the console goes back to a new empty scene, so nothing of one scene reaches the
next.
"""
import json
import os
import socket
import sys
import traceback

from vornik.Application.console.CommandBase import CommandBaseClass

ResultMarker = "RESULT "


def simulated_host():
    """True when `maya` is the simulated host: its package sits beside `simulated_maya.py`."""
    import maya
    folder = os.path.dirname(os.path.dirname(os.path.abspath(getattr(maya, "__file__", None) or ".")))
    return os.path.exists(os.path.join(folder, "simulated_maya.py"))


class ExportCommand(CommandBaseClass):
    """Opens a scene, imports its references, optionally solves gimbal flips and exports FBX."""

    def __init__(self):
        super().__init__()
        self.Started = False
        # What Maya or a scene writes on standard error belongs in the scene's log, which is read
        # from standard output: one stream keeps the lines in the order they were written.
        try:
            sys.stderr.flush()
            os.dup2(sys.stdout.fileno(), sys.stderr.fileno())
        except (AttributeError, OSError, ValueError):
            pass

    def Read(self, line):
        text = line.strip()
        if not text:
            return
        # The console writes its command prefix and a space before every command.
        request_text = text[text.find("{"):] if "{" in text else ""
        self.Curves = None       # the joints' rotation curves before the export, for the report
        self.NotRun = []         # open-time script nodes left unexecuted
        try:
            request = json.loads(request_text)
            if not isinstance(request, dict):
                raise ValueError(request_text)
        except ValueError:
            self.Answer({"status": "failed", "output": "", "message": "not a request: %r" % text})
            return
        if request.get("hello"):
            self.Answer(self.Hello())
            return
        try:
            status, message = self.Export(request)
        except Exception as error:  # any Maya failure becomes the request's result
            self.Log("".join(traceback.format_exception_only(type(error), error)).strip())
            status, message = "failed", str(error) or type(error).__name__
        finally:
            self.NewScene()
        answer = {"status": status, "output": request.get("output", ""), "message": message}
        if self.NotRun:
            answer["scriptNodesNotRun"] = self.NotRun
        if self.Curves is not None:
            answer["curves"] = self.Curves
        self.Answer(answer)

    def StartMaya(self):
        if not self.Started:
            from vornik.Maya import Scenekit
            Scenekit.StandAlone()
            self.Started = True

    def Hello(self):
        try:
            self.StartMaya()
        except Exception as error:
            return {"status": "failed", "message": "Maya did not start: %s" % (str(error) or type(error).__name__)}
        return {"status": "ready", "pid": os.getpid(), "machine": socket.gethostname(),
                "simulated": simulated_host()}

    def NewScene(self):
        if self.Started:
            from maya import cmds
            try:
                cmds.file(new=True, force=True)
            except Exception as error:
                self.Log("a new scene could not be made: %s" % error)

    def Export(self, request):
        from vornik.Maya import Scenekit
        from maya import cmds

        self.StartMaya()
        scene, output = request["scene"], request["output"]
        if os.path.exists(output):
            return "skipped", "the output file exists"
        self.Log("Open " + scene)
        opened = self.Open(Scenekit, cmds, scene, bool(request.get("scriptNodes", False)))
        if opened is not None:
            return "failed", opened
        Scenekit.ImportReference()
        joint = request.get("joint") or self.RootJoints(cmds)
        model = request.get("model") or self.Models(cmds)
        if not joint:
            return "failed", "no skeleton to export (the scene has only meshes)" if model else "nothing to export"
        frames = request.get("frames")
        if frames:
            cmds.playbackOptions(min=frames[0], max=frames[1])
        first = cmds.playbackOptions(q=True, min=True)
        last = cmds.playbackOptions(q=True, max=True)
        folder = os.path.dirname(output)
        if folder:
            os.makedirs(folder, exist_ok=True)
        self.CaptureCurves(cmds, joint, first, last)
        # An animation-only scene exports its skeleton alone: the joints stand in for the model
        # (adding the selected joints to the selection again changes nothing).
        Scenekit.FBXExport({"Joint": joint, "Model": model or joint}, output, request["preset"], first, last,
                           GimberSolver=bool(request.get("gimbal")))
        if not os.path.exists(output):
            return "failed", "the exporter wrote no file"
        what = "" if model else ", skeleton only (no mesh)"
        return "exported", "frames %d to %d%s" % (first, last, what)

    def Open(self, Scenekit, cmds, scene, script_nodes):
        """None once `scene` is open, else why it could not be opened."""
        if script_nodes:
            if Scenekit.OpenMayaScene(scene) == 0:
                return None
            # The opener keeps its reason to itself; opening again without the script nodes
            # either names it or shows that a script node failed.
            try:
                cmds.file(scene, o=True, force=True, executeScriptNodes=False)
            except Exception as error:
                return "could not be opened: %s" % (str(error) or type(error).__name__)
            return "could not be opened: a script node failed"
        try:
            cmds.file(scene, o=True, force=True, executeScriptNodes=False)
        except Exception as error:
            self.Log("".join(traceback.format_exception_only(type(error), error)).strip())
            return "could not be opened: %s" % (str(error) or type(error).__name__)
        self.ReadScriptNodes(cmds)
        return None

    def ReadScriptNodes(self, cmds):
        """Without its script nodes run, a scene still gets the playback range its scene
        configuration node holds (read as data), and the open-time nodes are named in the log."""
        from .scriptnodes import playback_range, not_run_on_open, script_nodes
        nodes = script_nodes(cmds)
        found = playback_range(cmds, nodes)
        if found is not None:
            cmds.playbackOptions(min=found[0], max=found[1])
        self.NotRun = not_run_on_open(cmds, nodes)
        if self.NotRun:
            self.Log("script nodes not run (opened without script nodes; --script-nodes runs them): "
                     + ", ".join(self.NotRun))

    @staticmethod
    def RootJoints(cmds):
        """The joints without a joint parent: the heads of the skeletons."""
        roots = []
        for joint in cmds.ls(type="joint") or []:
            parents = cmds.listRelatives(joint, parent=True) or []
            if not any(cmds.nodeType(p) == "joint" for p in parents):
                roots.append(joint)
        return roots

    @staticmethod
    def Models(cmds):
        """The transforms that hold the meshes."""
        models = []
        for shape in cmds.ls(type="mesh") or []:
            for parent in cmds.listRelatives(shape, parent=True) or []:
                if parent not in models:
                    models.append(parent)
        return models

    def CaptureCurves(self, cmds, joint, first, last):
        """The joints' rotation curves before the solver changes them. A scene whose curves
        cannot be read still exports; its report only lacks the plot."""
        from .curves import capture
        try:
            self.Curves = capture(cmds, joint, first, last)
        except Exception as error:
            self.Log("rotation curves not captured: %s" % error)

    def Answer(self, result):
        self.Log(ResultMarker + json.dumps(result))
