"""Connecting to a Dask scheduler and waiting for its workers, with a deadline and a word to the user.

A scheduler without workers accepts jobs and holds them for ever: the tool would wait in silence.
So before any job is sent the tool connects (within the deadline), says that it is waiting when no
worker is there yet, and gives up when none has connected by the deadline.
"""
import argparse
import asyncio
import contextlib
import time

DEFAULT_CONNECT_TIMEOUT = 60.0


class ClusterUnavailable(RuntimeError):
    """The scheduler cannot be reached, or no worker connected to it in time."""


def seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be a number of seconds above 0, not %r" % text)
    return value


def add_arguments(parser):
    parser.add_argument("--connect-timeout", type=seconds, default=DEFAULT_CONNECT_TIMEOUT, metavar="SECONDS",
                        help="with --cluster: give up (exit status 2) when the scheduler cannot be reached "
                             "or no worker has connected within this time (default: %(default).0f)")


def worker_count(client):
    return len(client.scheduler_info().get("workers", {}))


def wait_for_workers(client, address, timeout, say=print, poll=0.2):
    """Return the number of workers once at least one is connected; raise `ClusterUnavailable`
    after `timeout` seconds without one."""
    deadline = time.monotonic() + timeout
    count = worker_count(client)
    if count:
        return count
    say("waiting for workers to connect to the Dask scheduler at %s (up to %.0f s, --connect-timeout)"
        % (address, timeout))
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise ClusterUnavailable("no worker connected to the Dask scheduler at %s within %.0f s"
                                     % (address, timeout))
        time.sleep(min(poll, remaining))
        count = worker_count(client)
        if count:
            say("%d worker%s connected" % (count, "" if count == 1 else "s"))
            return count


@contextlib.contextmanager
def cluster_client(address, timeout=DEFAULT_CONNECT_TIMEOUT, say=print):
    """A `distributed.Client` of the scheduler at `address` that has at least one worker, closed
    on the way out. Raises `ClusterUnavailable` (with the reason) when the scheduler cannot be
    reached or no worker connects within `timeout` seconds."""
    import distributed

    try:
        client = distributed.Client(address, timeout=max(timeout, 0.1))
    except (OSError, asyncio.TimeoutError, ValueError, TypeError) as error:  # unreachable, or a bad address
        raise ClusterUnavailable("cannot reach the Dask scheduler at %s: %s" % (address, error)) from None
    try:
        wait_for_workers(client, address, timeout, say)
        yield client
    finally:
        client.close()
