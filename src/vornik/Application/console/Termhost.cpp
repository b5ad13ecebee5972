// Termhost: a console on a child Python interpreter. The console writes a boot script that
// imports the required modules and a command class, runs it in a child, and exchanges lines
// with the child's command object: commands go to its standard input, its output lines come
// back through a daemon reader thread into an output queue and (marked lines) a log queue.
#include <vornik/platform.hpp>
#include <vornik/text.hpp>

namespace {

using namespace pybind11::literals;

// a, b = value, as the interpreter unpacks it (and with its error wording).
std::pair<py::object, py::object> unpack2(py::handle value) {
    PyObject* v = value.ptr();
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && PySequence_Fast_GET_SIZE(v) == 2)
        return {vn::borrow(PySequence_Fast_GET_ITEM(v, 0)), vn::borrow(PySequence_Fast_GET_ITEM(v, 1))};
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            vn::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        vn::raise_current();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) vn::raise_current();
            vn::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        vn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) vn::raise_current();
    return {std::move(items[0]), std::move(items[1])};
}

bool is_true(PyObject* result) {
    py::object owned = vn::steal(result);
    int truth = PyObject_IsTrue(owned.ptr());
    if (truth < 0) vn::raise_current();
    return truth;
}

// `value in container`, by the host's rules.
bool contains(py::handle container, py::handle value) {
    int found = PySequence_Contains(container.ptr(), value.ptr());
    if (found < 0) vn::raise_current();
    return found;
}

py::object empty_pair() {
    static PyObject* empty = vn::intern("");
    return py::make_tuple(py::handle(empty), py::handle(empty));
}

// The rules a module file's path follows: Windows form (backslashes only) by Windows rules
// on every host, so that written Windows paths give the same results everywhere; any other
// path by the host's rules, so that real module files give working search paths.
struct PathForm {
    py::object path;  // the os.path of the form
    py::object sep;
};

PathForm path_form(const vn::Frame& f, py::handle file) {
    static PyObject* backslash = vn::intern("\\");
    if (vn::platform::windows_form(file))
        return {vn::platform::path_module(file), py::reinterpret_borrow<py::object>(backslash)};
    py::object os = f.global(VN_ID("os"));
    return {os.attr(VN_ID("path")), os.attr(VN_ID("sep"))};
}

// class TermhostClass ------------------------------------------------------------------

py::object TermhostClass__init__(vn::Frame& f) {
    py::handle self = f.self();
    self.attr(VN_ID("Process")) = py::none();
    self.attr(VN_ID("ProcessOutputQueue")) = f.global(VN_ID("Queue"))();
    self.attr(VN_ID("ProcessLogQueue")) = f.global(VN_ID("Queue"))();
    self.attr(VN_ID("CommandFilter")) = py::str("");
    self.attr(VN_ID("LogFilter")) = py::str("[Console Log]");
    self.attr(VN_ID("InitializeCommand")) = py::str("");
    return py::none();
}

// Removes a finished child's script; a file already gone (or held open elsewhere) is left be.
py::object RemoveScript(vn::Frame& f) {
    try {
        f.global(VN_ID("os")).attr(VN_ID("remove"))(f[0]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return py::none();
}

// The body of the script's waiter thread: once the child has ended its script goes, and the
// exit-time removal registered for it is dropped.
py::object RemoveScriptWhenEnded(vn::Frame& f) {
    py::handle process = f[0], remove = f[1];
    process.attr("wait")();
    remove();
    py::module_::import("atexit").attr("unregister")(remove);
    return py::none();
}

// The child reads its script only after it has started, so the file may go only once the
// child has ended: a daemon waiter removes it then, and an exit handler removes whatever is
// left when the host exits before its children do. Neither ever blocks the caller.
void remove_script_later(const vn::Frame& f, py::handle process, py::handle path) {
    py::dict globals = f.globals();
    py::object remove = vn::make_function(globals, "RemoveScript", "TermhostClass.Boot.<locals>.RemoveScript",
                                          {"path"}, RemoveScript);
    py::object waiter = vn::make_function(globals, "RemoveScriptWhenEnded",
                                          "TermhostClass.Boot.<locals>.RemoveScriptWhenEnded",
                                          {"process", "remove"}, RemoveScriptWhenEnded);
    // One callable per script, so that unregistering it drops this script's handler only.
    py::object removal = py::module_::import("functools").attr("partial")(remove, path);
    py::module_::import("atexit").attr("register")(removal);
    py::object thread = py::module_::import("threading").attr("Thread")(
        "target"_a = waiter, "args"_a = py::make_tuple(process, removal),
        "name"_a = "Termhost script removal", "daemon"_a = true);
    thread.attr("start")();
}

py::object TermhostClass_Boot(vn::Frame& f) {
    py::handle self = f.self(), ExecutePath = f[1], RequireModules = f[2], CommandClass = f[3];
    self.attr("CommandFilter") = f[4];
    py::object InitCode = self.attr("BuildInitializeCode")(RequireModules, CommandClass);

    py::object os = f.global("os");
    py::tuple made = f.global("tempfile").attr("mkstemp")();
    py::object fd = made[0], fpath = made[1];
    try {
        py::object data = InitCode.attr("encode")("utf-8");
        // A regular file takes the whole script in one write; the loop only guards the rare
        // short write, so the child never starts on a partial script.
        for (;;) {
            Py_ssize_t size = PyObject_Length(data.ptr());
            if (size < 0) vn::raise_current();
            Py_ssize_t written = os.attr("write")(fd, data).cast<Py_ssize_t>();
            if (written >= size) break;
            data = vn::steal(PySequence_GetSlice(data.ptr(), written, size));
        }
    } catch (...) {
        os.attr("close")(fd);
        os.attr("remove")(fpath);
        throw;
    }
    os.attr("close")(fd);

    static PyObject* empty = vn::intern("");
    int launcher = PyObject_RichCompareBool(ExecutePath.ptr(), empty, Py_EQ);
    if (launcher < 0) vn::raise_current();
    py::object Execute = launcher ? vn::platform::launcher() : vn::borrow(ExecutePath.ptr());

    py::object subprocess = f.global("subprocess");
    py::object process;
    try {
        // [interpreter, script]: neither is split, so paths with spaces work.
        py::list args;
        args.append(vn::text(Execute));
        args.append(vn::text(fpath));
        process = subprocess.attr("Popen")(
            args,
            "stdin"_a = subprocess.attr("PIPE"), "stdout"_a = subprocess.attr("PIPE"), "text"_a = true,
            "shell"_a = false, "env"_a = vn::platform::unbuffered_environment(), "errors"_a = "replace");
    } catch (...) {
        // No child will ever read the script.
        os.attr("remove")(fpath);
        throw;
    }
    self.attr("Process") = process;
    remove_script_later(f, process, fpath);

    py::object thread = f.global("Thread")("target"_a = self.attr("LiveOutput"),
                                           "args"_a = py::make_tuple(process.attr("stdout")));
    self.attr("ReadThread") = thread;
    thread.attr("daemon") = true;
    thread.attr("start")();
    return py::none();
}

// The reader loop: every line into the output queue, marked lines first into the log queue.
py::object TermhostClass_LiveOutput(vn::Frame& f) {
    py::handle self = f.self(), out = f[1];
    py::object readline = out.attr(VN_ID("readline"));
    static PyObject* empty = vn::intern("");
    for (;;) {
        py::object line = vn::steal(PyObject_CallNoArgs(readline.ptr()));
        int ended = PyUnicode_CheckExact(line.ptr())
                        ? PyUnicode_GET_LENGTH(line.ptr()) == 0
                        : PyObject_RichCompareBool(line.ptr(), empty, Py_EQ);
        if (ended < 0) vn::raise_current();
        if (ended) break;
        if (contains(line, self.attr(VN_ID("LogFilter")))) vn::put(self.attr(VN_ID("ProcessLogQueue")), line);
        vn::put(self.attr(VN_ID("ProcessOutputQueue")), line);
    }
    out.attr(VN_ID("close"))();
    return py::none();
}

py::object drained(vn::Frame& f, py::handle queue_name) {
    py::list lines = vn::drain(f.self().attr(queue_name), f, VN_ID("Empty"));
    if (PyList_GET_SIZE(lines.ptr()) == 0) return py::none();
    return std::move(lines);
}

py::object TermhostClass_GetProcessOutput(vn::Frame& f) { return drained(f, VN_ID("ProcessOutputQueue")); }

py::object TermhostClass_GetProcessLog(vn::Frame& f) { return drained(f, VN_ID("ProcessLogQueue")); }

py::object TermhostClass_SendMsg(vn::Frame& f) {
    py::object process = f.self().attr(VN_ID("Process"));
    if (process.attr(VN_ID("poll"))().is_none()) {
        py::object stdin_ = process.attr(VN_ID("stdin"));
        stdin_.attr(VN_ID("write"))(f[1]);
        stdin_.attr(VN_ID("flush"))();
    } else {
        f.print("[Error]");
        f.print("    - The sub process is not running");
    }
    return py::none();
}

py::object TermhostClass_SendCommand(vn::Frame& f) {
    py::handle self = f.self();
    static PyObject* space = vn::intern(" ");
    py::object command = vn::concat(vn::concat(vn::text(self.attr(VN_ID("CommandFilter"))), space), vn::text(f[1]));
    self.attr(VN_ID("SendMsg"))(command);
    return py::none();
}

py::object TermhostClass_BuildModuleImportCode(vn::Frame& f) {
    py::handle Module = f[1];
    if (!is_true(PyObject_CallOneArg(f.global(VN_ID("inspect")).attr(VN_ID("ismodule")).ptr(), Module.ptr())))
        return empty_pair();
    static PyObject* dot = vn::intern(".");
    py::object name = Module.attr(VN_ID("__name__"));
    py::object split = name.attr(VN_ID("split"))(py::handle(dot));
    py::object file = Module.attr(VN_ID("__file__"));
    PathForm form = path_form(f, file);
    py::object directory = form.path.attr(VN_ID("dirname"))(file);
    py::object PathSplit = directory.attr(VN_ID("split"))(form.sep);

    Py_ssize_t parts = PyObject_Length(split.ptr());
    if (parts < 0) vn::raise_current();
    if (parts <= 1) {
        static PyObject* import_ = vn::intern("import ");
        return py::make_tuple(vn::concat(import_, vn::text(name)), directory);
    }
    py::object RootModule = split[py::int_(0)];
    py::object ModuleHeirachy = py::reinterpret_borrow<py::object>(dot).attr(VN_ID("join"))(
        vn::steal(PySequence_GetSlice(split.ptr(), 0, parts - 1)));
    py::object ImportModule = split[py::int_(parts - 1)];
    static PyObject* from_ = vn::intern("from ");
    static PyObject* import_ = vn::intern(" import ");
    py::object ResultImportCode = vn::concat(vn::concat(vn::concat(from_, ModuleHeirachy), import_), ImportModule);
    Py_ssize_t index = PathSplit.attr(VN_ID("index"))(RootModule).cast<Py_ssize_t>();
    py::object ResultPath = form.sep.attr(VN_ID("join"))(vn::steal(PySequence_GetSlice(PathSplit.ptr(), 0, index)));
    // A package right under a POSIX root: the root itself, not "" (which would mean the
    // child's working folder). A Windows drive keeps its written form ("D:").
    if (index == 1 && PyObject_Length(ResultPath.ptr()) == 0 && !vn::platform::windows_form(file))
        ResultPath = form.sep;
    return py::make_tuple(ResultImportCode, ResultPath);
}

py::object TermhostClass_BuildClassImportCode(vn::Frame& f) {
    py::handle self = f.self(), Class = f[1];
    if (!is_true(PyObject_CallOneArg(f.global(VN_ID("inspect")).attr(VN_ID("isclass")).ptr(), Class.ptr())))
        return empty_pair();
    py::object ModuleReference = vn::steal(PyObject_GetItem(
        f.global(VN_ID("sys")).attr(VN_ID("modules")).ptr(), Class.attr(VN_ID("__module__")).ptr()));
    py::object ResultPath = unpack2(self.attr(VN_ID("BuildModuleImportCode"))(ModuleReference)).second;
    static PyObject* from_ = vn::intern("from ");
    static PyObject* import_ = vn::intern(" import ");
    py::object ResultImportCode = vn::concat(
        vn::concat(vn::concat(from_, vn::text(ModuleReference.attr(VN_ID("__name__")))), import_),
        vn::text(Class.attr(VN_ID("__name__"))));
    return py::make_tuple(ResultImportCode, ResultPath);
}

py::object TermhostClass_BuildImportCode(vn::Frame& f) {
    py::handle self = f.self(), RequireModules = f[1], CommandClass = f[2];
    py::list PathList;
    static PyObject* newline = vn::intern("\n");
    py::list lines;  // the import lines, each followed by "\n" when joined
    auto add = [&](py::handle pair) {
        auto [ImportCodeTemp, Path] = unpack2(pair);
        lines.append(vn::concat(ImportCodeTemp, newline));
        if (!contains(PathList, Path)) PathList.append(Path);
    };
    py::object iterator = vn::steal(PyObject_GetIter(RequireModules.ptr()));
    py::object ismodule = f.global(VN_ID("inspect")).attr(VN_ID("ismodule"));
    py::object build_module = self.attr(VN_ID("BuildModuleImportCode"));
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
        py::object Module = py::reinterpret_steal<py::object>(item);
        if (is_true(PyObject_CallOneArg(ismodule.ptr(), Module.ptr())))
            add(build_module(Module));
    }
    if (PyErr_Occurred()) vn::raise_current();
    if (contains(CommandClass.attr(VN_ID("__bases__")), f.global(VN_ID("CommandBaseClass"))))
        add(self.attr(VN_ID("BuildClassImportCode"))(CommandClass));
    static PyObject* empty = vn::intern("");
    py::object ImportCode = vn::steal(PyUnicode_Join(empty, lines.ptr()));
    return py::make_tuple(PathList, ImportCode);
}

py::object TermhostClass_BuildInitializeCode(vn::Frame& f) {
    py::handle self = f.self(), CommandClass = f[2];
    auto [RequirePath, ImportCode] = unpack2(self.attr(VN_ID("BuildImportCode"))(f[1], CommandClass));
    static PyObject* head = vn::intern("\nimport sys\nsys.path += ");
    static PyObject* newline = vn::intern("\n");
    static PyObject* create = vn::intern("\nCommandIns = ");
    static PyObject* loop = vn::intern(
        "()\ntry:\n    for line in sys.stdin:\n        CommandIns.Read(line)\nexcept KeyboardInterrupt:\n"
        "    print('    - Process terminated')\n    exit()\n");
    static PyObject* empty = vn::intern("");
    py::list pieces;
    pieces.append(py::handle(head));
    pieces.append(vn::text(RequirePath));
    pieces.append(py::handle(newline));
    pieces.append(ImportCode);
    pieces.append(py::handle(create));
    pieces.append(vn::text(CommandClass.attr(VN_ID("__name__"))));
    pieces.append(py::handle(loop));
    return vn::steal(PyUnicode_Join(empty, pieces.ptr()));
}

void TermhostClass(vn::ClassBody& c) {
    c.def("__init__", {"self"}, TermhostClass__init__);
    c.def("Boot", {"self", "ExecutePath", "RequireModules", "CommandClass", "CommandFilter"}, TermhostClass_Boot,
          py::make_tuple(">>"));
    c.def("LiveOutput", {"self", "out"}, TermhostClass_LiveOutput);
    c.def("GetProcessOutput", {"self"}, TermhostClass_GetProcessOutput);
    c.def("GetProcessLog", {"self"}, TermhostClass_GetProcessLog);
    c.def("SendMsg", {"self", "Msg"}, TermhostClass_SendMsg);
    c.def("SendCommand", {"self", "Cmd"}, TermhostClass_SendCommand);
    c.def("BuildModuleImportCode", {"self", "Module"}, TermhostClass_BuildModuleImportCode);
    c.def("BuildClassImportCode", {"self", "Class"}, TermhostClass_BuildClassImportCode);
    c.def("BuildImportCode", vn::Signature{"self", "RequireModules", "CommandClass"}.list("RequireModules"),
          TermhostClass_BuildImportCode);
    c.def("BuildInitializeCode", vn::Signature{"self", "RequireModules", "CommandClass"}.list("RequireModules"),
          TermhostClass_BuildInitializeCode);
}

// module -------------------------------------------------------------------------------

void Termhost(vn::Module& m) {
    m.import("os");
    m.import("sys");
    m.import("inspect");
    m.import("tempfile");
    m.import("subprocess");
    m.from_import("threading", {"Thread"});
    m.from_import("queue", {"Queue", "Empty"});
    m.from_import("CommandBase", {"CommandBaseClass"}, 1);
    m.cls("TermhostClass", {}, TermhostClass,
          "A console on a child Python interpreter that runs one command object.");
}

}  // namespace

VN_MODULE(Termhost, Termhost, "A console that runs a command object in a child Python interpreter.")
