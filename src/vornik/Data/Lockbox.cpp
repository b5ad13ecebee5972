// Lockbox: one lock for the whole process, reached through every object derived from
// ThreadLockbox, and a wait that polls it.
#include <vornik/runtime.hpp>

namespace {

// class ThreadLockbox -------------------------------------------------------------------

// Only observes the lock: between the return and a later acquire() another thread may take
// it, so callers follow with a blocking acquire().
py::object ThreadLockbox_ThreadLockWait(vn::Frame& f) {
    py::handle self = f.self();
    for (;;) {
        py::object held = self.attr(VN_ID("ThreadLock")).attr(VN_ID("locked"))();
        int busy = PyObject_IsTrue(held.ptr());
        if (busy < 0) vn::raise_current();
        if (!busy) return py::none();
        vn::call(f.global(VN_ID("sleep")), py::float_(0.5));
    }
}

void ThreadLockbox(vn::ClassBody& c) {
    // A class attribute: one lock shared by every instance of every subclass that does not
    // bind a ThreadLock of its own.
    c.set("ThreadLock", c["Lock"]());
    c.def("ThreadLockWait", {"self"}, ThreadLockbox_ThreadLockWait,
          py::tuple(), "Return once ThreadLock is free, checking it every 0.5 s.");
}

// module -------------------------------------------------------------------------------

void Lockbox(vn::Module& m) {
    m.from_import("threading", {"Lock"});
    m.from_import("time", {"sleep"});
    m.cls("ThreadLockbox", {}, ThreadLockbox,
          "Base class whose ThreadLock is one lock shared by the whole process.");
}

}  // namespace

VN_MODULE(Lockbox, Lockbox, "The process-wide thread lock and its polling wait.")
