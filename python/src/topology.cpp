// Topology, route timing and the plan builders.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {

// The methods of `Topology` take logical tiles and look up the physical ones themselves.
// `route_displacement` at the end works on physical tiles, so a logical number must go through
// `physical` first.
void bind_topology(py::module_& m) {
  py::class_<Topology> topology(m, "Topology", R"doc(
The physical tile of every logical tile of a board; builds the plans of single transfers.
Read-only: one Topology may be shared by many threads.)doc");
  // With the table [5, 3], logical tile 0 sits at physical 5 and physical(1) gives 3. An entry
  // that does not fit 16 bits fails conversion with TypeError.
  topology.def(py::init<std::vector<std::uint16_t>>(), py::arg("logical_to_physical"),
               "A topology whose logical tile i sits at physical position "
               "logical_to_physical[i].");
  topology.def_static("kelvo", &Topology::kelvo, "The topology of the 1472-tile kelvo board.");
  topology.def_property_readonly(
      "logical_to_physical", [](const Topology& t) { return to_tuple(t.logical_to_physical()); },
      "The physical tile of every logical tile, indexed by logical tile.");
  topology.def("tile_count", &Topology::tile_count, "The number of logical tiles.");
  // Besides len(), this decides truth in Python: a topology with no tiles counts as false in an
  // `if`.
  topology.def("__len__", &Topology::tile_count);
  // Two errors are possible: a number outside 16 bits raises TypeError during conversion, and one
  // that fits but lies beyond the table raises TileError.
  topology.def(
      "physical",
      [](const Topology& t, std::uint16_t logical) { return unwrap(t.physical(logical)); },
      py::arg("logical"), "The physical tile of `logical`; raises TileError outside the topology.");
  // Bit 1 has the value 2, so physical tiles 4 and 6 are partners, as are 5 and 7, while 4 and 5
  // are not.
  topology.def(
      "paired_logical",
      [](const Topology& t, std::uint16_t logical) { return unwrap(t.paired_logical(logical)); },
      py::arg("logical"),
      "The lowest logical tile whose physical tile differs from that of `logical` only in bit 1; "
      "raises TileError when there is none.");
  // The receiver row cannot run as it stands. Pass `receivers[0]` to `finalize_point_receiver`
  // together with the physical tile of the sender.
  topology.def(
      "point_to_point",
      [](const Topology& t, std::uint16_t sender_logical, std::uint16_t receiver_logical,
         std::uint32_t count) {
        return unwrap(t.point_to_point(sender_logical, receiver_logical, count));
      },
      py::arg("sender_logical"), py::arg("receiver_logical"), py::arg("count"),
      "The plan moving `count` words to one tile, its receiver row in preliminary form (word 0 "
      "is the patch index; see finalize_point_receiver). Raises CountError, DuplicateTileError, "
      "TileError or ScheduleError.");
  // The receiver rows follow the order of `receiver_logical`, so row i belongs to the tile at
  // index i.
  topology.def(
      "multicast",
      [](const Topology& t, std::uint16_t sender_logical,
         const std::vector<std::uint16_t>& receiver_logical, std::uint32_t count,
         std::uint32_t schedule_offset) {
        return unwrap(t.multicast(sender_logical, receiver_logical, count, schedule_offset));
      },
      py::arg("sender_logical"), py::arg("receiver_logical"), py::arg("count"),
      py::arg("schedule_offset") = 0,
      "The plan moving `count` words to every tile of `receiver_logical`, delayed by "
      "`schedule_offset` cycles. Raises CountError, TileError, ReceiverSetError or "
      "ScheduleError.");
  // Both partners of every pair have to be listed; `paired_logical` gives the partner of a tile.
  topology.def(
      "paired_multicast",
      [](const Topology& t, std::uint16_t sender_logical,
         const std::vector<std::uint16_t>& receivers, std::uint32_t count) {
        return unwrap(t.paired_multicast(sender_logical, receivers, count));
      },
      py::arg("sender_logical"), py::arg("receivers"), py::arg("count"),
      "The paired 64-bit plan moving `count` (64..MAX_TRANSFER_WORDS) words to complete receiver "
      "pairs. Raises CountError, ReceiverSetError, TileError or ScheduleError.");
  // `minimum_double_mux` is signed, so negative values pass the conversion.
  topology.def(
      "paired_receiver_row",
      [](const Topology& t, std::uint16_t sender_logical, std::uint16_t receiver_logical,
         std::uint32_t count, std::int32_t minimum_double_mux) {
        return row_to_python(unwrap(
            t.paired_receiver_row(sender_logical, receiver_logical, count, minimum_double_mux)));
      },
      py::arg("sender_logical"), py::arg("receiver_logical"), py::arg("count"),
      py::arg("minimum_double_mux"),
      "The paired receiver row of one receiver (a tuple of 9 words); raises TileError or "
      "ScheduleError.");
  // The receiver comes first here, the reverse of the methods above. Both are 16-bit ints, so
  // swapped arguments pass conversion and ask about the opposite route.
  topology.def(
      "paired_receiver_is_early",
      [](const Topology& t, std::uint16_t receiver_logical, std::uint16_t sender_logical) {
        return unwrap(t.paired_receiver_is_early(receiver_logical, sender_logical));
      },
      py::arg("receiver_logical"), py::arg("sender_logical"),
      "True when the sender's data reaches the receiver before its pair partner; raises "
      "TileError.");
  topology.def(
      "__eq__",
      [](const Topology& a, py::object b) -> py::object {
        // Returning NotImplemented lets Python try the other operand and then fall back to
        // identity, so `topology == 3` is False and not an error. The object is a shared
        // singleton, hence the borrow, which takes a reference of its own.
        if (!py::isinstance<Topology>(b)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a == b.cast<const Topology&>());
      },
      py::is_operator());
  // With equality defined by value and no matching hash, hash() raises TypeError, and a topology
  // cannot be a dict key or a set member.
  topology.attr("__hash__") = py::none();
  // Pickled as its table, so that a pool of processes can be handed the topology.
  topology.def(py::pickle(
      [](const Topology& t) { return py::make_tuple(to_tuple(t.logical_to_physical())); },
      [](const py::tuple& state) {
        // The whole table is one item of the state, so the size is 1 however many tiles there are.
        if (state.size() != 1) {
          throw py::value_error("Topology: a pickled state has 1 item, found " +
                                std::to_string(state.size()));
        }
        return Topology(state[0].cast<std::vector<std::uint16_t>>());
      }));
  topology.def("__repr__", [](const Topology& t) {
    // The test is by value, so a topology built by hand from the same table also prints as
    // `Topology.kelvo()`. Any other shows only its size, as in `Topology(<4 tiles>)`.
    return t == Topology::kelvo() ? std::string("Topology.kelvo()")
                                  : "Topology(<" + std::to_string(t.tile_count()) + " tiles>)";
  });

  m.def("kelvo_logical_to_physical", &kelvo_logical_to_physical, py::arg("logical"),
        "The kelvo board's physical tile of `logical`.");
  // Success returns None; a count of 0 raises, as does one above the maximum.
  m.def(
      "validate_count", [](std::uint32_t count) { unwrap(validate_count(count)); },
      py::arg("count"), "Returns for 1..MAX_TRANSFER_WORDS words; raises CountError otherwise.");
  // As the displacement is never 0, its sign alone settles `direction`: +3 gives 1 and -3 gives 2.
  m.def("route_displacement", &route_displacement, py::arg("source"), py::arg("destination"),
        "The signed route displacement between two physical tiles; never 0.");
  m.def("direction", &direction, py::arg("source"), py::arg("destination"),
        "The direction code of a send: 1 when the displacement is positive, 2 otherwise.");
  m.def("time_to_mux", &time_to_mux, py::arg("source"), py::arg("destination"),
        "Cycles from the sender to the receiver's incoming mux (may be negative).");
  // The later of the pair means the larger value: 5 and 7 give 7, and -2 and 1 give 1.
  m.def("paired_time_to_mux", &paired_time_to_mux, py::arg("source"), py::arg("destination"),
        "The later time_to_mux of the two tiles of the receiving pair.");
}

}  // namespace vantor::exchange::python
