// Test helper: multicast-shaped sender and receiver rows built from their timing parameters,
// for schedules that need many different rows without a topology.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange::testing {

// A sender row whose first payload word issues at `start_cycle` (1..4095), `count` words.
inline Row sender_row(std::uint32_t start_cycle, std::uint32_t count, std::uint32_t direction) {
  Row row{};
  std::size_t i = 0;
  row[i++] = ROW_ENTRY_SYNC_INSTRUCTION;
  row[i++] = delay(start_cycle - 1);
  row[i++] = *encode_send(std::min(count, 64u) - 1, direction, 0);
  if (count > 64) {
    row[i++] = send_off(count - 65, direction, 0);
  }
  const std::int64_t trailing = 4 - static_cast<std::int64_t>(start_cycle - 1) - count;
  if (trailing >= 0) {
    row[i++] = delay(static_cast<std::uint32_t>(trailing));
  }
  row[i] = RETURN_INSTRUCTION;
  return row;
}

// A multicast receiver row: the source selected at receive_cycle + 1, the teardown and the
// pointer (word address `pointer_word`) placed as the multicast plan places them for `count`.
inline Row receiver_row(std::uint32_t receive_cycle, std::uint32_t source_physical,
                        std::uint32_t count, std::uint32_t receiver_phase,
                        std::uint32_t pointer_word = 0x14000) {
  const auto pointer = [&](std::uint32_t d) { return delay_pic(d, 0, pointer_word); };
  Row row{};
  row[0] = ROW_ENTRY_SYNC_INSTRUCTION;
  row[1] = delay_xpic(receive_cycle, 0, source_physical);
  if (count <= 51) {
    row[2] = delay_xpic(count - 1, 0, TILE_MUX_EXCHANGE);
    row[3] = pointer(51 - count + receiver_phase);
    row[4] = delay(count + 4);
  } else if (count == 52) {
    row[2] = pointer(receiver_phase + 50);
    row[3] = delay_xpic(0, 0, TILE_MUX_EXCHANGE);
    row[4] = delay(56);
  } else {
    row[2] = pointer(receiver_phase + 51);
    row[3] = delay_xpic(count - 53, 0, TILE_MUX_EXCHANGE);
    row[4] = delay(56);
  }
  row[5] = RETURN_INSTRUCTION;
  return row;
}

}  // namespace vantor::exchange::testing
