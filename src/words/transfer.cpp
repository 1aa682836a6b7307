// Debug forms of the transfer description.
#include "vantor/exchange/transfer.hpp"

#include <ostream>

namespace vantor::exchange {

namespace {

// Works for a list with size() and indexing whose items std::to_string accepts. Items 736 and 1286
// give "[736, 1286]", and an empty list gives "[]".
template <class List>
std::string number_list(const List& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(items[i]);
  }
  return out + "]";
}

// These are the enumerator spellings for the debug form of a Transfer; the public to_string of a
// kind gives lower-case names instead, so the two are not interchangeable.
std::string_view kind_form(TransferKind kind) {
  switch (kind) {
    case TransferKind::Multicast:
      return "Multicast";
    case TransferKind::PointToPoint:
      return "PointToPoint";
    case TransferKind::Paired:
      return "Paired";
  }
  return "Multicast";
}

}  // namespace

std::string_view to_string(TransferKind kind) {
  switch (kind) {
    case TransferKind::Multicast:
      return "multicast";
    case TransferKind::PointToPoint:
      return "point_to_point";
    case TransferKind::Paired:
      return "paired";
  }
  // A value outside the enumerators reads as multicast, not as unknown.
  return "multicast";
}

std::string to_string(const Transfer& transfer) {
  std::string name = "None";
  // An absent name prints as None and an empty one as Some(""), so the two stay distinct.
  if (transfer.name) {
    name = "Some(\"" + *transfer.name + "\")";
  }
  // The receivers and their addresses print as separate lists, so lists of unequal length still
  // print whole. The after list is left out when empty.
  return "Transfer { kind: " + std::string(kind_form(transfer.kind)) +
         ", source: " + std::to_string(transfer.source) +
         ", receivers: " + number_list(transfer.receivers) +
         ", words: " + std::to_string(transfer.words) +
         ", source_address: " + std::to_string(transfer.source_address) +
         ", receiver_addresses: " + number_list(transfer.receiver_addresses) +
         ", not_before: " + std::to_string(transfer.not_before) + ", name: " + name +
         (transfer.after.empty() ? std::string() : ", after: " + number_list(transfer.after)) +
         " }";
}

std::ostream& operator<<(std::ostream& out, const Transfer& transfer) {
  return out << to_string(transfer);
}

}  // namespace vantor::exchange
