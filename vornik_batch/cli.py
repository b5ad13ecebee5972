"""The command line of the batch FBX export."""
import argparse
import contextlib
import glob
import os
import sys
import tempfile
import threading
import time

from . import clusterwait, hostenv

PRESET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "presets", "anim.fbxexportpreset")
SCENE_PATTERNS = ("*.ma", "*.mb")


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
    cluster = p.add_mutually_exclusive_group()
    cluster.add_argument("--cluster", metavar="ADDRESS",
                         help="run the jobs on an existing Dask scheduler, e.g. tcp://farm:8786")
    cluster.add_argument("--local-cluster", type=int, metavar="N",
                         help="run the jobs on a Dask cluster of N local worker processes")
    clusterwait.add_arguments(p)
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
    hostenv.set_up_paths()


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
    rows = [("scene", "output file", "seconds", "status", "machine", "maya")]
    for job in jobs:
        rows.append((os.path.basename(job.Scene), job.Output, "%.1f" % job.Seconds, job.Status,
                     job.Machine, job.Maya))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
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
    return hostenv.find_maya(args.maya, args.maya_version, workdir, log)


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


def output_names(scenes, form, variables):
    from vornik.Data import Filemold
    names, slots = Filemold.AnalyzeNamingForm(form)
    missing = sorted(set(names.values()) - set(variables) - {"Scene"})
    if missing:
        raise SystemExit("error: the naming form uses %s, which has no value (use --set NAME=VALUE)"
                         % ", ".join("{%s}" % n for n in missing))
    result = []
    for scene in scenes:
        values = dict(variables, Scene=os.path.splitext(os.path.basename(scene))[0])
        result.append(Filemold.GetFileNameByForm(values, names, list(slots)))
    return result


@contextlib.contextmanager
def job_manager(args):
    """The manager the jobs go to: local worker threads, or a Dask cluster."""
    if args.cluster or args.local_cluster:
        from vornik.Process.Thread.ClusterWorker import ClusterJobManager, StartLocalCluster
        if args.cluster:
            with contextlib.ExitStack() as stack:
                try:
                    client = stack.enter_context(clusterwait.cluster_client(args.cluster, args.connect_timeout))
                except clusterwait.ClusterUnavailable as error:
                    print("error: %s" % error)
                    yield None
                    return
                with ClusterJobManager(args.workers, client) as manager:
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
    scenes = sorted(p for pattern in SCENE_PATTERNS for p in glob.glob(os.path.join(folder, pattern)))
    if not scenes:
        print("no scenes in %s" % folder)
        return 1
    files = output_names(scenes, args.form, args.variables)
    if len(set(files)) != len(files):
        parser.error("the naming form gives the same file name to several scenes: add {Scene}")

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
                           Timeout=args.timeout, MayaVersion=args.maya_version, Simulated=simulated)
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
    return 1 if any(job.Status == "failed" for job in jobs) else 0
