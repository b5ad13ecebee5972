// Scenekit: the Maya operations a pipeline tool runs inside a Maya interpreter: stand-alone
// start, scenes and references, the gimbal solver and FBX export.
#include <vornik/runtime.hpp>

namespace {

// The keyword names of one call site, as a tuple of interned strings made once (a constant,
// like a code object's): KW("r") for f(x, r=...).
PyObject* keyword_names(std::initializer_list<const char*> names) {
    PyObject* tuple = vn::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(tuple, i++, vn::intern(name));
    return tuple;
}
#define KW(...) (::py::handle([]() -> PyObject* {                                        \
    static PyObject* names_ = keyword_names({__VA_ARGS__});                              \
    return names_;                                                                       \
}()))

// fn(*positional, **dict(zip(names, values))), through vectorcall as the interpreter calls:
// `args` holds the positional values followed by the keyword values named in `names`.
py::object call(py::handle fn, std::initializer_list<py::handle> args, py::handle names = py::handle()) {
    PyObject* stack[8];
    size_t count = 0;
    for (py::handle a : args) stack[count++] = a.ptr();
    size_t keywords = names ? static_cast<size_t>(PyTuple_GET_SIZE(names.ptr())) : 0;
    return vn::steal(PyObject_Vectorcall(fn.ptr(), stack, count - keywords, names.ptr()));
}

// Maya's modules and the module's other globals, looked up at each use as the module's code does.
py::object cmds(const vn::Frame& f, py::handle command) { return f.global(VN_ID("cmds")).attr(command); }
py::object mel_eval(const vn::Frame& f) { return f.global(VN_ID("mel")).attr(VN_ID("eval")); }

// fmt % value, as Python's % operator does it (a tuple value fills several fields).
py::object percent(py::handle fmt, py::handle value) {
    return vn::steal(PyNumber_Remainder(fmt.ptr(), value.ptr()));
}

void say(const vn::Frame& f, py::handle text) { call(f.global(VN_ID("print")), {text}); }

using vn::compare;
using vn::truth;

bool exists(const vn::Frame& f, py::handle path) {
    py::object os_path = f.global(VN_ID("os")).attr(VN_ID("path"));
    return truth(call(os_path.attr(VN_ID("exists")), {path}));
}

// A path as a MEL string literal's contents: backslashes and double quotes escaped, so that
// "C:\temp\new.fbx" reaches the exporter as written rather than with a tab and a newline.
py::object mel_string(py::handle path) {
    py::object text = vn::steal(PyObject_Str(path.ptr()));
    text = vn::steal(PyUnicode_Replace(text.ptr(), VN_ID("\\").ptr(), VN_ID("\\\\").ptr(), -1));
    return vn::steal(PyUnicode_Replace(text.ptr(), VN_ID("\"").ptr(), VN_ID("\\\"").ptr(), -1));
}

py::handle yes() { return Py_True; }

py::object StandAlone(vn::Frame& f) {
    call(f.global(VN_ID("standalone")).attr(VN_ID("initialize")), {VN_ID("python")}, KW("name"));
    call(cmds(f, VN_ID("upAxis")), {VN_ID("z")}, KW("ax"));
    return py::none();
}

py::object ImportReference(vn::Frame& f) {
    py::object nodes = call(cmds(f, VN_ID("ls")), {VN_ID("reference")}, KW("type"));
    for (py::handle node : nodes) {
        say(f, percent(VN_ID("Reference : %s"), node));
        if (compare(node, VN_ID("sharedReferenceNode"), Py_EQ)) continue;
        if (truth(call(cmds(f, VN_ID("referenceQuery")), {node, yes()}, KW("isLoaded")))) {
            py::object file = call(cmds(f, VN_ID("referenceQuery")), {node, yes()}, KW("f"));
            call(cmds(f, VN_ID("file")), {file, yes()}, KW("importReference"));
        }
    }
    return py::none();
}

py::object CheckReference(vn::Frame& f) {
    py::handle keywords = f[0], replacement = f[1];
    py::object nodes = call(cmds(f, VN_ID("ls")), {VN_ID("reference")}, KW("type"));
    for (py::handle node : nodes) {
        if (compare(node, VN_ID("sharedReferenceNode"), Py_EQ)) continue;
        py::object capitalized = call(node.attr(VN_ID("upper")), {});
        for (py::handle keyword : keywords) {
            int found = PySequence_Contains(capitalized.ptr(), keyword.ptr());
            if (found < 0) vn::raise_current();
            if (found) call(f.global(VN_ID("ReplaceReference")), {node, keyword, replacement});
        }
    }
    return py::none();
}

py::object ReplaceReference(vn::Frame& f) {
    py::handle target = f[0], origin = f[1], replacement = f[2];
    py::object queried = call(cmds(f, VN_ID("referenceQuery")), {target, yes()}, KW("filename"));
    py::object path = call(queried.attr(VN_ID("partition")), {VN_ID("{")})[py::int_(0)];
    py::object new_path = call(path.attr(VN_ID("replace")), {origin, replacement});
    if (exists(f, new_path) && compare(new_path, path, Py_NE))
        call(cmds(f, VN_ID("file")), {new_path, target, VN_ID("mayaAscii"), VN_ID("v=1;")},
             KW("loadReference", "type", "options"));
    return py::none();
}

py::object GimbalSolver(vn::Frame& f) {
    call(cmds(f, VN_ID("select")), {f[0]});
    py::object children = call(cmds(f, VN_ID("listRelatives")), {yes(), VN_ID("joint")},
                               KW("allDescendents", "type"));
    call(cmds(f, VN_ID("select")), {children, yes()}, KW("add"));
    py::object objects = call(cmds(f, VN_ID("ls")), {yes()}, KW("sl"));
    py::object first = call(cmds(f, VN_ID("playbackOptions")), {yes(), yes()}, KW("q", "min"));
    py::object last = call(cmds(f, VN_ID("playbackOptions")), {yes(), yes()}, KW("q", "max"));
    call(cmds(f, VN_ID("bakeSimulation")), {objects, py::make_tuple(first, last)}, KW("t"));
    for (py::handle object : objects) {
        py::object curves = call(cmds(f, VN_ID("listConnections")), {object, Py_False, VN_ID("animCurve")},
                                 KW("d", "type"));
        call(cmds(f, VN_ID("filterCurve")), {curves, VN_ID("euler")}, KW("filter"));
    }
    return py::none();
}

py::object OpenMayaScene(vn::Frame& f) {
    try {
        call(cmds(f, VN_ID("file")), {f[0], yes(), yes(), yes()}, KW("o", "force", "executeScriptNodes"));
        say(f, VN_ID("Open Success"));
        return py::int_(0);
    } catch (py::error_already_set& e) {
        // Every failure of the open is a status, but an interrupt or exit request is the
        // user's, not the scene's, and goes on.
        if (!e.matches(PyExc_Exception)) throw;
    }
    say(f, VN_ID("*** Maya Fatal Error ***"));
    return py::int_(1);
}

py::object FBXExport(vn::Frame& f) {
    py::handle pair = f[0], output = f[1], preset = f[2], first = f[3], last = f[4], solve = f[5];
    call(cmds(f, VN_ID("select")), {pair[VN_ID("Joint")], yes()}, KW("r"));
    if (truth(solve))
        call(f.global(VN_ID("GimbalSolver")), {call(cmds(f, VN_ID("ls")), {py::int_(1)}, KW("sl"))});
    call(cmds(f, VN_ID("select")), {pair[VN_ID("Model")], yes()}, KW("add"));
    if (exists(f, output)) {
        say(f, percent(VN_ID("Already exported object : [%s]"), output));
        return py::none();
    }
    py::object selected = call(cmds(f, VN_ID("ls")), {yes(), yes()}, KW("sl", "sn"));
    // The selection is one value, whatever ls() returns: a tuple is not an argument list.
    say(f, percent(VN_ID("Export Start with [ %s ]"), py::make_tuple(selected)));
    call(mel_eval(f), {percent(VN_ID("FBXLoadExportPresetFile -f (\"%s\")"), mel_string(preset))});
    call(mel_eval(f), {percent(VN_ID("FBXExportBakeComplexStart -v %d"), first)});
    call(mel_eval(f), {percent(VN_ID("FBXExportBakeComplexEnd -v %d"), last)});
    call(mel_eval(f), {VN_ID("FBXExportShapes -v true")});
    call(mel_eval(f), {percent(VN_ID("FBXExport -f (\"%s\") -s"), mel_string(output))});
    say(f, percent(VN_ID("Export Done : [%s]"), output));
    return py::none();
}

// module -------------------------------------------------------------------------------

void Scenekit(vn::Module& m) {
    m.import("os");
    m.from_import("vornik.File", {"Path", "Json"});
    m.from_import("vornik.Data", {"Filemold"});
    m.from_import("maya", {"cmds", "mel", "standalone"});
    m.from_import("pymel", {"core"});
    m.def("StandAlone", {}, StandAlone, py::tuple(), "Start Maya in this interpreter with Z up.");
    m.def("ImportReference", {}, ImportReference, py::tuple(),
          "Import every loaded reference of the open scene.");
    m.def("CheckReference", {"LowKeywords", "ReplaceKeyword"}, CheckReference, py::tuple(),
          "Swap each reference whose node name holds one of the keywords.");
    m.def("ReplaceReference", {"Target", "OriginKeyword", "NewKeyword"}, ReplaceReference,
          py::tuple(), "Point a reference at the file whose path has NewKeyword for OriginKeyword.");
    m.def("GimbalSolver", vn::Signature{"JointObject"}.positional(), GimbalSolver, py::tuple(),
          "Bake the joints below JointObject over the playback range and Euler-filter them.");
    m.def("OpenMayaScene", vn::Signature{"FilePath"}.positional(), OpenMayaScene, py::tuple(),
          "Open a scene; 0 on success, 1 on failure.");
    m.def("FBXExport", {"Pair", "OutputPath", "PresetPath", "FirstFrame", "EndFrame", "GimberSolver"},
          FBXExport, py::make_tuple(false),
          "Export a skeleton and its model to an FBX file, unless the file exists.");
}

}  // namespace

VN_MODULE(Scenekit, Scenekit, "Maya operations run inside a Maya interpreter.")
