// The sender and receiver row pieces shared by the point-to-point and multicast plans.
#include "plans/rows.hpp"

#include <algorithm>

#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange::plan_rows {

namespace {
// Words moved by the SEND; the SENDOFF moves the rest.
constexpr std::uint32_t FIRST_PACKET_WORDS = 64;
// Short transfers tear the mux down before the pointer is set; from 53 words on, after it.
constexpr std::uint32_t SHORT_TRANSFER_WORDS = 51;
constexpr std::uint32_t BOUNDARY_TRANSFER_WORDS = 52;
// Cycles from the mux selection to the pointer word's start on the first row of the chip.
constexpr std::uint32_t POINTER_LEAD_CYCLES = 51;
// Closing delay of receiver rows from 52 words on.
constexpr std::uint32_t LONG_CLOSING_DELAY = 56;
}  // namespace

Result<Row> sender_row(std::int32_t sender_delay, std::uint32_t count, std::uint32_t direction) {
  RowWriter row;
  row.push(ROW_ENTRY_SYNC_INSTRUCTION);
  if (sender_delay >= 0) {
    row.push(delay(static_cast<std::uint32_t>(sender_delay)));
  }
  const std::uint32_t first_packet = std::min(count, FIRST_PACKET_WORDS);
  auto send = encode_send(first_packet - 1, direction, 0);
  if (!send) {
    return fail(send.error());
  }
  row.push(*send);
  if (count > FIRST_PACKET_WORDS) {
    row.push(send_off(count - FIRST_PACKET_WORDS - 1, direction, 0));
  }
  // Pads short transfers so that the row lasts at least 6 cycles.
  const std::int64_t trailing_delay =
      4 - static_cast<std::int64_t>(sender_delay) - static_cast<std::int64_t>(count);
  if (trailing_delay >= 0) {
    row.push(delay(static_cast<std::uint32_t>(trailing_delay)));
  }
  row.push(RETURN_INSTRUCTION);
  return row.row();
}

std::uint32_t receiver_phase(std::uint32_t receiver_physical) {
  return physical_row(receiver_physical) * 2;
}

std::optional<std::uint32_t> pointer_delay(std::uint32_t count, std::uint32_t phase) {
  std::uint64_t operand = 0;
  if (count <= SHORT_TRANSFER_WORDS) {
    operand = std::uint64_t{POINTER_LEAD_CYCLES} - count + phase;
  } else if (count == BOUNDARY_TRANSFER_WORDS) {
    operand = std::uint64_t{phase} + POINTER_LEAD_CYCLES - 1;
  } else {
    operand = std::uint64_t{phase} + POINTER_LEAD_CYCLES;
  }
  if (!layout::delay_pic::cycles.fits(operand)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(operand);
}

void append_receiver_tail(RowWriter& row, std::uint32_t count, std::uint32_t pointer_delay,
                          std::uint32_t pointer_value) {
  const std::uint32_t pointer =
      delay_pic(pointer_delay, layout::delay_pic::POINTER_SELECTOR, pointer_value);
  if (count <= SHORT_TRANSFER_WORDS) {
    // The mux returns to neutral after `count` cycles, then the pointer is set.
    row.push(delay_xpic(count - 1, layout::delay_xpic::ORDINARY_SELECTOR, TILE_MUX_EXCHANGE));
    row.push(pointer);
    row.push(delay(count + 4));
  } else if (count == BOUNDARY_TRANSFER_WORDS) {
    row.push(pointer);
    row.push(delay_xpic(0, layout::delay_xpic::ORDINARY_SELECTOR, TILE_MUX_EXCHANGE));
    row.push(delay(LONG_CLOSING_DELAY));
  } else {
    row.push(pointer);
    row.push(delay_xpic(count - 53, layout::delay_xpic::ORDINARY_SELECTOR, TILE_MUX_EXCHANGE));
    row.push(delay(LONG_CLOSING_DELAY));
  }
  row.push(RETURN_INSTRUCTION);
}

}  // namespace vantor::exchange::plan_rows
