"""A simulated Maya installation: a folder with `bin/mayapy.exe`, registered in the registry.

    import simulated_maya
    location = simulated_maya.install("/tmp/maya", version=2018)

`mayapy.exe` is a small POSIX shell program that runs this host's Python with the simulated Maya
modules (`standins/`) and the package (`src/`) on its path, so `mayapy.exe -c CODE` and
`mayapy.exe script.py` behave as Maya's interpreter does. The installation folder is written
into the simulated registry under Maya's key for that version, the registry is saved to a file,
and VORNIK_SIMULATED_REGISTRY names that file in `environ` so that child processes see the same
registry.
"""
import os
import shlex
import stat
import sys

STANDINS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(STANDINS)
SRC = os.path.join(ROOT, "src")
MAYA_KEY = "SOFTWARE\\Autodesk\\Maya\\{}\\Setup\\InstallPath"
MAYA_VALUE = "MAYA_INSTALL_LOCATION"

_MAYAPY = """#!/bin/sh
# Simulated mayapy: the host Python with the simulated Maya and the vornik package on its path.
MAYA_LOCATION={location}
PYTHONPATH={path}"${{PYTHONPATH:+:$PYTHONPATH}}"
export MAYA_LOCATION PYTHONPATH
exec {python} "$@"
"""


def install(folder, version=2018, registry_file=None, environ=None, python=None):
    """Make the installation in `folder`, register it for `version` and return the install
    folder as the registry holds it (ending with a separator)."""
    if os.name == "nt":
        raise RuntimeError("this host has a real registry; the simulated Maya is for other hosts")
    import winreg  # the simulated registry of standins/

    environ = os.environ if environ is None else environ
    location = os.path.join(os.path.abspath(folder), "")
    program = os.path.join(location, "bin", "mayapy.exe")
    os.makedirs(os.path.dirname(program), exist_ok=True)
    with open(program, "w", encoding="utf-8") as f:
        f.write(_MAYAPY.format(location=shlex.quote(location),
                               path=shlex.quote(os.pathsep.join([STANDINS, SRC])),
                               python=shlex.quote(python or sys.executable)))
    os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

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
