// Guards the bit layout of every instruction word the library emits: a wrong bit here is silent
// data corruption on the chip.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

// A checked encoder call and the error it must return.
struct Refused {
  // Printed when a row fails, to tell apart rows that expect the same message.
  std::string name;
  // Held as a callable so that the encoder runs in the loop below, not while the table is being
  // built.
  std::function<Result<std::uint32_t>()> encode;
  // A whole result rather than a message, so an encoder that returns a word by mistake also
  // compares unequal.
  Result<std::uint32_t> expected;
};

// Wraps a message in the encoders' own return type so that rows can be compared directly.
Result<std::uint32_t> error(std::string_view message) {
  return fail(ExchangeError::Schedule(message));
}

// The words the checked encoders build are in tests/diagnostic/golden_words_test.cpp,
// where each is decoded and listed too; here the operands they refuse.
TEST(Encoders, CheckedFormsRefuseBadOperands) {
  // Most rows sit just past a limit: register 16 after 0..15, or 0x100000 after the 20-bit
  // 0xfffff. The add row with 40000 also has a bad register, which fixes the order of the checks:
  // the immediate is judged first. The call offset 2 is in range and fails on alignment alone.
  const std::vector<Refused> rows = {
      {"setzi reg 16", [] { return encode_setzi_m(16, 0); }, error("setzi operand")},
      {"setzi imm", [] { return encode_setzi_m(0, 0x100000); }, error("setzi operand")},
      {"put reg 16", [] { return encode_put_special_m(0, 16); }, error("put source register")},
      {"br 16", [] { return encode_br_m(16); }, error("branch register")},
      {"call reg", [] { return encode_call_m_immediate(16, 0); }, error("call operand")},
      {"call misaligned", [] { return encode_call_m_immediate(0, 2); }, error("call operand")},
      {"call far", [] { return encode_call_m_immediate(0, 0x200000); }, error("call operand")},
      {"brz far", [] { return encode_brz_m_immediate(0, 0x200000); }, error("brz operand")},
      {"ld32 offset", [] { return encode_ld32_m_immediate(8, 11, 15, 0x1000); },
       error("ld32 operand")},
      {"st32 reg", [] { return encode_st32_m_immediate(2, 11, 16, 0); }, error("st32 operand")},
      {"add immediate first", [] { return encode_add_m_immediate(16, 0, 40000); },
       error("add immediate operand")},
      {"add low", [] { return encode_add_m_immediate(0, 0, -32769); },
       error("add immediate operand")},
      {"add reg", [] { return encode_add_m_immediate(0, 16, 5); }, error("add register operand")},
      {"and imm", [] { return encode_and_m_immediate(0, 8, 0x1000); }, error("and operand")},
      {"shl imm", [] { return encode_shl_m_immediate(0, 0, 0x1000); }, error("shift-left operand")},
      {"send count", [] { return encode_send(64, 3, 0); }, error("send instruction operand")},
      {"send direction", [] { return encode_send(1, 8, 0); }, error("send instruction operand")},
      {"send address", [] { return encode_send(1, 3, 0x40000); },
       error("send instruction operand")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.encode(), row.expected) << row.name;
  }
}

// These builders mask each operand to its field and report nothing, so callers must check ranges
// first. 0x80000 needs 20 bits and the delay field has 19, so it becomes 0; in the last row 128
// and selector 2 both wrap to 0. The full-width rows show that the largest operands fill their own
// bits without spilling into the opcode.
TEST(Encoders, UncheckedFormsTruncate) {
  EXPECT_EQ(delay(0x80000), 0x40a00000u);
  EXPECT_EQ(delay_xpic(112, 0, 0), 0x641c0000u);
  EXPECT_EQ(delay_xpic(2, 0, 0x640), 0x64008640u);
  EXPECT_EQ(delay_xpic(4095, 1, 0x1fff), 0x67ffffffu);
  EXPECT_EQ(delay_pic(127, 1, 0x3ffff), 0x63ffffffu);
  EXPECT_EQ(delay_pic(128, 2, 0), 0x60000000u);
}

// Covers all sixteen registers and the setzi immediate up to its largest value, 0xfffff. A refusal
// inside this range would fail too, since an error never equals a word.
TEST(Encoders, CheckedFormsAgreeWithShortForms) {
  for (std::uint8_t reg = 0; reg < 16; ++reg) {
    EXPECT_EQ(encode_br_m(reg), br_m(reg));
    for (std::uint32_t imm : {0u, 1u, 0x12345u, 0xfffffu}) {
      EXPECT_EQ(encode_setzi_m(reg, imm), setzi_m(reg, imm));
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
