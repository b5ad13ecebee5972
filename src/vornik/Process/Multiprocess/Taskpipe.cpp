// Taskpipe: a worker that runs one child with piped standard input and output, copies the
// child's lines into a queue on a daemon reader thread (marked lines also into a log list)
// and sends the child prefixed messages.
#include <vornik/platform.hpp>
#include <vornik/text.hpp>

namespace {

const char* const WaitingCode = "\nimport sys\nfor line in sys.stdin:\n    pass\n";

// class TaskpipeClass ------------------------------------------------------------------

py::object TaskpipeClass__init__(vn::Frame& f) {
    py::handle self = f.self();
    self.attr(VN_ID("cpuID")) = f[1];
    self.attr(VN_ID("ExcutePath")) = f[2];
    self.attr(VN_ID("Command")) = f[3];
    self.attr(VN_ID("LogFilter")) = f[4];
    self.attr(VN_ID("CommandFilter")) = f[5];
    self.attr(VN_ID("Log")) = py::list();
    self.attr(VN_ID("Status")) = f.global("WorkStatus").attr("Wait");
    return py::none();
}

py::object TaskpipeClass_Run(vn::Frame& f) {
    py::handle self = f.self();
    self.attr("Status") = f.global("WorkStatus").attr("Run");
    py::object subprocess = f.global("subprocess");
    // The program path is one argument, never split; the command is its arguments.
    py::object args = vn::platform::program_args(self.attr("ExcutePath"), self.attr("Command"));
    using namespace pybind11::literals;
    py::object process = subprocess.attr("Popen")(
        args, "stdin"_a = subprocess.attr("PIPE"), "stdout"_a = subprocess.attr("PIPE"),
        "bufsize"_a = 1, "text"_a = true, "shell"_a = false, "errors"_a = "replace");
    self.attr("SubProcess") = process;
    py::object queue = f.global("Queue")();
    self.attr("SubProcessOutputQueue") = queue;
    py::object thread = f.global("Thread")("target"_a = self.attr("LiveOutput"),
                                           "args"_a = py::make_tuple(process.attr("stdout"), queue));
    self.attr("ReadThread") = thread;
    thread.attr("daemon") = true;
    thread.attr("start")();
    return py::none();
}

// The reader loop: every line into the queue, marked lines also into Log, until the end.
py::object TaskpipeClass_LiveOutput(vn::Frame& f) {
    py::handle self = f.self(), out = f[1], queue = f[2];
    py::object readline = out.attr(VN_ID("readline"));
    static PyObject* empty = vn::intern("");
    for (;;) {
        py::object line = vn::steal(PyObject_CallNoArgs(readline.ptr()));
        int ended = PyUnicode_CheckExact(line.ptr())
                        ? PyUnicode_GET_LENGTH(line.ptr()) == 0
                        : PyObject_RichCompareBool(line.ptr(), empty, Py_EQ);
        if (ended < 0) vn::raise_current();
        if (ended) break;
        py::object filter = self.attr(VN_ID("LogFilter"));
        int marked = PySequence_Contains(line.ptr(), filter.ptr());
        if (marked < 0) vn::raise_current();
        if (marked) self.attr(VN_ID("Log")).attr(VN_ID("append"))(line);
        vn::put(queue, line);
    }
    out.attr(VN_ID("close"))();
    return py::none();
}

py::object TaskpipeClass_GetLog(vn::Frame& f) { return f.self().attr(VN_ID("Log")); }

py::object TaskpipeClass_GetStdOut(vn::Frame& f) {
    return vn::drain(f.self().attr(VN_ID("SubProcessOutputQueue")), f, VN_ID("Empty"));
}

py::object TaskpipeClass_SendMsg(vn::Frame& f) {
    py::handle self = f.self();
    static PyObject* space = vn::intern(" ");
    py::object message = vn::concat(vn::concat(vn::text(self.attr(VN_ID("CommandFilter"))), space),
                                    vn::text(f[1]));
    py::object stdin_ = self.attr(VN_ID("SubProcess")).attr(VN_ID("stdin"));
    stdin_.attr(VN_ID("write"))(message);
    stdin_.attr(VN_ID("flush"))();
    return py::none();
}

void TaskpipeClass(vn::ClassBody& c) {
    c.def("__init__", {"self", "cpuID", "ExcutePath", "Command", "LogFilter", "CommandFilter"},
          TaskpipeClass__init__,
          py::make_tuple(c["DefaultLogFilter"], c["DefaultCommandFilter"]));
    c.def("Run", {"self"}, TaskpipeClass_Run);
    c.def("LiveOutput", {"self", "out", "queue"}, TaskpipeClass_LiveOutput);
    c.def("GetLog", {"self"}, TaskpipeClass_GetLog);
    c.def("GetStdOut", {"self"}, TaskpipeClass_GetStdOut);
    c.def("SendMsg", {"self", "Msg"}, TaskpipeClass_SendMsg);
}

// module -------------------------------------------------------------------------------

void Taskpipe(vn::Module& m) {
    m.import("subprocess");
    m.from_import("queue", {"Queue", "Empty"});
    m.from_import("threading", {"Thread"});
    m.from_import("Data.Enums", {"WorkStatus"}, 3);
    m.from_import("Data.Static", {"DefaultCommandFilter", "DefaultLogFilter"}, 3);
    m.set("WaitingCode", py::str(WaitingCode));
    m.cls("TaskpipeClass", {}, TaskpipeClass,
          "Runs one child with piped input and output; its lines are read on a daemon thread.");
}

}  // namespace

VN_MODULE(Taskpipe, Taskpipe, "A worker that runs one child process and exchanges lines with it.")
