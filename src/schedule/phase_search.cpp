// The fast phase search: the same steps, in the same order and with the same errors, as the
// builder's reference search and append, answered from the tiles' ordered indexes and trial
// builds resumed at the first cycle a transfer changes.
#include "vantor/exchange/phase_search.hpp"

#include <algorithm>
#include <cassert>

#include "schedule/tile_index.hpp"

namespace vantor::exchange {

struct PhaseSearchIndex::Tiles {
  std::vector<detail::TileIndex> index;
};

namespace {

const ExchangeError ALIGNMENT = ExchangeError::Schedule("SENDPICP instruction alignment");

Result<void> check_tile(const std::vector<TileProgramSchedule>& tiles, std::uint16_t tile) {
  if (tile >= tiles.size()) {
    return fail(ExchangeError::Tile(tile));
  }
  return {};
}

Result<void> check_row_count(std::span<const std::uint16_t> receivers, const MulticastPlan& plan) {
  if (receivers.size() != plan.receivers.size()) {
    return fail(ExchangeError::Schedule("receiver row count"));
  }
  return {};
}

}  // namespace

PhaseSearchIndex::PhaseSearchIndex(std::uint16_t tile_count)
    : tiles_(std::make_unique<Tiles>(Tiles{std::vector<detail::TileIndex>(tile_count)})) {}
PhaseSearchIndex::~PhaseSearchIndex() = default;
PhaseSearchIndex::PhaseSearchIndex(const PhaseSearchIndex& other)
    : tiles_(std::make_unique<Tiles>(*other.tiles_)) {}
PhaseSearchIndex& PhaseSearchIndex::operator=(const PhaseSearchIndex& other) {
  if (this != &other) {
    tiles_ = std::make_unique<Tiles>(*other.tiles_);
  }
  return *this;
}
PhaseSearchIndex::PhaseSearchIndex(PhaseSearchIndex&&) noexcept = default;
PhaseSearchIndex& PhaseSearchIndex::operator=(PhaseSearchIndex&&) noexcept = default;

Result<std::uint32_t> PhaseSearchIndex::earliest_transfer_offset(
    const std::vector<TileProgramSchedule>& tiles, std::uint16_t source,
    std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t words, std::uint32_t requested) const {
  if (auto r = check_row_count(receivers, plan); !r) {
    return fail(r.error());
  }
  if (auto r = check_tile(tiles, source); !r) {
    return fail(r.error());
  }
  const auto& index = tiles_->index;
  std::uint32_t offset = requested;
  for (;;) {
    std::uint32_t before = 0;
    do {
      before = offset;
      auto sender = index[source].earliest_sender_offset(plan.sender, offset);
      if (!sender) {
        return fail(sender.error());
      }
      offset = *sender;
      for (std::uint16_t reserved : reserved_tiles) {
        if (auto r = check_tile(tiles, reserved); !r) {
          return fail(r.error());
        }
        offset = std::max(offset, tiles[reserved].event_cycles());
      }
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (auto r = check_tile(tiles, receivers[i]); !r) {
          return fail(r.error());
        }
        auto receiver = index[receivers[i]].earliest_receiver_offset(
            tiles[receivers[i]], plan.receivers[i], words, offset);
        if (!receiver) {
          return fail(receiver.error());
        }
        offset = *receiver;
      }
    } while (offset != before);

    auto encodable = transfer_is_encodable_at(tiles, source, receivers, plan, offset, words);
    if (encodable) {
      return offset;
    }
    if (encodable.error() != ALIGNMENT) {
      return fail(encodable.error());
    }
    if (offset == UINT32_MAX) {
      return fail(ExchangeError::Schedule("receive offset overflow"));
    }
    ++offset;
  }
}

Result<void> PhaseSearchIndex::transfer_is_encodable_at(
    const std::vector<TileProgramSchedule>& tiles, std::uint16_t source,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto r = check_row_count(receivers, plan); !r) {
    return r;
  }
  if (auto r = check_tile(tiles, source); !r) {
    return r;
  }
  const auto& index = tiles_->index;
  const auto sender = index[source].sender_change(tiles[source], plan.sender, schedule_offset);
  if (!sender) {
    return fail(sender.error());
  }
  if (auto built = index[source].trial_build(*sender); !built) {
    return fail(built.error());
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto r = check_tile(tiles, receivers[i]); !r) {
      return r;
    }
    const auto& tile = index[receivers[i]];
    const auto change =
        tile.receiver_change(tiles[receivers[i]], plan.receivers[i], schedule_offset, words);
    if (!change) {
      return fail(change.error());
    }
    if (auto built = tile.trial_build(*change); !built) {
      return fail(built.error());
    }
  }
  return {};
}

Result<void> PhaseSearchIndex::append_transfer_at(
    std::vector<TileProgramSchedule>& tiles, std::uint32_t sender_horizon, std::uint16_t source,
    std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words) {
  auto& index = tiles_->index;
  // The checks of the reference append, in its order, on the unchanged tiles: the source, the
  // reserved tiles, the receivers, then every affected program.
  std::vector<std::uint16_t> listed{source};
  const auto is_listed = [&](std::uint16_t tile) {
    return std::find(listed.begin(), listed.end(), tile) != listed.end();
  };
  auto sender = index[source].sender_change(tiles[source], plan.sender, schedule_offset);
  if (!sender) {
    return fail(sender.error());
  }
  for (std::uint16_t reserved : reserved_tiles) {
    if (reserved == source ||
        std::find(receivers.begin(), receivers.end(), reserved) != receivers.end() ||
        is_listed(reserved)) {
      return fail(ExchangeError::DuplicateTile());
    }
    if (auto r = check_tile(tiles, reserved); !r) {
      return r;
    }
    listed.push_back(reserved);
  }
  std::vector<detail::TileChange> changes;
  changes.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] == source || is_listed(receivers[i])) {
      return fail(ExchangeError::DuplicateTile());
    }
    listed.push_back(receivers[i]);
    auto change = index[receivers[i]].receiver_change(tiles[receivers[i]], plan.receivers[i],
                                                      schedule_offset, words);
    if (!change) {
      return fail(change.error());
    }
    changes.push_back(std::move(*change));
  }
  auto sender_build = index[source].trial_build(*sender);
  if (!sender_build) {
    return fail(sender_build.error());
  }
  std::vector<detail::TrialBuild> builds;
  builds.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto build = index[receivers[i]].trial_build(changes[i]);
    if (!build) {
      return fail(build.error());
    }
    builds.push_back(std::move(*build));
  }

  // Every check passed, so every append below succeeds exactly as its check said.
  [[maybe_unused]] const auto sent = tiles[source].append_sender_at(plan.sender, schedule_offset);
  assert(sent);
  index[source].commit(std::move(*sender_build));
  for (std::uint16_t reserved : reserved_tiles) {
    tiles[reserved].reserve_until(sender_horizon);
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    [[maybe_unused]] const auto received =
        tiles[receivers[i]].append_receiver_at(plan.receivers[i], schedule_offset, words);
    assert(received);
    index[receivers[i]].commit(std::move(builds[i]));
  }
  return {};
}

std::string_view to_string(PhaseSearch search) {
  return search == PhaseSearch::Fast ? "Fast" : "Reference";
}

}  // namespace vantor::exchange
