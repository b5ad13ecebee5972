"""The simulated Maya task server, imported by the Maya worker's boot script.

A task is one MEL command line; `Handle` runs it in the running Maya and returns its result.
"""
from maya import mel

Handled = []


def Handle(Line):
    """Run one MEL line (surrounding white space and the line end are ignored)."""
    Line = Line.strip()
    Handled.append(Line)
    return mel.eval(Line) if Line else None
