"""The command line of the batch FBX export."""
import argparse
import contextlib
import os
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
STANDINS = os.path.join(ROOT, "standins")
PRESET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "presets", "anim.fbxexportpreset")


def arguments(argv):
    p = argparse.ArgumentParser(
        prog="python -m vornik_batch",
        description="Export every scene of a folder to FBX, one Maya console per scene.")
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
    p.add_argument("--timeout", type=float, default=300.0, help="seconds allowed per scene (default: %(default)s)")
    p.add_argument("--no-check", dest="check", action="store_false",
                   help="skip the start-up check of the Maya interpreter")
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
    cluster = p.add_mutually_exclusive_group()
    cluster.add_argument("--cluster", metavar="ADDRESS",
                         help="run the jobs on an existing Dask scheduler, e.g. tcp://farm:8786")
    cluster.add_argument("--local-cluster", type=int, metavar="N",
                         help="run the jobs on a Dask cluster of N local worker processes")
    args = p.parse_args(argv)
    if args.workers < 1:
        p.error("--workers must be at least 1")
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
    for path in (ROOT, SRC):
        if path not in sys.path:
            sys.path.insert(0, path)
    if os.name != "nt" and STANDINS not in sys.path:
        sys.path.append(STANDINS)


class Progress:
    """Scenes done, failed and running: one updating line in a terminal, plain lines elsewhere."""

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.lock = threading.Lock()
        self.last = None

    def show(self, jobs, running):
        counts = {"exported": 0, "skipped": 0, "failed": 0}
        for job in jobs:
            counts[job.Status] = counts.get(job.Status, 0) + 1
        done = counts["exported"] + counts["skipped"]
        line = "[%d/%d] done %d, failed %d, running %d" % (done + counts["failed"], self.total, done,
                                                           counts["failed"], running)
        with self.lock:
            if line == self.last:
                return
            self.last = line
            if self.tty:
                self.stream.write("\r\x1b[K" + line)
            else:
                self.stream.write(line + "\n")
            self.stream.flush()

    def end(self):
        if self.tty and self.last is not None:
            self.stream.write("\n")
            self.stream.flush()


def summary(jobs, seconds, stream):
    rows = [("scene", "output file", "seconds", "status")]
    for job in jobs:
        rows.append((os.path.basename(job.Scene), job.Output, "%.1f" % job.Seconds, job.Status))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for n, row in enumerate(rows):
        stream.write("  ".join(cell.ljust(widths[i]) if i != 2 else cell.rjust(widths[i])
                               for i, cell in enumerate(row)).rstrip() + "\n")
        if n == 0:
            stream.write("  ".join("-" * w for w in widths) + "\n")
    for job in jobs:
        if job.Status == "failed":
            stream.write("failed: %s: %s\n" % (os.path.basename(job.Scene), job.Message))
    exported = sum(j.Status == "exported" for j in jobs)
    skipped = sum(j.Status == "skipped" for j in jobs)
    failed = sum(j.Status == "failed" for j in jobs)
    stream.write("%d exported, %d skipped, %d failed in %.1f s\n" % (exported, skipped, failed, seconds))


def find_maya(args, workdir, log):
    """Maya's interpreter: --maya, else install discovery; on a host without Maya, a simulated
    installation in the work folder. Returns (interpreter, simulated)."""
    if args.maya:
        return args.maya, False
    from .jobs import find_mayapy
    mayapy = find_mayapy(args.maya_version, log)
    if mayapy or os.name == "nt":
        return mayapy, False
    import simulated_maya
    simulated_maya.install(os.path.join(workdir, "Autodesk", "Maya" + args.maya_version),
                           version=args.maya_version)
    return find_mayapy(args.maya_version), True


def check_maya(version, log, timeout=60.0):
    """Boot a Maya worker on the stand-alone echo script and wait for one echoed line."""
    from vornik.Maya.Scenepipe import Scenepipe
    try:
        worker = Scenepipe(0, version, "[Console Log]", ">>")
    except FileNotFoundError as error:
        log.write("start-up check skipped: %s\n" % error)
        return True
    worker.BootUp()
    try:
        worker.SendMsg("ping\n")
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            seen += worker.GetStdOut()
            if ">> ping\n" in seen:
                return True
            if not worker.ReadThread.is_alive():
                seen += worker.GetStdOut()
                return ">> ping\n" in seen
            time.sleep(0.01)
        return False
    finally:
        worker.SubProcess.stdin.close()
        try:
            worker.SubProcess.wait(timeout=30)
        except Exception:
            worker.SubProcess.kill()
            worker.SubProcess.wait()


@contextlib.contextmanager
def job_manager(args):
    """The manager the jobs go to: local worker threads, or a Dask cluster."""
    if args.cluster or args.local_cluster:
        from vornik.Process.Thread.ClusterWorker import ClusterJobManager, StartLocalCluster
        if args.cluster:
            try:
                manager = ClusterJobManager(args.workers, args.cluster)
            except (OSError, ValueError) as error:
                print("error: cannot use the Dask scheduler at %s: %s" % (args.cluster, error))
                yield None
                return
            with manager:
                yield manager
        else:
            with StartLocalCluster(args.local_cluster) as client, \
                    ClusterJobManager(args.workers, client) as manager:
                yield manager
    else:
        from vornik.Process.Thread.Jobyard import JobManager
        yield JobManager(args.workers)


def main(argv=None):
    args, parser = arguments(sys.argv[1:] if argv is None else argv)
    set_up_paths()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vornik_batch_") as workdir:
        output = os.path.abspath(args.output)
        if args.dry_run:  # dry-run hook: no output folder, no log, no Maya
            return run(args, parser, workdir, output, None, started)
        os.makedirs(output, exist_ok=True)
        log_path = os.path.join(output, "vornik_batch.log")
        with open(log_path, "a", encoding="utf-8") as log:
            return run(args, parser, workdir, output, log, started)


def run(args, parser, workdir, output, log, started):
    if args.scenes:
        folder = args.scenes
        if not os.path.isdir(folder):
            parser.error("no such scene folder: %s" % folder)
    else:
        from .samples import write_samples
        folder = write_samples(workdir, count=args.samples)
        print("sample scenes: %d in %s" % (args.samples, folder))
    from . import discover  # discovery hook
    try:
        scenes, files = discover.plan(folder, output, args.form, args.variables, args.recursive,
                                      args.include, args.exclude)
    except discover.PlanError as error:
        print("error: %s" % error)
        return error.status
    if args.dry_run:
        discover.print_plan(scenes, files, output, sys.stdout)
        return 0
    if args.report_html:  # report hook: refuse before any work, not after it
        from .report import html_available
        problem = html_available()
        if problem:
            print("error: %s" % problem)
            return 2

    mayapy, simulated = find_maya(args, workdir, log)
    if not mayapy:
        print("error: Maya %s is not installed (no interpreter found); use --maya PATH" % args.maya_version)
        return 2
    print("Maya interpreter: %s%s" % (mayapy, " (simulated)" if simulated else ""))
    if args.check and not check_maya(args.maya_version, log):
        print("error: the Maya interpreter did not start: %s" % mayapy)
        return 2

    from vornik.Process.Thread import Jobyard
    from .jobs import SceneExportJob

    # On a cluster every job finds Maya on the machine that runs it, unless --maya names it.
    where = mayapy if not (args.cluster or args.local_cluster) else args.maya
    jobs = [SceneExportJob(scene, os.path.join(output, name), where, PRESET, args.frames, args.gimbal,
                           Timeout=args.timeout, MayaVersion=args.maya_version)
            for scene, name in zip(scenes, files)]
    progress = Progress(len(jobs))
    finished = threading.Semaphore(0)
    log_lock = threading.Lock()
    manager = None

    def running():
        return manager.WorkQueue.Size if manager is not None else 0

    def ended(job):
        if job.Error is not None:  # an unexpected error, already reported with its traceback
            job.Status, job.Message = "failed", "%s: %s" % (type(job.Error).__name__, job.Error)
        with log_lock:
            log.write("== %s: %s %s\n" % (job.Scene, job.Status, job.Message))
            log.writelines(job.LogLines)
            log.flush()
        finished.release()

    def manager_print(*values, **kwargs):  # the manager's queue sizes go to the log, not the screen
        with log_lock:
            print(*values, file=log, **{k: v for k, v in kwargs.items() if k != "file"})

    Jobyard.print = manager_print
    try:
        with job_manager(args) as manager:
            if manager is None:
                return 2
            for job in jobs:
                job.PostProc.Connect(ended)
                manager.Reserve(job)
            remaining = len(jobs)
            while remaining:
                progress.show(jobs, running())
                if finished.acquire(timeout=0.2):
                    remaining -= 1
            progress.show(jobs, 0)
            progress.end()
    finally:
        del Jobyard.print
    summary(jobs, time.monotonic() - started, sys.stdout)
    print("log: %s" % log.name)
    reported = True
    if args.report_json or args.report_html:  # report hook
        from . import report
        local = not (args.cluster or args.local_cluster)
        reported = report.write_reports(jobs, time.monotonic() - started, folder, output, args.gimbal,
                                        args.report_json, args.report_html,
                                        machine=report.default_machine() if local else None,
                                        maya=mayapy if local else args.maya, stream=sys.stdout)
    return 1 if any(job.Status == "failed" for job in jobs) or not reported else 0
