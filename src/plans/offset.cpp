// Offsetting plan rows in time and finalizing preliminary point-to-point receiver rows.
#include <algorithm>
#include <cstddef>

#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

namespace {
// Cycles occupied by the longest DELAY word.
constexpr std::uint32_t MAX_DELAY_CYCLES = layout::delay::cycles.mask() + 1;
static_assert(MAX_DELAY_CYCLES == 524288);
// The mux value field of the word that finalization patches (bits 0..12).
constexpr layout::Field SOURCE_TILE_FIELD = layout::delay_xpic::value;
}  // namespace

Result<void> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) {
    return {};
  }
  if (row[0] != ROW_ENTRY_SYNC_INSTRUCTION) {
    return fail(ExchangeError::Schedule(ScheduleReason::PlanOffsetEntry));
  }
  const auto return_word = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (return_word == row.end()) {
    return fail(ExchangeError::Schedule(ScheduleReason::PlanOffsetReturn));
  }
  const std::size_t end = static_cast<std::size_t>(return_word - row.begin());
  const std::size_t available = row.size() - (end + 1);
  const std::size_t delay_count =
      cycles / MAX_DELAY_CYCLES + (cycles % MAX_DELAY_CYCLES != 0 ? 1 : 0);
  if (delay_count > available) {
    return fail(ExchangeError::PlanOffsetRange(
        cycles, static_cast<std::uint32_t>(available) * MAX_DELAY_CYCLES));
  }
  // Words 1..end (the return included) move up to make room for the delays.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end + delay_count) + 1);
  std::uint32_t remaining = cycles;
  for (std::size_t i = 1; i <= delay_count; ++i) {
    const std::uint32_t chunk = std::min(remaining, MAX_DELAY_CYCLES);
    row[i] = delay(chunk - 1);
    remaining -= chunk;
  }
  return {};
}

Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= row.size() - 1 || !SOURCE_TILE_FIELD.fits(source_physical)) {
    return fail(ExchangeError::Schedule(ScheduleReason::PointReceiverPatchIndex));
  }
  Row executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = SOURCE_TILE_FIELD.set(executable[patch_index], source_physical);
  return executable;
}

}  // namespace vantor::exchange
