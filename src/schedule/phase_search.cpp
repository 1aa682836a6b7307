// The fast phase search: the same steps, in the same order and with the same errors, as the
// builder's reference search and append, answered from the tiles' ordered indexes and trial
// builds resumed at the first cycle a transfer changes.
#include "vantor/exchange/phase_search.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "emit/sorted_program.hpp"
#include "schedule/tile_index.hpp"
#include "schedule/timing_into.hpp"

namespace vantor::exchange {

// The trial builds of the last transfer found encodable: the append that usually follows at
// the same offset takes them over instead of building the same programs again.
struct Probe {
  bool valid = false;  // false: only its buffers are kept, for the next probe
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t schedule_offset = 0;
  std::uint32_t words = 0;
  detail::TileChange sender;
  detail::TrialBuild sender_build;
  std::vector<detail::TileChange> changes;
  std::vector<detail::TrialBuild> builds;

  bool is_for(std::uint16_t source_tile, std::span<const std::uint16_t> receiver_tiles,
              const MulticastPlan& transfer, std::uint32_t offset, std::uint32_t count) const {
    return valid && source == source_tile && schedule_offset == offset && words == count &&
           std::equal(receivers.begin(), receivers.end(), receiver_tiles.begin(),
                      receiver_tiles.end()) &&
           plan == transfer;
  }
};

struct PhaseSearchIndex::Tiles {
  std::vector<detail::TileIndex> index;
  // Valid for the tiles as they are: dropped by every change to them. The searches are const
  // and may run on several threads at once, so the probe has its own lock.
  std::unique_ptr<Probe> probe;
  std::mutex probe_lock;

  explicit Tiles(std::vector<detail::TileIndex> tiles) : index(std::move(tiles)) {}
  Tiles(const Tiles& other) : index(other.index) {}

  void keep(std::unique_ptr<Probe> found) {
    const std::lock_guard lock(probe_lock);
    probe = std::move(found);
  }
  // The kept probe (valid or not), or a new empty one.
  std::unique_ptr<Probe> take() {
    const std::lock_guard lock(probe_lock);
    return probe ? std::move(probe) : std::make_unique<Probe>();
  }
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

// What a search has worked out already for the check of its offset: the sender row's timing
// at offset 0, every receive row's (empty: none) and the receive windows at the offset (empty,
// or null where not known).
struct Known {
  const SenderRowTiming* sender_timing = nullptr;
  std::span<const std::optional<ReceiveRowTiming>> row_timings;
  std::span<const ScheduledReceiverWindow* const> windows;
};

// Builds the programs of the source and of every receiver with the transfer at
// `schedule_offset` into `probe`, in the order and with the errors of the reference check.
Result<void> fill_probe(const std::vector<detail::TileIndex>& index, Probe& probe,
                        const std::vector<TileProgramSchedule>& tiles, std::uint16_t source,
                        std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
                        std::uint32_t schedule_offset, std::uint32_t words, const Known& known) {
  probe.source = source;
  probe.receivers.assign(receivers.begin(), receivers.end());
  probe.plan.sender = plan.sender;
  probe.plan.receivers.assign(plan.receivers.begin(), plan.receivers.end());
  probe.schedule_offset = schedule_offset;
  probe.words = words;
  probe.changes.resize(receivers.size());
  probe.builds.resize(receivers.size());
  auto sender =
      index[source].sender_change(tiles[source], plan.sender, schedule_offset, known.sender_timing);
  if (!sender) {
    return fail(sender.error());
  }
  probe.sender = std::move(*sender);
  if (auto built = index[source].trial_build(probe.sender, probe.sender_build); !built) {
    return built;
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto r = check_tile(tiles, receivers[i]); !r) {
      return r;
    }
    const auto& tile = index[receivers[i]];
    ReceiveRowTiming own;
    const ReceiveRowTiming* timing = known.row_timings.empty() ? &own : &*known.row_timings[i];
    if (known.row_timings.empty()) {
      if (auto made = detail::receive_row_timing_into(plan.receivers[i], 0, own); !made) {
        return made;
      }
    }
    if (auto made = tile.receiver_change(tiles[receivers[i]], *timing, schedule_offset, words,
                                         known.windows.empty() ? nullptr : known.windows[i],
                                         probe.changes[i]);
        !made) {
      return made;
    }
    if (auto built = tile.trial_build(probe.changes[i], probe.builds[i]); !built) {
      return built;
    }
  }
  return {};
}

// The encodability check of a transfer, with what the search knows already.
Result<void> encodable_at(PhaseSearchIndex::Tiles& state,
                          const std::vector<TileProgramSchedule>& tiles, std::uint16_t source,
                          std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
                          std::uint32_t schedule_offset, std::uint32_t words, const Known& known) {
  if (auto r = check_row_count(receivers, plan); !r) {
    return r;
  }
  if (auto r = check_tile(tiles, source); !r) {
    return r;
  }
  // The last probe is replaced by this one, whatever its outcome: its buffers are used again.
  std::unique_ptr<Probe> probe = state.take();
  auto checked = fill_probe(state.index, *probe, tiles, source, receivers, plan, schedule_offset,
                            words, known);
  probe->valid = checked.has_value();
  state.keep(std::move(probe));
  return checked;
}

PhaseSearchIndex::PhaseSearchIndex(std::uint16_t tile_count)
    : tiles_(std::make_unique<Tiles>(std::vector<detail::TileIndex>(tile_count))) {}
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
  // Each tile's rule gives the earliest offset it accepts from the one it is asked about, so
  // asked again about its own answer it gives that answer: a tile whose last answer is the
  // current offset is not asked again.
  std::optional<std::uint32_t> sender_answer;
  std::optional<SenderRowTiming> sender_timing;  // the sender row's timing at offset 0
  thread_local std::vector<std::optional<std::uint32_t>> receiver_answers;
  receiver_answers.assign(receivers.size(), std::nullopt);
  // Each receive row's timing at offset 0, worked out once for the whole search.
  thread_local std::vector<std::optional<ReceiveRowTiming>> row_timings;
  row_timings.resize(receivers.size());
  for (auto& timing : row_timings) {
    if (timing) {
      timing->events.clear();  // kept for its buffer, worked out again below
    }
  }
  thread_local std::vector<bool> timed;
  timed.assign(receivers.size(), false);
  // The receive window at each receiver's last answer.
  thread_local std::vector<std::optional<ScheduledReceiverWindow>> windows;
  windows.resize(receivers.size());
  std::uint32_t offset = requested;
  for (;;) {
    std::uint32_t before = 0;
    do {
      before = offset;
      if (sender_answer != offset) {
        if (!sender_timing) {
          auto timing = sender_row_timing(plan.sender, 0);
          if (!timing) {
            return fail(timing.error());
          }
          sender_timing = *timing;
        }
        auto sender = index[source].earliest_sender_offset(*sender_timing, offset);
        if (!sender) {
          return fail(sender.error());
        }
        offset = *sender;
        sender_answer = offset;
      }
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
        if (receiver_answers[i] == offset) {
          continue;
        }
        if (!timed[i]) {
          if (!row_timings[i]) {
            row_timings[i].emplace();
          }
          if (auto timing = detail::receive_row_timing_into(plan.receivers[i], 0, *row_timings[i]);
              !timing) {
            return fail(timing.error());
          }
          timed[i] = true;
        }
        if (!windows[i]) {
          windows[i].emplace();
        }
        auto receiver = index[receivers[i]].earliest_receiver_offset(
            tiles[receivers[i]], *row_timings[i], words, offset, &*windows[i]);
        if (!receiver) {
          return fail(receiver.error());
        }
        offset = *receiver;
        receiver_answers[i] = offset;
      }
    } while (offset != before);

    // A receiver whose last answer is this offset has its window at this offset.
    thread_local std::vector<const ScheduledReceiverWindow*> accepted;
    accepted.resize(receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      accepted[i] = receiver_answers[i] == offset ? &*windows[i] : nullptr;
    }
    auto encodable = encodable_at(*tiles_, tiles, source, receivers, plan, offset, words,
                                  Known{&*sender_timing, row_timings, accepted});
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
  return encodable_at(*tiles_, tiles, source, receivers, plan, schedule_offset, words, {});
}

// Records on the tile schedules what the fast search's checks have passed.
struct detail::ScheduleRecorder {
  static void sender(TileProgramSchedule& schedule, const TileChange& change) {
    schedule.record_sender(*change.message, change.row_horizon);
  }
  static void receive(TileProgramSchedule& schedule, const TileChange& change) {
    schedule.record_receive(change.events, change.removed_teardown, *change.stream,
                            change.row_horizon);
  }
};

namespace {

// The append with `probe` taken from `state`; `probed` when it is a probe of this very transfer
// on these tiles, which has passed the tile checks and built the programs already. The checks
// are those of the reference append, in its order, on the unchanged tiles: the source, the
// reserved tiles, the receivers, then every affected program.
Result<void> append_with(PhaseSearchIndex::Tiles& state, std::unique_ptr<Probe> probe, bool probed,
                         std::vector<TileProgramSchedule>& tiles, std::uint32_t sender_horizon,
                         std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
                         std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
                         std::uint32_t schedule_offset, std::uint32_t words) {
  auto& index = state.index;
  probe->valid = false;  // spent by this append, whatever its outcome
  // Returns the probe's buffers for the next one with the outcome of the append.
  const auto done = [&](Result<void> outcome) {
    state.keep(std::move(probe));
    return outcome;
  };
  // The tiles met so far: the source, reserved[0, reserved_listed), receivers[0, receivers_listed).
  std::size_t reserved_listed = 0;
  std::size_t receivers_listed = 0;
  const auto is_listed = [&](std::uint16_t tile) {
    const auto reserved = reserved_tiles.first(reserved_listed);
    const auto received = receivers.first(receivers_listed);
    return tile == source || std::find(reserved.begin(), reserved.end(), tile) != reserved.end() ||
           std::find(received.begin(), received.end(), tile) != received.end();
  };
  std::optional<detail::TileChange> sender;
  if (probed) {
    // Its changes were worked out on these very tiles.
  } else if (auto change = index[source].sender_change(tiles[source], plan.sender, schedule_offset);
             change) {
    sender = std::move(*change);
  } else {
    return done(fail(change.error()));
  }
  for (std::uint16_t reserved : reserved_tiles) {
    if (reserved == source ||
        std::find(receivers.begin(), receivers.end(), reserved) != receivers.end() ||
        is_listed(reserved)) {
      return done(fail(ExchangeError::DuplicateTile()));
    }
    if (auto r = check_tile(tiles, reserved); !r) {
      return done(r);
    }
    ++reserved_listed;
  }
  std::vector<detail::TileChange> changes;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (is_listed(receivers[i])) {
      return done(fail(ExchangeError::DuplicateTile()));
    }
    ++receivers_listed;
    if (probed) {
      continue;
    }
    auto change = index[receivers[i]].receiver_change(tiles[receivers[i]], plan.receivers[i],
                                                      schedule_offset, words);
    if (!change) {
      return done(fail(change.error()));
    }
    changes.push_back(std::move(*change));
  }
  if (!probed) {
    // No probe of this transfer: build the programs here, with its buffers.
    probe->sender = std::move(*sender);
    probe->changes = std::move(changes);
    probe->builds.resize(receivers.size());
    auto built = index[source].trial_build(probe->sender, probe->sender_build);
    for (std::size_t i = 0; built && i < receivers.size(); ++i) {
      built = index[receivers[i]].trial_build(probe->changes[i], probe->builds[i]);
    }
    if (!built) {
      return done(built);
    }
  }

  // Every check passed: the schedules record exactly what their own appends would.
  detail::ScheduleRecorder::sender(tiles[source], probe->sender);
  index[source].commit(probe->sender_build);
  for (std::uint16_t reserved : reserved_tiles) {
    tiles[reserved].reserve_until(sender_horizon);
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const detail::TileChange& change = probe->changes[i];
    detail::ScheduleRecorder::receive(tiles[receivers[i]], change);
    index[receivers[i]].commit(probe->builds[i]);
  }
  return done({});
}

// The timing of the transfer that `probe` is of, as the builder's transfer_timing_at gives it.
PhaseTransferTiming timing_of(const Probe& probe) {
  PhaseTransferTiming timing;
  timing.payload_start = probe.sender.payload_start;
  timing.payload_end = probe.sender.payload_end;
  timing.sender_horizon = probe.sender.row_horizon;
  timing.horizon = timing.sender_horizon;
  for (const detail::TileChange& change : probe.changes) {
    timing.receiver_payload_starts.push_back(change.payload_start);
    timing.receiver_payload_ends.push_back(change.payload_end);
    timing.receiver_horizons.push_back(change.row_horizon);
    timing.horizon = std::max(timing.horizon, change.row_horizon);
  }
  return timing;
}

}  // namespace

Result<void> PhaseSearchIndex::append_transfer_at(
    std::vector<TileProgramSchedule>& tiles, std::uint32_t sender_horizon, std::uint16_t source,
    std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words) {
  std::unique_ptr<Probe> probe = tiles_->take();
  const bool probed = probe->is_for(source, receivers, plan, schedule_offset, words);
  return append_with(*tiles_, std::move(probe), probed, tiles, sender_horizon, source,
                     reserved_tiles, receivers, plan, schedule_offset, words);
}

Result<std::optional<PhaseTransferTiming>> PhaseSearchIndex::append_probed_transfer(
    std::vector<TileProgramSchedule>& tiles, std::uint16_t source,
    std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words) {
  std::unique_ptr<Probe> probe = tiles_->take();
  if (!probe->is_for(source, receivers, plan, schedule_offset, words)) {
    tiles_->keep(std::move(probe));
    return std::nullopt;
  }
  // Of the checks of the builder's transfer_timing_at, only a receiver that is the source is
  // left after the probe's.
  if (std::find(receivers.begin(), receivers.end(), source) != receivers.end()) {
    tiles_->keep(std::move(probe));
    return fail(ExchangeError::DuplicateTile());
  }
  PhaseTransferTiming timing = timing_of(*probe);
  if (auto appended = append_with(*tiles_, std::move(probe), true, tiles, timing.sender_horizon,
                                  source, reserved_tiles, receivers, plan, schedule_offset, words);
      !appended) {
    return fail(appended.error());
  }
  return timing;
}

Result<std::vector<std::uint32_t>> PhaseSearchIndex::program(std::uint16_t tile,
                                                             std::uint32_t horizon_cycles) const {
  const detail::TileIndex& index = tiles_->index[tile];
  return detail::emit_sorted_program(index.messages(), index.events(), horizon_cycles,
                                     index.payloads());
}

std::string_view to_string(PhaseSearch search) {
  return search == PhaseSearch::Fast ? "Fast" : "Reference";
}

}  // namespace vantor::exchange
