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
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"
#include "vantor/exchange/transfer_checks.hpp"

namespace vantor::exchange {

// The order in which a phase's transfers are placed: Given is the description's order; Optimized
// lets the compiler choose one (never giving a longer phase than Given).
enum class CompileOrder : std::uint8_t { Given = 0, Optimized = 1 };

// How compile_phase works.
struct CompileOptions {
  CompileOrder order = CompileOrder::Given;
  // How the builder searches each offset; both give the same words.
  PhaseSearch search = PhaseSearch::Fast;
  // Called after every placement with (placements done, placements planned in all); an optimized
  // compile places the phase more than once, so its total counts every pass.
  std::function<void(std::size_t, std::size_t)> progress;
  // Polled between placements; once it returns true, compile_phase fails with
  // `CompileError{.error = Schedule("compile cancelled")}`.
  std::function<bool()> cancel;
};

// Where one transfer was placed: its schedule offset and its timing there.
struct TransferPlacement {
  std::uint32_t offset = 0;
  PhaseTransferTiming timing;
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

// A compiled phase.
struct CompiledPhase {
  // Every tile's validated program.
  PhasePrograms programs;
  // One placement per transfer, indexed like the description.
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
  // a program).
  std::vector<std::vector<WordOrigin>> provenance;
  friend bool operator==(const CompiledPhase&, const CompiledPhase&) = default;
};

// A failure of a phase compile: the library's error and, when one transfer caused it, its index
// in the description and its name. A transfer refused for its buffers also carries the problem
// (`buffer`), the name of the earlier transfer it overlaps (`other_name`), and, as `error`,
// Schedule("buffer past the end of tile memory") or Schedule("overlapping receive buffers").
struct CompileError {
  std::optional<std::size_t> transfer;
  std::optional<std::string> name;
  ExchangeError error;
  std::optional<TransferBufferProblem> buffer;
  std::optional<std::string> other_name;
  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// `transfers[7] (scatter): Schedule("send offset overflow")`, `transfers[7]: ...` without a
// name, `phase: ...` for an error of the whole phase (program assembly or validation). A buffer
// problem is written as its own line instead of `error`, followed by ` (name)` of the earlier
// transfer when that one has a name: `transfers[1] (b): receive buffer ... of transfers[0] (a)`.
std::string to_string(const CompileError& error);

// Writes `to_string(error)`.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

// `given` or `optimized`.
std::string_view to_string(CompileOrder order);

// The result of the phase compiler's operations: the value or the error naming the transfer.
template <class T>
using CompileResult = std::expected<T, CompileError>;

// The plan of one transfer as it is placed: planned by its kind, the point-to-point receiver row
// finalized with the sender's physical tile, the source and receiver addresses patched. Fails
// with the plan builder's or the patching error, or ReceiverSet when the receiver and address
// lists differ in length (or a point-to-point transfer has other than one receiver).
Result<MulticastPlan> plan_transfer(const Topology& topology, const Transfer& transfer);

// The tiles that must stay idle while the transfer's source sends: the source's pair tile for a
// paired transfer, none otherwise. Fails with Tile(source) when the topology lacks the source.
Result<std::vector<std::uint16_t>> reserved_tiles(const Topology& topology,
                                                  const Transfer& transfer);

// A lower bound on the horizon of any placement of `transfers`: the largest lone transfer
// horizon and, per tile, the time its one outgoing port, its one incoming mux and (for a paired
// source's pair tile) its reservations need back to back. Fails like compile_phase's buffer check
// and planning.
CompileResult<std::uint32_t> phase_lower_bound(const Topology& topology,
                                               std::span<const Transfer> transfers);

// Checks the buffers (check_transfer_buffers), plans every transfer, places each at its earliest
// offset (not before its `not_before`) in the order `options.order` chooses, and finishes the
// phase with every program validated. The result is the same words on every run. Fails with the
// buffer problem, with the first transfer that cannot be planned or placed (its index and name),
// or with the phase's finish error; no partial result is returned.
CompileResult<CompiledPhase> compile_phase(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           const CompileOptions& options = {});

}  // namespace vantor::exchange
