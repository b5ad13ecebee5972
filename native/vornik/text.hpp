// Text and queue helpers shared by the modules' hot paths.
#pragma once

#include "runtime.hpp"

#include <functional>

namespace vn {

// The text of a value: format(value, "") (a str is returned unchanged).
VN_EXPORTED py::object text(py::handle value);

// a + b for two str objects.
VN_EXPORTED py::object concat(py::handle a, py::handle b);

// type(value) is module.name, for a module already imported (one that is not has no instances).
VN_EXPORTED bool exactly(py::handle value, py::handle module_name, py::handle type_name);

// The reader pattern: out.readline() until it gives the empty string, each line to `each`
// (called with the interpreter lock held, in order, possibly by a thread that drains one of
// `owner`'s queues meanwhile), then out.close(). A queue shut down meanwhile (3.13: a put
// raised queue.ShutDown) ends the loop the same way, quietly: nobody takes the lines any
// more. Any other error leaves the loop with the stream open, as the Python loop would. A stream registered with own_stream is read from its
// descriptor instead, with the same lines as its readline() would give; while `owner`'s
// drains are being polled, the polling thread reads it.
VN_EXPORTED void read_lines(py::handle owner, py::handle out, const std::function<void(py::handle)>& each);

// Marks a child's stdout that this package opened in text mode with universal newlines and
// that nobody has read yet, so that its reader may read the pipe directly.
VN_EXPORTED void own_stream(py::handle stream);

// What a drain of `owner` does first: reads what `owner`'s pipes hold now, without waiting,
// and hands every line that readers have read but not yet given to their handlers over.
// True when any line was waiting.
VN_EXPORTED bool hand_over_waiting_lines(py::handle owner);

// Whether the error is queue.ShutDown (a queue shut down on 3.13 and later).
VN_EXPORTED bool shut_down(py::error_already_set& error);

// put(item) on a queue. For an unbounded queue.Queue the item is appended under the queue's
// own mutex, as Queue.put does; any other queue gets its own put().
VN_EXPORTED void put(py::handle queue, py::handle item);

// Take every item a run of get_nowait() would take, until the queue reports empty.
// For an exact queue.Queue that is one step under the queue's mutex; any other queue is
// drained with get_nowait() until the exception `empty` (looked up only when needed).
// When nothing was found, the interpreter lock is handed over for a moment so that a reader
// thread waiting for it can run; the call still never waits for output.
VN_EXPORTED py::list drain(py::handle queue, const Frame& frame, py::handle empty_name);

#ifndef VN_RUNTIME_BUILD
inline py::object text(py::handle value) { return detail::api().text(value); }
inline py::object concat(py::handle a, py::handle b) { return detail::api().concat(a, b); }
inline bool exactly(py::handle value, py::handle module_name, py::handle type_name) {
    return detail::api().exactly(value, module_name, type_name);
}
inline bool shut_down(py::error_already_set& error) { return detail::api().shut_down(error); }
inline void read_lines(py::handle owner, py::handle out, const std::function<void(py::handle)>& each) {
    detail::api().read_lines(owner, out, each);
}
inline void own_stream(py::handle stream) { detail::api().own_stream(stream); }
inline bool hand_over_waiting_lines(py::handle owner) { return detail::api().hand_over_waiting_lines(owner); }
inline void put(py::handle queue, py::handle item) { detail::api().put(queue, item); }
inline py::list drain(py::handle queue, const Frame& frame, py::handle empty_name) {
    return detail::api().drain(queue, frame, empty_name);
}
#endif

}  // namespace vn
