// Debug forms of ExchangeError.
#include <ostream>
#include <string>

#include "vantor/exchange/error.hpp"

namespace vantor::exchange {

namespace {

// Every reason has a message, and the count covers every reason: the value past the last one
// has none. (That no two reasons share a message is checked by the tests: comparing every pair
// here would take more constant-evaluation steps than some compilers allow.)
constexpr bool schedule_messages_present() {
  for (std::size_t i = 0; i < SCHEDULE_REASON_COUNT; ++i) {
    if (to_string(static_cast<ScheduleReason>(i)).empty()) {
      return false;
    }
  }
  return to_string(static_cast<ScheduleReason>(SCHEDULE_REASON_COUNT)).empty();
}
static_assert(schedule_messages_present());

}  // namespace

std::string_view to_string(ExchangeError::Kind kind) {
  switch (kind) {
    case ExchangeError::Kind::Tile:
      return "Tile";
    case ExchangeError::Kind::DuplicateTile:
      return "DuplicateTile";
    case ExchangeError::Kind::Count:
      return "Count";
    case ExchangeError::Kind::ReceiverSet:
      return "ReceiverSet";
    case ExchangeError::Kind::Schedule:
      return "Schedule";
    case ExchangeError::Kind::PlanOffsetRange:
      return "PlanOffsetRange";
    case ExchangeError::Kind::Address:
      return "Address";
    case ExchangeError::Kind::HostPacket:
      return "HostPacket";
  }
  return "Unknown";
}

std::string to_string(const ExchangeError& error) {
  std::string out(to_string(error.kind()));
  switch (error.kind()) {
    case ExchangeError::Kind::Tile:
      return out + "(" + std::to_string(error.tile()) + ")";
    case ExchangeError::Kind::Count:
      return out + "(" + std::to_string(error.count()) + ")";
    case ExchangeError::Kind::Address:
      return out + "(" + std::to_string(error.address()) + ")";
    case ExchangeError::Kind::Schedule:
      return out + "(\"" + std::string(error.message()) + "\")";
    case ExchangeError::Kind::PlanOffsetRange:
      return out + " { cycles: " + std::to_string(error.cycles()) +
             ", maximum: " + std::to_string(error.maximum()) + " }";
    case ExchangeError::Kind::DuplicateTile:
    case ExchangeError::Kind::ReceiverSet:
    case ExchangeError::Kind::HostPacket:
      break;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  return out << to_string(error);
}

std::ostream& operator<<(std::ostream& out, ExchangeError::Kind kind) {
  return out << to_string(kind);
}

std::ostream& operator<<(std::ostream& out, ScheduleReason reason) {
  return out << to_string(reason);
}

}  // namespace vantor::exchange
