"""Where the batch tool finds its Maya: on this machine, or on the cluster worker that runs a job.

The simulated host (the stand-ins for `winreg`, `maya`, `pymel` and `orvel`, and
`simulated_maya`) lives in `standins/` of a source tree and in `vornik/_standins/` of an installed
package. It is never installed as top-level modules: inside a real Maya a top-level `maya` of
ours would shadow Autodesk's. Only two kinds of process put it on their path: the simulated
`mayapy`, and the batch tool's own process off Windows, which needs the simulated registry for
install discovery and the scene model for sample scenes (and is never Maya's interpreter).

A cluster worker never changes its search path. It finds Maya through install discovery; on a
machine without a registry (no `winreg`, real or simulated) Maya is simply not installed. When
the run itself uses the simulated host, the worker makes a simulated Maya of its own in a
temporary folder (once per worker process, removed when the process ends), loading
`simulated_maya` from its file without importing the other stand-ins.

Every job reports the machine and the Maya it ran on, so the summary can say where a scene was
exported and whether a real or a simulated Maya did it.
"""
import atexit
import contextlib
import importlib.util
import io
import os
import shutil
import socket
import sys
import tempfile
import threading

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_SOURCE_STANDINS = os.path.join(PACKAGE_ROOT, "standins")
_SOURCE_SRC = os.path.join(PACKAGE_ROOT, "src")


class MayaUnavailable(RuntimeError):
    """No Maya that this job may use on this machine; the message says why, naming the machine."""


def machine():
    """This machine's name, as the summary shows it."""
    return socket.gethostname() or "this machine"


def is_source_tree():
    """True when the tool runs from a source checkout (the stand-ins beside it, the package in src/)."""
    return (os.path.isfile(os.path.join(_SOURCE_STANDINS, "simulated_maya.py"))
            and os.path.isfile(os.path.join(_SOURCE_SRC, "vornik", "__init__.py")))


def standins_folder():
    """The folder of the simulated host: `standins/` of the checkout, or the installed package's
    `_standins/` (found without importing `vornik`)."""
    if is_source_tree():
        return _SOURCE_STANDINS
    found = importlib.util.find_spec("vornik")
    if found is None or not found.submodule_search_locations:
        raise RuntimeError("the vornik package is not installed")
    return os.path.join(list(found.submodule_search_locations)[0], "_standins")


def set_up_paths():
    """Make `vornik` importable in the tool's process and, off Windows, the simulated host too
    (after everything else, so a real module of the same name always wins)."""
    if is_source_tree():
        for path in (PACKAGE_ROOT, _SOURCE_SRC):
            if path not in sys.path:
                sys.path.insert(0, path)
    standins = standins_folder()
    if os.name != "nt" and standins not in sys.path:
        sys.path.append(standins)


def load_simulated_maya():
    """The `simulated_maya` module, imported from its file under a private name, so that no
    other stand-in (`winreg`, `maya`) becomes importable in this process."""
    module = sys.modules.get("vornik_batch._simulated_maya")
    if module is None:
        path = os.path.join(standins_folder(), "simulated_maya.py")
        loader_spec = importlib.util.spec_from_file_location("vornik_batch._simulated_maya", path)
        module = importlib.util.module_from_spec(loader_spec)
        loader_spec.loader.exec_module(module)
        sys.modules[loader_spec.name] = module
    return module


def is_simulated(mayapy):
    """True when `mayapy` is a simulated Maya's interpreter."""
    return load_simulated_maya().is_simulated(mayapy)


def describe(mayapy, version, simulated=None):
    """How the summary names a Maya: "Maya 2018" or "simulated Maya 2018"."""
    if simulated is None:
        simulated = is_simulated(mayapy)
    return "%sMaya %s" % ("simulated " if simulated else "", version)


def find_mayapy(version, report=None):
    """Maya's interpreter on this machine through install discovery, or None. A machine with no
    registry at all (neither Windows' nor the simulated one on the path) has no Maya installed.
    What install discovery prints when it is first imported goes to `report`, or nowhere."""
    try:
        with contextlib.redirect_stdout(report or io.StringIO()):
            from vornik.Data import Envprobe
    except ImportError as error:
        if error.name == "winreg":
            return None
        raise
    if str(version) == "2018":
        return Envprobe.GetMayaPython()
    from vornik.File import Path  # other releases: their own registry key
    folder = Path.GetMayaPath(version)
    mayapy = os.path.join(folder, "bin", "mayapy.exe") if folder else None
    return mayapy if mayapy and os.path.exists(mayapy) else None


_simulated = {}
_simulated_lock = threading.Lock()


def simulated_mayapy(version):
    """The interpreter of a simulated Maya `version` of this process's own, made on first use in
    a temporary folder that goes when the process ends."""
    version = str(version)
    with _simulated_lock:
        mayapy = _simulated.get(version)
        if mayapy is None or not os.path.exists(mayapy):
            folder = tempfile.mkdtemp(prefix="vornik_simulated_maya_")
            atexit.register(shutil.rmtree, folder, True)
            module = load_simulated_maya()
            location = module.install(os.path.join(folder, "Maya" + version), version, register=False)
            mayapy = _simulated[version] = module.mayapy(location)
        return mayapy


def maya_for_job(mayapy, version, simulated):
    """(interpreter, description) of the Maya that a job uses on the machine that runs it.

    `mayapy` is the interpreter the run names (None: find it here); `simulated` says whether the
    run uses the simulated host. A run on a real Maya never falls back to a simulated one: a
    machine without Maya, or whose only Maya is simulated, raises `MayaUnavailable`."""
    if mayapy:
        if not os.path.exists(mayapy):
            raise MayaUnavailable("the Maya interpreter %s does not exist on %s" % (mayapy, machine()))
        return mayapy, describe(mayapy, version, simulated or is_simulated(mayapy))
    if simulated:
        return simulated_mayapy(version), describe(None, version, True)
    found = find_mayapy(version)
    if not found:
        raise MayaUnavailable("Maya %s is not installed on %s" % (version, machine()))
    if is_simulated(found):
        raise MayaUnavailable("Maya %s on %s is a simulated one, and this run uses a real Maya"
                              % (version, machine()))
    return found, describe(found, version, False)


def find_maya(maya, version, workdir, log):
    """The tool's Maya for this run: (interpreter or None, simulated). `maya` is --maya; else
    install discovery here; off Windows without Maya, a simulated installation registered in the
    tool's process (whose children see the registry through VORNIK_SIMULATED_REGISTRY)."""
    if maya:
        return maya, is_simulated(maya)
    mayapy = find_mayapy(version, log)
    if mayapy:
        return mayapy, is_simulated(mayapy)
    if os.name == "nt":
        return None, False
    import simulated_maya  # on the tool's path off Windows (set_up_paths)
    simulated_maya.install(os.path.join(workdir, "Autodesk", "Maya" + str(version)), version=version)
    return find_mayapy(version), True
