// The emission of a tile program from schedule contents already in order and checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

// The program of `messages` (by start, none overlapping) and `events` (by cycles, recording
// order within a cycle, every cycle's controls compatible) up to `horizon_cycles`: what
// build_scheduled_program returns for them once it has sorted and checked them.
Result<std::vector<std::uint32_t>> emit_sorted_program(std::span<const ScheduledSenderRow> messages,
                                                       std::span<const ReceiveEvent> events,
                                                       std::uint32_t horizon_cycles);

}  // namespace vantor::exchange::detail
