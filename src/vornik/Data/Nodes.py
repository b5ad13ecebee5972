"""Nodes and the queues that hold them.

A node is in at most one queue at a time: pushing a node into a queue takes it out of the
queue that held it, and `Eject` of a node that is in no queue does nothing. Every move of a
node takes one lock shared by all queues, so a node can be moved from any thread, and two
threads moving the same node at once can never leave it in two queues.
"""
from collections import deque
from threading import Lock

# One lock for every move: a node's membership changes in one step, whatever the queues.
_Moves = Lock()


class NodeBase:
    """Something that lives in a `NodeQueue`. `Owner` and `Name` are kept as given."""

    def __init__(self, Owner=None, Name=""):
        self.Owner = Owner
        self.Name = Name
        self.Queue = None  # the queue that holds the node, if any

    def Eject(self):
        """Take the node out of the queue that holds it (nothing when it is in none)."""
        with _Moves:
            _Take(self)

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.Name)


def _Take(Node):
    queue = Node.Queue
    if queue is not None:
        queue._Nodes.remove(Node)
        Node.Queue = None


class NodeQueue:
    """A first-in first-out queue of nodes.

    `Type` is the class of the nodes that `CreateNode` makes (called without arguments);
    `Limit` bounds the number of nodes the queue holds, -1 for no bound. `Size` is the current
    number of nodes.
    """

    def __init__(self, Owner=None, Name="", Type=NodeBase, Limit=-1):
        self.Owner = Owner
        self.Name = Name
        self.Type = Type
        self.Limit = Limit
        self._Nodes = deque()

    @property
    def Size(self):
        return len(self._Nodes)

    def __len__(self):
        return len(self._Nodes)

    def __contains__(self, Node):
        return getattr(Node, "Queue", None) is self

    def CreateNode(self):
        """Make a node of the queue's `Type` and queue it at the back."""
        node = self.Type()
        self.PushBack(node)
        return node

    def PushBack(self, Node):
        """Queue `Node` at the back; a node that was in another queue leaves that one."""
        with _Moves:
            if Node.Queue is self:
                return
            if 0 <= self.Limit <= len(self._Nodes):
                raise OverflowError("%s is full (%d nodes)" % (self.Name or "NodeQueue", self.Limit))
            _Take(Node)
            self._Nodes.append(Node)
            Node.Queue = self

    def Pop(self):
        """Take the oldest node out of the queue and return it (IndexError when empty)."""
        with _Moves:
            if not self._Nodes:
                raise IndexError("pop from an empty %s" % (self.Name or "NodeQueue"))
            node = self._Nodes.popleft()
            node.Queue = None
            return node

    def Nodes(self):
        """A snapshot of the nodes, oldest first."""
        with _Moves:
            return list(self._Nodes)

    def __repr__(self):
        return "<NodeQueue %r: %d nodes>" % (self.Name, len(self._Nodes))
