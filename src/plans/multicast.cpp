// The multicast plan: one sender, one or more receivers, delayed by a schedule offset.
#include <algorithm>
#include <string>
#include <vector>

#include "log/emit.hpp"
#include "plans/rows.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

namespace {
// Start and receive cycles must fit the 12-bit delay of the receiver's selecting DELAY XPIC.
constexpr std::int64_t MAX_MULTICAST_CYCLE = 4095;
// Word address of the incoming pointer until the receiver's address is patched in (0x50000).
constexpr std::uint32_t PLACEHOLDER_POINTER_WORD = 0x14000;

std::string receiver_list(std::span<const std::uint16_t> receivers) {
  std::string text = "[";
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (i != 0) {
      text += ", ";
    }
    text += std::to_string(receivers[i]);
  }
  text += ']';
  return text;
}
}  // namespace

namespace {

// True when every receiver is a tile below `tiles`, none is the sender and none repeats.
bool distinct_receivers(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                        std::size_t tiles) {
  constexpr std::size_t FEW = 32;  // below this, comparing pairs beats marking every tile
  if (receivers.size() < FEW) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] >= tiles || receivers[i] == sender ||
          std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i),
                    receivers[i]) != receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
        return false;
      }
    }
    return true;
  }
  std::vector<bool> seen(tiles, false);
  seen[sender] = true;
  for (const std::uint16_t receiver : receivers) {
    if (receiver >= tiles || seen[receiver]) {
      return false;
    }
    seen[receiver] = true;
  }
  return true;
}

}  // namespace

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count,
                                          std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) {
    return fail(valid.error());
  }
  auto source = physical(sender_logical);
  if (!source) {
    return fail(source.error());
  }
  const std::uint32_t source_physical = *source;
  if (receiver_logical.empty()) {
    return fail(ExchangeError::ReceiverSet());
  }
  if (!distinct_receivers(sender_logical, receiver_logical, tile_count())) {
    return fail(ExchangeError::ReceiverSet());
  }
  // The selecting word names the sender in a 13-bit mux value; a wider number would make the
  // receivers listen to another tile.
  if (!layout::delay_xpic::value.fits(source_physical)) {
    return fail(ExchangeError::Schedule(ScheduleReason::MulticastSourceTile));
  }

  // Each receiver's mux time, worked out once (a buffer per thread, so planning allocates no
  // more than the plan itself).
  thread_local std::vector<std::int32_t> mux_times;
  mux_times.clear();
  for (const std::uint16_t receiver : receiver_logical) {
    mux_times.push_back(time_to_mux(source_physical, logical_to_physical_[receiver]));
  }
  const std::int32_t minimum_mux = *std::min_element(mux_times.begin(), mux_times.end());
  const std::int64_t natural_start = std::max<std::int64_t>(-std::int64_t{minimum_mux}, 0);
  const std::int64_t start_cycle = natural_start + schedule_offset;
  if (start_cycle > MAX_MULTICAST_CYCLE) {
    return fail(ExchangeError::Schedule(ScheduleReason::MulticastStartCycle));
  }
  const std::uint32_t send_direction =
      receiver_logical.size() == 1
          ? direction(source_physical, logical_to_physical_[receiver_logical[0]])
          : layout::send_control::BOTH_DIRECTIONS;

  std::vector<Row> receivers;
  receivers.reserve(receiver_logical.size());
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint32_t receiver_physical = logical_to_physical_[receiver_logical[i]];
    const std::int64_t receive_cycle = start_cycle + mux_times[i];
    if (receive_cycle < 0 || receive_cycle > MAX_MULTICAST_CYCLE) {
      return fail(ExchangeError::Schedule(ScheduleReason::MulticastReceiveCycle));
    }
    const auto pointer_delay =
        plan_rows::pointer_delay(count, plan_rows::receiver_phase(receiver_physical));
    if (!pointer_delay) {
      return fail(ExchangeError::Schedule(ScheduleReason::ReceiverPhase));
    }
    plan_rows::RowWriter row;
    row.push(ROW_ENTRY_SYNC_INSTRUCTION);
    row.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle),
                        layout::delay_xpic::ORDINARY_SELECTOR, source_physical));
    plan_rows::append_receiver_tail(row, count, *pointer_delay, PLACEHOLDER_POINTER_WORD);
    receivers.push_back(row.row());
  }

  auto sender_row =
      plan_rows::sender_row(static_cast<std::int32_t>(start_cycle) - 1, count, send_direction);
  if (!sender_row) {
    return fail(sender_row.error());
  }

  if (log::event_enabled(log::TARGET)) {
    log::detail::emit(log::TARGET, "assembled multicast exchange",
                      {{"sender_logical", std::to_string(sender_logical)},
                       {"receiver_logical", receiver_list(receiver_logical)},
                       {"count", std::to_string(count)},
                       {"schedule_offset", std::to_string(schedule_offset)}});
  }
  Result<MulticastPlan> plan{std::in_place};  // built in place: the rows are not copied again
  plan->sender = *sender_row;
  plan->receivers = std::move(receivers);
  return plan;
}

}  // namespace vantor::exchange
