// The mnemonic listing of decoded programs, and the checks of the buffers a transfer reads and
// writes.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

std::string buffer_repr(const TransferBuffer& b) {
  std::ostringstream out;
  out << "TransferBuffer(transfer=" << b.transfer
      << ", receiver=" << (b.receiver ? std::to_string(*b.receiver) : std::string("None"))
      << ", tile=" << b.tile << ", start=0x" << std::hex << b.start << ", end=0x" << b.end << ")";
  return out.str();
}

}  // namespace

void bind_listing(py::module_& m) {
  m.def("control_text", &control_text, py::arg("control"),
        "The text of one incoming control: `xpic src 32`, `pic ptr 0x60000`, ...");
  m.def("operation_text", &operation_text, py::arg("operation"),
        "The mnemonic and operands of one PlanOperation: `send 64, 0x50000, ctl 1`, "
        "`delay.xpic src 32`, `return`, ... (an unknown word as `.word 0x...`).");

  py::class_<ListedInstruction> listed(
      m, "ListedInstruction",
      "The instruction column of one listing line and the cycle at which the controls it "
      "carries take effect (None when it carries none).");
  listed.def_readonly("text", &ListedInstruction::text)
      .def_readonly("controls_cycle", &ListedInstruction::controls_cycle)
      .def("__repr__", [](const ListedInstruction& l) {
        return "ListedInstruction(text=" + py::repr(py::str(l.text)).cast<std::string>() +
               ", controls_cycle=" +
               (l.controls_cycle ? std::to_string(*l.controls_cycle) : std::string("None")) + ")";
      });
  m.def("listed_instruction", &listed_instruction, py::arg("instruction"),
        "The listing line's instruction text and control cycle of one DecodedPlanInstruction.");
  m.def(
      "listing",
      // The diagnostic is taken as a copy: without the GIL, another thread may change the
      // Python object.
      [](PlanProgramDiagnostic diagnostic, Loose<WordsLikeName> words) {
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
  buffer.def_readonly("transfer", &TransferBuffer::transfer)
      .def_readonly("receiver", &TransferBuffer::receiver)
      .def_readonly("tile", &TransferBuffer::tile)
      .def_readonly("start", &TransferBuffer::start)
      .def_readonly("end", &TransferBuffer::end);
  add_record_methods<TransferBuffer>(buffer);
  buffer.def("__repr__", &buffer_repr);

  py::class_<TransferBufferProblem> problem(m, "TransferBufferProblem", R"doc(
Why a transfer's buffers are refused: `buffer` runs past the end of tile memory
(PastMemoryEnd), or overlaps `other`, a receive buffer of an earlier transfer on the same tile
(OverlappingReceive). str() is the one-line message.)doc");
  py::enum_<TransferBufferProblem::Kind>(problem, "Kind")
      .value("PastMemoryEnd", TransferBufferProblem::Kind::PastMemoryEnd)
      .value("OverlappingReceive", TransferBufferProblem::Kind::OverlappingReceive);
  problem.def_readonly("kind", &TransferBufferProblem::kind)
      .def_readonly("buffer", &TransferBufferProblem::buffer)
      .def_readonly("other", &TransferBufferProblem::other);
  add_record_methods<TransferBufferProblem>(problem);
  problem.def("__str__", [](const TransferBufferProblem& p) { return to_string(p); });
  problem.def("__repr__", [](const TransferBufferProblem& p) {
    return std::string("TransferBufferProblem(kind=Kind.") +
           (p.kind == TransferBufferProblem::Kind::PastMemoryEnd ? "PastMemoryEnd"
                                                                 : "OverlappingReceive") +
           ", buffer=" + buffer_repr(p.buffer) +
           ", other=" + (p.other ? buffer_repr(*p.other) : std::string("None")) + ")";
  });

  m.def("transfer_item_bytes", &transfer_item_bytes, py::arg("transfer"),
        "The bytes of one item of `transfer`: 8 for a paired transfer, 4 otherwise.");
  m.def("check_transfer_memory", &check_transfer_memory, py::arg("transfer"), py::arg("index") = 0,
        "The first buffer of `transfer` (source first) that runs past TILE_MEMORY_BYTES as a "
        "TransferBufferProblem (`index` is the transfer index it reports), None when all fit.");
  m.def(
      "check_transfer_buffers",
      [](const std::vector<Transfer>& transfers) {
        py::gil_scoped_release release;
        return check_transfer_buffers(transfers);
      },
      py::arg("transfers"),
      "The first problem of a whole phase: a buffer past the memory end, else the first receive "
      "buffer overlapping an earlier one on the same tile; None when there is none.");
}

}  // namespace vantor::exchange::python
