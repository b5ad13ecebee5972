from typing import Any, Optional

MayaKey: str
MayaValue: str

def GetMayaPath(MayaVersion: Any) -> Optional[str]: ...
