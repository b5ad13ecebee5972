// What differs off Windows. Modules call these instead of repeating the rules.
#pragma once

#include "runtime.hpp"

namespace vn::platform {

// True on a Windows host: sys.platform == "win32", read at each call (the interpreter lock is
// held). Tests on another host set sys.platform to reach the Windows branches; a host without
// a sys.platform string answers as the runtime was built.
bool windows();

// The program and its arguments for subprocess: the program path is never split.
// Windows: the quoted program, a space and `arguments` as they stand (one command line);
// elsewhere: [program] + shlex.split(arguments).
py::object program_args(py::handle program, py::handle arguments);

// What an empty interpreter path means: the `py` launcher on Windows, this interpreter elsewhere.
py::object launcher();

// A path that holds a backslash and no forward slash is in Windows form and follows ntpath;
// any other path follows the host's os.path.
bool windows_form(py::handle path);
py::object path_module(py::handle path);

// folder + suffix by plain concatenation, with the suffix's backslashes written in the
// separator of the folder's form ("bin\\mayapy.exe" -> "bin/mayapy.exe" for a POSIX folder).
py::object append_suffix(py::handle folder, const char* suffix);

// subprocess.Popen(args, stdin=PIPE, stdout=PIPE[, bufsize=1], text=True, shell=False,
// errors="replace"[, env=<unbuffered environment>]) through the given subprocess module, and
// then, as the workers and consoles do, a daemon Thread(target=self.LiveOutput, args=...) of
// the module's late-bound `Thread`, stored in self.ReadThread and started.
py::object start_child(py::handle subprocess, py::handle args, bool line_buffered, bool unbuffered);
void start_reader(const Frame& f, py::handle self, py::tuple args);

// The inherited environment with PYTHONUNBUFFERED=1, so a Python child's lines reach its
// pipe as they are printed.
py::dict unbuffered_environment();

}  // namespace vn::platform
