// The platform layer: starting programs, the launcher and path forms.
#include "vornik/platform.hpp"

#include "vornik/text.hpp"

namespace vn::platform {

bool windows() {
    // sys.platform is "win32" on every Windows CPython (64-bit too) and on no other host; read
    // at each call, so that tests on Linux reach the Windows branches by setting it.
    PyObject* platform = PySys_GetObject("platform");  // borrowed; never raises
    if (platform && PyUnicode_Check(platform)) return PyUnicode_CompareWithASCIIString(platform, "win32") == 0;
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

py::object program_args(py::handle program, py::handle arguments) {
    py::object path = text(program), rest = text(arguments);
    if (windows()) return py::str("\"{}\" {}").format(path, rest);
    py::list args;
    args.append(path);
    for (py::handle a : py::module_::import("shlex").attr("split")(rest)) args.append(a);
    return std::move(args);
}

py::object launcher() {
    if (windows()) return py::str("py");
    return py::module_::import("sys").attr("executable");
}

bool windows_form(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    static PyObject* backslash = intern("\\");
    static PyObject* slash = intern("/");
    return PySequence_Contains(path.ptr(), backslash) == 1 && PySequence_Contains(path.ptr(), slash) == 0;
}

py::object path_module(py::handle path) {
    if (windows_form(path)) return py::module_::import("ntpath");
    return py::module_::import("os").attr("path");
}

py::object append_suffix(py::handle folder, const char* suffix) {
    py::str tail(suffix);
    if (!windows_form(folder) && !windows())
        tail = tail.attr("replace")("\\", py::module_::import("os").attr("sep"));
    return steal(PyNumber_Add(folder.ptr(), tail.ptr()));
}

py::object start_child(py::handle subprocess, py::handle args, bool line_buffered, bool unbuffered) {
    using namespace pybind11::literals;
    py::object pipe = subprocess.attr("PIPE");
    py::dict kwargs("stdin"_a = pipe, "stdout"_a = pipe);
    if (line_buffered) kwargs["bufsize"] = 1;
    kwargs["text"] = true;
    kwargs["shell"] = false;
    // A stray byte in a child's output must never end its reader.
    kwargs["errors"] = "replace";
    if (unbuffered) kwargs["env"] = unbuffered_environment();
    py::object process = subprocess.attr("Popen")(args, **kwargs);
    PyObject* out = PyObject_GetAttrString(process.ptr(), "stdout");  // a stand-in Popen may have none
    if (out) {
        // The direct pipe reader is POSIX only: on Windows every stream is read with readline().
        if (!windows()) own_stream(out);
        Py_DECREF(out);
    } else {
        PyErr_Clear();
    }
    return process;
}

void start_reader(const Frame& f, py::handle self, py::tuple args) {
    using namespace pybind11::literals;
    py::object thread = f.global("Thread")("target"_a = self.attr("LiveOutput"), "args"_a = args);
    self.attr("ReadThread") = thread;
    thread.attr("daemon") = true;
    thread.attr("start")();
}

py::dict unbuffered_environment() {
    py::dict env(py::module_::import("os").attr("environ"));
    env["PYTHONUNBUFFERED"] = "1";
    return env;
}

}  // namespace vn::platform
