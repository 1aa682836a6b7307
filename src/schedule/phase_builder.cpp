// Placing transfers on many tiles at once: every tile's own earliest-offset rule is combined
// into a common fixed point, then the affected programs are built to make sure they encode.
#include "vantor/exchange/phase_builder.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "schedule/phase_search_index.hpp"
#include "schedule/rules.hpp"
#include "vantor/exchange/validate.hpp"

namespace vantor::exchange {

// The index behind the fast search (empty under the reference search).
struct PhaseProgramBuilder::Fast {
  detail::PhaseSearchIndex index;
};

namespace {

// The reference search's view of a transfer's tiles: each tile answers from its own schedule.
class ReferenceTiles final : public detail::TransferTiles {
 public:
  ReferenceTiles(const PhaseProgramBuilder& builder, std::uint16_t source,
                 std::span<const std::uint16_t> reserved_tiles,
                 std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
                 std::uint32_t words)
      : TransferTiles(builder.tile_states(), source, reserved_tiles, receivers, plan, words),
        builder_(builder) {}

  Result<std::uint32_t> sender_offset(std::uint32_t offset) override {
    return tiles_[source_].earliest_sender_offset(plan_.sender, offset);
  }
  Result<std::uint32_t> reserved_horizon(std::size_t index) override {
    if (reserved_[index] >= tiles_.size()) {
      return fail(ExchangeError::Tile(reserved_[index]));
    }
    return tiles_[reserved_[index]].event_cycles();
  }
  Result<std::uint32_t> receiver_offset(std::size_t index, std::uint32_t offset) override {
    if (receivers_[index] >= tiles_.size()) {
      return fail(ExchangeError::Tile(receivers_[index]));
    }
    return tiles_[receivers_[index]].earliest_receiver_offset(plan_.receivers[index], words_,
                                                              offset);
  }
  Result<detail::Encoding> encoding_at(std::uint32_t offset) override {
    return detail::encoding_of(
        builder_.transfer_is_encodable_at(source_, receivers_, plan_, offset, words_));
  }

 private:
  const PhaseProgramBuilder& builder_;
};

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    : PhaseProgramBuilder(tile_count, PhaseSearch::Fast) {}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count, PhaseSearch search)
    : tile_states_(tile_count), search_(search) {
  if (search == PhaseSearch::Fast) {
    fast_ = std::make_unique<Fast>(Fast{detail::PhaseSearchIndex(tile_count)});
  }
}

PhaseProgramBuilder::~PhaseProgramBuilder() = default;
PhaseProgramBuilder::PhaseProgramBuilder(PhaseProgramBuilder&&) noexcept = default;
PhaseProgramBuilder& PhaseProgramBuilder::operator=(PhaseProgramBuilder&&) noexcept = default;
PhaseProgramBuilder::PhaseProgramBuilder(const PhaseProgramBuilder& other)
    : tile_states_(other.tile_states_),
      search_(other.search_),
      fast_(other.fast_ ? std::make_unique<Fast>(*other.fast_) : nullptr) {}
PhaseProgramBuilder& PhaseProgramBuilder::operator=(const PhaseProgramBuilder& other) {
  if (this != &other) {
    *this = PhaseProgramBuilder(other);
  }
  return *this;
}

Result<const TileProgramSchedule*> PhaseProgramBuilder::tile(std::uint16_t index) const {
  if (index >= tile_states_.size()) {
    return fail(ExchangeError::Tile(index));
  }
  return &tile_states_[index];
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested) const {
  return search_offset(source, reserved_tiles, receivers, plan, words, requested, nullptr);
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, OffsetRaise& why) const {
  return search_offset(source, reserved_tiles, receivers, plan, words, requested, &why);
}

Result<std::uint32_t> PhaseProgramBuilder::search_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, OffsetRaise* why) const {
  if (fast_) {
    return fast_->index.earliest_transfer_offset(tile_states_, source, reserved_tiles, receivers,
                                                 plan, words, requested, why);
  }
  if (auto r = detail::check_transfer(source, receivers, plan, words, tile_states_.size()); !r) {
    return fail(r.error());
  }
  ReferenceTiles tiles(*this, source, reserved_tiles, receivers, plan, words);
  return detail::earliest_transfer_offset(tiles, reserved_tiles.size(), receivers.size(), requested,
                                          why);
}

Result<void> PhaseProgramBuilder::transfer_is_encodable_at(std::uint16_t source,
                                                           std::span<const std::uint16_t> receivers,
                                                           const MulticastPlan& plan,
                                                           std::uint32_t schedule_offset,
                                                           std::uint32_t words) const {
  if (fast_) {
    return fast_->index.transfer_is_encodable_at(tile_states_, source, receivers, plan,
                                                 schedule_offset, words);
  }
  if (auto r = detail::check_transfer(source, receivers, plan, words, tile_states_.size()); !r) {
    return r;
  }
  TileProgramSchedule sender = tile_states_[source];
  if (auto r = sender.append_sender_at(plan.sender, schedule_offset); !r) {
    return r;
  }
  if (auto program = sender.finish(); !program) {
    return fail(program.error());
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto state = tile(receivers[i]);
    if (!state) {
      return fail(state.error());
    }
    TileProgramSchedule receiver = **state;
    if (auto r = receiver.append_receiver_at(plan.receivers[i], schedule_offset, words); !r) {
      return fail(r.error());
    }
    if (auto program = receiver.finish(); !program) {
      return fail(program.error());
    }
  }
  return {};
}

Result<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto r = detail::check_transfer(source, receivers, plan, words, tile_states_.size()); !r) {
    return fail(r.error());
  }
  auto sender = sender_row_timing(plan.sender, schedule_offset);
  if (!sender) {
    return fail(sender.error());
  }
  PhaseTransferTiming timing =
      detail::transfer_timing({sender->start_cycles, sender->end_cycles, sender->horizon_cycles});
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] == source) {
      return fail(ExchangeError::DuplicateTile());
    }
    auto state = tile(receivers[i]);
    if (!state) {
      return fail(state.error());
    }
    auto base = receive_row_timing(plan.receivers[i], 0);
    if (!base) {
      return fail(base.error());
    }
    auto window =
        scheduled_receive_window(*base, schedule_offset, words, (*state)->receive_stream());
    if (!window) {
      return fail(window.error());
    }
    detail::add_receiver_timing(timing,
                                {window->payload_start, window->payload_end, window->horizon});
  }
  return timing;
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) {
  if (fast_) {
    // The fast search records on the schedules what its own checks, under the rules of the
    // schedules' appends, have passed.
    static constexpr detail::ScheduleRecording recording{
        [](TileProgramSchedule& tile, const ScheduledSenderRow& message,
           std::uint32_t row_horizon) {
          tile.event_cycles_ = std::max(tile.event_cycles_, row_horizon);
          tile.senders_.push_back(message);
        },
        [](TileProgramSchedule& tile, std::span<const ReceiveEvent> events,
           std::optional<std::uint32_t> removed_teardown, const ReceiveStream& stream,
           std::uint32_t row_horizon) {
          auto& recorded = tile.receive_events_;
          if (removed_teardown) {
            const auto teardown =
                detail::last_teardown_at(recorded.begin(), recorded.end(), *removed_teardown);
            if (teardown != recorded.end()) {
              recorded.erase(teardown);
            }
          }
          recorded.insert(recorded.end(), events.begin(), events.end());
          tile.event_cycles_ = std::max(tile.event_cycles_, row_horizon);
          tile.receive_stream_ = stream;
        }};
    // After a passed check of this very transfer, the append takes over what it worked out.
    auto probed = fast_->index.append_probed_transfer(
        recording, tile_states_, source, reserved_tiles, receivers, plan, schedule_offset, words);
    if (!probed) {
      return fail(probed.error());
    }
    if (*probed) {
      return std::move(**probed);
    }
    auto timing = transfer_timing_at(source, receivers, plan, schedule_offset, words);
    if (!timing) {
      return timing;
    }
    if (auto r = fast_->index.append_transfer_at(recording, tile_states_, timing->sender_horizon,
                                                 source, reserved_tiles, receivers, plan,
                                                 schedule_offset, words);
        !r) {
      return fail(r.error());
    }
    return timing;
  }
  auto timing = transfer_timing_at(source, receivers, plan, schedule_offset, words);
  if (!timing) {
    return timing;
  }
  // Every affected tile is updated on a copy; the copies replace the schedules only when every
  // step, and every affected program build, has succeeded.
  std::vector<std::pair<std::uint16_t, TileProgramSchedule>> work;
  work.reserve(1 + reserved_tiles.size() + receivers.size());
  work.emplace_back(source, tile_states_[source]);
  if (auto r = work.back().second.append_sender_at(plan.sender, schedule_offset); !r) {
    return fail(r.error());
  }
  for (std::size_t i = 0; i < reserved_tiles.size(); ++i) {
    if (auto r =
            detail::check_reserved_tile(i, source, reserved_tiles, receivers, tile_states_.size());
        !r) {
      return fail(r.error());
    }
    if (auto r = detail::check_reservation(tile_states_[reserved_tiles[i]].event_cycles(),
                                           schedule_offset);
        !r) {
      return fail(r.error());
    }
    work.emplace_back(reserved_tiles[i], tile_states_[reserved_tiles[i]]);
    work.back().second.reserve(schedule_offset, timing->sender_horizon);
  }
  const std::size_t first_receiver = work.size();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto r = detail::check_receiver_tile(i, source, reserved_tiles, receivers); !r) {
      return fail(r.error());
    }
    work.emplace_back(receivers[i], tile_states_[receivers[i]]);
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
    if (auto program = work[i].second.finish(); !program) {
      return fail(program.error());
    }
  }
  for (auto& [index, schedule] : work) {
    tile_states_[index] = std::move(schedule);
  }
  return timing;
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
    if (state.event_cycles() == 0) {
      continue;
    }
    // The fast search keeps every tile's contents in order already.
    auto program = fast_ ? fast_->index.program(static_cast<std::uint16_t>(t), state.event_cycles())
                         : state.finish();
    if (!program) {
      return fail(program.error());
    }
    if (auto valid = validate_tile_program(static_cast<std::uint32_t>(t), state, *program);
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
