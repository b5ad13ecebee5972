// vornik._runtime: the one runtime of the package. Every native module reaches it through its
// capsule, so the function type and the runtime's objects exist once per interpreter, however
// many modules use them and under whichever name (src.vornik or vornik) the package came in.
#include "vornik/platform.hpp"
#include "vornik/text.hpp"

namespace vn {

namespace {

// The table the capsule hands out. Member functions are reached through small thunks.
const detail::Api api_table = {
    detail::kApiVersion,
    intern,
    make_function,
    function_type,
    [](const Frame& f, py::handle name) { return f.global(name); },
    [](const Frame& f) { return f.globals(); },
    [](const Frame& f) { return f.defining_class(); },
    [](const Frame& f) { return f.super(); },
    [](const Module& m, const char* name) { return m[name]; },
    [](Module& m, const char* name, const char* alias) { m.import(name, alias); },
    [](Module& m, const char* module, std::initializer_list<const char*> names, int level) {
        // The names list and relative import level pass through unchanged; a level of 0 asks for
        // an absolute import.
        m.from_import(module, names, level);
    },
    [](Module& m, const char* name, py::handle value) { m.set(name, value); },
    [](Module& m, const char* name, const Signature& signature, Body body, py::tuple defaults, const char* doc) {
        return m.def(name, signature, body, std::move(defaults), doc);
    },
    [](Module& m, const char* name, std::initializer_list<py::handle> bases, ClassBuilder body, const char* doc) {
        return m.cls(name, bases, body, doc);
    },
    [](ClassBody& c, const char* method, const Signature& signature, Body body, py::tuple defaults,
       const char* doc) { c.def(method, signature, body, std::move(defaults), doc); },
    [](ClassBody& c, const char* attribute, py::handle value) { c.set(attribute, value); },
    [](const ClassBody& c, const char* name) { return c[name]; },
    exec_module,
    detail::hang_thread,
    detail::ending_thread,
    text,
    concat,
    exactly,
    shut_down,
    read_lines,
    own_stream,
    hand_over_waiting_lines,
    put,
    drain,
    platform::windows,
    platform::program_args,
    platform::launcher,
    platform::windows_form,
    platform::path_module,
    platform::append_suffix,
    platform::start_child,
    platform::start_reader,
    platform::unbuffered_environment,
};

// Per-module state, sized by runtime_def. Only the first runtime module of an interpreter fills it
// in. A module that mirrors an earlier runtime leaves function_type null, because runtime_exec
// returns before it sets the field.
struct State {
    PyObject* function_type;  // owned
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Py_VISIT and Py_CLEAR skip a null pointer, so these callbacks also fit a mirroring module whose
// function_type was never set.
int runtime_traverse(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    if (state) Py_VISIT(state->function_type);
    return 0;
}

int runtime_clear(PyObject* module) {
    State* state = state_of(module);
    if (state) Py_CLEAR(state->function_type);
    return 0;
}

// The m_free hook gets an untyped pointer. It releases the same reference as runtime_clear, so the
// type is dropped even when the collector never cleared the module.
void runtime_free(void* module) { runtime_clear(static_cast<PyObject*>(module)); }

// Exec slot. The first module object to run it in an interpreter makes the function type and the
// capsule, then registers itself under kRuntimeKey. Every later one copies the two attributes from
// the registered module.
int runtime_exec(PyObject* module) {
    try {
        py::dict registry = detail::interpreter_registry();
        // Borrowed result. A null with no error set means no runtime is registered yet, which is
        // why the error check comes first.
        PyObject* first = PyDict_GetItemWithError(registry.ptr(), VN_ID(detail::kRuntimeKey).ptr());
        if (!first && PyErr_Occurred()) raise_current();
        if (first) {
            // The package came in under its other name: this module object shows the runtime
            // that the interpreter already has, and makes no second one.
            for (const char* name : {"function", "_C_API"}) {
                // Copying "function" and "_C_API" makes both names expose the very same type
                // object and API table, so functions made through either name are instances of one
                // type.
                py::object value = steal(PyObject_GetAttrString(first, name));
                if (PyObject_SetAttrString(module, name, value.ptr()) < 0) raise_current();
            }
            return 0;
        }
        State* state = state_of(module);
        // The type is created against this module, and the state holds the only reference this
        // code keeps to it.
        state->function_type = detail::new_function_type(module);
        if (PyObject_SetAttrString(module, "function", state->function_type) < 0) raise_current();
        // The capsule points into the static api_table and has no destructor, because the table
        // lives for the whole process.
        py::object capsule = steal(PyCapsule_New(const_cast<detail::Api*>(&api_table), detail::kCapsuleName, nullptr));
        if (PyObject_SetAttrString(module, "_C_API", capsule.ptr()) < 0) raise_current();
        // The atexit hook is registered here only, so it is registered once per interpreter.
        detail::watch_exit();
        // The module is registered last. If an earlier step raises, nothing is stored, and the
        // next import of either name tries again from the start.
        if (PyDict_SetItem(registry.ptr(), VN_ID(detail::kRuntimeKey).ptr(), module) < 0) raise_current();
        return 0;
    } catch (py::error_already_set& e) {
        // An exec slot reports failure with a set Python error and a return of -1; both C++ and
        // Python exceptions end there.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

PyModuleDef_Slot runtime_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(runtime_exec)}, {0, nullptr}};

// The nonzero m_size gives each module object its own zeroed State, which the traverse, clear and
// free hooks then manage.
PyModuleDef runtime_def = {PyModuleDef_HEAD_INIT, "_runtime",
                           "The native runtime shared by the package's modules.", sizeof(State), nullptr,
                           runtime_slots, runtime_traverse, runtime_clear, runtime_free};

}  // namespace

// Finds the type through the interpreter's registry, whichever name the package was imported
// under. It raises ImportError when the runtime has not been executed in this interpreter.
PyTypeObject* function_type() {
    py::dict registry = detail::interpreter_registry();
    PyObject* module = PyDict_GetItemWithError(registry.ptr(), VN_ID(detail::kRuntimeKey).ptr());
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "vornik._runtime is not loaded");
        raise_current();
    }
    // The registered module is always the one that filled in its state, so this pointer is
    // non-null. The reference is borrowed from that state.
    return reinterpret_cast<PyTypeObject*>(state_of(module)->function_type);
}

}  // namespace vn

// Multi-phase init: the interpreter builds the module from runtime_def and then calls
// runtime_exec.
extern "C" PYBIND11_EXPORT PyObject* PyInit__runtime() { return PyModuleDef_Init(&vn::runtime_def); }
