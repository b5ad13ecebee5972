// The native function type, argument binding, late-bound globals, classes and module exec.
#include "vornik/runtime.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // the member types, spelt Py_T_* from 3.12 on
#endif

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace vn {

// ---------------------------------------------------------------------------------------
// The exit-time guard (see runtime.hpp)

namespace {
// Set by the atexit callback that the first module registers: from then on the interpreter
// may end daemon threads. The interpreter runs atexit callbacks before it begins to finalise.
std::atomic<bool> exiting{false};

// The METH_NOARGS callback that atexit calls; its only effect is to set the exiting flag.
PyObject* mark_exiting(PyObject*, PyObject*) {
    exiting.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}
PyMethodDef mark_exiting_def = {"_vornik_exiting", mark_exiting, METH_NOARGS, nullptr};

}  // namespace

namespace detail {

// Once per interpreter, when its runtime is made.
void watch_exit() {
    // Registering a C function object keeps the flag change inside this library, with no
    // Python-level code involved.
    py::object atexit = steal(PyImport_ImportModule("atexit"));
    py::object callback = steal(PyCFunction_New(&mark_exiting_def, nullptr));
    call_method(atexit, py::str("register"), callback);
}

// Parks the calling thread for good. pause() returns after each signal handler runs, so the loop
// sends the thread straight back to waiting.
void hang_thread() noexcept {
    for (;;) {
#ifndef _WIN32
        ::pause();
#else
        std::this_thread::sleep_for(std::chrono::hours(1));
#endif
    }
}

// True only after the atexit hook has run and while the caller does not hold the interpreter lock.
// Registered's destructor checks it and, when it holds, skips close(), which would otherwise wait
// for and take that lock.
bool ending_thread() noexcept {
    return exiting.load(std::memory_order_acquire) && !PyGILState_Check();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Names and raising

PyObject* intern(const char* text) {
    // Returns a new reference. A failure aborts the process instead of raising, because callers
    // cache the result in statics and use it without a null check.
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) Py_FatalError("vornik: cannot intern a name");
    return s;
}


// ---------------------------------------------------------------------------------------
// The function object

namespace {

// Caps the named parameters. bound[] has one more slot, for the *args tuple, and the cap keeps
// every list_mask bit inside an unsigned int.
constexpr Py_ssize_t kMaxParams = 16;

// The object layout behind the function type. vectorcall and dict are found by offset through
// __vectorcalloffset__ and __dictoffset__.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* builtins;     // its module's builtins, taken when it is made (as a def takes them)
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL (no native function has keyword-only parameters)
    PyObject* annotations;  // dict or NULL
    PyObject* defining_class;
    PyObject* params;       // tuple of interned str, including the *args name when varargs
    Body body;
    Py_ssize_t nparams;     // named parameters, without the *args one
    bool varargs;
    bool positional_only;
    bool plain;             // no *args and no list parameters: a call with every argument
                            // by position binds them as they come
    unsigned list_mask;     // bit i: parameter i must be exactly a list (or None)
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// A C string for error messages. A name that cannot be encoded to UTF-8 shows as "?", and its
// error is cleared.
const char* name_of(FunctionObject* f) {
    const char* s = PyUnicode_AsUTF8(f->name);
    if (!s) {
        PyErr_Clear();
        s = "?";
    }
    return s;
}

// Raises the positional-count TypeError. With params (a, b, c) and defaults (9,): required is 2. A
// given count of 1 reads "at least 2 positional arguments (1 given)"; 4 reads "at most 3". With no
// defaults and no *args it reads "exactly 3".
PyObject* count_error(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // A __defaults__ tuple longer than the parameter list is clamped, so required never goes below
    // zero.
    if (ndefaults > f->nparams) ndefaults = f->nparams;
    Py_ssize_t required = f->nparams - ndefaults;
    bool exact = ndefaults == 0 && !f->varargs;
    Py_ssize_t expected = given < required ? required : f->nparams;
    const char* range = exact ? "exactly" : (given < required ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %s %zd positional argument%s (%zd given)",
                 name_of(f), range, expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

// Identity is tried first, since parameter names are interned and keyword names usually are.
// Equality comes next. Returns -2 when a comparison raised and -1 when nothing matched. The *args
// name is never matched.
Py_ssize_t param_index(FunctionObject* f, PyObject* key) {
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (PyTuple_GET_ITEM(f->params, i) == key) return i;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, i), key, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

}  // namespace

// Runs the body on its frame and turns what it throws into the Python exception.
static PyObject* run_body(Body body, Frame& frame) {
    // A null py::object from the body means the function returns None.
    try {
        py::object result = body(frame);
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The vectorcall entry for every call. It binds arguments into a fixed array of borrowed
// references, then runs the body on a Frame over that array.
PyObject* call_function(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The usual call: every parameter given by position, nothing to check or collect. The
    // caller's argument array is the frame's, as it stays alive for the call.
    if (f->plain && !kwnames && nargs == f->nparams) {
        Frame frame(callable, args, static_cast<size_t>(nargs));
        return run_body(f->body, frame);
    }

    // Borrowed references, one per named parameter plus the *args tuple at index nparams.
    // varargs_tuple and defaults_holder keep what they point to alive until the body returns.
    PyObject* bound[kMaxParams + 1];
    py::object varargs_tuple, defaults_holder;

    if (f->positional_only) {
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name_of(f));
            return nullptr;
        }
        // make_function allows this mode only with exactly one named parameter, so one positional
        // argument is the only call shape accepted.
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                         name_of(f), nargs);
            return nullptr;
        }
        bound[0] = args[0];
    } else {
        Py_ssize_t n = f->nparams;
        if (nargs > n && !f->varargs) return count_error(f, nargs);
        Py_ssize_t npos = nargs < n ? nargs : n;
        for (Py_ssize_t i = 0; i < npos; ++i) bound[i] = args[i];
        for (Py_ssize_t i = npos; i < n; ++i) bound[i] = nullptr;
        if (f->varargs) {
            // Surplus positional arguments, or an empty tuple when there are none. Each item gets
            // its own reference, since the tuple steals them.
            PyObject* extra = PyTuple_New(nargs > n ? nargs - n : 0);
            if (!extra) return nullptr;
            for (Py_ssize_t i = n; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(extra, i - n, args[i]);
            }
            varargs_tuple = py::reinterpret_steal<py::object>(extra);
            bound[n] = extra;
        }
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                Py_ssize_t i = param_index(f, key);
                if (i == -2) return nullptr;
                if (i < 0) {
                    PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                                 name_of(f), key);
                    return nullptr;
                }
                if (bound[i]) {
                    PyErr_Format(PyExc_TypeError,
                                 "%.200s() got multiple values for keyword argument '%U'",
                                 name_of(f), key);
                    return nullptr;
                }
                // Vectorcall puts keyword values right after the positional ones, in kwnames
                // order.
                bound[i] = args[nargs + k];
            }
        }
        // Fills the unbound parameters from the trailing defaults. With params (a, b, c) and
        // defaults (10, 20), required is 1. f(1) binds b=10 and c=20. f(c=5) leaves a unbound, and
        // count_error(f, 0) reports "at least 1 positional argument (0 given)".
        if (npos < n) {
            // Hold the defaults for the call: __defaults__ may be rebound meanwhile.
            defaults_holder = py::reinterpret_borrow<py::object>(f->defaults ? f->defaults : Py_None);
            Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
            if (ndefaults > n) ndefaults = n;
            Py_ssize_t required = n - ndefaults;
            for (Py_ssize_t i = npos; i < n; ++i) {
                if (bound[i]) continue;
                if (i < required) return count_error(f, i);
                // When defaults is null, required equals n, so the check above always returns
                // before this read.
                bound[i] = PyTuple_GET_ITEM(f->defaults, i - required);
            }
        }
        // Checks the list-typed parameters one set bit at a time. With mask 0b101, parameters 0
        // and 2 must be exactly list or None. A list subclass fails, since only the exact type
        // matches.
        for (unsigned mask = f->list_mask, i = 0; mask; mask >>= 1, ++i) {
            if (!(mask & 1u)) continue;
            PyObject* value = bound[i];
            if (value != Py_None && Py_TYPE(value) != &PyList_Type) {
                PyErr_Format(PyExc_TypeError,
                             "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                             PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->params, i)), "list",
                             Py_TYPE(value)->tp_name);
                return nullptr;
            }
        }
    }

    // Frame length counts the *args slot when there is one.
    Frame frame(callable, bound, static_cast<size_t>(f->nparams + (f->varargs ? 1 : 0)));
    return run_body(f->body, frame);
}

namespace {

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // Each instance holds a reference to its heap type, so the collector must see that edge.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defining_class);
    Py_VISIT(f->params);
    return 0;
}

// name, qualname and params are left for fn_dealloc, so code that reads them after a clear still
// finds them.
int fn_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defining_class);
    return 0;
}

void fn_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked before any field is cleared, so the collector never walks a
    // half-torn object.
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->params);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // a heap type is held by each of its instances
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Binds like a Python function. Read from an instance it gives a bound method; read from the
// class, with obj null or None, it gives the function itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) {
    Py_INCREF(as_function(self)->name);
    return as_function(self)->name;
}

// Deleting the attribute (a null value) is refused with the same TypeError as a non-string. str
// subclasses are accepted.
int set_str(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults;
    if (!d) Py_RETURN_NONE;
    Py_INCREF(d);
    return d;
}

// Both None and deletion store null. Calls then treat every named parameter as required, and
// __defaults__ reads as None.
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->defaults, value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->kwdefaults;
    if (!d) Py_RETURN_NONE;
    Py_INCREF(d);
    return d;
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->kwdefaults, value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // A cleared or deleted dict is rebuilt empty on read, so this getter always returns a dict,
    // and later writes to it stay on the function.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    Py_INCREF(as_function(self)->globals);
    return as_function(self)->globals;
}

// inspect.signature() asks for __signature__ before anything else.
PyObject* get_signature(PyObject* self, void*) {
    // Built afresh on each read from params, defaults and list_mask, so it follows any later
    // rebinding of __defaults__.
    FunctionObject* f = as_function(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object kind = Parameter.attr(f->positional_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD");
        py::tuple defaults = f->defaults ? py::reinterpret_borrow<py::tuple>(f->defaults) : py::tuple();
        Py_ssize_t ndefaults = std::min<Py_ssize_t>(defaults.size(), f->nparams);
        Py_ssize_t required = f->nparams - ndefaults;
        py::list parameters;
        for (Py_ssize_t i = 0; i < f->nparams; ++i) {
            py::dict kw;
            // The last ndefaults parameters take the defaults in order. With 3 parameters and
            // defaults (7,), required is 2, and only the third parameter gets default 7.
            if (i >= required) kw["default"] = defaults[i - required];
            if (f->list_mask & (1u << i)) kw["annotation"] = py::str("list");
            parameters.append(Parameter(py::handle(PyTuple_GET_ITEM(f->params, i)), kind, **kw));
        }
        if (f->varargs)
            parameters.append(Parameter(py::handle(PyTuple_GET_ITEM(f->params, f->nparams)),
                                        Parameter.attr("VAR_POSITIONAL")));
        return inspect.attr("Signature")(parameters).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// Pickled by reference, as module-level functions are.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    // pickle treats a string returned by __reduce__ as a global name, which it looks up in the
    // object's __module__.
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __module__ and __doc__ hold any object, as a function's do; a deleted one reads as None.
PyObject* get_slot(PyObject* value) {
    // A null slot comes from deleting the attribute and reads as None.
    if (!value) Py_RETURN_NONE;
    Py_INCREF(value);
    return value;
}
PyObject* get_module(PyObject* self, void*) { return get_slot(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) {
    // Any object is stored, null included, so deleting __module__ never fails.
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->module, value);
    return 0;
}
PyObject* get_doc(PyObject* self, void*) { return get_slot(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->doc, value);
    return 0;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances are made only by make_function.
PyObject* fn_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Only make_function creates instances, by allocating them directly.
    PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
    return nullptr;
}

// Read-only exposure of the two field offsets the type relies on.
PyMemberDef fn_members[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
#else
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

// No Py_tp_doc: the type's __doc__ would hide each function's own.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_new, reinterpret_cast<void*>(fn_new)},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    "vornik._runtime.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ,
    fn_slots,
};

}  // namespace

namespace detail {
// Ties the type to the runtime module that creates it.
PyObject* new_function_type(PyObject* runtime_module) {
    return check(PyType_FromModuleAndSpec(runtime_module, &fn_spec, nullptr));
}
}  // namespace detail

// The builtins a function defined in `globals` sees: globals["__builtins__"] (a module
// stands for its namespace), else the interpreter's builtins module. Never the caller's.
static py::object builtins_of(py::handle globals) {
    // Borrowed lookup; a null result with no error set means the key is absent.
    PyObject* found = PyDict_GetItemWithError(globals.ptr(), VN_ID("__builtins__").ptr());
    if (!found && PyErr_Occurred()) raise_current();
    if (found && PyModule_Check(found)) return borrow(check(PyModule_GetDict(found)));
    if (found) return borrow(found);
    py::object module = steal(PyImport_ImportModule("builtins"));
    return borrow(check(PyModule_GetDict(module.ptr())));
}

// Validates the signature, allocates the object and fills every field before tracking it. The new
// function captures globals and its builtins, as a def statement does.
py::object make_function(py::handle globals, const char* name, const char* qualname,
                         const Signature& signature, Body body, py::tuple defaults, const char* doc) {
    Py_ssize_t count = static_cast<Py_ssize_t>(signature.params.size());
    Py_ssize_t nparams = count - (signature.varargs ? 1 : 0);
    // The positional-only mode requires exactly one named parameter and no *args, the only shape
    // call_function binds in that mode.
    if (nparams > kMaxParams || nparams < 0 || (signature.positional_only && (nparams != 1 || signature.varargs)))
        raise(PyExc_SystemError, "%s: unsupported native signature", name);

    PyTypeObject* type = function_type();
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) raise_current();
    // Zeroes every field after the header, so if a raise hits partway through, fn_dealloc's
    // Py_CLEAR calls find only null or filled fields.
    std::memset(reinterpret_cast<char*>(f) + sizeof(PyObject), 0, sizeof(FunctionObject) - sizeof(PyObject));
    // The result owns the object from here on, so any later raise frees it.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->vectorcall = call_function;
    f->body = body;
    f->nparams = nparams;
    f->varargs = signature.varargs;
    f->positional_only = signature.positional_only;
    f->name = intern(name);
    f->qualname = PyUnicode_FromString(qualname);
    f->params = PyTuple_New(count);
    if (!f->qualname || !f->params) raise_current();
    Py_ssize_t i = 0;
    // intern() returns new references, which PyTuple_SET_ITEM steals.
    for (const char* p : signature.params) PyTuple_SET_ITEM(f->params, i++, intern(p));

    f->globals = globals.inc_ref().ptr();
    f->builtins = builtins_of(globals).release().ptr();
    // A borrowed lookup. A namespace without __name__ gives the function a __module__ of None.
    PyObject* module = PyDict_GetItemString(globals.ptr(), "__name__");
    f->module = module ? module : Py_None;
    Py_INCREF(f->module);
    if (doc) {
        f->doc = PyUnicode_FromString(doc);
        if (!f->doc) raise_current();
    } else {
        f->doc = Py_None;
        Py_INCREF(Py_None);
    }
    // An empty tuple leaves defaults null, so __defaults__ reads as None.
    if (defaults.size()) f->defaults = defaults.inc_ref().ptr();

    py::dict annotations;
    // Each listed name has to be a named parameter; the *args name lands at index nparams and is
    // refused. With params ("a", "b") and list_params ("b"), j is 1 and the mask becomes 0b10.
    for (const char* listed : signature.list_params) {
        Py_ssize_t j = 0;
        for (const char* p : signature.params) {
            if (std::strcmp(p, listed) == 0) break;
            ++j;
        }
        if (j >= nparams) raise(PyExc_SystemError, "%s: no parameter %s", name, listed);
        f->list_mask |= 1u << j;
        annotations[listed] = py::str("list");
    }
    f->annotations = annotations.release().ptr();
    // Only a plain function can take the fast path in call_function.
    f->plain = !f->varargs && f->list_mask == 0;
    // Tracked only after every field is set, since the collector may traverse the object from this
    // point on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return result;
}

// ---------------------------------------------------------------------------------------
// Frames: late-bound globals

py::object Frame::global(py::handle name) const {
    // Looks the name up in globals, then in the builtins captured at creation. An exact dict of
    // builtins is read directly; any other mapping is read through its item lookup, and a KeyError
    // there becomes a NameError.
    FunctionObject* f = as_function(function_);
    PyObject* value = PyDict_GetItemWithError(f->globals, name.ptr());
    if (!value) {
        if (PyErr_Occurred()) raise_current();
        if (PyDict_CheckExact(f->builtins)) {
            value = PyDict_GetItemWithError(f->builtins, name.ptr());
            if (value) return borrow(value);
            if (PyErr_Occurred()) raise_current();
            raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
        value = PyObject_GetItem(f->builtins, name.ptr());  // as LOAD_GLOBAL reads any other mapping
        if (value) return py::reinterpret_steal<py::object>(value);
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
        raise_current();
    }
    return borrow(value);
}

py::object Frame::global(const char* name) const {
    // Interns the name on every call; the owning reference is released when the lookup returns.
    return global(py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(name))));
}

py::dict Frame::globals() const { return py::reinterpret_borrow<py::dict>(as_function(function_)->globals); }

py::handle Frame::defining_class() const {
    PyObject* cls = as_function(function_)->defining_class;
    // Only methods defined through ClassBody::def get a defining class, which Module::cls sets
    // once the class exists.
    if (!cls) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return cls;
}

py::object Frame::super() const {
    // Works like a zero-argument super() inside a method, with the frame's first argument in the
    // role of self.
    return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                              defining_class().ptr(), args_[0], nullptr));
}

// ---------------------------------------------------------------------------------------
// Modules


py::object Module::operator[](const char* name) const {
    // A borrowed lookup in the namespace first. The builtins are found again on each call, so a
    // __builtins__ rebound in the namespace takes effect.
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);
    if (value) return borrow(value);
    PyObject* found = PyObject_GetItem(builtins_of(ns_).ptr(), py::str(name).ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_current();
    PyErr_Clear();
    raise(PyExc_NameError, "name '%s' is not defined", name);
}

void Module::import(const char* name, const char* alias) {
    py::str module_name(name);
    // Imports with the module's namespace as globals, so package context for the import comes from
    // this module.
    py::object top = steal(PyImport_ImportModuleLevelObject(module_name.ptr(), ns_.ptr(), nullptr, nullptr, 0));
    if (alias) {
        // `import a.b as c` binds the submodule itself.
        py::object leaf = steal(PyImport_GetModule(module_name.ptr()));
        set(alias, leaf);
    } else {
        std::string text(name);
        set(text.substr(0, text.find('.')).c_str(), top);
    }
}

void Module::from_import(const char* module, std::initializer_list<const char*> names, int level) {
    py::list fromlist;
    for (const char* n : names) fromlist.append(py::str(n));
    // The fromlist makes the import machinery load any submodules it names before they are read
    // below.
    py::object source = steal(PyImport_ImportModuleLevelObject(py::str(module).ptr(), ns_.ptr(),
                                                               nullptr, fromlist.ptr(), level));
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
            PyErr_Clear();
            // As the interpreter's IMPORT_FROM: a submodule that is only in sys.modules.
            py::str full = py::str("{}.{}").format(source.attr("__name__"), n);
            value = PyImport_GetModule(full.ptr());
            if (!value) {
                if (PyErr_Occurred()) raise_current();
                py::object source_name = source.attr("__name__");
                py::object file = py::getattr(source, "__file__", py::str("unknown location"));
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S' (%S)", n,
                             source_name.ptr(), file.ptr());
                raise_current();
            }
        }
        set(n, py::reinterpret_steal<py::object>(value));
    }
}

void Module::set(const char* name, py::handle value) {
    // intern's new reference is handed to a temporary that releases it once the item is set.
    if (PyDict_SetItem(ns_.ptr(), py::reinterpret_steal<py::object>(intern(name)).ptr(), value.ptr()) < 0)
        raise_current();
}

py::object Module::def(const char* name, const Signature& signature, Body body, py::tuple defaults,
                       const char* doc) {
    py::object f = make_function(ns_, name, name, signature, body, std::move(defaults), doc);
    set(name, f);
    return f;
}

// Follows a class statement step by step: resolve_bases applies __mro_entries__, prepare_class
// picks the metaclass and namespace, the builder runs the body, then the metaclass is called. Each
// method's defining class is set afterwards, so super() inside it works.
py::object Module::cls(const char* name, std::initializer_list<py::handle> bases, ClassBuilder body,
                       const char* doc) {
    py::module_ types = py::module_::import("types");
    py::tuple original(bases.size());
    size_t i = 0;
    for (py::handle b : bases) original[i++] = b;
    py::tuple resolved = types.attr("resolve_bases")(original);
    py::tuple prepared = types.attr("prepare_class")(name, resolved);
    py::object meta = prepared[0], ns = prepared[1], kwds = prepared[2];
    ns[py::str("__module__")] = ns_["__name__"];
    ns[py::str("__qualname__")] = py::str(name);
    if (doc) ns[py::str("__doc__")] = py::str(doc);
    ClassBody builder(*this, name, ns);
    body(builder);
    // __orig_bases__ is set only when some base was replaced, as the class statement does.
    if (!resolved.is(original)) ns[py::str("__orig_bases__")] = original;
    py::object cls = steal(PyObject_Call(meta.ptr(), py::make_tuple(name, resolved, ns).ptr(), kwds.ptr()));
    for (py::object& m : builder.methods_) {
        FunctionObject* f = as_function(m.ptr());
        Py_INCREF(cls.ptr());
        // Each method holds a reference to its class, and the reference it held before, if any, is
        // released.
        Py_XSETREF(f->defining_class, cls.ptr());
    }
    set(name, cls);
    return cls;
}

void ClassBody::def(const char* method, const Signature& signature, Body body, py::tuple defaults,
                    const char* doc) {
    // For example, class "Reader" and method "run" give the qualname "Reader.run".
    std::string qualname = std::string(name) + "." + method;
    py::object f = make_function(module.ns(), method, qualname.c_str(), signature, body, std::move(defaults), doc);
    set(method, f);
    methods_.push_back(f);
}

void ClassBody::set(const char* attribute, py::handle value) {
    if (PyObject_SetItem(ns_.ptr(), py::str(attribute).ptr(), value.ptr()) < 0) raise_current();
}

// Names are read from the class namespace first and then from the module, as a class body resolves
// them.
py::object ClassBody::operator[](const char* n) const {
    py::str key(n);
    PyObject* value = PyObject_GetItem(ns_.ptr(), key.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_current();
    PyErr_Clear();
    return module[n];
}

// Puts __builtins__ into the namespace before the body runs, so every function the body makes
// captures builtins_of that namespace rather than the interpreter default.
int exec_module(PyObject* module, void (*body)(Module&)) {
    try {
        Module m(module);
        // As every Python module's namespace holds it: the builtins its functions see.
        PyObject* ns = m.ns().ptr();
        // Borrowed result; a null with no error set means the key is absent, and an existing
        // __builtins__ is kept.
        if (!PyDict_GetItemWithError(ns, VN_ID("__builtins__").ptr())) {
            if (PyErr_Occurred()) raise_current();
            py::object builtins = steal(PyImport_ImportModule("builtins"));
            if (PyDict_SetItem(ns, VN_ID("__builtins__").ptr(), check(PyModule_GetDict(builtins.ptr()))) < 0)
                raise_current();
        }
        body(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

}  // namespace vn
