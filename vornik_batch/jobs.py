"""The jobs of the batch export: one long job per worker, each with a warm Maya console.

A run has W workers and one shared queue of scenes (`SceneQueue`). Each worker is one `Lane`, a
`JobBase` that the job manager starts once and that then takes scene after scene from the queue
until it is empty: a worker that has finished a scene starts the next at once, and the manager's
dispatch pass is met only when the lanes start. What a lane does with a scene:

- `LocalLane` keeps a console (`ConsoleSlot`) in this process and sends it the scene;
- `vornik_batch.cluster.ClusterLane` sends the scene to a Dask cluster and waits for it; there
  each worker process keeps its own warm console per interpreter, ended when the worker closes.

Either way a scene goes through `export_with_recovery`: its attempts, each on a console, with the
console replaced when it crashed (the scene tried again, `retries` times), when the scene ran past
`timeout` (the child killed at once; tried again only with `retry_timeouts`), and after
`scenes_per_console` scenes. The result is a report, plain data that travels from a cluster:
Status, Message, Seconds, Attempts, LogLines, Machine (where it ran) and Maya (the interpreter,
and whether it is the simulated host), and Events (console start-ups and ends, for the log).
"""
import socket
import threading
import time

from vornik.Process.Thread.ThreadWorker import JobBase

from .console import ConsoleFailure, Crashed, MayaConsole


class Settings:
    """How scenes are run: plain data, sent to a cluster with every scene."""

    def __init__(self, timeout=300.0, retries=1, retry_timeouts=False, scenes_per_console=50,
                 startup_timeout=600.0, maya_version="2018", simulated=False):
        self.timeout = timeout
        self.retries = retries
        self.retry_timeouts = retry_timeouts
        self.scenes_per_console = scenes_per_console
        self.startup_timeout = startup_timeout
        self.maya_version = maya_version
        self.simulated = simulated      # the run is on the simulated host: so may its workers be


class ConsoleSlot:
    """Room for one console at a time on one interpreter; a new console boots when needed."""

    def __init__(self, mayapy, name=""):
        self.mayapy = mayapy
        self.name = name
        self.console = None
        self.made = 0
        self.stopped = False
        self.run = None
        self._lock = threading.Lock()

    def boot(self):
        """Start a console now (without waiting for it), unless one is there."""
        with self._lock:
            if self.stopped:
                raise ConsoleFailure("the run was interrupted")
            if self.console is None or not self.console.running:
                self.made += 1
                self.console = MayaConsole(self.mayapy, "%s console %d" % (self.name, self.made)).start()
            return self.console

    def end(self, kill=False):
        with self._lock:
            console, self.console = self.console, None
        if console is not None:
            console.kill() if kill else console.close()
        return console

    def stop(self):
        """Kill the console and start no other (Ctrl-C)."""
        with self._lock:
            self.stopped = True
        self.end(kill=True)


def console_event(console, what):
    return "-- %s %s: %s (pid %s) on %s" % (console.name, what, console.mayapy, console.pid, socket.gethostname())


def export_with_recovery(slot, request, settings):
    """Export one scene on the slot's console; its report."""
    start = time.monotonic()
    report = {"Status": "failed", "Message": "", "Seconds": 0.0, "Attempts": 0, "LogLines": [],
              "Events": [], "Machine": socket.gethostname(),
              "Maya": {"Path": slot.mayapy, "Simulated": None}, "ScriptNodesNotRun": []}
    while True:
        if slot.stopped:
            report["Status"], report["Message"] = "interrupted", "the run was interrupted"
            break
        report["Attempts"] += 1
        console = None
        try:
            console = slot.boot()
            if not console.info:
                console.ready(settings.startup_timeout)
                report["Events"].append(console_event(console, "started in %.2f s" % console.startup_seconds))
            report["Maya"]["Simulated"] = console.info.get("simulated")
            answer = console.export(request, settings.timeout)
            report["Status"] = answer.get("status", "failed")
            report["Message"] = answer.get("message", "")
            report["ScriptNodesNotRun"] = list(answer.get("scriptNodesNotRun") or [])
            report["LogLines"] += console.take_lines()
            if settings.scenes_per_console and console.scenes >= settings.scenes_per_console:
                slot.end()
                report["Events"].append(console_event(console, "ended after %d scenes" % console.scenes))
            break
        except ConsoleFailure as failure:
            if console is not None:
                report["LogLines"] += console.take_lines()
                slot.end(kill=True)
                report["Events"].append(console_event(console, "ended: %s" % failure.cause))
            report["Message"] = failure.cause
            if slot.stopped:
                report["Status"], report["Message"] = "interrupted", "the run was interrupted"
                break
            again = isinstance(failure, Crashed) or settings.retry_timeouts
            if not again or report["Attempts"] > settings.retries:
                report["Status"] = "failed"
                break
            report["LogLines"].append("-- attempt %d failed: %s; trying again on a new console\n"
                                      % (report["Attempts"], failure.cause))
    report["Seconds"] = time.monotonic() - start
    return report


def failed_report(message, mayapy=None):
    return {"Status": "failed", "Message": message, "Seconds": 0.0, "Attempts": 0, "LogLines": [],
            "Events": [], "Machine": socket.gethostname(), "Maya": {"Path": mayapy, "Simulated": None},
            "ScriptNodesNotRun": []}


# -- the shared queue and the records --------------------------------------------------------


class SceneRecord:
    """One scene of the run, as the progress line, the summary and the log see it."""

    def __init__(self, scene, output, request):
        self.Scene = scene
        self.Output = output
        self.Request = request
        self.Status = "queued"
        self.Message = ""
        self.Seconds = 0.0
        self.Attempts = 0
        self.LogLines = []
        self.Events = []
        self.Machine = None
        self.Maya = None
        self.Worker = None
        self.ScriptNodesNotRun = []   # open-time script nodes the scene holds that were not run

    def take(self, report):
        for name in ("Status", "Message", "Seconds", "Attempts", "LogLines", "Events", "Machine", "Maya"):
            setattr(self, name, report[name])
        self.ScriptNodesNotRun = report.get("ScriptNodesNotRun", [])


class SceneQueue:
    """The scenes not yet taken, shared by the lanes; `stop()` hands out no more."""

    def __init__(self, records):
        self._records = list(records)
        self._lock = threading.Lock()
        self.stopped = False

    def take(self):
        with self._lock:
            if self.stopped or not self._records:
                return None
            return self._records.pop(0)

    def stop(self):
        with self._lock:
            self.stopped = True


class Lane(JobBase):
    """One worker's long job: scenes from the queue, one after another, until none is left.
    The run's `board` hears of it on the lane's thread: `started(lane, record)` and
    `ended(lane, record)` for every scene, `event(text)` for what goes to the log alone."""

    def __init__(self, name, scenes, settings, board):
        super().__init__(Name=name)
        self.scenes = scenes
        self.settings = settings
        self.board = board
        self.current = None

    def Run(self):
        try:
            while True:
                record = self.scenes.take()
                if record is None:
                    break
                self.current = record
                record.Status, record.Worker = "running", self.Name
                self.board.started(self, record)
                try:
                    report = self.export(record)
                except Exception as error:  # an unexpected error: this scene fails, the lane goes on
                    report = failed_report("%s: %s" % (type(error).__name__, error))
                self.current = None
                record.take(report)
                self.board.ended(self, record)
        finally:
            self.finish()

    def export(self, record):
        raise NotImplementedError

    def stop(self):
        pass

    def finish(self):
        pass


class StartupGate:
    """The start-up check of a run's first consoles, made by the lanes themselves (so that their
    dispatch does not wait for it): a lane goes on as soon as any first console is ready, and
    none does when every one of them failed to start."""

    def __init__(self, lanes):
        self.lanes = lanes
        self.causes = []
        self.ready = 0
        self.changed = threading.Condition()

    def passed(self, lane):
        """Wait for the lane's first console, then for the verdict: True when the run goes on."""
        console = lane.slot.console
        cause = None
        try:
            console.ready(lane.settings.startup_timeout)
            lane.board.event(console_event(console, "started in %.2f s" % console.startup_seconds))
        except ConsoleFailure as failure:
            cause = failure.cause
            lane.board.event(console_event(console, "ended: %s" % cause))
            lane.slot.end(kill=True)
        with self.changed:
            if cause is None:
                self.ready += 1
            else:
                self.causes.append(cause)
            self.changed.notify_all()
            self.changed.wait_for(lambda: self.ready or len(self.causes) == self.lanes)
            return bool(self.ready)

    @property
    def failed(self):
        return self.lanes and len(self.causes) == self.lanes


class LocalLane(Lane):
    """A lane with its console in this process; with a `gate`, its first console is checked
    before it takes a scene."""

    def __init__(self, name, scenes, settings, board, mayapy, gate=None):
        super().__init__(name, scenes, settings, board)
        self.slot = ConsoleSlot(mayapy, name)
        self.gate = gate

    def boot(self):
        """Start the lane's first console now, so that it boots while the run sets up."""
        return self.slot.boot()

    def Run(self):
        if self.gate is not None and not self.gate.passed(self):
            self.finish()
            return
        super().Run()

    def export(self, record):
        return export_with_recovery(self.slot, record.Request, self.settings)

    def stop(self):
        self.slot.stop()

    def finish(self):
        console = self.slot.end()
        if console is not None and not self.slot.stopped:
            self.board.event(console_event(console, "ended after %d scenes" % console.scenes))
