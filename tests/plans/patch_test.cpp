// Guards address patching and normalization: an address in the wrong bits or units sends data
// from or to the wrong place, and a failed patch must leave the row as it was.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <vector>

#include "plan_support.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {
namespace {

using plan_testing::ok;
using plan_testing::outcome;
using plan_testing::row_of;

// The SEND holds its address as an item number in bits 3 to 20: 0x50000 / 4 = 0x14000, shifted
// left by three, is 0xa0000, so 0x78400001 becomes 0x784a0001. With 4-byte items the address must
// be a multiple of 4 below 0x100000.
TEST(PatchSender, PointToPointSenderRow) {
  const auto plan = ok(Topology::kelvo().point_to_point(0, 1286, 3));
  Row row = plan.sender;
  ASSERT_EQ(row, row_of({0x41800003, 0x40a00086, 0x78400001, 0x43a00000}));
  ASSERT_TRUE(patch_sender_address(row, 0x50000).has_value());
  EXPECT_EQ(row, row_of({0x41800003, 0x40a00086, 0x784a0001, 0x43a00000}));
  for (const std::uint32_t bad : {0x50002u, 0x100000u}) {
    Row unchanged = plan.sender;
    EXPECT_EQ(patch_sender_address(unchanged, bad), fail(ExchangeError::Address(bad)));
    EXPECT_EQ(unchanged, plan.sender);
  }
  Row receiver = plan.receivers[0];
  // A receiver row has no send to patch, so even a well-formed address comes back as the address
  // error.
  EXPECT_EQ(patch_sender_address(receiver, 0x50000), fail(ExchangeError::Address(0x50000)));
  EXPECT_EQ(receiver, plan.receivers[0]);
}

// Only word 1 takes the address, 0x40 / 4 = 0x10, seen as 0x80 in place. The SENDOFF and the
// second SEND keep their bits.
TEST(PatchSender, OnlyTheFirstSendIsPatched) {
  Row row = row_of({0x41800003, 0x7fe00003, 0x77e38003, 0x78400003, 0x43a00000});
  ASSERT_TRUE(patch_sender_address(row, 0x40).has_value());
  EXPECT_EQ(row, row_of({0x41800003, 0x7fe00083, 0x77e38003, 0x78400003, 0x43a00000}));
}

// Bit 2 of the control picks the item size: 5 and 7 mean 8-byte items, 1 and 3 mean 4-byte ones.
// The field has 18 bits, so the last address is 0x1ffff8 or 0xffffc. Old address bits are cleared
// first, as 0x7fffffff with address 0 shows. A word that takes no address is refused even for
// address 0.
TEST(PatchSender, InstructionTable) {
  const struct {
    std::uint32_t word, address;
    std::string outcome;
    std::uint32_t patched;
  } cases[] = {
      {0x78000005, 0x50000, "ok", 0x78050005},  // 8-byte items
      {0x78000005, 0x50004, "Address(327684)", 0},
      {0x78000005, 0x1ffff8, "ok", 0x781ffffd},
      {0x78000005, 0x200000, "Address(2097152)", 0},
      {0x78000001, 0xffffc, "ok", 0x781ffff9},  // 4-byte items
      {0x78000001, 0x100000, "Address(1048576)", 0},
      {0x78000001, 0x50002, "Address(327682)", 0},
      {0x7fffffff, 0, "ok", 0x7fe00007},  // every other bit stays
      {0xf0000003, 0x50000, "ok", 0xf00a0003},
      {0xf8000007, 0x50000, "ok", 0xf8050007},  // SENDPICP with 8-byte items
      {0xf0000000, 0x50000, "Address(327680)", 0},
      {0x70000002, 0x50000, "Address(327680)", 0},  // SENDOFF
      {0x61800000, 0x50000, "Address(327680)", 0},  // DELAY PIC
      {RETURN_INSTRUCTION, 0, "Address(0)", 0},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    const auto result = patch_sender_instruction(word, c.address);
    EXPECT_EQ(outcome(result), c.outcome) << std::hex << c.word << " " << c.address;
    EXPECT_EQ(word, result ? c.patched : c.word) << std::hex << c.word << " " << c.address;
  }
}

TEST(PatchReceiver, MulticastRows) {
  const std::vector<std::uint16_t> receivers = {274};
  auto plan = ok(Topology::kelvo().multicast(0, receivers, 65, 0));
  ASSERT_TRUE(patch_sender_address(plan.sender, 0x52040).has_value());
  EXPECT_EQ(layout::send::base_word.get(plan.sender[2]), 0x14810u);
  // This reads the same field in place, without the layout helper: 0x14810 shifted left by three
  // is 0xa4080.
  EXPECT_EQ(plan.sender[2] & 0x1ffff8u, 0xa4080u);

  Row& row = plan.receivers[0];
  const Row before_patch = row;
  ASSERT_TRUE(patch_receiver_address(row, 0x53080).has_value());
  EXPECT_EQ(layout::delay_pic::value.get(row[2]), 0x14c20u);
  ASSERT_TRUE(patch_receiver_address(row, 0x8f000).has_value());
  // The second patch must replace the first: 0x8f000 / 4 = 0x23c00, with no bits left over from
  // 0x14c20.
  EXPECT_EQ(layout::delay_pic::value.get(row[2]), 0x23c00u);
  const Row before = row;
  // The first address is past the end of the range, the second is not a multiple of 4, and the
  // third is both.
  for (const std::uint32_t bad : {0x100000u, 0x53082u, 0xffffffffu}) {
    EXPECT_EQ(patch_receiver_address(row, bad), fail(ExchangeError::Address(bad)));
    EXPECT_EQ(row, before);
  }
  // Only the pointer's value changed.
  EXPECT_EQ(layout::delay_pic::value.set(row[2], 0x14000), before_patch[2]);
}

// The patch walks past the index in word 0, so a preliminary row can take its address before it is
// finalized.
TEST(PatchReceiver, PointToPointPreliminaryRow) {
  Row row = ok(Topology::kelvo().point_to_point(0, 1286, 3)).receivers[0];
  ASSERT_EQ(row[4], 0x61800000u);
  ASSERT_TRUE(patch_receiver_address(row, 0x60000).has_value());
  EXPECT_EQ(row,
            row_of({1, 0x41800003, 0x641c0000, 0x64008640, 0x61818000, 0x40a00007, 0x43a00000}));
}

// Only the first pointer is patched, so the DELAY PIC after the pointer pair keeps its value. A
// SENDPICP takes two words, and its second must not be read as an instruction. One that starts in
// the ninth word has no second word, and the row is refused unchanged.
TEST(PatchReceiver, WalksControlsAndPairs) {
  const struct {
    const char* name;
    Row row;
    std::string outcome;
    Row patched;
  } cases[] = {
      // A pointer-carrying SENDPICP: its payload word takes the address.
      {"pair pointer", row_of({0x41800003, 0xf0000003, 0xfffc0000, 0x61800000}), "ok",
       row_of({0x41800003, 0xf0000003, 0xfffc0010, 0x61800000})},
      // A format-carrying SENDPICP is skipped with its payload word, even one that looks like a
      // DELAY PIC; DELAY PIC with selector 1 and SENDPIC are skipped too.
      {"skips", row_of({0x41800003, 0xf8000003, 0x60000000, 0x60040001, 0x70180000, 0x60000005}),
       "ok", row_of({0x41800003, 0xf8000003, 0x60000000, 0x60040001, 0x70180000, 0x60000010})},
      {"truncated pair",
       row_of({0x41800003, 0x40a00000, 0x40a00000, 0x40a00000, 0x40a00000, 0x40a00000, 0x40a00000,
               0x40a00000, 0xf0000003}),
       "Schedule(\"truncated SENDPICP payload\")",
       {}},
      {"no pointer", row_of({0x41800003, 0x60040001, 0x70180000, 0x43a00000}), "Address(64)", {}},
  };
  for (const auto& c : cases) {
    Row row = c.row;
    const auto result = patch_receiver_address(row, 0x40);
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
    EXPECT_EQ(row, result ? c.patched : c.row) << c.name;
  }
}

// Normalizing clears bits 3 to 20 of a send and the low 18 bits of a pointer. 0xf0ed0253 is a
// SENDPICP that carries a pointer, so the word after it is its payload and 0x19015000 becomes
// 0x19000000. In SENDPIC and DELAY PIC, bit 18 tells format from pointer: where it is set, the
// value is a format and stays.
TEST(Normalize, ClearsEveryAddressField) {
  const std::vector<std::uint32_t> words = {0x41800003, 0x782d0243, 0xf0ed0253, 0x19015000,
                                            0x43a00000};
  EXPECT_EQ(
      normalized_exchange_address_words(words),
      (std::vector<std::uint32_t>{0x41800003, 0x78200003, 0xf0e00003, 0x19000000, 0x43a00000}));
  const struct {
    const char* name;
    std::vector<std::uint32_t> words, normal;
  } cases[] = {
      {"empty", {}, {}},
      {"pointer SENDPIC", {0x70180123, 0x70140123}, {0x70180000, 0x70140123}},
      {"DELAY PIC selectors", {0x61814000, 0x61854000}, {0x61800000, 0x61854000}},
      // A SENDPICP with control 0 keeps its bits 3..20; a format pair keeps its payload word.
      {"pair control 0", {0xf0000ff8, 0x12345678}, {0xf0000ff8, 0x12340000}},
      {"format pair", {0xf80000f9, 0x12345678}, {0xf8000001, 0x12345678}},
      {"pair at the end", {0x40a00000, 0xf00000f9}, {0x40a00000, 0xf0000001}},
      {"SENDOFF stays", {0x77e38ff3}, {0x77e38ff3}},
  };
  // Unlike patching, normalizing accepts a SENDPICP as the last word: it clears the address there
  // and has no payload to touch.
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_exchange_address_words(c.words), c.normal) << c.name;
  }
}

// Patching addresses into any multicast plan changes only its address fields: the patched rows
// normalize to the rows as built, and so do rows patched with different addresses.
RC_GTEST_PROP(Normalize, PatchedRowsNormalizeToTheUnpatchedForm, ()) {
  static const auto kelvo = Topology::kelvo();
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  const auto size = *rc::gen::inRange<std::size_t>(1, 9);
  const auto receivers = plan_testing::distinct_receivers(sender, size);
  const auto count = *rc::gen::inRange<std::uint32_t>(1, 4149);
  const auto offset = *rc::gen::inRange<std::uint32_t>(0, 3800);
  const auto plan = kelvo.multicast(sender, receivers, count, offset);
  RC_ASSERT(plan.has_value());
  // Word numbers below 0x40000, times 4, give aligned addresses up to 0xffffc, the full range of
  // the 18-bit field, so no patch below may fail.
  const auto word_address = [] { return *rc::gen::inRange<std::uint32_t>(0, 0x40000) * 4; };

  Row first = plan->sender;
  Row second = plan->sender;
  RC_ASSERT(patch_sender_address(first, word_address()).has_value());
  RC_ASSERT(patch_sender_address(second, word_address()).has_value());
  RC_ASSERT(normalized_exchange_address_words(first) ==
            normalized_exchange_address_words(plan->sender));
  RC_ASSERT(normalized_exchange_address_words(first) == normalized_exchange_address_words(second));
  for (const Row& receiver : plan->receivers) {
    Row a = receiver;
    Row b = receiver;
    RC_ASSERT(patch_receiver_address(a, word_address()).has_value());
    RC_ASSERT(patch_receiver_address(b, word_address()).has_value());
    // The row as built is normalized too, because its pointer may already hold a nonzero address
    // that a raw comparison would report as a difference.
    RC_ASSERT(normalized_exchange_address_words(a) == normalized_exchange_address_words(receiver));
    RC_ASSERT(normalized_exchange_address_words(a) == normalized_exchange_address_words(b));
  }
}

}  // namespace
}  // namespace vantor::exchange
