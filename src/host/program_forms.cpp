// Debug forms of host programs and host hierarchies.
#include <ostream>

#include "vantor/exchange/host_programs.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace {

// Renders host programs and hierarchies as text, a type name followed by named fields in braces.
// The to_string overloads build the string and the stream operators write that same string, so
// both forms stay equal. Instruction and packet words go through hex_list, which formats them with
// detail::hex_word, while tile numbers print in decimal.
std::string hex_list(const std::vector<std::uint32_t>& words) {
  return detail::list_text(std::span<const std::uint32_t>(words), detail::hex_word);
}

}  // namespace

std::string to_string(const TileToHostProgram& program) {
  return "TileToHostProgram { instructions: " + hex_list(program.instructions) +
         ", packet_words: " + hex_list(program.packet_words) + " }";
}

std::string to_string(const HostHierarchy& hierarchy) {
  return "HostHierarchy { xreq_physical_tile: " + std::to_string(hierarchy.xreq_physical_tile) +
         ", target_physical_tile: " + std::to_string(hierarchy.target_physical_tile) + " }";
}

std::ostream& operator<<(std::ostream& out, const TileToHostProgram& program) {
  return out << to_string(program);
}
std::ostream& operator<<(std::ostream& out, const HostHierarchy& hierarchy) {
  return out << to_string(hierarchy);
}

}  // namespace vantor::exchange
