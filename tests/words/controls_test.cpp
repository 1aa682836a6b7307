// Guards the send-control words and the cycle advance of every word: the timing model that
// every schedule and program is built on.
#include <gtest/gtest.h>

#include <vector>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

using K = ReceiveEventKind;

// Two events at the same cycle, one XPIC and one PIC, which is the combination a send-control pair
// accepts. The first argument of each delay is 0; the time 189 is kept in the event and not in the
// word.
const ReceiveEvent neutral189{189, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
const ReceiveEvent pointer189{189, delay_pic(0, 0, 0x15000), K::Pointer};

// The encoder sorts the two events by their control, not by position. In the first word 42 << 21,
// 0x14021 << 3 and direction 1 add up to 0x054a0109 below the top nibble 0xf. In the second, 0x640
// << 18 gives 0x19000000 and the pointer 0x15000 fills the low bits.
TEST(SendControlPair, GoldenPairInEitherOrder) {
  ASSERT_EQ(neutral189.instruction, 0x64000640u);
  ASSERT_EQ(pointer189.instruction, 0x60015000u);
  const std::array<std::uint32_t, 2> expected{0xf54a0109, 0x19015000};
  const std::vector<ReceiveEvent> forward{neutral189, pointer189};
  const std::vector<ReceiveEvent> backward{pointer189, neutral189};
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, forward), expected);
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, backward), expected);
}

// The first three rows are each one past a field's limit: 6 bits of count, 18 of address, 3 of
// direction. A list that does not hold exactly two events gives the same operand error.
TEST(SendControlPair, Errors) {
  const std::vector<ReceiveEvent> good{neutral189, pointer189};
  const auto operand = fail(ExchangeError::Schedule("SENDPICP operand"));
  EXPECT_EQ(encode_send_control_pair(64, 0x14021, 1, good), operand);
  EXPECT_EQ(encode_send_control_pair(42, 0x40000, 1, good), operand);
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 8, good), operand);
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, std::vector{neutral189}), operand);
  EXPECT_EQ(
      encode_send_control_pair(42, 0x14021, 1, std::vector{neutral189, pointer189, pointer189}),
      operand);
  // Two events of one control pass the length check, and the error then names the control that is
  // absent: PIC for two neutrals, XPIC for two pointers.
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, std::vector{neutral189, neutral189}),
            fail(ExchangeError::Schedule("SENDPICP PIC control")));
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, std::vector{pointer189, pointer189}),
            fail(ExchangeError::Schedule("SENDPICP XPIC control")));
  // Both controls take effect from one instruction, so their events must share a cycle; 189 and
  // 190 are refused.
  ReceiveEvent late = pointer189;
  late.cycles = 190;
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, std::vector{neutral189, late}),
            fail(ExchangeError::Schedule("SENDPICP event time")));
}

// The two selectors land in different words: the PIC one in bit 27 of the first, the XPIC one in
// bit 31 of the second, just above its 13-bit value. The golden pair has both at 0.
TEST(SendControlPair, FormatSelectorSetsBit27) {
  const ReceiveEvent format{5, delay_pic(0, 1, 2), K::Format};
  const ReceiveEvent source{5, delay_xpic(0, 1, 9), K::PairedSource};
  auto pair = encode_send_control_pair(0, 0, 0, std::vector{format, source});
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)[0], 0xf8000000u);
  EXPECT_EQ((*pair)[1], (((1u << 13) | 9u) << 18) | 2u);
}

// The count goes to bit 21 upwards, bit 20 marks a control, bit 19 is set for PIC and bit 18 holds
// the selector. The delay inside the event's own instruction is dropped: the 5 in the first row
// and the 9 in the fourth leave no trace in the result.
TEST(SendControl, GoldenWords) {
  EXPECT_EQ(encode_send_control(3, {0, delay_xpic(5, 1, 0x123), K::PairedSource}), 0x70740123u);
  EXPECT_EQ(encode_send_control(0, {0, delay_xpic(0, 0, 0x640), K::OrdinaryNeutral}), 0x70100640u);
  EXPECT_EQ(encode_send_control(63, {0, delay_pic(0, 1, 0x2a), K::Format}), 0x77fc002au);
  EXPECT_EQ(encode_send_control(7, {0, delay_pic(9, 0, 0x18000), K::Pointer}), 0x70f98000u);
  EXPECT_EQ(encode_send_control(64, {0, delay_pic(9, 0, 0x18000), K::Pointer}),
            fail(ExchangeError::Schedule("SENDPIC count")));
}

// Delay fields store the advance minus one, so 0x40a00038 gives 0x38 + 1 = 57 and 0x61980000 gives
// 51 + 1 = 52. A control pair counts all its time in the first word, 42 + 1 = 43, and its second
// word 0x19015000 counts 0; otherwise the pair would be timed twice.
TEST(InstructionAdvance, GoldenWords) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> rows = {
      {0x40a00038, 57}, {0x40a7ffff, 524288}, {0x61980000, 52}, {0x67ffc640, 4096},
      {0x7fe00001, 64}, {0x766fc001, 4084},   {0x70000000, 1},  {0xf54a0109, 43},
      {0x70740123, 4},  {0x41800003, 0},      {0x43a00000, 0},  {0x19015000, 0},
  };
  for (const auto& [word, advance] : rows) {
    EXPECT_EQ(instruction_advance(word), advance) << std::hex << word;
  }
  // The limits follow from the field widths: 7 bits for PIC give 128, 12 bits for XPIC give 4096.
  // A plain delay carries no control and has no such limit here.
  EXPECT_EQ(maximum_timed_instruction_advance(0x61980000), 128u);
  EXPECT_EQ(maximum_timed_instruction_advance(0x67ffc640), 4096u);
  EXPECT_EQ(maximum_timed_instruction_advance(0x40a00038), std::nullopt);
}

TEST(InstructionAdvance, SetAdvance) {
  // Takes the word by value, so each row starts from its own literal, and checks on failure that
  // the in-place setter wrote nothing.
  auto set = [](std::uint32_t word, std::uint32_t advance) -> Result<std::uint32_t> {
    const std::uint32_t before = word;
    auto r = set_instruction_advance(word, advance);
    if (!r) {
      EXPECT_EQ(word, before) << "a failed set must leave the word unchanged";
      return fail(r.error());
    }
    return word;
  };
  auto error = [](std::string_view m) { return fail(ExchangeError::Schedule(m)); };
  // Zero can't be expressed because the field holds the advance minus one. The largest value,
  // 524288, is therefore stored as 0x7ffff.
  EXPECT_EQ(set(0x40a00000, 0), error("zero event advance"));
  EXPECT_EQ(set(0x40a00000, 524289), error("delay advance overflow"));
  EXPECT_EQ(set(0x40a00000, 524288), 0x40a7ffffu);
  EXPECT_EQ(set(0x61980000, 129), error("PIC delay advance overflow"));
  // Only the delay field may change: 0x63ffffff drops to delay 0 but keeps its selector and value
  // bits. In the XPIC row below, 113 is stored as 112 << 14 = 0x1c0000 beside the untouched 0x640.
  EXPECT_EQ(set(0x63ffffff, 1), 0x6007ffffu);
  EXPECT_EQ(set(0x64000640, 4097), error("XPIC delay advance overflow"));
  EXPECT_EQ(set(0x64000640, 113), 0x641c0640u);
  // A send's advance comes from its count, so a new advance would change how much is sent. Payload
  // sends and single send controls are refused with this error, while a control pair falls under
  // the not-a-delay error below.
  EXPECT_EQ(set(0x78400001, 3), error("scheduled offset truncates a send"));
  EXPECT_EQ(set(0x766fc001, 3), error("scheduled offset truncates a send"));
  EXPECT_EQ(set(0x70740123, 3), error("scheduled offset truncates a send"));
  EXPECT_EQ(set(ROW_ENTRY_SYNC_INSTRUCTION, 3), error("first scheduled event is not a delay"));
  EXPECT_EQ(set(0xf54a0109, 3), error("first scheduled event is not a delay"));
}

// Bit 20 separates a control from a payload send: 0x70000002 has it clear, 0x70100640 has it set.
// A single control and a control pair are told apart as well, since the pair takes up two words.
TEST(Classification, SendFamily) {
  EXPECT_TRUE(is_payload_send(0x78400001));
  EXPECT_TRUE(is_payload_send(0x70000002));
  EXPECT_FALSE(is_payload_send(0x70100640));
  EXPECT_FALSE(is_payload_send(0xf54a0109));
  EXPECT_FALSE(is_send_off(0x70100640));
  EXPECT_TRUE(is_send_control(0x70100640));
  EXPECT_TRUE(is_send_control_pair(0xf54a0109));
  EXPECT_FALSE(is_send_control_pair(0x70100640));
}

// Comparing the two predicates for inequality demands that exactly one holds. The bound 5 is
// written by hand, so a kind added after it is not covered until the bound is raised.
TEST(ReceiveEventKind, EveryKindIsExactlyOneControl) {
  for (int k = 0; k <= 5; ++k) {
    const auto kind = static_cast<ReceiveEventKind>(k);
    EXPECT_NE(is_pic(kind), is_xpic(kind)) << to_string(kind);
  }
  const ReceiveEvent teardown{16, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  EXPECT_EQ(teardown.instruction, 0x64000640u);
  EXPECT_EQ(to_string(teardown),
            "ReceiveEvent { cycles: 16, instruction: 0x64000640, kind: OrdinaryNeutral }");
  EXPECT_EQ(to_string(ReceiveMode::Paired64), "Paired64");
}

}  // namespace
}  // namespace vantor::exchange
