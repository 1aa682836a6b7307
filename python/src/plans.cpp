// MulticastPlan and the editing of plan rows: patching, offsetting, finalization.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// Rows as Python sees them: tuples of nine ints. An edit returns the edited copy.
template <class Edit>
py::tuple edited(py::handle row_object, Edit edit) {
  // The edit works on a C++ copy, so the caller's tuple keeps its old words and only the returned
  // tuple carries the change.
  Row row = row_from_python(row_object);
  // The edit reports failure through its result. Unwrapping it before the conversion back means a
  // failed edit raises and no partly changed row reaches Python.
  unwrap(edit(row));
  return row_to_python(row);
}

}  // namespace

void bind_plans(py::module_& m) {
  py::class_<MulticastPlan> plan(m, "MulticastPlan", R"doc(
The rows of one transfer: the sender row and one receiver row per receiver, in the order the
receivers were given. Rows are tuples of nine words; assign a new tuple to change one.)doc");
  // A sender of None leaves the default-constructed sender row in place.
  plan.def(py::init([](py::object sender, py::object receivers) {
             MulticastPlan p;
             if (!sender.is_none()) {
               p.sender = row_from_python(sender);
             }
             // The borrow makes no type check. A value that cannot be iterated raises TypeError
             // when the loop asks for its iterator.
             for (py::handle r : py::reinterpret_borrow<py::iterable>(receivers)) {
               p.receivers.push_back(row_from_python(r));
             }
             return p;
           }),
           py::arg("sender") = py::none(), py::arg("receivers") = py::tuple());
  plan.def_property(
      "sender", [](const MulticastPlan& p) { return row_to_python(p.sender); },
      [](MulticastPlan& p, py::object row) { p.sender = row_from_python(row); },
      "The sender row (9 words).");
  plan.def_property(
      "receivers",
      [](const MulticastPlan& p) {
        // The tuple starts with empty slots, and the loop fills each of them before Python sees
        // it. With no receivers the result is the empty tuple.
        py::tuple out(p.receivers.size());
        for (std::size_t i = 0; i < p.receivers.size(); ++i) {
          out[i] = row_to_python(p.receivers[i]);
        }
        return out;
      },
      [](MulticastPlan& p, py::iterable rows) {
        // The new rows are gathered apart and moved in at the end. If the third of four rows fails
        // to convert, the plan still holds its old receivers.
        std::vector<Row> out;
        for (py::handle r : rows) {
          out.push_back(row_from_python(r));
        }
        p.receivers = std::move(out);
      },
      "The receiver rows, one per receiver.");
  add_record_methods<MulticastPlan>(plan);
  set_match_args(plan, {"sender", "receivers"});

  m.def(
      "set_sender_control",
      [](py::object row, std::uint8_t send_control) {
        // Capturing by reference is enough here, because `edited` calls the lambda before it
        // returns.
        return edited(row, [&](Row& r) { return set_sender_control(r, send_control); });
      },
      py::arg("row"), py::arg("send_control"),
      "The row with `send_control` (1..7) in every send word; raises ScheduleError(\"send "
      "control\") or ScheduleError(\"sender payload\").");
  m.def(
      "patch_sender_address",
      [](py::object row, std::uint32_t byte_address) {
        return edited(row, [&](Row& r) { return patch_sender_address(r, byte_address); });
      },
      py::arg("row"), py::arg("byte_address"),
      "The row with `byte_address` in its first SEND; raises AddressError.");
  m.def(
      "patch_sender_instruction",
      [](std::uint32_t instruction, std::uint32_t byte_address) {
        // Python ints cannot change in place, so the call patches the lambda's own copy of the
        // word, and that copy is returned.
        unwrap(patch_sender_instruction(instruction, byte_address));
        return instruction;
      },
      py::arg("instruction"), py::arg("byte_address"),
      "The send word with `byte_address` written in; raises AddressError.");
  m.def(
      "patch_receiver_address",
      [](py::object row, std::uint32_t byte_address) {
        return edited(row, [&](Row& r) { return patch_receiver_address(r, byte_address); });
      },
      py::arg("row"), py::arg("byte_address"),
      "The row with `byte_address` as its first incoming pointer; raises AddressError or "
      "ScheduleError(\"truncated SENDPICP payload\").");
  m.def(
      "offset_plan",
      [](py::object row, std::uint32_t cycles) {
        // `cycles` is unsigned, so a row can only be delayed. A negative Python int fails argument
        // conversion with TypeError before this lambda runs.
        return edited(row, [&](Row& r) { return offset_plan(r, cycles); });
      },
      py::arg("row"), py::arg("cycles"),
      "The row with everything after its entry sync delayed by `cycles`; raises ScheduleError "
      "or PlanOffsetRangeError.");
  m.def(
      "finalize_point_receiver",
      [](py::object row, std::uint16_t source_physical) {
        // This function returns a new row instead of changing one through a reference, so it does
        // not go through `edited`. It takes a physical tile, while `Topology.point_to_point` takes
        // logical ones; `Topology.physical` converts between them.
        return row_to_python(
            unwrap(finalize_point_receiver(row_from_python(row), source_physical)));
      },
      py::arg("row"), py::arg("source_physical"),
      "The executable form of a preliminary point-to-point receiver row; raises "
      "ScheduleError(\"point receiver patch index\").");
  m.def(
      "normalized_exchange_address_words",
      [](py::object words) {
        // The span views the words held by `in`, which therefore has to stay alive until the
        // normalized words have been built.
        const WordsIn in(words);
        return Words(normalized_exchange_address_words(in.span()));
      },
      py::arg("words"), "A copy of `words` with every send and pointer address cleared.");
}

}  // namespace vantor::exchange::python
