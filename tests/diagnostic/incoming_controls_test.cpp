// Guards the inline control sequence of a send: a lost, reordered or invented control would
// make validation compare the wrong receive controls.
#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>
#include <vector>

#include "vantor/exchange/diagnostic.hpp"

namespace vantor::exchange {
namespace {

using S = IncomingControlStream;

// The two controls differ in both stream and value, so a swap or a mixed-up field shows in any
// comparison.
constexpr IncomingControl XPIC_MUX{S::Xpic, 0x640};
constexpr IncomingControl PIC_POINTER{S::Pic, 0x15000};

TEST(IncomingControls, BracedListKeepsEveryControlInOrder) {
  const IncomingControls none{};
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.begin(), none.end());

  const IncomingControls pair{XPIC_MUX, PIC_POINTER};
  // ASSERT stops the test here, because the indexing below needs both elements to exist.
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_FALSE(pair.empty());
  EXPECT_EQ(pair[0], XPIC_MUX);
  EXPECT_EQ(pair[1], PIC_POINTER);
  EXPECT_EQ(std::vector<IncomingControl>(pair.begin(), pair.end()),
            (std::vector<IncomingControl>{XPIC_MUX, PIC_POINTER}));

  // Builds the same list by the other route; equality then shows that push_back and the braced
  // form agree. Two controls fill it exactly.
  IncomingControls pushed;
  pushed.push_back(XPIC_MUX);
  pushed.push_back(PIC_POINTER);
  EXPECT_EQ(pushed, pair);
  EXPECT_EQ(pushed.size(), IncomingControls::CAPACITY);
}

TEST(IncomingControls, EqualityComparesSizeAndOrder) {
  const IncomingControls one{XPIC_MUX};
  const IncomingControls pair{XPIC_MUX, PIC_POINTER};
  EXPECT_EQ(one, (IncomingControls{XPIC_MUX}));
  EXPECT_NE(one, pair);  // a prefix is not equal
  EXPECT_NE(pair, (IncomingControls{PIC_POINTER, XPIC_MUX}));
  EXPECT_NE(one, (IncomingControls{{S::Pic, 0x640}}));  // same value, other stream
  // A default control still counts as an element, so equality can't rest on the stored values
  // alone.
  EXPECT_NE(IncomingControls{}, (IncomingControls{IncomingControl{}}));
  // Sends differ when their controls do, everything else being equal.
  const auto send = [](IncomingControls controls) {
    // All fields but the controls are fixed, so the list alone decides the two comparisons below.
    return PlanOperation::Send{controls, 4, 0, std::nullopt, SendEncoding::Pic};
  };
  EXPECT_EQ(send(one), send(IncomingControls{XPIC_MUX}));
  EXPECT_NE(send(one), send(pair));
}

TEST(IncomingControls, DebugFormIsTheListOfControls) {
  EXPECT_EQ(to_string(IncomingControls{}), "[]");
  std::ostringstream out;
  out << IncomingControls{XPIC_MUX, PIC_POINTER};
  // Values print in decimal: 0x640 is 1600 and 0x15000 is 86016.
  EXPECT_EQ(out.str(),
            "[IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, "
            "value: 86016 }]");
}

TEST(IncomingControls, DecodedOperationsArePlainBytes) {
  // Checked at compile time: a member that owns heap memory, such as a vector, would break the
  // build.
  static_assert(std::is_trivially_copyable_v<IncomingControls>);
  static_assert(std::is_trivially_copyable_v<PlanOperation>);
  static_assert(std::is_trivially_copyable_v<DecodedOperation>);
  const DecodedOperation original{
      PlanOperation{PlanOperation::Send{{XPIC_MUX, PIC_POINTER}, 43, 7, 1, SendEncoding::PicPair}},
      43, 2};
  // Declared first and assigned afterwards, so that assignment is exercised rather than copy
  // construction.
  DecodedOperation copy;
  copy = original;
  EXPECT_EQ(copy, original);
}

// Both ways of filling a list must enforce the limit of two. Each lambda runs in a child process,
// so its abort does not end the test run.
TEST(IncomingControlsDeathTest, MoreThanCapacityAborts) {
  const auto push_third = [] {
    IncomingControls full{XPIC_MUX, PIC_POINTER};
    // The list is already full, so this third control is the call that must abort.
    full.push_back(XPIC_MUX);
  };
  const auto brace_three = [] {
    const IncomingControls three{XPIC_MUX, PIC_POINTER, XPIC_MUX};
    (void)three;
  };
  EXPECT_DEATH(push_third(), "");
  EXPECT_DEATH(brace_three(), "");
}

}  // namespace
}  // namespace vantor::exchange
