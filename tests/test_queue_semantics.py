"""The runtime's queue fast paths against the running version's own queue.Queue.

Every row runs the same operations twice on fresh queues: once the plain-Python way (a
get_nowait() loop until Empty, queue.put) and once through the runtime's drain and put, and
requires the same outcome: the value or the exception type, the items left, the unfinished
task count and the shutdown flag. The shutdown rows exist on 3.13 and later only.
"""
import queue
import shlex
import sys
import threading

import pytest

import src.vornik.Process.Multiprocess.Taskpipe as Taskpipe
from helpers import wait_until
from tests.runtime import Probe

SHUTDOWN = hasattr(queue.Queue, "shutdown")
needs_shutdown = pytest.mark.skipif(not SHUTDOWN, reason="queue.Queue.shutdown() is new in 3.13")


def plain_drain(q):
    items = []
    while True:
        try:
            items.append(q.get_nowait())
        except queue.Empty:
            return items


def plain_put(q):
    q.put("new")


def native_put(q):
    Probe.put(q, "new")


class Subclassed(queue.Queue):
    """Not exactly queue.Queue: the runtime must go through its methods."""


def filled(kind=queue.Queue, maxsize=0, items=(1, 2, 3)):
    def make():
        q = kind(maxsize)
        for item in items:
            q.put(item)
        return q
    return make


def shut(make, immediate=False):
    def make_shut():
        q = make()
        q.shutdown(immediate=immediate)
        return q
    return make_shut


def outcome(q, operation):
    try:
        result = ("returned", operation(q))
    except Exception as error:  # the exception's type is part of the outcome
        result = ("raised", type(error))
    return result + (list(q.queue), q.unfinished_tasks, getattr(q, "is_shutdown", None))


ROWS = [
    pytest.param(filled(), "drain", id="drain-items"),
    pytest.param(filled(items=()), "drain", id="drain-empty"),
    pytest.param(filled(maxsize=3), "drain", id="drain-bounded-full"),
    pytest.param(filled(Subclassed), "drain", id="drain-subclass"),
    pytest.param(filled(), "put", id="put-unbounded"),
    pytest.param(filled(maxsize=5), "put", id="put-bounded"),
    pytest.param(shut(filled()), "drain", id="shutdown-drain-items", marks=needs_shutdown),
    pytest.param(shut(filled(items=())), "drain", id="shutdown-drain-empty", marks=needs_shutdown),
    pytest.param(shut(filled(), immediate=True), "drain", id="shutdown-immediate-drain", marks=needs_shutdown),
    pytest.param(shut(filled(Subclassed)), "drain", id="shutdown-subclass-drain", marks=needs_shutdown),
    pytest.param(shut(filled()), "put", id="shutdown-put", marks=needs_shutdown),
    pytest.param(shut(filled(), immediate=True), "put", id="shutdown-immediate-put", marks=needs_shutdown),
    pytest.param(shut(filled(maxsize=5)), "put", id="shutdown-bounded-put", marks=needs_shutdown),
    pytest.param(shut(filled(Subclassed)), "put", id="shutdown-subclass-put", marks=needs_shutdown),
]


@pytest.mark.parametrize("make, operation", ROWS)
def test_fast_paths_do_what_the_queue_methods_do(make, operation):
    plain, native = {"drain": (plain_drain, Probe.drain), "put": (plain_put, native_put)}[operation]
    expected = outcome(make(), plain)
    assert outcome(make(), native) == expected


@needs_shutdown
def test_a_queue_shut_down_at_once_stops_the_reader_and_its_drain_raises(monkeypatch):
    """After shutdown(immediate=True) the reader stops putting and ends without an unhandled
    error; GetStdOut raises ShutDown as the get_nowait() loop does on the same queue."""
    errors = []
    monkeypatch.setattr(threading, "excepthook", errors.append)
    chatty = "import time\nwhile True:\n    print('tick', flush=True)\n    time.sleep(0.002)\n"
    w = Taskpipe.TaskpipeClass(1, sys.executable, "-c " + shlex.quote(chatty), "[Log]", ">>")
    w.Run()
    try:
        seen = []
        wait_until(lambda: seen.extend(w.GetStdOut()) or seen)
        w.SubProcessOutputQueue.shutdown(immediate=True)
        with pytest.raises(queue.ShutDown):
            w.GetStdOut()
        with pytest.raises(queue.ShutDown):
            plain_drain(w.SubProcessOutputQueue)
        wait_until(lambda: not w.ReadThread.is_alive())
        assert errors == [] and w.SubProcess.stdout.closed
        assert w.SubProcessOutputQueue.qsize() == 0  # nothing was put after the shutdown
    finally:
        w.SubProcess.kill()
        w.SubProcess.wait()
