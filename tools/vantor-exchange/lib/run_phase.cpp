// The phase command's work is the library's phase compiler.
#include "run_phase.hpp"

namespace vantor::exchange::cli {

std::expected<void, std::string> check_buffers(const PhaseSpec& phase) {
  const std::vector<Transfer> transfers = to_transfers(phase);
  const auto problem = check_transfer_buffers(transfers);
  if (!problem) {
    return {};
  }
  std::string message = transfer_path(phase, problem->buffer.transfer) + ": " + to_string(*problem);
  if (problem->other && phase.transfers[problem->other->transfer].name) {
    message += " (" + printable(*phase.transfers[problem->other->transfer].name) + ")";
  }
  return std::unexpected(message);
}

std::expected<PhaseOutcome, std::string> run_phase(const PhaseSpec& phase,
                                                   const RunOptions& options) {
  if (auto checked = check_buffers(phase); !checked) {
    return std::unexpected(checked.error());
  }
  const Topology topology = Topology::kelvo();
  const std::vector<Transfer> transfers = to_transfers(phase);
  CompileOptions compile;
  compile.order = options.order;
  compile.search = options.search;
  compile.progress = options.progress;
  auto compiled = compile_phase(topology, transfers, compile);
  if (!compiled) {
    CompileError error = compiled.error();
    if (error.name) {
      error.name = printable(*error.name);
    }
    return std::unexpected(to_string(error));
  }
  return PhaseOutcome{std::move(compiled->placements), std::move(compiled->programs),
                      std::move(compiled->order),      compiled->order_used,
                      compiled->lower_bound,           std::move(compiled->provenance)};
}

}  // namespace vantor::exchange::cli
