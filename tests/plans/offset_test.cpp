// Guards row offsetting and point receiver finalization: an offset must add exactly the asked
// cycles or refuse without touching the row, and the receiver must select the right sender.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <vector>

#include "plan_support.hpp"

namespace vantor::exchange {
namespace {

using plan_testing::ok;
using plan_testing::outcome;
using plan_testing::row_cycles;
using plan_testing::row_of;

// Of the nine words in a row, this one uses four: the entry sync, a DELAY of 135 cycles, one SEND
// and the return. The five left over set the largest offset it can take.
const Row kSenderRow = row_of({0x41800003, 0x40a00086, 0x78400001, 0x43a00000});

// A DELAY stores its cycles minus one in 19 bits, so one word covers up to 524288 cycles. Longer
// offsets use full words first and then the rest: 524358 is 524288 + 70, and 70 is stored as 0x45.
// Five free words give the limit of 5 * 524288 = 2621440.
TEST(OffsetPlan, InsertsDelaysAfterTheEntrySync) {
  ASSERT_EQ(ok(Topology::kelvo().point_to_point(0, 1286, 3)).sender, kSenderRow);
  const struct {
    std::uint32_t cycles;
    std::string outcome;
    Row offset;
  } cases[] = {
      {1, "ok", row_of({0x41800003, 0x40a00000, 0x40a00086, 0x78400001, 0x43a00000})},
      {10, "ok", row_of({0x41800003, 0x40a00009, 0x40a00086, 0x78400001, 0x43a00000})},
      {524288, "ok", row_of({0x41800003, 0x40a7ffff, 0x40a00086, 0x78400001, 0x43a00000})},
      {524358, "ok",
       row_of({0x41800003, 0x40a7ffff, 0x40a00045, 0x40a00086, 0x78400001, 0x43a00000})},
      {2621440, "ok",
       row_of({0x41800003, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a00086,
               0x78400001, 0x43a00000})},
      {2621441, "PlanOffsetRange { cycles: 2621441, maximum: 2621440 }", kSenderRow},
      {0xffffffff, "PlanOffsetRange { cycles: 4294967295, maximum: 2621440 }", kSenderRow},
  };
  for (const auto& c : cases) {
    Row row = kSenderRow;
    EXPECT_EQ(outcome(offset_plan(row, c.cycles)), c.outcome) << c.cycles;
    EXPECT_EQ(row, c.offset) << c.cycles;
    if (c.outcome == "ok") {
      EXPECT_EQ(row_cycles(row), row_cycles(kSenderRow) + c.cycles) << c.cycles;
    }
  }
}

// Zero cycles succeed whatever the row holds. Any other offset needs the entry sync in word 0,
// where a preliminary receiver row has its patch index instead, and also a return and at least one
// free word.
TEST(OffsetPlan, RefusesRowsItCannotShift) {
  const Row preliminary = ok(Topology::kelvo().point_to_point(0, 1286, 3)).receivers[0];
  const Row garbage = row_of({0xdeadbeef, 1, 2, 3, 4, 5, 6, 7, 8});
  const Row no_return = row_of({0x41800003, 0x40a00086, 0x78400001});
  // The return sits in the ninth and last word, so no DELAY fits and the reported maximum is 0.
  const Row full = row_of({0x41800003, 1, 2, 3, 4, 5, 6, 7, RETURN_INSTRUCTION});
  const struct {
    const char* name;
    Row row;
    std::uint32_t cycles;
    std::string outcome;
  } cases[] = {
      {"zero on garbage", garbage, 0, "ok"},
      {"zero on preliminary", preliminary, 0, "ok"},
      {"preliminary", preliminary, 1, "Schedule(\"plan offset entry\")"},
      {"garbage", garbage, 1, "Schedule(\"plan offset entry\")"},
      {"no return", no_return, 1, "Schedule(\"plan offset return\")"},
      {"no free word", full, 1, "PlanOffsetRange { cycles: 1, maximum: 0 }"},
  };
  for (const auto& c : cases) {
    Row row = c.row;
    EXPECT_EQ(outcome(offset_plan(row, c.cycles)), c.outcome) << c.name;
    EXPECT_EQ(row, c.row) << c.name;
  }
}

// Word 0 of a preliminary row is the index of the word to patch, counted after word 0 is dropped.
// Finalizing moves the other words down by one and puts the sender's physical tile in the low 13
// bits of that word: index 1 and tile 9 give 0x641c0009. Tile 0x1fff still fits, 0x2000 does not.
TEST(FinalizePointReceiver, InsertsTheSenderTile) {
  const auto kelvo = Topology::kelvo();
  const Row preliminary = ok(kelvo.point_to_point(274, 1286, 64)).receivers[0];
  ASSERT_EQ(kelvo.physical(274), 9);
  const Row executable = ok(finalize_point_receiver(preliminary, 9));
  EXPECT_EQ(executable,
            row_of({0x41800003, 0x641c0009, 0x61980000, 0x6402c640, 0x40a00038, 0x43a00000}));
  EXPECT_EQ(ok(finalize_point_receiver(preliminary, 0x1fff))[1], 0x641c1fffu);

  Row bad_index = preliminary;
  bad_index[0] = 8;
  const struct {
    Row row;
    std::uint16_t source;
  } refused[] = {{bad_index, 9}, {preliminary, 0x2000}, {preliminary, 0xffff}};
  for (const auto& c : refused) {
    EXPECT_EQ(finalize_point_receiver(c.row, c.source),
              fail(ExchangeError::Schedule("point receiver patch index")))
        << c.source;
  }
  // Index 7, the last word that exists after dropping word 0.
  Row last = row_of({7, 0, 0, 0, 0, 0, 0, 0, 0x64000000});
  EXPECT_EQ(ok(finalize_point_receiver(last, 5))[7], 0x64000005u);
  // The move empties the ninth word, which must become zero and not stay a second copy of the
  // patched one.
  EXPECT_EQ(ok(finalize_point_receiver(last, 5))[8], 0u);
}

TEST(FinalizePointReceiver, FinalizedRowsTakeOffsets) {
  const Row preliminary = ok(Topology::kelvo().point_to_point(0, 1286, 3)).receivers[0];
  const Row executable = ok(finalize_point_receiver(preliminary, 0));
  ASSERT_EQ(executable[5], RETURN_INSTRUCTION);
  Row row = executable;
  // The executable row uses six words up to its return, so three are free: 3 * 524288 = 1572864.
  EXPECT_TRUE(offset_plan(row, 1572864).has_value());
  EXPECT_EQ(row_cycles(row), row_cycles(executable) + 1572864);
  row = executable;
  EXPECT_EQ(offset_plan(row, 1572865), fail(ExchangeError::PlanOffsetRange(1572865, 1572864)));
  EXPECT_EQ(row, executable);
}

// Any accepted offset adds exactly its cycles to a row; a refused one leaves it unchanged.
RC_GTEST_PROP(OffsetPlan, AddsExactlyTheCyclesOrNothing, ()) {
  static const auto kelvo = Topology::kelvo();
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  const auto size = *rc::gen::inRange<std::size_t>(1, 9);
  const auto receivers = plan_testing::distinct_receivers(sender, size);
  const auto count = *rc::gen::inRange<std::uint32_t>(1, 4149);
  const auto plan = kelvo.multicast(sender, receivers, count, 0);
  RC_ASSERT(plan.has_value());
  // The bounded range falls on both sides of the limit, while arbitrary values reach the top of 32
  // bits, where adding to the row's cycles could wrap.
  const auto cycles = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 5000000),
                                      rc::gen::arbitrary<std::uint32_t>());
  std::vector<Row> rows = plan->receivers;
  rows.push_back(plan->sender);
  for (const Row& original : rows) {
    Row row = original;
    if (offset_plan(row, cycles)) {
      RC_ASSERT(row_cycles(row) == row_cycles(original) + cycles);
    } else {
      RC_ASSERT(row == original);
      // Multicast rows must keep at least three words free, so an offset that fits in three DELAY
      // words may not be refused.
      RC_ASSERT(cycles > 524288u * 3);
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
