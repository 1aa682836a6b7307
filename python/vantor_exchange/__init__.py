"""Python bindings of vantor-exchange: exchange code for the tiles of the kelvo board.

Every fallible call raises a subclass of ExchangeError (TileError, ScheduleError, ...) whose
message is the library's debug form and whose payload is in its attributes. Programs are
Words: immutable sequences of 32-bit words exporting the buffer protocol (format 'I').
Records (Transfer, TransferPlacement, ...) print as the call that builds them and pickle.
"""

from . import _core
from ._core import *  # noqa: F401,F403

__version__ = _core.__version__

__all__ = [name for name in dir() if not name.startswith("_")]


def _rebuild(cls, fields):
    """The record of class `cls` built from its fields (what a pickled record holds)."""
    return cls(**fields)


def _value_repr(value, hexadecimal):
    # Enumerations as their qualified member, sequences as lists, byte addresses in hex;
    # anything else (records, Words, str, None) by its own repr.
    members = getattr(type(value), "__members__", None)
    if members is not None and hasattr(value, "name"):
        return f"{type(value).__qualname__}.{value.name}"
    if isinstance(value, (tuple, list)):
        return "[" + ", ".join(_value_repr(item, hexadecimal) for item in value) + "]"
    if hexadecimal and isinstance(value, int) and not isinstance(value, bool):
        return hex(value)
    return repr(value)


def _is_address(cls, name):
    # Byte addresses: fields named `..._address...` or `..._byte`, and those a class lists.
    return "address" in name or name.endswith("_byte") or name in getattr(cls, "_hex_fields", ())


def _record_repr(self):
    cls = type(self)
    fields = ", ".join(f"{name}={_value_repr(getattr(self, name), _is_address(cls, name))}"
                       for name in cls.__match_args__)
    return f"{cls.__qualname__}({fields})"


def _record_reduce(self):
    cls = type(self)
    return _rebuild, (cls, {name: getattr(self, name) for name in cls.__match_args__})


def _records(scope):
    for value in vars(scope).values():
        if isinstance(value, type) and value.__module__ == __name__:
            if "__match_args__" in vars(value):
                yield value
            yield from _records(value)


# Every record (a class with __match_args__, whose constructor takes those fields as keywords)
# prints as the call that builds it and pickles through that call.
for _cls in list(_records(_core)):
    _cls.__repr__ = _record_repr
    _cls.__reduce__ = _record_reduce
del _cls
