// Receive windows written into a caller's object, whose event buffer is used again.
#pragma once

#include <cstdint>
#include <optional>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange::detail {

// scheduled_receive_window(...), written into `window` (left unspecified on failure).
Result<void> scheduled_receive_window_into(const ReceiveRowTiming& base,
                                           std::uint32_t schedule_offset,
                                           std::uint32_t received_words,
                                           const std::optional<ReceiveStream>& previous,
                                           ScheduledReceiverWindow& window);

}  // namespace vantor::exchange::detail
