"""Run the whole test suite against the modules built with AddressSanitizer and UBSan.

    python tools/sanitize.py --build build/sanitize-cp311 [--time-limit S] [-- pytest arguments]

The sanitized build puts its modules in <build>/modules (a copy of the source tree's layout),
never in place, so the normal modules stay loadable by the normal interpreter. This script
stages the repository without any extension file into <build>/tree, puts the sanitized
modules there, and runs pytest in that tree on this interpreter with the sanitizer runtime
preloaded. Every test file and module that exists is run; there is no list to maintain.

The interpreter is a release build that was not compiled with the sanitizer, so:
- the runtime must be preloaded (LD_PRELOAD), since it has to come before every other library,
  and the C++ library with it: the interpreter does not link it, and without it loaded early the
  sanitizer cannot intercept the throwing of C++ exceptions (it stops at the first one);
- leak detection is off: the interpreter keeps much of its memory at exit on purpose, and
  reference leaks are the business of the leak tests (tests/test_leaks.py);
- PYTHONMALLOC=malloc sends every Python object through malloc, so a use of a freed object
  is seen by the sanitizer instead of being hidden inside pymalloc's arenas;
- a failed huge allocation returns NULL (MemoryError), as the interpreter expects.
Child processes that the tests start inherit all of this. Reports are written to files (pytest
captures standard error at the descriptor, and a child's standard error may go anywhere); the
script prints every report after the run and fails the run if there is one, even when the
process that met the error was a child whose failure no test noticed.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Never staged: other builds, environments, caches and every extension file of the normal build.
SKIP_TOP = {".git", "build", ".venv", "dist", ".pytest_cache", ".hypothesis"}
SKIP_ANYWHERE = {"__pycache__", ".pytest_cache"}
EXTENSION_SUFFIXES = (".so", ".pyd")

ASAN_OPTIONS = ("detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=1"
                ":halt_on_error=1")
UBSAN_OPTIONS = "halt_on_error=1:print_stacktrace=1"


def ignore(directory, names):
    skipped = set()
    for name in names:
        if name in SKIP_ANYWHERE or name.endswith(EXTENSION_SUFFIXES) or name.endswith(".egg-info"):
            skipped.add(name)
        elif os.path.samefile(directory, ROOT) and name in SKIP_TOP:
            skipped.add(name)
    return skipped


def sources_of_modules():
    """The C++ files that CMake builds as modules, relative to the root."""
    found = []
    for top in ("src", "tests"):
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in SKIP_ANYWHERE]
            found += [os.path.relpath(os.path.join(folder, f), ROOT) for f in files if f.endswith(".cpp")]
    return sorted(found)


def stage(modules, tree):
    if os.path.isdir(tree):
        shutil.rmtree(tree)
    shutil.copytree(ROOT, tree, ignore=ignore, symlinks=True)
    placed, missing = 0, []
    for source in sources_of_modules():
        folder, name = os.path.split(source)
        stem = os.path.splitext(name)[0]
        built = os.path.join(modules, folder)
        candidates = [f for f in (os.listdir(built) if os.path.isdir(built) else ())
                      if f.startswith(stem + ".") and f.endswith(EXTENSION_SUFFIXES)]
        if not candidates:
            missing.append(source)
        for f in candidates:
            shutil.copy2(os.path.join(built, f), os.path.join(tree, folder, f))
            placed += 1
    # The package's runtime, built from native/ and placed at the package's root.
    runtime = os.path.join(modules, "src", "vornik")
    built = [f for f in (os.listdir(runtime) if os.path.isdir(runtime) else ())
             if f.startswith("_runtime.") and f.endswith(EXTENSION_SUFFIXES)]
    if not built:
        missing.append("native/ (vornik._runtime)")
    for f in built:
        shutil.copy2(os.path.join(runtime, f), os.path.join(tree, "src", "vornik", f))
        placed += 1
    if missing:
        raise SystemExit("sanitize: no sanitized module built for: %s" % ", ".join(missing))
    return placed


def compiler_of(build):
    """The C++ compiler CMake used for the build, so the preloaded runtime is its own."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return os.environ.get("CXX", "g++")


def library_of(compiler, name):
    path = subprocess.run([compiler, "-print-file-name=" + name], check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
    # An unknown file name comes back unchanged, without a folder.
    if not os.path.isabs(path) or not os.path.exists(path):
        raise SystemExit("sanitize: %s does not know its %s (got %r)" % (compiler, name, path))
    return os.path.realpath(path)


def environment(preload, reports):
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(preload + [p for p in env.get("LD_PRELOAD", "").split(":") if p])
    # The caller's options come last, so they can override ours.
    for name, ours in (("ASAN_OPTIONS", ASAN_OPTIONS), ("UBSAN_OPTIONS", UBSAN_OPTIONS)):
        options = "%s:log_path=%s" % (ours, os.path.join(reports, "report"))
        env[name] = ":".join(o for o in (options, env.get(name, "")) if o)
    env["PYTHONMALLOC"] = "malloc"
    env["VORNIK_SANITIZED"] = "1"
    env.pop("PYTHONPATH", None)  # the staged tree, and only it, provides the package
    return env


def run(command, cwd, env, limit):
    """Run the suite in its own process group; past the time limit, stop it and fail."""
    process = subprocess.Popen(command, cwd=cwd, env=env, start_new_session=True)
    try:
        return process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        print("sanitize: the suite did not finish within %d s; stopping it" % limit, file=sys.stderr)
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        return 1
    except KeyboardInterrupt:
        os.killpg(process.pid, signal.SIGINT)
        process.wait()
        raise


def reported(reports):
    """Print every sanitizer report of the run; their number."""
    names = sorted(os.listdir(reports)) if os.path.isdir(reports) else []
    for name in names:
        with open(os.path.join(reports, name), encoding="utf-8", errors="replace") as report:
            sys.stderr.write("sanitize: ---- %s ----\n%s\n" % (name, report.read()))
    return len(names)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the sanitized CMake build folder")
    parser.add_argument("--time-limit", type=int, default=1800, help="seconds for the whole suite")
    parser.add_argument("pytest_args", nargs="*", help="passed on to pytest (after --)")
    args = parser.parse_args(argv)

    build = os.path.abspath(args.build)
    modules, tree = os.path.join(build, "modules"), os.path.join(build, "tree")
    reports = os.path.join(build, "reports")
    compiler = compiler_of(build)
    preload = [library_of(compiler, "libasan.so"), library_of(compiler, "libstdc++.so")]
    placed = stage(modules, tree)
    if os.path.isdir(reports):
        shutil.rmtree(reports)
    os.makedirs(reports)
    print("sanitize: %d sanitized modules staged in %s; preloading %s" % (placed, tree, " ".join(preload)),
          flush=True)
    started = time.monotonic()
    status = run([sys.executable, "-m", "pytest"] + args.pytest_args, tree, environment(preload, reports),
                 args.time_limit)
    found = reported(reports)
    print("sanitize: suite ended with status %d after %.0f s; %d sanitizer report(s)"
          % (status, time.monotonic() - started, found), flush=True)
    return status or (1 if found else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
