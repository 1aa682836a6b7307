// The compact placement table (fixed-size rows per transfer, per-receiver cycles in shared
// arrays) and the early finish of a placed phase.
#include <algorithm>

#include "compile/placement.hpp"

namespace vantor::exchange::detail {

// The receiver spans point into the vectors of `timing`, so the view must not outlive it or be
// used after those vectors reallocate.
TimingView view_of(const PhaseTransferTiming& timing) {
  return TimingView{timing.payload_start,
                    timing.payload_end,
                    timing.sender_horizon,
                    timing.receiver_payload_starts,
                    timing.receiver_payload_ends,
                    timing.receiver_horizons,
                    timing.horizon};
}

// With `causes` false, `causes_` stays empty, and `set_cause` and `cause` take that emptiness as
// the sign that causes are not kept.
PlacementTable::PlacementTable(const TransferTable& transfers, bool causes)
    : rows_(transfers.size()), causes_(causes ? transfers.size() : 0) {
  first_.reserve(transfers.size() + 1);
  std::size_t receivers = 0;
  for (const TransferView t : transfers) {
    first_.push_back(receivers);
    receivers += t.receivers.size();
  }
  // One extra entry closes the last transfer's range: receiver counts 2, 0 and 3 give `first_` =
  // 0, 2, 2, 5.
  first_.push_back(receivers);
  receiver_starts_.assign(receivers, 0);
  receiver_ends_.assign(receivers, 0);
  receiver_horizons_.assign(receivers, 0);
}

void PlacementTable::set(std::size_t i, std::uint32_t offset, const PhaseTransferTiming& timing,
                         const PlacementCause& cause) {
  Row& row = rows_[i];
  row.offset = offset;
  row.payload_start = timing.payload_start;
  row.payload_end = timing.payload_end;
  row.sender_horizon = timing.sender_horizon;
  row.horizon = timing.horizon;
  const std::size_t first = first_[i];
  const std::size_t count = receivers(i);
  // Writes exactly `count` slots, so a longer vector is cut before it reaches the next transfer's
  // slots and a shorter one leaves no values of an earlier `set` behind: with `count` 3, {7, 9} is
  // stored as 7, 9, 0.
  const auto copy = [&](const std::vector<std::uint32_t>& from, std::vector<std::uint32_t>& to) {
    const std::size_t n = std::min(count, from.size());
    std::copy_n(from.begin(), n, to.begin() + static_cast<std::ptrdiff_t>(first));
    std::fill_n(to.begin() + static_cast<std::ptrdiff_t>(first + n), count - n, 0U);
  };
  copy(timing.receiver_payload_starts, receiver_starts_);
  copy(timing.receiver_payload_ends, receiver_ends_);
  copy(timing.receiver_horizons, receiver_horizons_);
  set_cause(i, cause);
}

void PlacementTable::set_cause(std::size_t i, const PlacementCause& cause) {
  if (causes_.empty()) {
    return;
  }
  Cause& row = causes_[i];
  row.rule = cause.rule;
  // Tile 0 is a valid tile, so a separate flag tells it from a missing one; the transfer below
  // uses the `NO_TRANSFER` marker instead.
  row.has_tile = cause.tile.has_value();
  row.tile = cause.tile.value_or(0);
  row.transfer = cause.transfer ? static_cast<std::uint64_t>(*cause.transfer) : NO_TRANSFER;
  row.until = cause.until;
}

// The scalars are copies but the receiver cycles are spans into the shared arrays, so a later
// `set` of the same transfer shows through only in the spans, and `release` ends their use.
TimingView PlacementTable::timing(std::size_t i) const {
  const Row& row = rows_[i];
  const std::size_t first = first_[i];
  const std::size_t count = receivers(i);
  return TimingView{row.payload_start,
                    row.payload_end,
                    row.sender_horizon,
                    std::span(receiver_starts_).subspan(first, count),
                    std::span(receiver_ends_).subspan(first, count),
                    std::span(receiver_horizons_).subspan(first, count),
                    row.horizon};
}

// Without kept causes this returns the default cause, which a caller cannot tell from a stored
// default.
PlacementCause PlacementTable::cause(std::size_t i) const {
  if (causes_.empty()) {
    return PlacementCause{};
  }
  const Cause& row = causes_[i];
  PlacementCause cause{row.rule, std::nullopt, std::nullopt, row.until};
  if (row.has_tile) {
    cause.tile = row.tile;
  }
  if (row.transfer != NO_TRANSFER) {
    cause.transfer = static_cast<std::size_t>(row.transfer);
  }
  return cause;
}

// Copies the receiver cycles into vectors of their own, so the result stays valid after the table
// is gone.
TransferPlacement PlacementTable::placement(std::size_t i) const {
  const TimingView t = timing(i);
  return TransferPlacement{
      rows_[i].offset,
      PhaseTransferTiming{t.payload_start,
                          t.payload_end,
                          t.sender_horizon,
                          {t.receiver_payload_starts.begin(), t.receiver_payload_starts.end()},
                          {t.receiver_payload_ends.begin(), t.receiver_payload_ends.end()},
                          {t.receiver_horizons.begin(), t.receiver_horizons.end()},
                          t.horizon},
      cause(i)};
}

// Callable only on an rvalue, since the table is left empty; rows and copies exist side by side
// until the loop ends.
std::vector<TransferPlacement> PlacementTable::release() && {
  std::vector<TransferPlacement> out;
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    out.push_back(placement(i));
  }
  *this = PlacementTable();
  return out;
}

void finish_now(PlacedPhase& phase, bool placements) {
  // Programs already finished are kept, so a repeated call does not finish the moved-from builder
  // again.
  if (!phase.programs) {
    PhaseProgramBuilder builder = std::move(phase.builder);
    phase.programs = std::move(builder).finish();
  }
  // Swapping with an empty temporary gives the memory back, which `clear` would not.
  std::vector<std::uint32_t>().swap(phase.waiting_on);
  std::vector<std::size_t>().swap(phase.newly_ready);
  std::vector<std::uint64_t>().swap(phase.receive_left);
  std::vector<char>().swap(phase.placed);
  std::vector<char>().swap(phase.probed);
  if (!placements) {
    phase.placements = PlacementTable();
  }
}

// Takes the result out of the phase, error included, so it is meant for one call per phase:
// afterwards both the programs and the builder are spent.
Result<PhasePrograms> finished_programs(PlacedPhase& phase) {
  finish_now(phase);
  Result<PhasePrograms> programs = std::move(*phase.programs);
  // Moving from the value leaves the optional engaged, so it is reset to show that no programs
  // remain.
  phase.programs.reset();
  return programs;
}

}  // namespace vantor::exchange::detail
