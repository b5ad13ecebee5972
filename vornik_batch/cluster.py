"""The batch export on a Dask cluster: each worker process keeps its warm consoles.

`ClusterLane` is a lane (see `vornik_batch.jobs`) whose scenes run on the cluster, one at a time,
as `export_on_worker` tasks. That function runs in a worker process; it takes a slot from the
process's `ConsoleCache` (one per interpreter and thread: a worker process with one thread keeps
one console across the scenes it runs) and exports through `export_with_recovery`, so crashes,
time-outs and console replacement work there as they do here. The consoles end with the worker:
`EndConsolesPlugin.teardown` when the worker closes, and the console module's exit handler when
the process ends. After a run the tool ends its idle consoles on every worker
(`end_worker_consoles`); on Ctrl-C it also kills the ones still busy with its scenes.

The workers import this module by name, so `vornik` and `vornik_batch` must be importable there.
"""
import contextlib
import os
import threading

from distributed.diagnostics.plugin import WorkerPlugin

from . import hostenv
from .jobs import ConsoleSlot, Lane, export_with_recovery, failed_report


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
        mayapy, _ = hostenv.maya_for_job(mayapy, settings.maya_version, getattr(settings, "simulated", False))
    except hostenv.MayaUnavailable as error:
        return failed_report(str(error))
    except Exception as error:
        return failed_report("Maya %s could not be looked up on %s: %s: %s"
                             % (settings.maya_version, hostenv.machine(), type(error).__name__, error))
    with CACHE.slot(mayapy, run) as slot:
        return export_with_recovery(slot, request, settings)


def end_worker_consoles(run=None, interrupted=False):
    """Run on a cluster worker: end its idle consoles, and with an interrupted `run` the ones
    busy with that run's scenes; without `run`, all of them."""
    return CACHE.end(run, interrupted)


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
