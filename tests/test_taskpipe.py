"""The subprocess worker with real children (the host Python stands in for any program)."""
import inspect
import io
import os
import queue
import shlex
import stat
import struct
import sys
import threading

import pytest

if os.name != "nt":
    import fcntl
    import termios

import src.vornik.Process.Multiprocess.Taskpipe as Taskpipe
from src.vornik.Data import Static
from src.vornik.Data.Enums import WorkStatus
from helpers import assert_flat, spin_until, wait_until

TaskpipeClass = Taskpipe.TaskpipeClass
PY = sys.executable


def worker(code, log_filter="[Log]", command_filter="C"):
    return TaskpipeClass(1, PY, "-c " + shlex.quote(code), log_filter, command_filter)


def finished(w):
    """Wait for the reader to end, then return everything it queued."""
    wait_until(lambda: not w.ReadThread.is_alive())
    return w.GetStdOut()


def test_namespace_and_class_shape():
    names = [n for n in vars(Taskpipe) if not n.startswith("__")]
    assert names == ["subprocess", "Queue", "Empty", "Thread", "WorkStatus", "DefaultCommandFilter",
                     "DefaultLogFilter", "WaitingCode", "TaskpipeClass"]
    assert Taskpipe.WaitingCode == "\nimport sys\nfor line in sys.stdin:\n    pass\n"
    assert TaskpipeClass.__bases__ == (object,)
    methods = [n for n in vars(TaskpipeClass) if callable(vars(TaskpipeClass)[n])]
    assert methods == ["__init__", "Run", "LiveOutput", "GetLog", "GetStdOut", "SendMsg"]
    assert TaskpipeClass.Run.__qualname__ == "TaskpipeClass.Run"
    assert TaskpipeClass.__module__ == "src.vornik.Process.Multiprocess.Taskpipe"
    assert TaskpipeClass.__init__.__defaults__ == (Static.DefaultLogFilter, Static.DefaultCommandFilter)
    assert str(inspect.signature(TaskpipeClass.__init__)) == (
        "(self, cpuID, ExcutePath, Command, LogFilter=%r, CommandFilter=%r)"
        % (Static.DefaultLogFilter, Static.DefaultCommandFilter))
    with pytest.raises(TypeError, match=r"__init__\(\) takes at least 4 positional arguments \(2 given\)"):
        TaskpipeClass(1)


def test_construction_sets_the_attributes_and_uses_the_defaults_of_class_creation(monkeypatch):
    monkeypatch.setattr(Taskpipe, "DefaultLogFilter", "changed later")
    w = TaskpipeClass("cpu0", "prog", "args")
    assert (w.cpuID, w.ExcutePath, w.Command) == ("cpu0", "prog", "args")
    assert (w.LogFilter, w.CommandFilter) == (Static.DefaultLogFilter, Static.DefaultCommandFilter)
    assert w.Status is WorkStatus.Wait
    assert w.GetLog() == [] and w.GetLog() is w.GetLog() is w.Log
    for missing in ("SubProcess", "SubProcessOutputQueue", "ReadThread"):
        assert not hasattr(w, missing)
    with pytest.raises(AttributeError):
        w.GetStdOut()
    with pytest.raises(AttributeError):
        w.SendMsg("x")


def test_lines_reach_the_queue_in_order_with_their_newlines():
    w = worker("import sys; sys.stdout.write('a\\nb\\n')")
    assert w.Run() is None
    assert w.Status is WorkStatus.Run
    assert w.ReadThread.daemon
    assert finished(w) == ["a\n", "b\n"]
    assert w.GetStdOut() == []
    assert w.SubProcess.stdout.closed  # the reader closed the stream and put nothing more

    w = worker("import sys; sys.stdout.write('a\\r\\nlast')")
    w.Run()
    assert finished(w) == ["a\n", "last"]


# Output written in separate pieces (the pipe may join them or not): the lines are those that
# readline() on a text stream with universal newlines and errors="replace" gives for the bytes.
@pytest.mark.parametrize("pieces", [
    [b"a\r", b"\nb\r", b"c\n\r\n", b"\r", b"d"],
    [b"x\r"],
    [b"\n\n", b"\r\r\n"],
    [b"price \xe2\x82", b"\xac\n", b"tail \xe2\x82"],
    [b"bad \xff\xfe\r\n", b"\xc3", b"\xa9t\xc3\n"],
    "[b'long ' * 30000 + b'\\n', b'x' * 70000]",  # longer than one read of the pipe
    [],
])
@pytest.mark.parametrize("polled", [False, True], ids=["reader reads", "poller reads"])
def test_lines_are_those_readline_gives_for_the_bytes(pieces, polled):
    source = pieces if isinstance(pieces, str) else repr(pieces)
    pieces = eval(source)
    code = "import os, sys\nfor piece in %s:\n    os.write(1, piece)\n" % source
    w = worker(code)
    w.Run()
    expected = list(io.TextIOWrapper(io.BytesIO(b"".join(pieces)), encoding="utf-8", errors="replace"))
    lines = []
    if polled:
        spin_until(lambda: lines.extend(w.GetStdOut()) or not w.ReadThread.is_alive())
    assert lines + finished(w) == expected


@pytest.mark.skipif(os.name == "nt", reason="counts the bytes waiting in the pipe")
@pytest.mark.parametrize("polled", [False, True], ids=["reader reads", "poller reads"])
def test_a_cr_and_its_lf_in_two_reads_end_one_line(polled, tmp_path):
    # The child writes "\r", says so, and writes the "\n" only once the pipe has been read
    # empty: the two bytes come in separate reads of the pipe.
    written = tmp_path / "written"
    code = ("import os, sys\n"
            "os.write(1, b'first\\r')\n"
            "open(%r, 'w').close()\n"
            "sys.stdin.readline()\n"
            "os.write(1, b'\\nsecond\\r\\n')\n" % str(written))
    w = worker(code)
    w.Run()
    pipe = w.SubProcess.stdout.fileno()
    lines = []

    def read_empty():
        lines.extend(w.GetStdOut())
        return written.exists() and not struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0]

    if polled:
        spin_until(read_empty)
    else:
        wait_until(read_empty, timeout=60)
    w.SendMsg("go\n")
    assert lines + finished(w) == ["first\n", "second\n"]
    w.SubProcess.wait(10)


def test_a_stream_opened_elsewhere_keeps_its_own_newline_rules():
    r, wfd = os.pipe()
    os.write(wfd, b"a\r\nb\rc\n")
    os.close(wfd)
    w = TaskpipeClass(1, PY, "")
    q = queue.Queue()
    w.LiveOutput(io.open(r, "r", newline=""), q)
    assert [q.get_nowait() for _ in range(q.qsize())] == ["a\r\n", "b\r", "c\n"]


def test_a_busy_poller_gets_every_line_in_order_and_the_log_too():
    count = 20_000
    w = worker("for i in range(%d):\n    print(i, '[Log]' if i %% 7 == 0 else '')" % count)
    w.Run()
    lines = []
    spin_until(lambda: lines.extend(w.GetStdOut()) or not w.ReadThread.is_alive())
    lines += w.GetStdOut()
    expected = ["%d %s\n" % (i, "[Log]" if i % 7 == 0 else "") for i in range(count)]
    assert lines == expected
    assert w.GetLog() == [line for line in expected if "[Log]" in line]


def test_a_child_that_writes_without_end_never_holds_a_drain():
    w = worker("import sys\nwhile True:\n    sys.stdout.write('x' * 999 + '\\n')")
    w.Run()
    got = []

    def poll():
        while len(got) < 2000:
            got.extend(w.GetStdOut())

    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    poller.join(30)
    w.SubProcess.kill()
    w.SubProcess.wait(10)
    assert not poller.is_alive(), "a drain kept reading while the child kept writing"
    assert set(got) == {"x" * 999 + "\n"}


def test_an_error_met_while_polling_ends_the_reader_not_the_poller(monkeypatch):
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: errors.append(args.exc_type))
    w = worker("print('x')\nprint('y')", log_filter=5)
    w.Run()
    polled = []
    spin_until(lambda: polled.extend(w.GetStdOut()) or not w.ReadThread.is_alive())  # never raises the reader's error
    assert errors == [TypeError]
    assert polled + w.GetStdOut() == []
    w.SubProcess.stdout.close()
    w.SubProcess.wait(10)


def test_marked_lines_also_go_to_the_log():
    w = worker("print('one [Log] x'); print('two'); print('[Log]')")
    w.Run()
    assert finished(w) == ["one [Log] x\n", "two\n", "[Log]\n"]
    assert w.GetLog() == ["one [Log] x\n", "[Log]\n"]

    w = worker("print('p'); print('q')", log_filter="")
    w.Run()
    assert finished(w) == w.GetLog() == ["p\n", "q\n"]


ECHO_RAW = "import sys; sys.stdout.write(repr(sys.stdin.read()))"


@pytest.mark.parametrize("msg, written", [("x\n", "C x\n"), ("x", "C x"), (5, "C 5"), (2.5, "C 2.5")])
def test_messages_carry_the_command_marker(msg, written):
    w = worker(ECHO_RAW)
    w.Run()
    assert w.SendMsg(msg) is None
    w.SubProcess.stdin.close()
    assert finished(w) == [repr(written)]


def test_round_trip_while_the_child_runs():
    code = "import sys\nfor line in sys.stdin:\n    print('got ' + line.strip(), flush=True)\n"
    w = worker(code, command_filter=">>")
    w.Run()
    seen = []
    for i in range(20):
        w.SendMsg("m%d\n" % i)
        wait_until(lambda: seen.extend(w.GetStdOut()) or len(seen) > i)
    assert seen == ["got >> m%d\n" % i for i in range(20)]
    w.SubProcess.stdin.close()
    assert finished(w) == []
    w.SubProcess.wait(10)


def test_a_program_that_cannot_start_raises_and_keeps_status_run(tmp_path):
    w = TaskpipeClass(1, str(tmp_path / "no such program"), "")
    with pytest.raises(FileNotFoundError):
        w.Run()
    assert w.Status is WorkStatus.Run
    assert not hasattr(w, "SubProcess") and not hasattr(w, "ReadThread")


def test_a_program_path_with_spaces_is_one_argument(tmp_path):
    folder = tmp_path / "my tools"
    folder.mkdir()
    program = folder / "run python"
    program.write_text('#!/bin/sh\nexec "%s" "$@"\n' % PY)
    program.chmod(program.stat().st_mode | stat.S_IEXEC)
    if os.name == "nt":
        pytest.skip("shell script launcher is POSIX only")
    w = TaskpipeClass(1, str(program), "-c \"print('spaced ok')\"", "", "")
    w.Run()
    assert finished(w) == ["spaced ok\n"]


def test_a_stray_byte_does_not_kill_the_reader():
    w = worker("import sys; sys.stdout.buffer.write(b'bad \\xff\\xfe byte\\n'); sys.stdout.buffer.write(b'after\\n')")
    w.Run()
    lines = finished(w)
    assert len(lines) == 2 and lines[0].startswith("bad ") and "\ufffd" in lines[0]
    assert lines[1] == "after\n"


def test_a_second_run_replaces_the_process_attributes_and_the_first_reader_goes_on():
    w = worker("import sys\nfor line in sys.stdin:\n    print(line.strip() + ' [Log]', flush=True)\n")
    w.Run()
    first_process, first_queue = w.SubProcess, w.SubProcessOutputQueue
    w.Run()
    assert w.SubProcess is not first_process and w.SubProcessOutputQueue is not first_queue
    first_process.stdin.write("C old\n")
    first_process.stdin.flush()
    w.SendMsg("new\n")
    wait_until(lambda: len(w.GetLog()) == 2)
    assert sorted(w.GetLog()) == ["C new [Log]\n", "C old [Log]\n"]
    assert first_queue.get(timeout=10) == "C old [Log]\n"
    assert w.GetStdOut() == ["C new [Log]\n"]
    first_process.stdin.close()
    w.SubProcess.stdin.close()
    first_process.wait(10)
    w.SubProcess.wait(10)


def test_an_error_in_the_reader_ends_only_the_reader(monkeypatch):
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: errors.append(args.exc_type))
    w = worker("print('x')", log_filter=5)
    w.Run()
    wait_until(lambda: not w.ReadThread.is_alive())
    assert errors == [TypeError]
    assert w.GetStdOut() == [] and not w.SubProcess.stdout.closed
    w.SubProcess.stdout.close()
    w.SubProcess.wait(10)


def test_overrides_and_patched_globals_take_effect(monkeypatch):
    class Tagged(TaskpipeClass):
        def LiveOutput(self, out, queue):
            for line in out:
                queue.put("tagged " + line)
            out.close()

    w = Tagged(1, PY, "-c \"print('hi')\"")
    w.Run()
    assert finished(w) == ["tagged hi\n"]

    started = []

    class FakeSubprocess:
        PIPE = object()

        @staticmethod
        def Popen(args, **kwargs):
            started.append((args, kwargs))
            return type("P", (), {"stdout": io.StringIO("fake\n")})()

    monkeypatch.setattr(Taskpipe, "subprocess", FakeSubprocess)
    w = TaskpipeClass(1, "/opt/some tool/prog", "-x 'a b'")
    w.Run()
    assert finished(w) == ["fake\n"]
    args, kwargs = started[0]
    if os.name != "nt":
        assert args == ["/opt/some tool/prog", "-x", "a b"]
    assert kwargs == {"stdin": FakeSubprocess.PIPE, "stdout": FakeSubprocess.PIPE, "bufsize": 1,
                      "text": True, "shell": False, "errors": "replace"}


def test_hot_paths_leak_nothing():
    w = TaskpipeClass(1, PY, "", "[Log]", "C")
    w.SubProcessOutputQueue = queue.Queue()
    w.SubProcess = type("P", (), {"stdin": io.StringIO()})()
    lines = "a [Log]\nb\n" * 2

    def action():
        w.GetStdOut()
        w.SendMsg("x\n")
        w.SubProcess.stdin.seek(0)
        w.LiveOutput(io.StringIO(lines), w.SubProcessOutputQueue)
        del w.Log[:]

    assert_flat(action, repeat=100_000)
