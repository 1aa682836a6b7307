// Placing transfers on many tiles at once: every tile's own earliest-offset rule is combined
// into a common fixed point, then the affected programs are built to make sure they encode.
#include "vantor/exchange/phase_builder.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "vantor/exchange/diagnostic.hpp"

namespace vantor::exchange {

namespace {

constexpr std::string_view kAlignment = "SENDPICP instruction alignment";

Result<void> check_row_count(std::span<const std::uint16_t> receivers, const MulticastPlan& plan) {
  if (receivers.size() != plan.receivers.size()) {
    return fail(ExchangeError::Schedule("receiver row count"));
  }
  return {};
}

bool contains(std::span<const std::uint16_t> tiles, std::uint16_t tile) {
  return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : tile_states_(tile_count) {}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count, PhaseSearch search)
    : tile_states_(tile_count),
      search_(search),
      index_(search == PhaseSearch::Fast ? tile_count : 0) {}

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
  if (search_ == PhaseSearch::Fast) {
    return index_.earliest_transfer_offset(tile_states_, source, reserved_tiles, receivers, plan,
                                           words, requested);
  }
  if (auto r = check_row_count(receivers, plan); !r) {
    return fail(r.error());
  }
  auto source_state = tile(source);
  if (!source_state) {
    return fail(source_state.error());
  }
  std::uint32_t offset = requested;
  for (;;) {
    // Each tile's rule only ever raises the offset; iterate until a whole pass agrees.
    std::uint32_t before = 0;
    do {
      before = offset;
      auto sender = (*source_state)->earliest_sender_offset(plan.sender, offset);
      if (!sender) {
        return fail(sender.error());
      }
      offset = *sender;
      for (std::uint16_t reserved : reserved_tiles) {
        auto state = tile(reserved);
        if (!state) {
          return fail(state.error());
        }
        offset = std::max(offset, (*state)->event_cycles());
      }
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        auto state = tile(receivers[i]);
        if (!state) {
          return fail(state.error());
        }
        auto receiver = (*state)->earliest_receiver_offset(plan.receivers[i], words, offset);
        if (!receiver) {
          return fail(receiver.error());
        }
        offset = *receiver;
      }
    } while (offset != before);

    auto encodable = transfer_is_encodable_at(source, receivers, plan, offset, words);
    if (encodable) {
      return offset;
    }
    if (encodable.error() != ExchangeError::Schedule(kAlignment)) {
      return fail(encodable.error());
    }
    // A SENDPICP could not start on an even word at this offset: probe the next cycle.
    if (offset == UINT32_MAX) {
      return fail(ExchangeError::Schedule("receive offset overflow"));
    }
    ++offset;
  }
}

Result<void> PhaseProgramBuilder::transfer_is_encodable_at(std::uint16_t source,
                                                           std::span<const std::uint16_t> receivers,
                                                           const MulticastPlan& plan,
                                                           std::uint32_t schedule_offset,
                                                           std::uint32_t words) const {
  if (search_ == PhaseSearch::Fast) {
    return index_.transfer_is_encodable_at(tile_states_, source, receivers, plan, schedule_offset,
                                           words);
  }
  if (auto r = check_row_count(receivers, plan); !r) {
    return r;
  }
  auto source_state = tile(source);
  if (!source_state) {
    return fail(source_state.error());
  }
  TileProgramSchedule sender = **source_state;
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
  if (auto r = check_row_count(receivers, plan); !r) {
    return fail(r.error());
  }
  if (auto state = tile(source); !state) {
    return fail(state.error());
  }
  auto sender = scheduled_sender_timing(plan.sender, schedule_offset);
  if (!sender) {
    return fail(sender.error());
  }
  PhaseTransferTiming timing;
  timing.payload_start = sender->payload_start;
  timing.payload_end = sender->payload_end;
  timing.sender_horizon = sender->horizon;
  timing.horizon = sender->horizon;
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
    timing.receiver_payload_starts.push_back(window->payload_start);
    timing.receiver_payload_ends.push_back(window->payload_end);
    timing.receiver_horizons.push_back(window->horizon);
    timing.horizon = std::max(timing.horizon, window->horizon);
  }
  return timing;
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) {
  if (search_ == PhaseSearch::Fast) {
    // After a passed check of this very transfer, the append takes over what it worked out.
    auto probed = index_.append_probed_transfer(tile_states_, source, reserved_tiles, receivers,
                                                plan, schedule_offset, words);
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
    if (auto r = index_.append_transfer_at(tile_states_, timing->sender_horizon, source,
                                           reserved_tiles, receivers, plan, schedule_offset, words);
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
  auto listed = [&](std::uint16_t t) {
    return std::any_of(work.begin(), work.end(),
                       [&](const auto& entry) { return entry.first == t; });
  };
  work.emplace_back(source, tile_states_[source]);
  if (auto r = work.back().second.append_sender_at(plan.sender, schedule_offset); !r) {
    return fail(r.error());
  }
  for (std::uint16_t reserved : reserved_tiles) {
    if (reserved == source || contains(receivers, reserved) || listed(reserved)) {
      return fail(ExchangeError::DuplicateTile());
    }
    auto state = tile(reserved);
    if (!state) {
      return fail(state.error());
    }
    work.emplace_back(reserved, **state);
    work.back().second.reserve_until(timing->sender_horizon);
  }
  const std::size_t first_receiver = work.size();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] == source || listed(receivers[i])) {
      return fail(ExchangeError::DuplicateTile());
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
    auto program = search_ == PhaseSearch::Fast
                       ? index_.program(static_cast<std::uint16_t>(t), state.event_cycles())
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

std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing) {
  return out << to_string(timing);
}

std::ostream& operator<<(std::ostream& out, const PhasePrograms& programs) {
  return out << to_string(programs);
}

}  // namespace vantor::exchange
