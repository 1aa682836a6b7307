// Row timings moved later by a number of cycles: what the row analyses must return for a row
// placed that much later.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::fixtures {

// `timing` with every event, control cycle and the horizon `by` cycles later.
inline ReceiveRowTiming shifted(ReceiveRowTiming timing, std::uint32_t by) {
  for (ReceiveEvent& event : timing.events) {
    event.cycles += by;
  }
  for (auto* value : {&timing.neutral_cycles, &timing.source_cycles, &timing.format_start_cycles,
                      &timing.format_end_cycles, &timing.pointer_cycles}) {
    if (*value) {
      **value += by;
    }
  }
  timing.horizon_cycles += by;
  return timing;
}

// `timing` with its payload interval and horizon `by` cycles later.
inline SenderRowTiming shifted(const SenderRowTiming& timing, std::uint32_t by) {
  return {timing.start_cycles + by, timing.end_cycles + by, timing.horizon_cycles + by};
}

}  // namespace vantor::exchange::fixtures
