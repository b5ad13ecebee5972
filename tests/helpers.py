"""Helpers shared by the test modules."""
import gc
import sys
import time
import tracemalloc



def wait_until(predicate, timeout=10.0, interval=0.005):
    """Poll `predicate` until it returns a true value, or fail after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %.1f s" % timeout)
        time.sleep(interval)


def assert_flat(action, repeat=100_000, warmup=2_000, max_bytes=64 * 1024, max_objects=200):
    """Run `action` many times and check that neither traced memory nor the number of live
    objects grows beyond a small bound (a leaked reference per call would show at once)."""
    for _ in range(warmup):
        action()
    gc.collect()
    tracemalloc.start()
    try:
        before_objects = len(gc.get_objects())
        before_bytes = tracemalloc.get_traced_memory()[0]
        for _ in range(repeat):
            action()
        gc.collect()
        grown_bytes = tracemalloc.get_traced_memory()[0] - before_bytes
        grown_objects = len(gc.get_objects()) - before_objects
    finally:
        tracemalloc.stop()
    assert grown_bytes < max_bytes, "memory grew by %d bytes over %d calls" % (grown_bytes, repeat)
    assert grown_objects < max_objects, "%d objects more after %d calls" % (grown_objects, repeat)


def refcount_flat(obj, action, repeat=10_000):
    """A single object's reference count must not change over many calls."""
    action()
    before = sys.getrefcount(obj)
    for _ in range(repeat):
        action()
    assert sys.getrefcount(obj) - before == 0
