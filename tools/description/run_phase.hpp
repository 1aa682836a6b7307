// Compiling the transfers of a phase description into every tile's program.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <vantor/exchange.hpp>

#include "phase_file.hpp"

namespace vantor::exchange::description {

// Where one transfer was placed.
using PlacedTransfer = TransferPlacement;

// The result of a whole phase: every transfer's placement (in file order), every tile's program,
// the order the transfers were placed in and the phase's lower bound.
struct PhaseOutcome {
  std::vector<PlacedTransfer> placed;
  PhasePrograms programs;
  std::vector<std::size_t> order;
  CompileOrder order_used = CompileOrder::Given;
  std::uint32_t lower_bound = 0;
  // Where every program word comes from, indexed like programs.programs.
  std::vector<std::vector<WordOrigin>> provenance;
  // Every ordering the phase's data requires (see DataOrder), which the placements honour.
  std::vector<DataOrder> data_orders = {};
  // The chain of binding placement causes back from the transfer that ends last.
  std::vector<std::size_t> critical_path = {};
};

// How to run a phase.
struct RunOptions {
  // Optimized lets the library choose the placement order; Given keeps the file's order.
  CompileOrder order = CompileOrder::Optimized;
  // How the builder searches; both give identical results, Reference is the straightforward
  // search that copies schedules and rebuilds whole programs for every probe.
  PhaseSearch search = PhaseSearch::Fast;
  // Called after each placement with (placements so far, total).
  std::function<void(std::size_t, std::size_t)> progress;
  // The optimizer's budget (CompileOptions::effort).
  std::uint32_t effort = DEFAULT_COMPILE_EFFORT;
  // Asked before every placement; true stops the compile (it fails with "compile cancelled").
  std::function<bool()> cancel;
  // Whether the outcome keeps the placements (`placed`, `critical_path`) and the word origins
  // (`provenance`), as CompileOptions::keep_placements and keep_provenance: an output that
  // writes only the programs (hex) needs neither.
  bool keep_placements = true;
  bool keep_provenance = true;
};

// Compiles the phase with the library's phase compiler on the kelvo board. Fails with the
// library's buffer message (a buffer past the end of tile memory, or receive buffers that
// overlap on one tile, naming the transfer(s) and the buffer), with
// `transfers[7] (name): <error debug form>` for the first transfer that cannot be planned or
// placed, or with `phase: <error>` when the phase cannot be finished.
std::expected<PhaseOutcome, std::string> run_phase(const PhaseDescription& phase,
                                                   const RunOptions& options = {});

// The compiler's message for a description refused for its buffers, names printable as the tool
// prints them: `transfers[1] (b): receive buffer ... of transfers[0] (a)`.
std::string buffer_message(const TransferTable& transfers, TransferBufferProblem problem);
std::string buffer_message(std::span<const Transfer> transfers, TransferBufferProblem problem);

}  // namespace vantor::exchange::description
