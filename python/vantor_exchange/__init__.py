"""Python bindings of vantor-exchange: exchange code for the tiles of the kelvo board.

Every fallible call raises a subclass of ExchangeError (TileError, ScheduleError, ...) whose
message is the library's debug form and whose payload is in its attributes. Programs are
Words: immutable sequences of 32-bit words exporting the buffer protocol (format 'I').
"""

from ._core import *  # noqa: F401,F403

__all__ = [name for name in dir() if not name.startswith("_")]
