// Guards the bit layout of every instruction word the library emits: a wrong bit here is silent
// data corruption on the chip.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

struct Golden {
  std::string name;
  std::function<Result<std::uint32_t>()> encode;
  Result<std::uint32_t> expected;
};

Result<std::uint32_t> error(std::string_view message) {
  return fail(ExchangeError::Schedule(message));
}

TEST(Encoders, CheckedGoldenRows) {
  const std::vector<Golden> rows = {
      {"setzi max", [] { return encode_setzi_m(15, 0xfffff); }, 0x19ffffff},
      {"setzi reg 16", [] { return encode_setzi_m(16, 0); }, error("setzi operand")},
      {"setzi imm", [] { return encode_setzi_m(0, 0x100000); }, error("setzi operand")},
      {"put", [] { return encode_put_special_m(166, 8); }, 0x438080a6},
      {"put reg 16", [] { return encode_put_special_m(0, 16); }, error("put source register")},
      {"br m10", [] { return encode_br_m(10); }, RETURN_INSTRUCTION},
      {"br 16", [] { return encode_br_m(16); }, error("branch register")},
      {"call", [] { return encode_call_m_immediate(10, 0x4c100); }, 0x18a13040},
      {"call reg", [] { return encode_call_m_immediate(16, 0); }, error("call operand")},
      {"call misaligned", [] { return encode_call_m_immediate(0, 2); }, error("call operand")},
      {"call far", [] { return encode_call_m_immediate(0, 0x200000); }, error("call operand")},
      {"brz", [] { return encode_brz_m_immediate(0, 0x4c100); }, 0x13013040},
      {"brz far", [] { return encode_brz_m_immediate(0, 0x200000); }, error("brz operand")},
      {"ld32", [] { return encode_ld32_m_immediate(8, 11, 15, 1); }, 0x01b8f001},
      {"ld32 offset", [] { return encode_ld32_m_immediate(8, 11, 15, 0x1000); },
       error("ld32 operand")},
      {"st32", [] { return encode_st32_m_immediate(2, 11, 15, 0); }, 0x4fb2f000},
      {"st32 reg", [] { return encode_st32_m_immediate(2, 11, 16, 0); }, error("st32 operand")},
      {"add", [] { return encode_add_m_immediate(11, 11, -32); }, 0x22bbffe0},
      {"add immediate first", [] { return encode_add_m_immediate(16, 0, 40000); },
       error("add immediate operand")},
      {"add low", [] { return encode_add_m_immediate(0, 0, -32769); },
       error("add immediate operand")},
      {"add reg", [] { return encode_add_m_immediate(0, 16, 5); }, error("add register operand")},
      {"and", [] { return encode_and_m_immediate(0, 8, 1); }, 0x42800001},
      {"and imm", [] { return encode_and_m_immediate(0, 8, 0x1000); }, error("and operand")},
      {"shl", [] { return encode_shl_m_immediate(10, 7, 2); }, 0x427aa002},
      {"shl imm", [] { return encode_shl_m_immediate(0, 0, 0x1000); }, error("shift-left operand")},
      {"send", [] { return encode_send(1, 3, 82041); }, 0x782a03cb},
      {"send 2", [] { return encode_send(1, 3, 82043); }, 0x782a03db},
      {"send count", [] { return encode_send(64, 3, 0); }, error("send instruction operand")},
      {"send direction", [] { return encode_send(1, 8, 0); }, error("send instruction operand")},
      {"send address", [] { return encode_send(1, 3, 0x40000); },
       error("send instruction operand")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.encode(), row.expected) << row.name;
  }
}

TEST(Encoders, UncheckedFormsTruncate) {
  EXPECT_EQ(send_off(4083, 1, 0), 0x766fc001u);
  EXPECT_EQ(send_off(0, 2, 0), 0x70000002u);
  EXPECT_EQ(delay(56), 0x40a00038u);
  EXPECT_EQ(delay(0x80000), 0x40a00000u);
  EXPECT_EQ(delay_xpic(112, 0, 0), 0x641c0000u);
  EXPECT_EQ(delay_xpic(2, 0, 0x640), 0x64008640u);
  EXPECT_EQ(delay_xpic(4095, 0, 0x640), 0x67ffc640u);
  EXPECT_EQ(delay_xpic(4095, 1, 0x1fff), 0x67ffffffu);
  EXPECT_EQ(delay_pic(51, 0, 0), 0x61980000u);
  EXPECT_EQ(delay_pic(127, 1, 0x3ffff), 0x63ffffffu);
  EXPECT_EQ(delay_pic(128, 2, 0), 0x60000000u);
  EXPECT_EQ(put_special_from_m8(166), 0x438080a6u);
  EXPECT_EQ(br_m(10), RETURN_INSTRUCTION);
  EXPECT_EQ(setzi_m(15, 0xfffff), 0x19ffffffu);
}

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
