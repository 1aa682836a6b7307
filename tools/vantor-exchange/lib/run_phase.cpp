// The phase command's work is the library's phase compiler.
#include "run_phase.hpp"

namespace vantor::exchange::cli {

// Converts the description, hands the caller's options to compile_phase and repackages the result;
// a failure comes back as message text.
std::expected<PhaseOutcome, std::string> run_phase(const PhaseSpec& phase,
                                                   const RunOptions& options) {
  const Topology topology = Topology::kelvo();
  const std::vector<Transfer> transfers = to_transfers(phase);
  CompileOptions compile;
  compile.order = options.order;
  compile.search = options.search;
  compile.progress = options.progress;
  compile.cancel = options.cancel;
  auto compiled = compile_phase(topology, transfers, compile);
  if (!compiled) {
    // Works on a copy so that the names can be replaced. They must be escaped before to_string
    // builds the message, since a newline in a name would otherwise split it.
    CompileError error = compiled.error();
    if (error.name) {
      error.name = printable(*error.name);
    }
    if (error.other_name) {
      error.other_name = printable(*error.other_name);
    }
    return std::unexpected(to_string(error));
  }
  // The values are matched by position, so their order must follow PhaseOutcome. The moves empty
  // the compiled result, which is not read again.
  return PhaseOutcome{std::move(compiled->placements), std::move(compiled->programs),
                      std::move(compiled->order),      compiled->order_used,
                      compiled->lower_bound,           std::move(compiled->provenance),
                      std::move(compiled->data_orders)};
}

}  // namespace vantor::exchange::cli
