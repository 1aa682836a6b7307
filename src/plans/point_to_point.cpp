// The point-to-point plan: one sender, one receiver, timed against a fixed receive cycle.
#include "log/emit.hpp"
#include "plans/rows.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

namespace {
// The receiver's mux selects the sender this many cycles after its entry sync; the sender
// waits so that its first word reaches the mux exactly then.
constexpr std::uint32_t POINT_RECEIVE_CYCLE = 112;
// The largest DELAY operand; the sender waits at most this many cycles plus one.
constexpr std::int32_t MAX_SENDER_DELAY = 524287;
// Word 0 of the preliminary receiver row: the selecting word (index 1 without word 0) takes
// the sender's physical tile.
constexpr std::uint32_t POINT_PATCH_INDEX = 1;
}  // namespace

Result<MulticastPlan> Topology::point_to_point(std::uint16_t sender_logical,
                                               std::uint16_t receiver_logical,
                                               std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) {
    return fail(valid.error());
  }
  if (sender_logical == receiver_logical) {
    return fail(ExchangeError::DuplicateTile());
  }
  auto sender = physical(sender_logical);
  if (!sender) {
    return fail(sender.error());
  }
  auto receiver = physical(receiver_logical);
  if (!receiver) {
    return fail(receiver.error());
  }
  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  const std::int32_t sender_delay = static_cast<std::int32_t>(POINT_RECEIVE_CYCLE) - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > MAX_SENDER_DELAY) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderDelay));
  }
  const auto pointer_delay = plan_rows::pointer_delay(count, plan_rows::receiver_phase(*receiver));
  if (!pointer_delay) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiverPhase));
  }

  auto sender_row = plan_rows::sender_row(sender_delay, count, send_direction);
  if (!sender_row) {
    return fail(sender_row.error());
  }
  plan_rows::RowWriter receiver_row;
  receiver_row.push(POINT_PATCH_INDEX);
  receiver_row.push(ROW_ENTRY_SYNC_INSTRUCTION);
  receiver_row.push(delay_xpic(POINT_RECEIVE_CYCLE, layout::delay_xpic::ORDINARY_SELECTOR, 0));
  plan_rows::append_receiver_tail(receiver_row, count, *pointer_delay, 0);

  if (log::event_enabled(log::TARGET)) {
    log::detail::emit(log::TARGET, "assembled point-to-point exchange",
                      {{"sender_logical", sender_logical},
                       {"receiver_logical", receiver_logical},
                       {"count", count}});
  }
  return MulticastPlan{*sender_row, {receiver_row.row()}};
}

}  // namespace vantor::exchange
