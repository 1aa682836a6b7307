// Placing the transfers of a phase description and building every tile's program.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <vantor/exchange.hpp>

#include "phase_spec.hpp"

namespace vantor::exchange::cli {

// Where one transfer was placed.
struct PlacedTransfer {
  std::uint32_t offset = 0;
  PhaseTransferTiming timing;
};

// The result of a whole phase: every transfer's placement and every tile's program.
struct PhaseOutcome {
  std::vector<PlacedTransfer> placed;
  PhasePrograms programs;
};

// How to run a phase.
struct RunOptions {
  // How the builder searches; both give identical results, Reference is the straightforward
  // search that copies schedules and rebuilds whole programs for every probe.
  PhaseSearch search = PhaseSearch::Fast;
  // Called after each transfer is placed with (placed so far, total).
  std::function<void(std::size_t, std::size_t)> progress;
};

// The plan of one transfer with its addresses patched (and a point-to-point receiver row
// finalized), as it is placed; fails with the library's error.
Result<MulticastPlan> plan_transfer(const Topology& topology, const TransferSpec& transfer);

// The library's description of a transfer of the file.
Transfer to_transfer(const TransferSpec& transfer);

// Refuses buffers past the end of tile memory and receive buffers that overlap on one tile,
// with a message naming the transfer(s) and the buffer.
std::expected<void, std::string> check_buffers(const PhaseSpec& phase);

// Checks the buffers (`check_buffers`), then plans, patches and places every transfer in file order
// at its earliest offset (not before its `not_before`), then finishes the phase. Fails with
// `transfers[7]: <error debug form>` for the first transfer that cannot be planned or placed, or
// with the error of `finish`.
std::expected<PhaseOutcome, std::string> run_phase(const PhaseSpec& phase,
                                                   const RunOptions& options = {});

}  // namespace vantor::exchange::cli
