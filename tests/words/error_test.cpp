// Guards the debug forms and the equality of ExchangeError, which callers match on.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "vantor/exchange/error.hpp"

namespace vantor::exchange {
namespace {

// The form depends on the payload: a bare name without one, parentheses around a single value,
// named fields in braces for two, and quotes around text.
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
  // Streaming must give the same text as to_string, because test failures and logs may use either.
  std::ostringstream out;
  out << ExchangeError::Tile(7);
  EXPECT_EQ(out.str(), "Tile(7)");
}

// Tile(3) and Count(3) hold the same number, so the kind must take part in the comparison. For the
// two-field variant each field is changed alone, which catches a comparison that looks at only
// one.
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

// A reason's error prints its message and equals the error built from that text, so callers
// that match on the debug form or build errors from text see no difference.
TEST(ExchangeError, ScheduleReasonsCarryTheirMessages) {
  // Holds views, not copies, so the text returned by to_string must outlive the loop iteration
  // that inserts it.
  std::set<std::string_view> messages;
  // Relies on the reasons being numbered from 0 without gaps up to the count.
  for (std::size_t i = 0; i < SCHEDULE_REASON_COUNT; ++i) {
    const auto reason = static_cast<ScheduleReason>(i);
    const ExchangeError error = ExchangeError::Schedule(reason);
    SCOPED_TRACE(std::string(to_string(reason)));
    // insert reports false when the text is already present. Messages must be distinct because an
    // error built from text carries nothing else to identify its reason.
    EXPECT_TRUE(messages.insert(to_string(reason)).second) << "a message of two reasons";
    EXPECT_EQ(error.kind(), ExchangeError::Kind::Schedule);
    EXPECT_EQ(error.reason(), reason);
    EXPECT_EQ(error.message(), to_string(reason));
    EXPECT_EQ(to_string(error), "Schedule(\"" + std::string(to_string(reason)) + "\")");
    // The two sides compare equal although reason() is set only on the left, so equality must go
    // by the message and not by the stored reason.
    EXPECT_EQ(error, ExchangeError::Schedule(to_string(reason)));
  }
  // The loop above compares to_string with itself and would accept any rewording. These literals
  // pin the exact text for a sample of reasons.
  const struct {
    ScheduleReason reason;
    std::string_view message;
  } fixed[] = {
      {ScheduleReason::SendOffsetOverflow, "send offset overflow"},
      {ScheduleReason::SendpicpInstructionAlignment, "SENDPICP instruction alignment"},
      {ScheduleReason::EmptyReceiveControlContinuation, "empty receive-control continuation"},
      {ScheduleReason::AfterNamesATransferThatWritesNoneOfItsSource,
       "after names a transfer that writes none of its source"},
      {ScheduleReason::ZeroEventAdvance, "zero event advance"},
  };
  for (const auto& row : fixed) {
    EXPECT_EQ(to_string(row.reason), row.message);
    std::ostringstream out;
    out << row.reason;
    EXPECT_EQ(out.str(), row.message);
  }
  EXPECT_NE(ExchangeError::Schedule(ScheduleReason::SetziOperand),
            ExchangeError::Schedule(ScheduleReason::SendInstructionOperand));
}

// Only an error raised with a reason has one: text-built and other variants have none.
TEST(ExchangeError, ReasonOnlyFromAReason) {
  // This text is exactly the message of SendOffsetOverflow, yet no reason is reported: text is not
  // looked up and turned back into a reason. Code that branches on reason() must therefore handle
  // nullopt even for Schedule errors.
  EXPECT_EQ(ExchangeError::Schedule("send offset overflow").reason(), std::nullopt);
  EXPECT_EQ(ExchangeError::Tile(3).reason(), std::nullopt);
  EXPECT_EQ(ExchangeError::Count(0).reason(), std::nullopt);
}

}  // namespace
}  // namespace vantor::exchange
