"""Enumerations shared by the package's workers."""
from enum import Enum


class WorkStatus(Enum):
    """Where a worker is in its life: constructed and waiting, or started."""

    Wait = 0
    Run = 1
