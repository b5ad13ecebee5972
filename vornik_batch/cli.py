"""The command line of the batch FBX export."""
import argparse
import contextlib
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

from . import clusterwait, discover, hostenv

PRESET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "presets", "anim.fbxexportpreset")
# A console is replaced after this many scenes: a real Maya's memory grows scene by scene, and
# against its start-up of tens of seconds, one start for every 50 scenes is a small price.
SCENES_PER_CONSOLE = 50


def program_name():
    """How the user started the tool, for the usage line: the console script or the module."""
    script = os.path.basename(sys.argv[0] if sys.argv else "")
    return "vornik-batch" if os.path.splitext(script)[0] == "vornik-batch" else "python -m vornik_batch"


def arguments(argv):
    p = argparse.ArgumentParser(
        prog=program_name(),
        description="Export every scene of a folder to FBX. Each worker keeps one Maya console warm "
                    "and sends it scene after scene; a console that crashes or hangs is replaced and "
                    "the other scenes go on.")
    p.add_argument("scenes", nargs="?", help="folder of scenes (*.ma, *.mb); default: generated sample scenes")
    p.add_argument("-o", "--output", help="output folder (default: ./fbx_out)", default="fbx_out")
    p.add_argument("--form", default="{Scene}_{Take}_v{Version}.fbx",
                   help="naming form of the output files (default: %(default)s)")
    p.add_argument("--take", default="main", help="value of {Take} (default: %(default)s)")
    p.add_argument("--version", dest="file_version", default="1", help="value of {Version} (default: %(default)s)")
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="another variable for the naming form (repeatable)")
    p.add_argument("-w", "--workers", type=int, default=4, help="scenes exported at once (default: %(default)s)")
    p.add_argument("--frames", help="frame range FIRST:LAST (default: each scene's playback range)")
    p.add_argument("--gimbal", dest="gimbal", action="store_true", default=True,
                   help="bake and Euler-filter the joints before export (default)")
    p.add_argument("--no-gimbal", dest="gimbal", action="store_false", help="export the keys as they are")
    p.add_argument("--maya", help="Maya's interpreter (mayapy); default: found through the registry")
    p.add_argument("--maya-version", default="2018", help="Maya version to look for (default: %(default)s)")
    p.add_argument("--samples", type=int, default=6, help="sample scenes to generate (default: %(default)s)")
    p.add_argument("--timeout", type=float, default=300.0,
                   help="seconds allowed per scene; a scene that runs longer is stopped and its "
                        "console killed (default: %(default)g)")
    p.add_argument("--retries", type=int, default=1,
                   help="times a scene whose console crashed is tried again on a new console "
                        "(default: %(default)s)")
    p.add_argument("--retry-timeouts", action="store_true",
                   help="try scenes that timed out again too (default: they fail at once)")
    p.add_argument("--scenes-per-console", type=int, default=SCENES_PER_CONSOLE, metavar="N",
                   help="replace a console after N scenes, as Maya's memory grows scene by scene; "
                        "0: never (default: %(default)s)")
    p.add_argument("--startup-timeout", type=float, default=600.0,
                   help="seconds a console may take to start Maya (default: %(default)g)")
    p.add_argument("--no-check", dest="check", action="store_false",
                   help="do not stop the run when the first consoles fail to start Maya")
    # Discovery, dry run and reports (vornik_batch.discover, vornik_batch.report).
    p.add_argument("-r", "--recursive", action="store_true", help="also find scenes in sub-folders")
    p.add_argument("--include", action="append", default=[], metavar="GLOB",
                   help="export only scenes whose name or folder matches (repeatable)")
    p.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                   help="leave out scenes whose name or folder matches (repeatable)")
    p.add_argument("-n", "--dry-run", action="store_true",
                   help="list each scene and its output file, then exit without starting Maya")
    p.add_argument("--report-json", metavar="PATH", help="write a JSON record of every scene to PATH")
    p.add_argument("--report-html", metavar="PATH", help="write a page with plots of every scene to PATH")
    p.add_argument("--script-nodes", action="store_true",
                   help="run the scenes' script nodes when they open (default: they are not run, "
                        "and the run names the open-time nodes it left out)")
    cluster = p.add_mutually_exclusive_group()
    cluster.add_argument("--cluster", metavar="ADDRESS",
                         help="run the jobs on an existing Dask scheduler, e.g. tcp://farm:8786")
    cluster.add_argument("--local-cluster", type=int, metavar="N",
                         help="run the jobs on a Dask cluster of N local worker processes")
    clusterwait.add_arguments(p)
    args = p.parse_args(argv)
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if args.timeout <= 0 or args.startup_timeout <= 0:
        p.error("--timeout and --startup-timeout must be more than 0 seconds")
    if args.retries < 0:
        p.error("--retries must be 0 or more")
    if args.scenes_per_console < 0:
        p.error("--scenes-per-console must be 0 (never) or more")
    if args.local_cluster is not None and args.local_cluster < 1:
        p.error("--local-cluster must be at least 1")
    if args.frames:
        try:
            first, last = (float(v) for v in args.frames.split(":"))
        except ValueError:
            p.error("--frames takes FIRST:LAST, e.g. 1:48")
        if last < first:
            p.error("--frames: the last frame comes before the first")
        args.frames = (first, last)
    variables = {"Take": args.take, "Version": args.file_version}
    for item in args.set:
        name, sep, value = item.partition("=")
        if not sep or not name:
            p.error("--set takes NAME=VALUE, not %r" % item)
        variables[name] = value
    args.variables = variables
    return args, p


def set_up_paths():
    hostenv.set_up_paths()


class Progress:
    """Scenes done, failed and running, and what each worker exports: one updating line in a
    terminal, plain lines elsewhere."""

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.lock = threading.Lock()
        self.last = None

    def show(self, records, lanes=()):
        done = sum(r.Status in ("exported", "skipped") for r in records)
        failed = sum(r.Status == "failed" for r in records)
        busy = [(lane.Name, lane.current) for lane in lanes if lane.current is not None]
        line = "[%d/%d] done %d, failed %d, running %d" % (done + failed, self.total, done, failed, len(busy))
        if busy:
            line += ": " + ", ".join("%s %s" % (name, os.path.basename(r.Scene)) for name, r in busy)
        with self.lock:
            if line == self.last:
                return
            self.last = line
            if self.tty:
                width = shutil.get_terminal_size((100, 24)).columns - 1
                self.stream.write("\r\x1b[K" + (line if len(line) <= width else line[:max(width - 3, 0)] + "..."))
            else:
                self.stream.write(line + "\n")
            self.stream.flush()

    def end(self):
        if self.tty and self.last is not None:
            self.stream.write("\n")
            self.stream.flush()


def maya_name(record, version):
    """Which Maya ran a scene, as the summary says it: "Maya 2018" or "simulated Maya 2018"."""
    maya = record.Maya or {}
    if not maya.get("Path") or not record.Attempts:
        return "-"
    return "%sMaya %s" % ("simulated " if maya.get("Simulated") else "", version)


def summary(records, seconds, stream, maya_version="2018", folder=None):
    names = [discover.scene_name(r.Scene, folder) for r in records]
    rows = [("scene", "output file", "seconds", "attempts", "status", "machine", "maya")]
    for name, r in zip(names, records):
        rows.append((name, r.Output, "%.2f" % r.Seconds, str(r.Attempts), r.Status,
                     (r.Machine or "-") if r.Attempts else "-", maya_name(r, maya_version)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    right = (2, 3)
    for n, row in enumerate(rows):
        stream.write("  ".join(cell.rjust(widths[i]) if i in right else cell.ljust(widths[i])
                               for i, cell in enumerate(row)).rstrip() + "\n")
        if n == 0:
            stream.write("  ".join("-" * w for w in widths) + "\n")
    for name, r in zip(names, records):
        if r.Status == "failed":
            stream.write("failed: %s: %s\n" % (name, r.Message))
    for name, r in zip(names, records):
        if getattr(r, "ScriptNodesNotRun", None):
            stream.write("note: %s: script nodes not run: %s (--script-nodes runs them)\n"
                         % (name, ", ".join(r.ScriptNodesNotRun)))
    counts = {status: sum(r.Status == status for r in records)
              for status in ("exported", "skipped", "failed", "interrupted", "not run")}
    line = "%(exported)d exported, %(skipped)d skipped, %(failed)d failed" % counts
    if counts["interrupted"] or counts["not run"]:
        line += ", %(interrupted)d interrupted, %(not run)d not run" % counts
    stream.write("%s in %.1f s\n" % (line, seconds))


def find_maya(args, workdir, log):
    """Maya's interpreter: --maya, else install discovery; on a host without Maya, a simulated
    installation in the work folder. Returns (interpreter, simulated)."""
    return hostenv.find_maya(args.maya, args.maya_version, workdir, log)


@contextlib.contextmanager
def cluster_client(args):
    """The Dask client of the run: an existing scheduler with at least one worker (waited for up
    to --connect-timeout), or a local cluster for the run."""
    if args.cluster:
        with contextlib.ExitStack() as stack:
            try:
                client = stack.enter_context(clusterwait.cluster_client(args.cluster, args.connect_timeout))
            except clusterwait.ClusterUnavailable as error:
                print("error: %s" % error)
                client = None
            yield client
    else:
        from vornik.Process.Thread.ClusterWorker import StartLocalCluster
        with StartLocalCluster(args.local_cluster) as client:
            yield client


class Board:
    """What the run knows of its scenes and lanes; the lanes report here from their threads, the
    main thread shows it. Each scene's lines go to the log as soon as it is over."""

    def __init__(self, records, log, log_lock, progress):
        self.records = records
        self.log = log
        self.log_lock = log_lock
        self.progress = progress
        self.lanes = []
        self.changed = threading.Condition()
        self.lanes_ended = 0
        self.first = self.last = None

    def started(self, lane, record):
        if self.first is None:
            self.first = time.monotonic()
        self.notify()

    def ended(self, lane, record):
        self.last = time.monotonic()
        maya = record.Maya or {}
        where = "%s on %s" % (record.Worker, record.Machine)
        if maya.get("Path"):
            where += ", Maya %s%s" % (maya["Path"], " (simulated)" if maya.get("Simulated") else "")
        with self.log_lock:
            self.log.write("== %s: %s %s (attempts %d; %s)\n" % (record.Scene, record.Status, record.Message,
                                                               record.Attempts, where))
            self.log.writelines(line + "\n" for line in record.Events)
            self.log.writelines(line if line.endswith("\n") else line + "\n" for line in record.LogLines)
            self.log.flush()
        self.notify()

    def event(self, text):
        with self.log_lock:
            self.log.write(text + "\n")
            self.log.flush()

    def lane_ended(self, lane):
        with self.changed:
            self.lanes_ended += 1
            self.changed.notify_all()

    def notify(self):
        with self.changed:
            self.changed.notify_all()

    def wait(self, timeout):
        with self.changed:
            self.changed.wait(timeout)

    def span(self):
        """Seconds from the first scene's start to the last one's end (None before any)."""
        return None if self.first is None or self.last is None else self.last - self.first

    def show(self):
        self.progress.show(self.records, self.lanes)


class Terminated(KeyboardInterrupt):
    """SIGTERM, met as Ctrl-C is: the consoles end and what was done is summed up."""


def _terminated(signum, frame):
    raise Terminated()


def main(argv=None):
    args, parser = arguments(sys.argv[1:] if argv is None else argv)
    set_up_paths()
    started = time.monotonic()
    main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminated) if main_thread else None
    try:
        with tempfile.TemporaryDirectory(prefix="vornik_batch_") as workdir:
            output = os.path.abspath(args.output)
            if args.dry_run:  # no output folder, no log, no Maya
                return dry_run(args, parser, workdir, output)
            os.makedirs(output, exist_ok=True)
            log_path = os.path.join(output, "vornik_batch.log")
            with open(log_path, "a", encoding="utf-8") as log:
                return run(args, parser, workdir, output, log, started)
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def run(args, parser, workdir, output, log, started):
    from vornik.Process.Thread import Jobyard
    from vornik.Process.Thread.Jobyard import JobManager

    log_lock = threading.Lock()

    def manager_print(*values, **kwargs):  # the manager's queue sizes go to the log, not the screen
        with log_lock:
            print(*values, file=log, **{k: v for k, v in kwargs.items() if k != "file"})

    Jobyard.print = manager_print
    try:
        # The manager first: its first dispatch pass comes half a second after it starts, and
        # the run sets up (and the consoles boot) meanwhile.
        manager = JobManager(args.workers)
        return run_with(args, parser, workdir, output, log, log_lock, started, manager)
    finally:
        del Jobyard.print


def plan(args, parser, workdir, output):
    """(scene folder, scenes, output files) of the run, or the exit status when it cannot run."""
    if args.scenes:
        folder = args.scenes
        if not os.path.isdir(folder):
            parser.error("no such scene folder: %s" % folder)
    else:
        from .samples import write_samples
        folder = write_samples(workdir, count=args.samples)
        print("sample scenes: %d in %s" % (args.samples, folder))
    try:
        scenes, files = discover.plan(folder, output, args.form, args.variables, args.recursive,
                                      args.include, args.exclude)
    except discover.PlanError as error:
        print("error: %s" % error)
        return error.status
    return folder, scenes, files


def dry_run(args, parser, workdir, output):
    """Each scene and the file it would get; nothing is started."""
    planned = plan(args, parser, workdir, output)
    if isinstance(planned, int):
        return planned
    discover.print_plan(planned[1], planned[2], output, sys.stdout)
    return 0


def run_with(args, parser, workdir, output, log, log_lock, started, manager):
    planned = plan(args, parser, workdir, output)
    if isinstance(planned, int):
        return planned
    folder, scenes, files = planned
    if args.report_html:  # refused before any work, not after it
        from .report import html_available
        problem = html_available()
        if problem:
            print("error: %s" % problem)
            return 2

    on_cluster = bool(args.cluster or args.local_cluster)
    mayapy, simulated = find_maya(args, workdir, log)
    if not mayapy and not on_cluster:
        print("error: Maya %s is not installed (no interpreter found); use --maya PATH" % args.maya_version)
        return 2
    if mayapy:
        print("Maya interpreter: %s%s" % (mayapy, " (simulated)" if simulated else ""))

    from .jobs import SceneRecord, SceneQueue, Settings

    settings = Settings(timeout=args.timeout, retries=args.retries, retry_timeouts=args.retry_timeouts,
                        scenes_per_console=args.scenes_per_console, startup_timeout=args.startup_timeout,
                        maya_version=args.maya_version, simulated=simulated)
    records = [SceneRecord(scene, os.path.join(output, name), {
        "scene": scene, "output": os.path.join(output, name), "preset": PRESET,
        "frames": list(args.frames) if args.frames else None, "gimbal": bool(args.gimbal),
        "joint": None, "model": None, "scriptNodes": bool(args.script_nodes)}) for scene, name in zip(scenes, files)]
    queue = SceneQueue(records)
    board = Board(records, log, log_lock, Progress(len(records)))
    interrupted = 0
    status = None
    try:
        if on_cluster:
            with cluster_client(args) as client:
                if client is None:
                    return 2
                status = run_on_cluster(args, board, queue, settings, manager, client)
        else:
            status = run_here(args, board, queue, settings, manager, mayapy)
    except KeyboardInterrupt as stop:
        interrupted = 128 + (signal.SIGTERM if isinstance(stop, Terminated) else signal.SIGINT)
    board.progress.end()
    if status == 2:  # Maya cannot be used at all: said already, no scene was tried
        return 2
    board.progress.show(records, ())
    board.progress.end()
    if board.span() is not None:
        board.event("-- the scenes took %.3f s, from the first one's start to the last one's end" % board.span())
    for record in records:
        if record.Status == "queued":
            record.Status = "not run"
            record.Message = "the run was interrupted" if interrupted else "no worker was left to run it"
    summary(records, time.monotonic() - started, sys.stdout, args.maya_version, folder)
    print("log: %s" % log.name)
    reported = True
    if args.report_json or args.report_html:
        from . import report
        local = not (args.cluster or args.local_cluster)
        reported = report.write_reports(records, time.monotonic() - started, folder, output, args.gimbal,
                                        args.report_json, args.report_html,
                                        machine=report.default_machine() if local else None,
                                        maya=mayapy if local else args.maya, stream=sys.stdout)
    if interrupted:
        return interrupted
    if status is not None:
        return status
    return 1 if any(r.Status not in ("exported", "skipped") for r in records) or not reported else 0


def drive(board, lanes, manager, stop):
    """Run the lanes on the manager and show the progress until every lane has ended. On Ctrl-C
    `stop()` ends what runs (further Ctrl-C are ignored meanwhile) and KeyboardInterrupt goes on."""
    reserved = []
    try:
        for lane in lanes:
            lane.PostProc.Connect(board.lane_ended)
            manager.Reserve(lane)
            reserved.append(lane)
        while board.lanes_ended < len(reserved):
            board.show()
            board.wait(0.2)
        board.show()
    except KeyboardInterrupt:
        # Once is enough: further Ctrl-C (or SIGTERM) must not cut the ending of the consoles short.
        ignored = (signal.SIGINT, signal.SIGTERM)
        main_thread = threading.current_thread() is threading.main_thread()
        previous = [signal.signal(s, signal.SIG_IGN) for s in ignored] if main_thread else []
        try:
            stop()
            deadline = time.monotonic() + 60
            while board.lanes_ended < len(reserved) and time.monotonic() < deadline:
                board.wait(0.2)
        finally:
            for number, handler in zip(ignored, previous):
                signal.signal(number, handler)
        raise


def run_here(args, board, queue, settings, manager, mayapy):
    from .console import ConsoleFailure
    from .jobs import LocalLane, StartupGate

    count = min(args.workers, len(board.records))
    # The first consoles are the start-up check: a run where none of them starts stops there.
    gate = StartupGate(count) if args.check else None
    lanes = [LocalLane("worker %d" % (n + 1), queue, settings, board, mayapy, gate) for n in range(count)]
    board.lanes = lanes

    def stop():
        queue.stop()
        for lane in lanes:
            lane.stop()

    try:
        for lane in lanes:
            lane.boot()  # the consoles start side by side while the manager's first pass is due
        drive(board, lanes, manager, stop)
    except ConsoleFailure as failure:  # the interpreter cannot be started at all
        stop()
        print("error: the Maya interpreter did not start: %s (%s)" % (mayapy, failure.cause))
        return 2
    except BaseException:
        stop()
        raise
    finally:
        for lane in lanes:
            if not lane.current:
                lane.slot.end()
    if gate is not None and gate.failed and not queue.stopped:
        print("error: the Maya interpreter did not start: %s (%s)" % (mayapy, gate.causes[0]))
        return 2
    return None


def run_on_cluster(args, board, queue, settings, manager, client):
    import uuid
    from .cluster import ClusterLane, EndConsolesPlugin, end_worker_consoles

    run_id = uuid.uuid4().hex
    try:
        client.register_plugin(EndConsolesPlugin())
    except Exception as error:  # older clusters: the workers' exit handlers still end the consoles
        board.event("-- the console plugin could not be registered: %s" % error)
    # On a cluster every scene finds Maya on the machine that runs it, unless --maya names it.
    lanes = [ClusterLane("worker %d" % (n + 1), queue, settings, board, client, args.maya, run_id)
             for n in range(min(args.workers, len(board.records)))]
    board.lanes = lanes

    def stop():
        queue.stop()
        for lane in lanes:
            lane.stop()
        try:
            client.run(end_worker_consoles, run_id, True, on_error="ignore")
        except Exception:
            pass

    try:
        drive(board, lanes, manager, stop)
    finally:
        try:
            # Nothing of the run stays behind on the cluster: its idle consoles end with it.
            client.run(end_worker_consoles, run_id, on_error="ignore")
        except Exception as error:
            board.event("-- the cluster's consoles could not be ended: %s" % error)
    return None
