// The emission of a tile program from schedule contents already in order and checked, and of
// a message whose sender payload is known.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

// The program of `messages` (by start, none overlapping) and `events` (by cycles, recording
// order within a cycle, every cycle's controls compatible) up to `horizon_cycles`: what
// build_scheduled_program returns for them once it has sorted and checked them. `payloads`,
// when not empty, holds sender_payload of every message's row.
Result<std::vector<std::uint32_t>> emit_sorted_program(std::span<const ScheduledSenderRow> messages,
                                                       std::span<const ReceiveEvent> events,
                                                       std::uint32_t horizon_cycles,
                                                       std::span<const SenderPayload> payloads);

// append_sender_message, with the row's sender_payload when `known_payload` is given.
Result<void> append_sender_message(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                   const ScheduledSenderRow& sender,
                                   std::span<const ReceiveEvent> controls,
                                   const SenderPayload* known_payload);

}  // namespace vantor::exchange::detail
