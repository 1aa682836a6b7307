// The replay of a phase on a model of the fabric: verdicts per transfer and the anomalies.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// The programs to replay: a PhasePrograms, a CompiledPhase's `programs`, or a sequence with one
// entry per tile (None or words).
std::vector<std::optional<std::vector<std::uint32_t>>> programs_from_python(py::handle object) {
  // Each tile gets one entry, and nullopt means the tile has no program. An empty program is
  // something else: an engaged optional with zero words. The result owns its words, which lets
  // `replay_phase` read them after the GIL is released.
  std::vector<std::optional<std::vector<std::uint32_t>>> out;
  // The bound type is tested first and read straight from its C++ object, with no Python object
  // made per tile.
  if (py::isinstance<Programs>(object)) {
    const Programs& programs = object.cast<const Programs&>();
    out.reserve(programs.programs.size());
    for (const auto& program : programs.programs) {
      // A tile without a program stays in the list as nullopt, so positions still match tile
      // numbers.
      out.push_back(program ? std::optional(program->vector()) : std::nullopt);
    }
    return out;
  }
  // Python counts str and bytes as sequences, so they are refused by name; otherwise a bytes
  // object would be walked as one int per tile. Generators and sets fail the sequence test and get
  // the same TypeError.
  if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object) ||
      !py::isinstance<py::sequence>(object)) {
    throw py::type_error("programs must be PhasePrograms or a sequence of words or None per tile");
  }
  // The position of an entry is its tile: [None, w] gives nullopt for tile 0 and the words of w
  // for tile 1.
  for (py::handle entry : object) {
    if (entry.is_none()) {
      out.emplace_back(std::nullopt);
    } else {
      // The view lasts for one turn of the loop only, so its words are copied into a vector of
      // their own.
      const WordsIn words(entry);
      out.emplace_back(std::vector<std::uint32_t>(words.span().begin(), words.span().end()));
    }
  }
  return out;
}

}  // namespace

// `help()` names the programs argument of replay_phase thus.
struct ProgramsName {
  // The descriptor is a compile-time constant that pybind11 puts into the signature. It is plain
  // text, so it has to be kept in step by hand with the forms that `programs_from_python` accepts.
  static constexpr auto text =
      py::detail::const_name("Union[PhasePrograms, Sequence[Optional[WordsLike]]]");
};

// The order of registration matters. pybind11 turns default arguments into Python objects when a
// method is defined, so `ReplayAnomalyKind` must be known before the `ReplayAnomaly` constructor
// names one of its values as a default.
void bind_replay(py::module_& m) {
  // The values are not exported into the module, so Python reaches them as
  // `ReplayAnomalyKind.ItemLost` and the like.
  py::enum_<ReplayAnomalyKind>(m, "ReplayAnomalyKind", "What went wrong with a run of items.")
      .value("WrongAddress", ReplayAnomalyKind::WrongAddress)
      .value("ItemNotTaken", ReplayAnomalyKind::ItemNotTaken)
      .value("ItemLost", ReplayAnomalyKind::ItemLost)
      .value("WriteCollision", ReplayAnomalyKind::WriteCollision)
      .value("UnplannedItem", ReplayAnomalyKind::UnplannedItem)
      .value("FormatMismatch", ReplayAnomalyKind::FormatMismatch)
      .value("BusyPairLane", ReplayAnomalyKind::BusyPairLane)
      .value("UnplaceableWord", ReplayAnomalyKind::UnplaceableWord)
      .value("TransferIncomplete", ReplayAnomalyKind::TransferIncomplete)
      .value("OverwrittenRead", ReplayAnomalyKind::OverwrittenRead)
      .value("EarlyForward", ReplayAnomalyKind::EarlyForward)
      .value("MissingReturn", ReplayAnomalyKind::MissingReturn)
      .value("ReceiveAfterReturn", ReplayAnomalyKind::ReceiveAfterReturn)
      .value("MuxNotNeutral", ReplayAnomalyKind::MuxNotNeutral)
      .value("UntouchedTile", ReplayAnomalyKind::UntouchedTile);

  // The item range is half open: first_item 0 with item_count 52 covers items 0 to 51. Fields that
  // may not apply are optional, because 0 is a valid transfer index and cannot also mean "none".
  py::class_<ReplayAnomaly> anomaly(m, "ReplayAnomaly", R"doc(
One anomaly of a replay: its kind, the logical tile where it shows, the transfer concerned (or
None), the items [first_item, first_item + item_count), the first cycle and the expected and
actual byte addresses where they apply. repr() is the debug form, describe() one line for people.)doc");
  // The aggregate is filled by position, so the argument order must follow the order of the
  // struct's fields. Several neighbours share the type uint32, and swapping two of them would
  // still compile.
  anomaly
      .def(py::init([](ReplayAnomalyKind kind, std::uint16_t tile,
                       std::optional<std::size_t> transfer, std::uint32_t first_item,
                       std::uint32_t item_count, std::uint32_t cycle,
                       std::optional<std::uint32_t> expected_address,
                       std::optional<std::uint32_t> actual_address,
                       std::optional<std::size_t> other_transfer) {
             return ReplayAnomaly{kind,          tile,  transfer,         first_item,
                                  item_count,    cycle, expected_address, actual_address,
                                  other_transfer};
           }),
           py::arg("kind") = ReplayAnomalyKind::WrongAddress, py::arg("tile") = 0,
           py::arg("transfer") = py::none(), py::arg("first_item") = 0, py::arg("item_count") = 0,
           py::arg("cycle") = 0, py::arg("expected_address") = py::none(),
           py::arg("actual_address") = py::none(), py::arg("other_transfer") = py::none())
      .def_readwrite("kind", &ReplayAnomaly::kind)
      .def_readwrite("tile", &ReplayAnomaly::tile)
      .def_readwrite("transfer", &ReplayAnomaly::transfer)
      .def_readwrite("first_item", &ReplayAnomaly::first_item)
      .def_readwrite("item_count", &ReplayAnomaly::item_count)
      .def_readwrite("cycle", &ReplayAnomaly::cycle)
      .def_readwrite("expected_address", &ReplayAnomaly::expected_address)
      .def_readwrite("actual_address", &ReplayAnomaly::actual_address)
      .def_readwrite("other_transfer", &ReplayAnomaly::other_transfer)
      .def(
          "describe", [](const ReplayAnomaly& a) { return describe(a); },
          "`tile 5, transfer 1, items 0..51, cycle 140: written to 0x61004, expected 0x61000 "
          "(WrongAddress)`.");
  add_record_methods<ReplayAnomaly>(anomaly);
  // The names repeat the constructor's order, so a positional class pattern takes the fields apart
  // in the order in which a positional call puts them in. A new field belongs in both lists.
  set_match_args(anomaly, {"kind", "tile", "transfer", "first_item", "item_count", "cycle",
                           "expected_address", "actual_address", "other_transfer"});

  // Each receiver counts separately: 52 items sent to 3 receivers make 156 expected. `complete` is
  // stored as given and is not worked out from the two counts here, so editing a count leaves it
  // as it was.
  py::class_<ReplayTransferVerdict> verdict(
      m, "ReplayTransferVerdict",
      "The verdict on one transfer: items expected (items times receivers), items written "
      "correctly, and whether all were.");
  verdict
      .def(py::init([](std::uint64_t items_expected, std::uint64_t items_correct, bool complete) {
             return ReplayTransferVerdict{items_expected, items_correct, complete};
           }),
           py::arg("items_expected") = 0, py::arg("items_correct") = 0, py::arg("complete") = false)
      .def_readwrite("items_expected", &ReplayTransferVerdict::items_expected)
      .def_readwrite("items_correct", &ReplayTransferVerdict::items_correct)
      .def_readwrite("complete", &ReplayTransferVerdict::complete);
  add_record_methods<ReplayTransferVerdict>(verdict);
  set_match_args(verdict, {"items_expected", "items_correct", "complete"});

  // `transfers` and `anomalies` are read-only and converted to a tuple on every access. A loop
  // over thousands of verdicts should fetch the tuple once and keep it, not index
  // `report.transfers[i]` each time round.
  py::class_<ReplayReport> report(m, "ReplayReport", R"doc(
The result of a replay: one verdict per transfer (in the order given), every anomaly (by tile,
then cycle) and the horizon of the longest program. clean() is True when there is no anomaly.
repr() is a summary (a phase has a verdict for each of its thousands of transfers).)doc");
  report
      .def(py::init([](const std::vector<ReplayTransferVerdict>& transfers,
                       const std::vector<ReplayAnomaly>& anomalies, std::uint32_t event_cycles) {
             return ReplayReport{transfers, anomalies, event_cycles};
           }),
           py::arg("transfers") = std::vector<ReplayTransferVerdict>{},
           py::arg("anomalies") = std::vector<ReplayAnomaly>{}, py::arg("event_cycles") = 0)
      .def_property_readonly(
          "transfers", [](const ReplayReport& r) { return to_tuple(r.transfers); },
          "One ReplayTransferVerdict per transfer.")
      .def_property_readonly(
          "anomalies", [](const ReplayReport& r) { return to_tuple(r.anomalies); },
          "Every ReplayAnomaly, in order of tile, then cycle.")
      .def_readonly("event_cycles", &ReplayReport::event_cycles)
      .def("clean", &ReplayReport::clean, "True when there is no anomaly.");
  // A summary (defined before the record methods, whose debug form it replaces).
  report.def("__repr__", [](const ReplayReport& r) {
    // Only the sizes are printed, for example `ReplayReport(transfers=2, anomalies=0,
    // event_cycles=140)`.
    return "ReplayReport(transfers=" + std::to_string(r.transfers.size()) +
           ", anomalies=" + std::to_string(r.anomalies.size()) +
           ", event_cycles=" + std::to_string(r.event_cycles) + ")";
  });
  // pybind11 adds a later method of the same name as a further overload and tries overloads in the
  // order they were defined. Moving this call above the summary would let the debug form answer
  // repr() first.
  add_record_methods<ReplayReport>(report);
  // The state holds the verdicts and anomalies as Python objects, so pickling a report also
  // pickles each of them, and their classes need pickle support of their own. Both lambdas must
  // agree on the order of the three items.
  report.def(py::pickle(
      [](const ReplayReport& r) {
        return py::make_tuple(to_tuple(r.transfers), to_tuple(r.anomalies), r.event_cycles);
      },
      [](const py::tuple& state) {
        // A state of another length is refused with ValueError before any item is read, so a state
        // with a different set of fields is not taken for this one.
        if (state.size() != 3) {
          throw py::value_error("ReplayReport: a pickled state has 3 items, found " +
                                std::to_string(state.size()));
        }
        return ReplayReport{state[0].cast<std::vector<ReplayTransferVerdict>>(),
                            state[1].cast<std::vector<ReplayAnomaly>>(),
                            state[2].cast<std::uint32_t>()};
      }));

  m.def(
      "replay_phase",
      [](const Topology& topology, const std::vector<Transfer>& transfers,
         Loose<ProgramsName> programs) {
        // This conversion reads Python objects, so it has to finish while the GIL is still held.
        const auto words = programs_from_python(programs.object);
        // The lambda is called on the spot to bound the time without the GIL. The lock is taken
        // again when the lambda returns, before `unwrap`, which may raise a Python exception.
        // Inside, only C++ data is used: the converted transfers, the copied words and the
        // topology, which the caller's argument keeps alive.
        Result<ReplayReport> result = [&] {
          py::gil_scoped_release release;
          return replay_phase(topology, transfers, words);
        }();
        return unwrap(std::move(result));
      },
      py::arg("topology"), py::arg("transfers"), py::arg("programs"),
      "Replays the programs (PhasePrograms, or one entry per tile: words or None) started "
      "together and judges every item against `transfers`; returns a ReplayReport. Faults of the "
      "programs are anomalies; raises only on malformed input (ScheduleError(\"replay program "
      "count\"), TileError, ReceiverSetError, CountError). Runs without the GIL.");
}

}  // namespace vantor::exchange::python
