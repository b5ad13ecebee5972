import os as os
import subprocess as subprocess
from queue import Empty as Empty, Queue as Queue
from threading import Thread as Thread
from typing import Any

from vornik.File import Path as Path
from vornik.Process.Multiprocess.Taskpipe import TaskpipeClass as TaskpipeClass

BootUpCommand: str

class Scenepipe(TaskpipeClass):
    def __init__(self, cpuID: Any, MayaVersion: Any, LogFilter: str, CommandFilter: Any) -> None: ...
    def BootUp(self) -> None: ...
