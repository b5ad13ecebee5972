"""Defaults shared by the package's workers and consoles."""

# Output lines that carry this marker are also kept in a worker's log.
DefaultLogFilter = "[Console Log]"

# Written, followed by one space, in front of every message sent to a child.
DefaultCommandFilter = ">>"
