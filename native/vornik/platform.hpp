// What differs off Windows. Modules call these instead of repeating the rules.
#pragma once

#include "runtime.hpp"

namespace vn::platform {

// True on a Windows host: sys.platform == "win32", read at each call (the interpreter lock is
// held). Tests on another host set sys.platform to reach the Windows branches; a host without
// a sys.platform string answers as the runtime was built.
VN_EXPORTED bool windows();

// The program and its arguments for subprocess: the program path is never split.
// Windows: the quoted program, a space and `arguments` as they stand (one command line);
// elsewhere: [program] + shlex.split(arguments).
VN_EXPORTED py::object program_args(py::handle program, py::handle arguments);

// What an empty interpreter path means: the `py` launcher on Windows, this interpreter elsewhere.
VN_EXPORTED py::object launcher();

// A path that holds a backslash and no forward slash is in Windows form and follows ntpath;
// any other path follows the host's os.path.
VN_EXPORTED bool windows_form(py::handle path);
VN_EXPORTED py::object path_module(py::handle path);

// folder + suffix by plain concatenation, with the suffix's backslashes written in the
// separator of the folder's form ("bin\\mayapy.exe" -> "bin/mayapy.exe" for a POSIX folder).
VN_EXPORTED py::object append_suffix(py::handle folder, const char* suffix);

// subprocess.Popen(args, stdin=PIPE, stdout=PIPE[, bufsize=1], text=True, shell=False,
// errors="replace"[, env=<unbuffered environment>]) through the given subprocess module, and
// then, as the workers and consoles do, a daemon Thread(target=self.LiveOutput, args=...) of
// the module's late-bound `Thread`, stored in self.ReadThread and started.
VN_EXPORTED py::object start_child(py::handle subprocess, py::handle args, bool line_buffered, bool unbuffered);
VN_EXPORTED void start_reader(const Frame& f, py::handle self, py::tuple args);

// The inherited environment with PYTHONUNBUFFERED=1, so a Python child's lines reach its
// pipe as they are printed.
VN_EXPORTED py::dict unbuffered_environment();

#ifndef VN_RUNTIME_BUILD
inline bool windows() { return detail::api().windows(); }
inline py::object program_args(py::handle program, py::handle arguments) {
    return detail::api().program_args(program, arguments);
}
inline py::object launcher() { return detail::api().launcher(); }
inline bool windows_form(py::handle path) { return detail::api().windows_form(path); }
inline py::object path_module(py::handle path) { return detail::api().path_module(path); }
inline py::object append_suffix(py::handle folder, const char* suffix) { return detail::api().append_suffix(folder, suffix); }
inline py::object start_child(py::handle subprocess, py::handle args, bool line_buffered, bool unbuffered) {
    return detail::api().start_child(subprocess, args, line_buffered, unbuffered);
}
inline void start_reader(const Frame& f, py::handle self, py::tuple args) {
    detail::api().start_reader(f, self, std::move(args));
}
inline py::dict unbuffered_environment() { return detail::api().unbuffered_environment(); }
#endif

}  // namespace vn::platform
