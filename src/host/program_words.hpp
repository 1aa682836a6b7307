// Instruction words shared by the host programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange::host_words {

// SYNC with operand 0: waits for the host link to drain.
inline constexpr std::uint32_t SYNC_ZERO_INSTRUCTION =
    layout::sync::form.fixed | layout::sync::operand.place(0);
static_assert(SYNC_ZERO_INSTRUCTION == 0x41800000);

// The general register that carries values into special registers.
inline constexpr std::uint8_t VALUE_REGISTER = 8;
// Special register holding the incoming-mux selection.
inline constexpr std::uint8_t INCOMING_MUX_SPECIAL = 160;
// Special register holding the count of a host operation.
inline constexpr std::uint8_t HOST_COUNT_SPECIAL = 166;

// SEND of count_minus_one + 1 words towards the host from `byte_address`; an address beyond the
// reach of a SEND fails with "send instruction operand", whatever its size.
inline Result<std::uint32_t> send_from(std::uint32_t count_minus_one, std::uint64_t byte_address) {
  const std::uint64_t word = byte_address / 4;
  const std::uint32_t clamped = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(word, std::numeric_limits<std::uint32_t>::max()));
  return encode_send(count_minus_one, layout::send_control::BOTH_DIRECTIONS, clamped);
}

}  // namespace vantor::exchange::host_words
