// The description of one transfer of an exchange phase, as the phase compiler places it and the
// replay checks it: who sends what to whom, and where the data lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::exchange {

// How a transfer is planned: a multicast (one or more receivers), a point-to-point transfer
// (exactly one receiver, its row finalized with the sender's physical tile) or a paired 64-bit
// multicast to whole tile pairs (the source's pair tile is reserved while it sends).
enum class TransferKind : std::uint8_t { Multicast, PointToPoint, Paired };

// One transfer of a phase. Tiles are logical; addresses are byte addresses in tile memory.
struct Transfer {
  TransferKind kind = TransferKind::Multicast;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  // Items per receiver: 32-bit words, or 8-byte items for a paired transfer.
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  // One receive buffer address per receiver, in the order of `receivers`.
  std::vector<std::uint32_t> receiver_addresses;
  // The earliest cycle of the phase at which the transfer may start.
  std::uint32_t not_before = 0;
  // Shown in messages about the transfer when present.
  std::optional<std::string> name;
  // The transfers (indices into the phase) whose delivery to this transfer's source tile it
  // forwards: every byte of the source buffer that one of them writes on the source tile is sent
  // after it has been written. Every other source byte is sent as it was when the phase began.
  std::vector<std::size_t> after;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The kind as phase descriptions write it: "multicast", "point_to_point" or "paired".
std::string_view to_string(TransferKind kind);

// The debug form: `Transfer { kind: Multicast, source: 0, receivers: [736, 1286], words: 64,
// source_address: 327680, receiver_addresses: [393216, 393216], not_before: 0, name: None }`,
// followed by `, after: [0, 2]` before the brace when the transfer forwards.
std::string to_string(const Transfer& transfer);

// Writes `to_string(transfer)`.
std::ostream& operator<<(std::ostream& out, const Transfer& transfer);

}  // namespace vantor::exchange
