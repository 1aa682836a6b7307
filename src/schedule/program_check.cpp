// Checks that an encoded tile program does exactly what its schedule says: same horizon, only
// exchange instructions, the scheduled incoming controls at their cycles, and sends that tile
// the scheduled message intervals.
#include "schedule/program_check.hpp"

#include <algorithm>
#include <vector>

#include "log/emit.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange::detail {

namespace {

// One instruction that sends data, with its interval on the timeline.
struct ActualSend {
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

bool control_order(const TimedControl& a, const TimedControl& b) {
  return std::pair(a.cycle, control_key(a.control)) < std::pair(b.cycle, control_key(b.control));
}

std::string entry_form(std::span<const TimedControl> list, std::size_t index) {
  return index < list.size() ? "Some(" + to_string(list[index]) + ")" : "None";
}

std::string window_form(std::span<const TimedControl> list, std::size_t start, std::size_t end) {
  std::string out = "[";
  for (std::size_t i = start; i < std::min(end, list.size()); ++i) {
    out += (i == start ? "" : ", ") + to_string(list[i]);
  }
  return out + "]";
}

// Writes the neighbourhood of the first difference between the two sorted control lists.
void log_control_mismatch(std::uint32_t tile, std::span<const TimedControl> actual,
                          std::span<const TimedControl> expected) {
  if (!log::event_enabled(log::DIAGNOSTIC_TARGET)) {
    return;
  }
  const auto [differs, unused] =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto first = static_cast<std::size_t>(differs - actual.begin());
  const std::size_t start = first < 3 ? 0 : first - 3;
  const std::size_t end = std::min(first + 4, std::max(actual.size(), expected.size()));
  log::detail::emit(log::DIAGNOSTIC_TARGET,
                    "encoded incoming controls differ from the phase schedule",
                    {
                        {"tile", std::to_string(tile)},
                        {"first_mismatch", std::to_string(first)},
                        {"actual_len", std::to_string(actual.size())},
                        {"expected_len", std::to_string(expected.size())},
                        {"actual", entry_form(actual, first)},
                        {"expected", entry_form(expected, first)},
                        {"actual_window", window_form(actual, start, end)},
                        {"expected_window", window_form(expected, start, end)},
                    });
}

// The control a receive event sets: the mux value of a DELAY XPIC word, or the pointer or
// format value of a DELAY PIC word.
IncomingControl event_control(const ReceiveEvent& event) {
  if (is_xpic(event.kind)) {
    return {IncomingControlStream::Xpic, layout::delay_xpic::control.get(event.instruction)};
  }
  return {IncomingControlStream::Pic, layout::delay_pic::control.get(event.instruction)};
}

// Every scheduled message must be filled by back-to-back sends from its first to its last
// cycle, and every send must belong to a message.
Result<void> check_sends(std::span<const ActualSend> sends,
                         std::span<const ScheduledSenderRow> senders) {
  // Sends follow one another on the timeline, so their starts and ends both increase.
  std::vector<bool> covered(sends.size(), false);
  for (const ScheduledSenderRow& row : senders) {
    auto it = std::partition_point(sends.begin(), sends.end(), [&](const ActualSend& s) {
      return s.end_cycle <= row.start_cycles;
    });
    if (it == sends.end() || it->start_cycle >= row.end_cycles ||
        it->start_cycle != row.start_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::EncodedSenderIntervalMismatch));
    }
    std::uint32_t reached = row.start_cycles;
    for (; it != sends.end() && it->start_cycle < row.end_cycles; ++it) {
      if (it->start_cycle != reached) {
        return fail(ExchangeError::Schedule(ScheduleReason::EncodedSenderIntervalMismatch));
      }
      reached = it->end_cycle;
      covered[static_cast<std::size_t>(it - sends.begin())] = true;
    }
    if (reached != row.end_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::EncodedSenderIntervalMismatch));
    }
  }
  // A send overlapping a message lies inside it once the message is tiled exactly; the
  // others lie outside every message.
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) {
    return fail(ExchangeError::Schedule(ScheduleReason::UnexpectedEncodedOutgoingInterval));
  }
  return {};
}

}  // namespace

std::string to_string(const TimedControl& entry) {
  return "(" + std::to_string(entry.cycle) + ", " + vantor::exchange::to_string(entry.control) +
         ")";
}

Result<PlanProgramDiagnostic> check_tile_program(std::uint32_t tile,
                                                 const ProgramExpectation& expected,
                                                 std::span<const std::uint32_t> words) {
  Result<PlanProgramDiagnostic> diagnostic = diagnose_plan_program(words, std::nullopt);
  if (!diagnostic) {
    return diagnostic;
  }
  if (diagnostic->event_cycles != expected.event_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::EncodedTileHorizonMismatch));
  }
  for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
    if (std::holds_alternative<PlanOperation::Unknown>(instruction.operation.value)) {
      return fail(ExchangeError::Schedule(ScheduleReason::UnknownEncodedExchangeInstruction));
    }
  }

  std::vector<TimedControl> actual_controls;
  std::vector<ActualSend> sends;
  for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation.value)) {
      // A timed control takes effect when its delay has elapsed.
      actual_controls.push_back({instruction.end_cycle, *control});
    } else if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
      // Controls carried by a send take effect one cycle after it issues; a send always
      // advances, so start_cycle + 1 <= end_cycle does not overflow.
      for (const IncomingControl& carried : send->controls) {
        actual_controls.push_back({instruction.start_cycle + 1, carried});
      }
      // A SENDPICP with send control 0 only carries controls.
      if (send->send_control != std::optional<std::uint8_t>(0)) {
        sends.push_back({instruction.start_cycle, instruction.end_cycle});
      }
    }
  }

  std::vector<TimedControl> expected_controls;
  expected_controls.reserve(expected.receive_events.size());
  for (const ReceiveEvent& event : expected.receive_events) {
    expected_controls.push_back({event.cycles, event_control(event)});
  }
  std::sort(actual_controls.begin(), actual_controls.end(), control_order);
  std::sort(expected_controls.begin(), expected_controls.end(), control_order);
  if (actual_controls != expected_controls) {
    log_control_mismatch(tile, actual_controls, expected_controls);
    return fail(ExchangeError::Schedule(ScheduleReason::EncodedIncomingControlMismatch));
  }

  if (Result<void> checked = check_sends(sends, expected.senders); !checked) {
    return fail(checked.error());
  }
  return diagnostic;
}

}  // namespace vantor::exchange::detail
