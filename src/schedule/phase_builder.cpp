// Placing transfers on many tiles at once: every tile's own earliest-offset rule is combined
// into a common fixed point, then the affected programs are built to make sure they encode.
#include "vantor/exchange/phase_builder.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "schedule/compact_builder.hpp"
#include "schedule/rules.hpp"
#include "schedule/search_strategy.hpp"
#include "vantor/exchange/validate.hpp"

namespace vantor::exchange {

// Keeps one schedule per tile and hands searches, checks and appends to a strategy, which works on
// those schedules. The fast strategy also keeps its own index of the tiles, so a transfer must go
// through append_transfer_at to reach both, and a copied builder needs its own clone of the index.
// Finishing takes the horizons from the schedules, then has the strategy build and validate a
// program for each tile with a nonzero horizon.
PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    : PhaseProgramBuilder(tile_count, PhaseSearch::Fast) {}

// Passing true makes the schedules keep their messages and receive events. The flag has an effect
// only with the fast search.
PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count, PhaseSearch search)
    : PhaseProgramBuilder(tile_count, search, true) {}

// The default check reads the messages and events from the tile's own schedule, so it needs a
// schedule that keeps them. The indexed search replaces it when recording is compact. The tile
// number must be below the size of the vector, as it is used unchecked.
Result<PlanProgramDiagnostic> PhaseSearchStrategy::validate(
    const std::vector<TileProgramSchedule>& tiles, std::uint16_t tile,
    std::span<const std::uint32_t> words) const {
  return validate_tile_program(tile, tiles[tile], words);
}

namespace {

// Records a receive's events on `recorded` as the schedule's own append would: the teardown a
// source cutover removes taken out, the receive's events added.
void record_events(std::vector<ReceiveEvent>& recorded, std::span<const ReceiveEvent> events,
                   std::optional<std::uint32_t> removed_teardown) {
  // The old teardown goes before the new events are added, so the lookup sees only what was
  // recorded earlier and can't remove a teardown that this receive brings.
  if (removed_teardown) {
    const auto teardown =
        detail::last_teardown_at(recorded.begin(), recorded.end(), *removed_teardown);
    if (teardown != recorded.end()) {
      recorded.erase(teardown);
    }
  }
  recorded.insert(recorded.end(), events.begin(), events.end());
}

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count, PhaseSearch search,
                                         bool contents)
    : tile_states_(tile_count), search_(search) {
  // The indexed search records on the schedules what its own checks, under the rules of the
  // schedules' appends, have passed. The compact recording leaves the messages and events to
  // the index alone.
  static constexpr detail::ScheduleRecording full{
      true,
      [](TileProgramSchedule& tile, const ScheduledSenderRow& message, std::uint32_t row_horizon) {
        // The horizon only grows: with 120 recorded, a row ending at 90 leaves it at 120, and one
        // ending at 150 raises it to 150.
        tile.event_cycles_ = std::max(tile.event_cycles_, row_horizon);
        tile.senders_.push_back(message);
      },
      [](TileProgramSchedule& tile, std::span<const ReceiveEvent> events,
         std::optional<std::uint32_t> removed_teardown, const ReceiveStream& stream,
         std::uint32_t row_horizon) {
        record_events(tile.receive_events_, events, removed_teardown);
        tile.event_cycles_ = std::max(tile.event_cycles_, row_horizon);
        // The stream is replaced, not merged: the schedule holds the state left by the last
        // receive recorded.
        tile.receive_stream_ = stream;
      }};
  static constexpr detail::ScheduleRecording compact{
      false,
      [](TileProgramSchedule& tile, const ScheduledSenderRow&, std::uint32_t row_horizon) {
        tile.event_cycles_ = std::max(tile.event_cycles_, row_horizon);
      },
      [](TileProgramSchedule& tile, std::span<const ReceiveEvent>, std::optional<std::uint32_t>,
         const ReceiveStream& stream, std::uint32_t row_horizon) {
        tile.event_cycles_ = std::max(tile.event_cycles_, row_horizon);
        tile.receive_stream_ = stream;
      }};
  // The indexed search keeps the address of the recording it is given, which is why both tables
  // are static: they must outlive this constructor and are shared by clones of the strategy.
  strategy_ = search == PhaseSearch::Fast
                  ? detail::make_indexed_search(tile_count, contents ? full : compact)
                  : detail::make_reference_search();
}

PhaseProgramBuilder PhaseBuilderAccess::compact(std::uint16_t tile_count) {
  return PhaseProgramBuilder(tile_count, PhaseSearch::Fast, false);
}

PhaseProgramBuilder::~PhaseProgramBuilder() = default;
// The source is left without a strategy, the case that strategy() covers with its fallback.
PhaseProgramBuilder::PhaseProgramBuilder(PhaseProgramBuilder&&) noexcept = default;
PhaseProgramBuilder& PhaseProgramBuilder::operator=(PhaseProgramBuilder&&) noexcept = default;
// Cloning gives the copy its own index, so later appends to either builder don't disturb the
// other's. A kept trial build is not cloned, so the copy's first append works out its checks anew.
PhaseProgramBuilder::PhaseProgramBuilder(const PhaseProgramBuilder& other)
    : tile_states_(other.tile_states_),
      search_(other.search_),
      strategy_(other.strategy_ ? other.strategy_->clone() : nullptr) {}
PhaseProgramBuilder& PhaseProgramBuilder::operator=(const PhaseProgramBuilder& other) {
  // The copy is completed before it is moved in, so an exception while cloning leaves this builder
  // as it was.
  if (this != &other) {
    *this = PhaseProgramBuilder(other);
  }
  return *this;
}

// Falls back to the shared reference search when there is no strategy, as after a move.
PhaseSearchStrategy& PhaseProgramBuilder::strategy() const {
  return strategy_ ? *strategy_ : detail::shared_reference_search();
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(const TransferRequest& request,
                                                                    std::uint32_t requested,
                                                                    OffsetRaise* why) const {
  return strategy().earliest_offset(tile_states_, request, requested, why);
}

// With the fast search a passed check is remembered, and an append of the same transfer at the
// same offset reuses its trial builds.
Result<void> PhaseProgramBuilder::transfer_is_encodable_at(const TransferRequest& request,
                                                           std::uint32_t schedule_offset) const {
  return strategy().encodable_at(tile_states_, request, schedule_offset);
}

// Worked out from the schedules without the strategy, so both searches give the same timing.
Result<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(
    const TransferRequest& request, std::uint32_t schedule_offset) const {
  return detail::transfer_timing_at(tile_states_, request, schedule_offset);
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(const TransferRequest& request,
                                                                    std::uint32_t schedule_offset) {
  return strategy().append_at(tile_states_, request, schedule_offset);
}

Result<PhasePrograms> PhaseProgramBuilder::finish() && {
  PhasePrograms result;
  result.programs.resize(tile_states_.size());
  result.tile_event_cycles.reserve(tile_states_.size());
  for (const auto& state : tile_states_) {
    result.tile_event_cycles.push_back(state.event_cycles());
    result.event_cycles = std::max(result.event_cycles, state.event_cycles());
  }
  for (std::size_t t = 0; t < tile_states_.size(); ++t) {
    const TileProgramSchedule& state = tile_states_[t];
    // A tile with horizon 0 keeps an empty entry. Horizons 40, 0 and 75 give an overall horizon of
    // 75 and no program for the second tile.
    if (state.event_cycles() == 0) {
      continue;
    }
    auto program = strategy().program(tile_states_, static_cast<std::uint16_t>(t));
    if (!program) {
      return fail(program.error());
    }
    // The words are checked before they are moved into the result, and the first failing tile ends
    // the whole finish with its error.
    if (auto valid = strategy().validate(tile_states_, static_cast<std::uint16_t>(t), *program);
        !valid) {
      return fail(valid.error());
    }
    result.programs[t] = std::move(*program);
  }
  return result;
}

namespace {

std::string list(const std::vector<std::uint32_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string to_string(const PhaseTransferTiming& t) {
  return "PhaseTransferTiming { payload_start: " + std::to_string(t.payload_start) +
         ", payload_end: " + std::to_string(t.payload_end) +
         ", sender_horizon: " + std::to_string(t.sender_horizon) +
         ", receiver_payload_starts: " + list(t.receiver_payload_starts) +
         ", receiver_payload_ends: " + list(t.receiver_payload_ends) +
         ", receiver_horizons: " + list(t.receiver_horizons) +
         ", horizon: " + std::to_string(t.horizon) + " }";
}

std::string to_string(const PhasePrograms& p) {
  std::string programs = "[";
  for (std::size_t i = 0; i < p.programs.size(); ++i) {
    // One tile with 12 words and one without a program print as [Some(12 words), None].
    programs += i == 0 ? "" : ", ";
    programs +=
        p.programs[i] ? "Some(" + std::to_string(p.programs[i]->size()) + " words)" : "None";
  }
  programs += "]";
  return "PhasePrograms { programs: " + programs +
         ", tile_event_cycles: " + list(p.tile_event_cycles) +
         ", event_cycles: " + std::to_string(p.event_cycles) + " }";
}

std::string_view to_string(PhaseSearch search) {
  return search == PhaseSearch::Fast ? "Fast" : "Reference";
}

std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing) {
  return out << to_string(timing);
}

std::ostream& operator<<(std::ostream& out, const PhasePrograms& programs) {
  return out << to_string(programs);
}

}  // namespace vantor::exchange
