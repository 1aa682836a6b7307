// Timing of plan rows: when a sender row's payload leaves, when each receive control of a
// receiver row takes effect, and which receive controls may fall on one cycle.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

// Payload interval [start_cycles, end_cycles) and horizon of a sender row.
struct SenderRowTiming {
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;
  std::uint32_t horizon_cycles = 0;
  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// The receive controls of a receiver row, in row order, and the cycle of each kind of control.
// Each optional cycle is present exactly when the row has that control.
struct ReceiveRowTiming {
  ReceiveMode mode = ReceiveMode::Ordinary;
  std::vector<ReceiveEvent> events;
  std::optional<std::uint32_t> neutral_cycles;
  std::optional<std::uint32_t> source_cycles;
  std::optional<std::uint32_t> format_start_cycles;
  std::optional<std::uint32_t> format_end_cycles;
  std::optional<std::uint32_t> pointer_cycles;
  std::uint32_t horizon_cycles = 0;
  // Byte address set by the pointer control (its 18-bit word value times 4).
  std::optional<std::uint32_t> pointer_address;
  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// A sender row placed in a tile's schedule, with its payload interval at that placement.
// The row's words are kept unchanged; start_cycles < end_cycles.
struct ScheduledSenderRow {
  Row row{};
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;
  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// Total cycles of a row or program (a SENDPICP payload word is skipped with its instruction);
// fails with "plan event horizon overflow" beyond 32 bits.
Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> row);

// The payload interval and horizon of a sender row placed at `schedule_offset`; fails with
// "sender row entry", "sender row return", "sender payload" or "sender event horizon overflow".
Result<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t schedule_offset);

// The receive controls of a receiver row placed at `schedule_offset`; fails with the row's
// first broken rule ("receive row entry", "multiple receive sources", ...).
Result<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t schedule_offset);

// Checks that events on one cycle (sorted by cycles) are at most one PIC and one XPIC control;
// fails with "incompatible simultaneous receive controls".
Result<void> validate_receive_events(std::span<const ReceiveEvent> events);

// True when the two events fall on one cycle and are one PIC and one XPIC control, so that a
// single SENDPICP can carry both.
bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right);

// `SenderRowTiming { start_cycles: 23, end_cycles: 26, horizon_cycles: 26 }`.
std::string to_string(const SenderRowTiming& timing);
// Debug form listing the mode, the events and every cycle value.
std::string to_string(const ReceiveRowTiming& timing);
// Debug form with the row's nine words in hex and the payload interval.
std::string to_string(const ScheduledSenderRow& sender);
// Writes the debug form of `timing`.
std::ostream& operator<<(std::ostream& out, const SenderRowTiming& timing);
// Writes the debug form of `timing`.
std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing);
// Writes the debug form of `sender`.
std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& sender);

}  // namespace vantor::exchange
