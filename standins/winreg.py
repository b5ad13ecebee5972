"""A simulated Windows registry for hosts without one.

It offers the part of the `winreg` module that the package and its tests use, over an in-memory
tree that installers (tests, the main job's set-up) fill the way a real installer would:

    key = winreg.CreateKey(winreg.HKEY_LOCAL_MACHINE, r"SOFTWARE\\Autodesk\\Maya\\2018\\Setup\\InstallPath")
    winreg.SetValueEx(key, "MAYA_INSTALL_LOCATION", 0, winreg.REG_SZ, "/opt/maya2018/")

A missing key or value raises FileNotFoundError, as the real module does. The tree can be saved
to and loaded from a JSON file (`load(path)`, `save(path)`), which is how a child process started
by a test sees the same registry: set VORNIK_SIMULATED_REGISTRY to the file's path and the module
loads it when first imported.
"""
import json
import os
import threading

HKEY_CLASSES_ROOT = 0x80000000
HKEY_CURRENT_USER = 0x80000001
HKEY_LOCAL_MACHINE = 0x80000002
HKEY_USERS = 0x80000003
HKEY_CURRENT_CONFIG = 0x80000005

KEY_QUERY_VALUE = 0x0001
KEY_SET_VALUE = 0x0002
KEY_CREATE_SUB_KEY = 0x0004
KEY_ENUMERATE_SUB_KEYS = 0x0008
KEY_NOTIFY = 0x0010
KEY_READ = 0x20019
KEY_WRITE = 0x20006
KEY_ALL_ACCESS = 0xF003F

REG_NONE = 0
REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_MULTI_SZ = 7
REG_QWORD = 11

_HIVES = {
    HKEY_CLASSES_ROOT: "HKEY_CLASSES_ROOT",
    HKEY_CURRENT_USER: "HKEY_CURRENT_USER",
    HKEY_LOCAL_MACHINE: "HKEY_LOCAL_MACHINE",
    HKEY_USERS: "HKEY_USERS",
    HKEY_CURRENT_CONFIG: "HKEY_CURRENT_CONFIG",
}

_lock = threading.Lock()


class _Node:
    __slots__ = ("keys", "values")

    def __init__(self):
        self.keys = {}    # lower-cased name -> (name, _Node); key names are case-insensitive
        self.values = {}  # lower-cased name -> (name, data, type)


_roots = {hive: _Node() for hive in _HIVES}


class HKEYType:
    """An open key, as the real module's handle object."""

    def __init__(self, node, path):
        self._node = node
        self._path = path
        self.closed = False

    def Close(self):
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Close()
        return False

    def __int__(self):
        return id(self._node)

    def __repr__(self):
        return "<PyHKEY:%s>" % self._path


def _node_of(key):
    if isinstance(key, HKEYType):
        if key.closed:
            raise OSError(6, "The handle is invalid")
        return key._node, key._path
    if key in _roots:
        return _roots[key], _HIVES[key]
    raise OSError(6, "The handle is invalid")


def _parts(sub_key):
    if sub_key is None:
        return []
    if not isinstance(sub_key, str):
        raise TypeError("The object is not a PyHKEY object")
    return [p for p in sub_key.split("\\") if p]


def _missing():
    return FileNotFoundError(2, "The system cannot find the file specified")


def OpenKey(key, sub_key, reserved=0, access=KEY_READ):
    node, path = _node_of(key)
    with _lock:
        for part in _parts(sub_key):
            entry = node.keys.get(part.lower())
            if entry is None:
                raise _missing()
            node = entry[1]
            path += "\\" + entry[0]
    return HKEYType(node, path)


OpenKeyEx = OpenKey


def CreateKey(key, sub_key):
    node, path = _node_of(key)
    with _lock:
        for part in _parts(sub_key):
            entry = node.keys.setdefault(part.lower(), (part, _Node()))
            node = entry[1]
            path += "\\" + entry[0]
    return HKEYType(node, path)


def CreateKeyEx(key, sub_key, reserved=0, access=KEY_WRITE):
    return CreateKey(key, sub_key)


def SetValueEx(key, value_name, reserved, type, value):
    node, _ = _node_of(key)
    name = value_name or ""
    with _lock:
        node.values[name.lower()] = (name, value, type)


def SetValue(key, sub_key, type, value):
    SetValueEx(CreateKey(key, sub_key), "", 0, type, value)


def QueryValueEx(key, value_name):
    node, _ = _node_of(key)
    with _lock:
        entry = node.values.get((value_name or "").lower())
    if entry is None:
        raise _missing()
    return entry[1], entry[2]


def DeleteValue(key, value_name):
    node, _ = _node_of(key)
    with _lock:
        if node.values.pop((value_name or "").lower(), None) is None:
            raise _missing()


def DeleteKey(key, sub_key):
    node, _ = _node_of(key)
    parts = _parts(sub_key)
    with _lock:
        for part in parts[:-1]:
            entry = node.keys.get(part.lower())
            if entry is None:
                raise _missing()
            node = entry[1]
        entry = node.keys.get(parts[-1].lower()) if parts else None
        if entry is None:
            raise _missing()
        if entry[1].keys:
            raise PermissionError(5, "Access is denied")
        del node.keys[parts[-1].lower()]


def CloseKey(hkey):
    if isinstance(hkey, HKEYType):
        hkey.Close()


# -- the whole tree ------------------------------------------------------------------------

def _dump(node):
    return {
        "values": {name: [data, type] for name, data, type in node.values.values()},
        "keys": {name: _dump(child) for name, child in node.keys.values()},
    }


def _fill(node, data):
    for name, (value, type) in data.get("values", {}).items():
        node.values[name.lower()] = (name, value, type)
    for name, child in data.get("keys", {}).items():
        entry = node.keys.setdefault(name.lower(), (name, _Node()))
        _fill(entry[1], child)


def clear():
    """Forget every key and value."""
    with _lock:
        for hive in _roots:
            _roots[hive] = _Node()


def save(path):
    """Write the whole tree to a JSON file."""
    with _lock:
        data = {_HIVES[hive]: _dump(node) for hive, node in _roots.items()}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)


def load(path):
    """Add the keys and values of a JSON file written by `save` (or by hand) to the tree."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    names = {name: hive for hive, name in _HIVES.items()}
    with _lock:
        for name, tree in data.items():
            _fill(_roots[names[name]], tree)


if os.environ.get("VORNIK_SIMULATED_REGISTRY"):
    load(os.environ["VORNIK_SIMULATED_REGISTRY"])
