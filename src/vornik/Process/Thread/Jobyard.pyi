from _thread import LockType, allocate_lock as Lock
from threading import Thread as Thread
from time import sleep as sleep
from typing import Any, ClassVar, Optional

from vornik.Data.Events import CallbackEvent as CallbackEvent
from vornik.Data.Lockbox import ThreadLockbox as ThreadLockbox
from vornik.Data.Nodes import NodeBase as NodeBase, NodeQueue as NodeQueue
from vornik.Process.Thread.ThreadWorker import WorkerNode as WorkerNode, WorkerPool as WorkerPool

class SafetyLock:
    ThreadLock: ClassVar[LockType]
    def ThreadLockWait(self) -> None: ...

class JobNode(NodeBase):
    Job: Any
    StartCallback: CallbackEvent
    EndCallback: CallbackEvent
    def __init__(self, Owner: Any = None, Name: str = "", Job: Any = None) -> None: ...
    def Release(self, *args: Any) -> None: ...

class JobManager(ThreadLockbox, SafetyLock):  # type: ignore[misc]  # both bases declare ThreadLock, as at run time
    CurrentJob: Optional[JobNode]
    JobQueue: NodeQueue
    WorkQueue: NodeQueue
    DoneQueue: NodeQueue
    WorkerPool: WorkerPool
    JobManagerThread: Thread
    def __init__(self, WorkerLimit: int = 5) -> None: ...
    def Reserve(self, JobInfo: Any) -> None: ...
    def Release(self, Node: Any) -> None: ...
    def Debug(self) -> None: ...
    def Update(self) -> None: ...
