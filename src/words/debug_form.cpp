// Debug forms of decoded operations, instructions and program diagnostics.
#include <ostream>

#include "vantor/exchange/decode.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace {

// The to_string call depends on the element type, so overloads for this namespace's types are
// found when the template is used, even those declared further down.
template <class List>
std::string list_form(const List& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ", ") + to_string(items[i]);
  }
  return out + "]";
}

// The visitor for the operation variant, with an overload for each form. std::visit must be able
// to call it for every alternative, so an added one that no overload accepts stops the build.
struct OperationForm {
  std::string operator()(const PlanOperation::Delay&) const { return "Delay"; }
  // A control is printed as its own record, with no operation name around it.
  std::string operator()(const IncomingControl& control) const { return to_string(control); }
  std::string operator()(const PlanOperation::Send& send) const {
    // The controls go through list_form, so a send without any prints []. An absent send control
    // prints None.
    return "Send { controls: " + list_form(send.controls) +
           ", words: " + std::to_string(send.words) +
           ", raw_operand: " + std::to_string(send.raw_operand) +
           ", send_control: " + detail::optional_text(send.send_control) +
           ", encoding: " + std::string(to_string(send.encoding)) + " }";
  }
  std::string operator()(const PlanOperation::Sync& sync) const {
    return "Sync(" + std::to_string(sync.operand) + ")";
  }
  std::string operator()(const PlanOperation::Return&) const { return "Return"; }
  std::string operator()(const PlanOperation::Unknown& unknown) const {
    return "Unknown(" + std::to_string(unknown.word) + ")";
  }
};

}  // namespace

// Tests for Pic alone; any other value prints as Xpic.
std::string_view to_string(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

std::string_view to_string(SendEncoding encoding) {
  // Without a default case, compilers can warn when a new encoding is not handled. The return
  // after the switch serves values outside the enumerators.
  switch (encoding) {
    case SendEncoding::Explicit:
      return "Explicit";
    case SendEncoding::Offset:
      return "Offset";
    case SendEncoding::Pic:
      return "Pic";
    case SendEncoding::PicPair:
      return "PicPair";
  }
  return "Unknown";
}

std::string to_string(const IncomingControl& control) {
  return "IncomingControl { stream: " + std::string(to_string(control.stream)) +
         ", value: " + std::to_string(control.value) + " }";
}

std::string to_string(const IncomingControls& controls) {
  return list_form(controls);
}

// std::visit picks the overload for the alternative held, so the text names the operation without
// a PlanOperation wrapper.
std::string to_string(const PlanOperation& operation) {
  return std::visit(OperationForm{}, operation.value);
}

std::string to_string(const DecodedOperation& decoded) {
  return "DecodedOperation { operation: " + to_string(decoded.operation) +
         ", advance: " + std::to_string(decoded.advance) +
         ", width: " + std::to_string(decoded.width) + " }";
}

// The operation is nested in its own debug form, and an instruction without an address prints None
// there.
std::string to_string(const DecodedPlanInstruction& instruction) {
  return "DecodedPlanInstruction { operation: " + to_string(instruction.operation) +
         ", address: " + detail::optional_text(instruction.address) +
         ", word_offset: " + std::to_string(instruction.word_offset) +
         ", start_cycle: " + std::to_string(instruction.start_cycle) +
         ", end_cycle: " + std::to_string(instruction.end_cycle) + " }";
}

// Each instruction is written in full by the overload above, so the text grows with the length of
// the program.
std::string to_string(const PlanProgramDiagnostic& diagnostic) {
  return "PlanProgramDiagnostic { instructions: " + list_form(diagnostic.instructions) +
         ", event_cycles: " + std::to_string(diagnostic.event_cycles) +
         ", row_words: " + std::to_string(diagnostic.row_words) + " }";
}

// The stream operators from here on all go through to_string, so streamed text and string text
// cannot drift apart.
std::ostream& operator<<(std::ostream& out, IncomingControlStream stream) {
  return out << to_string(stream);
}
std::ostream& operator<<(std::ostream& out, SendEncoding encoding) {
  return out << to_string(encoding);
}
std::ostream& operator<<(std::ostream& out, const IncomingControl& control) {
  return out << to_string(control);
}
std::ostream& operator<<(std::ostream& out, const IncomingControls& controls) {
  return out << to_string(controls);
}
std::ostream& operator<<(std::ostream& out, const PlanOperation& operation) {
  return out << to_string(operation);
}
std::ostream& operator<<(std::ostream& out, const DecodedOperation& decoded) {
  return out << to_string(decoded);
}
std::ostream& operator<<(std::ostream& out, const DecodedPlanInstruction& instruction) {
  return out << to_string(instruction);
}
std::ostream& operator<<(std::ostream& out, const PlanProgramDiagnostic& diagnostic) {
  return out << to_string(diagnostic);
}

}  // namespace vantor::exchange
