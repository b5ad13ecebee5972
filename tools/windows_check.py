#!/usr/bin/env python3
"""Compile every native source for 64-bit Windows, to object files, with warnings as errors.

Studios run the package on Windows and our machines are Linux: this cross-compiles each C++
file of the runtime (native/*.cpp), of the modules (src/vornik/**/*.cpp) and of the test modules
(tests/**/*.cpp) with the mingw-w64 cross compiler, against an interpreter's own Include/
headers read through a Windows pyconfig.h (tools/windows/pyconfig.h) and pybind11's headers.
CPython's and pybind11's headers are system headers (their warnings are theirs); every warning
in our code fails the check. tools/windows/msvc.hpp, included before each source, keeps
POSIX-only calls that mingw-w64 offers and MSVC does not (pthreads, unistd) out of our code.

    python tools/windows_check.py [--python PY ...] [--if-available] [SOURCE ...]

Each --python (default: this interpreter) is checked with its own headers. Exit status 0 when
every source compiled, 1 when one did not, 2 when the check could not run (no compiler, no
sources); --if-available turns a missing compiler into one line and status 0.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINDOWS = os.path.join(ROOT, "tools", "windows")
# The posix thread model: libstdc++'s std::thread and std::mutex need it in GCC 12.
COMPILERS = ("x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-g++")
INSTALL_HINT = "apt-get install g++-mingw-w64-x86-64-posix"
SOURCE_GLOBS = (("native", False), (os.path.join("src", "vornik"), True), ("tests", True))
# -fno-canonical-system-headers: GCC would otherwise read a linked header from the link's target
# folder whenever that path is shorter, and Python.h would then include the host's pyconfig.h.
FLAGS = ["-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-fdiagnostics-color=never",
         "-fno-canonical-system-headers"]

# A translation unit that fails unless the Windows configuration is the one Python.h read.
PROBE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if !defined(MS_WINDOWS) || !defined(MS_WIN64) || SIZEOF_LONG != 4 || SIZEOF_WCHAR_T != 2
#error "Python.h did not read the Windows pyconfig.h"
#endif
#if defined(HAVE_UNISTD_H) || defined(HAVE_PTHREAD_H)
#error "the host's POSIX configuration leaked into the Windows one"
#endif
static_assert(sizeof(long) == 4 && sizeof(void*) == 8 && sizeof(Py_ssize_t) == 8, "LLP64");
static_assert(sizeof(wchar_t) == 2, "UTF-16 wchar_t");
"""


def find_compiler(explicit):
    for name in (explicit,) if explicit else COMPILERS:
        path = shutil.which(name)
        if not path:
            continue
        # The plain name may point at the win32 thread model, which has no std::mutex in GCC 12.
        model = subprocess.run([path, "-v"], capture_output=True, text=True).stderr
        if "Thread model: posix" in model:
            return path
    return None


def sources():
    found = []
    for folder, recursive in SOURCE_GLOBS:
        top = os.path.join(ROOT, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__")))
            found += [os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(".cpp")]
            if not recursive:
                break
    return found


def interpreter(python):
    code = ("import json, sys, sysconfig; print(json.dumps({'include': sysconfig.get_paths()['include'],"
            " 'tag': 'cp%d%d' % sys.version_info[:2], 'version': sys.version.split()[0]}))")
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def stage_python(info, prefix):
    """A Windows CPython's layout for the interpreter's headers: include/, libs/python3XY.lib and
    python3XY.dll, with the Windows pyconfig.h in place of the host's own.

    Python.h includes "pyconfig.h" from its own folder before any search path, so a folder put
    in front cannot replace it: the headers are read from a copy of the folder made of links.
    The import library is generated with dlltool; the DLL is a placeholder that only gives
    CMake's FindPython its name (nothing here is linked or run).
    """
    if os.path.isdir(prefix):
        shutil.rmtree(prefix)
    include = os.path.join(prefix, "include")
    os.makedirs(include)
    for name in sorted(os.listdir(info["include"])):
        if name != "pyconfig.h":
            os.symlink(os.path.join(info["include"], name), os.path.join(include, name))
    os.symlink(os.path.join(WINDOWS, "pyconfig.h"), os.path.join(include, "pyconfig.h"))

    name = "python" + info["tag"][2:]
    libs = os.path.join(prefix, "libs")
    os.makedirs(libs)
    with open(os.path.join(libs, name + ".def"), "w") as f:
        f.write("LIBRARY %s.dll\nEXPORTS\n  PyModuleDef_Init\n  PyModule_FromDefAndSpec2\n" % name)
    with open(os.path.join(prefix, name + ".dll"), "wb"):
        pass
    return include, os.path.join(libs, name + ".def"), os.path.join(libs, name + ".lib")


def pybind11_include():
    import pybind11

    return pybind11.get_include()


def tool(explicit, name):
    if explicit:
        return os.path.abspath(explicit) if os.sep in explicit else shutil.which(explicit)
    here = os.path.join(os.path.dirname(sys.executable), name)
    return here if os.path.exists(here) else shutil.which(name)


def configure(cxx, cmake, ninja, python, info, out):
    """CMake configures the project for Windows with the mingw-w64 toolchain file; every module
    becomes a .pyd that links the interpreter's import library and nothing of the host's."""
    import pybind11

    include, deffile, lib = (os.path.join(out, "python", "include"),
                             os.path.join(out, "python", "libs", "python%s.def" % info["tag"][2:]),
                             os.path.join(out, "python", "libs", "python%s.lib" % info["tag"][2:]))
    dlltool = cxx.rsplit("-g++", 1)[0] + "-dlltool"
    made = subprocess.run([dlltool, "-d", deffile, "-l", lib], capture_output=True, text=True)
    if made.returncode:
        print(made.stdout + made.stderr, end="")
        print("windows-check: %s: %s could not make the import library" % (info["tag"], dlltool))
        return False
    build = os.path.join(out, "cmake")
    if os.path.isdir(build):
        shutil.rmtree(build)
    command = [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja,
               "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake"),
               "-DCMAKE_CXX_COMPILER=" + cxx, "-DPython_EXECUTABLE=" + python,
               "-DPython_INCLUDE_DIR=" + include, "-DPython_LIBRARY=" + lib,
               "-Dpybind11_DIR=" + pybind11.get_cmake_dir(),
               "-DVORNIK_OUTPUT_ROOT=" + os.path.join(build, "modules")]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode:
        print(run.stdout + run.stderr, end="")
        print("windows-check: %s: CMake did not configure for Windows" % info["tag"])
        return False
    with open(os.path.join(build, "build.ninja")) as f:
        edges = ["build " + e for e in f.read().split("\nbuild ")[1:]]
    problems = []
    linked = {}
    for edge in edges:
        target = edge.split(":", 1)[0][len("build "):].replace("$ ", " ")
        if target.endswith((".so", ".dylib")):
            problems.append("a host-style module: %s" % target)
        if target.endswith(".pyd") and "LINK_LIBRARIES" in edge:  # not the phony aliases
            linked[os.path.basename(target)[:-4]] = edge
    modules = ["_runtime"] + [os.path.splitext(os.path.basename(src))[0] for src in sources()
                              if not os.path.relpath(src, ROOT).startswith("native" + os.sep)]
    for name in modules:
        edge = linked.get(name)
        if edge is None:
            problems.append("no %s.pyd" % name)
            continue
        libraries = "".join(line for line in edge.splitlines() if "LINK_LIBRARIES" in line)
        if lib not in libraries:
            problems.append("%s.pyd does not link %s" % (name, os.path.basename(lib)))
        for host in ("-ldl", "-lpthread", "-lutil", "-lcrypt"):
            if host in libraries.split():
                problems.append("%s.pyd links the host's %s" % (name, host))
    for problem in problems:
        print("  CMake: %s" % problem)
    print("  %s    CMake configure with cmake/mingw-w64-x86_64.cmake (%d modules, .pyd, %s)"
          % ("FAILED" if problems else "ok", len(linked), os.path.basename(lib)))
    return not problems


def source_flags(source):
    """What the build description adds for one source: the runtime's own sources are compiled as
    the runtime (the modules reach the same functions through its capsule)."""
    if os.path.relpath(source, ROOT).startswith("native" + os.sep):
        return ["-DVN_RUNTIME_BUILD"]
    return []


def compile_one(cxx, flags, source, obj):
    os.makedirs(os.path.dirname(obj), exist_ok=True)
    started = time.monotonic()
    run = subprocess.run([cxx] + flags + ["-c", source, "-o", obj], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr, time.monotonic() - started


def check(cxx, python, files, build, jobs, cmake=None, ninja=None):
    info = interpreter(python)
    out = os.path.join(build, info["tag"])
    stage, _, _ = stage_python(info, os.path.join(out, "python"))
    flags = FLAGS + [
        "-I", os.path.join(WINDOWS, "posix"),
        "-isystem", stage,
        "-isystem", pybind11_include(),
        "-I", os.path.join(ROOT, "native"),
        "-include", os.path.join(WINDOWS, "msvc.hpp"),
    ]
    print("windows-check: %s (Python %s headers, %s)" % (info["tag"], info["version"], os.path.basename(cxx)),
          flush=True)
    probe = subprocess.run([cxx] + FLAGS + ["-isystem", stage, "-fsyntax-only", "-x", "c++", "-"],
                           input=PROBE, capture_output=True, text=True)
    if probe.returncode:
        print(probe.stderr, end="")
        print("windows-check: %s: the Windows configuration of Python.h did not take" % info["tag"])
        return False
    ok = True
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = {
            pool.submit(compile_one, cxx, flags + source_flags(src), src,
                        os.path.join(out, "obj", os.path.relpath(src, ROOT) + ".o")): src
            for src in files
        }
        for done in concurrent.futures.as_completed(runs):
            code, output, seconds = done.result()
            rel = os.path.relpath(runs[done], ROOT)
            if code:
                ok = False
                print("  FAILED %s" % rel)
            else:
                print("  ok     %s (%.1f s)" % (rel, seconds))
            if output:
                print(output, end="" if output.endswith("\n") else "\n")
    if cmake:
        ok = configure(cxx, cmake, ninja, python, info, out) and ok
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sources", nargs="*", help="only these C++ files (default: every native source)")
    parser.add_argument("--python", action="append", help="an interpreter whose headers to use (repeatable)")
    parser.add_argument("--cxx", help="the cross compiler (default: %s)" % " or ".join(COMPILERS))
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "windows-check"))
    parser.add_argument("--cmake", help="also configure with CMake for Windows (needs --ninja or ninja beside it)")
    parser.add_argument("--no-cmake", action="store_true", help="compile only")
    parser.add_argument("--ninja")
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--if-available", action="store_true",
                        help="skip with one line (status 0) when the cross compiler is missing")
    args = parser.parse_args(argv)

    cxx = find_compiler(args.cxx)
    if not cxx:
        line = "windows-check: no mingw-w64 C++ cross compiler with posix threads (%s)" % INSTALL_HINT
        if args.if_available:
            print(line.replace("windows-check:", "windows-check: SKIPPED,"))
            return 0
        print(line, file=sys.stderr)
        return 2
    files = [os.path.abspath(f) for f in args.sources] or sources()
    if not files:
        print("windows-check: no C++ sources found under %s" % ROOT, file=sys.stderr)
        return 2
    cmake = ninja = None
    if not args.no_cmake:
        cmake, ninja = tool(args.cmake, "cmake"), tool(args.ninja, "ninja")
        if not (cmake and ninja):
            print("windows-check: CMake and Ninja are needed for the configure step (--no-cmake skips it)",
                  file=sys.stderr)
            return 2
    started = time.monotonic()
    ok = True
    for python in args.python or [sys.executable]:
        ok = check(cxx, python, files, args.build, args.jobs, cmake, ninja) and ok
    print("windows-check: %s, %d source(s) per interpreter, %.0f s" % (
        "passed" if ok else "FAILED", len(files), time.monotonic() - started))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
