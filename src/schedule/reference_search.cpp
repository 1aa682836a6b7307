// The reference search of the phase program builder: every tile answers from its own schedule,
// and every check copies the affected schedules and builds their whole programs.
#include <utility>

#include "schedule/rules.hpp"
#include "schedule/search_strategy.hpp"

namespace vantor::exchange::detail {

namespace {

// Hands back a pointer into the caller's vector, so the result holds only while that vector keeps
// its elements in place. With 4 tiles, index 3 is found and index 4 fails with Tile.
Result<const TileProgramSchedule*> tile_at(const std::vector<TileProgramSchedule>& tiles,
                                           std::uint16_t index) {
  if (index >= tiles.size()) {
    return fail(ExchangeError::Tile(index));
  }
  return &tiles[index];
}

// Whether the source's and every receiver's program can still be built with the transfer at
// `schedule_offset`, each built whole on a copy of its schedule.
Result<void> encodable_on_copies(const std::vector<TileProgramSchedule>& tiles,
                                 const TransferRequest& request, std::uint32_t schedule_offset) {
  // This bounds the source index and matches the receiver count to the plan's rows, which the
  // unchecked indexing below relies on. It does not bound the receivers' own tile indexes, so
  // those go through tile_at.
  if (auto r = check_transfer(request, tiles.size()); !r) {
    return r;
  }
  TileProgramSchedule sender = tiles[request.source];
  if (auto r = sender.append_sender_at(request.plan.sender, schedule_offset); !r) {
    return r;
  }
  if (auto program = sender.finish(); !program) {
    return fail(program.error());
  }
  // Reserved tiles are left out because a reservation adds no rows to build. Each receiver starts
  // from a fresh copy of its recorded schedule.
  for (std::size_t i = 0; i < request.receivers.size(); ++i) {
    auto state = tile_at(tiles, request.receivers[i]);
    if (!state) {
      return fail(state.error());
    }
    TileProgramSchedule receiver = **state;
    if (auto r =
            receiver.append_receiver_at(request.plan.receivers[i], schedule_offset, request.words);
        !r) {
      return fail(r.error());
    }
    if (auto program = receiver.finish(); !program) {
      return fail(program.error());
    }
  }
  return {};
}

// The reference search's view of a transfer's tiles: each tile answers from its own schedule.
class ReferenceTiles final : public TransferTiles {
 public:
  // The base class keeps a reference to `tiles` but its own copy of the request, so the schedules
  // must outlive this object.
  ReferenceTiles(const std::vector<TileProgramSchedule>& tiles, const TransferRequest& request)
      : TransferTiles(tiles, request) {}

  // Indexes the source without a check; earliest_offset has run check_transfer before the search
  // starts.
  Result<std::uint32_t> sender_offset(std::uint32_t offset) override {
    return tiles_[request_.source].earliest_sender_offset(request_.plan.sender, offset);
  }
  Result<std::uint32_t> reserved_horizon(std::size_t index) override {
    auto state = tile_at(tiles_, request_.reserved_tiles[index]);
    if (!state) {
      return fail(state.error());
    }
    return (*state)->event_cycles();
  }
  Result<std::uint32_t> receiver_offset(std::size_t index, std::uint32_t offset) override {
    auto state = tile_at(tiles_, request_.receivers[index]);
    if (!state) {
      return fail(state.error());
    }
    return (*state)->earliest_receiver_offset(request_.plan.receivers[index], request_.words,
                                              offset);
  }
  // A misaligned SENDPICP becomes an ordinary answer here, which lets the search try the next
  // cycle. Any other build failure stays an error and ends the search.
  Result<Encoding> encoding_at(std::uint32_t offset) override {
    return encoding_of(encodable_on_copies(tiles_, request_, offset));
  }
};

class ReferenceSearch final : public PhaseSearchStrategy {
 public:
  // The class has no data members, since the schedules come in with every call, so a new object
  // equals a copy.
  std::unique_ptr<PhaseSearchStrategy> clone() const override {
    return std::make_unique<ReferenceSearch>();
  }

  Result<std::uint32_t> earliest_offset(const std::vector<TileProgramSchedule>& tiles,
                                        const TransferRequest& request, std::uint32_t requested,
                                        OffsetRaise* why) const override {
    if (auto r = check_transfer(request, tiles.size()); !r) {
      return fail(r.error());
    }
    ReferenceTiles search(tiles, request);
    return earliest_transfer_offset(search, requested, why);
  }

  Result<void> encodable_at(const std::vector<TileProgramSchedule>& tiles,
                            const TransferRequest& request,
                            std::uint32_t schedule_offset) const override {
    return encodable_on_copies(tiles, request, schedule_offset);
  }

  Result<PhaseTransferTiming> append_at(std::vector<TileProgramSchedule>& tiles,
                                        const TransferRequest& request,
                                        std::uint32_t schedule_offset) override;

  // Builds the program anew from the schedule on each call. `tile` must be below tiles.size(), as
  // it is not checked here.
  Result<std::vector<std::uint32_t>> program(const std::vector<TileProgramSchedule>& tiles,
                                             std::uint16_t tile) const override {
    return tiles[tile].finish();
  }
};

Result<PhaseTransferTiming> ReferenceSearch::append_at(std::vector<TileProgramSchedule>& tiles,
                                                       const TransferRequest& request,
                                                       std::uint32_t schedule_offset) {
  // Worked out before anything is appended, because a receive window depends on the stream the
  // tile's previous receive left. It also bounds the source and every receiver index used below.
  auto timing = transfer_timing_at(tiles, request, schedule_offset);
  if (!timing) {
    return timing;
  }
  // The names bind by position, so they must follow the member order of TransferRequest.
  const auto& [source, reserved_tiles, receivers, plan, words] = request;
  // Every affected tile is updated on a copy; the copies replace the schedules only when every
  // step, and every affected program build, has succeeded.
  std::vector<std::pair<std::uint16_t, TileProgramSchedule>> work;
  // The entries go in as source, reserved tiles, then receivers; the build loop below depends on
  // that order.
  work.reserve(1 + reserved_tiles.size() + receivers.size());
  work.emplace_back(source, tiles[source]);
  if (auto r = work.back().second.append_sender_at(plan.sender, schedule_offset); !r) {
    return fail(r.error());
  }
  for (std::size_t i = 0; i < reserved_tiles.size(); ++i) {
    // Must come before the tile is indexed, since nothing earlier has bounded the reserved
    // indexes.
    if (auto r = check_reserved_tile(i, request, tiles.size()); !r) {
      return fail(r.error());
    }
    if (auto r = check_reservation(tiles[reserved_tiles[i]].event_cycles(), schedule_offset); !r) {
      return fail(r.error());
    }
    work.emplace_back(reserved_tiles[i], tiles[reserved_tiles[i]]);
    // The reservation ends at the sender's horizon, not at that of a receiver.
    work.back().second.reserve(schedule_offset, timing->sender_horizon);
  }
  // With 2 reserved tiles this is 3: entry 0 is the source, entries 1 and 2 are skipped by the
  // build loop, and receivers start at entry 3.
  const std::size_t first_receiver = work.size();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto r = check_receiver_tile(i, request); !r) {
      return fail(r.error());
    }
    work.emplace_back(receivers[i], tiles[receivers[i]]);
    if (auto r = work.back().second.append_receiver_at(plan.receivers[i], schedule_offset, words);
        !r) {
      return fail(r.error());
    }
  }
  // An offset the search did not return may leave a program that cannot be built; recording it
  // would make every later search through these tiles probe forever.
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i != 0 && i < first_receiver) {
      continue;  // reserved tiles gain no rows
    }
    // The built words are dropped; only whether the build succeeds matters here.
    if (auto program = work[i].second.finish(); !program) {
      return fail(program.error());
    }
  }
  // No step can return an error from here on, so a failed append leaves `tiles` as it was. The
  // duplicate checks above give each tile one entry, so no copy overwrites another.
  for (auto& [index, schedule] : work) {
    tiles[index] = std::move(schedule);
  }
  return timing;
}

}  // namespace

// Starts from the sender's timing and folds in each receiver's window, changing no schedule.
Result<PhaseTransferTiming> transfer_timing_at(const std::vector<TileProgramSchedule>& tiles,
                                               const TransferRequest& request,
                                               std::uint32_t schedule_offset) {
  if (auto r = check_transfer(request, tiles.size()); !r) {
    return fail(r.error());
  }
  auto sender = sender_row_timing(request.plan.sender, schedule_offset);
  if (!sender) {
    return fail(sender.error());
  }
  PhaseTransferTiming timing =
      transfer_timing({sender->start_cycles, sender->end_cycles, sender->horizon_cycles});
  for (std::size_t i = 0; i < request.receivers.size(); ++i) {
    // Only the source is compared here; repeated receivers are refused by check_receiver_tile in
    // append_at.
    if (request.receivers[i] == request.source) {
      return fail(ExchangeError::DuplicateTile());
    }
    auto state = tile_at(tiles, request.receivers[i]);
    if (!state) {
      return fail(state.error());
    }
    // Taken at offset 0 because scheduled_receive_window applies schedule_offset itself; a base
    // already shifted would count it twice.
    auto base = receive_row_timing(request.plan.receivers[i], 0);
    if (!base) {
      return fail(base.error());
    }
    auto window =
        scheduled_receive_window(*base, schedule_offset, request.words, (*state)->receive_stream());
    if (!window) {
      return fail(window.error());
    }
    add_receiver_timing(timing, {window->payload_start, window->payload_end, window->horizon});
  }
  return timing;
}

std::unique_ptr<PhaseSearchStrategy> make_reference_search() {
  return std::make_unique<ReferenceSearch>();
}

// One object, created on the first call and kept until the program ends. It holds no state, so
// nothing passes from one caller to another through it.
PhaseSearchStrategy& shared_reference_search() {
  static ReferenceSearch search;
  return search;
}

}  // namespace vantor::exchange::detail
