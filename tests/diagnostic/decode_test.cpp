// Guards the decoder: a misread field or a wrong cycle would make validation accept or reject
// exchange code for the wrong reason.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/operations.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

using Op = PlanOperation;

using fixtures::pic;
using fixtures::send;
using fixtures::xpic;

// The same word reads differently by position: 0x19015000 is the payload when decoding starts at
// offset 1, but an Unknown instruction when it starts at offset 2. Callers must therefore advance
// by the decoded width.
TEST(DecodeOperation, DecodesAtTheGivenOffset) {
  const std::vector<std::uint32_t> words{0x41800003, 0xf54a0109, 0x19015000};
  EXPECT_EQ(decode_operation(words, 0), (DecodedOperation{Op{Op::Sync{3}}, 0, 1}));
  EXPECT_EQ(decode_operation(words, 1)->width, 2u);
  EXPECT_EQ(decode_operation(words, 2), (DecodedOperation{Op{Op::Unknown{0x19015000}}, 0, 1}));
}

TEST(DiagnosePlanProgram, SendControlPair) {
  // In the first word the low 3 bits are the send control (1), the next 18 the operand (0x14021)
  // and the next 6 the count (42, so 43 words). The payload holds 0x640 above its low 18 bits,
  // which are 0x15000.
  const std::vector<std::uint32_t> words{0xf54a0109, 0x19015000};
  const PlanProgramDiagnostic expected{
      {{send({xpic(0x640), pic(0x15000)}, 43, 0x14021, 1, SendEncoding::PicPair), std::nullopt, 0,
        0, 43}},
      43,
      2};
  EXPECT_EQ(diagnose_plan_program(words, std::nullopt), expected);
}

TEST(DiagnosePlanProgram, ElevenWordProgram) {
  const std::vector<std::uint32_t> words{0x64000082, 0x40a00032, 0xf6600000, 0x03014048,
                                         0xf6600000, 0x03095000, 0xf6600000, 0x04016000,
                                         0xf7200000, 0x19017000, 0x43a00000};
  // The pairs of this program have operand and send control both zero. That control is a present
  // 0, not an absent one, and XPIC comes before PIC as the decoder lists them.
  auto pair = [](std::uint32_t words, IncomingControl x, IncomingControl p) {
    return send({x, p}, words, 0, 0, SendEncoding::PicPair);
  };
  // Each start is the previous end: the XPIC word takes 1 cycle, the delay field of 50 takes 51,
  // three pairs take 52 each and the last takes 58, giving 266. Addresses grow by 8 after a pair
  // and by 4 after a single word.
  const PlanProgramDiagnostic expected{{
                                           {Op{xpic(130)}, 0x60000, 0, 0, 1},
                                           {Op{Op::Delay{}}, 0x60004, 1, 1, 52},
                                           {pair(52, xpic(192), pic(81992)), 0x60008, 2, 52, 104},
                                           {pair(52, xpic(194), pic(86016)), 0x60010, 4, 104, 156},
                                           {pair(52, xpic(256), pic(90112)), 0x60018, 6, 156, 208},
                                           {pair(58, xpic(1600), pic(94208)), 0x60020, 8, 208, 266},
                                           {Op{Op::Return{}}, 0x60028, 10, 266, 266},
                                       },
                                       266,
                                       11};
  EXPECT_EQ(diagnose_plan_program(words, 0x60000), expected);
}

TEST(DiagnosePlanProgram, EventCyclesOfPlanRows) {
  // Plan rows with their zero words after the return: the decoder's timeline and the row
  // timing's count agree, the SENDPICP payload word being skipped by both.
  const std::vector<std::vector<std::uint32_t>> rows{
      {0x41800003, 0x40a00016, 0x78400003, 0x43a00000, 0, 0, 0, 0, 0},
      {0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40a00007, 0x43a00000, 0, 0, 0},
      {0x41800003, 0x64010005, 0xf0200000, 0x19014000, 0x43a00000, 0, 0, 0, 0},
      {0x41800003, 0x64002000, 0x61a40001, 0x60080000, 0x64022640, 0x61a40000, 0x40a00006,
       0x43a00000, 0},
  };
  // The first row is a delay of 23 cycles and a send of 3, so 26. The third is an XPIC delay of 5
  // and a pair of 2, so 7. Syncs, returns and the zero words add nothing.
  const std::vector<std::uint32_t> cycles{26, 61, 7, 125};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto diagnostic = diagnose_plan_program(rows[i], std::nullopt);
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ(diagnostic->event_cycles, cycles[i]);
    EXPECT_EQ(plan_event_cycles(rows[i]), cycles[i]);
    // The row length counts every word given, including the payload word and the zeros behind the
    // return.
    EXPECT_EQ(diagnostic->row_words, 9u);
  }
}

// With no instruction to place, a base address is accepted and the result is an empty timeline,
// not an error.
TEST(DiagnosePlanProgram, EmptyInput) {
  EXPECT_EQ(diagnose_plan_program({}, 0x1000), (PlanProgramDiagnostic{{}, 0, 0}));
}

TEST(DiagnosePlanProgram, Errors) {
  const auto truncated = fail(ExchangeError::Schedule("truncated SENDPICP payload"));
  EXPECT_EQ(decode_operation(std::vector<std::uint32_t>{0xf54a0109}, 0), truncated);
  // Two good instructions precede the cut-off pair, yet the whole diagnosis fails instead of
  // returning the part already decoded.
  EXPECT_EQ(diagnose_plan_program(std::vector<std::uint32_t>{0x41800003, 0x40a00001, 0xf54a0109},
                                  std::nullopt),
            truncated);

  // The second instruction's byte address is 2^32.
  const std::vector<std::uint32_t> two{0x41800003, 0x43a00000};
  EXPECT_EQ(diagnose_plan_program(two, 0xfffffffc),
            fail(ExchangeError::Schedule("diagnostic row address overflow")));
  // Only the start of an instruction has to fit in 32 bits. A single word at 0xfffffffc is
  // accepted although the address just past it is 2^32.
  EXPECT_TRUE(diagnose_plan_program(std::vector<std::uint32_t>{0x41800003}, 0xfffffffc));

  // 2^13 delays of 2^19 cycles reach exactly 2^32 cycles.
  std::vector<std::uint32_t> long_wait(8192, 0x40a7ffff);
  EXPECT_EQ(diagnose_plan_program(long_wait, std::nullopt),
            fail(ExchangeError::Schedule("diagnostic event horizon overflow")));
  // Shortening one delay by a cycle brings the total to 2^32 - 1, the largest end cycle that 32
  // bits can hold, so the limit is tested from both sides.
  long_wait.back() = 0x40a7fffe;
  auto longest = diagnose_plan_program(long_wait, std::nullopt);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->event_cycles, 0xffffffffu);
}

TEST(DecodedDebugForm, NamesVariantsAndFieldsInDecimal) {
  const std::vector<std::uint32_t> words{0x64000082, 0xf54a0109, 0x19015000, 0x41800003};
  // From base 16 the addresses are 16, 20 and 28, because the pair in the middle takes two words.
  // The text is compared exactly, so a change to a field name, the field order or the spacing
  // breaks this test.
  auto diagnostic = diagnose_plan_program(words, 16);
  ASSERT_TRUE(diagnostic);
  EXPECT_EQ(to_string(*diagnostic),
            "PlanProgramDiagnostic { instructions: ["
            "DecodedPlanInstruction { operation: IncomingControl { stream: Xpic, "
            "value: 130 }, address: Some(16), word_offset: 0, start_cycle: 0, end_cycle: 1 }, "
            "DecodedPlanInstruction { operation: Send { controls: [IncomingControl { stream: "
            "Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 86016 }], words: 43, "
            "raw_operand: 81953, send_control: Some(1), encoding: PicPair }, address: Some(20), "
            "word_offset: 1, start_cycle: 1, end_cycle: 44 }, "
            "DecodedPlanInstruction { operation: Sync(3), address: Some(28), word_offset: 3, "
            "start_cycle: 44, end_cycle: 44 }], event_cycles: 44, row_words: 4 }");
  // The stream operators are tested on a bare operation and on a decoded one, including the forms
  // absent above: empty controls and a send control of None.
  std::ostringstream out;
  out << Op{Op::Delay{}} << ' ' << Op{Op::Return{}} << ' ' << Op{Op::Unknown{0x19015000}} << ' '
      << send({}, 4, 2, std::nullopt, SendEncoding::Pic) << ' '
      << DecodedOperation{Op{Op::Delay{}}, 5, 1};
  EXPECT_EQ(out.str(),
            "Delay Return Unknown(419516416) Send { controls: [], words: 4, raw_operand: 2, "
            "send_control: None, encoding: Pic } DecodedOperation { operation: Delay, advance: 5, "
            "width: 1 }");
}

TEST(ControlKey, OrdersPicBeforeXpicThenByValue) {
  EXPECT_EQ(control_key(pic(0x40001)), (std::pair<std::uint8_t, std::uint32_t>{0, 0x40001}));
  EXPECT_EQ(control_key(xpic(5)), (std::pair<std::uint8_t, std::uint32_t>{1, 5}));
  // The stream outranks the value: the largest 19-bit PIC control still sorts before the XPIC
  // control 0.
  EXPECT_LT(control_key(pic(0x7ffff)), control_key(xpic(0)));
  EXPECT_LT(control_key(xpic(3)), control_key(xpic(4)));
}

}  // namespace
}  // namespace vantor::exchange
