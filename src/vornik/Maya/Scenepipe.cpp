// Scenepipe: a subprocess worker whose child is the Python interpreter of an installed Maya,
// booted on a stand-alone script that echoes every line it receives.
#include <vornik/platform.hpp>
#include <vornik/text.hpp>

namespace {

const char* const BootUpCommand =
    "\nimport sys\nimport maya.standalone\nimport maya.mel as mel\nimport maya.cmds as cmds\n"
    "import orvel.internal.mayaTaskServer\n\nmaya.standalone.initialize( name='python' )\n"
    "cmds.upAxis(ax='z') # Sets the up axis to Z\n\nfor InputLine in sys.stdin:\n"
    "    print(InputLine)\n";

// class Scenepipe(TaskpipeClass) ----------------------------------------------------------

py::object Scenepipe__init__(vn::Frame& f) {
    py::handle version = f[2];
    py::object location = f.global("Path").attr("GetMayaPath")(version);
    int installed = PyObject_IsTrue(location.ptr());
    if (installed < 0) vn::raise_current();
    // Without an installation there is no interpreter to run: say which version is missing
    // rather than failing later on a path that was never there.
    if (!installed)
        vn::raise(PyExc_FileNotFoundError, "No installation of Maya %S was found", version.ptr());
    // A folder in Windows form is joined by Windows rules on any host.
    py::object join = vn::platform::windows_form(location)
                          ? py::module_::import("ntpath").attr("join")
                          : f.global("os").attr("path").attr("join");
    py::object program = join(location, "bin/mayapy.exe");
    f.super().attr("__init__")(f[1], program, py::str(""), f[3], f[4]);
    return py::none();
}

py::object Scenepipe_BootUp(vn::Frame& f) {
    py::handle self = f.self();
    py::object subprocess = f.global("subprocess");
    py::list args;
    args.append(vn::text(self.attr("ExcutePath")));
    args.append(py::str("-c"));
    args.append(vn::text(f.global("BootUpCommand")));
    // Unbuffered, so each echoed line reaches the queue while Maya runs, not when it exits.
    py::object process = vn::platform::start_child(subprocess, args, true, true);
    self.attr("SubProcess") = process;
    py::object queue = f.global("Queue")();
    self.attr("SubProcessOutputQueue") = queue;
    vn::platform::start_reader(f, self, py::make_tuple(process.attr("stdout"), queue));
    return py::none();
}

void Scenepipe(vn::ClassBody& c) {
    c.def("__init__", {"self", "cpuID", "MayaVersion", "LogFilter", "CommandFilter"},
          Scenepipe__init__);
    c.def("BootUp", {"self"}, Scenepipe_BootUp);
}

// module -------------------------------------------------------------------------------

void ScenepipeModule(vn::Module& m) {
    m.import("subprocess");
    m.from_import("queue", {"Queue", "Empty"});
    m.from_import("threading", {"Thread"});
    m.import("os");
    m.from_import("Process.Multiprocess.Taskpipe", {"TaskpipeClass"}, 2);
    m.from_import("File", {"Path"}, 2);
    m.set("BootUpCommand", py::str(BootUpCommand));
    m.cls("Scenepipe", {m["TaskpipeClass"]}, Scenepipe,
          "A worker running Maya's interpreter on a stand-alone script that echoes its input.");
}

}  // namespace

VN_MODULE(Scenepipe, ScenepipeModule, "The Maya worker: boots Maya's interpreter and talks to it by lines.")
