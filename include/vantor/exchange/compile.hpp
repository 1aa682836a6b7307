// Whole exchange phases: every transfer of a description planned, placed and finished into
// validated per-tile programs, in the description's order or in an order chosen to shorten the
// phase, with the phase's lower bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/multicast_plan.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/phase_search.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"
#include "vantor/exchange/transfer_checks.hpp"

namespace vantor::exchange {

// The order in which a phase's transfers are placed: Given is the description's order; Optimized
// lets the compiler choose one (never giving a longer phase than Given).
enum class CompileOrder : std::uint8_t { Given = 0, Optimized = 1 };

// The effort of an optimized compile unless the caller sets one (see CompileOptions::effort).
inline constexpr std::uint32_t DEFAULT_COMPILE_EFFORT = 2;
// A small phase's budget is that of a phase of this many transfers: searching it costs little.
inline constexpr std::uint32_t MIN_EFFORT_TRANSFERS = 32768;

// How compile_phase works.
struct CompileOptions {
  // Optimized unless the caller asks for the description's order: the library, the tool and the
  // Python module compile a phase the same way by default.
  CompileOrder order = CompileOrder::Optimized;
  // How the builder searches each offset; both give the same words.
  PhaseSearch search = PhaseSearch::Fast;
  // Called after every placement with (placements done, placements planned in all); an optimized
  // compile places the phase more than once, so its total counts every pass.
  std::function<void(std::size_t, std::size_t)> progress;
  // How hard an optimized compile looks for a shorter phase, in whole-phase passes: beyond its
  // first trial and the description's order, its trials make at most effort × max(transfer
  // count, MIN_EFFORT_TRANSFERS) builder searches, a search being one transfer's earliest offset
  // asked or one placement. The same effort gives the same words on every machine; 0 keeps only
  // the first trial.
  std::uint32_t effort = DEFAULT_COMPILE_EFFORT;
  // Asked before every placement (and every few hundred transfers while planning); once it
  // returns true the compile stops and fails with Schedule("compile cancelled"). Keep it cheap.
  std::function<bool()> cancel;
  // Whether the result keeps every transfer's placement and the critical path, and every word's
  // origin. A caller that needs only the programs (and the order and bounds) turns them off, so
  // that a phase of millions of transfers does not hold them; the programs are the same.
  bool keep_placements = true;
  bool keep_provenance = true;
};

// The error of a compile stopped by CompileOptions::cancel.
ExchangeError compile_cancelled();

// What kept a transfer from an earlier offset. Start: nothing, it is placed at offset 0.
// NotBefore: its own not_before. DataOrder: a data ordering with an earlier transfer (see
// DataOrder). OutgoingPort: the source still sends an earlier transfer. ReceiveControl: a
// receive control falls on the first cycles of a send on one tile (a control of an earlier
// transfer received on the source, or one of this transfer's on a tile sending an earlier one).
// TileReserved: a tile of the transfer is reserved by an earlier paired send. PairTileBusy: the
// transfer's reserved pair tile is not yet done with an earlier transfer. IncomingStream: a
// receiver still receives an earlier transfer (its stream, mux or controls). Alignment: a
// SENDPICP could not start on an even word one cycle earlier.
enum class PlacementRule : std::uint8_t {
  Start = 0,
  NotBefore = 1,
  DataOrder = 2,
  OutgoingPort = 3,
  ReceiveControl = 4,
  TileReserved = 5,
  PairTileBusy = 6,
  IncomingStream = 7,
  Alignment = 8
};

// `start`, `not_before`, `data_order`, `outgoing_port`, `receive_control`, `tile_reserved`,
// `pair_tile_busy`, `incoming_stream` or `alignment`.
std::string_view to_string(PlacementRule rule);

// The constraint that set a transfer's offset: the transfer could not be placed one cycle
// earlier because of `rule` on `tile`, held by the earlier-placed transfer `transfer` (an index
// into the description) until cycle `until`. Start and NotBefore name no tile and no transfer;
// Alignment names the source and no transfer; `until` is the offset itself where no transfer
// is named. For a DataOrder `until` is when the other transfer is done with the shared bytes.
struct PlacementCause {
  PlacementRule rule = PlacementRule::Start;
  std::optional<std::uint16_t> tile;
  std::optional<std::size_t> transfer;
  std::uint32_t until = 0;
  friend bool operator==(const PlacementCause&, const PlacementCause&) = default;
};

// Debug form: `PlacementCause { rule: OutgoingPort, tile: Some(5), transfer: Some(2), until:
// 1144 }`.
std::string to_string(const PlacementCause& cause);

// Where one transfer was placed: its schedule offset, its timing there and what set the offset.
struct TransferPlacement {
  std::uint32_t offset = 0;
  PhaseTransferTiming timing;
  PlacementCause cause;
  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

// What one program word does: a send, a send carrying a receive control (SENDPIC, SENDPICP), a
// receive control (DELAY PIC, DELAY XPIC), a plain delay, the sync or the return.
enum class WordRole : std::uint8_t {
  Send = 0,
  SendWithControl = 1,
  ReceiveControl = 2,
  Delay = 3,
  Sync = 4,
  Return = 5
};

// Where one program word comes from: the transfer (an index into the description) it serves,
// absent for words of no transfer, and its role. Both words of a SENDPICP carry the same origin.
// A send belongs to the transfer whose sender payload on the tile covers its issue cycle; a
// receive control to the transfer whose receive window on the tile (its first to its last
// control) holds the control's effect cycle, the later one where two windows meet; a send
// carrying controls to its send's transfer, or, when it sends no transfer's payload (issued
// only for its controls), to the receive its controls set up; a delay to the transfer of the next
// word (none before the sync); the sync and the return to none.
struct WordOrigin {
  std::optional<std::size_t> transfer;
  WordRole role = WordRole::Delay;
  friend bool operator==(const WordOrigin&, const WordOrigin&) = default;
};

// `send`, `send_control`, `receive_control`, `delay`, `sync` or `return`.
std::string_view to_string(WordRole role);

// Which way the data of a phase orders two transfers that touch the same bytes of one tile.
// ReadBeforeWrite: the first sends the bytes as they were when the phase began, so it reads
// each of them before the second receives into it. WriteBeforeRead: the second names the first
// in `after` and forwards what the first delivers, so each byte is written before it is read.
enum class DataOrderKind : std::uint8_t { ReadBeforeWrite = 0, WriteBeforeRead = 1 };

// `read_before_write` or `write_before_read`.
std::string_view to_string(DataOrderKind kind);

// One ordering the data of a phase requires: on `tile`, transfer `first` (an index into the
// description) touches every byte of [first_byte, end_byte) before transfer `second` does.
struct DataOrder {
  DataOrderKind kind = DataOrderKind::ReadBeforeWrite;
  std::size_t first = 0;
  std::size_t second = 0;
  std::uint16_t tile = 0;
  std::uint32_t first_byte = 0;
  std::uint32_t end_byte = 0;
  friend bool operator==(const DataOrder&, const DataOrder&) = default;
};

// Debug form: `DataOrder { kind: ReadBeforeWrite, first: 2, second: 1, tile: 5, first_byte:
// 393216, end_byte: 394240 }`.
std::string to_string(const DataOrder& order);

// A compiled phase.
struct CompiledPhase {
  // Every tile's validated program.
  PhasePrograms programs;
  // One placement per transfer, indexed like the description (empty unless
  // CompileOptions::keep_placements).
  std::vector<TransferPlacement> placements;
  // The order in which the transfers were placed: indices into the description.
  std::vector<std::size_t> order;
  // Which order produced the programs (Given when an optimized compile fell back to it).
  CompileOrder order_used = CompileOrder::Given;
  // The phase horizon in cycles (programs.event_cycles).
  std::uint32_t horizon = 0;
  // No order of these transfers gives a shorter phase (see phase_lower_bound).
  std::uint32_t lower_bound = 0;
  // The origin of every program word, indexed like programs.programs (empty for a tile without
  // a program; empty in all unless CompileOptions::keep_provenance).
  std::vector<std::vector<WordOrigin>> provenance;
  // Every ordering the phase's data requires, as phase_data_orders gives them; the placements
  // honour each one.
  std::vector<DataOrder> data_orders;
  // The chain of binding constraints back from the transfer that ends last (the first of them
  // when several end at the horizon): that transfer first, then the transfer its cause names,
  // and so on to one whose cause names none. Empty for a phase without transfers, and unless
  // CompileOptions::keep_placements.
  std::vector<std::size_t> critical_path;
  friend bool operator==(const CompiledPhase&, const CompiledPhase&) = default;
};

// A data ordering that failed (see DataOrder): the other transfer, the tile and the bytes
// [first_byte, end_byte) of that tile both touch; CompileError::other_name holds the other's name.
struct DataConflict {
  std::size_t other = 0;
  std::uint16_t tile = 0;
  std::uint32_t first_byte = 0;
  std::uint32_t end_byte = 0;
  friend bool operator==(const DataConflict&, const DataConflict&) = default;
};

// A failure of a phase compile: the library's error and, when one transfer caused it, its index
// in the description and its name. A transfer refused for its buffers also carries the problem
// (`buffer`), the name of the earlier transfer it overlaps (`other_name`), and, as `error`,
// Schedule("buffer past the end of tile memory") or Schedule("overlapping receive buffers").
// A transfer refused for a data ordering carries the `conflict` and the other's `other_name`.
struct CompileError {
  std::optional<std::size_t> transfer;
  std::optional<std::string> name;
  ExchangeError error;
  std::optional<TransferBufferProblem> buffer;
  std::optional<std::string> other_name;
  std::optional<DataConflict> conflict = std::nullopt;
  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// `transfers[7] (scatter): Schedule("send offset overflow")`, `transfers[7]: ...` without a
// name, `phase: ...` for an error of the whole phase (program assembly or validation). A buffer
// problem is written as its own line instead of `error`, followed by ` (name)` of the earlier
// transfer when that one has a name: `transfers[1] (b): receive buffer ... of transfers[0] (a)`.
// A data conflict follows the error: `... with transfers[1] (shift-in) on tile 5, bytes
// 0x60000..0x60400`.
std::string to_string(const CompileError& error);

// Writes `to_string(error)`.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

// `given` or `optimized`.
std::string_view to_string(CompileOrder order);

// The result of the phase compiler's operations: the value or the error naming the transfer.
template <class T>
using CompileResult = std::expected<T, CompileError>;

// The critical path of `placements` (see CompiledPhase::critical_path).
std::vector<std::size_t> critical_path(std::span<const TransferPlacement> placements);

// A lower bound on the horizon of any placement of `transfers`: the largest lone transfer
// horizon and, per tile, the time its one outgoing port, its receive payloads and the cycles its
// receives hold its one incoming mux need back to back, each with the tile's reservations (as a
// paired source's pair tile). Fails like compile_phase's buffer check and planning.
CompileResult<std::uint32_t> phase_lower_bound(const Topology& topology,
                                               std::span<const Transfer> transfers);
// The same bound of transfers held compactly.
CompileResult<std::uint32_t> phase_lower_bound(const Topology& topology,
                                               const TransferTable& transfers);

// Every ordering the data of `transfers` requires: for each transfer R and each other transfer W
// that receives into bytes of R's source buffer on R's source tile, WriteBeforeRead (W first)
// when R names W in `after`, ReadBeforeWrite (R first) otherwise; sorted by (second, first,
// tile, first_byte). Fails, naming the transfer, with Schedule("after names an unknown
// transfer"), "after names the transfer itself", "after names a transfer that writes none of
// its source" (with the conflict: the other transfer, the source tile and the source bytes) or
// "cycle of after transfers" (with the next transfer of the cycle).
CompileResult<std::vector<DataOrder>> phase_data_orders(std::span<const Transfer> transfers);
// The same orderings of transfers held compactly.
CompileResult<std::vector<DataOrder>> phase_data_orders(const TransferTable& transfers);

// Checks the buffers (check_transfer_buffers) and the data orderings (phase_data_orders), plans
// every transfer, places each at its earliest offset (not before its `not_before`, and late
// enough for every ordering with a transfer placed before it) in the order `options.order`
// chooses, and finishes the phase with every program validated. The given order is the
// description's, except that a transfer moves ahead of earlier ones where an ordering with no
// cycle of orderings requires it. The result is the same words on every run. Fails with the
// buffer problem, the ordering error, the first transfer that cannot be planned or placed (its
// index and name; Schedule("data ordering cannot be met") with the conflict when a transfer
// placed earlier leaves it no time), or the phase's finish error; no partial result is returned.
CompileResult<CompiledPhase> compile_phase(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           const CompileOptions& options = {});
// The same compile of transfers held compactly: the same result, without a copy of them. A
// caller holding millions of transfers reads them into a TransferTable and compiles that.
CompileResult<CompiledPhase> compile_phase(const Topology& topology, const TransferTable& transfers,
                                           const CompileOptions& options = {});

}  // namespace vantor::exchange
