// The receive-row analysis written into a caller's object, whose event buffer is used again.
#pragma once

#include <cstdint>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

// receive_row_timing(row, schedule_offset), written into `timing` (left unspecified on failure).
Result<void> receive_row_timing_into(const Row& row, std::uint32_t schedule_offset,
                                     ReceiveRowTiming& timing);

}  // namespace vantor::exchange::detail
