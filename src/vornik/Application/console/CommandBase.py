"""Command objects for console children.

A console's boot script creates one object of a command class (a direct subclass of
`CommandBaseClass`) with no arguments and hands it every line that arrives on the child's
standard input, newline included. Subclasses override `Read`.
"""

# Lines carrying this marker also reach the console's log queue.
LogMarker = "[Console Log]"


class CommandBaseClass(object):
    """Base of the command classes that console children run."""

    def __init__(self):
        pass

    def Read(self, line):
        """Handle one input line. The base class has no commands: it reports the line as
        unhandled on the log, so a console on a bare command class still answers."""
        self.Log("Unhandled command: " + line.rstrip("\r\n"))

    def Log(self, text):
        """Print a log line; flushed at once, so the console sees it while the child runs."""
        print(LogMarker + " " + text, flush=True)
