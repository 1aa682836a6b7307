// The phases of the tool's `example` command (ring, halo, broadcast, gather, all-to-all,
// paired) on the kelvo board, and the road of every transfer through a phase builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::bench {

// One transfer of a pattern, before planning.
struct PatternTransfer {
  bool paired = false;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  std::vector<std::uint32_t> receiver_addresses;  // one per receiver
};

// The transfers of `pattern` ("ring", "halo", "broadcast", "gather-N", "all-to-all-N",
// "paired") with 64 words each, sources at 0x40000 and every receiver's buffers laid out back to
// back from 0x60000; aborts on an unknown name.
std::vector<PatternTransfer> make_pattern(const std::string& pattern);

// The pattern's transfers as the phase compiler takes them (PATTERN_WORDS each, data at 0x40000).
std::vector<Transfer> pattern_transfers(const std::vector<PatternTransfer>& transfers);

// Compiles the phase in the given order with a builder searching the `search` way (plan, patch,
// place at the earliest offset, finish with validation); returns the phase horizon and aborts on
// any error.
std::uint32_t run_pattern(const std::vector<PatternTransfer>& transfers, PhaseSearch search);

// The phase placed by the builder alone in the description's order (plan, earliest offset,
// append, finish with validation): the search without the compiler's bound and provenance.
// Returns its horizon; aborts when a step fails.
std::uint32_t place_pattern(const std::vector<Transfer>& transfers, PhaseSearch search);

// Words per transfer in every pattern.
inline constexpr std::uint32_t PATTERN_WORDS = 64;

}  // namespace vantor::exchange::bench
