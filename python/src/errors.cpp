// The library's ExchangeError as Python exceptions: one class per kind under ExchangeError,
// the payload as attributes and the debug form (`Tile(1472)`) as the message.
#include <array>
#include <string>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

using Kind = ExchangeError::Kind;

// The exception classes, indexed by kind; created once when the module loads.
std::array<PyObject*, 8> exception_classes{};

// One row per exception class: bind_errors uses `name` both for the qualified name and for the
// module attribute, and `doc` as the docstring.
struct KindInfo {
  Kind kind;
  const char* name;
  const char* doc;
};

// The order of the rows is free, as each class is stored under its row's `kind`, not its position.
// A new kind needs a row here, larger sizes for both arrays, a value in ErrorKind and a case in
// exception_for; without a row its slot would stay null and exception_for would call a null class.
constexpr std::array<KindInfo, 8> kinds{{
    {Kind::Tile, "TileError",
     "A logical tile number that the topology or phase builder does not contain (attribute "
     "`tile`)."},
    {Kind::DuplicateTile, "DuplicateTileError",
     "The same tile given twice where distinct tiles are required."},
    {Kind::Count, "CountError",
     "A transfer size in words outside the accepted range (attribute `count`)."},
    {Kind::ReceiverSet, "ReceiverSetError", "An unacceptable list of receivers."},
    {Kind::Schedule, "ScheduleError",
     "A broken encoding or scheduling rule; `message` is its fixed text (\"send offset "
     "overflow\")."},
    {Kind::PlanOffsetRange, "PlanOffsetRangeError",
     "A row offset beyond the largest the row absorbs (attributes `cycles`, `maximum`)."},
    {Kind::Address, "AddressError",
     "An address that its instruction cannot carry, or a row without that instruction "
     "(attribute `address`)."},
    {Kind::HostPacket, "HostPacketError", "A host transfer that breaks the host packet rules."},
}};

// The base class ExchangeError; created once when the module loads.
PyObject* base_class = nullptr;

}  // namespace

// Builds the exception without raising it. Needs the GIL and a finished bind_errors, which fills
// the class table and registers ErrorKind for the cast below.
py::object exception_for(const ExchangeError& error) {
  PyObject* cls = exception_classes[static_cast<std::size_t>(error.kind())];
  // The table keeps its own reference, so the class is borrowed; stealing it would drop a
  // reference at each error.
  py::object instance = py::reinterpret_borrow<py::object>(cls)(py::str(to_string(error)));
  instance.attr("kind") = py::cast(error.kind());
  // Each payload is read only for the kind that carries it. The kinds without one are listed
  // instead of a default, so that a compiler can warn about a kind left out.
  switch (error.kind()) {
    case Kind::Tile:
      instance.attr("tile") = error.tile();
      break;
    case Kind::Count:
      instance.attr("count") = error.count();
      break;
    case Kind::Schedule:
      instance.attr("message") = py::str(std::string(error.message()));
      // The bare text, such as `send offset overflow`, while str() gives `Schedule("send offset
      // overflow")`.
      break;
    case Kind::PlanOffsetRange:
      instance.attr("cycles") = error.cycles();
      instance.attr("maximum") = error.maximum();
      break;
    case Kind::Address:
      instance.attr("address") = error.address();
      break;
    case Kind::DuplicateTile:
    case Kind::ReceiverSet:
    case Kind::HostPacket:
      break;
  }
  return instance;
}

// A borrowed handle, null until bind_errors has run.
py::handle exchange_error_class() {
  return base_class;
}

namespace {

// Raises the exception of `error`: its class by kind, message the debug form, payload set.
void raise(const ExchangeError& error) {
  py::object instance = exception_for(error);
  // PyErr_SetObject takes its own references, so `instance` may release its one on return.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

}  // namespace

void bind_errors(py::module_& m) {
  py::enum_<Kind>(m, "ErrorKind", "The eight kinds of ExchangeError, in their fixed order.")
      .value("Tile", Kind::Tile)
      .value("DuplicateTile", Kind::DuplicateTile)
      .value("Count", Kind::Count)
      .value("ReceiverSet", Kind::ReceiverSet)
      .value("Schedule", Kind::Schedule)
      .value("PlanOffsetRange", Kind::PlanOffsetRange)
      .value("Address", Kind::Address)
      .value("HostPacket", Kind::HostPacket);

  PyObject* base = PyErr_NewExceptionWithDoc(
      "vantor_exchange.ExchangeError",
      "Base of every error the library reports; `kind` names the variant and str() is its "
      "debug form (`Tile(1472)`, `Schedule(\"send offset overflow\")`).",
      PyExc_Exception, nullptr);
  // On failure Python has already set an error, which error_already_set picks up and carries out
  // of the import.
  if (base == nullptr) {
    throw py::error_already_set();
  }
  base_class = base;  // kept for the module's life
  m.add_object("ExchangeError", py::reinterpret_borrow<py::object>(base));
  for (const KindInfo& info : kinds) {
    const std::string qualified = std::string("vantor_exchange.") + info.name;
    // Passing `base` makes each class a subclass, so `except ExchangeError` catches all eight.
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), info.doc, base, nullptr);
    if (cls == nullptr) {
      throw py::error_already_set();
    }
    exception_classes[static_cast<std::size_t>(info.kind)] = cls;  // kept for the module's life
    m.add_object(info.name, py::reinterpret_borrow<py::object>(cls));
  }

  // Only RaisedError is handled; another exception leaves the lambda and pybind11 offers it to the
  // next translator.
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) {
        std::rethrow_exception(pointer);
      }
    } catch (const RaisedError& raised) {
      raise(raised.error);
    }
  });
}

// Returns the value if it lies in 0..maximum, both ends included. Throws TypeError for something
// that is no integer and OverflowError for one out of range, each message opening with `what`.
std::uint64_t checked_int(py::handle value, std::string_view what, std::uint64_t maximum) {
  // Anything with __index__ (int, numpy integers); not float or str.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    // Clears Python's own TypeError, as the one thrown next names the argument.
    PyErr_Clear();
    throw py::type_error(std::string(what) + ": expected an int, found " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  auto number = py::reinterpret_steal<py::int_>(index);
  // Every maximum here is far below 2^63: a value that overflows a long long is out of range.
  int overflow = 0;
  // An oversized integer sets `overflow` and raises nothing, so 10**30 ends in the range message
  // like any other bad value.
  const long long signed_value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // The sign is tested before the cast, which would turn -1 into 2^64 - 1. With a maximum of
  // 65535, 65535 passes and 65536 does not.
  const bool in_range =
      overflow == 0 && signed_value >= 0 && static_cast<std::uint64_t>(signed_value) <= maximum;
  if (!in_range) {
    const std::string message = std::string(what) + ": " + py::repr(number).cast<std::string>() +
                                " is out of range (0.." + std::to_string(maximum) + ")";
    PyErr_SetString(PyExc_OverflowError, message.c_str());
    throw py::error_already_set();
  }
  return static_cast<std::uint64_t>(signed_value);
}

}  // namespace vantor::exchange::python
