// Guards the debug forms and the equality of ExchangeError, which callers match on.
#include <gtest/gtest.h>

#include <sstream>

#include "vantor/exchange/error.hpp"

namespace vantor::exchange {
namespace {

TEST(ExchangeError, DebugForms) {
  EXPECT_EQ(to_string(ExchangeError::Tile(1472)), "Tile(1472)");
  EXPECT_EQ(to_string(ExchangeError::DuplicateTile()), "DuplicateTile");
  EXPECT_EQ(to_string(ExchangeError::Count(0)), "Count(0)");
  EXPECT_EQ(to_string(ExchangeError::ReceiverSet()), "ReceiverSet");
  EXPECT_EQ(to_string(ExchangeError::Schedule("send offset overflow")),
            "Schedule(\"send offset overflow\")");
  EXPECT_EQ(to_string(ExchangeError::PlanOffsetRange(10, 4)),
            "PlanOffsetRange { cycles: 10, maximum: 4 }");
  EXPECT_EQ(to_string(ExchangeError::Address(4096)), "Address(4096)");
  EXPECT_EQ(to_string(ExchangeError::HostPacket()), "HostPacket");
  std::ostringstream out;
  out << ExchangeError::Tile(7);
  EXPECT_EQ(out.str(), "Tile(7)");
}

TEST(ExchangeError, EqualityComparesVariantAndPayload) {
  EXPECT_EQ(ExchangeError::Schedule("setzi operand"), ExchangeError::Schedule("setzi operand"));
  EXPECT_NE(ExchangeError::Schedule("setzi operand"),
            ExchangeError::Schedule("send instruction operand"));
  EXPECT_NE(ExchangeError::Count(3), ExchangeError::Count(4));
  EXPECT_EQ(ExchangeError::PlanOffsetRange(10, 4), ExchangeError::PlanOffsetRange(10, 4));
  EXPECT_NE(ExchangeError::PlanOffsetRange(10, 4), ExchangeError::PlanOffsetRange(10, 5));
  EXPECT_NE(ExchangeError::PlanOffsetRange(10, 4), ExchangeError::PlanOffsetRange(11, 4));
  EXPECT_NE(ExchangeError::Tile(3), ExchangeError::Count(3));
  EXPECT_NE(ExchangeError::DuplicateTile(), ExchangeError::ReceiverSet());
}

}  // namespace
}  // namespace vantor::exchange
