// Guards the listing formatter: a field read from the wrong bits, or a word shown as an
// instruction it is not, would mislead whoever reads a program to find a fault.
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/listing.hpp"

namespace vantor::exchange {
namespace {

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
