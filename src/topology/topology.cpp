// The logical-to-physical tile table, the kelvo numbering, tile pairs and the transfer size limit.
#include <algorithm>
#include <limits>
#include <utility>

#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {

Topology::Topology(std::vector<std::uint16_t> logical_to_physical)
    : logical_to_physical_(std::move(logical_to_physical)) {}

Topology Topology::kelvo() {
  std::vector<std::uint16_t> table(KELVO_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < KELVO_TILE_COUNT; ++logical) {
    table[logical] = kelvo_logical_to_physical(logical);
  }
  return Topology(std::move(table));
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) {
    return fail(ExchangeError::Tile(logical));
  }
  return logical_to_physical_[logical];
}

Result<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  auto own = physical(logical);
  if (!own) {
    return fail(own.error());
  }
  const auto partner = static_cast<std::uint16_t>(physical_pair_partner(*own));
  // Only the first 65536 entries are reachable through a 16-bit logical number.
  const std::size_t reachable = std::min<std::size_t>(
      logical_to_physical_.size(), std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1);
  for (std::size_t index = 0; index < reachable; ++index) {
    if (logical_to_physical_[index] == partner) {
      return static_cast<std::uint16_t>(index);
    }
  }
  return fail(ExchangeError::Tile(logical));
}

std::uint16_t kelvo_logical_to_physical(std::uint16_t logical) {
  // Each block holds 23 pairs running down one column pair; odd blocks run the rows backwards.
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  if (block % 2u == 1u) {
    row = 22u - row;
  }
  const unsigned column = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

Result<void> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return fail(ExchangeError::Count(count));
  }
  return {};
}

}  // namespace vantor::exchange
