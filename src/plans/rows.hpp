// Internal: the sender and receiver row pieces shared by the point-to-point and multicast plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange::plan_rows {

// Appends words to a row from index 0; the remaining words stay 0.
class RowWriter {
 public:
  void push(std::uint32_t word) { row_[next_++] = word; }
  const Row& row() const { return row_; }

 private:
  Row row_{};
  std::size_t next_ = 0;
};

// The sender row: entry sync, DELAY(sender_delay) when it is 0 or more, the SEND of the first
// up to 64 words, a SENDOFF of the rest, a trailing DELAY keeping the row at least 6 cycles
// long, the return. sender_delay lies in -1..524287 and count in 1..MAX_TRANSFER_WORDS.
Result<Row> sender_row(std::int32_t sender_delay, std::uint32_t count, std::uint32_t direction);

// Twice the receiver's physical row: the extra cycles before its pointer may be set.
std::uint32_t receiver_phase(std::uint32_t receiver_physical);

// The delay operand of the receiver's pointer word, or nothing when it does not fit the PIC
// delay field (a receiver too far down the chip).
std::optional<std::uint32_t> pointer_delay(std::uint32_t count, std::uint32_t phase);

// Appends the receiver's teardown, pointer, closing delay and return words (four words) for a
// transfer of `count` words; `pointer_delay` comes from pointer_delay().
void append_receiver_tail(RowWriter& row, std::uint32_t count, std::uint32_t pointer_delay,
                          std::uint32_t pointer_value);

}  // namespace vantor::exchange::plan_rows
