// The Transfer record: the description of one transfer of a phase.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {

// Registers TransferKind before Transfer, because pybind11 converts the default `kind` argument to
// a Python object while the constructor is being defined, and that fails for an enum it does not
// know yet. Numbers enter as Loose wrappers around the raw Python object, and the constructor and
// the property setters pass them through the same checked conversions, so a value refused at
// construction is refused on assignment too.
void bind_transfer(py::module_& m) {
  py::enum_<TransferKind>(m, "TransferKind", "How a transfer is planned.")
      .value("Multicast", TransferKind::Multicast)
      .value("PointToPoint", TransferKind::PointToPoint)
      .value("Paired", TransferKind::Paired);

  py::class_<Transfer> transfer(m, "Transfer", R"doc(
One transfer of a phase: who sends what to whom, and where the data lives. Tiles are logical,
addresses are byte addresses in tile memory; `words` counts 8-byte items for a paired transfer.)doc");
  // The numbers are checked here, so that a bad one is named (`Transfer.source: -1 is out of
  // range (0..65535)`) instead of failing the whole call with pybind11's list of signatures.
  using Int = Loose<IntName>;
  using Ints = Loose<IntListName>;
  transfer.def(
      py::init([](TransferKind kind, Int source, Ints receivers, Int words, Int source_address,
                  Ints receiver_addresses, Int not_before, std::optional<std::string> name,
                  Ints after) {
        // Braces evaluate their items from left to right, so with several bad arguments the first
        // in this order is the one reported: Transfer(source=-1, words=-1) names Transfer.source.
        // The order must also follow the members of Transfer, which is filled by position.
        return Transfer{
            kind,
            checked_int<std::uint16_t>(source.object, "Transfer.source"),
            checked_ints<std::uint16_t>(receivers.object, "Transfer.receivers"),
            checked_int<std::uint32_t>(words.object, "Transfer.words"),
            checked_int<std::uint32_t>(source_address.object, "Transfer.source_address"),
            checked_ints<std::uint32_t>(receiver_addresses.object, "Transfer.receiver_addresses"),
            checked_int<std::uint32_t>(not_before.object, "Transfer.not_before"),
            std::move(name),
            checked_ints<std::size_t>(after.object, "Transfer.after")};
      }),
      py::arg("kind") = TransferKind::Multicast, py::arg("source") = 0,
      py::arg("receivers") = py::list(), py::arg("words") = 0, py::arg("source_address") = 0,
      py::arg("receiver_addresses") = py::list(), py::arg("not_before") = 0,
      py::arg("name") = py::none(), py::arg("after") = py::list());
  // T is deduced from the member pointer, so the accepted range follows the field's declared type.
  // The getter and setter capture `field` and `what` by value because they live on in the Python
  // class after this function has returned.
  auto int_field = [&transfer]<class T>(const char* name, T Transfer::*field, const char* doc) {
    const std::string what = std::string("Transfer.") + name;
    transfer.def_property(
        name, [field](const Transfer& t) { return t.*field; },
        [field, what](Transfer& t, Int value) { t.*field = checked_int<T>(value.object, what); },
        doc);
  };
  // The getter hands out a tuple built from the vector; an append to a list copy would be lost
  // without a word. To change the field, Python assigns a whole new sequence, which is checked
  // before the old one is replaced.
  auto list_field = [&transfer]<class T>(const char* name, std::vector<T> Transfer::*field,
                                         const char* doc) {
    const std::string what = std::string("Transfer.") + name;
    transfer.def_property(
        name, [field](const Transfer& t) { return to_tuple(t.*field); },
        [field, what](Transfer& t, Ints value) { t.*field = checked_ints<T>(value.object, what); },
        doc);
  };
  transfer.def_readwrite("kind", &Transfer::kind);
  int_field("source", &Transfer::source, "The sending tile.");
  list_field("receivers", &Transfer::receivers, "The receiving tiles, in order.");
  int_field("words", &Transfer::words,
            "Items per receiver: 32-bit words, or 8-byte items for a paired transfer.");
  int_field("source_address", &Transfer::source_address, "The send buffer's byte address.");
  list_field("receiver_addresses", &Transfer::receiver_addresses,
             "One receive buffer address per receiver, in the order of `receivers`.");
  int_field("not_before", &Transfer::not_before,
            "The earliest cycle of the phase at which the transfer may start.");
  // None in Python is an empty optional here, through the conversions of pybind11/stl.h.
  transfer.def_readwrite("name", &Transfer::name, "Shown in messages about the transfer.");
  list_field("after", &Transfer::after,
             "The transfers (indices into the phase) whose delivery to the source tile this one "
             "forwards.");
  add_record_methods<Transfer>(transfer);
  // The same order as the constructor's arguments, so that a positional pattern binds what a
  // positional call passes. A new field has to be added in both places.
  set_match_args(transfer, {"kind", "source", "receivers", "words", "source_address",
                            "receiver_addresses", "not_before", "name", "after"});
}

}  // namespace vantor::exchange::python
