// The platform layer: starting programs, the launcher and path forms.
#include "vornik/platform.hpp"

#include "vornik/text.hpp"

namespace vn::platform {

bool windows() {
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

py::dict unbuffered_environment() {
    py::dict env(py::module_::import("os").attr("environ"));
    env["PYTHONUNBUFFERED"] = "1";
    return env;
}

}  // namespace vn::platform
