"""Shared set-up for the benchmarks: import paths and a one-run timer."""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in (ROOT, os.path.join(ROOT, "src"), os.path.join(ROOT, "standins")):
    if path not in sys.path:
        sys.path.append(path)


def timed(fn):
    """Seconds that one call of fn takes, and its result."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def report(title, plain_seconds, native_seconds, unit=""):
    print("%-52s plain %9.4f s  native %9.4f s  ratio %6.2fx%s"
          % (title, plain_seconds, native_seconds, plain_seconds / native_seconds, unit))
