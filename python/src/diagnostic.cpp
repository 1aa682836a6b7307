// Decoding of exchange code into timed operations, plan diagnosis and program validation.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// Builds a new tuple holding a copy of each control. Python code that changes an element it got
// this way changes only that copy; to alter a send, it assigns a whole sequence to `controls`,
// which goes through controls_from_python.
py::tuple controls_to_python(const IncomingControls& controls) {
  py::tuple out(controls.size());
  for (std::size_t i = 0; i < controls.size(); ++i) {
    out[i] = py::cast(controls[i]);
  }
  return out;
}

// At most CAPACITY controls (more would abort in the library): ValueError beyond.
IncomingControls controls_from_python(const std::vector<IncomingControl>& values) {
  // The size is tested before anything is copied, since the push_back of a control beyond CAPACITY
  // would abort the process instead of raising. Three controls give "a send carries at most 2
  // incoming controls, got 3". The 2 in the text is written out, so it has to change together with
  // CAPACITY.
  if (values.size() > IncomingControls::CAPACITY) {
    throw py::value_error("a send carries at most 2 incoming controls, got " +
                          std::to_string(values.size()));
  }
  IncomingControls out;
  // The order is kept, as it is the encoding order in which the send carries its controls.
  for (const IncomingControl& control : values) {
    out.push_back(control);
  }
  return out;
}

// A field-less alternative of PlanOperation: equal to every other instance of its class.
template <class T>
void bind_unit(py::class_<PlanOperation>& parent, const char* name, const char* doc) {
  // `parent` is only the scope that gives the class its place, as in PlanOperation.Delay; it is
  // not a base class, so isinstance(PlanOperation.Delay(), PlanOperation) is False.
  py::class_<T> cls(parent, name, doc);
  cls.def(py::init<>());
  add_record_methods<T>(cls);
  // Setting the attribute replaces a `__repr__` the class already has, whereas def() would add an
  // overload behind one of its own. The lambda keeps the pointer `name`, not a copy of the text,
  // so callers must pass a string that lives as long as the module, such as a literal.
  cls.attr("__repr__") =
      py::cpp_function([name](const T&) { return std::string(name); }, py::is_method(cls));
  // With no fields there is nothing to match by position; a pattern is written `case
  // PlanOperation.Delay():`.
  set_match_args(cls, {});
}

}  // namespace

// The order of registration matters throughout: a default argument is converted to a Python object
// when its def() runs, so its class or enum must be known by then. The enums therefore come first,
// then IncomingControl, the alternatives of PlanOperation, PlanOperation's constructor, and last
// the classes that hold operations.
void bind_diagnostic(py::module_& m) {
  py::enum_<IncomingControlStream>(m, "IncomingControlStream",
                                   "The incoming-control register a control is meant for.")
      .value("Pic", IncomingControlStream::Pic)
      .value("Xpic", IncomingControlStream::Xpic);
  py::enum_<SendEncoding>(m, "SendEncoding", "How a send encodes its source.")
      .value("Explicit", SendEncoding::Explicit)
      .value("Offset", SendEncoding::Offset)
      .value("Pic", SendEncoding::Pic)
      .value("PicPair", SendEncoding::PicPair);

  py::class_<IncomingControl> control(m, "IncomingControl", R"doc(
One incoming control: for Pic a 19-bit value (selector bit 18 above the pointer or format), for
Xpic a 14-bit value (selector bit 13 above the mux value).)doc");
  control
      .def(py::init([](IncomingControlStream stream, std::uint32_t value) {
             return IncomingControl{stream, value};
           }),
           py::arg("stream") = IncomingControlStream::Pic, py::arg("value") = 0)
      .def_readwrite("stream", &IncomingControl::stream)
      .def_readwrite("value", &IncomingControl::value);
  add_record_methods<IncomingControl>(control);
  set_match_args(control, {"stream", "value"});

  // Only the class object is made here, because the alternatives need it as their scope. Its
  // constructor and `value` are added after them, once the types they mention are registered.
  py::class_<PlanOperation> operation(m, "PlanOperation", R"doc(
One decoded operation; `value` is one of PlanOperation.Delay, IncomingControl (a DELAY PIC or
DELAY XPIC word), PlanOperation.Send, PlanOperation.Sync, PlanOperation.Return or
PlanOperation.Unknown.)doc");
  bind_unit<PlanOperation::Delay>(operation, "Delay", "A DELAY word.");
  bind_unit<PlanOperation::Return>(operation, "Return", "The return word.");

  py::class_<PlanOperation::Send> send(operation, "Send",
                                       "A send of any encoding with the controls it carries.");
  send.def(py::init([](const std::vector<IncomingControl>& controls, std::uint32_t words,
                       std::uint32_t raw_operand, std::optional<std::uint8_t> send_control,
                       SendEncoding encoding) {
             // The list goes through controls_from_python, so too many controls raise ValueError
             // before a Send exists.
             return PlanOperation::Send{controls_from_python(controls), words, raw_operand,
                                        send_control, encoding};
           }),
           py::arg("controls") = std::vector<IncomingControl>{}, py::arg("words") = 0,
           py::arg("raw_operand") = 0, py::arg("send_control") = py::none(),
           py::arg("encoding") = SendEncoding::Explicit);
  // A property instead of def_readwrite, as the library's fixed-capacity container is shown to
  // Python as a tuple and filled from a sequence. The setter converts before it assigns: a
  // sequence that is too long raises and leaves the old controls in place.
  send.def_property(
          "controls", [](const PlanOperation::Send& s) { return controls_to_python(s.controls); },
          [](PlanOperation::Send& s, const std::vector<IncomingControl>& controls) {
            s.controls = controls_from_python(controls);
          },
          "The incoming controls carried, in encoding order (at most 2).")
      .def_readwrite("words", &PlanOperation::Send::words)
      .def_readwrite("raw_operand", &PlanOperation::Send::raw_operand)
      .def_readwrite("send_control", &PlanOperation::Send::send_control)
      .def_readwrite("encoding", &PlanOperation::Send::encoding);
  add_record_methods<PlanOperation::Send>(send);
  // The send is wrapped in a PlanOperation because to_string is called on that type; Sync and
  // Unknown below print themselves the same way.
  send.def("__repr__", [](const PlanOperation::Send& s) { return to_string(PlanOperation{s}); });
  set_match_args(send, {"controls", "words", "raw_operand", "send_control", "encoding"});

  py::class_<PlanOperation::Sync> sync(operation, "Sync", "A SYNC word and its operand.");
  // The operand is a std::uint8_t converted by pybind11 itself, so 256 or -1 is refused with its
  // TypeError, not with the OverflowError that checked_int raises.
  sync.def(py::init([](std::uint8_t operand) { return PlanOperation::Sync{operand}; }),
           py::arg("operand") = 0)
      .def_readwrite("operand", &PlanOperation::Sync::operand);
  add_record_methods<PlanOperation::Sync>(sync);
  sync.def("__repr__", [](const PlanOperation::Sync& s) { return to_string(PlanOperation{s}); });
  set_match_args(sync, {"operand"});

  py::class_<PlanOperation::Unknown> unknown(operation, "Unknown", "Any other word.");
  unknown
      .def(py::init([](std::uint32_t word) { return PlanOperation::Unknown{word}; }),
           py::arg("word") = 0)
      .def_readwrite("word", &PlanOperation::Unknown::word);
  add_record_methods<PlanOperation::Unknown>(unknown);
  unknown.def("__repr__",
              [](const PlanOperation::Unknown& u) { return to_string(PlanOperation{u}); });
  set_match_args(unknown, {"word"});

  using Value = decltype(PlanOperation::value);
  // Must stay below the alternatives: Value{} is converted to Python on this line, which needs the
  // class of the alternative it holds. Since the alternatives are not subclasses, a bare one is
  // wrapped explicitly, as in PlanOperation(PlanOperation.Sync(1)).
  operation.def(py::init([](Value value) { return PlanOperation{value}; }),
                py::arg("value") = Value{});
  operation.def_readwrite("value", &PlanOperation::value);
  add_record_methods<PlanOperation>(operation);
  set_match_args(operation, {"value"});

  py::class_<DecodedOperation> decoded(m, "DecodedOperation",
                                       "One decoded operation, its advance in cycles and width "
                                       "in words (2 for a SENDPICP).");
  // The default PlanOperation{} is converted here as well, hence the place after PlanOperation.
  // The width defaults to 1, the size of an operation that takes a single word.
  decoded
      .def(py::init([](const PlanOperation& operation, std::uint32_t advance, std::uint32_t width) {
             return DecodedOperation{operation, advance, width};
           }),
           py::arg("operation") = PlanOperation{}, py::arg("advance") = 0, py::arg("width") = 1)
      .def_readwrite("operation", &DecodedOperation::operation)
      .def_readwrite("advance", &DecodedOperation::advance)
      .def_readwrite("width", &DecodedOperation::width);
  add_record_methods<DecodedOperation>(decoded);
  set_match_args(decoded, {"operation", "advance", "width"});

  py::class_<DecodedPlanInstruction> instruction(m, "DecodedPlanInstruction",
                                                 "One instruction of a decoded program, placed "
                                                 "on the timeline.");
  instruction
      .def(py::init([](const PlanOperation& operation, std::optional<std::uint32_t> address,
                       std::uint32_t word_offset, std::uint32_t start_cycle,
                       std::uint32_t end_cycle) {
             // `address` stays None for an instruction without a known byte address, which keeps
             // it distinct from address 0.
             return DecodedPlanInstruction{operation, address, word_offset, start_cycle, end_cycle};
           }),
           py::arg("operation") = PlanOperation{}, py::arg("address") = py::none(),
           py::arg("word_offset") = 0, py::arg("start_cycle") = 0, py::arg("end_cycle") = 0)
      .def_readwrite("operation", &DecodedPlanInstruction::operation)
      .def_readwrite("address", &DecodedPlanInstruction::address)
      .def_readwrite("word_offset", &DecodedPlanInstruction::word_offset)
      .def_readwrite("start_cycle", &DecodedPlanInstruction::start_cycle)
      .def_readwrite("end_cycle", &DecodedPlanInstruction::end_cycle);
  add_record_methods<DecodedPlanInstruction>(instruction);
  set_match_args(instruction, {"operation", "address", "word_offset", "start_cycle", "end_cycle"});

  py::class_<PlanProgramDiagnostic> diagnostic(
      m, "PlanProgramDiagnostic",
      "A decoded program: its instructions, timeline length and word count.");
  diagnostic
      .def(py::init([](std::vector<DecodedPlanInstruction> instructions, std::uint32_t event_cycles,
                       std::uint32_t row_words) {
             // The vector was already built from the Python sequence as a copy, so it is moved on;
             // later changes to the caller's list do not reach the diagnostic. The setter of
             // `instructions` does the same.
             return PlanProgramDiagnostic{std::move(instructions), event_cycles, row_words};
           }),
           py::arg("instructions") = std::vector<DecodedPlanInstruction>{},
           py::arg("event_cycles") = 0, py::arg("row_words") = 0)
      .def_property(
          "instructions", [](const PlanProgramDiagnostic& d) { return to_tuple(d.instructions); },
          [](PlanProgramDiagnostic& d, std::vector<DecodedPlanInstruction> instructions) {
            d.instructions = std::move(instructions);
          },
          "The instructions in program order.")
      .def_readwrite("event_cycles", &PlanProgramDiagnostic::event_cycles)
      .def_readwrite("row_words", &PlanProgramDiagnostic::row_words);
  add_record_methods<PlanProgramDiagnostic>(diagnostic);
  set_match_args(diagnostic, {"instructions", "event_cycles", "row_words"});

  m.def(
      "decode_operation",
      [](py::object words, py::ssize_t offset) {
        const WordsIn in(words);
        const auto size = static_cast<py::ssize_t>(in.span().size());
        // The offset is signed so that a negative one arrives here and raises IndexError; it does
        // not count from the end as in Python indexing. The size is made signed too, since
        // compared as unsigned -1 would be a huge number. With 4 words, 0 to 3 pass while -1 and 4
        // raise; with no words, each offset raises.
        if (offset < 0 || offset >= size) {
          throw py::index_error("offset " + std::to_string(offset) + " is outside the " +
                                std::to_string(size) + " words");
        }
        return unwrap(decode_operation(in.span(), static_cast<std::size_t>(offset)));
      },
      py::arg("words"), py::arg("offset") = 0,
      "The operation starting at words[offset] as a DecodedOperation; raises "
      "ScheduleError(\"truncated SENDPICP payload\"), IndexError for an offset outside words.");
  m.def(
      "diagnose_plan_program",
      [](py::object words, std::optional<std::uint32_t> base_address) {
        const WordsIn in(words);
        // 2^30 words of four bytes make 2^32 bytes, one more than a 32-bit value can express, and
        // the addresses and offsets of the diagnostic are 32-bit.
        if (in.span().size() >= (std::size_t{1} << 30)) {
          throw py::value_error("programs of 2^30 words or more are not supported");
        }
        // The lambda bounds the time without the GIL: `release` ends with it, so the GIL is held
        // again before unwrap can throw and before the result becomes a Python object. `in` is
        // built before and destroyed after that stretch. No Python object may be touched inside.
        Result<PlanProgramDiagnostic> result = [&] {
          py::gil_scoped_release release;
          return diagnose_plan_program(in.span(), base_address);
        }();
        return unwrap(std::move(result));
      },
      py::arg("words"), py::arg("base_address") = py::none(),
      "Every instruction of `words` decoded from cycle 0, with byte addresses from "
      "`base_address` when given; raises ScheduleError. Runs without the GIL.");
  m.def(
      "validate_tile_program",
      [](std::uint32_t tile, const TileProgramSchedule& schedule, py::object words) {
        const WordsIn in(words);
        if (in.span().size() >= (std::size_t{1} << 30)) {
          throw py::value_error("programs of 2^30 words or more are not supported");
        }
        // The GIL stays held during this check, so no other Python thread can change the object
        // behind `schedule`, which is passed by reference, while it is being read.
        return unwrap(validate_tile_program(tile, schedule, in.span()));
      },
      py::arg("tile"), py::arg("schedule"), py::arg("words"),
      "Decodes `words` and checks them against `schedule`; returns the PlanProgramDiagnostic or "
      "raises ScheduleError (\"encoded tile horizon mismatch\", ...).");
}

}  // namespace vantor::exchange::python
