// Debug forms and one-line descriptions of replay reports.
#include <ostream>

#include "vantor/exchange/replay.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

using detail::hex_value;
using detail::optional_text;

// Gives the enumerator's own name, which both describe and the debug form of an anomaly embed. The
// switch has no default, so a compiler that warns about unhandled enumerators can point out a kind
// added without a name; a value outside the listed cases falls through to "Unknown".
std::string_view to_string(ReplayAnomalyKind kind) {
  switch (kind) {
    case ReplayAnomalyKind::WrongAddress:
      return "WrongAddress";
    case ReplayAnomalyKind::ItemNotTaken:
      return "ItemNotTaken";
    case ReplayAnomalyKind::ItemLost:
      return "ItemLost";
    case ReplayAnomalyKind::WriteCollision:
      return "WriteCollision";
    case ReplayAnomalyKind::UnplannedItem:
      return "UnplannedItem";
    case ReplayAnomalyKind::FormatMismatch:
      return "FormatMismatch";
    case ReplayAnomalyKind::BusyPairLane:
      return "BusyPairLane";
    case ReplayAnomalyKind::UnplaceableWord:
      return "UnplaceableWord";
    case ReplayAnomalyKind::TransferIncomplete:
      return "TransferIncomplete";
    case ReplayAnomalyKind::OverwrittenRead:
      return "OverwrittenRead";
    case ReplayAnomalyKind::EarlyForward:
      return "EarlyForward";
    case ReplayAnomalyKind::MissingReturn:
      return "MissingReturn";
    case ReplayAnomalyKind::ReceiveAfterReturn:
      return "ReceiveAfterReturn";
    case ReplayAnomalyKind::MuxNotNeutral:
      return "MuxNotNeutral";
    case ReplayAnomalyKind::UntouchedTile:
      return "UntouchedTile";
  }
  return "Unknown";
}

// Builds the sentence left to right: place (tile, transfer, items), cycle, cause, addresses, then
// the kind's name in parentheses. An OverwrittenRead could read "tile 3, transfer 1, item 0, cycle
// 40: read after a write on the tile replaced the data it sends, from <address>, written by
// transfer 7 (OverwrittenRead)".
std::string describe(const ReplayAnomaly& a) {
  // Indexed by the numeric value of the kind, so the entries must stay in the order of the
  // enumerators' values. A new kind needs its text at the matching position as well as a case in
  // to_string.
  static constexpr std::string_view what[] = {
      "written to the wrong address",
      "not taken: the receiver's mux selected another tile (or none) when they arrived",
      "lost: no incoming pointer was set",
      "written on a cycle that already writes other items",
      "taken and written, but no transfer sends them to this tile",
      "written while the incoming format disagreed",
      "sent while the pair tile sends paired items on the shared lane",
      "a word the fabric cannot place",
      "the transfer is incomplete",
      "read after a write on the tile replaced the data it sends",
      "read before the data it forwards was written",
      "the program does not end with its return",
      "written after the tile's program returned",
      "the incoming mux is left selecting a sender",
      "a program on a tile that no transfer touches",
  };
  std::string out = "tile " + std::to_string(a.tile);
  // An anomaly tied to no transfer, such as an unplaceable word, leaves this part out.
  if (a.transfer) {
    out += ", transfer " + std::to_string(*a.transfer);
  }
  // A count of zero means no items are known, and skipping it also keeps the range end below from
  // underflowing. The range is inclusive: first_item 4 with item_count 3 prints "items 4..6".
  if (a.item_count > 0) {
    out += a.item_count == 1 ? ", item " + std::to_string(a.first_item)
                             : ", items " + std::to_string(a.first_item) + ".." +
                                   std::to_string(a.first_item + a.item_count - 1);
  }
  out += ", cycle " + std::to_string(a.cycle) + ": ";
  if (a.kind == ReplayAnomalyKind::ItemNotTaken && a.cycle == 0) {
    // Items that no send carried: nothing reached the mux to be taken or refused.
    out +=
        "not taken: the source never sent them (it has no program, or its sends read other "
        "addresses)";
  } else {
    // The lookup has no range check, so the kind must be one that the table covers.
    out += what[static_cast<std::size_t>(a.kind)];
  }
  if (a.actual_address) {
    out += ", at " + hex_value(*a.actual_address);
  }
  // For these two kinds the anomaly concerns data a send reads, so expected_address is worded as
  // the place read "from" rather than as a target that was missed.
  const bool read =
      a.kind == ReplayAnomalyKind::OverwrittenRead || a.kind == ReplayAnomalyKind::EarlyForward;
  if (a.expected_address) {
    out += (read ? ", from " : ", expected ") + hex_value(*a.expected_address);
  }
  if (read) {
    // The writer is named for read anomalies even when there is none, because data that no
    // transfer wrote is itself a finding. Other kinds drop other_transfer here; the debug form
    // still shows it.
    out += a.other_transfer ? ", written by transfer " + std::to_string(*a.other_transfer)
                            : std::string(", written by no transfer");
  }
  return out + " (" + std::string(to_string(a.kind)) + ")";
}

// Prints the raw fields in a fixed order for logs and test output, without the wording of
// describe. Empty optionals keep their place through optional_text, except other_transfer, which
// appears only when set.
std::string to_string(const ReplayAnomaly& a) {
  return "ReplayAnomaly { kind: " + std::string(to_string(a.kind)) +
         ", tile: " + std::to_string(a.tile) + ", transfer: " + optional_text(a.transfer) +
         ", first_item: " + std::to_string(a.first_item) +
         ", item_count: " + std::to_string(a.item_count) + ", cycle: " + std::to_string(a.cycle) +
         ", expected_address: " + optional_text(a.expected_address) +
         ", actual_address: " + optional_text(a.actual_address) +
         (a.other_transfer ? ", other_transfer: " + optional_text(a.other_transfer) : "") + " }";
}

std::string to_string(const ReplayTransferVerdict& v) {
  return "ReplayTransferVerdict { items_expected: " + std::to_string(v.items_expected) +
         ", items_correct: " + std::to_string(v.items_correct) +
         ", complete: " + (v.complete ? "true" : "false") + " }";
}

// Nests the debug forms of the verdicts and anomalies, in their stored order. The separator goes
// before each element but the first, so an empty list prints as "[]".
std::string to_string(const ReplayReport& report) {
  std::string out = "ReplayReport { transfers: [";
  for (std::size_t i = 0; i < report.transfers.size(); ++i) {
    out += (i == 0 ? "" : ", ") + to_string(report.transfers[i]);
  }
  out += "], anomalies: [";
  for (std::size_t i = 0; i < report.anomalies.size(); ++i) {
    out += (i == 0 ? "" : ", ") + to_string(report.anomalies[i]);
  }
  return out + "], event_cycles: " + std::to_string(report.event_cycles) + " }";
}

std::ostream& operator<<(std::ostream& out, ReplayAnomalyKind kind) {
  return out << to_string(kind);
}
// Streams the debug form; callers who want the readable sentence must call describe themselves.
std::ostream& operator<<(std::ostream& out, const ReplayAnomaly& a) {
  return out << to_string(a);
}
std::ostream& operator<<(std::ostream& out, const ReplayTransferVerdict& v) {
  return out << to_string(v);
}
std::ostream& operator<<(std::ostream& out, const ReplayReport& r) {
  return out << to_string(r);
}

}  // namespace vantor::exchange
