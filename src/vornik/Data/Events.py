"""Callback events: a list of callables that an emitter calls with the values it emits."""
from threading import Lock


class CallbackEvent:
    """Callables connected to the event are called, in the order they were connected, with
    whatever positional arguments `Emit` is given.

    Connecting and emitting are safe from any thread: `Emit` calls the callables connected at
    the moment it starts, without holding the event's lock, so a callable may connect or
    disconnect others. An exception from a callable reaches the caller of `Emit`, and the
    callables after it are not called.
    """

    def __init__(self):
        self._Callbacks = []
        self._Lock = Lock()

    def Connect(self, Callback):
        if not callable(Callback):
            raise TypeError("Connect() needs a callable, got %s" % type(Callback).__name__)
        with self._Lock:
            self._Callbacks.append(Callback)

    def Disconnect(self, Callback):
        """Remove one connection of `Callback`; one that is not connected is ignored."""
        with self._Lock:
            try:
                self._Callbacks.remove(Callback)
            except ValueError:
                pass

    def Emit(self, *args):
        with self._Lock:
            callbacks = tuple(self._Callbacks)
        for callback in callbacks:
            callback(*args)

    def __len__(self):
        return len(self._Callbacks)
