// The Transfer record: the description of one transfer of a phase.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {

void bind_transfer(py::module_& m) {
  py::enum_<TransferKind>(m, "TransferKind", "How a transfer is planned.")
      .value("Multicast", TransferKind::Multicast)
      .value("PointToPoint", TransferKind::PointToPoint)
      .value("Paired", TransferKind::Paired);

  py::class_<Transfer> transfer(m, "Transfer", R"doc(
One transfer of a phase: who sends what to whom, and where the data lives. Tiles are logical,
addresses are byte addresses in tile memory; `words` counts 8-byte items for a paired transfer.)doc");
  transfer.def(
      py::init([](TransferKind kind, std::uint16_t source, std::vector<std::uint16_t> receivers,
                  std::uint32_t words, std::uint32_t source_address,
                  std::vector<std::uint32_t> receiver_addresses, std::uint32_t not_before,
                  std::optional<std::string> name, std::vector<std::size_t> after) {
        return Transfer{kind,       source,          std::move(receivers),
                        words,      source_address,  std::move(receiver_addresses),
                        not_before, std::move(name), std::move(after)};
      }),
      py::arg("kind") = TransferKind::Multicast, py::arg("source") = 0,
      py::arg("receivers") = std::vector<std::uint16_t>{}, py::arg("words") = 0,
      py::arg("source_address") = 0, py::arg("receiver_addresses") = std::vector<std::uint32_t>{},
      py::arg("not_before") = 0, py::arg("name") = py::none(),
      py::arg("after") = std::vector<std::size_t>{});
  transfer.def_readwrite("kind", &Transfer::kind)
      .def_readwrite("source", &Transfer::source)
      .def_property(
          "receivers", [](const Transfer& t) { return to_tuple(t.receivers); },
          [](Transfer& t, std::vector<std::uint16_t> v) { t.receivers = std::move(v); },
          "The receiving tiles, in order.")
      .def_readwrite("words", &Transfer::words)
      .def_readwrite("source_address", &Transfer::source_address)
      .def_property(
          "receiver_addresses", [](const Transfer& t) { return to_tuple(t.receiver_addresses); },
          [](Transfer& t, std::vector<std::uint32_t> v) { t.receiver_addresses = std::move(v); },
          "One receive buffer address per receiver, in the order of `receivers`.")
      .def_readwrite("not_before", &Transfer::not_before)
      .def_readwrite("name", &Transfer::name)
      .def_property(
          "after", [](const Transfer& t) { return to_tuple(t.after); },
          [](Transfer& t, std::vector<std::size_t> v) { t.after = std::move(v); },
          "The transfers (indices into the phase) whose delivery to the source tile this one "
          "forwards.");
  add_record_methods<Transfer>(transfer);
  set_match_args(transfer, {"kind", "source", "receivers", "words", "source_address",
                            "receiver_addresses", "not_before", "name", "after"});
}

}  // namespace vantor::exchange::python
