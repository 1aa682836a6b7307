// The phase command's work is the library's phase compiler.
#include "run_phase.hpp"

#include "paired_counts.hpp"

namespace vantor::exchange::description {

// Hands the transfers of a phase to the library's compiler and converts either result: the
// compiled parts are moved into a PhaseOutcome, and an error becomes one line of text. Two kinds
// of error get a message that starts at the field of the transfer that caused them; the rest use
// the library's own text. The buffer_message overloads build a CompileError from a buffer problem
// themselves, so their text comes from the same to_string.
std::expected<PhaseOutcome, std::string> run_phase(const PhaseDescription& phase,
                                                   const RunOptions& options) {
  const Topology topology = Topology::kelvo();
  CompileOptions compile;
  compile.order = options.order;
  compile.search = options.search;
  compile.progress = options.progress;
  compile.effort = options.effort;
  compile.cancel = options.cancel;
  compile.keep_placements = options.keep_placements;
  compile.keep_provenance = options.keep_provenance;
  auto compiled = compile_phase(topology, phase.transfers, compile);
  if (!compiled) {
    CompileError error = compiled.error();
    // Names are made printable before the error is formatted, because to_string(error) below puts
    // the error together from these fields.
    if (error.name) {
      error.name = printable(*error.name);
    }
    if (error.other_name) {
      error.other_name = printable(*error.other_name);
    }
    // Two refusals whose cause is one field of the transfer: that field is named.
    if (error.transfer && *error.transfer < phase.transfers.size()) {
      const TransferView t = phase.transfers[*error.transfer];
      const std::string path = transfer_path(phase, *error.transfer);
      const std::string debug = " (" + to_string(error.error) + ")";
      // An empty note falls through to the not_before check and then to the general message.
      if (t.kind == TransferKind::Paired) {
        if (auto note = paired_count_note(topology, t.source, t.receivers, t.words, error.error)) {
          return std::unexpected(path + ": words " + std::to_string(t.words) + ": " + *note +
                                 debug);
        }
      }
      // With not_before 0 the field did not cause the overflow, so the general message is used.
      if (t.not_before != 0 && error.error.reason() == ScheduleReason::SendOffsetOverflow) {
        return std::unexpected(path + ": not_before " + std::to_string(t.not_before) +
                               ": the transfer cannot start that late (its cycles would pass "
                               "4294967295, the last cycle of a phase)" +
                               debug);
      }
    }
    return std::unexpected(to_string(error));
  }
  // Filled by position, so this order must match the fields of PhaseOutcome; order and
  // critical_path have the same type, and swapping them would still compile.
  return PhaseOutcome{std::move(compiled->placements),
                      std::move(compiled->programs),
                      std::move(compiled->order),
                      compiled->order_used,
                      compiled->lower_bound,
                      std::move(compiled->provenance),
                      std::move(compiled->data_orders),
                      std::move(compiled->critical_path)};
}

namespace {

// The problem holds indices, so it must refer to these same transfers for the names to be right.
template <class Transfers>
std::string buffer_message_of(const Transfers& transfers, TransferBufferProblem problem) {
  CompileError error{problem.buffer.transfer,
                     TransferView(transfers[problem.buffer.transfer]).owned_name(),
                     ExchangeError::Schedule(schedule_reason(problem)), std::nullopt, std::nullopt};
  if (problem.other) {
    error.other_name = TransferView(transfers[problem.other->transfer]).owned_name();
  }
  // Moved only here, after the last reads of problem.
  error.buffer = std::move(problem);
  // Pointers let the loop rewrite both names in place; an absent one stays absent.
  for (std::optional<std::string>* name : {&error.name, &error.other_name}) {
    if (*name) {
      **name = printable(**name);
    }
  }
  return to_string(error);
}

}  // namespace

std::string buffer_message(const TransferTable& transfers, TransferBufferProblem problem) {
  return buffer_message_of(transfers, std::move(problem));
}

std::string buffer_message(std::span<const Transfer> transfers, TransferBufferProblem problem) {
  return buffer_message_of(transfers, std::move(problem));
}

}  // namespace vantor::exchange::description
