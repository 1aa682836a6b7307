// Receive events, tile schedules and the records they produce.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// A vector field as a tuple property (a list would be a copy that silently ignores edits).
template <class T, class Class, class V>
void def_tuple_field(Class& cls, const char* name, std::vector<V> T::*field, const char* doc) {
  // The lambdas capture the member pointer by value, so they stay valid after this function
  // returns. The getter gives a snapshot, and a change is made by assigning a whole new sequence,
  // as in `w.events = w.events + (e,)`. pybind11 converts every element before the setter runs, so
  // a wrong element raises TypeError and leaves the field untouched.
  cls.def_property(
      name, [field](const T& record) { return to_tuple(record.*field); },
      [field](T& record, std::vector<V> values) { record.*field = std::move(values); }, doc);
}

}  // namespace

// Both enums come first because the constructors below use their values as defaults, and pybind11
// converts a default when the constructor is defined. An enum registered later would make the
// import of the module fail.
void bind_schedule(py::module_& m) {
  py::enum_<ReceiveEventKind>(m, "ReceiveEventKind",
                              "Which incoming control an event changes, and why.")
      .value("OrdinarySource", ReceiveEventKind::OrdinarySource)
      .value("OrdinaryNeutral", ReceiveEventKind::OrdinaryNeutral)
      .value("PairedSource", ReceiveEventKind::PairedSource)
      .value("PairedNeutral", ReceiveEventKind::PairedNeutral)
      .value("Pointer", ReceiveEventKind::Pointer)
      .value("Format", ReceiveEventKind::Format);
  py::enum_<ReceiveMode>(m, "ReceiveMode", "How a tile receives: 32-bit words or paired 64-bit.")
      .value("Ordinary", ReceiveMode::Ordinary)
      .value("Paired64", ReceiveMode::Paired64);

  // `kind` is kept beside the instruction word as given. The constructor does not derive it from
  // the word, so code that builds events by hand has to supply a matching pair.
  py::class_<ReceiveEvent> event(m, "ReceiveEvent",
                                 "One incoming control change at an exact cycle.");
  event.def(py::init([](std::uint32_t cycles, std::uint32_t instruction, ReceiveEventKind kind) {
              return ReceiveEvent{cycles, instruction, kind};
            }),
            py::arg("cycles") = 0, py::arg("instruction") = 0,
            py::arg("kind") = ReceiveEventKind::OrdinarySource);
  event.def_readwrite("cycles", &ReceiveEvent::cycles)
      .def_readwrite("instruction", &ReceiveEvent::instruction)
      .def_readwrite("kind", &ReceiveEvent::kind);
  add_record_methods<ReceiveEvent>(event);
  set_match_args(event, {"cycles", "instruction", "kind"});

  py::class_<ScheduledSenderRow> sender(m, "ScheduledSenderRow",
                                        "A sender row placed in a tile's schedule.");
  // None stands for a value-initialized row in this constructor only; the `row` setter below hands
  // whatever it gets to `row_from_python`.
  sender.def(py::init([](py::object row, std::uint32_t start_cycles, std::uint32_t end_cycles) {
               return ScheduledSenderRow{row.is_none() ? Row{} : row_from_python(row), start_cycles,
                                         end_cycles};
             }),
             py::arg("row") = py::none(), py::arg("start_cycles") = 0, py::arg("end_cycles") = 0);
  sender
      .def_property(
          "row", [](const ScheduledSenderRow& s) { return row_to_python(s.row); },
          [](ScheduledSenderRow& s, py::object row) { s.row = row_from_python(row); })
      .def_readwrite("start_cycles", &ScheduledSenderRow::start_cycles)
      .def_readwrite("end_cycles", &ScheduledSenderRow::end_cycles);
  add_record_methods<ScheduledSenderRow>(sender);
  set_match_args(sender, {"row", "start_cycles", "end_cycles"});

  // `next_address` is optional because address 0 is a value of its own and could not also say that
  // there is no address to continue from.
  py::class_<ReceiveStream> stream(m, "ReceiveStream",
                                   "What the most recent receive of a tile leaves for the next.");
  stream.def(py::init([](std::optional<std::uint32_t> next_address, std::uint32_t source_end_cycles,
                         std::uint32_t pointer_end_cycles, ReceiveMode mode) {
               return ReceiveStream{next_address, source_end_cycles, pointer_end_cycles, mode};
             }),
             py::arg("next_address") = py::none(), py::arg("source_end_cycles") = 0,
             py::arg("pointer_end_cycles") = 0, py::arg("mode") = ReceiveMode::Ordinary);
  stream.def_readwrite("next_address", &ReceiveStream::next_address)
      .def_readwrite("source_end_cycles", &ReceiveStream::source_end_cycles)
      .def_readwrite("pointer_end_cycles", &ReceiveStream::pointer_end_cycles)
      .def_readwrite("mode", &ReceiveStream::mode);
  add_record_methods<ReceiveStream>(stream);
  set_match_args(stream, {"next_address", "source_end_cycles", "pointer_end_cycles", "mode"});

  py::class_<ScheduledReceiverWindow> window(
      m, "ScheduledReceiverWindow", "A receiver row analysed at a schedule offset (phase cycles).");
  // The five cycle fields after `pointer_address` share one type and are filled by position, so
  // the parameter list, the braces and the struct must keep the same order. The empty default for
  // `events` is not shared between windows: each call converts it into a new vector.
  window.def(
      py::init([](std::vector<ReceiveEvent> events, std::optional<std::uint32_t> pointer_address,
                  std::uint32_t source_start, std::uint32_t source_end, std::uint32_t payload_start,
                  std::uint32_t payload_end, std::uint32_t horizon) {
        return ScheduledReceiverWindow{std::move(events), pointer_address, source_start, source_end,
                                       payload_start,     payload_end,     horizon};
      }),
      py::arg("events") = std::vector<ReceiveEvent>{}, py::arg("pointer_address") = py::none(),
      py::arg("source_start") = 0, py::arg("source_end") = 0, py::arg("payload_start") = 0,
      py::arg("payload_end") = 0, py::arg("horizon") = 0);
  // The setter stores the events in the order given and does not sort them, so whoever assigns
  // them from Python has to keep them ordered by cycles.
  def_tuple_field(window, "events", &ScheduledReceiverWindow::events,
                  "The controls this receive adds, sorted by cycles.");
  window.def_readwrite("pointer_address", &ScheduledReceiverWindow::pointer_address)
      .def_readwrite("source_start", &ScheduledReceiverWindow::source_start)
      .def_readwrite("source_end", &ScheduledReceiverWindow::source_end)
      .def_readwrite("payload_start", &ScheduledReceiverWindow::payload_start)
      .def_readwrite("payload_end", &ScheduledReceiverWindow::payload_end)
      .def_readwrite("horizon", &ScheduledReceiverWindow::horizon);
  add_record_methods<ScheduledReceiverWindow>(window);
  set_match_args(window, {"events", "pointer_address", "source_start", "source_end",
                          "payload_start", "payload_end", "horizon"});

  // The three receiver vectors run in parallel: index i means the same receiver in each of them.
  // They are set one at a time and their lengths are not compared here, so a caller who replaces
  // one has to keep it in line with the other two.
  py::class_<PhaseTransferTiming> timing(
      m, "PhaseTransferTiming", "Timing of one transfer at one offset, in cycles of the phase.");
  // The vectors are taken by value and moved into the record, so the converted arguments are not
  // copied a second time.
  timing.def(
      py::init([](std::uint32_t payload_start, std::uint32_t payload_end,
                  std::uint32_t sender_horizon, std::vector<std::uint32_t> receiver_payload_starts,
                  std::vector<std::uint32_t> receiver_payload_ends,
                  std::vector<std::uint32_t> receiver_horizons, std::uint32_t horizon) {
        return PhaseTransferTiming{payload_start,
                                   payload_end,
                                   sender_horizon,
                                   std::move(receiver_payload_starts),
                                   std::move(receiver_payload_ends),
                                   std::move(receiver_horizons),
                                   horizon};
      }),
      py::arg("payload_start") = 0, py::arg("payload_end") = 0, py::arg("sender_horizon") = 0,
      py::arg("receiver_payload_starts") = std::vector<std::uint32_t>{},
      py::arg("receiver_payload_ends") = std::vector<std::uint32_t>{},
      py::arg("receiver_horizons") = std::vector<std::uint32_t>{}, py::arg("horizon") = 0);
  timing.def_readwrite("payload_start", &PhaseTransferTiming::payload_start)
      .def_readwrite("payload_end", &PhaseTransferTiming::payload_end)
      .def_readwrite("sender_horizon", &PhaseTransferTiming::sender_horizon)
      .def_readwrite("horizon", &PhaseTransferTiming::horizon);
  // These three go through `def_tuple_field` because a plain read-write vector would reach Python
  // as a new list, and appending to that list would not change the record.
  def_tuple_field(timing, "receiver_payload_starts", &PhaseTransferTiming::receiver_payload_starts,
                  "Per receiver, in the order given.");
  def_tuple_field(timing, "receiver_payload_ends", &PhaseTransferTiming::receiver_payload_ends,
                  "Per receiver, in the order given.");
  def_tuple_field(timing, "receiver_horizons", &PhaseTransferTiming::receiver_horizons,
                  "Per receiver, in the order given.");
  add_record_methods<PhaseTransferTiming>(timing);
  // `horizon` comes last here, as in the constructor, although its property is defined among the
  // scalar ones above. Patterns follow this list and not the order of the definitions.
  set_match_args(timing,
                 {"payload_start", "payload_end", "sender_horizon", "receiver_payload_starts",
                  "receiver_payload_ends", "receiver_horizons", "horizon"});

  // The usual course is to ask for the earliest offset of a row, append the row at that offset,
  // repeat for the other messages and then call `finish`. The queries take the schedule as const
  // and hold no place, so an offset found before another append or `reserve` has to be asked for
  // again.
  py::class_<TileProgramSchedule> schedule(m, "TileProgramSchedule", R"doc(
Everything one tile does in one exchange phase: outgoing messages and incoming receives placed
at schedule offsets. A failed append leaves the schedule unchanged.)doc");
  schedule.def(py::init<>(), "The empty schedule.");
  // The schedule's contents are exposed for reading only; they grow through the append methods and
  // `reserve`.
  schedule.def_property_readonly(
      "senders", [](const TileProgramSchedule& s) { return to_tuple(s.senders()); },
      "Outgoing messages in the order added.");
  schedule.def_property_readonly(
      "receive_events", [](const TileProgramSchedule& s) { return to_tuple(s.receive_events()); },
      "Receive controls of all receives, in the order added.");
  schedule.def_property_readonly("receive_stream", &TileProgramSchedule::receive_stream,
                                 "The state left by the last receive; None before the first.");
  schedule.def_property_readonly("event_cycles", &TileProgramSchedule::event_cycles,
                                 "The largest horizon of anything added (0 when empty).");
  // The interval is half open: reserve(100, 120) blocks cycles 100 to 119 and lifts `event_cycles`
  // to 120 if it was lower. A sender or receiver may take cycle 120 as far as this reservation
  // goes.
  schedule.def("reserve", &TileProgramSchedule::reserve, py::arg("start_cycles"),
               py::arg("end_cycles"),
               "Reserves the tile during [start_cycles, end_cycles): it neither sends nor receives "
               "then, and its event horizon rises to at least `end_cycles`; never fails.");
  schedule.def_property_readonly(
      "reservations",
      [](const TileProgramSchedule& s) {
        // Each reservation becomes a plain pair of ints, so Python needs no class for it. The
        // pairs are gathered in a list and handed out as a tuple, which cannot be mistaken for a
        // way to edit the schedule.
        py::list out;
        for (const TileReservation& r : s.reservations()) {
          out.append(py::make_tuple(r.start_cycles, r.end_cycles));
        }
        return py::tuple(out);
      },
      "The (start_cycles, end_cycles) intervals during which the tile is reserved, in the order "
      "added.");
  schedule.def(
      "earliest_sender_offset",
      [](const TileProgramSchedule& s, py::object row, std::uint32_t requested) {
        // The result is `requested` itself when the row fits there, and a larger offset otherwise.
        // Nothing is recorded, so the caller still has to pass the offset to `append_sender_at`.
        return unwrap(s.earliest_sender_offset(row_from_python(row), requested));
      },
      py::arg("row"), py::arg("requested"),
      "The smallest offset >= `requested` at which `row` can be sent; raises ScheduleError.");
  schedule.def(
      "append_sender_at",
      [](TileProgramSchedule& s, py::object row, std::uint32_t schedule_offset) {
        // There is no value to hand back, so the result is unwrapped only to raise its error, and
        // Python gets None.
        unwrap(s.append_sender_at(row_from_python(row), schedule_offset));
      },
      py::arg("row"), py::arg("schedule_offset"),
      "Records `row` sent at `schedule_offset`; raises ScheduleError.");
  // Here `received_words` comes before the offset, while `append_receiver_at` takes the offset
  // first. Both are plain ints, so swapping them raises no TypeError; keyword arguments avoid the
  // mix-up.
  schedule.def(
      "earliest_receiver_offset",
      [](const TileProgramSchedule& s, py::object row, std::uint32_t received_words,
         std::uint32_t requested) {
        return unwrap(s.earliest_receiver_offset(row_from_python(row), received_words, requested));
      },
      py::arg("row"), py::arg("received_words"), py::arg("requested"),
      "The smallest offset >= `requested` at which the receive fits; raises ScheduleError.");
  schedule.def(
      "append_receiver_at",
      [](TileProgramSchedule& s, py::object row, std::uint32_t schedule_offset,
         std::uint32_t received_words) {
        // Unlike the sender's append, this one returns what it worked out, so the caller can read
        // the payload and source cycles without analysing the row again.
        return unwrap(s.append_receiver_at(row_from_python(row), schedule_offset, received_words));
      },
      py::arg("row"), py::arg("schedule_offset"), py::arg("received_words"),
      "Records the receive and returns its ScheduledReceiverWindow; raises ScheduleError.");
  // `finish` takes the schedule as const: it can be called to look at the program so far, and more
  // rows can be appended before it is called again.
  schedule.def(
      "finish", [](const TileProgramSchedule& s) { return Words(unwrap(s.finish())); },
      "The tile's program, ending at the event horizon; raises ScheduleError when it cannot be "
      "encoded.");
  // No match arguments are set for this class, since its constructor takes no fields that a
  // positional pattern could mirror.
  add_record_methods<TileProgramSchedule>(schedule);
}

}  // namespace vantor::exchange::python
