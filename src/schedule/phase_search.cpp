// The fast phase search: the same steps, in the same order and with the same errors, as the
// builder's reference search and append, answered from the tiles' ordered indexes and trial
// builds resumed at the first cycle a transfer changes.
#include "schedule/phase_search_index.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "schedule/program_check.hpp"
#include "schedule/rules.hpp"
#include "schedule/search_strategy.hpp"
#include "schedule/tile_index.hpp"
#include "timing/row_timing_into.hpp"
#include "timing/sorted_program.hpp"

namespace vantor::exchange::detail {

// The trial builds of the last transfer found encodable: the append that usually follows at
// the same offset takes them over instead of building the same programs again.
struct Probe {
  bool valid = false;  // false: only its buffers are kept, for the next probe
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t schedule_offset = 0;
  std::uint32_t words = 0;
  TileChange sender;
  TrialBuild sender_build;
  std::vector<TileChange> changes;
  std::vector<TrialBuild> builds;

  bool is_for(const TransferRequest& request, std::uint32_t offset) const {
    return valid && source == request.source && schedule_offset == offset &&
           words == request.words &&
           std::equal(receivers.begin(), receivers.end(), request.receivers.begin(),
                      request.receivers.end()) &&
           plan == request.plan;
  }
};

struct PhaseSearchIndex::Tiles {
  std::vector<TileIndex> index;
  // Valid for the tiles as they are: dropped by every change to them. The searches are const
  // and may run on several threads at once, so the probe has its own lock.
  std::unique_ptr<Probe> probe;
  std::mutex probe_lock;

  explicit Tiles(std::vector<TileIndex> tiles) : index(std::move(tiles)) {}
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

Result<void> check_tile(const std::vector<TileProgramSchedule>& tiles, std::uint16_t tile) {
  if (tile >= tiles.size()) {
    return fail(ExchangeError::Tile(tile));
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
Result<void> fill_probe(const std::vector<TileIndex>& index, Probe& probe,
                        const std::vector<TileProgramSchedule>& tiles,
                        const TransferRequest& request, std::uint32_t schedule_offset,
                        const Known& known) {
  const auto& [source, reserved_tiles, receivers, plan, words] = request;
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
      if (auto made = receive_row_timing_into(plan.receivers[i], 0, own); !made) {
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
                          const std::vector<TileProgramSchedule>& tiles,
                          const TransferRequest& request, std::uint32_t schedule_offset,
                          const Known& known) {
  if (auto r = check_transfer(request, tiles.size(), known.sender_timing); !r) {
    return r;
  }
  // The last probe is replaced by this one, whatever its outcome: its buffers are used again.
  std::unique_ptr<Probe> probe = state.take();
  auto checked = fill_probe(state.index, *probe, tiles, request, schedule_offset, known);
  probe->valid = checked.has_value();
  state.keep(std::move(probe));
  return checked;
}

PhaseSearchIndex::PhaseSearchIndex(std::uint16_t tile_count)
    : tiles_(std::make_unique<Tiles>(std::vector<TileIndex>(tile_count))) {}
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

namespace {

// The fast search's view of a transfer's tiles: each tile answers from its index. A tile's rule
// gives the earliest offset it accepts from the one it is asked about, so asked again about its
// own answer it gives that answer: a tile whose last answer is the current offset is not asked
// again. What it works out on the way (row timings at offset 0, each receiver's window at its
// last answer) is kept for the check of the offset found.
class FastTiles final : public TransferTiles {
 public:
  FastTiles(PhaseSearchIndex::Tiles& state, const std::vector<TileProgramSchedule>& tiles,
            const TransferRequest& request, std::optional<SenderRowTiming> sender_timing)
      : TransferTiles(tiles, request), state_(state), sender_timing_(sender_timing) {
    const std::size_t receivers = request.receivers.size();
    receiver_answers_.assign(receivers, std::nullopt);
    row_timings_.resize(receivers);
    for (auto& timing : row_timings_) {
      if (timing) {
        timing->events.clear();  // kept for its buffer, worked out again below
      }
    }
    timed_.assign(receivers, false);
    windows_.resize(receivers);
  }

  Result<std::uint32_t> sender_offset(std::uint32_t offset) override {
    if (sender_answer_ == offset) {
      return offset;
    }
    if (!sender_timing_) {
      auto timing = sender_row_timing(request_.plan.sender, 0);
      if (!timing) {
        return fail(timing.error());
      }
      sender_timing_ = *timing;
    }
    auto sender = state_.index[request_.source].earliest_sender_offset(
        *sender_timing_, offset, tiles_[request_.source].reservations());
    if (sender) {
      sender_answer_ = *sender;
    }
    return sender;
  }

  Result<std::uint32_t> reserved_horizon(std::size_t index) override {
    if (auto r = check_tile(tiles_, request_.reserved_tiles[index]); !r) {
      return fail(r.error());
    }
    return tiles_[request_.reserved_tiles[index]].event_cycles();
  }

  Result<std::uint32_t> receiver_offset(std::size_t i, std::uint32_t offset) override {
    if (auto r = check_tile(tiles_, request_.receivers[i]); !r) {
      return fail(r.error());
    }
    if (receiver_answers_[i] == offset) {
      return offset;
    }
    if (!timed_[i]) {
      if (!row_timings_[i]) {
        row_timings_[i].emplace();
      }
      if (auto timing = receive_row_timing_into(request_.plan.receivers[i], 0, *row_timings_[i]);
          !timing) {
        return fail(timing.error());
      }
      timed_[i] = true;
    }
    if (!windows_[i]) {
      windows_[i].emplace();
    }
    auto receiver = state_.index[request_.receivers[i]].earliest_receiver_offset(
        tiles_[request_.receivers[i]], *row_timings_[i], request_.words, offset, &*windows_[i]);
    if (receiver) {
      receiver_answers_[i] = *receiver;
    }
    return receiver;
  }

  Result<Encoding> encoding_at(std::uint32_t offset) override {
    // A receiver whose last answer is this offset has its window at this offset.
    thread_local std::vector<const ScheduledReceiverWindow*> accepted;
    accepted.resize(request_.receivers.size());
    for (std::size_t i = 0; i < request_.receivers.size(); ++i) {
      accepted[i] = receiver_answers_[i] == offset ? &*windows_[i] : nullptr;
    }
    return encoding_of(encodable_at(state_, tiles_, request_, offset,
                                    Known{&*sender_timing_, row_timings_, accepted}));
  }

 private:
  PhaseSearchIndex::Tiles& state_;
  std::optional<std::uint32_t> sender_answer_;
  // The sender row's timing at offset 0: given by the search, or worked out on first use.
  std::optional<SenderRowTiming> sender_timing_;
  // Per receiver: its last answer, its row's timing at offset 0 (worked out once for the whole
  // search), and its window at its last answer; buffers kept from search to search.
  static thread_local std::vector<std::optional<std::uint32_t>> receiver_answers_;
  static thread_local std::vector<std::optional<ReceiveRowTiming>> row_timings_;
  static thread_local std::vector<bool> timed_;
  static thread_local std::vector<std::optional<ScheduledReceiverWindow>> windows_;
};

thread_local std::vector<std::optional<std::uint32_t>> FastTiles::receiver_answers_;
thread_local std::vector<std::optional<ReceiveRowTiming>> FastTiles::row_timings_;
thread_local std::vector<bool> FastTiles::timed_;
thread_local std::vector<std::optional<ScheduledReceiverWindow>> FastTiles::windows_;

}  // namespace

Result<std::uint32_t> PhaseSearchIndex::earliest_transfer_offset(
    const std::vector<TileProgramSchedule>& tiles, const TransferRequest& request,
    std::uint32_t requested, OffsetRaise* why) const {
  // The sender row's timing serves the words check and the whole search (a row that cannot be
  // analysed fails in the search, with its own error).
  std::optional<SenderRowTiming> sender_timing;
  if (auto timing = sender_row_timing(request.plan.sender, 0); timing) {
    sender_timing = *timing;
  }
  if (auto r = check_transfer(request, tiles.size(), sender_timing ? &*sender_timing : nullptr);
      !r) {
    return fail(r.error());
  }
  FastTiles fast(*tiles_, tiles, request, sender_timing);
  return detail::earliest_transfer_offset(fast, requested, why);
}

Result<void> PhaseSearchIndex::transfer_is_encodable_at(
    const std::vector<TileProgramSchedule>& tiles, const TransferRequest& request,
    std::uint32_t schedule_offset) const {
  return encodable_at(*tiles_, tiles, request, schedule_offset, {});
}

namespace {

// The append with `probe` taken from `state`; `probed` when it is a probe of this very transfer
// on these tiles, which has passed the tile checks and built the programs already. The checks
// are those of the reference append, in its order, on the unchanged tiles: the source, the
// reserved tiles, the receivers, then every affected program.
Result<void> append_with(PhaseSearchIndex::Tiles& state, std::unique_ptr<Probe> probe, bool probed,
                         const ScheduleRecording& recording,
                         std::vector<TileProgramSchedule>& tiles, std::uint32_t sender_horizon,
                         const TransferRequest& request, std::uint32_t schedule_offset) {
  const auto& [source, reserved_tiles, receivers, plan, words] = request;
  auto& index = state.index;
  probe->valid = false;  // spent by this append, whatever its outcome
  // Returns the probe's buffers for the next one with the outcome of the append.
  const auto done = [&](Result<void> outcome) {
    state.keep(std::move(probe));
    return outcome;
  };
  std::optional<TileChange> sender;
  if (probed) {
    // Its changes were worked out on these very tiles.
  } else if (auto change = index[source].sender_change(tiles[source], plan.sender, schedule_offset);
             change) {
    sender = std::move(*change);
  } else {
    return done(fail(change.error()));
  }
  for (std::size_t i = 0; i < reserved_tiles.size(); ++i) {
    if (auto r = check_reserved_tile(i, request, tiles.size()); !r) {
      return done(r);
    }
    if (auto r = check_reservation(tiles[reserved_tiles[i]].event_cycles(), schedule_offset); !r) {
      return done(r);
    }
  }
  std::vector<TileChange> changes;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto r = check_receiver_tile(i, request); !r) {
      return done(r);
    }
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

  // Every check passed, under the same rules as the schedules' own appends: the schedules
  // record exactly what those would.
  recording.sender(tiles[source], *probe->sender.message, probe->sender.row_horizon);
  index[source].commit(probe->sender_build);
  for (std::uint16_t reserved : reserved_tiles) {
    tiles[reserved].reserve(schedule_offset, sender_horizon);
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const TileChange& change = probe->changes[i];
    recording.receive(tiles[receivers[i]], change.events, change.removed_teardown, *change.stream,
                      change.row_horizon);
    index[receivers[i]].commit(probe->builds[i]);
  }
  return done({});
}

// The timing of the transfer that `probe` is of, as the builder's transfer_timing_at gives it.
PhaseTransferTiming timing_of(const Probe& probe) {
  PhaseTransferTiming timing = transfer_timing(
      {probe.sender.payload_start, probe.sender.payload_end, probe.sender.row_horizon});
  for (const TileChange& change : probe.changes) {
    add_receiver_timing(timing, {change.payload_start, change.payload_end, change.row_horizon});
  }
  return timing;
}

}  // namespace

Result<void> PhaseSearchIndex::append_transfer_at(const ScheduleRecording& recording,
                                                  std::vector<TileProgramSchedule>& tiles,
                                                  std::uint32_t sender_horizon,
                                                  const TransferRequest& request,
                                                  std::uint32_t schedule_offset) {
  std::unique_ptr<Probe> probe = tiles_->take();
  const bool probed = probe->is_for(request, schedule_offset);
  return append_with(*tiles_, std::move(probe), probed, recording, tiles, sender_horizon, request,
                     schedule_offset);
}

Result<std::optional<PhaseTransferTiming>> PhaseSearchIndex::append_probed_transfer(
    const ScheduleRecording& recording, std::vector<TileProgramSchedule>& tiles,
    const TransferRequest& request, std::uint32_t schedule_offset) {
  std::unique_ptr<Probe> probe = tiles_->take();
  if (!probe->is_for(request, schedule_offset)) {
    tiles_->keep(std::move(probe));
    return std::nullopt;
  }
  // Of the checks of the builder's transfer_timing_at, only a receiver that is the source is
  // left after the probe's.
  if (std::find(request.receivers.begin(), request.receivers.end(), request.source) !=
      request.receivers.end()) {
    tiles_->keep(std::move(probe));
    return fail(ExchangeError::DuplicateTile());
  }
  PhaseTransferTiming timing = timing_of(*probe);
  if (auto appended = append_with(*tiles_, std::move(probe), true, recording, tiles,
                                  timing.sender_horizon, request, schedule_offset);
      !appended) {
    return fail(appended.error());
  }
  return timing;
}

Result<std::vector<std::uint32_t>> PhaseSearchIndex::program(std::uint16_t tile,
                                                             std::uint32_t horizon_cycles) const {
  const TileIndex& index = tiles_->index[tile];
  return emit_sorted_program(index.messages(), index.events(), horizon_cycles, index.payloads());
}

Result<PlanProgramDiagnostic> PhaseSearchIndex::validate(
    std::uint16_t tile, std::uint32_t horizon_cycles, std::span<const std::uint32_t> words) const {
  const TileIndex& index = tiles_->index[tile];
  return check_tile_program(tile, {horizon_cycles, index.events(), index.messages()}, words);
}

namespace {

// The builder's search over the index: it keeps every tile's contents in order, and takes over
// for an append the trial builds of the check that found its offset.
class IndexedSearch final : public PhaseSearchStrategy {
 public:
  IndexedSearch(std::uint16_t tile_count, const ScheduleRecording& recording)
      : index_(tile_count), recording_(&recording) {}

  std::unique_ptr<PhaseSearchStrategy> clone() const override {
    return std::make_unique<IndexedSearch>(*this);
  }

  Result<std::uint32_t> earliest_offset(const std::vector<TileProgramSchedule>& tiles,
                                        const TransferRequest& request, std::uint32_t requested,
                                        OffsetRaise* why) const override {
    return index_.earliest_transfer_offset(tiles, request, requested, why);
  }

  Result<void> encodable_at(const std::vector<TileProgramSchedule>& tiles,
                            const TransferRequest& request,
                            std::uint32_t schedule_offset) const override {
    return index_.transfer_is_encodable_at(tiles, request, schedule_offset);
  }

  Result<PhaseTransferTiming> append_at(std::vector<TileProgramSchedule>& tiles,
                                        const TransferRequest& request,
                                        std::uint32_t schedule_offset) override {
    // After a passed check of this very transfer, the append takes over what it worked out.
    auto probed = index_.append_probed_transfer(*recording_, tiles, request, schedule_offset);
    if (!probed) {
      return fail(probed.error());
    }
    if (*probed) {
      return std::move(**probed);
    }
    auto timing = transfer_timing_at(tiles, request, schedule_offset);
    if (!timing) {
      return timing;
    }
    if (auto r = index_.append_transfer_at(*recording_, tiles, timing->sender_horizon, request,
                                           schedule_offset);
        !r) {
      return fail(r.error());
    }
    return timing;
  }

  Result<std::vector<std::uint32_t>> program(const std::vector<TileProgramSchedule>& tiles,
                                             std::uint16_t tile) const override {
    return index_.program(tile, tiles[tile].event_cycles());
  }

  Result<PlanProgramDiagnostic> validate(const std::vector<TileProgramSchedule>& tiles,
                                         std::uint16_t tile,
                                         std::span<const std::uint32_t> words) const override {
    // Schedules that keep no contents are checked against the index's, the same messages and
    // events in cycle order (the check is of sets, not of the order they were placed in).
    if (!recording_->contents) {
      return index_.validate(tile, tiles[tile].event_cycles(), words);
    }
    return PhaseSearchStrategy::validate(tiles, tile, words);
  }

 private:
  PhaseSearchIndex index_;
  const ScheduleRecording* recording_;
};

}  // namespace

std::unique_ptr<PhaseSearchStrategy> make_indexed_search(std::uint16_t tile_count,
                                                         const ScheduleRecording& recording) {
  return std::make_unique<IndexedSearch>(tile_count, recording);
}

}  // namespace vantor::exchange::detail
