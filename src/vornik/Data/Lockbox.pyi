from _thread import LockType, allocate_lock as Lock
from time import sleep as sleep
from typing import ClassVar

class ThreadLockbox:
    ThreadLock: ClassVar[LockType]
    def ThreadLockWait(self) -> None: ...
