// Scenekit: the Maya operations a pipeline tool runs inside a Maya interpreter: stand-alone
// start, scenes and references, the gimbal solver and FBX export.
#include <vornik/text.hpp>

namespace {

using namespace pybind11::literals;

// fmt % value, as Python's % operator does it (a tuple value fills several fields).
py::object percent(py::handle fmt, py::handle value) {
    return vn::steal(PyNumber_Remainder(fmt.ptr(), value.ptr()));
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) vn::raise_current();
    return result;
}

bool equal(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) vn::raise_current();
    return result;
}

// Maya's modules, looked up at each use as the module's code does.
py::object cmds(const vn::Frame& f) { return f.global(VN_ID("cmds")); }
py::object mel(const vn::Frame& f) { return f.global(VN_ID("mel")); }

// A path as a MEL string literal's contents: backslashes and double quotes escaped, so that
// "C:\temp\new.fbx" reaches the exporter as written rather than with a tab and a newline.
py::object mel_string(py::handle path) {
    return py::str(path).attr("replace")("\\", "\\\\").attr("replace")("\"", "\\\"");
}

py::object StandAlone(vn::Frame& f) {
    f.global(VN_ID("standalone")).attr("initialize")("name"_a = "python");
    cmds(f).attr("upAxis")("ax"_a = "z");
    return py::none();
}

py::object ImportReference(vn::Frame& f) {
    py::object nodes = cmds(f).attr("ls")("type"_a = "reference");
    for (py::handle node : nodes) {
        f.print(percent(VN_ID("Reference : %s"), node));
        if (equal(node, VN_ID("sharedReferenceNode"))) continue;
        if (truth(cmds(f).attr("referenceQuery")(node, "isLoaded"_a = true))) {
            py::object file = cmds(f).attr("referenceQuery")(node, "f"_a = true);
            cmds(f).attr("file")(file, "importReference"_a = true);
        }
    }
    return py::none();
}

py::object CheckReference(vn::Frame& f) {
    py::handle keywords = f[0], replacement = f[1];
    py::object nodes = cmds(f).attr("ls")("type"_a = "reference");
    for (py::handle node : nodes) {
        if (equal(node, VN_ID("sharedReferenceNode"))) continue;
        py::object capitalized = node.attr(VN_ID("upper"))();
        for (py::handle keyword : keywords) {
            int found = PySequence_Contains(capitalized.ptr(), keyword.ptr());
            if (found < 0) vn::raise_current();
            if (found) f.global(VN_ID("ReplaceReference"))(node, keyword, replacement);
        }
    }
    return py::none();
}

py::object ReplaceReference(vn::Frame& f) {
    py::handle target = f[0], origin = f[1], replacement = f[2];
    py::object path = cmds(f).attr("referenceQuery")(target, "filename"_a = true)
                          .attr(VN_ID("partition"))("{")[py::int_(0)];
    py::object new_path = path.attr(VN_ID("replace"))(origin, replacement);
    if (truth(f.global(VN_ID("os")).attr("path").attr("exists")(new_path))) {
        int differs = PyObject_RichCompareBool(new_path.ptr(), path.ptr(), Py_NE);
        if (differs < 0) vn::raise_current();
        if (differs)
            cmds(f).attr("file")(new_path, "loadReference"_a = target, "type"_a = "mayaAscii",
                                 "options"_a = "v=1;");
    }
    return py::none();
}

py::object GimbalSolver(vn::Frame& f) {
    cmds(f).attr("select")(f[0]);
    py::object children = cmds(f).attr("listRelatives")("allDescendents"_a = true, "type"_a = "joint");
    cmds(f).attr("select")(children, "add"_a = true);
    py::object objects = cmds(f).attr("ls")("sl"_a = true);
    py::object first = cmds(f).attr("playbackOptions")("q"_a = true, "min"_a = true);
    py::object last = cmds(f).attr("playbackOptions")("q"_a = true, "max"_a = true);
    cmds(f).attr("bakeSimulation")(objects, "t"_a = py::make_tuple(first, last));
    for (py::handle object : objects) {
        py::object curves = cmds(f).attr("listConnections")(object, "d"_a = false, "type"_a = "animCurve");
        cmds(f).attr("filterCurve")(curves, "filter"_a = "euler");
    }
    return py::none();
}

py::object OpenMayaScene(vn::Frame& f) {
    try {
        cmds(f).attr("file")(f[0], "o"_a = true, "force"_a = true, "executeScriptNodes"_a = true);
        f.print(VN_ID("Open Success"));
        return py::int_(0);
    } catch (py::error_already_set& e) {
        // Every failure of the open is a status, but an interrupt or exit request is the
        // user's, not the scene's, and goes on.
        if (!e.matches(PyExc_Exception)) throw;
    }
    f.print(VN_ID("*** Maya Fatal Error ***"));
    return py::int_(1);
}

py::object FBXExport(vn::Frame& f) {
    py::handle pair = f[0], output = f[1], preset = f[2], first = f[3], last = f[4], solve = f[5];
    cmds(f).attr("select")(pair[VN_ID("Joint")], "r"_a = true);
    if (truth(solve)) f.global(VN_ID("GimbalSolver"))(cmds(f).attr("ls")("sl"_a = 1));
    cmds(f).attr("select")(pair[VN_ID("Model")], "add"_a = true);
    if (truth(f.global(VN_ID("os")).attr("path").attr("exists")(output))) {
        f.print(percent(VN_ID("Already exported object : [%s]"), output));
        return py::none();
    }
    f.print(percent(VN_ID("Export Start with [ %s ]"), cmds(f).attr("ls")("sl"_a = true, "sn"_a = true)));
    mel(f).attr("eval")(percent(VN_ID("FBXLoadExportPresetFile -f (\"%s\")"), mel_string(preset)));
    mel(f).attr("eval")(percent(VN_ID("FBXExportBakeComplexStart -v %d"), first));
    mel(f).attr("eval")(percent(VN_ID("FBXExportBakeComplexEnd -v %d"), last));
    mel(f).attr("eval")(VN_ID("FBXExportShapes -v true"));
    mel(f).attr("eval")(percent(VN_ID("FBXExport -f (\"%s\") -s"), mel_string(output)));
    f.print(percent(VN_ID("Export Done : [%s]"), output));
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
