// Topology: logical-to-physical tile numbering, tile pairs, transfer sizes and route timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/multicast_plan.hpp"

namespace vantor::exchange {

// Number of tiles of the kelvo board.
inline constexpr std::uint16_t KELVO_TILE_COUNT = 1472;
// The largest transfer, in 32-bit words, that a plan can carry.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

// The physical tile numbers of the tiles of a board, indexed by logical tile. Read-only
// operations may share one Topology across threads.
class Topology {
 public:
  // A topology whose logical tile i sits at physical position logical_to_physical[i].
  explicit Topology(std::vector<std::uint16_t> logical_to_physical);

  // The topology of the 1472-tile kelvo board.
  static Topology kelvo();

  // The physical tile of every logical tile, indexed by logical tile.
  const std::vector<std::uint16_t>& logical_to_physical() const { return logical_to_physical_; }
  // The number of logical tiles.
  std::size_t tile_count() const { return logical_to_physical_.size(); }
  // The physical tile of `logical`; fails with Tile(logical) outside the topology.
  Result<std::uint16_t> physical(std::uint16_t logical) const;
  // The lowest logical tile whose physical tile differs from that of `logical` only in bit 1;
  // fails with Tile(logical) when `logical` is outside the topology or has no such partner.
  Result<std::uint16_t> paired_logical(std::uint16_t logical) const;

  // The plan moving `count` words from one tile to one other, its receiver row in preliminary
  // form (word 0 is the patch index). Fails with Count, DuplicateTile, Tile (sender, then
  // receiver), Schedule("sender delay") or Schedule("receiver phase"), in that order.
  Result<MulticastPlan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                       std::uint32_t count) const;

  // The plan moving `count` words from one tile to every tile of `receiver_logical` (in that
  // order), delayed by `schedule_offset` cycles. Fails with Count, Tile(sender), ReceiverSet,
  // Schedule("multicast source tile"), Schedule("multicast start cycle"), then per receiver
  // Schedule("multicast receive cycle") or Schedule("receiver phase").
  Result<MulticastPlan> multicast(std::uint16_t sender_logical,
                                  std::span<const std::uint16_t> receiver_logical,
                                  std::uint32_t count, std::uint32_t schedule_offset) const;

  // The paired 64-bit plan moving `count` (64..MAX_TRANSFER_WORDS) words to complete receiver
  // pairs. Fails with Count, ReceiverSet, Tile(sender), the multicast errors, or a Schedule
  // error of paired_receiver_row ("paired receive coincident controls", ...).
  Result<MulticastPlan> paired_multicast(std::uint16_t sender_logical,
                                         std::span<const std::uint16_t> receivers,
                                         std::uint32_t count) const;

  // The paired receiver row of one receiver, its source event shifted so that the earliest
  // pair (`minimum_double_mux`) starts at cycle 1. Fails with Tile, Schedule("multicast source
  // tile"), "paired source timing", "paired receive coincident controls", the receive event
  // errors, "paired receive horizon overflow" or "paired receive row capacity".
  Result<Row> paired_receiver_row(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                  std::uint32_t count, std::int32_t minimum_double_mux) const;

  // True when the sender's data reaches `receiver_logical` before its pair partner; fails with
  // Tile of the receiver, then of the sender.
  Result<bool> paired_receiver_is_early(std::uint16_t receiver_logical,
                                        std::uint16_t sender_logical) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  std::vector<std::uint16_t> logical_to_physical_;
};

// The kelvo board's physical tile of `logical` (any value; the board holds 0..1471).
std::uint16_t kelvo_logical_to_physical(std::uint16_t logical);

// Nothing for a transfer of 1 to MAX_TRANSFER_WORDS words; otherwise Count(count).
Result<void> validate_count(std::uint32_t count);

// Bit 1 of a physical tile number tells the two tiles of a pair apart.
inline constexpr std::uint32_t PHYSICAL_PAIR_BIT = 2;
// The other tile of the pair of physical tile `physical`.
constexpr std::uint32_t physical_pair_partner(std::uint32_t physical) {
  return physical ^ PHYSICAL_PAIR_BIT;
}
// The row of 64 physical numbers that `physical` lies in (physical / 64); the route timing reads
// its low five bits, the receivers' phase the whole of it.
constexpr std::uint32_t physical_row(std::uint32_t physical) {
  return physical >> 6;
}

// The signed route displacement from `source` to `destination` (physical tiles); never 0.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// The direction code of a send from `source` to `destination`: 1 when the displacement is
// positive, 2 otherwise.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles from the sender to the receiver's incoming mux, offset so that it may be negative
// (-78..112 on the kelvo board).
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
// The later time_to_mux of the two tiles of the receiving pair (`destination` and
// `destination` XOR 2).
std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace vantor::exchange
