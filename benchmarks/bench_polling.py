"""Polling the drains in a loop: console round trips with a busy loop (no sleep between polls)
and a polite one (time.sleep(0) between polls), against a raw pipe ping-pong between the same
two interpreters, and the cost of a drain that finds nothing.

Ratios against the plain-Python console are plain time divided by native time; the round trips
are also given as multiples of the raw ping-pong time (1.00x would be no cost at all). One run."""
import sys
import time
import timeit


from bench_termhost import (ROUND_TRIPS, PlainConsole, busy, console_round_trips, echo_command, median, polite,
                            report_us,
                            raw_ping_pong)
from src.vornik.Application.console.Termhost import TermhostClass
from src.vornik.Process.Multiprocess.Taskpipe import TaskpipeClass

EMPTY_DRAINS = 200_000


def empty_drain_seconds(drain):
    return min(timeit.repeat(drain, number=EMPTY_DRAINS, repeat=5)) / EMPTY_DRAINS


def main():
    command = echo_command()
    raw = raw_ping_pong()
    results = {}
    for name, poll in (("busy", busy), ("polite", polite)):
        plain = console_round_trips(PlainConsole, command, poll)
        native = console_round_trips(TermhostClass, command, poll)
        results[name] = (plain, native)
    raw = min(raw, raw_ping_pong(), key=median)

    print("raw pipe ping-pong: %.1f us per round trip (median)" % (median(raw) * 1e6))
    # The polite loop cannot see a reply sooner than its sleep(0) returns: on a virtual machine
    # whose timers are slow that alone can cost as much as the whole raw round trip.
    print("time.sleep(0) alone: %.1f us"
          % (min(timeit.repeat(lambda: time.sleep(0), number=2000, repeat=3)) / 2000 * 1e6))
    for name, (plain, native) in results.items():
        report_us("round trip, %s polling (median)" % name, median(plain), median(native))
        print("    %-6s native %.2fx the raw ping-pong, plain Python %.2fx (totals: native %.2fx, plain %.2fx)"
              % (name, median(native) / median(raw), median(plain) / median(raw), sum(native) / sum(raw),
                 sum(plain) / sum(raw)))

    plain_console, native_console, worker = PlainConsole(), TermhostClass(), TaskpipeClass(0, sys.executable, "")
    worker.SubProcessOutputQueue = native_console.ProcessOutputQueue
    plain_seconds = empty_drain_seconds(plain_console.GetProcessOutput)
    for title, drain in (("empty GetProcessOutput", native_console.GetProcessOutput),
                         ("empty GetProcessLog", native_console.GetProcessLog),
                         ("empty GetStdOut", worker.GetStdOut)):
        native_seconds = empty_drain_seconds(drain)
        report_us(title, plain_seconds, native_seconds)


if __name__ == "__main__":
    main()
