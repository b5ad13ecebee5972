"""The jobs of the batch export: one long job per worker, each with a warm Maya console.

A run has W workers and one shared queue of scenes (`SceneQueue`). Each worker is one `Lane`, a
`JobBase` that the job manager starts once and that then takes scene after scene from the queue
until it is empty: a worker that has finished a scene starts the next at once, and the manager's
dispatch pass is met only when the lanes start. What a lane does with a scene:

- `LocalLane` keeps a console (`ConsoleSlot`) in this process and sends it the scene;
- `ClusterLane` sends the scene to a Dask cluster (`export_on_worker`, a module-level function
  that the cluster's worker processes import) and waits for it; there each worker process keeps
  its own warm console per interpreter (`ConsoleCache`), ended when the worker closes.

Either way a scene goes through `export_with_recovery`: its attempts, each on a console, with the
console replaced when it crashed (the scene tried again, `retries` times), when the scene ran past
`timeout` (the child killed at once; tried again only with `retry_timeouts`), and after
`scenes_per_console` scenes. The result is a report, plain data that travels from a cluster:
Status, Message, Seconds, Attempts, LogLines, Machine (where it ran) and Maya (the interpreter,
and whether it is the simulated host), and Events (console start-ups and ends, for the log).
"""
import contextlib
import io
import os
import socket
import threading
import time

from vornik.Process.Thread.ThreadWorker import JobBase

from .console import ConsoleFailure, Crashed, MayaConsole, TimedOut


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


class Settings:
    """How scenes are run: plain data, sent to a cluster with every scene."""

    def __init__(self, timeout=300.0, retries=1, retry_timeouts=False, scenes_per_console=50,
                 startup_timeout=600.0, maya_version="2018"):
        self.timeout = timeout
        self.retries = retries
        self.retry_timeouts = retry_timeouts
        self.scenes_per_console = scenes_per_console
        self.startup_timeout = startup_timeout
        self.maya_version = maya_version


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
              "Maya": {"Path": slot.mayapy, "Simulated": None}}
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
            "Events": [], "Machine": socket.gethostname(), "Maya": {"Path": mayapy, "Simulated": None}}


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

    def take(self, report):
        for name in ("Status", "Message", "Seconds", "Attempts", "LogLines", "Events", "Machine", "Maya"):
            setattr(self, name, report[name])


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


class LocalLane(Lane):
    """A lane with its console in this process."""

    def __init__(self, name, scenes, settings, board, mayapy):
        super().__init__(name, scenes, settings, board)
        self.slot = ConsoleSlot(mayapy, name)

    def boot(self):
        """Start the lane's first console now, so that it boots while the run sets up."""
        return self.slot.boot()

    def export(self, record):
        return export_with_recovery(self.slot, record.Request, self.settings)

    def stop(self):
        self.slot.stop()

    def finish(self):
        console = self.slot.end()
        if console is not None and not self.slot.stopped:
            self.board.event(console_event(console, "ended after %d scenes" % console.scenes))


# -- on a Dask cluster -------------------------------------------------------------------------


class ConsoleCache:
    """The warm consoles of one process, per interpreter: a task takes a slot, uses it and gives
    it back, so a process with one thread keeps one console across the scenes it runs."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = {}
        self._busy = set()
        self._stopped_runs = set()

    @contextlib.contextmanager
    def slot(self, mayapy, run):
        with self._lock:
            idle = self._idle.setdefault(mayapy, [])
            slot = idle.pop() if idle else ConsoleSlot(mayapy, "worker process %d" % os.getpid())
            slot.run = run
            slot.stopped = run in self._stopped_runs
            self._busy.add(slot)
        try:
            yield slot
        finally:
            with self._lock:
                self._busy.discard(slot)
                self._idle[mayapy].append(slot)

    def end(self, run=None, interrupted=False):
        """End the idle consoles. `run` interrupted: also kill the consoles busy with its scenes,
        which are not tried again. No `run`: the process is closing, every console ends."""
        with self._lock:
            if interrupted:
                self._stopped_runs.add(run)
            idle = [s for slots in self._idle.values() for s in slots]
            busy = [s for s in self._busy if run is None or (interrupted and s.run == run)]
        for slot in idle:
            slot.end()
        for slot in busy:
            slot.stop()
        return len(idle) + len(busy)


CACHE = ConsoleCache()


def export_on_worker(request, mayapy, settings, run):
    """Run on a cluster worker: export one scene on this process's warm console."""
    try:
        mayapy = mayapy or find_mayapy(settings.maya_version)
    except Exception as error:
        return failed_report("Maya %s could not be looked up: %s" % (settings.maya_version, error))
    if not mayapy:
        return failed_report("Maya %s is not installed on this machine" % settings.maya_version)
    with CACHE.slot(mayapy, run) as slot:
        return export_with_recovery(slot, request, settings)


def end_worker_consoles(run=None, interrupted=False):
    """Run on a cluster worker: end its idle consoles, and with an interrupted `run` the ones
    busy with that run's scenes; without `run`, all of them."""
    return CACHE.end(run, interrupted)


try:
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError:  # no Dask here: nothing runs on a cluster
    WorkerPlugin = object


class EndConsolesPlugin(WorkerPlugin):
    """Ends a worker process's consoles when the worker closes (the process's exit handler
    does it too, when the process ends by itself)."""

    name = "vornik-batch-consoles"

    def teardown(self, worker):
        end_worker_consoles()


class ClusterLane(Lane):
    """A lane whose scenes run on a Dask cluster, one at a time."""

    def __init__(self, name, scenes, settings, board, client, mayapy, run):
        super().__init__(name, scenes, settings, board)
        self.client = client
        self.mayapy = mayapy
        self.run = run
        self.future = None
        self.stopped = False

    def export(self, record):
        if self.stopped:
            return dict(failed_report("the run was interrupted"), Status="interrupted")
        self.future = self.client.submit(export_on_worker, record.Request, self.mayapy, self.settings,
                                         self.run, pure=False)
        try:
            return self.future.result()
        except Exception as error:
            if self.stopped:
                return dict(failed_report("the run was interrupted"), Status="interrupted")
            # The worker process died with the scene more often than the cluster allows.
            return failed_report("the cluster could not run it: %s: %s" % (type(error).__name__, error),
                                 self.mayapy)
        finally:
            self.future = None

    def stop(self):
        self.stopped = True
        future = self.future
        if future is not None:
            try:
                future.cancel()
            except Exception:
                pass
