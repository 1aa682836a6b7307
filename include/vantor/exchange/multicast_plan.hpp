// MulticastPlan: the sender row and the receiver rows of one transfer.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

// The rows of one transfer: one sender row and one receiver row per receiver, in the order in
// which the receivers were given.
struct MulticastPlan {
  Row sender{};
  std::vector<Row> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// The debug form `MulticastPlan { sender: [...], receivers: [[...], ...] }`, words in decimal.
std::string to_string(const MulticastPlan& plan);
// Writes the debug form of `plan`.
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

}  // namespace vantor::exchange
