// Debug forms of receive events, kinds and modes.
#include "vantor/exchange/receive_event.hpp"

#include <ostream>

#include "words/debug_text.hpp"

namespace vantor::exchange {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added.
std::string_view to_string(ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::OrdinarySource:
      return "OrdinarySource";
    case ReceiveEventKind::OrdinaryNeutral:
      return "OrdinaryNeutral";
    case ReceiveEventKind::PairedSource:
      return "PairedSource";
    case ReceiveEventKind::PairedNeutral:
      return "PairedNeutral";
    case ReceiveEventKind::Pointer:
      return "Pointer";
    case ReceiveEventKind::Format:
      return "Format";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

// Anything but Ordinary prints as Paired64, so a further mode would need its own case here.
std::string_view to_string(ReceiveMode mode) {
  return mode == ReceiveMode::Ordinary ? "Ordinary" : "Paired64";
}

// Cycles print in decimal and the instruction through hex_word; a pointer event ends in "kind:
// Pointer }".
std::string to_string(const ReceiveEvent& event) {
  return "ReceiveEvent { cycles: " + std::to_string(event.cycles) +
         ", instruction: " + detail::hex_word(event.instruction) +
         ", kind: " + std::string(to_string(event.kind)) + " }";
}

std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind) {
  return out << to_string(kind);
}
std::ostream& operator<<(std::ostream& out, ReceiveMode mode) {
  return out << to_string(mode);
}
std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event) {
  return out << to_string(event);
}

}  // namespace vantor::exchange
