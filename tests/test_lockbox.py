"""The process-wide thread lock and its polling wait."""
import threading
import time

import pytest

import src.vornik.Data.Lockbox as Lockbox
from helpers import assert_flat, wait_until

ThreadLockbox = Lockbox.ThreadLockbox


class Sleeps(list):
    """Stands in for the module's `sleep`: records each call, then runs `then` (if any)."""

    def __init__(self, then=None):
        super().__init__()
        self.then = then

    def __call__(self, seconds):
        self.append(seconds)
        if self.then:
            self.then(len(self))


def test_namespace_and_class_shape():
    assert [n for n in vars(Lockbox) if not n.startswith("__")] == ["Lock", "sleep", "ThreadLockbox"]
    assert Lockbox.Lock is threading.Lock and Lockbox.sleep is time.sleep
    assert ThreadLockbox.__bases__ == (object,)
    assert ThreadLockbox.__module__ == "src.vornik.Data.Lockbox"
    assert "__init__" not in vars(ThreadLockbox)
    assert isinstance(ThreadLockbox.ThreadLock, type(threading.Lock()))
    assert not ThreadLockbox.ThreadLock.locked()
    assert ThreadLockbox.ThreadLockWait.__qualname__ == "ThreadLockbox.ThreadLockWait"
    assert vars(ThreadLockbox()) == {}
    with pytest.raises(TypeError, match=r"ThreadLockWait\(\) takes exactly 1 positional argument \(2 given\)"):
        ThreadLockbox().ThreadLockWait(1)


def test_a_free_lock_returns_at_once_without_sleeping(monkeypatch):
    sleeps = Sleeps()
    monkeypatch.setattr(Lockbox, "sleep", sleeps)
    assert ThreadLockbox().ThreadLockWait() is None
    assert sleeps == []


def test_subclasses_share_the_lock_and_wait_on_it(monkeypatch):
    class A(ThreadLockbox):
        pass

    class B(ThreadLockbox):
        pass

    a, b = A(), B()
    assert a.ThreadLock is b.ThreadLock is ThreadLockbox.ThreadLock
    # The wait observes only: the lock held by "another" holder is freed after two sleeps.
    sleeps = Sleeps(lambda n: n == 2 and a.ThreadLock.release())
    monkeypatch.setattr(Lockbox, "sleep", sleeps)
    assert a.ThreadLock.acquire(blocking=False)
    try:
        assert b.ThreadLockWait() is None
    finally:
        if a.ThreadLock.locked():
            a.ThreadLock.release()
    assert sleeps == [0.5, 0.5]
    assert not ThreadLockbox.ThreadLock.locked()


def test_a_lock_of_its_own_shadows_the_shared_one(monkeypatch):
    class Own(ThreadLockbox):
        ThreadLock = threading.Lock()

    sleeps = Sleeps()
    monkeypatch.setattr(Lockbox, "sleep", sleeps)
    with ThreadLockbox.ThreadLock:
        Own().ThreadLockWait()  # the shared lock is held, but not this one
    assert sleeps == []
    own = Own()
    sleeps.then = lambda n: own.ThreadLock.release()
    own.ThreadLock.acquire()
    own.ThreadLockWait()
    assert sleeps == [0.5]


def test_the_lock_is_looked_up_and_truth_tested_at_every_check(monkeypatch):
    class Answers:
        def __init__(self, *answers):
            self.answers = list(answers)

        def locked(self):
            return self.answers.pop(0)

    box = ThreadLockbox()
    box.ThreadLock = Answers([1], "yes", 0)
    sleeps = Sleeps()
    monkeypatch.setattr(Lockbox, "sleep", sleeps)
    box.ThreadLockWait()
    assert sleeps == [0.5, 0.5]
    # Rebinding the instance's lock between checks is seen by the next check.
    box.ThreadLock = Answers(True)
    sleeps.then = lambda n: setattr(box, "ThreadLock", Answers(False))
    box.ThreadLockWait()
    assert len(sleeps) == 3


def test_errors_reach_the_caller(monkeypatch):
    class NoLock:
        ThreadLockWait = ThreadLockbox.ThreadLockWait

    with pytest.raises(AttributeError):
        NoLock().ThreadLockWait()
    box = ThreadLockbox()
    box.ThreadLock = object()
    with pytest.raises(AttributeError):
        box.ThreadLockWait()

    def refuse(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(Lockbox, "sleep", refuse)
    with ThreadLockbox.ThreadLock:
        with pytest.raises(KeyboardInterrupt):
            box = ThreadLockbox()
            box.ThreadLockWait()


@pytest.mark.realtime
def test_real_timing_a_wait_sees_the_lock_free_at_its_next_half_second_poll():
    """The one test here on the real clock (the others count the module's sleeps)."""
    waited = []

    def waiter():
        ThreadLockbox().ThreadLockWait()
        waited.append(time.monotonic())

    with ThreadLockbox.ThreadLock:
        thread = threading.Thread(target=waiter, daemon=True)
        thread.start()
        time.sleep(1.2)
        assert not waited  # still waiting while the lock is held, however slow the host
    released = time.monotonic()
    wait_until(lambda: waited, timeout=30)
    # At most one 0.5 s poll after the release; the wide margin is for a busy host only (a wait
    # that polled every few seconds would still fail).
    assert waited[0] - released < 0.5 + 2.5, waited[0] - released
    # The waiter only looked: it holds nothing.
    assert ThreadLockbox.ThreadLock.acquire(blocking=False)
    ThreadLockbox.ThreadLock.release()


def test_the_wait_does_not_leak():
    box = ThreadLockbox()
    assert_flat(box.ThreadLockWait)
