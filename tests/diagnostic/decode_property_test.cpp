// Guards the decoder against drifting from the encoders: every word the library encodes must
// decode back to its operands, and a program's timeline must match the timing model.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <vector>

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

using Op = PlanOperation;
using S = IncomingControlStream;
using K = ReceiveEventKind;

// The end is exclusive, so below(1u << 18) covers an 18-bit field exactly, 0 to 0x3ffff.
// RapidCheck draws work only while a property is running, so this helper and the ones built on it
// cannot be used from a plain TEST.
std::uint32_t below(std::uint32_t end) {
  return *rc::gen::inRange<std::uint32_t>(0, end);
}

// A decoding error fails the running property here, so callers can compare the result directly.
// Decoding starts at word 0, and a two-word instruction needs both of its words in the vector.
DecodedOperation decode_one(std::vector<std::uint32_t> words) {
  auto decoded = decode_operation(words, 0);
  RC_ASSERT(decoded.has_value());
  return *decoded;
}

// A receive event of a random kind whose instruction is a random DELAY PIC or DELAY XPIC word,
// together with the control value it carries.
struct EventAndControl {
  ReceiveEvent event;
  IncomingControl control;
};

// The control is built from the same selector and value that go into the instruction word, which
// gives the tests an expectation that does not pass through the decoder. The delay field of the
// word is random too, but it is not handed back, because the send tests expect it to have no
// effect on the decoded result.
EventAndControl random_event(bool want_pic, std::uint32_t cycles) {
  if (want_pic) {
    // The selector sits directly above the 18-bit value in the control: selector 1 with value 5
    // gives 0x40005.
    const std::uint32_t selector = below(2), value = below(1u << 18);
    const K kind = selector == 1 ? K::Format : K::Pointer;
    return {{cycles, delay_pic(below(128), selector, value), kind},
            {S::Pic, (selector << 18) | value}};
  }
  // The XPIC value has 13 bits, so its selector is bit 13: selector 1 with value 3 gives 8195.
  // Unlike the PIC branch, the kind is drawn independently of the selector and leaves no trace in
  // the expected control.
  const std::uint32_t selector = below(2), value = below(1u << 13);
  const K kind = static_cast<K>(below(4));
  return {{cycles, delay_xpic(below(4096), selector, value), kind},
          {S::Xpic, (selector << 13) | value}};
}

RC_GTEST_PROP(DecodeProperty, SendGivesBackItsOperands, ()) {
  // The count field holds one less than the number of words, so 0 sends one word and 63 sends 64.
  // The send advances the timeline by one cycle per word, which is why count + 1 appears twice in
  // the expectation.
  const std::uint32_t count = below(64), control = below(8), base = below(1u << 18);
  auto word = encode_send(count, control, base);
  RC_ASSERT(word.has_value());
  const DecodedOperation expected{
      Op{Op::Send{{}, count + 1, base, static_cast<std::uint8_t>(control), SendEncoding::Explicit}},
      count + 1, 1};
  RC_ASSERT(decode_one({*word}) == expected);
}

RC_GTEST_PROP(DecodeProperty, SendOffGivesBackItsOperands, ()) {
  // This form trades base bits for count bits: 12 bits of count reach 4096 words, while the base
  // shrinks to 11 bits. The encoding tag is what tells the result apart from an explicit send with
  // the same operands.
  const std::uint32_t count = below(4096), control = below(8), base = below(1u << 11);
  const DecodedOperation expected{
      Op{Op::Send{{}, count + 1, base, static_cast<std::uint8_t>(control), SendEncoding::Offset}},
      count + 1, 1};
  RC_ASSERT(decode_one({send_off(count, control, base)}) == expected);
}

RC_GTEST_PROP(DecodeProperty, SendControlGivesBackItsControl, ()) {
  const std::uint32_t count = below(64);
  const EventAndControl e = random_event(*rc::gen::arbitrary<bool>(), below(1000));
  auto word = encode_send_control(count, e.event);
  RC_ASSERT(word.has_value());
  const DecodedOperation decoded = decode_one({*word});
  const auto* send = std::get_if<Op::Send>(&decoded.operation.value);
  // The fields are checked one at a time instead of against a whole expected value, so raw_operand
  // stays outside this property.
  RC_ASSERT(send != nullptr);
  RC_ASSERT(send->controls == IncomingControls{e.control});
  RC_ASSERT(send->words == count + 1);
  RC_ASSERT(send->encoding == SendEncoding::Pic);
  RC_ASSERT(!send->send_control.has_value());
  // The advance comes from the send's own count. The delay field inside the event's instruction is
  // random and must not leak into it.
  RC_ASSERT(decoded.advance == count + 1);
  RC_ASSERT(decoded.width == 1u);
}

RC_GTEST_PROP(DecodeProperty, SendControlPairGivesBackItsOperands, ()) {
  const std::uint32_t count = below(64), address = below(1u << 18), control = below(8);
  // Both events get the same cycle because a single instruction carries both controls.
  const std::uint32_t cycles = below(1000);
  const EventAndControl p = random_event(true, cycles);
  const EventAndControl x = random_event(false, cycles);
  std::vector<ReceiveEvent> events{p.event, x.event};
  // The events are handed over in either order, yet the expectation below lists XPIC first each
  // time, so the result must not depend on the caller's order.
  if (*rc::gen::arbitrary<bool>()) {
    std::swap(events[0], events[1]);
  }
  auto pair = encode_send_control_pair(count, address, control, events);
  RC_ASSERT(pair.has_value());
  const DecodedOperation expected{Op{Op::Send{{x.control, p.control},
                                              count + 1,
                                              address,
                                              static_cast<std::uint8_t>(control),
                                              SendEncoding::PicPair}},
                                  count + 1, 2};
  RC_ASSERT(decode_one({(*pair)[0], (*pair)[1]}) == expected);
}

RC_GTEST_PROP(DecodeProperty, DelaysGiveBackTheirOperands, ()) {
  // All 19 bits of the delay field are covered. A field of 0 still takes one cycle, and 0x7ffff
  // takes 0x80000.
  const std::uint32_t cycles = below(1u << 19);
  RC_ASSERT(decode_one({delay(cycles)}) == (DecodedOperation{Op{Op::Delay{}}, cycles + 1, 1}));

  const std::uint32_t a = below(128), b = below(2), c = below(1u << 18);
  RC_ASSERT(decode_one({delay_pic(a, b, c)}) ==
            (DecodedOperation{Op{IncomingControl{S::Pic, (b << 18) | c}}, a + 1, 1}));

  const std::uint32_t xa = below(4096), xb = below(2), xc = below(1u << 13);
  RC_ASSERT(decode_one({delay_xpic(xa, xb, xc)}) ==
            (DecodedOperation{Op{IncomingControl{S::Xpic, (xb << 13) | xc}}, xa + 1, 1}));
}

// Words outside the exchange set must come back whole as Unknown, one word wide and with no
// advance, so that they occupy a place in a program without shifting the cycles of what follows.
RC_GTEST_PROP(DecodeProperty, NonExchangeWordsAreUnknownAndUntimed, ()) {
  const auto reg = static_cast<std::uint8_t>(below(16));
  const auto other = static_cast<std::uint8_t>(below(16));
  const auto imm12 = static_cast<std::uint16_t>(below(0x1000));
  std::vector<Result<std::uint32_t>> words{
      encode_setzi_m(reg, below(1u << 20)),
      encode_put_special_m(static_cast<std::uint8_t>(below(256)), reg),
      encode_add_m_immediate(reg, other, *rc::gen::inRange(-32768, 32768)),
      encode_and_m_immediate(reg, other, imm12),
      encode_shl_m_immediate(reg, other, imm12),
      encode_brz_m_immediate(reg, below(0x80000) * 4),
      encode_call_m_immediate(reg, below(0x80000) * 4),
      encode_ld32_m_immediate(reg, other, static_cast<std::uint8_t>(below(16)), imm12),
      encode_st32_m_immediate(reg, other, static_cast<std::uint8_t>(below(16)), imm12),
  };
  // Register 10 is left out because a branch through it decodes as Return, which the last
  // assertion covers.
  if (reg != 10) {
    words.push_back(encode_br_m(reg));
  }
  for (const auto& word : words) {
    RC_ASSERT(word.has_value());
    RC_ASSERT(decode_one({*word}) == (DecodedOperation{Op{Op::Unknown{*word}}, 0, 1}));
  }
  // BR through m10 is the return word.
  RC_ASSERT(decode_one({br_m(10)}) == (DecodedOperation{Op{Op::Return{}}, 0, 1}));
}

// A random instruction of exchange code: one word, or a SENDPICP first word and its payload.
std::vector<std::uint32_t> random_instruction() {
  // The draw is 0 to 7, so the default case takes 7. The words grouped there add no cycles, which
  // mixes untimed instructions in with the timed ones.
  switch (below(8)) {
    case 0:
      // Only 12 of the 19 delay bits are used. No drawn instruction lasts longer than 4096 cycles,
      // so a program of 39 stays below 160,000 and cannot reach the horizon overflow error.
      return {delay(below(1u << 12))};
    case 1:
      return {delay_pic(below(128), below(2), below(1u << 18))};
    case 2:
      return {delay_xpic(below(4096), below(2), below(1u << 13))};
    case 3:
      return {*encode_send(below(64), below(8), below(1u << 18))};
    case 4:
      return {send_off(below(4096), below(8), below(1u << 11))};
    case 5:
      return {*encode_send_control(below(64), random_event(below(2) == 1, 0).event)};
    case 6: {
      const std::vector<ReceiveEvent> events{random_event(true, 0).event,
                                             random_event(false, 0).event};
      const auto pair = *encode_send_control_pair(below(64), below(1u << 18), below(8), events);
      return {pair[0], pair[1]};
    }
    default:
      return {*rc::gen::element(ROW_ENTRY_SYNC_INSTRUCTION, SYNC_ALL_INSTRUCTION,
                                RETURN_INSTRUCTION, setzi_m(1, 0x15000))};
  }
}

RC_GTEST_PROP(DiagnoseProperty, ProgramIsTheChainOfItsInstructions, ()) {
  // The range includes 0, so the empty program is covered, and ends at 39 instructions.
  const std::size_t count = *rc::gen::inRange<std::size_t>(0, 40);
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < count; ++i) {
    // Recorded before the words are appended, this is the index of the instruction's first word.
    // It runs ahead of i after a pair: a pair followed by a delay gives starts 0 and 2.
    starts.push_back(words.size());
    const std::vector<std::uint32_t> instruction = random_instruction();
    words.insert(words.end(), instruction.begin(), instruction.end());
  }
  // The base is a multiple of four and at most 0x3ffffc, so the addresses of up to 78 words stay
  // far from the 32-bit limit.
  const std::uint32_t base = below(1u << 20) * 4;
  auto diagnostic = diagnose_plan_program(words, base);
  RC_ASSERT(diagnostic.has_value());
  // A return may be drawn in the middle of the program, so this also requires the walk to continue
  // past it.
  RC_ASSERT(diagnostic->instructions.size() == count);
  RC_ASSERT(diagnostic->row_words == words.size());
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const DecodedPlanInstruction& instruction = diagnostic->instructions[i];
    // Decoding the instruction by itself at its recorded start must match what the walk found,
    // which catches a walk that steps into a pair's payload.
    const DecodedOperation decoded = *decode_operation(words, starts[i]);
    RC_ASSERT(instruction.operation == decoded.operation);
    RC_ASSERT(instruction.word_offset == starts[i]);
    RC_ASSERT(instruction.address == std::optional<std::uint32_t>(base + 4 * starts[i]));
    RC_ASSERT(instruction.start_cycle == cycle);
    // The timeline follows the timing model of the words themselves.
    cycle += instruction_advance(words[starts[i]]);
    RC_ASSERT(instruction.end_cycle == cycle);
  }
  RC_ASSERT(diagnostic->event_cycles == cycle);
  // The decoder and the row timing agree on the length of the same words.
  const Result<std::uint32_t> row_cycles = plan_event_cycles(words);
  RC_ASSERT(row_cycles.has_value());
  RC_ASSERT(*row_cycles == diagnostic->event_cycles);
}

}  // namespace
}  // namespace vantor::exchange
