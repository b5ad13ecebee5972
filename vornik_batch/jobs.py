"""One scene export as a job for the job manager's workers.

The work is the module-level function `export_scene`, which runs wherever the job runs: on a
worker thread of this process, or in a worker process of a Dask cluster on another machine
(the job is a `JobBase`, so a cluster pool sends `Target(*Args)` there; everything it takes and
returns is plain data). It boots a console on the Maya interpreter, sends the export request,
waits (polling, with a deadline) for the command object's RESULT line, then closes the console's
input and waits for the child to end, killing it only when it does not: nothing is left running
whatever happens. Without an interpreter given, it finds Maya on the machine it runs on, through
install discovery there.

The returned report becomes the job's `Result`, which fills `Status`, `Message`, `Seconds`,
`LogLines` and `OutputLines`. An expected failure (a scene that does not open, Maya that ends or
does not answer) is a report with the status "failed"; an unexpected error raises, and the worker
keeps it in the job's `Error`.
"""
import contextlib
import io
import json
import os
import time

from vornik.Process.Thread.ThreadWorker import JobBase

from . import hostenv
from .command import ResultMarker


class ExportFailed(RuntimeError):
    pass


def find_mayapy(version, report=None):
    """Maya's interpreter on this machine, through install discovery (None when not installed).
    What install discovery prints when it is first imported goes to `report`, or nowhere."""
    with contextlib.redirect_stdout(report or io.StringIO()):
        from vornik.Data import Envprobe
    if str(version) == "2018":
        return Envprobe.GetMayaPython()
    from vornik.File import Path  # other releases: their own registry key
    folder = Path.GetMayaPath(version)
    mayapy = os.path.join(folder, "bin", "mayapy.exe") if folder else None
    return mayapy if mayapy and os.path.exists(mayapy) else None


def export_scene(scene, request, mayapy, maya_version, timeout, simulated=False):
    """Export one scene through a console on Maya; returns the report (a dict)."""
    import vornik.Maya
    from vornik.Application.console.Termhost import TermhostClass
    from .command import ExportCommand

    start = time.monotonic()
    report = {"Status": "failed", "Message": "", "Seconds": 0.0, "LogLines": [], "OutputLines": [],
              "Machine": hostenv.machine(), "Maya": ""}
    console = TermhostClass()
    try:
        mayapy, report["Maya"] = hostenv.maya_for_job(mayapy, maya_version, simulated)
        console.Boot(mayapy, [vornik.Maya], ExportCommand)
        console.SendCommand(json.dumps(request) + "\n")
        result = wait_for_result(console, report["LogLines"], start + timeout, timeout)
        report["Status"], report["Message"] = result.get("status", "failed"), result.get("message", "")
    except (ExportFailed, hostenv.MayaUnavailable) as failure:  # reported in the summary, without a traceback
        report["Message"] = str(failure)
    finally:
        close(console)
        report["LogLines"] += console.GetProcessLog() or []
        report["OutputLines"] += console.GetProcessOutput() or []
        report["Seconds"] = time.monotonic() - start
    return report


def wait_for_result(console, log_lines, deadline, timeout):
    while True:
        # Once the reader has ended, every line the child wrote is queued: one more drain tells
        # whether the answer came before the child ended.
        ended = not console.ReadThread.is_alive()
        for line in console.GetProcessLog() or []:
            log_lines.append(line)
            at = line.find(ResultMarker)
            if at >= 0:
                return json.loads(line[at + len(ResultMarker):])
        if ended:
            raise ExportFailed("Maya ended before the export was done (exit status %s)"
                               % console.Process.wait())
        if time.monotonic() > deadline:
            raise ExportFailed("no answer within %.0f s" % timeout)
        time.sleep(0.01)


def close(console):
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


class SceneExportJob(JobBase):
    """A scene to export; `Mayapy` None means: find Maya where the job runs."""

    def __init__(self, Scene, Output, Mayapy, Preset, Frames=None, Gimbal=False, Joint=None, Model=None,
                 Timeout=300.0, MayaVersion="2018", Simulated=False):
        self.Scene = Scene
        self.Output = Output
        self.Status = "queued"
        self.Message = ""
        self.Seconds = 0.0
        self.LogLines = []
        self.OutputLines = []
        self.Machine = self.Maya = ""
        request = {"scene": Scene, "output": Output, "preset": Preset,
                   "frames": list(Frames) if Frames else None, "gimbal": bool(Gimbal),
                   "joint": Joint, "model": Model}
        super().__init__(export_scene, Scene, request, Mayapy, MayaVersion, Timeout, bool(Simulated), Name=Scene)

    @property
    def Result(self):
        return self._Result

    @Result.setter
    def Result(self, report):
        self._Result = report
        if report:
            self.Status, self.Message = report["Status"], report["Message"]
            self.Seconds = report["Seconds"]
            self.LogLines, self.OutputLines = report["LogLines"], report["OutputLines"]
            self.Machine, self.Maya = report.get("Machine", ""), report.get("Maya", "")
