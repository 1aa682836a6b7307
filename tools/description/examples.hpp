// Phase descriptions of common communication patterns on the kelvo board.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "phase_file.hpp"

namespace vantor::exchange::description {

// Parameters of a pattern; each pattern reads the ones it needs.
struct ExampleOptions {
  std::uint32_t words = 64;                 // words per transfer
  std::uint32_t senders = 256;              // gather: tiles 1..senders send to tile 0
  std::uint32_t tiles = 8;                  // all-to-all: among tiles 0..tiles-1
  std::uint32_t group = 8;                  // broadcast: receivers per multicast
  std::uint32_t source_address = 0x40000;   // where every sender's data lives
  std::uint32_t receive_address = 0x60000;  // first receive buffer of every receiver
};

// The names of the patterns, in the order `--help` lists them.
const std::vector<std::string_view>& example_patterns();

// The description of `pattern`; fails with a message naming the bad option or pattern, or when
// the receive buffers of some tile would pass the end of its memory.
std::expected<PhaseDescription, std::string> make_example(std::string_view pattern,
                                                          const ExampleOptions& options);

}  // namespace vantor::exchange::description
