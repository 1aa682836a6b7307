// The orderings the data of a phase requires (which transfer touches shared bytes of a tile
// first), and the conflict a compile reports when one of them cannot be met.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {

// The enum is registered ahead of the classes because `py::arg("kind") =
// DataOrderKind::ReadBeforeWrite` becomes a Python object while def() runs; with the enum still
// unknown to pybind11, the import would fail there. Both classes then follow one pattern: a
// checking constructor, read-only fields, record methods and match arguments.
void bind_data_orders(py::module_& m) {
  py::enum_<DataOrderKind>(m, "DataOrderKind", R"doc(
Which way the data of a phase orders two transfers that touch the same bytes of one tile.
ReadBeforeWrite: the first sends the bytes as they were when the phase began, so it reads each of
them before the second receives into it. WriteBeforeRead: the second names the first in `after`
and forwards what the first delivers, so each byte is written before it is read.)doc")
      .value("ReadBeforeWrite", DataOrderKind::ReadBeforeWrite)
      .value("WriteBeforeRead", DataOrderKind::WriteBeforeRead);

  // The numbers are checked here, so that a bad one is named (`DataOrder.tile: -1 is out of
  // range (0..65535)`) instead of failing with pybind11's list of signatures.
  using Int = Loose<IntName>;

  py::class_<DataOrder> order(m, "DataOrder", R"doc(
One ordering the data of a phase requires: on `tile`, transfer `first` (an index into the
description) touches every byte of [first_byte, end_byte) before transfer `second` does; `kind`
says why (DataOrderKind).)doc");
  // The fields are read-only, so no assignment from Python bypasses the range checks of the
  // constructor; a changed ordering is a new DataOrder. With def_readwrite, pybind11's own
  // conversion would decide what a field accepts.
  order
      .def(py::init([](DataOrderKind kind, Int first, Int second, Int tile, Int first_byte,
                       Int end_byte) {
             // A braced list is evaluated left to right, so of several bad numbers the first in
             // field order is reported: DataOrder(first=-1, tile=70000) names DataOrder.first, not
             // the tile. The type in each call sets its limit: tile stops at 65535, the byte
             // addresses take the full 32 bits.
             return DataOrder{kind,
                              checked_int<std::size_t>(first.object, "DataOrder.first"),
                              checked_int<std::size_t>(second.object, "DataOrder.second"),
                              checked_int<std::uint16_t>(tile.object, "DataOrder.tile"),
                              checked_int<std::uint32_t>(first_byte.object, "DataOrder.first_byte"),
                              checked_int<std::uint32_t>(end_byte.object, "DataOrder.end_byte")};
           }),
           py::arg("kind") = DataOrderKind::ReadBeforeWrite, py::arg("first") = 0,
           py::arg("second") = 0, py::arg("tile") = 0, py::arg("first_byte") = 0,
           py::arg("end_byte") = 0)
      .def_readonly("kind", &DataOrder::kind, "ReadBeforeWrite or WriteBeforeRead.")
      .def_readonly("first", &DataOrder::first,
                    "The transfer that touches the bytes first (an index into the description).")
      .def_readonly("second", &DataOrder::second, "The transfer that touches them second.")
      .def_readonly("tile", &DataOrder::tile, "The tile whose bytes both touch.")
      .def_readonly("first_byte", &DataOrder::first_byte, "The first byte address shared.")
      .def_readonly("end_byte", &DataOrder::end_byte, "The byte address after the last shared.");
  add_record_methods<DataOrder>(order);
  // The names stand in the order of the constructor's arguments; a new field has to go into the
  // same place in both, or positional patterns and positional construction would disagree.
  set_match_args(order, {"kind", "first", "second", "tile", "first_byte", "end_byte"});

  py::class_<DataConflict> conflict(m, "DataConflict", R"doc(
The data ordering a compile could not honour: the other transfer (an index into the
description), the tile and the bytes [first_byte, end_byte) of that tile both touch.
CompileError.conflict holds it, CompileError.other_name the other transfer's name.)doc");
  conflict
      .def(py::init([](Int other, Int tile, Int first_byte, Int end_byte) {
             // The prefix in each name is this class's own, so that an error for `tile` here
             // cannot be mistaken for one about DataOrder.tile. The order of evaluation again
             // makes the first bad argument the one reported.
             return DataConflict{
                 checked_int<std::size_t>(other.object, "DataConflict.other"),
                 checked_int<std::uint16_t>(tile.object, "DataConflict.tile"),
                 checked_int<std::uint32_t>(first_byte.object, "DataConflict.first_byte"),
                 checked_int<std::uint32_t>(end_byte.object, "DataConflict.end_byte")};
           }),
           py::arg("other") = 0, py::arg("tile") = 0, py::arg("first_byte") = 0,
           py::arg("end_byte") = 0)
      .def_readonly("other", &DataConflict::other,
                    "The other transfer of the ordering (an index into the description).")
      .def_readonly("tile", &DataConflict::tile, "The tile whose bytes both touch.")
      .def_readonly("first_byte", &DataConflict::first_byte, "The first byte address shared.")
      .def_readonly("end_byte", &DataConflict::end_byte, "The byte address after the last shared.");
  add_record_methods<DataConflict>(conflict);
  // Kept in step with the constructor above, starting with `other`.
  set_match_args(conflict, {"other", "tile", "first_byte", "end_byte"});
}

}  // namespace vantor::exchange::python
