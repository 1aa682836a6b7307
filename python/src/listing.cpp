// The mnemonic listing of decoded programs, and the checks of the buffers a transfer reads and
// writes.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {

// Registers the text functions, two record classes and the buffer checks on the module. On the
// text side, single controls, operations and instructions each have their own function, and
// `listing` renders a whole program from a diagnostic and its words. On the memory side, the
// checks return the first problem found as a TransferBufferProblem, which holds one or two
// TransferBuffer values, or None. The statements must stay in an order that registers a class
// before any default argument that builds an instance of it. Work that can run long releases the
// GIL, but only once its inputs no longer depend on Python objects being converted.
void bind_listing(py::module_& m) {
  using Int = Loose<IntName>;
  m.def("control_text", &control_text, py::arg("control"),
        "The text of one incoming control: `xpic src 32`, `pic ptr 0x60000`, ...");
  m.def("operation_text", &operation_text, py::arg("operation"),
        "The mnemonic and operands of one PlanOperation: `send 64, 0x50000, ctl 1`, "
        "`delay.xpic src 32`, `return`, ... (an unknown word as `.word 0x...`).");

  py::class_<ListedInstruction> listed(
      m, "ListedInstruction",
      "The instruction column of one listing line and the cycle at which the controls it "
      "carries take effect (None when it carries none).");
  listed
      .def(py::init([](std::string text, std::optional<std::uint32_t> controls_cycle) {
             return ListedInstruction{std::move(text), controls_cycle};
           }),
           py::arg("text") = "", py::arg("controls_cycle") = py::none())
      .def_readonly("text", &ListedInstruction::text)
      .def_readonly("controls_cycle", &ListedInstruction::controls_cycle);
  // Compares the two fields directly instead of using add_record_methods, which relies on the
  // type's own `==`. A field added to the record must be added here too, or instances differing
  // only in it compare equal.
  listed.def(
      "__eq__",
      [](const ListedInstruction& a, py::object b) -> py::object {
        if (!py::isinstance<ListedInstruction>(b)) {
          // Returning NotImplemented lets Python try the other operand and then fall back to
          // identity, so comparing with a str gives False instead of raising. The singleton is
          // borrowed because the returned object gives up a reference of its own.
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        const auto& other = b.cast<const ListedInstruction&>();
        return py::bool_(a.text == other.text && a.controls_cycle == other.controls_cycle);
      },
      py::is_operator());
  // Equality goes by value, so an identity hash would put equal instances in different buckets.
  // With None, hash() raises TypeError and instances cannot be dict keys or set members.
  listed.attr("__hash__") = py::none();
  listed.def("__copy__", [](const ListedInstruction& l) { return l; });
  listed.def(
      "__deepcopy__", [](const ListedInstruction& l, py::dict) { return l; }, py::arg("memo"));
  // The order fixes what positional patterns mean: `case ListedInstruction("return", None)` tests
  // text first, then controls_cycle.
  set_match_args(listed, {"text", "controls_cycle"});
  m.def("listed_instruction", &listed_instruction, py::arg("instruction"),
        "The listing line's instruction text and control cycle of one DecodedPlanInstruction.");
  m.def(
      "listing",
      // The diagnostic is taken as a copy: without the GIL, another thread may change the
      // Python object.
      [](PlanProgramDiagnostic diagnostic, Loose<WordsLikeName> words) {
        // Reading the argument touches Python objects, so it comes before the GIL is released.
        // Being declared before `release`, it is also destroyed after the GIL is taken back, which
        // giving up a Python buffer requires.
        const WordsIn in(words.object);
        py::gil_scoped_release release;
        return listing(diagnostic, in.span());
      },
      py::arg("diagnostic"), py::arg("words"),
      "The listing of a decoded program, one line per instruction (address, word index, issue "
      "cycle, hex word, mnemonic, control cycle); `words` are the words it was decoded from, a "
      "missing word shown as `--------`.");

  m.attr("TILE_MEMORY_BYTES") = TILE_MEMORY_BYTES;
  py::class_<TransferBuffer> buffer(m, "TransferBuffer", R"doc(
The bytes [start, end) one buffer of a transfer covers, on which tile; `receiver` is the
receiver's index in the transfer, None for the source buffer.)doc");
  buffer
      .def(py::init(
               [](Int transfer, std::optional<std::size_t> receiver, Int tile, Int start, Int end) {
                 // Braced initialisers run left to right, so the first bad argument is the one
                 // reported. The field type sets the limit: tile=65536 raises OverflowError naming
                 // TransferBuffer.tile, with the range 0..65535.
                 return TransferBuffer{
                     checked_int<std::size_t>(transfer.object, "TransferBuffer.transfer"), receiver,
                     checked_int<std::uint16_t>(tile.object, "TransferBuffer.tile"),
                     checked_int<std::uint64_t>(start.object, "TransferBuffer.start"),
                     checked_int<std::uint64_t>(end.object, "TransferBuffer.end")};
               }),
           py::arg("transfer") = 0, py::arg("receiver") = py::none(), py::arg("tile") = 0,
           py::arg("start") = 0, py::arg("end") = 0)
      .def_readonly("transfer", &TransferBuffer::transfer)
      .def_readonly("receiver", &TransferBuffer::receiver)
      .def_readonly("tile", &TransferBuffer::tile)
      .def_readonly("start", &TransferBuffer::start)
      .def_readonly("end", &TransferBuffer::end);
  add_record_methods<TransferBuffer>(buffer);
  set_match_args(buffer, {"transfer", "receiver", "tile", "start", "end"});
  // Its start and end are byte addresses: repr() writes them in hex.
  buffer.attr("_hex_fields") = py::make_tuple("start", "end");

  py::class_<TransferBufferProblem> problem(m, "TransferBufferProblem", R"doc(
Why a transfer's buffers are refused: `buffer` runs past the end of tile memory
(PastMemoryEnd), or overlaps `other`, a receive buffer of an earlier transfer on the same tile
(OverlappingReceive). str() is the one-line message.)doc");
  // Must precede the constructor below: pybind11 converts default arguments when `def` runs, so an
  // unregistered Kind would make the import fail. The TransferBuffer default needs its class
  // registered earlier for the same reason.
  py::enum_<TransferBufferProblem::Kind>(problem, "Kind")
      .value("PastMemoryEnd", TransferBufferProblem::Kind::PastMemoryEnd)
      .value("OverlappingReceive", TransferBufferProblem::Kind::OverlappingReceive);
  problem
      .def(py::init([](TransferBufferProblem::Kind kind, TransferBuffer buffer,
                       std::optional<TransferBuffer> other) {
             return TransferBufferProblem{kind, buffer, other};
           }),
           py::arg("kind") = TransferBufferProblem::Kind::PastMemoryEnd,
           py::arg("buffer") = TransferBuffer{}, py::arg("other") = py::none())
      .def_readonly("kind", &TransferBufferProblem::kind)
      .def_readonly("buffer", &TransferBufferProblem::buffer)
      .def_readonly("other", &TransferBufferProblem::other);
  add_record_methods<TransferBufferProblem>(problem);
  set_match_args(problem, {"kind", "buffer", "other"});
  // Without this, str() would fall back to the repr.
  problem.def("__str__", [](const TransferBufferProblem& p) { return to_string(p); });

  m.def(
      "transfer_item_bytes", [](const Transfer& t) { return transfer_item_bytes(t); },
      py::arg("transfer"),
      "The bytes of one item of `transfer`: 8 for a paired transfer, 4 otherwise.");
  m.def(
      "check_transfer_memory",
      [](const Transfer& t, std::size_t index) { return check_transfer_memory(t, index); },
      py::arg("transfer"), py::arg("index") = 0,
      "The first buffer of `transfer` (source first) that runs past TILE_MEMORY_BYTES as a "
      "TransferBufferProblem (`index` is the transfer index it reports), None when all fit.");
  m.def(
      "check_transfer_buffers",
      [](const std::vector<Transfer>& transfers) {
        // The argument is already a C++ vector filled from the Python sequence before the body
        // runs, so the check needs no GIL. The single-transfer check above refers to the caller's
        // own object and keeps the GIL.
        py::gil_scoped_release release;
        return check_transfer_buffers(transfers);
      },
      py::arg("transfers"),
      "The first problem of a whole phase: a buffer past the memory end, else the first receive "
      "buffer overlapping an earlier one on the same tile; None when there is none.");
}

}  // namespace vantor::exchange::python
