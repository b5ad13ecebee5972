"""A short end-to-end run of what the package offers: start a child, talk to it, read back."""
import os
import shlex
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "src")]

from src.vornik.Process.Multiprocess.Taskpipe import TaskpipeClass  # noqa: E402

CHILD = "import sys\nfor line in sys.stdin:\n    print('child got: ' + line.strip() + ' [Console Log]', flush=True)\n"


def main():
    worker = TaskpipeClass("demo", sys.executable, "-c " + shlex.quote(CHILD))
    worker.Run()
    for word in ("alpha", "beta", "gamma"):
        worker.SendMsg(word + "\n")
    lines = []
    deadline = time.monotonic() + 10
    while len(lines) < 3 and time.monotonic() < deadline:
        lines += worker.GetStdOut()
        time.sleep(0.01)
    worker.SubProcess.stdin.close()
    worker.SubProcess.wait(10)
    for line in lines:
        print(line, end="")
    print("log lines:", len(worker.GetLog()))
    return 0 if len(lines) == 3 else 1


if __name__ == "__main__":
    sys.exit(main())
