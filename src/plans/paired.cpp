// The paired 64-bit multicast plan: receivers in complete pairs, the early tile of each pair
// switching the shared mux, both tiles setting format and pointer.
#include <algorithm>
#include <vector>

#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

namespace lay = layout;

namespace {
// Paired transfers move at least one full packet.
constexpr std::uint32_t MIN_PAIRED_WORDS = 64;
// Send control of a transfer to two or more receiver pairs: wide items on both lanes.
constexpr std::uint8_t MULTI_PAIR_CONTROL = static_cast<std::uint8_t>(
    lay::send_control::BOTH_DIRECTIONS | lay::send_control::wide_items.place(1));
// This is the top of the range that set_sender_control accepts, so the value always passes its
// check.
static_assert(MULTI_PAIR_CONTROL == 7);
// Cycles from the source selection to the format start on the first row of the chip.
constexpr std::int64_t FORMAT_LEAD_CYCLES = 51;
// The pointer follows the format start by two cycles.
constexpr std::uint32_t POINTER_AFTER_FORMAT = 2;
// The row ends this many cycles after its last control.
constexpr std::int64_t PAIRED_TAIL_CYCLES = 7;
}  // namespace

// Rewrites the control field in every word that sends payload, working on a copy, so a failed call
// leaves the caller's row as it was. A control of 0 or above 7 is refused before anything is read.
Result<void> set_sender_control(Row& row, std::uint8_t send_control) {
  if (send_control < 1 || send_control > 7) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendControl));
  }
  Row updated = row;
  bool any = false;
  for (std::uint32_t& word : updated) {
    if (lay::send::form.is(word)) {
      word = lay::send::control.set(word, send_control);
      any = true;
    } else if (is_send_off(word)) {
      word = lay::send_off::control.set(word, send_control);
      any = true;
    } else if (is_send_control_pair(word) &&
               lay::send_control::direction.get(lay::send_pic_pair::control.get(word)) !=
                   lay::send_control::NO_DIRECTION) {
      // A pair whose control names no direction keeps that control and does not count as a sending
      // word.
      word = lay::send_pic_pair::control.set(word, send_control);
      any = true;
    }
  }
  // A row without a sending word is an error, so a caller can't take an untouched row for an
  // updated one.
  if (!any) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderPayload));
  }
  row = updated;
  return {};
}

// Compares the sender's time to the mux of this receiver with its time to the receiver's physical
// partner. The comparison is strict, so with equal times neither tile counts as early.
// paired_receiver_row makes the same test to choose which row switches the mux, and the two must
// stay in step.
Result<bool> Topology::paired_receiver_is_early(std::uint16_t receiver_logical,
                                                std::uint16_t sender_logical) const {
  auto receiver = physical(receiver_logical);
  if (!receiver) {
    return fail(receiver.error());
  }
  auto sender = physical(sender_logical);
  if (!sender) {
    return fail(sender.error());
  }
  return time_to_mux(*sender, *receiver) < time_to_mux(*sender, physical_pair_partner(*receiver));
}

// Builds one receiver's executable row by listing its controls at absolute cycles, sorting and
// checking them, then emitting them between the entry sync and the return. All receivers of one
// transfer must be given the same minimum_double_mux, or their rows are shifted by different
// amounts.
Result<Row> Topology::paired_receiver_row(std::uint16_t sender_logical,
                                          std::uint16_t receiver_logical, std::uint32_t count,
                                          std::int32_t minimum_double_mux) const {
  auto sender = physical(sender_logical);
  if (!sender) {
    return fail(sender.error());
  }
  auto receiver = physical(receiver_logical);
  if (!receiver) {
    return fail(receiver.error());
  }
  // The early tile's mux names the sender (or its pair tile) in a 13-bit value.
  if (!lay::delay_xpic::value.fits(*sender | PHYSICAL_PAIR_BIT)) {
    // The OR with the pair bit tests the larger of the two tile numbers that the mux may have to
    // name, so both fit once this passes.
    return fail(ExchangeError::Schedule(ScheduleReason::MulticastSourceTile));
  }
  // Moves the smallest mux time up to cycle 1 when it is below that. With a minimum of -3 the
  // shift is 4, so receivers at -3 and 10 select at cycles 1 and 14; with a minimum of 5 the shift
  // is 0.
  const std::int64_t epoch_shift = std::max<std::int64_t>(1 - std::int64_t{minimum_double_mux}, 0);
  const std::int64_t source_event = paired_time_to_mux(*sender, *receiver) + epoch_shift;
  // Can only fail when minimum_double_mux is larger than this receiver's own mux time, since a
  // true minimum puts the event at cycle 1 or later.
  if (source_event < 0) {
    return fail(ExchangeError::Schedule(ScheduleReason::PairedSourceTiming));
  }
  // Each physical row adds two cycles: a source event at 10 on row 3 gives 10 + 51 + 6 = 67, with
  // the pointer at 69.
  const std::int64_t format_start =
      source_event + FORMAT_LEAD_CYCLES + std::int64_t{physical_row(*receiver)} * 2;
  const std::int64_t last_cycle = std::max(source_event, format_start) + count;
  // The sums are 64-bit so that this check sees an overflow before at() narrows the cycles to 32
  // bits.
  if (last_cycle + PAIRED_TAIL_CYCLES > 0xffffffff) {
    return fail(ExchangeError::Schedule(ScheduleReason::PairedReceiveHorizonOverflow));
  }
  const auto at = [](std::int64_t cycles) { return static_cast<std::uint32_t>(cycles); };

  std::vector<ReceiveEvent> events;
  const bool early =
      time_to_mux(*sender, *receiver) < time_to_mux(*sender, physical_pair_partner(*receiver));
  if (early) {
    // Bit 1 of the early tile tells which tile of the sender's pair its mux listens to.
    const std::uint32_t source = *sender ^ (*receiver & PHYSICAL_PAIR_BIT);
    // With the pair bit clear in the receiver this names the sender itself, with it set the
    // sender's pair tile.
    events.push_back({at(source_event), delay_xpic(0, lay::delay_xpic::PAIRED_SELECTOR, source),
                      ReceiveEventKind::PairedSource});
    // The mux listens for exactly `count` cycles: selected at 10 with 64 words, it goes neutral at
    // 74.
    events.push_back({at(source_event + count),
                      delay_xpic(0, lay::delay_xpic::PAIRED_SELECTOR, TILE_MUX_EXCHANGE),
                      ReceiveEventKind::PairedNeutral});
  }
  events.push_back({at(format_start),
                    delay_pic(0, lay::delay_pic::FORMAT_SELECTOR, direction(*sender, *receiver)),
                    ReceiveEventKind::Format});
  // The pointer value 0 is a placeholder that patch_receiver_address fills in later.
  events.push_back({at(format_start) + POINTER_AFTER_FORMAT,
                    delay_pic(0, lay::delay_pic::POINTER_SELECTOR, 0), ReceiveEventKind::Pointer});
  events.push_back({at(format_start + count), delay_pic(0, lay::delay_pic::FORMAT_SELECTOR, 0),
                    ReceiveEventKind::Format});
  // Events were added by purpose, not by time. On row 0 with a source event at 10 and 64 words,
  // the early tile's cycles 10, 74, 61, 63, 125 become 10, 61, 63, 74, 125.
  std::stable_sort(events.begin(), events.end(), [](const ReceiveEvent& a, const ReceiveEvent& b) {
    return a.cycles < b.cycles;
  });
  // Some lengths make two controls meet. On row 7 with 65 words, the early tile's neutral
  // selection and its format start both fall 65 cycles after the source event, and the plan is
  // refused.
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i - 1].cycles == events[i].cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::PairedReceiveCoincidentControls));
    }
  }
  if (auto valid = validate_receive_events(events); !valid) {
    return fail(valid.error());
  }
  const std::uint32_t horizon = events.back().cycles + PAIRED_TAIL_CYCLES;

  std::vector<std::uint32_t> words = {ROW_ENTRY_SYNC_INSTRUCTION};
  std::uint32_t event_cycles = 0;
  if (auto emitted = append_receive_events(words, event_cycles, events, horizon, false); !emitted) {
    return fail(emitted.error());
  }
  words.push_back(RETURN_INSTRUCTION);
  Row row{};
  // The word list can outgrow the fixed-size row, so this has to come before the copy, which has
  // no bounds check.
  if (words.size() > row.size()) {
    return fail(ExchangeError::Schedule(ScheduleReason::PairedReceiveRowCapacity));
  }
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

// Checks the receiver set, takes the sender row from an ordinary multicast plan with offset 0,
// changes its send control, and replaces each receiver row with a paired one.
Result<MulticastPlan> Topology::paired_multicast(std::uint16_t sender_logical,
                                                 std::span<const std::uint16_t> receivers,
                                                 std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) {
    return fail(valid.error());
  }
  if (count < MIN_PAIRED_WORDS) {
    return fail(ExchangeError::Count(count));
  }
  if (receivers.empty() || receivers.size() % 2 != 0) {
    return fail(ExchangeError::ReceiverSet());
  }
  // Sorting a copy keeps the caller's order, which ties plan->receivers[i] to receivers[i].
  std::vector<std::uint16_t> sorted(receivers.begin(), receivers.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
      std::binary_search(sorted.begin(), sorted.end(), sender_logical)) {
    return fail(ExchangeError::ReceiverSet());
  }
  const auto listed = [&](std::uint16_t tile) {
    return std::binary_search(sorted.begin(), sorted.end(), tile);
  };
  auto sender_pair = paired_logical(sender_logical);
  if (!sender_pair) {
    return fail(ExchangeError::Tile(sender_logical));
  }
  if (listed(*sender_pair)) {
    return fail(ExchangeError::ReceiverSet());
  }
  // An even count alone does not prove complete pairs, so each receiver's partner must be in the
  // list too.
  for (const std::uint16_t receiver : receivers) {
    auto pair = paired_logical(receiver);
    if (!pair || !listed(*pair)) {
      return fail(ExchangeError::ReceiverSet());
    }
  }

  auto plan = multicast(sender_logical, receivers, count, 0);
  if (!plan) {
    return fail(plan.error());
  }
  const std::uint32_t sender_physical = logical_to_physical_[sender_logical];
  // For a single pair, the direction towards its first listed tile serves both tiles; with more
  // pairs the sender drives both directions.
  const std::uint8_t send_control =
      receivers.size() == 2 ? static_cast<std::uint8_t>(
                                  direction(sender_physical, logical_to_physical_[receivers[0]]) |
                                  lay::send_control::wide_items.place(1))
                            : MULTI_PAIR_CONTROL;
  if (auto controlled = set_sender_control(plan->sender, send_control); !controlled) {
    return fail(controlled.error());
  }
  // The minimum runs over all receivers before any row is built, because each row needs the same
  // epoch shift.
  std::int32_t minimum_double_mux =
      paired_time_to_mux(sender_physical, logical_to_physical_[receivers[0]]);
  for (const std::uint16_t receiver : receivers) {
    minimum_double_mux = std::min(
        minimum_double_mux, paired_time_to_mux(sender_physical, logical_to_physical_[receiver]));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto row = paired_receiver_row(sender_logical, receivers[i], count, minimum_double_mux);
    if (!row) {
      return fail(row.error());
    }
    plan->receivers[i] = *row;
  }
  return plan;
}

}  // namespace vantor::exchange
