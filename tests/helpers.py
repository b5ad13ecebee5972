"""Helpers shared by the test modules."""
import gc
import sys
import time
import tracemalloc


def wait_until(predicate, timeout=10.0, interval=0.005):
    """Poll `predicate` until it returns a true value, or fail after `timeout` seconds. An
    `interval` of None polls without sleeping, as a tool's own polling loop does."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %.1f s" % timeout)
        if interval is not None:
            time.sleep(interval)


def process_gone(pid):
    """True once `pid` has ended (exited, or a zombie waiting for its parent). The process may be
    reaped between any two questions about it, so vanishing at any point counts as gone."""
    import psutil
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def _live_types():
    counts = {}
    for o in gc.get_objects():
        name = type(o).__qualname__
        counts[name] = counts.get(name, 0) + 1
    return counts


def assert_flat(action, repeat=100_000, warmup=2_000, max_bytes=64 * 1024, max_objects=200,
                watch=(), max_refs=50):
    """Run `action` many times and check that neither traced memory nor the number of live
    objects grows beyond a small bound (a leaked reference per call would show at once).

    Only the second half of the `repeat` calls is measured: the warm-up and the first half
    run under tracing too, so free lists and caches that fill over the first few thousand
    calls (more slowly when every object comes from malloc, as under the sanitizer) are part
    of the baseline, and only what keeps growing counts. A reference leaked on a long-lived
    object (a module global, an argument, a class, None) costs no memory, so the reference
    counts of `watch` and of the singletons must stay flat too. On failure the message names
    the types and source lines that grew."""
    watched = [None, True, False, (), ""] + list(watch)
    measured = repeat - repeat // 2
    tracemalloc.start()
    try:
        for _ in range(warmup + repeat // 2):
            action()
        gc.collect()
        before_types = _live_types()
        before_refs = [sys.getrefcount(o) for o in watched]
        before_snapshot = tracemalloc.take_snapshot()
        before_objects = len(gc.get_objects())
        before_bytes = tracemalloc.get_traced_memory()[0]
        for _ in range(measured):
            action()
        gc.collect()
        grown_bytes = tracemalloc.get_traced_memory()[0] - before_bytes
        grown_objects = len(gc.get_objects()) - before_objects
        grown_refs = [(o, sys.getrefcount(o) - n) for o, n in zip(watched, before_refs)]
        leaked_refs = [(o, n) for o, n in grown_refs if n >= max_refs]
        details = ""
        if grown_bytes >= max_bytes or grown_objects >= max_objects:
            after = _live_types()
            types = sorted(((after.get(t, 0) - before_types.get(t, 0), t) for t in set(after) | set(before_types)),
                           reverse=True)[:5]
            lines = tracemalloc.take_snapshot().compare_to(before_snapshot, "lineno")[:5]
            details = "\ngrown types: %s\ngrown lines:\n  %s" % (
                ", ".join("%s +%d" % (t, n) for n, t in types if n > 0),
                "\n  ".join(str(line) for line in lines))
    finally:
        tracemalloc.stop()
    assert grown_bytes < max_bytes, "memory grew by %d bytes over %d calls%s" % (grown_bytes, measured, details)
    assert grown_objects < max_objects, "%d objects more after %d calls%s" % (grown_objects, measured, details)
    assert not leaked_refs, "references leaked over %d calls: %s" % (
        measured, "; ".join("%d on %.60r" % (n, o) for o, n in leaked_refs))


def refcount_flat(obj, action, repeat=10_000):
    """A single object's reference count must not change over many calls."""
    action()
    before = sys.getrefcount(obj)
    for _ in range(repeat):
        action()
    assert sys.getrefcount(obj) - before == 0


def spin_until(predicate, timeout=60.0):
    """`wait_until` without sleeping between polls."""
    return wait_until(predicate, timeout, interval=None)