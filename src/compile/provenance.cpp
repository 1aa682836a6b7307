// Where every word of a compiled phase comes from: each program decoded and walked cycle by
// cycle, its sends matched to the sender payloads on the tile and its receive controls to the
// receive windows there. Emission is not touched: the origins are read back from the words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "placement.hpp"
#include "schedule/receive_window.hpp"
#include "timing/row_timing_into.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {

std::string_view to_string(WordRole role) {
  switch (role) {
    case WordRole::Send:
      return "send";
    case WordRole::SendWithControl:
      return "send_control";
    case WordRole::ReceiveControl:
      return "receive_control";
    case WordRole::Delay:
      return "delay";
    case WordRole::Sync:
      return "sync";
    case WordRole::Return:
      return "return";
  }
  return "delay";
}

namespace detail {
namespace {

// An inclusive cycle interval of one transfer on one tile.
struct Span {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::size_t transfer = 0;
};

// The latest span (by first cycle) holding `cycle`; `reach[i]` is the largest `last` of spans
// 0..i, so the walk back stops as soon as no earlier span can reach the cycle.
std::optional<std::size_t> find(const std::vector<Span>& spans,
                                const std::vector<std::uint32_t>& reach, std::uint32_t cycle) {
  auto it = std::upper_bound(spans.begin(), spans.end(), cycle,
                             [](std::uint32_t c, const Span& s) { return c < s.first; });
  for (auto i = static_cast<std::size_t>(it - spans.begin()); i > 0; --i) {
    if (reach[i - 1] < cycle) {
      break;
    }
    if (spans[i - 1].last >= cycle) {
      return spans[i - 1].transfer;
    }
  }
  return std::nullopt;
}

// Sorts the spans by first cycle (ties by transfer placement order kept) and fills their reach.
std::vector<std::uint32_t> prepare(std::vector<Span>& spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<std::uint32_t> reach(spans.size());
  std::uint32_t most = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    most = std::max(most, spans[i].last);
    reach[i] = most;
  }
  return reach;
}

}  // namespace

CompileResult<PlacedReceiveWindows> placed_receive_windows(const TransferTable& transfers,
                                                           const PhasePlans& planned,
                                                           const PlacementTable& placements) {
  PlacedReceiveWindows out;
  out.first.reserve(transfers.size() + 1);
  std::size_t receives = 0;
  for (const TransferView t : transfers) {
    out.first.push_back(receives);
    receives += t.receivers.size();
  }
  out.first.push_back(receives);
  out.busy.reserve(receives);
  out.control_begin.reserve(receives + 1);
  out.controls.reserve(receives * 4);
  // Both buffers are used again for every receive.
  ReceiveRowTiming base;
  ScheduledReceiverWindow window;
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const TransferView& t = transfers[k];
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      out.control_begin.push_back(out.controls.size());
      if (r >= planned[k].plan.receivers.size()) {
        out.busy.push_back(BusyInterval{});
        continue;
      }
      if (auto made = receive_row_timing_into(planned[k].plan.receivers[r], 0, base); !made) {
        return std::unexpected(transfer_error(transfers, k, made.error()));
      }
      if (auto made = scheduled_receive_window_into(base, placements.offset(k), t.words,
                                                    std::nullopt, window);
          !made) {
        return std::unexpected(transfer_error(transfers, k, made.error()));
      }
      out.busy.push_back(receive_busy_interval(window));
      for (const ReceiveEvent& event : window.events) {
        out.controls.push_back(event.cycles);
      }
    }
  }
  out.control_begin.push_back(out.controls.size());
  return out;
}

CompileResult<std::vector<std::vector<WordOrigin>>> phase_provenance(
    const TransferTable& transfers, const PlacedReceiveWindows& windows,
    const PlacementTable& placements, const PhasePrograms& programs) {
  const std::size_t tiles = programs.programs.size();
  const auto phase_error = [](const ExchangeError& error) {
    return std::unexpected(
        CompileError{std::nullopt, std::nullopt, error, std::nullopt, std::nullopt, std::nullopt});
  };
  std::vector<std::vector<Span>> sends(tiles), receives(tiles);
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const TransferView& t = transfers[k];
    const TimingView placed = placements.timing(k);
    if (t.source < tiles && placed.payload_end > placed.payload_start) {
      sends[t.source].push_back({placed.payload_start, placed.payload_end - 1, k});
    }
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      const auto controls = windows.controls_of(k, r);
      if (t.receivers[r] >= tiles || controls.empty()) {
        continue;
      }
      receives[t.receivers[r]].push_back({controls.front(), controls.back(), k});
    }
  }

  std::vector<std::vector<WordOrigin>> out(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto& program = programs.programs[tile];
    if (!program) {
      continue;
    }
    auto decoded = diagnose_plan_program(*program, std::nullopt);
    if (!decoded) {
      return phase_error(decoded.error());
    }
    const std::vector<std::uint32_t> send_reach = prepare(sends[tile]);
    const std::vector<std::uint32_t> receive_reach = prepare(receives[tile]);
    std::vector<WordOrigin>& origins = out[tile];
    origins.assign(program->size(), WordOrigin{});
    // Delays take the transfer of the next word: walk backwards, carrying it.
    std::optional<std::size_t> next;
    const auto& instructions = decoded->instructions;
    for (std::size_t i = instructions.size(); i-- > 0;) {
      const DecodedPlanInstruction& instruction = instructions[i];
      WordOrigin origin;
      if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
        origin.role = send->controls.empty() ? WordRole::Send : WordRole::SendWithControl;
        origin.transfer = find(sends[tile], send_reach, instruction.start_cycle);
        if (!origin.transfer && !send->controls.empty()) {
          // A send outside every payload on the tile only carries its controls (they take
          // effect one cycle after it issues): it belongs to the receive they set up.
          origin.transfer = find(receives[tile], receive_reach, instruction.start_cycle + 1);
        }
      } else if (std::holds_alternative<IncomingControl>(instruction.operation.value)) {
        // A DELAY PIC/XPIC control takes effect at the end of its delay.
        origin.role = WordRole::ReceiveControl;
        origin.transfer = find(receives[tile], receive_reach, instruction.end_cycle);
      } else if (std::holds_alternative<PlanOperation::Delay>(instruction.operation.value)) {
        origin.role = WordRole::Delay;
        origin.transfer = next;
      } else if (std::holds_alternative<PlanOperation::Sync>(instruction.operation.value)) {
        origin.role = WordRole::Sync;
      } else if (std::holds_alternative<PlanOperation::Return>(instruction.operation.value)) {
        origin.role = WordRole::Return;
      } else {
        return phase_error(
            ExchangeError::Schedule(ScheduleReason::UnknownEncodedExchangeInstruction));
      }
      next = origin.transfer;
      const std::size_t end =
          i + 1 < instructions.size() ? instructions[i + 1].word_offset : program->size();
      for (std::size_t w = instruction.word_offset; w < end && w < origins.size(); ++w) {
        origins[w] = origin;
      }
    }
  }
  return out;
}

}  // namespace detail
}  // namespace vantor::exchange
