// Jobyard: the job manager. Jobs wait in a request queue until the manager's daemon thread
// finds free workers for them, move to a work queue while a worker has them, and end in a
// done queue once they report that they are over.
#include <vornik/text.hpp>

namespace {

using vn::call;
using vn::call_method;
using vn::truth;

bool equal(py::handle a, py::handle b) { return vn::compare(a, b, Py_EQ); }

bool has_nodes(py::handle queue) {
    static PyObject* zero = PyLong_FromLong(0);
    int result = PyObject_RichCompareBool(queue.attr(VN_ID("Size")).ptr(), zero, Py_GT);
    if (result < 0) vn::raise_current();
    return result != 0;
}

bool is_instance(py::handle object, const vn::Frame& f, py::handle class_name) {
    int result = PyObject_IsInstance(object.ptr(), f.global(class_name).ptr());
    if (result < 0) vn::raise_current();
    return result != 0;
}

// As `assert`: skipped when the interpreter runs optimised (-O).
bool asserts_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return true;
    return !truth(py::handle(flags).attr("optimize"));
}

// The error and its traceback on standard error, under a heading; the error is not raised.
void report(const char* heading, py::error_already_set& error) {
    PySys_WriteStderr("%s\n", heading);
    PyErr_Display(error.type().ptr(), error.value().ptr(), error.trace().ptr());
}

// Run `body` holding `lock`, which is given back on every way out. The lock object that was
// acquired is the one released, whatever ThreadLock is bound to meanwhile.
template <typename Body>
void holding(py::handle lock, Body&& body) {
    call_method(lock, VN_ID("acquire"));
    try {
        body();
    } VN_PASS_THREAD_EXIT catch (...) {
        call_method(lock, VN_ID("release"));
        throw;
    }
    call_method(lock, VN_ID("release"));
}

// The polling wait of ThreadLockbox, on SafetyLock's own lock (through the instance).
py::object SafetyLock_ThreadLockWait(vn::Frame& f) {
    py::handle self = f.self();
    while (truth(call_method(self.attr(VN_ID("ThreadLock")), VN_ID("locked")))) vn::call(f.global(VN_ID("sleep")), py::float_(0.5));
    return py::none();
}

void SafetyLock(vn::ClassBody& c) {
    c.set("ThreadLock", c["Lock"]());
    c.def("ThreadLockWait", {"self"}, SafetyLock_ThreadLockWait);
}

// class JobNode(NodeBase) -----------------------------------------------------------------

py::object JobNode__init__(vn::Frame& f) {
    py::handle self = f.self();
    f.super().attr(VN_ID("__init__"))(f[1], f[2]);
    self.attr(VN_ID("Job")) = f[3];
    self.attr(VN_ID("StartCallback")) = f.global(VN_ID("CallbackEvent"))();
    self.attr(VN_ID("EndCallback")) = f.global(VN_ID("CallbackEvent"))();
    return py::none();
}

// Takes whatever the job's end event emits, so it can be connected to any event.
py::object JobNode_Release(vn::Frame& f) {
    py::handle self = f.self();
    call_method(self.attr(VN_ID("EndCallback")), VN_ID("Emit"), self);
    return py::none();
}

void JobNode(vn::ClassBody& c) {
    c.def("__init__", {"self", "Owner", "Name", "Job"}, JobNode__init__,
          py::make_tuple(py::none(), py::str(""), py::none()));
    c.def("Release", vn::Signature{"self", "args"}.star(), JobNode_Release);
}

// class JobManager(ThreadLockbox, SafetyLock) --------------------------------------------

py::object JobManager__init__(vn::Frame& f) {
    using namespace pybind11::literals;
    py::handle self = f.self();
    self.attr(VN_ID("CurrentJob")) = py::none();
    self.attr(VN_ID("JobQueue")) = f.global(VN_ID("NodeQueue"))(
        "Owner"_a = self, "Name"_a = "JobQueue", "Type"_a = f.global(VN_ID("JobNode")), "Limit"_a = -1);
    self.attr(VN_ID("WorkQueue")) = f.global(VN_ID("NodeQueue"))(
        "Owner"_a = self, "Name"_a = "WorkQueue", "Type"_a = f.global(VN_ID("JobNode")), "Limit"_a = -1);
    self.attr(VN_ID("DoneQueue")) = f.global(VN_ID("NodeQueue"))(
        "Owner"_a = self, "Name"_a = "DoneQueue", "Type"_a = f.global(VN_ID("JobNode")), "Limit"_a = -1);
    self.attr(VN_ID("WorkerPool")) = f.global(VN_ID("WorkerPool"))(
        "Owner"_a = self, "Name"_a = "WorkerPool", "Limit"_a = f[1]);
    self.attr(VN_ID("JobManagerThread")) = f.global(VN_ID("Thread"))(
        "name"_a = "JobManager_Thread", "target"_a = self.attr(VN_ID("Update")), "daemon"_a = true);
    // Last: the thread starts only once every attribute is in place.
    call_method(self.attr(VN_ID("JobManagerThread")), VN_ID("start"));
    return py::none();
}

py::object JobManager_Reserve(vn::Frame& f) {
    py::handle self = f.self(), JobInfo = f[1];
    call_method(self, VN_ID("ThreadLockWait"));
    holding(self.attr(VN_ID("ThreadLock")), [&] {
        if (asserts_enabled()) {
            py::object differs = vn::steal(PyObject_RichCompare(JobInfo.ptr(), Py_None, Py_NE));
            if (!truth(differs)) {
                PyErr_SetNone(PyExc_AssertionError);
                vn::raise_current();
            }
        }
        py::object NewJobNode = call_method(self.attr(VN_ID("JobQueue")), VN_ID("CreateNode"));
        NewJobNode.attr(VN_ID("Job")) = JobInfo;
        call_method(NewJobNode.attr(VN_ID("EndCallback")), VN_ID("Connect"), self.attr(VN_ID("Release")));
        call_method(self, VN_ID("Debug"));
    });
    return py::none();
}

py::object JobManager_Release(vn::Frame& f) {
    py::handle self = f.self(), Node = f[1];
    if (is_instance(Node, f, VN_ID("JobNode"))) {
        call_method(Node, VN_ID("Eject"));
        call_method(self.attr(VN_ID("DoneQueue")), VN_ID("PushBack"), Node);
    } else if (is_instance(Node, f, VN_ID("WorkerNode"))) {
        call_method(self.attr(VN_ID("WorkerPool")), VN_ID("Release"), Node);
    }
    call_method(self, VN_ID("Debug"));
    return py::none();
}

py::object JobManager_Debug(vn::Frame& f) {
    py::handle self = f.self();
    static PyObject* comma = vn::intern(", ");
    call(f.global(VN_ID("print")), vn::concat(VN_ID("Current JobQueue Size = "),
                       vn::text(self.attr(VN_ID("JobQueue")).attr(VN_ID("Size")))));
    call(f.global(VN_ID("print")), vn::concat(VN_ID("Current WorkQueue Size = "),
                       vn::text(self.attr(VN_ID("WorkQueue")).attr(VN_ID("Size")))));
    call(f.global(VN_ID("print")), vn::concat(VN_ID("Current DoneQueue Size = "),
                       vn::text(self.attr(VN_ID("DoneQueue")).attr(VN_ID("Size")))));
    py::object waiting = vn::text(call_method(self.attr(VN_ID("WorkerPool")), VN_ID("GetWaitSize")));
    py::object lent = vn::text(call_method(self.attr(VN_ID("WorkerPool")), VN_ID("GetLockSize")));
    call(f.global(VN_ID("print")), vn::concat(vn::concat(vn::concat(VN_ID("Current WorkerPool Size = "), waiting), comma), lent));
    return py::none();
}

// A job that could not be handed to its worker is over: its node takes the end road (to
// DoneQueue) and the worker goes back through Release, so neither is lost to the manager.
void give_back(py::handle self, py::handle worker, py::handle node) {
    try {
        if (node) call_method(node, VN_ID("Release"));
        call_method(self, VN_ID("Release"), worker);
    } catch (py::error_already_set& error) {
        report("[Error] JobManager could not give back a job that failed to start:", error);
    }
}

void dispatch_pass(py::handle self) {
    call_method(self, VN_ID("ThreadLockWait"));
    holding(self.attr(VN_ID("ThreadLock")), [&] {
        while (has_nodes(self.attr(VN_ID("JobQueue")))) {
            py::object Worker = call_method(self.attr(VN_ID("WorkerPool")), VN_ID("Request"));
            if (equal(Worker, Py_None)) break;
            py::object CurrentJob;
            try {
                CurrentJob = call_method(self.attr(VN_ID("JobQueue")), VN_ID("Pop"));
                py::object Job = CurrentJob.attr(VN_ID("Job"));
                call_method(Job.attr(VN_ID("PostProc")), VN_ID("Connect"), CurrentJob.attr(VN_ID("Release")));
                // Into WorkQueue before the worker has the job: a job that ends at once
                // then still finds its node there and moves it on to DoneQueue.
                call_method(self.attr(VN_ID("WorkQueue")), VN_ID("PushBack"), CurrentJob);
                call_method(Worker, VN_ID("Run"), Job);
            } catch (py::error_already_set&) {
                give_back(self, Worker, CurrentJob);
                throw;
            }
        }
    });
}

// The dispatch loop. A failed pass is reported and the loop goes on; only what is not an
// Exception (SystemExit, KeyboardInterrupt) ends the thread.
py::object JobManager_Update(vn::Frame& f) {
    py::handle self = f.self();
    for (;;) {
        vn::call(f.global(VN_ID("sleep")), py::float_(0.5));
        try {
            if (has_nodes(self.attr(VN_ID("JobQueue"))) && equal(self.attr(VN_ID("CurrentJob")), Py_None))
                dispatch_pass(self);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            report("[Error] JobManager dispatch pass failed; dispatching goes on:", error);
        }
    }
}

void JobManager(vn::ClassBody& c) {
    c.def("__init__", {"self", "WorkerLimit"}, JobManager__init__, py::make_tuple(5));
    c.def("Reserve", {"self", "JobInfo"}, JobManager_Reserve);
    c.def("Release", {"self", "Node"}, JobManager_Release);
    c.def("Debug", {"self"}, JobManager_Debug);
    c.def("Update", {"self"}, JobManager_Update);
}

// module -------------------------------------------------------------------------------

void Jobyard(vn::Module& m) {
    m.from_import("threading", {"Thread", "Lock"});
    m.from_import("time", {"sleep"});
    m.from_import("Data.Events", {"CallbackEvent"}, 3);
    m.from_import("Data.Nodes", {"NodeBase", "NodeQueue"}, 3);
    m.from_import("Data.Lockbox", {"ThreadLockbox"}, 3);
    m.from_import("ThreadWorker", {"WorkerNode", "WorkerPool"}, 1);
    m.cls("SafetyLock", {}, SafetyLock, "Holds a lock of its own, with the same polling wait.");
    m.cls("JobNode", {m["NodeBase"]}, JobNode, "A queue node that carries one job and announces its end.");
    m.cls("JobManager", {m["ThreadLockbox"], m["SafetyLock"]}, JobManager,
          "Runs reserved jobs on a bounded pool of workers, from a daemon dispatch thread.");
}

}  // namespace

VN_MODULE(Jobyard, Jobyard, "The job manager: request, work and done queues over a worker pool.")
