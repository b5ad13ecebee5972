// Text of values, and the queue operations of the reader pattern.
#include "vornik/text.hpp"

#include <thread>

namespace vn {

py::object text(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return borrow(value.ptr());
    static PyObject* empty = intern("");
    return steal(PyObject_Format(value.ptr(), empty));
}

py::object concat(py::handle a, py::handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

bool exactly(py::handle value, py::handle module_name, py::handle type_name) {
    PyObject* module = PyImport_GetModule(module_name.ptr());
    if (!module) {
        PyErr_Clear();
        return false;
    }
    PyObject* type = PyObject_GetAttr(module, type_name.ptr());
    Py_DECREF(module);
    if (!type) {
        PyErr_Clear();
        return false;
    }
    bool exact = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type;
    Py_DECREF(type);
    return exact;
}

namespace {

// queue.Queue as the queue module defines it now; a queue of that exact type keeps its items
// in the deque `queue`, guarded by `mutex`, with the conditions `not_empty` and `not_full`.
bool plain_queue(py::handle q) { return exactly(q, VN_ID("queue"), VN_ID("Queue")); }

// The instance namespace of a plain queue: its attributes without the descriptor machinery.
py::dict namespace_of(py::handle q) { return py::reinterpret_steal<py::dict>(check(PyObject_GenericGetDict(q.ptr(), nullptr))); }

py::handle item(const py::dict& ns, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(ns.ptr(), name.ptr());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.ptr());
        raise_current();
    }
    return value;
}

class Held {
public:
    explicit Held(py::handle mutex) : mutex_(mutex) { call_method(mutex_, VN_ID("acquire")); }
    ~Held() {
        if (detail::ending_thread()) return;  // the thread is being ended at exit (see runtime.hpp)
        PyObject* type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* stack[] = {mutex_.ptr()};
        PyObject* r = PyObject_VectorcallMethod(VN_ID("release").ptr(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (r) Py_DECREF(r); else PyErr_WriteUnraisable(mutex_.ptr());
        PyErr_Restore(type, value, tb);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
private:
    py::handle mutex_;
};

// Condition.notify(n) does nothing without waiters; skip the call when the list is empty.
void notify(py::handle condition, Py_ssize_t n) {
    PyObject* waiters = PyObject_GetAttr(condition.ptr(), VN_ID("_waiters").ptr());
    if (waiters) {
        int any = PyObject_IsTrue(waiters);
        Py_DECREF(waiters);
        if (any == 0) return;
        if (any < 0) raise_current();
    } else {
        PyErr_Clear();
    }
    steal(PyObject_CallMethodObjArgs(condition.ptr(), VN_ID("notify").ptr(), py::int_(n).ptr(), nullptr));
}

// queue.ShutDown, on versions whose queues can be shut down (3.13 and later); NULL before.
py::object shutdown_error() {
    PyObject* module = PyImport_GetModule(VN_ID("queue").ptr());
    if (!module) {
        PyErr_Clear();
        return py::object();
    }
    PyObject* type = PyObject_GetAttr(module, VN_ID("ShutDown").ptr());
    Py_DECREF(module);
    if (!type) PyErr_Clear();
    return py::reinterpret_steal<py::object>(type);
}

// The queue's is_shutdown flag (read under its mutex): what put() and get() look at first.
// Queues of versions without shutdown have no such attribute.
bool is_shut_down(const py::dict& ns) {
    PyObject* flag = PyDict_GetItemWithError(ns.ptr(), VN_ID("is_shutdown").ptr());
    if (!flag) {
        if (PyErr_Occurred()) raise_current();
        return false;
    }
    return truth(flag);
}

[[noreturn]] void raise_shut_down() {
    py::object type = shutdown_error();
    if (!type) raise(PyExc_RuntimeError, "queue is shut down");
    PyErr_SetNone(type.ptr());
    raise_current();
}

}  // namespace

bool shut_down(py::error_already_set& error) {
    py::object type = shutdown_error();
    return type && error.matches(type);
}

namespace {

void hand_over_interpreter() {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::yield();
    detail::restore_thread(state);
}

}  // namespace

void put(py::handle queue, py::handle value) {
    if (plain_queue(queue)) {
        py::dict ns = namespace_of(queue);
        py::handle maxsize = item(ns, VN_ID("maxsize"));
        if (PyLong_CheckExact(maxsize.ptr()) && PyLong_AsLong(maxsize.ptr()) <= 0) {
            Held lock(item(ns, VN_ID("mutex")));
            if (is_shut_down(ns)) raise_shut_down();  // as put() raises, with nothing added
            py::handle items = item(ns, VN_ID("queue"));
            call_method(items, VN_ID("append"), value);
            py::object unfinished = steal(PyNumber_Add(item(ns, VN_ID("unfinished_tasks")).ptr(), py::int_(1).ptr()));
            if (PyDict_SetItem(ns.ptr(), VN_ID("unfinished_tasks").ptr(), unfinished.ptr()) < 0) raise_current();
            notify(item(ns, VN_ID("not_empty")), 1);
            return;
        }
    }
    call_method(queue, VN_ID("put"), value);
}

namespace {

py::list take_all(py::handle queue, const Frame& frame, py::handle empty_name) {
    py::list result;
    if (plain_queue(queue)) {
        py::dict ns = namespace_of(queue);
        Held lock(item(ns, VN_ID("mutex")));
        py::handle items = item(ns, VN_ID("queue"));
        result = py::reinterpret_steal<py::list>(check(PySequence_List(items.ptr())));
        if (PyList_GET_SIZE(result.ptr())) {
            call_method(items, VN_ID("clear"));
            notify(item(ns, VN_ID("not_full")), PyList_GET_SIZE(result.ptr()));
        }
        // A shut-down queue answers the get_nowait() that finds it empty with ShutDown, not
        // Empty: the loop ends there, and the items it took are lost with its frame.
        if (is_shut_down(ns)) raise_shut_down();
    } else {
        py::object get_nowait = queue.attr(VN_ID("get_nowait"));
        py::object empty;
        for (;;) {
            PyObject* value = PyObject_CallNoArgs(get_nowait.ptr());
            if (!value) {
                if (!empty) {
                    // Keep the pending exception while the module's Empty is looked up.
                    PyObject *type, *exc, *tb;
                    PyErr_Fetch(&type, &exc, &tb);
                    try {
                        empty = frame.global(empty_name);
                    } VN_PASS_THREAD_EXIT catch (...) {
                        Py_XDECREF(type);
                        Py_XDECREF(exc);
                        Py_XDECREF(tb);
                        throw;
                    }
                    PyErr_Restore(type, exc, tb);
                }
                if (!PyErr_ExceptionMatches(empty.ptr())) raise_current();
                PyErr_Clear();
                break;
            }
            if (PyList_Append(result.ptr(), value) < 0) {
                Py_DECREF(value);
                raise_current();
            }
            Py_DECREF(value);
        }
    }
    return result;
}

}  // namespace

py::list drain(py::handle queue, const Frame& frame, py::handle empty_name) {
    hand_over_waiting_lines(frame.self());
    py::list result = take_all(queue, frame, empty_name);
    if (PyList_GET_SIZE(result.ptr()) == 0) {
        hand_over_interpreter();
        // Lines that came in meanwhile are returned now rather than at the next poll.
        if (hand_over_waiting_lines(frame.self())) result = take_all(queue, frame, empty_name);
    }
    return result;
}

}  // namespace vn
