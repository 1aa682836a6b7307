// Checks of the memory a transfer reads and writes: every buffer lies inside tile memory, and no
// two receive buffers of one phase on the same tile overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vantor/exchange/schedule_reason.hpp"
#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange {

// Bytes of memory of one tile: buffers end at or below this address.
inline constexpr std::uint32_t TILE_MEMORY_BYTES = 0x100000;

// The bytes one buffer of a transfer covers, [start, end), and where it lies. Receive buffers
// are numbered by their receiver's index in the transfer.
struct TransferBuffer {
  std::size_t transfer = 0;
  // The receiver's index in the transfer, or empty for the source buffer.
  std::optional<std::size_t> receiver;
  std::uint16_t tile = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const TransferBuffer&, const TransferBuffer&) = default;
};

// Why a transfer's buffers are refused: one buffer runs past the end of tile memory, or two
// receive buffers on one tile overlap (`other` is then the one of the earlier transfer).
struct TransferBufferProblem {
  enum class Kind : std::uint8_t { PastMemoryEnd, OverlappingReceive };
  Kind kind = Kind::PastMemoryEnd;
  TransferBuffer buffer;
  std::optional<TransferBuffer> other;

  friend bool operator==(const TransferBufferProblem&, const TransferBufferProblem&) = default;
};

// The bytes of one item of `transfer`: 8 for a paired transfer, 4 otherwise. Each tile of a
// receiver pair stores every 8-byte item from its own receive address.
std::uint32_t transfer_item_bytes(const TransferView& transfer);

// The first buffer of `transfer` (source first, then receivers in order) that runs past
// TILE_MEMORY_BYTES; `index` is the transfer's index reported in the problem. Empty when
// every buffer fits.
std::optional<TransferBufferProblem> check_transfer_memory(const TransferView& transfer,
                                                           std::size_t index = 0);

// The first problem of a whole phase: a buffer past the memory end (in transfer order), or else
// the first receive buffer, in file order, that overlaps a receive buffer taken before it on
// the same tile. Empty when there is none. O(n log n) in the number of receivers.
std::optional<TransferBufferProblem> check_transfer_buffers(std::span<const Transfer> transfers);
// The same check of transfers held compactly.
std::optional<TransferBufferProblem> check_transfer_buffers(const TransferTable& transfers);

// The reason a phase with `problem` is refused for: BufferPastTheEndOfTileMemory or
// OverlappingReceiveBuffers. The compiler, the replay and the tool report it alike.
ScheduleReason schedule_reason(const TransferBufferProblem& problem);

// One line naming the buffer and the rule: `receive buffer of receiver 1 (tile 736)
// 0xfff00..0x100000 ...`, without the transfer's own name (the caller adds it).
std::string to_string(const TransferBufferProblem& problem);

}  // namespace vantor::exchange
