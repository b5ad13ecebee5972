"""The console against the plain-Python way: command round trips, and boot script generation.

Round trips: SendCommand, the child's Read prints one line, GetProcessOutput returns it; the
caller polls without sleeping. Measured against a raw pipe ping-pong between the same two
interpreters (write a line, flush, readline) and against a plain-Python console. Generation:
BuildInitializeCode for 200 modules against the same generation written in Python.
Ratios are plain-Python time divided by native time, from one run."""
import inspect
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import types
from queue import Empty

from common import ROOT, report, timed

import src.vornik.Application.console.CommandBase as CommandBase
from src.vornik.Application.console.CommandBase import CommandBaseClass
from src.vornik.Application.console.Termhost import TermhostClass

ROUND_TRIPS = 5_000
MODULES = 200

COMMAND_MODULE = '''
from src.vornik.Application.console.CommandBase import CommandBaseClass


class EchoCommand(CommandBaseClass):
    def Read(self, line):
        print(line, end="")
'''

PING_PONG = "import sys\nfor line in sys.stdin:\n    print(line, end='')\n"


def echo_command():
    """A command class in a package of its own, importable by the host and by the children."""
    folder = tempfile.mkdtemp(prefix="bench_termhost_")
    package = os.path.join(folder, "benchcmds")
    os.mkdir(package)
    open(os.path.join(package, "__init__.py"), "w").close()
    with open(os.path.join(package, "Echo.py"), "w") as f:
        f.write(COMMAND_MODULE)
    sys.path.insert(0, folder)
    from benchcmds.Echo import EchoCommand
    return EchoCommand


class PlainConsole(TermhostClass):
    """The console's process control as plain Python writes it: a Popen with a reader thread
    and Queues drained with get_nowait (script generation is inherited, it is not timed here)."""

    def Boot(self, ExecutePath, RequireModules, CommandClass, CommandFilter=">>"):
        self.CommandFilter = CommandFilter
        InitCode = self.BuildInitializeCode(RequireModules, CommandClass)
        f, fpath = tempfile.mkstemp()
        os.write(f, InitCode.encode("utf-8"))
        os.close(f)
        self.ScriptPath = fpath
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        self.Process = subprocess.Popen([ExecutePath, fpath], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, shell=False, env=env, errors="replace")
        self.ReadThread = threading.Thread(target=self.LiveOutput, args=(self.Process.stdout,))
        self.ReadThread.daemon = True
        self.ReadThread.start()

    def LiveOutput(self, out):
        while True:
            line = out.readline()
            if line == "":
                break
            if self.LogFilter in line:
                self.ProcessLogQueue.put(line)
            self.ProcessOutputQueue.put(line)
        out.close()

    def GetProcessOutput(self):
        lines = []
        while True:
            try:
                lines.append(self.ProcessOutputQueue.get_nowait())
            except Empty:
                break
        return lines or None

    def SendMsg(self, Msg):
        if self.Process.poll() is None:
            self.Process.stdin.write(Msg)
            self.Process.stdin.flush()
        else:
            print("[Error]")
            print("    - The sub process is not running")

    def SendCommand(self, Cmd):
        self.SendMsg(format(self.CommandFilter) + " " + format(Cmd))


def busy(console):
    while True:
        lines = console.GetProcessOutput()
        if lines:
            return lines


def polite(console):
    while True:
        lines = console.GetProcessOutput()
        if lines:
            return lines
        time.sleep(0)


def report_us(title, plain_seconds, native_seconds):
    """report() for times of microseconds."""
    print("%-52s plain %8.2f us  native %8.2f us  ratio %6.2fx"
          % (title, plain_seconds * 1e6, native_seconds * 1e6, plain_seconds / native_seconds))


def median(times):
    ordered = sorted(times)
    return ordered[len(ordered) // 2]


def console_round_trips(cls, command, poll, count=ROUND_TRIPS):
    """The seconds each of `count` round trips took on a console of class `cls`, polled by `poll`."""
    console = cls()
    console.Boot(sys.executable, [CommandBase], command)
    clock = time.perf_counter
    times = []
    try:
        console.SendCommand("warm\n")
        assert poll(console) == [">> warm\n"]
        for i in range(count):
            start = clock()
            console.SendCommand("c%d\n" % i)
            lines = poll(console)
            times.append(clock() - start)
            assert lines == [">> c%d\n" % i], lines
    finally:
        console.Process.stdin.close()
        console.Process.wait()
    return times


def raw_ping_pong(count=ROUND_TRIPS):
    """The seconds each of `count` line round trips over a bare pipe to the same interpreter took."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    child = subprocess.Popen([sys.executable, "-c", PING_PONG], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        child.stdin.write(">> warm\n")
        child.stdin.flush()
        assert child.stdout.readline() == ">> warm\n"
        clock = time.perf_counter
        times = []
        for i in range(count):
            start = clock()
            child.stdin.write(">> c%d\n" % i)
            child.stdin.flush()
            line = child.stdout.readline()
            times.append(clock() - start)
            assert line == ">> c%d\n" % i
    finally:
        child.stdin.close()
        child.wait()
    return times


def plain_build_module_import_code(Module):
    ResultImportCode = ""
    ResultPath = ""
    if not inspect.ismodule(Module):
        return ResultImportCode, ResultPath
    split = Module.__name__.split(".")
    PathSplit = os.path.dirname(Module.__file__).split(os.sep)
    if len(split) > 1:
        RootModule = split[0]
        ModuleHeirachy = ".".join(split[:-1])
        ImportModule = split[-1]
        ResultImportCode = "from " + ModuleHeirachy + " import " + ImportModule
        ResultPath = os.sep.join(PathSplit[:PathSplit.index(RootModule)])
    else:
        ResultImportCode = "import " + format(Module.__name__)
        ResultPath = os.path.dirname(Module.__file__)
    return ResultImportCode, ResultPath


def plain_build_class_import_code(Class):
    if not inspect.isclass(Class):
        return "", ""
    ModuleReference = sys.modules[Class.__module__]
    _, ResultPath = plain_build_module_import_code(ModuleReference)
    return "from " + format(ModuleReference.__name__) + " import " + format(Class.__name__), ResultPath


def plain_build_initialize_code(RequireModules, CommandClass):
    PathList = []
    ImportCode = ""
    for Module in RequireModules:
        if inspect.ismodule(Module):
            ImportCodeTemp, Path = plain_build_module_import_code(Module)
            ImportCode += ImportCodeTemp + "\n"
            if Path not in PathList:
                PathList.append(Path)
    if CommandBaseClass in CommandClass.__bases__:
        ImportCodeTemp, Path = plain_build_class_import_code(CommandClass)
        ImportCode += ImportCodeTemp + "\n"
        if Path not in PathList:
            PathList.append(Path)
    return ("\nimport sys\nsys.path += " + format(PathList) + "\n" + ImportCode + "\nCommandIns = "
            + format(CommandClass.__name__) + "()\ntry:\n    for line in sys.stdin:\n        CommandIns.Read(line)\n"
            "except KeyboardInterrupt:\n    print('    - Process terminated')\n    exit()\n")


def generation_inputs():
    modules = []
    for i in range(MODULES):
        if i % 4 == 0:
            module = types.ModuleType("tool%d" % i)
            module.__file__ = os.path.join(os.sep, "studio", "lib%d" % (i % 10), "tool%d.py" % i)
        else:
            module = types.ModuleType("pkg%d.render.Jobs%d" % (i % 7, i))
            module.__file__ = os.path.join(os.sep, "studio", "work%d" % (i % 5), "pkg%d" % (i % 7), "render",
                                           "Jobs%d.py" % i)
        modules.append(module)
    command_module = types.ModuleType("pkgc.render.Commands")
    command_module.__file__ = os.path.join(os.sep, "studio", "work", "pkgc", "render", "Commands.py")
    sys.modules[command_module.__name__] = command_module
    command = type("RenderCommand", (CommandBaseClass,), {"__module__": command_module.__name__})
    return modules, command


def main():
    command = echo_command()
    raw = raw_ping_pong()
    plain = console_round_trips(PlainConsole, command, busy)
    native = console_round_trips(TermhostClass, command, busy)
    raw = min(raw, raw_ping_pong(), key=median)
    report("round trips, %d, busy polling (total)" % ROUND_TRIPS, sum(plain), sum(native))
    report_us("round trip, busy polling (median)", median(plain), median(native))
    print("    native console %.1f us, raw ping-pong %.1f us: %.2fx the raw round trip"
          % (median(native) * 1e6, median(raw) * 1e6, median(native) / median(raw)))

    modules, RenderCommand = generation_inputs()
    t = TermhostClass()
    assert t.BuildInitializeCode(modules, RenderCommand) == plain_build_initialize_code(modules, RenderCommand)
    repeat = 200
    plain_seconds, _ = timed(lambda: [plain_build_initialize_code(modules, RenderCommand) for _ in range(repeat)])
    native_seconds, _ = timed(lambda: [t.BuildInitializeCode(modules, RenderCommand) for _ in range(repeat)])
    report("BuildInitializeCode, %d modules, x%d" % (MODULES, repeat), plain_seconds, native_seconds)


if __name__ == "__main__":
    main()
