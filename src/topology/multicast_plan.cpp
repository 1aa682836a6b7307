// The debug form of MulticastPlan.
#include "vantor/exchange/multicast_plan.hpp"

#include <ostream>

namespace vantor::exchange {

namespace {
// Appends to the caller's string, so one text grows through the sender and every receiver. Words
// are decimal; an empty row gives [].
void append_row(std::string& text, const Row& row) {
  text += '[';
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != 0) {
      text += ", ";
    }
    text += std::to_string(row[i]);
  }
  text += ']';
}
}  // namespace

// Receivers form a list of lists, in plan order: two one-word rows print as [[1], [2]].
std::string to_string(const MulticastPlan& plan) {
  std::string text = "MulticastPlan { sender: ";
  append_row(text, plan.sender);
  text += ", receivers: [";
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    if (i != 0) {
      text += ", ";
    }
    append_row(text, plan.receivers[i]);
  }
  text += "] }";
  return text;
}

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
  return out << to_string(plan);
}

}  // namespace vantor::exchange
