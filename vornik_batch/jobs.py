"""One scene export as a job for the job manager's workers.

`SceneExportJob.Run()` runs on a worker's thread: it boots a console on the Maya interpreter,
sends the export request, waits (polling, with a deadline) for the command object's RESULT line,
then closes the console's input and waits for the child to end, killing it only when it does not.
Nothing is left running whatever happens. The result is kept on the job (`Status`, `Message`,
`Seconds`, `LogLines`); a failure also raises, so the worker records it in `Error`.
"""
import json
import time

import vornik.Maya
from vornik.Application.console.Termhost import TermhostClass
from vornik.Process.Thread.ThreadWorker import JobBase

from .command import ExportCommand, ResultMarker


class ExportFailed(RuntimeError):
    pass


class SceneExportJob(JobBase):
    def __init__(self, Scene, Output, Mayapy, Preset, Frames=None, Gimbal=False, Joint=None, Model=None,
                 Timeout=300.0):
        super().__init__(Name=Scene)
        self.Scene = Scene
        self.Output = Output
        self.Mayapy = Mayapy
        self.Request = {"scene": Scene, "output": Output, "preset": Preset,
                        "frames": list(Frames) if Frames else None, "gimbal": bool(Gimbal),
                        "joint": Joint, "model": Model}
        self.Timeout = Timeout
        self.Status = "queued"
        self.Message = ""
        self.Seconds = 0.0
        self.LogLines = []
        self.OutputLines = []

    def Run(self):
        start = time.monotonic()
        self.Status = "running"
        console = TermhostClass()
        try:
            console.Boot(self.Mayapy, [vornik.Maya], ExportCommand)
            console.SendCommand(json.dumps(self.Request) + "\n")
            result = self.Wait(console, start + self.Timeout)
        except ExportFailed as failure:  # an expected failure: reported in the summary, no traceback
            result = {"status": "failed", "message": str(failure)}
        except BaseException:
            self.Status = "failed"
            raise
        finally:
            self.Close(console)
            self.Collect(console)
            self.Seconds = time.monotonic() - start
        self.Status, self.Message = result.get("status", "failed"), result.get("message", "")

    def Wait(self, console, deadline):
        while True:
            # Once the reader has ended every line the child wrote is queued: one more drain
            # tells whether the answer came before the child ended.
            ended = not console.ReadThread.is_alive()
            for line in console.GetProcessLog() or []:
                self.LogLines.append(line)
                at = line.find(ResultMarker)
                if at >= 0:
                    return json.loads(line[at + len(ResultMarker):])
            if ended:
                status = console.Process.wait()
                raise ExportFailed("%s: Maya ended before the export was done (exit status %s)"
                                   % (self.Scene, status))
            if time.monotonic() > deadline:
                raise ExportFailed("%s: no answer within %.0f s" % (self.Scene, self.Timeout))
            time.sleep(0.01)

    @staticmethod
    def Close(console):
        process = console.Process
        if process is None:
            return
        try:
            process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(timeout=30)
        except Exception:
            process.kill()
            process.wait()
        console.ReadThread.join(timeout=30)

    def Collect(self, console):
        self.LogLines += console.GetProcessLog() or []
        self.OutputLines += console.GetProcessOutput() or []
