// Send-control words, classification of the send family, and the timing of every word.
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

namespace lay = layout;

// Packs a send and one control into a single word. The event's cycles are not encoded or checked,
// so the caller must place the word at the right time.
Result<std::uint32_t> encode_send_control(std::uint32_t count_minus_one,
                                          const ReceiveEvent& event) {
  // The count is stored less one, so a send of 8 arrives here as 7. Checking it first keeps the
  // error apart from the control fields.
  if (!lay::send_pic::count_minus_one.fits(count_minus_one)) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendpicCount));
  }
  std::uint32_t selector = 0;
  std::uint32_t operand = 0;
  if (is_xpic(event.kind)) {
    selector = lay::delay_xpic::selector.get(event.instruction);
    operand = lay::delay_xpic::value.get(event.instruction);
  } else {
    // Both families share one selector field. XPIC selectors go in unchanged, while PIC selectors
    // are shifted up by PIC_SELECTOR_BASE.
    selector = lay::send_pic::PIC_SELECTOR_BASE + lay::delay_pic::selector.get(event.instruction);
    operand = lay::delay_pic::value.get(event.instruction);
  }
  return lay::send_pic::form.fixed | lay::send_pic::count_minus_one.place(count_minus_one) |
         lay::send_pic::selector.place(selector) | lay::send_pic::operand.place(operand);
}

Result<std::array<std::uint32_t, 2>> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events) {
  namespace p = lay::send_pic_pair;
  // All operands are checked before any is placed, and they share one error reason, which does not
  // tell which operand failed.
  if (!p::count_minus_one.fits(count_minus_one) || !p::source_word.fits(source_word_address) ||
      !p::control.fits(send_control) || events.size() != 2) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendpicpOperand));
  }
  const ReceiveEvent* pic = nullptr;
  const ReceiveEvent* xpic = nullptr;
  // Accepts the two events in either order. Two of the same family leave the other pointer null,
  // and the checks below name the missing one.
  for (const ReceiveEvent& e : events) {
    if (pic == nullptr && is_pic(e.kind)) {
      pic = &e;
    }
    if (xpic == nullptr && is_xpic(e.kind)) {
      xpic = &e;
    }
  }
  if (pic == nullptr) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendpicpPicControl));
  }
  if (xpic == nullptr) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendpicpXpicControl));
  }
  // The pair has no room for separate times: collect_receive_events reads both controls back at
  // one cycle.
  if (pic->cycles != xpic->cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendpicpEventTime));
  }
  // The PIC control is split: its selector goes in this word and its value in the payload, beside
  // the whole XPIC control. collect_receive_events joins them again the same way.
  const std::uint32_t first =
      p::form.fixed | p::pic_selector.place(lay::delay_pic::selector.get(pic->instruction)) |
      p::count_minus_one.place(count_minus_one) | p::source_word.place(source_word_address) |
      p::control.place(send_control);
  const std::uint32_t payload =
      p::payload_xpic.place(lay::delay_xpic::control.get(xpic->instruction)) |
      p::payload_pic.place(lay::delay_pic::value.get(pic->instruction));
  return std::array<std::uint32_t, 2>{first, payload};
}

bool is_send_off(std::uint32_t instruction) {
  return lay::send_off::form.is(instruction);
}
bool is_send_control(std::uint32_t instruction) {
  return lay::send_pic::form.is(instruction);
}
bool is_send_control_pair(std::uint32_t instruction) {
  return lay::send_pic_pair::form.is(instruction);
}
// Covers the plain and the offset send; sender_row_timing takes its start and end from these.
bool is_payload_send(std::uint32_t instruction) {
  return lay::send::form.is(instruction) || is_send_off(instruction);
}

// Each timed form stores its length less one, so a field of 9 means 10 cycles and a timed word
// takes at least 1.
std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (lay::delay::form.is(instruction)) {
    return lay::delay::cycles.get(instruction) + 1;
  }
  if (lay::delay_pic::form.is(instruction)) {
    return lay::delay_pic::cycles.get(instruction) + 1;
  }
  if (lay::delay_xpic::form.is(instruction)) {
    return lay::delay_xpic::cycles.get(instruction) + 1;
  }
  if (lay::send::form.is(instruction)) {
    return lay::send::count_minus_one.get(instruction) + 1;
  }
  if (is_send_control_pair(instruction)) {
    return lay::send_pic_pair::count_minus_one.get(instruction) + 1;
  }
  if (is_send_control(instruction)) {
    return lay::send_pic::count_minus_one.get(instruction) + 1;
  }
  if (is_send_off(instruction)) {
    return lay::send_off::count_minus_one.get(instruction) + 1;
  }
  // A word of none of these forms takes no time, so it leaves the clock of the row analyses where
  // it was.
  return 0;
}

// The limit is the field's maximum plus one, given only for delays that carry a control. A plain
// delay yields nothing here, although it can be retimed below.
std::optional<std::uint32_t> maximum_timed_instruction_advance(std::uint32_t instruction) {
  if (lay::delay_pic::form.is(instruction)) {
    return lay::delay_pic::cycles.max() + 1;
  }
  if (lay::delay_xpic::form.is(instruction)) {
    return lay::delay_xpic::cycles.max() + 1;
  }
  return std::nullopt;
}

// The inverse of instruction_advance for the three delay forms: an advance of 10 stores 9. The
// other fields are kept, and on failure the word is unchanged.
Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  // Must come before the subtraction, where 0 would wrap to 4294967295.
  if (advance == 0) {
    return fail(ExchangeError::Schedule(ScheduleReason::ZeroEventAdvance));
  }
  const std::uint32_t immediate = advance - 1;
  if (lay::delay::form.is(instruction)) {
    if (!lay::delay::cycles.fits(immediate)) {
      return fail(ExchangeError::Schedule(ScheduleReason::DelayAdvanceOverflow));
    }
    instruction = lay::delay::cycles.set(instruction, immediate);
    return {};
  }
  if (lay::delay_pic::form.is(instruction)) {
    if (!lay::delay_pic::cycles.fits(immediate)) {
      return fail(ExchangeError::Schedule(ScheduleReason::PicDelayAdvanceOverflow));
    }
    instruction = lay::delay_pic::cycles.set(instruction, immediate);
    return {};
  }
  if (lay::delay_xpic::form.is(instruction)) {
    if (!lay::delay_xpic::cycles.fits(immediate)) {
      return fail(ExchangeError::Schedule(ScheduleReason::XpicDelayAdvanceOverflow));
    }
    instruction = lay::delay_xpic::cycles.set(instruction, immediate);
    return {};
  }
  // The count of a send sets its length, so a new advance would change the transfer itself; only
  // delays may be stretched or cut.
  if (is_payload_send(instruction) || is_send_control(instruction)) {
    return fail(ExchangeError::Schedule(ScheduleReason::ScheduledOffsetTruncatesASend));
  }
  return fail(ExchangeError::Schedule(ScheduleReason::FirstScheduledEventIsNotADelay));
}

}  // namespace vantor::exchange
