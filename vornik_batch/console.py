"""One warm Maya console: a `TermhostClass` child on Maya's interpreter running `ExportCommand`,
sent scene after scene.

`MayaConsole.start()` boots the child and queues the greeting at once, so several consoles start
side by side; `ready()` waits for its answer. `export(request, timeout)` sends one request and
waits for its RESULT line, blocking on the console's output queue (an answer is taken the moment
it arrives, never at the next tick of a poll). A child that ends meanwhile raises `Crashed`, one
that does not answer in time is killed at once and raises `TimedOut`. `close()` ends the child
the polite way (its input closes, the boot script ends), killing it when it does not end soon;
`kill()` ends it at once.

Every console that runs is in `LIVE` until it has ended; `end_all()` kills them, and it runs when
the interpreter exits, so no console outlives the process that started it.
"""
import atexit
import json
import queue
import threading
import time

from .command import ResultMarker

RESULT = "[Console Log] " + ResultMarker


class ConsoleFailure(Exception):
    """The console ended or stopped answering; `cause` is the summary's wording."""

    def __init__(self, cause):
        super().__init__(cause)
        self.cause = cause


class Crashed(ConsoleFailure):
    pass


class TimedOut(ConsoleFailure):
    pass


LIVE = set()
_LIVE_LOCK = threading.Lock()


def end_all():
    """Kill every console of this process that still runs."""
    with _LIVE_LOCK:
        consoles = list(LIVE)
    for console in consoles:
        console.kill()


atexit.register(end_all)


def exit_cause(status):
    if status is not None and status < 0:
        try:
            import signal
            return "crashed (killed by %s)" % signal.Signals(-status).name
        except (ImportError, ValueError):
            pass
    return "crashed (exit status %s)" % status


class MayaConsole:
    """A console child on `mayapy`; `lines` collects every line it writes, until taken."""

    def __init__(self, mayapy, name=""):
        self.mayapy = mayapy
        self.name = name
        self.console = None
        self.process = None
        self.pid = None
        self.scenes = 0
        self.info = {}
        self.lines = []
        self.started = None
        self.startup_seconds = None
        self.ended = False

    # -- life ------------------------------------------------------------------------------

    def start(self):
        """Boot the child and queue the greeting; returns at once."""
        import vornik.Maya
        from vornik.Application.console.Termhost import TermhostClass
        from .command import ExportCommand

        self.started = time.monotonic()
        self.console = TermhostClass()
        try:
            self.console.Boot(self.mayapy, [vornik.Maya], ExportCommand)
        except OSError as error:
            raise Crashed("Maya did not start: %s" % error) from None
        self.process = self.console.Process
        self.pid = self.process.pid
        with _LIVE_LOCK:
            LIVE.add(self)
        self._send({"hello": True})
        return self

    def ready(self, timeout):
        """Wait for the greeting's answer: the console's information (pid, machine, simulated)."""
        try:
            answer = self._answer(self.started + timeout, timeout)
        except TimedOut:
            raise TimedOut("Maya did not start within %.0f s" % timeout) from None
        except Crashed as crash:
            raise Crashed("Maya did not start: %s" % crash.cause) from None
        if answer.get("status") != "ready":
            self.kill()
            raise Crashed(answer.get("message") or "Maya did not start")
        self.info = answer
        self.startup_seconds = time.monotonic() - self.started
        return answer

    def export(self, request, timeout):
        """Send one export request; its answer (a dict) once it comes."""
        self._send(request)
        answer = self._answer(time.monotonic() + timeout, timeout)
        self.scenes += 1
        return answer

    def kill(self):
        """End the child at once."""
        self._end(grace=0)

    def close(self, grace=10.0):
        """Close the child's input so that it ends by itself; kill it after `grace` seconds."""
        self._end(grace)

    def _end(self, grace):
        process = self.process
        if process is None:
            return
        if grace > 0:
            try:
                process.stdin.close()
            except OSError:
                pass
            try:
                process.wait(timeout=grace)
            except Exception:
                pass
        if process.poll() is None:
            try:
                process.kill()
            except OSError:
                pass
        process.wait()
        try:
            process.stdin.close()
        except OSError:
            pass
        # The reader ends with the child's output; whatever it read is kept for the log.
        self.console.ReadThread.join(timeout=10)
        self._take_lines()
        self.ended = True
        with _LIVE_LOCK:
            LIVE.discard(self)

    @property
    def running(self):
        return self.process is not None and not self.ended and self.process.poll() is None

    # -- talking ---------------------------------------------------------------------------

    def _send(self, request):
        try:
            if self.process.poll() is not None:
                raise OSError("the console has ended")
            self.console.SendCommand(json.dumps(request) + "\n")
        except (OSError, ValueError):
            pass  # a console that has ended is found out by the wait for its answer

    def _take_lines(self):
        """Move what the reader has queued into `lines`; the RESULT line's answer, if one came."""
        answer = None
        out = self.console.GetProcessOutput() or []
        self.console.GetProcessLog()  # the same lines again: only the output queue is kept
        for line in out:
            self.lines.append(line)
            at = line.find(RESULT)
            if at >= 0 and answer is None:
                answer = json.loads(line[at + len(RESULT):])
        return answer

    def _answer(self, deadline, timeout):
        output = self.console.ProcessOutputQueue
        while True:
            # Block on the queue: the answer is taken as soon as the reader has it.
            try:
                line = output.get(timeout=max(0.0, min(0.2, deadline - time.monotonic())))
            except queue.Empty:
                line = None
            if line is not None:
                self.lines.append(line)
                at = line.find(RESULT)
                if at >= 0:
                    self.console.GetProcessLog()
                    return json.loads(line[at + len(RESULT):])
                continue
            if not self.console.ReadThread.is_alive():
                # The reader has ended: every line the child wrote is queued; one more look
                # tells whether the answer came before the end.
                answer = self._take_lines()
                if answer is not None:
                    return answer
                status = self.process.wait()
                self._end(grace=0)
                raise Crashed(exit_cause(status))
            if time.monotonic() >= deadline:
                self.kill()
                raise TimedOut("timed out after %s s" % ("%g" % timeout))

    def take_lines(self):
        """The lines written since the last call."""
        lines, self.lines = self.lines, []
        return lines

    def describe(self):
        return "%s (pid %s)" % (self.mayapy, self.pid)
