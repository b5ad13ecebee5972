"""The simulated registry behaves as the parts of winreg the package uses."""
import os
import subprocess
import sys

import pytest

if os.name == "nt":
    pytest.skip("the host has a real registry", allow_module_level=True)

import winreg  # the stand-in, from standins/ (see conftest)

KEY = "SOFTWARE\\Autodesk\\Maya\\2018\\Setup\\InstallPath"


pytestmark = pytest.mark.usefixtures("empty_registry")


def test_installer_writes_and_reader_finds():
    key = winreg.CreateKey(winreg.HKEY_LOCAL_MACHINE, KEY)
    winreg.SetValueEx(key, "MAYA_INSTALL_LOCATION", 0, winreg.REG_SZ, "/opt/maya/")
    winreg.SetValueEx(key, "", 0, winreg.REG_SZ, "default")
    winreg.CloseKey(key)
    opened = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, KEY.lower(), 0, winreg.KEY_READ)
    assert winreg.QueryValueEx(opened, "MAYA_INSTALL_LOCATION") == ("/opt/maya/", winreg.REG_SZ)
    assert winreg.QueryValueEx(opened, "") == ("default", winreg.REG_SZ)
    assert winreg.QueryValueEx(opened, None) == ("default", winreg.REG_SZ)


@pytest.mark.parametrize("hive, path, value, failing", [
    (winreg.HKEY_CURRENT_USER, KEY, "MAYA_INSTALL_LOCATION", "OpenKey"),  # other hive
    (winreg.HKEY_LOCAL_MACHINE, KEY + "\\Deeper", "", "OpenKey"),         # missing key
    (winreg.HKEY_LOCAL_MACHINE, KEY, "OTHER", "QueryValueEx"),            # missing value
])
def test_missing_keys_and_values_raise_file_not_found(hive, path, value, failing):
    winreg.SetValueEx(winreg.CreateKey(winreg.HKEY_LOCAL_MACHINE, KEY), "MAYA_INSTALL_LOCATION", 0, winreg.REG_SZ, "x")
    # A missing key fails when it is opened, a missing value when it is read, as in Windows.
    if failing == "OpenKey":
        with pytest.raises(FileNotFoundError) as caught:
            winreg.OpenKey(hive, path, 0, winreg.KEY_READ)
    else:
        key = winreg.OpenKey(hive, path, 0, winreg.KEY_READ)
        with pytest.raises(FileNotFoundError) as caught:
            winreg.QueryValueEx(key, value)
    # The error the real module raises: ERROR_FILE_NOT_FOUND, with its message.
    assert type(caught.value) is FileNotFoundError
    assert (caught.value.errno, caught.value.strerror) == (2, "The system cannot find the file specified")


def test_the_tree_travels_to_a_child_through_a_file(tmp_path):
    winreg.SetValueEx(winreg.CreateKey(winreg.HKEY_CURRENT_USER, KEY), "MAYA_INSTALL_LOCATION", 0, winreg.REG_SZ, "/x/")
    path = str(tmp_path / "registry.json")
    winreg.save(path)
    code = ("import winreg; k = winreg.OpenKey(winreg.HKEY_CURRENT_USER, %r, 0, winreg.KEY_READ); "
            "print(winreg.QueryValueEx(k, 'MAYA_INSTALL_LOCATION')[0])" % KEY)
    env = dict(os.environ, VORNIK_SIMULATED_REGISTRY=path, PYTHONPATH=os.path.dirname(winreg.__file__))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=30)
    assert out.stdout == "/x/\n", out.stderr
