import subprocess as subprocess
from queue import Empty as Empty, Queue as Queue
from threading import Thread as Thread
from typing import IO, Any, List

from vornik.Data.Enums import WorkStatus as WorkStatus

DefaultCommandFilter: str
DefaultLogFilter: str
WaitingCode: str

class TaskpipeClass:
    cpuID: Any
    ExcutePath: Any
    Command: Any
    LogFilter: str
    CommandFilter: Any
    Log: List[str]
    Status: WorkStatus
    SubProcess: subprocess.Popen[str]
    SubProcessOutputQueue: Queue[str]
    ReadThread: Thread
    def __init__(self, cpuID: Any, ExcutePath: Any, Command: Any, LogFilter: str = ..., CommandFilter: Any = ...) -> None: ...
    def Run(self) -> None: ...
    def LiveOutput(self, out: IO[str], queue: Any) -> None: ...
    def GetLog(self) -> List[str]: ...
    def GetStdOut(self) -> List[str]: ...
    def SendMsg(self, Msg: object) -> None: ...
