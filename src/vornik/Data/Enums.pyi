from enum import Enum

class WorkStatus(Enum):
    Wait = 0
    Run = 1
