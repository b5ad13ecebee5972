// The reader pattern, and the way its lines reach a polling caller without a thread switch.
//
// A reader thread that reads with readline() needs the interpreter lock for every line, so a
// line that has arrived waits until the thread that polls the queue lets go of the lock, and
// then until the kernel has woken the reader: on a loaded machine that wait is longer than
// the child's whole round trip. A child's pipe that this package opened itself (text mode,
// universal newlines, an ASCII-compatible encoding) is therefore read here, from its file
// descriptor, without the lock. While a caller polls the drains of the reader's owner, the
// polling thread reads the pipe itself, without blocking, and the reader thread stands aside;
// otherwise the reader thread reads. Complete lines wait in a small C++ list until whoever
// next holds the lock (the polling thread, or the reader itself) decodes them and hands them
// to the reader's handler, in order. Any other stream is read with readline().
#include "vornik/text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace vn {

namespace {

// ---------------------------------------------------------------------------------------
// Streams this package opened

#ifndef _WIN32  // Windows reads every stream with readline()

// Weak references to child output streams made by start_child and not yet read. Only a
// stream found here is read from its descriptor: its newline mode is known (Popen's text
// mode), and nothing has been read from it through its buffers. Guarded by the interpreter lock.
std::vector<PyObject*>& fresh_streams() {
    static auto* streams = new std::vector<PyObject*>();  // never freed: weak references only
    return *streams;
}

// Whether the weak reference still points at `target` (None for a dead one).
bool refers_to(PyObject* ref, PyObject* target) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(ref, &object) < 0) PyErr_Clear();
    bool same = object ? object == target : target == Py_None;
    Py_XDECREF(object);
#else
    PyObject* object = PyObject_CallNoArgs(ref);  // calling a weak reference gives its referent
    if (!object) {
        PyErr_Clear();
        return false;
    }
    bool same = object == target;
    Py_DECREF(object);
#endif
    return same;
}

bool claim_stream(py::handle out) {
    auto& streams = fresh_streams();
    for (size_t i = 0; i < streams.size(); ++i) {
        if (!refers_to(streams[i], out.ptr())) continue;
        Py_DECREF(streams[i]);
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

#endif

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An owner whose drains ran this recently is being polled: its pipe is read by the poller.
constexpr long long kPolledNs = 1'000'000;
// How often a reader that stands aside for a poller looks whether the polling has stopped.
constexpr std::chrono::milliseconds kStandAside{1};

std::atomic<long> waiting_lines{0};  // lines read and not yet handed over, all readers

#ifndef _WIN32

// Splits the bytes of a pipe into lines as a text stream with universal newlines does:
// "\n", "\r\n" and a lone "\r" each end a line, written as "\n". A line ended by "\r" is
// complete at once; a "\n" right after it belongs to it.
class Splitter {
public:
    template <typename Emit>
    void feed(const char* data, size_t size, Emit&& emit) {
        const char* end = data + size;
        const char* p = data;
        if (p < end && after_cr_) {
            after_cr_ = false;
            if (*p == '\n') ++p;
        }
        while (p < end) {
            const char* stop = p;
            while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
            partial_.append(p, static_cast<size_t>(stop - p));
            if (stop == end) break;
            partial_.push_back('\n');
            emit(std::move(partial_));
            partial_.clear();
            p = stop + 1;
            if (*stop == '\r') {
                if (p == end) after_cr_ = true;
                else if (*p == '\n') ++p;
            }
        }
    }

    template <typename Emit>
    void end(Emit&& emit) {
        if (!partial_.empty()) emit(std::move(partial_));
        partial_.clear();
    }

private:
    std::string partial_;
    bool after_cr_ = false;
};

#endif

// ---------------------------------------------------------------------------------------
// One reader's pipe and the lines read from it

class Source {
public:
    Source(PyObject* owner, int fd, std::function<void(py::handle)> each, std::string encoding,
           std::string errors)
        : owner_(owner), fd_(fd), each_(std::move(each)), encoding_(std::move(encoding)),
          errors_(std::move(errors)), utf8_(encoding_ == "utf-8") {}

    PyObject* owner() const { return owner_; }

    // A drain of the owner ran now.
    void polled(long long now) { last_polled_.store(now, std::memory_order_release); }
    bool being_polled(long long now) const {
        return !reader_reads_.load(std::memory_order_acquire) &&
               now - last_polled_.load(std::memory_order_acquire) < kPolledNs;
    }

    bool waiting() {
        std::lock_guard<std::mutex> hold(lines_mutex_);
        return !lines_.empty();
    }

    enum class Read { lines, nothing, ended, failed };

    // Reads what the pipe holds now, without waiting, and queues its complete lines. Either
    // thread may call it, without the interpreter lock or with it. A poller that finds the
    // reading busy leaves it to the reader (`poller` true: it only tries).
    Read read_available(bool poller, int* error = nullptr) {
#ifndef _WIN32
        std::unique_lock<std::mutex> hold(read_mutex_, std::defer_lock);
        if (poller) {
            if (!hold.try_lock()) return Read::nothing;
        } else {
            hold.lock();
        }
        if (ended_) return Read::ended;
        for (;;) {
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                // One buffer at a time: a child that writes without end must not keep a drain
                // (or the reader) from returning, or its lines from being handed over.
                splitter_.feed(buffer_, static_cast<size_t>(got), [this](std::string line) { push(std::move(line)); });
                return Read::lines;
            }
            if (got == 0) {
                splitter_.end([this](std::string line) { push(std::move(line)); });
                ended_ = true;
                hold.unlock();
                wake_.notify_all();
                return Read::ended;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::nothing;
            if (poller) {
                // The reader meets the error itself, where readline() would have raised it.
                reader_reads_.store(true, std::memory_order_release);
                hold.unlock();
                wake_.notify_all();
                return Read::nothing;
            }
            if (error) *error = errno;
            return Read::failed;
        }
#else
        (void)poller;
        (void)error;
        return Read::ended;
#endif
    }

    // Reader thread, without the lock: stands aside for a while, or until the pipe has ended.
    bool stand_aside() {
        std::unique_lock<std::mutex> hold(read_mutex_);
        wake_.wait_for(hold, kStandAside, [this] { return ended_ || reader_reads_.load(); });
        return ended_;
    }

    // With the lock held: hand every waiting line to the handler, in order. Lines that
    // another thread is handing over meanwhile are left to it (it takes any that arrive).
    // A drain that meets an error puts the lines back for the reader thread, which meets the
    // error itself, where the readline() loop would have met it.
    void hand_over(bool by_reader) {
        for (;;) {
            std::deque<std::string> batch;
            {
                std::lock_guard<std::mutex> hold(lines_mutex_);
                if (lines_.empty() || busy_ || (reader_only_ && !by_reader)) return;
                busy_ = true;
                batch.swap(lines_);
                waiting_lines.fetch_sub(static_cast<long>(batch.size()), std::memory_order_acq_rel);
            }
            try {
                while (!batch.empty()) {
                    py::object line = decode(batch.front());
                    each_(line);
                    batch.pop_front();
                }
            } VN_PASS_THREAD_EXIT catch (...) {
                {
                    std::lock_guard<std::mutex> hold(lines_mutex_);
                    if (!by_reader) {
                        waiting_lines.fetch_add(static_cast<long>(batch.size()), std::memory_order_release);
                        while (!batch.empty()) {
                            lines_.push_front(std::move(batch.back()));
                            batch.pop_back();
                        }
                        reader_only_ = true;
                    }
                    busy_ = false;
                }
                idle_.notify_all();
                if (!by_reader) {
                    // The reader thread takes over the reading and the error.
                    reader_reads_.store(true, std::memory_order_release);
                    wake_.notify_all();
                    PyErr_Clear();
                    return;
                }
                throw;
            }
            {
                std::lock_guard<std::mutex> hold(lines_mutex_);
                busy_ = false;
            }
            idle_.notify_all();
        }
    }

    // Reader thread at the end, with the lock held: every line handed over before the reader
    // returns, including lines another thread is handing over right now.
    void finish() {
        for (;;) {
            bool busy;
            {
                std::lock_guard<std::mutex> hold(lines_mutex_);
                busy = busy_;
                if (!busy && lines_.empty()) return;
            }
            if (busy) {
                wait_idle();
                continue;
            }
            hand_over(true);
        }
    }

    // The reader is leaving, with the lock held: no handler runs after this (it refers to the
    // reader's own frame), no poller reads its pipe, and lines left by an error are dropped,
    // as readline() would have left them unread.
    void close() {
        {
            std::lock_guard<std::mutex> hold(read_mutex_);  // a poller's read ends first
            ended_ = true;
        }
        {
            std::lock_guard<std::mutex> hold(lines_mutex_);
            waiting_lines.fetch_sub(static_cast<long>(lines_.size()), std::memory_order_acq_rel);
            lines_.clear();
            reader_only_ = true;
        }
        wait_idle();
    }

private:
    void push(std::string line) {
        std::lock_guard<std::mutex> hold(lines_mutex_);
        lines_.push_back(std::move(line));
        waiting_lines.fetch_add(1, std::memory_order_release);
    }

    // Waits, without the interpreter lock, until no other thread is handing lines over.
    void wait_idle() {
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> hold(lines_mutex_);
            idle_.wait(hold, [this] { return !busy_; });
        }  // released before the interpreter lock is taken back
        detail::restore_thread(state);
    }

    py::object decode(const std::string& line) {
        if (utf8_) return steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), errors_.c_str()));
        return steal(PyUnicode_Decode(line.data(), static_cast<Py_ssize_t>(line.size()), encoding_.c_str(),
                                      errors_.c_str()));
    }

    PyObject* owner_;  // borrowed: the reader's frame holds it while the source is registered
    int fd_;
    std::function<void(py::handle)> each_;
    std::string encoding_, errors_;
    bool utf8_;

    // The pipe: read by one thread at a time.
    std::mutex read_mutex_;
    std::condition_variable wake_;  // the pipe ended, or the reader must read again
#ifndef _WIN32
    Splitter splitter_;
    char buffer_[65536];  // one read, by whichever thread holds read_mutex_ (kept off the drains' stacks)
#endif
    bool ended_ = false;
    std::atomic<long long> last_polled_{-1'000'000'000'000LL};
    std::atomic<bool> reader_reads_{false};

    // The lines read and not yet handed over.
    std::mutex lines_mutex_;
    std::condition_variable idle_;
    std::deque<std::string> lines_;
    bool busy_ = false;
    bool reader_only_ = false;
};

// The sources being read now. Guarded by the interpreter lock.
std::vector<std::shared_ptr<Source>>& sources() {
    static auto* all = new std::vector<std::shared_ptr<Source>>();  // outlives every reader thread
    return *all;
}

struct Registered {
    std::shared_ptr<Source> source;
    explicit Registered(std::shared_ptr<Source> s) : source(std::move(s)) { sources().push_back(source); }
    ~Registered() {
        // Left in place when the thread is being ended at exit (the process ends).
        if (detail::ending_thread()) return;
        source->close();
        auto& all = sources();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] != source) continue;
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
};

#ifndef _WIN32

// Waits until the descriptor is readable or has ended.
void wait_readable(int fd) {
    pollfd one{fd, POLLIN, 0};
    while (::poll(&one, 1, -1) < 0 && errno == EINTR) {
    }
}

// The reader thread's loop. Returns with the lock held; raises OSError as the stream's
// readline() would.
void read_descriptor(int fd, Source& source) {
    int error = 0;
    PyThreadState* state = PyEval_SaveThread();
    for (;;) {
        if (source.being_polled(now_ns())) {
            // The poller reads and hands over; this thread only watches for the end.
            if (source.stand_aside()) break;
            continue;
        }
        if (source.waiting()) {
            detail::restore_thread(state);
            source.hand_over(true);  // an error leaves with the lock held, as callers expect
            state = PyEval_SaveThread();
            continue;
        }
        Source::Read read = source.read_available(false, &error);
        if (read == Source::Read::ended || read == Source::Read::failed) break;
        if (read == Source::Read::nothing) wait_readable(fd);
    }
    detail::restore_thread(state);
    source.finish();
    if (error) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        raise_current();
    }
}

// The descriptor, encoding and errors of a stream that may be read directly, or fd -1.
struct Direct {
    int fd = -1;
    std::string encoding, errors;
};

Direct direct_form(py::handle out) {
    Direct direct;
    if (!claim_stream(out)) return direct;
    if (!exactly(out, VN_ID("io"), VN_ID("TextIOWrapper"))) return direct;
    py::object buffer = out.attr("buffer");
    if (!exactly(buffer, VN_ID("io"), VN_ID("BufferedReader")) || !exactly(buffer.attr("raw"), VN_ID("io"), VN_ID("FileIO")))
        return direct;
    py::object codec = py::module_::import("codecs").attr("lookup")(out.attr("encoding")).attr("name");
    std::string name = codec.cast<std::string>();
    if (name != "utf-8" && name != "ascii" && name != "iso8859-1" && name != "cp1252") return direct;
    py::object errors = out.attr("errors");
    int fd = out.attr("fileno")().cast<int>();
    // Both threads read without waiting; the reader thread waits in poll().
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return direct;
    direct.encoding = name;
    direct.errors = errors.is_none() ? std::string("strict") : errors.cast<std::string>();
    direct.fd = fd;
    return direct;
}

#endif

}  // namespace

void own_stream(py::handle stream) {
#ifndef _WIN32
    auto& streams = fresh_streams();
    // Forget streams that died without a reader.
    for (size_t i = streams.size(); i-- > 0;) {
        if (!refers_to(streams[i], Py_None)) continue;
        Py_DECREF(streams[i]);
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
    PyObject* ref = PyWeakref_NewRef(stream.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear();  // a stream without weak references is read with readline()
        return;
    }
    streams.push_back(ref);
#else
    (void)stream;
#endif
}

namespace {

void read_until_end(py::handle owner, py::handle out, const std::function<void(py::handle)>& each) {
#ifndef _WIN32
    Direct direct = direct_form(out);
    if (direct.fd >= 0) {
        Registered registered(std::make_shared<Source>(owner.ptr(), direct.fd, each, direct.encoding, direct.errors));
        read_descriptor(direct.fd, *registered.source);
        call_method(out, VN_ID("close"));
        return;
    }
#else
    (void)owner;
#endif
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

}  // namespace

void read_lines(py::handle owner, py::handle out, const std::function<void(py::handle)>& each) {
    try {
        read_until_end(owner, out, each);
    } catch (py::error_already_set& error) {
        if (!shut_down(error)) throw;
        // The queue was shut down: its consumers are gone, so the reader ends, quietly.
        PyErr_Clear();
        call_method(out, VN_ID("close"));
    }
}

bool hand_over_waiting_lines(py::handle owner) {
    auto& all = sources();
    if (!all.empty()) {
        long long now = now_ns();
        for (auto& source : all) {
            if (source->owner() != owner.ptr()) continue;
            source->polled(now);
            source->read_available(true);
        }
    }
    if (waiting_lines.load(std::memory_order_acquire) <= 0) return false;
    std::vector<std::shared_ptr<Source>> copy = all;  // a handler may end another reader
    for (auto& source : copy) source->hand_over(false);
    return true;
}

}  // namespace vn
