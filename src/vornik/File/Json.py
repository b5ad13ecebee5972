"""JSON files, always in UTF-8."""
import json
import os
import tempfile


def Load(FilePath):
    """The value held by a JSON file."""
    with open(FilePath, encoding="utf-8") as File:
        return json.load(File)


def Save(FilePath, Value, Indent=4):
    """Write `Value` to a JSON file. The file is replaced whole, so a failed write (a value
    that JSON cannot hold, a full disk) leaves the old contents in place."""
    Folder = os.path.dirname(os.path.abspath(FilePath))
    Handle, TempPath = tempfile.mkstemp(dir=Folder, prefix=".json-", suffix=".tmp")
    try:
        with os.fdopen(Handle, "w", encoding="utf-8") as File:
            json.dump(Value, File, indent=Indent, ensure_ascii=False)
            File.write("\n")
        os.replace(TempPath, FilePath)
    except BaseException:
        os.unlink(TempPath)
        raise
