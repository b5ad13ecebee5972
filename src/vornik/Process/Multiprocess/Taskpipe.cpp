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
    // The program path is one argument, never split; the command is its arguments.
    py::object args = vn::platform::program_args(self.attr("ExcutePath"), self.attr("Command"));
    py::object process = vn::platform::start_child(f.global("subprocess"), args, true, false);
    self.attr("SubProcess") = process;
    py::object queue = f.global("Queue")();
    self.attr("SubProcessOutputQueue") = queue;
    vn::platform::start_reader(f, self, py::make_tuple(process.attr("stdout"), queue));
    return py::none();
}

// The reader loop: every line into the queue, marked lines also into Log, until the end.
py::object TaskpipeClass_LiveOutput(vn::Frame& f) {
    py::handle self = f.self(), out = f[1], queue = f[2];
    vn::read_lines(self, out, [&](py::handle line) {
        // LogFilter is read afresh for every line: a change takes effect from the next one.
        if (vn::contains(line, self.attr(VN_ID("LogFilter"))))
            vn::call_method(self.attr(VN_ID("Log")), VN_ID("append"), line);
        vn::put(queue, line);
    });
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
    vn::call_method(stdin_, VN_ID("write"), message);
    vn::call_method(stdin_, VN_ID("flush"));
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
