// Envprobe: finds the Maya 2018 and Python installations through the registry, derives their
// interpreters and pip, installs pip where it is missing and loads the dependency list.
// Importing the module prints what it finds, one line per lookup.
#include <vornik/platform.hpp>
#include <vornik/text.hpp>

namespace {

using namespace pybind11::literals;

// GetMayaPath passes this key and value name to GetInstalledPath, which returns the data stored
// under that value.
const char* const MayaKey = "SOFTWARE\\Autodesk\\Maya\\2018\\Setup\\InstallPath";
const char* const MayaValue = "MAYA_INSTALL_LOCATION";
// The "{}" is filled by str.format with the requested version, so the float 3.9 used at import
// gives SOFTWARE\Python\pythonCore\3.9\InstallPath. GetPythonPath reads this key with an empty
// value name.
const char* const PythonKey = "SOFTWARE\\Python\\pythonCore\\{}\\InstallPath";

// The three installation steps, each run as `interpreter <arguments>`.
const char* const InstallSteps[][5] = {
    {"-m", "ensurepip"},
    {"-m", "pip", "install", "--upgrade", "pip==20.3"},
    {"-m", "pip", "install", "--upgrade", "pip"},
};

// WinError, where ctypes has none ---------------------------------------------------------

// The few system messages the simulated host can produce; anything else reads as the real
// FormatError reads an unknown code.
const char* format_error(long long code) {
    // Any code not listed falls to "<no description>". WinError strips the returned text before
    // building the error.
    switch (code) {
        case 0: return "The operation completed successfully.";
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 6: return "The handle is invalid.";
        default: return "<no description>";
    }
}

// As ctypes.WinError: OSError(None, descr, None, code). Off Windows there is no last error
// (code 0), and OSError drops its fourth argument, so the code is kept as `winerror`.
py::object WinError(vn::Frame& f) {
    // A None code becomes 0, which maps to the success message. Any other code is passed through
    // unchanged.
    py::object code = f[0].is_none() ? py::object(py::int_(0)) : vn::borrow(f[0].ptr());
    py::object descr = vn::borrow(f[1].ptr());
    if (descr.is_none()) {
        // The code must convert to a long long here, and a failed conversion re-raises. Example:
        // code 5 with no descr gives an OSError whose strerror is "Access is denied." and whose
        // winerror is 5.
        long long number = PyLong_AsLongLong(code.ptr());
        if (number == -1 && PyErr_Occurred()) vn::raise_current();
        descr = py::str(format_error(number)).attr("strip")();
    }
    // OSError is called with errno None, the description, filename None and the code. Setting
    // winerror explicitly keeps the code readable where OSError drops that argument.
    py::object error = vn::borrow(PyExc_OSError)(py::none(), descr, py::none(), code);
    error.attr("winerror") = code;
    return error;
}

// helpers -------------------------------------------------------------------------------

bool exists(const vn::Frame& f, py::handle path) {
    // os is looked up in the module globals on every call, so whatever os is bound there at that
    // moment is used.
    py::object found = f.global(VN_ID("os")).attr(VN_ID("path")).attr(VN_ID("exists"))(path);
    // PyObject_IsTrue returns -1 on error, which is re-raised rather than read as true.
    int truth = PyObject_IsTrue(found.ptr());
    if (truth < 0) vn::raise_current();
    return truth;
}

// folder + suffix if that file exists, else None; an unregistered folder gives None.
py::object existing(const vn::Frame& f, py::handle folder, const char* suffix) {
    if (folder.is_none()) return py::none();
    py::object path = vn::platform::append_suffix(folder, suffix);
    // The path that was checked is the one returned.
    return exists(f, path) ? path : py::none();
}

// This is a + b through the number protocol, so the left operand's type decides. For example,
// "C:\Maya" + "/Scripts/pip.exe" gives "C:\Maya/Scripts/pip.exe".
py::object concat(py::handle a, const char* b) {
    return vn::steal(PyNumber_Add(a.ptr(), py::str(b).ptr()));
}

// Runs the steps one after another as argument lists (no shell: a path with spaces stays one
// argument). A step that cannot be started is reported and the next still runs.
void install_pip(const vn::Frame& f, py::handle interpreter) {
    // The interpreter is converted to text once and reused as the first argument of every step.
    py::object program = vn::text(interpreter);
    for (const auto& step : InstallSteps) {
        py::list args;
        args.append(program);
        // Shorter rows of InstallSteps are padded with null pointers, and this check drops them.
        // The ensurepip call therefore has three arguments and the pinned install has six.
        for (const char* argument : step)
            if (argument) args.append(py::str(argument));
        try {
            // The return code is ignored, so a step that runs but fails does not stop the next
            // step.
            f.global(VN_ID("subprocess")).attr(VN_ID("call"))(args);
        } catch (py::error_already_set& e) {
            // Only OSError, meaning the program could not be started, is reported. Any other error
            // ends the remaining steps.
            if (!e.matches(PyExc_OSError)) throw;
            // The OS message is preferred. An OSError whose strerror is missing or None falls back
            // to its str().
            py::object reason = py::getattr(e.value(), "strerror", py::none());
            if (reason.is_none()) reason = py::str(e.value());
            // The interpreter is shown quoted, followed by the remaining arguments joined by
            // spaces, e.g. [Error] Cannot start "C:\py\python.exe" -m ensurepip: reason.
            f.print(py::str("[Error] Cannot start \"{}\" {}: {}")
                        .format(program, py::str(" ").attr("join")(args[py::slice(1, py::len(args), 1)]), reason));
        }
    }
}

// functions -----------------------------------------------------------------------------

py::object LoadDependenciesJson(vn::Frame& f) {
    py::object file = f.global(VN_ID("open"))(f[0], "r", "encoding"_a = "utf-8");
    // __exit__ is fetched before __enter__ is called, as a with statement does. The file is closed
    // whether or not json.load succeeds.
    py::object exit = file.attr("__exit__");
    py::object handle = file.attr("__enter__")();
    try {
        // The loaded JSON value replaces the module's Dependencies global, whatever its type.
        f.globals()[VN_ID("Dependencies")] = f.global(VN_ID("json")).attr(VN_ID("load"))(handle);
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? vn::borrow(e.trace().ptr()) : py::none();
        // On failure, __exit__ receives the exception. A true result swallows the error and
        // returns None; otherwise the error is re-raised.
        py::object suppressed = exit(e.type(), e.value(), trace);
        int suppress = PyObject_IsTrue(suppressed.ptr());
        if (suppress < 0) vn::raise_current();
        if (suppress) return py::none();
        throw;
    }
    // A successful load closes the file with three Nones, as a with statement does on a normal
    // exit.
    exit(py::none(), py::none(), py::none());
    return py::none();
}

py::object GetInstalledPath(vn::Frame& f) {
    py::object reg = f.global(VN_ID("reg"));
    // HKEY_LOCAL_MACHINE is tried first. The first hive that holds both the key and the value
    // wins.
    py::object hives[] = {reg.attr("HKEY_LOCAL_MACHINE"), reg.attr("HKEY_CURRENT_USER")};
    for (py::handle hive : hives) {
        try {
            reg = f.global(VN_ID("reg"));
            // reg is re-read from the module globals on each attempt before opening the key
            // read-only.
            py::object key = reg.attr(VN_ID("OpenKey"))(hive, f[0], 0, reg.attr(VN_ID("KEY_READ")));
            py::object value = reg.attr(VN_ID("QueryValueEx"))(key, f[1]);
            // QueryValueEx returns a (data, type) pair, and only the data is returned.
            return value[py::int_(0)];
        } catch (py::error_already_set& e) {
            // A missing key or value (WindowsError there, OSError everywhere): try the next hive.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    // Reached only when neither hive has both the key and the value.
    return py::none();
}

py::object GetMayaPath(vn::Frame& f) {
    return f.global(VN_ID("GetInstalledPath"))(MayaKey, MayaValue);
}

py::object GetPythonPath(vn::Frame& f) {
    return f.global(VN_ID("GetInstalledPath"))(py::str(PythonKey).format(f[0]), "");
}

py::object GetMayaPython(vn::Frame& f) {
    // A None from GetMayaPath passes through existing unchanged, without any file check.
    return existing(f, f.global(VN_ID("GetMayaPath"))(), "bin\\mayapy.exe");
}

py::object GetPython(vn::Frame& f) {
    return existing(f, f.global(VN_ID("GetPythonPath"))(f[0]), "python.exe");
}

py::object GetMayaPIP(vn::Frame& f) {
    return existing(f, f.global(VN_ID("GetMayaPath"))(), "Python\\Scripts\\pip.exe");
}

py::object GetPIP(vn::Frame& f) {
    return existing(f, f.global(VN_ID("GetPythonPath"))(f[0]), "Scripts\\pip.exe");
}

py::object IntallPIP(vn::Frame& f) {
    install_pip(f, f[0]);
    return py::none();
}

py::object CheckMayaPIP(vn::Frame& f) {
    py::object pip = f.global(VN_ID("GetMayaPIP"))();
    // Compared with == against None rather than by identity. A found pip returns at once without
    // installing.
    int missing = PyObject_RichCompareBool(pip.ptr(), Py_None, Py_EQ);
    if (missing < 0) vn::raise_current();
    if (!missing) return py::none();
    // Installing pip needs Maya's interpreter. Without it, only a message is printed.
    py::object interpreter = f.global(VN_ID("GetMayaPython"))();
    if (interpreter.is_none()) {
        f.print("[Error] Maya 2018 interpreter not found: pip cannot be installed");
        return py::none();
    }
    // Called through the module global, so whatever is bound to IntallPIP at call time does the
    // install.
    f.global(VN_ID("IntallPIP"))(interpreter);
    return py::none();
}

py::object CheckPIP(vn::Frame& f) {
    // RootPath is joined by plain concatenation. When pip is found, only a message is printed.
    if (exists(f, concat(f[0], "/Scripts/pip.exe"))) {
        f.print("PIP already exists");
        return py::none();
    }
    install_pip(f, concat(f[0], "bin/mayapy.exe"));
    return py::none();
}

// module -------------------------------------------------------------------------------

void Envprobe(vn::Module& m) {
    m.from_import("asyncio.subprocess", {"PIPE"});
    try {
        // ctypes.WinError is used when ctypes provides it. On ImportError alone, the local
        // WinError is registered under the same name, with both arguments defaulting to None.
        m.from_import("ctypes", {"WinError"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.def("WinError", {"code", "descr"}, WinError, py::make_tuple(py::none(), py::none()),
              "An OSError for a Windows error code, as ctypes.WinError builds it.");
    }
    m.import("os");
    m.import("sys");
    m.import("subprocess");
    // version_info < (3, 0) compares element by element. A true result selects _winreg and a false
    // one selects winreg, and both are bound as reg.
    int python2 = PyObject_RichCompareBool(m["sys"].attr("version_info").ptr(),
                                           py::make_tuple(3, 0).ptr(), Py_LT);
    if (python2 < 0) vn::raise_current();
    m.import(python2 ? "_winreg" : "winreg", "reg");
    m.import("json");
    // Dependencies starts empty until LoadDependenciesJson replaces it.
    m.set("Dependencies", py::dict());

    // This shared default tuple gives GetPythonPath, GetPython and CheckPIP an empty-string
    // default for their single argument.
    py::tuple empty = py::make_tuple("");
    m.def("LoadDependenciesJson", vn::Signature{"JsonPath"}.positional(), LoadDependenciesJson,
          py::tuple(), "Replace Dependencies with the contents of a JSON file (read as UTF-8).");
    m.def("GetInstalledPath", {"Key_Path", "FinalKey"}, GetInstalledPath, py::make_tuple("", ""),
          "The data of a registry value, from HKEY_LOCAL_MACHINE or else HKEY_CURRENT_USER, or None.");
    m.def("GetMayaPath", {}, GetMayaPath, py::tuple(), "The Maya 2018 install folder, or None.");
    m.def("GetPythonPath", {"PythonVersion"}, GetPythonPath, empty,
          "The install folder of a Python version, or None.");
    m.def("GetMayaPython", {}, GetMayaPython, py::tuple(), "Maya's mayapy.exe if it exists, else None.");
    m.def("GetPython", {"PythonVersion"}, GetPython, empty,
          "The python.exe of a Python version if it exists, else None.");
    m.def("GetMayaPIP", {}, GetMayaPIP, py::tuple(), "Maya's pip.exe if it exists, else None.");
    m.def("GetPIP", vn::Signature{"PythonVersion"}.positional(), GetPIP, py::tuple(),
          "The pip.exe of a Python version if it exists, else None.");
    m.def("IntallPIP", vn::Signature{"PythonPath"}.positional(), IntallPIP, py::tuple(),
          "Bootstrap pip in an interpreter, pin it to 20.3, then upgrade it.");
    m.def("CheckMayaPIP", {}, CheckMayaPIP, py::tuple(), "Install pip in Maya when it has none.");
    m.def("CheckPIP", {"RootPath"}, CheckPIP, empty,
          "Say whether a Maya folder has pip, or install it with the folder's interpreter.");

    // Every lookup runs at import and prints its result, which is None where nothing was found.
    py::object print = m["print"];
    // The float 3.9 is formatted into the registry key as "3.9".
    py::object version = py::float_(3.9);
    print(m["GetMayaPath"]());
    print(m["GetPythonPath"](version));
    print(m["GetMayaPython"]());
    print(m["GetPython"](version));
    print(m["GetMayaPIP"]());
    print(m["GetPIP"](version));
}

}  // namespace

VN_MODULE(Envprobe, Envprobe, "Install discovery: Maya 2018, Python, their interpreters and pip.")
