"""A simulated Maya installation: a folder with `bin/mayapy.exe`, registered in the registry.

    import simulated_maya
    location = simulated_maya.install("/tmp/maya", version=2018)

`mayapy.exe` is a small POSIX shell program that runs this host's Python with the simulated Maya
modules (this file's folder) and the folder that holds the `vornik` package on its path, so
`mayapy.exe -c CODE` and `mayapy.exe script.py` behave as Maya's interpreter does. The
installation folder is written into the simulated registry under Maya's key for that version, the
registry is saved to a file, and VORNIK_SIMULATED_REGISTRY names that file in `environ` so that
child processes see the same registry (`register=False` skips the registry: a machine that only
needs the interpreter, such as a cluster worker, then never imports the simulated `winreg`).

The simulated modules live in `standins/` of a source tree and in `vornik/_standins/` of an
installed package; either way only the simulated `mayapy` puts them on a search path.
"""
import importlib.util
import os
import shlex
import stat
import sys

STANDINS = os.path.dirname(os.path.abspath(__file__))
# The first line after the shebang of every simulated mayapy: how a simulated one is told apart.
MARKER = "# Simulated mayapy"
MAYA_KEY = "SOFTWARE\\Autodesk\\Maya\\{}\\Setup\\InstallPath"
MAYA_VALUE = "MAYA_INSTALL_LOCATION"

_MAYAPY = """#!/bin/sh
# Simulated mayapy: the host Python with the simulated Maya and the vornik package on its path.
MAYA_LOCATION={location}
PYTHONPATH={path}"${{PYTHONPATH:+:$PYTHONPATH}}"
export MAYA_LOCATION PYTHONPATH
exec {python} "$@"
"""


def package_parent():
    """The folder that holds the `vornik` package the simulated Maya runs with."""
    package = os.path.dirname(STANDINS)
    if os.path.basename(STANDINS) == "_standins" and os.path.isfile(os.path.join(package, "__init__.py")):
        return os.path.dirname(package)  # installed: these modules sit inside the package itself
    found = importlib.util.find_spec("vornik") if "vornik" not in sys.modules else None
    module = sys.modules.get("vornik")
    origin = getattr(module, "__file__", None) if module is not None else (found and found.origin)
    if origin:
        return os.path.dirname(os.path.dirname(os.path.abspath(origin)))
    return os.path.join(os.path.dirname(STANDINS), "src")  # a source tree without src/ on the path


def is_simulated(mayapy):
    """True when `mayapy` is an interpreter that this module made."""
    try:
        with open(mayapy, encoding="utf-8", errors="replace") as f:
            return f.readline().startswith("#!") and f.readline().startswith(MARKER)
    except OSError:
        return False


def install(folder, version=2018, registry_file=None, environ=None, python=None, register=True):
    """Make the installation in `folder`, register it for `version` (unless `register` is false)
    and return the install folder as the registry holds it (ending with a separator)."""
    if os.name == "nt":
        raise RuntimeError("this host has a real registry; the simulated Maya is for other hosts")

    environ = os.environ if environ is None else environ
    location = os.path.join(os.path.abspath(folder), "")
    program = os.path.join(location, "bin", "mayapy.exe")
    os.makedirs(os.path.dirname(program), exist_ok=True)
    with open(program, "w", encoding="utf-8") as f:
        f.write(_MAYAPY.format(location=shlex.quote(location),
                               path=shlex.quote(os.pathsep.join([STANDINS, package_parent()])),
                               python=shlex.quote(python or sys.executable)))
    os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    if not register:
        return location

    import winreg  # the simulated registry: this folder is on the path wherever a caller registers
    key = winreg.CreateKey(winreg.HKEY_LOCAL_MACHINE, MAYA_KEY.format(version))
    winreg.SetValueEx(key, MAYA_VALUE, 0, winreg.REG_SZ, location)
    winreg.CloseKey(key)
    registry_file = registry_file or os.path.join(location, "registry.json")
    winreg.save(registry_file)
    environ["VORNIK_SIMULATED_REGISTRY"] = registry_file
    return location


def mayapy(location):
    """The interpreter of an installation folder."""
    return os.path.join(location, "bin", "mayapy.exe")
