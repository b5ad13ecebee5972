"""The command object a batch console runs inside Maya.

Every request is one line: the console's command prefix, a space and a JSON object

    {"scene": PATH, "output": PATH, "preset": PATH, "frames": [FIRST, LAST] or null,
     "gimbal": true/false, "joint": NAME or null, "model": NAME or null}

The object answers with "[Console Log]" lines as it goes and ends every request with exactly one
line "[Console Log] RESULT " followed by a JSON object {"status": "exported" | "skipped" |
"failed", "output": PATH, "message": TEXT}, with "curves" (see `vornik_batch.curves.capture`)
added when the scene was exported. Errors never end the child: they are reported in the
result, so the console stays usable for the next request.
"""
import json
import os
import traceback

from vornik.Application.console.CommandBase import CommandBaseClass

ResultMarker = "RESULT "


class ExportCommand(CommandBaseClass):
    """Opens a scene, imports its references, optionally solves gimbal flips and exports FBX."""

    def __init__(self):
        super().__init__()
        self.Started = False

    def Read(self, line):
        text = line.strip()
        if not text:
            return
        # The console writes its command prefix and a space before every command.
        request_text = text[text.find("{"):] if "{" in text else ""
        self.Curves = None  # report hook: the joints' rotation curves before the export
        try:
            request = json.loads(request_text)
        except ValueError:
            self.Result("failed", "", "not a request: %r" % text)
            return
        try:
            status, message = self.Export(request)
        except Exception as error:  # any Maya failure becomes the request's result
            self.Log("".join(traceback.format_exception_only(type(error), error)).strip())
            status, message = "failed", str(error) or type(error).__name__
        self.Result(status, request.get("output", ""), message)

    def Export(self, request):
        from vornik.Maya import Scenekit
        from maya import cmds

        if not self.Started:
            Scenekit.StandAlone()
            self.Started = True
        scene, output = request["scene"], request["output"]
        self.Log("Open " + scene)
        if Scenekit.OpenMayaScene(scene) != 0:
            return "failed", "the scene could not be opened"
        Scenekit.ImportReference()
        joint = request.get("joint") or self.RootJoints(cmds)
        model = request.get("model") or self.Models(cmds)
        if not joint:
            return "failed", "no joint to export"
        if not model:
            return "failed", "no model to export"
        frames = request.get("frames")
        if frames:
            cmds.playbackOptions(min=frames[0], max=frames[1])
        first = cmds.playbackOptions(q=True, min=True)
        last = cmds.playbackOptions(q=True, max=True)
        if os.path.exists(output):
            Scenekit.FBXExport({"Joint": joint, "Model": model}, output, request["preset"], first, last,
                               GimberSolver=False)
            return "skipped", "the output file exists"
        folder = os.path.dirname(output)
        if folder:
            os.makedirs(folder, exist_ok=True)
        self.CaptureCurves(cmds, joint, first, last)  # report hook
        Scenekit.FBXExport({"Joint": joint, "Model": model}, output, request["preset"], first, last,
                           GimberSolver=bool(request.get("gimbal")))
        if not os.path.exists(output):
            return "failed", "the exporter wrote no file"
        return "exported", "frames %d to %d" % (first, last)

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
        """Report hook: the joints' rotation curves before the solver changes them. A scene whose
        curves cannot be read still exports; its report only lacks the plot."""
        from .curves import capture
        try:
            self.Curves = capture(cmds, joint, first, last)
        except Exception as error:
            self.Log("rotation curves not captured: %s" % error)

    def Result(self, status, output, message):
        result = {"status": status, "output": output, "message": message}
        if getattr(self, "Curves", None) is not None:  # report hook
            result["curves"] = self.Curves
        self.Log(ResultMarker + json.dumps(result))
