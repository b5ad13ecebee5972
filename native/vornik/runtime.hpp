// The native runtime: what makes a C++ module behave as an ordinary Python module.
//
// A module source reads top-down like the Python module it stands for: its exec function
// imports, binds constants, creates classes and defines functions in source order through
// vn::Module, and every function body receives a vn::Frame holding its bound arguments and
// its module's namespace, where globals are looked up at the moment they are used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>  // names the C++ library, for the check below

// The runtime itself is built once, as the extension vornik._runtime (VN_RUNTIME_BUILD); a
// module reaches its functions through the table that the runtime's capsule hands out, so
// these declarations are inline forwarders in a module and plain functions in the runtime.
#ifdef VN_RUNTIME_BUILD
#define VN_EXPORTED
#else
#define VN_EXPORTED inline
#endif
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#if defined(__GNUC__)
#define VN_ALWAYS_INLINE inline __attribute__((always_inline))
#define VN_NOINLINE __attribute__((noinline))
#else
#define VN_ALWAYS_INLINE inline
#define VN_NOINLINE
#endif

namespace vn::detail {

// The exit-time guard. A daemon thread that comes back to the interpreter while it finalises
// is ended by the interpreter with pthread_exit, which unwinds the thread's C++ frames; their
// destructors would then give references back on a thread without the interpreter lock (that
// crashed the process). Where native code hands the thread to the interpreter (a call into
// Python, taking the lock back after a wait) that unwinding is caught before it reaches any
// of our frames and the thread sleeps until the process ends, holding what it holds, as 3.14
// ends such threads itself. Nothing else changes: every other release is CPython's own
// Py_DECREF, so a release without the lock anywhere else is still caught by pybind11's
// lock assertions (debug builds) and by the sanitizer run.
[[noreturn]] VN_EXPORTED void hang_thread() noexcept;

// True only once the interpreter has begun to exit (its atexit callbacks ran) and this thread
// does not hold the lock: the one case where a destructor leaves a release behind.
VN_EXPORTED bool ending_thread() noexcept;

}  // namespace vn::detail

#if defined(__GLIBCXX__)
// Nothing else leaves a call into CPython's C API by unwinding (native functions turn their
// exceptions into Python ones at their boundary), so any unwinding there is the thread's end.
// It is caught with `...`: the forced unwinding carries no exception object to bind to.
#define VN_HANG_ON_THREAD_EXIT catch (...) { ::vn::detail::hang_thread(); }
// In a `catch (...)` that touches Python objects: let a forced unwinding that was not caught
// at the boundary (see above) pass untouched.
#define VN_PASS_THREAD_EXIT catch (abi::__forced_unwind&) { throw; }
#else
#define VN_HANG_ON_THREAD_EXIT catch (...) { throw; }
#define VN_PASS_THREAD_EXIT
#endif

namespace vn::detail {

// A call into the interpreter from native code: `call()` runs inside the exit-time guard.
template <typename Call>
VN_ALWAYS_INLINE auto into_python(Call&& call) -> decltype(call()) {
    try {
        return call();
    } VN_HANG_ON_THREAD_EXIT
}

// PyEval_RestoreThread, inside the exit-time guard.
inline void restore_thread(PyThreadState* state) {
    into_python([state] { PyEval_RestoreThread(state); });
}

}  // namespace vn::detail

#include <pybind11/pybind11.h>

#include <cstdarg>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;

namespace vn {

// ---------------------------------------------------------------------------------------
// Names

// An interned str, made once and kept for the life of the process (like a code object's
// constant); never a cached *value* of a module global.
VN_EXPORTED PyObject* intern(const char* text);

// One interned name per call site: VN_ID("Status").
#define VN_ID(text) (::py::handle([]() -> PyObject* {                                   \
    static PyObject* id_ = ::vn::intern(text);                                          \
    return id_;                                                                         \
}()))

// ---------------------------------------------------------------------------------------
// Raising: set a Python exception and leave through C++; the function boundary restores it.

[[noreturn]] inline void raise_current() { throw py::error_already_set(); }  // an exception is already set

[[noreturn]] inline void raise(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    raise_current();
}

inline PyObject* check(PyObject* result) {
    if (!result) raise_current();
    return result;
}
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// ---------------------------------------------------------------------------------------
// Truth, comparison and calls as the interpreter does them, without temporary tuples.

inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) raise_current();
    return result != 0;
}

inline bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) raise_current();
    return result != 0;
}

// item in container
inline bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) raise_current();
    return result != 0;
}

// callable(*args)
template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
    PyObject* stack[] = {nullptr, py::handle(args).ptr()...};
    return steal(detail::into_python([&] {
        return PyObject_Vectorcall(callable.ptr(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    }));
}

// obj.name(*args), looked up as LOAD_METHOD does (no bound method is made).
template <typename... Args>
py::object call_method(py::handle obj, py::handle name, Args&&... args) {
    PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(detail::into_python([&] {
        return PyObject_VectorcallMethod(name.ptr(), stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
    }));
}

// ---------------------------------------------------------------------------------------
// Functions

class Frame;
using Body = py::object (*)(Frame&);

// The parameters of a native function, written as its Python `def` line would give them:
//   {"self", "cpuID"}                        def f(self, cpuID)
//   Signature{"Form"}.positional()           def f(Form, /)        (one argument only)
//   Signature{"self", "args"}.star()         def f(self, *args)    (the last name collects)
//   Signature{"self", "L"}.list("L")         def f(self, L: list)  (exactly a list, or None)
struct Signature {
    Signature(std::initializer_list<const char*> names) : params(names) {}
    Signature& positional() { positional_only = true; return *this; }
    Signature& star() { varargs = true; return *this; }
    Signature& list(const char* name) { list_params.push_back(name); return *this; }

    std::vector<const char*> params;
    bool varargs = false;
    bool positional_only = false;
    std::vector<const char*> list_params;
};

// A call in progress: its bound arguments, its function and the namespace it was defined in.
class Frame {
public:
    py::handle operator[](size_t index) const { return args_[index]; }
    size_t size() const { return count_; }
    py::handle self() const { return args_[0]; }

    // Late-bound global lookup, as LOAD_GLOBAL does: the module namespace, then builtins.
    py::object global(py::handle name) const;
    py::object global(const char* name) const;
    py::dict globals() const;

    // The class whose body defined this method (what a __class__ cell would hold).
    py::handle defining_class() const;

    // super(<defining class>, self)
    py::object super() const;

    // print(*args) through the (late-bound) builtin print.
    template <typename... Args>
    void print(Args&&... args) const {
        global(VN_ID("print"))(std::forward<Args>(args)...);
    }

private:
    friend PyObject* call_function(PyObject*, PyObject* const*, size_t, PyObject*);
    Frame(PyObject* function, PyObject* const* args, size_t count)
        : function_(function), args_(args), count_(count) {}
    PyObject* function_;
    PyObject* const* args_;
    size_t count_;
};

// Make a native function: `globals` is its module namespace, `defaults` are evaluated by the
// caller once, at module execution, and apply to the last parameters as in Python.
VN_EXPORTED py::object make_function(py::handle globals, const char* name, const char* qualname,
                         const Signature& signature, Body body,
                         py::tuple defaults = py::tuple(), const char* doc = nullptr);

// The Python-visible type of native functions (for tests and introspection).
VN_EXPORTED PyTypeObject* function_type();

// ---------------------------------------------------------------------------------------
// Modules and classes

class ClassBody;
using ClassBuilder = void (*)(ClassBody&);

class Module {
public:
    explicit Module(PyObject* module)
        : module_(module), ns_(py::reinterpret_borrow<py::dict>(check(PyModule_GetDict(module)))) {}

    py::handle object() const { return module_; }
    py::dict ns() const { return ns_; }
    py::str name() const { return py::str(ns_["__name__"]); }

    // Lookup of a name bound so far (module namespace, then builtins).
    py::object operator[](const char* name) const;

    // import name [as alias]: binds the top-level package, or the module itself under alias.
    void import(const char* name, const char* alias = nullptr);
    // from [.]module import a, b (level > 0 resolves against this module's package).
    void from_import(const char* module, std::initializer_list<const char*> names, int level = 0);

    void set(const char* name, py::handle value);

    py::object def(const char* name, const Signature& signature, Body body,
                   py::tuple defaults = py::tuple(), const char* doc = nullptr);

    // class name(*bases): body ...  made as a class statement makes it.
    py::object cls(const char* name, std::initializer_list<py::handle> bases, ClassBuilder body,
                   const char* doc = nullptr);

private:
    py::handle module_;
    py::dict ns_;
};

class ClassBody {
public:
    Module& module;
    const char* name;

    void def(const char* method, const Signature& signature, Body body,
             py::tuple defaults = py::tuple(), const char* doc = nullptr);
    void set(const char* attribute, py::handle value);
    // A name already bound in the class body, then the module (as class-body code sees it).
    py::object operator[](const char* name) const;

private:
    friend class Module;
    ClassBody(Module& m, const char* n, py::object ns) : module(m), name(n), ns_(std::move(ns)) {}
    py::object ns_;
    std::vector<py::object> methods_;
};

// Runs a module's body on the module object the import system made (PEP 489 exec slot).
VN_EXPORTED int exec_module(PyObject* module, void (*body)(Module&));

}  // namespace vn


// ---------------------------------------------------------------------------------------
// The runtime's C API: one table of functions, handed out by vornik._runtime's capsule.

namespace vn::detail {

constexpr unsigned kApiVersion = 1;
constexpr const char* kCapsuleName = "vornik._runtime._C_API";
// Where an interpreter keeps its runtime module (in its own dict, PyInterpreterState_GetDict),
// so that the package imported as src.vornik and as vornik shares one runtime.
constexpr const char* kRuntimeKey = "vornik._runtime";

struct Api {
    unsigned version;
    PyObject* (*intern)(const char*);
    py::object (*make_function)(py::handle, const char*, const char*, const Signature&, Body, py::tuple, const char*);
    PyTypeObject* (*function_type)();
    py::object (*frame_global)(const Frame&, py::handle);
    py::dict (*frame_globals)(const Frame&);
    py::handle (*frame_defining_class)(const Frame&);
    py::object (*frame_super)(const Frame&);
    py::object (*module_item)(const Module&, const char*);
    void (*module_import)(Module&, const char*, const char*);
    void (*module_from_import)(Module&, const char*, std::initializer_list<const char*>, int);
    void (*module_set)(Module&, const char*, py::handle);
    py::object (*module_def)(Module&, const char*, const Signature&, Body, py::tuple, const char*);
    py::object (*module_cls)(Module&, const char*, std::initializer_list<py::handle>, ClassBuilder, const char*);
    void (*class_def)(ClassBody&, const char*, const Signature&, Body, py::tuple, const char*);
    void (*class_set)(ClassBody&, const char*, py::handle);
    py::object (*class_item)(const ClassBody&, const char*);
    int (*exec_module)(PyObject*, void (*)(Module&));
    void (*hang_thread)() noexcept;
    bool (*ending_thread)() noexcept;
    py::object (*text)(py::handle);
    py::object (*concat)(py::handle, py::handle);
    bool (*exactly)(py::handle, py::handle, py::handle);
    bool (*shut_down)(py::error_already_set&);
    void (*read_lines)(py::handle, py::handle, const std::function<void(py::handle)>&);
    void (*own_stream)(py::handle);
    bool (*hand_over_waiting_lines)(py::handle);
    void (*put)(py::handle, py::handle);
    py::list (*drain)(py::handle, const Frame&, py::handle);
    bool (*windows)();
    py::object (*program_args)(py::handle, py::handle);
    py::object (*launcher)();
    bool (*windows_form)(py::handle);
    py::object (*path_module)(py::handle);
    py::object (*append_suffix)(py::handle, const char*);
    py::object (*start_child)(py::handle, py::handle, bool, bool);
    void (*start_reader)(const Frame&, py::handle, py::tuple);
    py::dict (*unbuffered_environment)();
};

// The running interpreter's own dict (borrowed).
inline py::dict interpreter_registry() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dict");
        raise_current();
    }
    return py::reinterpret_borrow<py::dict>(dict);
}

#ifdef VN_RUNTIME_BUILD

PyObject* new_function_type(PyObject* runtime_module);
void watch_exit();

#else

// The table is the same for every interpreter (the runtime's code, loaded once per process);
// what differs per interpreter lives in the runtime module's state.
inline const Api* api_table = nullptr;
inline const Api& api() { return *api_table; }

// Finds this interpreter's runtime: one already loaded (under either name of the package),
// else vornik._runtime imported beside this module's package, else by its plain names.
inline void load_api(PyObject* module) {
    py::dict registry = interpreter_registry();
    PyObject* runtime = PyDict_GetItemString(registry.ptr(), kRuntimeKey);
    if (!runtime) {
        std::vector<std::string> names;
        const char* own = PyModule_GetName(module);
        if (!own) raise_current();
        std::string name(own);
        for (size_t at = 0; (at = name.find("vornik", at)) != std::string::npos; at += 6) {
            size_t end = at + 6;
            if ((at == 0 || name[at - 1] == '.') && (end == name.size() || name[end] == '.')) {
                names.push_back(name.substr(0, end) + "._runtime");
                break;
            }
        }
        names.push_back("vornik._runtime");
        names.push_back("src.vornik._runtime");
        for (const std::string& candidate : names) {
            PyObject* imported = PyImport_ImportModule(candidate.c_str());
            if (imported) {
                Py_DECREF(imported);
                break;
            }
            if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) raise_current();
            PyErr_Clear();
        }
        runtime = PyDict_GetItemString(registry.ptr(), kRuntimeKey);
        if (!runtime) raise(PyExc_ImportError, "%s: the native runtime vornik._runtime cannot be imported", own);
    }
    py::object capsule = py::reinterpret_steal<py::object>(PyObject_GetAttrString(runtime, "_C_API"));
    if (!capsule) raise_current();
    auto* table = static_cast<const Api*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
    if (!table) raise_current();
    if (table->version != kApiVersion) raise(PyExc_ImportError, "vornik._runtime is of another version than this module");
    api_table = table;
}

#endif

}  // namespace vn::detail

#ifndef VN_RUNTIME_BUILD
namespace vn {

namespace detail {
inline void hang_thread() noexcept {
    api().hang_thread();
    std::terminate();  // never reached: the runtime's hang does not return
}
inline bool ending_thread() noexcept { return api().ending_thread(); }
}  // namespace detail

inline PyObject* intern(const char* text) { return detail::api().intern(text); }
inline py::object make_function(py::handle globals, const char* name, const char* qualname,
                                const Signature& signature, Body body, py::tuple defaults, const char* doc) {
    return detail::api().make_function(globals, name, qualname, signature, body, std::move(defaults), doc);
}
inline PyTypeObject* function_type() { return detail::api().function_type(); }
inline py::object Frame::global(py::handle name) const { return detail::api().frame_global(*this, name); }
inline py::object Frame::global(const char* name) const {
    return global(py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(name))));
}
inline py::dict Frame::globals() const { return detail::api().frame_globals(*this); }
inline py::handle Frame::defining_class() const { return detail::api().frame_defining_class(*this); }
inline py::object Frame::super() const { return detail::api().frame_super(*this); }
inline py::object Module::operator[](const char* name) const { return detail::api().module_item(*this, name); }
inline void Module::import(const char* name, const char* alias) { detail::api().module_import(*this, name, alias); }
inline void Module::from_import(const char* module, std::initializer_list<const char*> names, int level) {
    detail::api().module_from_import(*this, module, names, level);
}
inline void Module::set(const char* name, py::handle value) { detail::api().module_set(*this, name, value); }
inline py::object Module::def(const char* name, const Signature& signature, Body body, py::tuple defaults,
                              const char* doc) {
    return detail::api().module_def(*this, name, signature, body, std::move(defaults), doc);
}
inline py::object Module::cls(const char* name, std::initializer_list<py::handle> bases, ClassBuilder body,
                              const char* doc) {
    return detail::api().module_cls(*this, name, bases, body, doc);
}
inline void ClassBody::def(const char* method, const Signature& signature, Body body, py::tuple defaults,
                           const char* doc) {
    detail::api().class_def(*this, method, signature, body, std::move(defaults), doc);
}
inline void ClassBody::set(const char* attribute, py::handle value) { detail::api().class_set(*this, attribute, value); }
inline py::object ClassBody::operator[](const char* name) const { return detail::api().class_item(*this, name); }

// The module's exec slot: the runtime first (once per process for the table), then the body.
inline int exec_module(PyObject* module, void (*body)(Module&)) {
    if (!detail::api_table) {
        try {
            detail::load_api(module);
        } catch (py::error_already_set& e) {
            e.restore();
            return -1;
        }
    }
    return detail::api().exec_module(module, body);
}

}  // namespace vn
#endif

// The module's init function and definition: multi-phase, so every import runs the body
// again on a fresh module object named as it was imported.
#define VN_MODULE(NAME, BODY, DOC)                                                       \
    static int vn_exec_##NAME(PyObject* m) { return ::vn::exec_module(m, BODY); }        \
    static PyModuleDef_Slot vn_slots_##NAME[] = {{Py_mod_exec, (void*)vn_exec_##NAME},   \
                                                 {0, nullptr}};                          \
    static PyModuleDef vn_def_##NAME = {PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr,   \
                                        vn_slots_##NAME, nullptr, nullptr, nullptr};     \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##NAME() {                               \
        return PyModuleDef_Init(&vn_def_##NAME);                                         \
    }
