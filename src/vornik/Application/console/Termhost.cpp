// Termhost: a console on a child Python interpreter. The console writes a boot script that
// imports the required modules and a command class, runs it in a child, and exchanges lines
// with the child's command object: commands go to its standard input, its output lines come
// back through a daemon reader thread into an output queue and (marked lines) a log queue.
#include <vornik/platform.hpp>
#include <vornik/text.hpp>

#include <algorithm>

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

// ("", ""): what the builders give for an argument of the wrong kind.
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

// s.split(sep), done directly for a plain str.
py::object str_split(py::handle s, py::handle sep) {
    if (PyUnicode_CheckExact(s.ptr())) return vn::steal(PyUnicode_Split(s.ptr(), sep.ptr(), -1));
    return vn::steal(PyObject_CallMethodOneArg(s.ptr(), VN_ID("split").ptr(), sep.ptr()));
}

// sep.join(items)
py::object join(py::handle sep, py::handle items) {
    if (PyUnicode_CheckExact(sep.ptr())) return vn::steal(PyUnicode_Join(sep.ptr(), items.ptr()));
    return vn::steal(PyObject_CallMethodOneArg(sep.ptr(), VN_ID("join").ptr(), items.ptr()));
}

// items.index(value) of a list, with the list's own error.
Py_ssize_t list_index(py::handle items, py::handle value) {
    if (!PyList_CheckExact(items.ptr()))
        return vn::steal(PyObject_CallMethodOneArg(items.ptr(), VN_ID("index").ptr(), value.ptr())).cast<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        int equal = PyObject_RichCompareBool(PyList_GET_ITEM(items.ptr(), i), value.ptr(), Py_EQ);
        if (equal < 0) vn::raise_current();
        if (equal) return i;
    }
    vn::raise(PyExc_ValueError, "%R is not in list", value.ptr());
}

// Whether `function` is the standard module `name`'s own function (not one put in its place),
// so that what it does may be done here directly.
bool own_function(py::handle function, py::handle module, py::handle name) {
    if (!PyFunction_Check(function.ptr()) || !PyModule_Check(module.ptr())) return false;
    if (PyFunction_GET_GLOBALS(function.ptr()) != PyModule_GetDict(module.ptr())) return false;
    PyObject* actual = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), VN_ID("__name__").ptr());
    if (!actual) {
        if (PyErr_Occurred()) vn::raise_current();
        return false;
    }
    return actual == name.ptr() || (PyUnicode_Check(actual) && PyUnicode_Compare(actual, name.ptr()) == 0);
}

// inspect.ismodule(value) / inspect.isclass(value), through the late-bound `inspect`.
bool inspect_is(const vn::Frame& f, py::handle test, py::handle value, PyTypeObject* kind) {
    py::object inspect = f.global(VN_ID("inspect"));
    py::object function = vn::steal(PyObject_GetAttr(inspect.ptr(), test.ptr()));
    if (own_function(function, inspect, VN_ID("inspect"))) {
        int is = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(kind));
        if (is < 0) vn::raise_current();
        return is;
    }
    return vn::truth(vn::call(function, value));
}

bool ismodule(const vn::Frame& f, py::handle value) { return inspect_is(f, VN_ID("ismodule"), value, &PyModule_Type); }
bool isclass(const vn::Frame& f, py::handle value) { return inspect_is(f, VN_ID("isclass"), value, &PyType_Type); }

// What posixpath.dirname and (for a path that starts with a drive letter) ntpath.dirname give:
// the part before the last separator, trailing separators dropped unless that is all it is.
py::object dirname_of(py::handle path, Py_UCS4 sep, Py_ssize_t drive) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t cut = PyUnicode_FindChar(path.ptr(), sep, drive, length, -1) + 1;
    if (cut == 0) cut = drive;
    Py_ssize_t end = cut;
    while (end > drive && PyUnicode_READ_CHAR(path.ptr(), end - 1) == sep) --end;
    if (end == drive) end = cut;
    return vn::steal(PyUnicode_Substring(path.ptr(), 0, end));
}

// os.path.dirname(path) of the path's form. The path modules' own dirname is done here for
// plain strings, because it is most of the cost of generating a boot script; a dirname that
// somebody put in its place is called as it is.
py::object dirname(const PathForm& form, py::handle path) {
    py::object function = vn::steal(PyObject_GetAttr(form.path.ptr(), VN_ID("dirname").ptr()));
    if (PyUnicode_CheckExact(path.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
        if (own_function(function, form.path, VN_ID("posixpath"))) return dirname_of(path, '/', 0);
        // Drive-letter paths in backslashes only; UNC paths and the rest go to ntpath itself.
        if (own_function(function, form.path, VN_ID("ntpath")) && length >= 2 &&
            PyUnicode_READ_CHAR(path.ptr(), 1) == ':' && PyUnicode_READ_CHAR(path.ptr(), 0) != '\\' &&
            PyUnicode_READ_CHAR(path.ptr(), 0) != '/' && PyUnicode_FindChar(path.ptr(), '/', 0, length, 1) < 0)
            return dirname_of(path, '\\', 2);
    }
    return vn::steal(PyObject_CallOneArg(function.ptr(), path.ptr()));
}

// A run of characters of a str: the whole of it, or text[start:end].
struct Piece {
    PyObject* text;
    Py_ssize_t start, end;
};

Piece whole(py::handle text) { return {text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr())}; }

// The pieces joined into one new str (in the smallest kind that holds it, as str requires).
py::object build(std::initializer_list<Piece> pieces) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 127;
    for (const Piece& p : pieces) {
        length += p.end - p.start;
        if (PyUnicode_IS_ASCII(p.text)) continue;
        for (Py_ssize_t i = p.start; i < p.end; ++i) widest = std::max(widest, PyUnicode_READ_CHAR(p.text, i));
    }
    py::object result = vn::steal(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (const Piece& p : pieces) {
        if (PyUnicode_CopyCharacters(result.ptr(), at, p.text, p.start, p.end - p.start) < 0) vn::raise_current();
        at += p.end - p.start;
    }
    return result;
}

bool same_text(PyObject* a, Py_ssize_t at, PyObject* b, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i)
        if (PyUnicode_READ_CHAR(a, at + i) != PyUnicode_READ_CHAR(b, i)) return false;
    return true;
}

// The import line of a module, and the folder above its top-level package:
//   split = name.split(".");  PathSplit = directory.split(sep)
//   "import " + name, directory                                       (no dot)
//   "from " + ".".join(split[:-1]) + " import " + split[-1],
//   sep.join(PathSplit[:PathSplit.index(split[0])])                    (dotted)
// Returns the index of the top-level package among the folders (-1 without a dot).
// For plain strings the same is read off the two texts without making the lists.
Py_ssize_t import_line_and_root(py::handle name, py::handle directory, py::handle sep, py::object& line,
                                py::object& path) {
    static PyObject* import_ = vn::intern("import ");
    static PyObject* from_ = vn::intern("from ");
    static PyObject* between = vn::intern(" import ");
    PyObject* n = name.ptr();
    PyObject* d = directory.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(n);
    Py_ssize_t first = PyUnicode_FindChar(n, '.', 0, length, 1);
    if (first < 0) {
        line = build({whole(import_), whole(name)});
        path = vn::borrow(d);
        return -1;
    }
    Py_ssize_t last = PyUnicode_FindChar(n, '.', 0, length, -1);
    line = build({whole(from_), {n, 0, last}, whole(between), {n, last + 1, length}});
    Py_UCS4 separator = PyUnicode_READ_CHAR(sep.ptr(), 0);
    Py_ssize_t size = PyUnicode_GET_LENGTH(d);
    for (Py_ssize_t index = 0, start = 0;; ++index) {
        Py_ssize_t end = PyUnicode_FindChar(d, separator, start, size, 1);
        if (end < 0) end = size;
        if (end - start == first && same_text(d, start, n, first)) {
            path = index ? vn::steal(PyUnicode_Substring(d, 0, start - 1)) : vn::steal(PyUnicode_New(0, 0));
            return index;
        }
        if (end == size) break;
        start = end + 1;
    }
    py::object root = vn::steal(PyUnicode_Substring(n, 0, first));
    vn::raise(PyExc_ValueError, "%R is not in list", root.ptr());
}

// The same through the objects' own methods, for names and paths that are not plain str.
Py_ssize_t import_line_and_root_generic(py::handle name, py::handle directory, py::handle sep,
                                        py::object& line, py::object& path) {
    static PyObject* dot = vn::intern(".");
    py::object split = str_split(name, dot);
    py::object PathSplit = str_split(directory, sep);
    Py_ssize_t parts = PyObject_Length(split.ptr());
    if (parts < 0) vn::raise_current();
    if (parts <= 1) {
        static PyObject* import_ = vn::intern("import ");
        line = vn::concat(import_, vn::text(name));
        path = vn::borrow(directory.ptr());
        return -1;
    }
    py::object RootModule = vn::steal(PySequence_GetItem(split.ptr(), 0));
    py::object ModuleHeirachy = join(dot, vn::steal(PySequence_GetSlice(split.ptr(), 0, parts - 1)));
    py::object ImportModule = vn::steal(PySequence_GetItem(split.ptr(), parts - 1));
    static PyObject* from_ = vn::intern("from ");
    static PyObject* import_ = vn::intern(" import ");
    line = vn::concat(vn::concat(vn::concat(from_, ModuleHeirachy), import_), ImportModule);
    Py_ssize_t index = list_index(PathSplit, RootModule);
    path = join(sep, vn::steal(PySequence_GetSlice(PathSplit.ptr(), 0, index)));
    return index;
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
    } VN_PASS_THREAD_EXIT catch (...) {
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
        process = vn::platform::start_child(subprocess, args, false, true);
    } VN_PASS_THREAD_EXIT catch (...) {
        // No child will ever read the script.
        os.attr("remove")(fpath);
        throw;
    }
    self.attr("Process") = process;
    remove_script_later(f, process, fpath);

    vn::platform::start_reader(f, self, py::make_tuple(process.attr("stdout")));
    return py::none();
}

// The reader loop: every line into the output queue, marked lines first into the log queue.
py::object TermhostClass_LiveOutput(vn::Frame& f) {
    py::handle self = f.self(), out = f[1];
    vn::read_lines(self, out, [&](py::handle line) {
        if (vn::contains(line, self.attr(VN_ID("LogFilter")))) vn::put(self.attr(VN_ID("ProcessLogQueue")), line);
        vn::put(self.attr(VN_ID("ProcessOutputQueue")), line);
    });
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
    if (!ismodule(f, Module)) return empty_pair();
    py::object name = vn::steal(PyObject_GetAttr(Module.ptr(), VN_ID("__name__").ptr()));
    py::object file = vn::steal(PyObject_GetAttr(Module.ptr(), VN_ID("__file__").ptr()));
    PathForm form = path_form(f, file);
    py::object directory = dirname(form, file);
    py::object ResultImportCode, ResultPath;
    Py_ssize_t index = -1;
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_CheckExact(directory.ptr()) &&
        PyUnicode_CheckExact(form.sep.ptr()) && PyUnicode_GET_LENGTH(form.sep.ptr()) == 1)
        index = import_line_and_root(name, directory, form.sep, ResultImportCode, ResultPath);
    else
        index = import_line_and_root_generic(name, directory, form.sep, ResultImportCode, ResultPath);
    // A package right under a POSIX root: the root itself, not "" (which would mean the
    // child's working folder). A Windows drive keeps its written form ("D:").
    if (index == 1 && PyObject_Length(ResultPath.ptr()) == 0 && !vn::platform::windows_form(file))
        ResultPath = form.sep;
    return vn::steal(PyTuple_Pack(2, ResultImportCode.ptr(), ResultPath.ptr()));
}

py::object TermhostClass_BuildClassImportCode(vn::Frame& f) {
    py::handle self = f.self(), Class = f[1];
    if (!isclass(f, Class)) return empty_pair();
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
        if (!vn::contains(PathList, Path)) PathList.append(Path);
    };
    py::object iterator = vn::steal(PyObject_GetIter(RequireModules.ptr()));
    py::object build_module = self.attr(VN_ID("BuildModuleImportCode"));
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
        py::object Module = py::reinterpret_steal<py::object>(item);
        if (ismodule(f, Module)) add(vn::steal(PyObject_CallOneArg(build_module.ptr(), Module.ptr())));
    }
    if (PyErr_Occurred()) vn::raise_current();
    if (vn::contains(CommandClass.attr(VN_ID("__bases__")), f.global(VN_ID("CommandBaseClass"))))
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
