"""Where things are installed.

`GetMayaPath(MayaVersion)` reads the Maya installation folder of that version from the registry
(the key "SOFTWARE\\Autodesk\\Maya\\<version>\\Setup\\InstallPath", value
"MAYA_INSTALL_LOCATION", under HKEY_LOCAL_MACHINE and then HKEY_CURRENT_USER) and returns it, or
None when that version is not installed (or the host has no registry).
"""
try:
    import winreg
except ImportError:  # neither Windows nor the simulated registry on the path
    winreg = None

MayaKey = "SOFTWARE\\Autodesk\\Maya\\{}\\Setup\\InstallPath"
MayaValue = "MAYA_INSTALL_LOCATION"


def GetMayaPath(MayaVersion):
    """The installation folder of Maya `MayaVersion` (e.g. 2018), or None."""
    if winreg is None:
        return None
    KeyPath = MayaKey.format(MayaVersion)
    for Hive in (winreg.HKEY_LOCAL_MACHINE, winreg.HKEY_CURRENT_USER):
        try:
            Key = winreg.OpenKey(Hive, KeyPath, 0, winreg.KEY_READ)
            try:
                return winreg.QueryValueEx(Key, MayaValue)[0]
            finally:
                winreg.CloseKey(Key)
        except OSError:
            continue
    return None
