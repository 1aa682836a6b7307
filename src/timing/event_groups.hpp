// Groups of receive events that fall on one cycle, shared by the emitters.
#pragma once

#include <cstddef>
#include <span>

#include "vantor/exchange/receive_event.hpp"

namespace vantor::exchange::detail {

// The run of events from `cursor` (< events.size()) whose cycles equal those of events[cursor].
// Validated streams hold at most two per cycle, so the scan is short; it never leaves the span.
inline std::span<const ReceiveEvent> event_group(std::span<const ReceiveEvent> events,
                                                 std::size_t cursor) {
  std::size_t end = cursor + 1;
  while (end < events.size() && events[end].cycles == events[cursor].cycles) {
    ++end;
  }
  return events.subspan(cursor, end - cursor);
}

}  // namespace vantor::exchange::detail
