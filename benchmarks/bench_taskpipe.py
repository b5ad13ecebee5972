"""One child writes 1,000,000 short lines: the native worker against the plain-Python way.

Ratios are plain-Python time divided by native time, from one run."""
import queue
import shlex
import subprocess
import sys
import threading
from queue import Empty

from common import report, timed
from src.vornik.Process.Multiprocess.Taskpipe import TaskpipeClass

LINES = 1_000_000
CHILD = "import sys\nsys.stdout.writelines('line %%d\\n' %% i for i in range(%d))\n" % LINES


def plain_reader(out, q, log, log_filter):
    while True:
        line = out.readline()
        if line == "":
            break
        if log_filter in line:
            log.append(line)
        q.put(line)
    out.close()


def plain_run():
    process = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               bufsize=1, text=True, shell=False, errors="replace")
    q = queue.Queue()
    t = threading.Thread(target=plain_reader, args=(process.stdout, q, [], "[Log]"), daemon=True)
    t.start()
    t.join()
    lines = plain_drain(q)
    process.wait()
    return len(lines)


def plain_drain(q):
    lines = []
    while True:
        try:
            lines.append(q.get_nowait())
        except Empty:
            return lines


def native_run():
    w = TaskpipeClass(0, sys.executable, "-c " + shlex.quote(CHILD), "[Log]", ">>")
    w.Run()
    w.ReadThread.join()
    lines = w.GetStdOut()
    w.SubProcess.wait()
    return len(lines)


def filled_queue():
    q = queue.Queue()
    for i in range(LINES):
        q.put("line %d\n" % i)
    return q


def main():
    plain_seconds, n = timed(plain_run)
    assert n == LINES, n
    native_seconds, n = timed(native_run)
    assert n == LINES, n
    report("Run to GetStdOut, 1,000,000 lines", plain_seconds, native_seconds)

    q = filled_queue()
    plain_seconds, lines = timed(lambda: plain_drain(q))
    assert len(lines) == LINES
    q = filled_queue()
    w = TaskpipeClass(0, sys.executable, "", "[Log]", ">>")
    w.SubProcessOutputQueue = q
    native_seconds, lines = timed(w.GetStdOut)
    assert len(lines) == LINES
    report("drain alone, 1,000,000 queued lines", plain_seconds, native_seconds)


if __name__ == "__main__":
    main()
