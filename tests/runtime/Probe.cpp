// A test-only module that exercises the native runtime on its own.
#include <vornik/platform.hpp>
#include <vornik/text.hpp>

namespace {

// Exposes small functions and two classes whose results show how the native runtime binds
// arguments, calls super, looks up globals and reaches the platform and queue helpers. Each
// function reads only its frame slots, and Probe decides what fills them through signatures and
// defaults.
py::object pair(vn::Frame& f) { return py::make_tuple(f[0], f[1]); }
py::object triple(vn::Frame& f) { return py::make_tuple(f[0], f[1], f[2]); }
py::object single(vn::Frame& f) { return vn::borrow(f[0].ptr()); }
// Same body as single; only the signature in Probe, which marks RequireModules as a list, sets
// them apart.
py::object listed(vn::Frame& f) { return vn::borrow(f[0].ptr()); }
py::object rest(vn::Frame& f) { return py::make_tuple(f[0], f[1]); }
// The name is turned into str first, so the global is looked up by that text.
py::object lookup(vn::Frame& f) { return f.global(py::str(f[0])); }
py::object say(vn::Frame& f) {
    f.print(f[0], f[1]);
    return py::none();
}

// Inner is found on the instance when Outer is called, so a subclass's Inner would be the one
// used.
py::object Base_Outer(vn::Frame& f) { return f.self().attr("Inner")(); }
py::object Base_Inner(vn::Frame&) { return py::str("base"); }
py::object Base__init__(vn::Frame& f) {
    f.self().attr("value") = f[1];
    return py::none();
}
void Base(vn::ClassBody& c) {
    c.set("Shared", py::int_(7));
    c.def("__init__", {"self", "value"}, Base__init__, py::make_tuple(py::none()));
    c.def("Outer", {"self"}, Base_Outer);
    c.def("Inner", {"self"}, Base_Inner);
}

py::object Leaf__init__(vn::Frame& f) {
    // Leaf takes no value of its own, so Leaf().value comes out as 42.
    f.super().attr("__init__")(42);
    return py::none();
}
void Leaf(vn::ClassBody& c) { c.def("__init__", {"self"}, Leaf__init__); }

py::object program_args(vn::Frame& f) { return vn::platform::program_args(f[0], f[1]); }
py::object launcher(vn::Frame&) { return vn::platform::launcher(); }
py::object path_module(vn::Frame& f) { return vn::platform::path_module(f[0]).attr("__name__"); }
py::object append_suffix(vn::Frame& f) { return vn::platform::append_suffix(f[0], "bin\\mayapy.exe"); }
// Needs the Empty global that Probe imports from queue.
py::object drain(vn::Frame& f) { return vn::drain(f[0], f, VN_ID("Empty")); }
py::object put(vn::Frame& f) {
    vn::put(f[0], f[1]);
    return py::none();
}
py::object text(vn::Frame& f) { return vn::text(f[0]); }

void Probe(vn::Module& m) {
    m.from_import("queue", {"Empty"});
    // The one default belongs to the last parameter, so pair(1) gives (1, 2).
    m.def("pair", {"a", "b"}, pair, py::make_tuple(2), "Return (a, b).");
    m.def("triple", {"a", "b", "c"}, triple);
    m.def("single", vn::Signature{"x"}.positional(), single);
    m.def("listed", vn::Signature{"RequireModules"}.list("RequireModules"), listed);
    m.def("rest", vn::Signature{"first", "args"}.star(), rest);
    m.def("lookup", {"name"}, lookup);
    m.def("say", {"a", "b"}, say);
    py::object base = m.cls("Base", {}, Base, "A class made by the runtime.");
    m.cls("Leaf", {base}, Leaf);
    m.def("program_args", {"program", "arguments"}, program_args);
    m.def("launcher", {}, launcher);
    m.def("path_module", {"path"}, path_module);
    m.def("append_suffix", {"folder"}, append_suffix);
    m.def("drain", {"queue"}, drain);
    m.def("put", {"queue", "item"}, put);
    m.def("text", {"value"}, text);
}

}  // namespace

VN_MODULE(Probe, Probe, "Runtime probe for the tests.")
