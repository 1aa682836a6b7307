// Replay of an exchange phase on a model of the fabric: where every item of every compiled tile
// program travels and lands, judged against the transfers the phase was meant to carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange {

// What went wrong with a run of items on the fabric.
enum class ReplayAnomalyKind : std::uint8_t {
  // Items written, but not where their transfer puts them.
  WrongAddress,
  // Items of a transfer that reached the receiver while its mux selected another tile (or
  // nothing), or that no send carried to it (then at cycle 0).
  ItemNotTaken,
  // Items taken by the mux but written nowhere: no pointer was set yet.
  ItemLost,
  // Two items written on one cycle of one tile.
  WriteCollision,
  // Items taken and written that no transfer of the phase sends to that tile.
  UnplannedItem,
  // Items written while the format of the tile disagreed with their width and route.
  FormatMismatch,
  // A send while the sender's pair tile sends paired items on the shared lane.
  BusyPairLane,
  // A word the replay cannot place: an unknown word, a continuing send without a send before
  // it, a SENDPICP without its payload word.
  UnplaceableWord,
  // A transfer of which not every item reached every receiver correctly.
  TransferIncomplete,
  // Items a send read from its source tile after a write there in the phase had replaced the
  // data it carries (the data of when the phase began); `other_transfer` wrote them.
  OverwrittenRead,
  // Items a forward read from its source tile before the transfer it names in `after`
  // (`other_transfer`) had written them there.
  EarlyForward,
  // A program whose last word is not its return (none, or words after it); the cycle is where
  // its words end or its return is.
  MissingReturn,
  // Items written on a tile at or after the cycle of its program's return; the phase would
  // end before they land.
  ReceiveAfterReturn,
  // A program that leaves its incoming mux selecting a sender at its end; the cycle is the last
  // selection's.
  MuxNotNeutral,
  // A program on a tile that no transfer of the phase sends from, receives on or reserves.
  UntouchedTile,
};

// One anomaly: which tile, which transfer (when one is concerned), which items of it, at which
// cycle of the phase the first of them met the fault, and the addresses where they apply.
struct ReplayAnomaly {
  ReplayAnomalyKind kind = ReplayAnomalyKind::WrongAddress;
  // Logical tile where the fault shows: the receiver for arrivals and writes, the sender for
  // sends and words.
  std::uint16_t tile = 0;
  // Index of the transfer into the replayed list.
  std::optional<std::size_t> transfer;
  // Item range [first_item, first_item + item_count) of the transfer, or of the send when no
  // transfer is concerned.
  std::uint32_t first_item = 0;
  std::uint32_t item_count = 0;
  std::uint32_t cycle = 0;
  // Byte address the first item should have been written to, and where it was written.
  std::optional<std::uint32_t> expected_address;
  std::optional<std::uint32_t> actual_address;
  // For a read of the wrong data: the transfer whose write on the tile it concerns (absent when
  // no transfer sends what was written there). The read items are then the transfer's, the
  // cycle is the first one's read, and expected_address its source address.
  std::optional<std::size_t> other_transfer = std::nullopt;
  friend bool operator==(const ReplayAnomaly&, const ReplayAnomaly&) = default;
};

// The verdict on one transfer: every item at every receiver counted.
struct ReplayTransferVerdict {
  // Items the transfer must deliver: its items times its receivers.
  std::uint64_t items_expected = 0;
  // Items written once, at the right address, with the right format.
  std::uint64_t items_correct = 0;
  // True when every expected item was written correctly.
  bool complete = false;
  friend bool operator==(const ReplayTransferVerdict&, const ReplayTransferVerdict&) = default;
};

// The result of a replay: one verdict per transfer (in the order given) and every anomaly, in
// order of tile, then cycle.
struct ReplayReport {
  std::vector<ReplayTransferVerdict> transfers;
  std::vector<ReplayAnomaly> anomalies;
  // Horizon of the longest program replayed.
  std::uint32_t event_cycles = 0;
  // True when there is no anomaly (every transfer then is complete).
  bool clean() const { return anomalies.empty(); }
  friend bool operator==(const ReplayReport&, const ReplayReport&) = default;
};

// Replays the programs (one optional program per logical tile of `topology`, as
// PhasePrograms::programs holds them, started together at cycle 0) and judges every item against
// `transfers`: where it lands, and what data it carries. A send reads item k at its issue cycle;
// a write at cycle c is seen by reads after c. An item must carry what its source held when the
// phase began, or, for bytes that a transfer named in its `after` writes on the source tile,
// what that transfer delivered. Faults of the programs are anomalies of the report. Fails only on
// malformed input: Schedule("replay program count") when `programs` does not have one entry per
// tile, Tile(t) for a transfer tile outside the topology, ReceiverSet for a transfer without
// receivers or with a receiver address count that differs from its receiver count, Count for zero
// items, and, as compile_phase refuses them, Schedule("buffer past the end of tile memory") or
// Schedule("overlapping receive buffers") for the first problem check_transfer_buffers finds.
Result<ReplayReport> replay_phase(
    const Topology& topology, std::span<const Transfer> transfers,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs);
// The same replay of transfers held compactly.
Result<ReplayReport> replay_phase(
    const Topology& topology, const TransferTable& transfers,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs);

// The name of the kind: `WrongAddress`, `ItemNotTaken`, ...
std::string_view to_string(ReplayAnomalyKind kind);
// A one-line description for people: `tile 5, transfer 1, items 0..51, cycle 140: written to
// 0x61004, expected 0x61000 (WrongAddress)`.
std::string describe(const ReplayAnomaly& anomaly);
// Debug form naming every field: `ReplayAnomaly { kind: WrongAddress, tile: 5, ... }`.
std::string to_string(const ReplayAnomaly& anomaly);
// Debug form: `ReplayTransferVerdict { items_expected: 52, items_correct: 52, complete: true }`.
std::string to_string(const ReplayTransferVerdict& verdict);
// Debug form with every verdict and anomaly.
std::string to_string(const ReplayReport& report);
// Writes the name of `kind`.
std::ostream& operator<<(std::ostream& out, ReplayAnomalyKind kind);
// Writes the debug form of `anomaly`.
std::ostream& operator<<(std::ostream& out, const ReplayAnomaly& anomaly);
// Writes the debug form of `verdict`.
std::ostream& operator<<(std::ostream& out, const ReplayTransferVerdict& verdict);
// Writes the debug form of `report`.
std::ostream& operator<<(std::ostream& out, const ReplayReport& report);

}  // namespace vantor::exchange
