// Guards the listing formatter: a field read from the wrong bits, or a word shown as an
// instruction it is not, would mislead whoever reads a program to find a fault.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/listing.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

struct Row {
  std::uint32_t word;
  std::string text;
};

// One word each: exchange words and the host program instructions that share the Unknown
// variant. A word with a fixed bit of a form flipped (bit 19 of BRZ and CALL) is data.
TEST(Listing, OperationTextOfEveryForm) {
  const std::vector<Row> rows{
      {0x40a00032, "delay"},
      {0x64000082, "delay.xpic src 130"},
      {0x64002005, "delay.xpic psrc 5"},
      {0x64000640, "delay.xpic neutral"},
      {0x60015000, "delay.pic ptr 0x54000"},
      {0x60040001, "delay.pic fmt 1"},
      {0x782a0243, "send 2, 0x50120, ctl 3"},
      {0x766fc001, "sendoff 4084, +0, ctl 1"},
      {0x70740123, "sendpic 4 {xpic psrc 291}"},
      {0x41800003, "sync 3"},
      {0x43a00000, "return"},
      {0x19800600, "setzi m8, 0x600"},
      {0x438080a0, "put 0xa0, m8"},
      {0x43400000, "br m4"},
      {0x2212fffc, "add m2, m1, -4"},
      {0x42120fff, "and m2, m1, 0xfff"},
      {0x4212a003, "shl m2, m1, 3"},
      {0x13013040, "brz m0, 0x4c100"},
      {0x18a13040, "call m10, 0x4c100"},
      {0x13080000, ".word 0x13080000"},
      {0x18a93040, ".word 0x18a93040"},
      {0x01123005, "ld32 m2, m1, m3, 5"},
      {0x4f123005, "st32 m2, m1, m3, 5"},
      {0xdeadbeef, ".word 0xdeadbeef"},
  };
  for (const Row& row : rows) {
    const auto decoded = decode_operation(std::span(&row.word, 1), 0);
    ASSERT_TRUE(decoded.has_value()) << std::hex << row.word;
    EXPECT_EQ(operation_text(decoded->operation), row.text) << std::hex << row.word;
  }
  EXPECT_FALSE(layout::brz::form.is(0x13080000));
  EXPECT_FALSE(layout::call::form.is(0x18a93040));
}

TEST(Listing, ProgramLinesWithAddressesPayloadAndMissingWords) {
  const std::vector<std::uint32_t> words{0x64000082, 0xf54a0109, 0x19015000, 0x43a00000};
  const auto decoded = diagnose_plan_program(words, 0x60000);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(listing(*decoded, words),
            "00060000      0       0  64000082  delay.xpic 1, src 130  ; controls @1\n"
            "00060004      1       1  f54a0109  sendpicp 43, 0x50084, ctl 1 {xpic neutral, "
            "pic ptr 0x54000}  ; controls @2\n"
            "00060008      2          19015000    .payload\n"
            "0006000c      3      44  43a00000  return\n");
  // Words that do not match the diagnostic never read outside the span.
  EXPECT_EQ(listing(*decoded, std::span(words).first(1)),
            "00060000      0       0  64000082  delay.xpic 1, src 130  ; controls @1\n"
            "00060004      1       1  --------  sendpicp 43, 0x50084, ctl 1 {xpic neutral, "
            "pic ptr 0x54000}  ; controls @2\n"
            "0006000c      3      44  --------  return\n");
}

}  // namespace
}  // namespace vantor::exchange
