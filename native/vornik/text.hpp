// Text and queue helpers shared by the modules' hot paths.
#pragma once

#include "runtime.hpp"

namespace vn {

// The text of a value: format(value, "") (a str is returned unchanged).
py::object text(py::handle value);

// a + b for two str objects.
py::object concat(py::handle a, py::handle b);

// The reader pattern: out.readline() until it gives the empty string, each line to `each`,
// then out.close(). An error leaves the loop with the stream open, as the Python loop would.
template <typename Each>
void read_lines(py::handle out, Each&& each) {
    py::object readline = out.attr(VN_ID("readline"));
    static PyObject* empty = intern("");
    for (;;) {
        py::object line = steal(PyObject_CallNoArgs(readline.ptr()));
        bool ended = PyUnicode_CheckExact(line.ptr()) ? PyUnicode_GET_LENGTH(line.ptr()) == 0
                                                      : compare(line, empty, Py_EQ);
        if (ended) break;
        each(line);
    }
    call_method(out, VN_ID("close"));
}

// put(item) on a queue. For an unbounded queue.Queue the item is appended under the queue's
// own mutex, as Queue.put does; any other queue gets its own put().
void put(py::handle queue, py::handle item);

// Take every item a run of get_nowait() would take, until the queue reports empty.
// For an exact queue.Queue that is one step under the queue's mutex; any other queue is
// drained with get_nowait() until the exception `empty` (looked up only when needed).
// When nothing was found, the interpreter lock is handed over for a moment so that a reader
// thread waiting for it can run; the call still never waits for output.
py::list drain(py::handle queue, const Frame& frame, py::handle empty_name);

}  // namespace vn
