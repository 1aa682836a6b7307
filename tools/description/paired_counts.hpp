// Which counts of a paired transfer its receiver pairs can take: the hardware cannot change two
// receive controls in one cycle, and for some pairs some counts put two of them on one cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <vantor/exchange.hpp>

namespace vantor::exchange::description {

// When `error` is the planner's refusal of a paired transfer's count (two receive controls on
// one cycle), a sentence naming the counts 64..4148 that the same source and receivers cannot
// take and the nearest counts below and above `words` that they can:
// `counts 65..97 (odd) cannot be encoded for these receivers; 86 and 88 can`.
// Empty for any other error.
std::optional<std::string> paired_count_note(const Topology& topology, std::uint16_t source,
                                             std::span<const std::uint16_t> receivers,
                                             std::uint32_t words, const ExchangeError& error);

// `65..97 (odd), 120, 4000..4002`: numbers in increasing order written as runs of step 1
// (`a..b`) or 2 (`a..b (odd)`/`(even)`) when a run has three or more numbers.
std::string number_runs(std::span<const std::uint32_t> numbers);

}  // namespace vantor::exchange::description
