// Checks a decoded tile program against the receive controls, sender intervals and horizon of
// the schedule it was built from. Internal: the public entry is validate_tile_program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

// What a program is checked against: the schedule's horizon, receive events and messages.
struct ProgramExpectation {
  std::uint32_t event_cycles = 0;
  std::span<const ReceiveEvent> receive_events;
  std::span<const ScheduledSenderRow> senders;
};

// The diagnostic of `words` when they match `expected`; otherwise the first failed check
// ("encoded tile horizon mismatch", ...). A control mismatch is logged with `tile`.
Result<PlanProgramDiagnostic> check_tile_program(std::uint32_t tile,
                                                 const ProgramExpectation& expected,
                                                 std::span<const std::uint32_t> words);

// A timed control: the cycle at which it takes effect and the control.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;
  friend bool operator==(const TimedControl&, const TimedControl&) = default;
};

// `(14, IncomingControl { stream: Pic, value: 81992 })`.
std::string to_string(const TimedControl& entry);

}  // namespace vantor::exchange::detail
