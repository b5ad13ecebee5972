// What differs off Windows. Modules call these instead of repeating the rules.
#pragma once

#include "runtime.hpp"

namespace vn::platform {

// True on a Windows host (decided when the runtime is built).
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

// The inherited environment with PYTHONUNBUFFERED=1, so a Python child's lines reach its
// pipe as they are printed.
py::dict unbuffered_environment();

}  // namespace vn::platform
