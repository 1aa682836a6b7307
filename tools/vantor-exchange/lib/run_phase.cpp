// The road of every transfer: plan, patch addresses, search the earliest offset, append.
#include "run_phase.hpp"

namespace vantor::exchange::cli {

Result<MulticastPlan> plan_transfer(const Topology& topology, const TransferSpec& t) {
  Result<MulticastPlan> plan = [&]() -> Result<MulticastPlan> {
    switch (t.kind) {
      case TransferKind::Multicast:
        return topology.multicast(t.source, t.receivers, t.words, 0);
      case TransferKind::Paired:
        return topology.paired_multicast(t.source, t.receivers, t.words);
      case TransferKind::PointToPoint: {
        auto p = topology.point_to_point(t.source, t.receivers.front(), t.words);
        if (!p) {
          return p;
        }
        auto source_physical = topology.physical(t.source);
        if (!source_physical) {
          return fail(source_physical.error());
        }
        auto row = finalize_point_receiver(p->receivers.front(), *source_physical);
        if (!row) {
          return fail(row.error());
        }
        p->receivers.front() = *row;
        return p;
      }
    }
    return fail(ExchangeError::Schedule("transfer kind"));
  }();
  if (!plan) {
    return plan;
  }
  if (auto r = patch_sender_address(plan->sender, t.source_address); !r) {
    return fail(r.error());
  }
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    if (auto r = patch_receiver_address(plan->receivers[i], t.receiver_addresses[i]); !r) {
      return fail(r.error());
    }
  }
  return plan;
}

namespace {

vantor::exchange::TransferKind library_kind(cli::TransferKind kind) {
  switch (kind) {
    case cli::TransferKind::Paired:
      return vantor::exchange::TransferKind::Paired;
    case cli::TransferKind::PointToPoint:
      return vantor::exchange::TransferKind::PointToPoint;
    case cli::TransferKind::Multicast:
      break;
  }
  return vantor::exchange::TransferKind::Multicast;
}

}  // namespace

std::vector<Transfer> library_transfers(const PhaseSpec& phase) {
  std::vector<Transfer> out;
  out.reserve(phase.transfers.size());
  for (const TransferSpec& t : phase.transfers) {
    out.push_back({library_kind(t.kind), t.source, t.receivers, t.words, t.source_address,
                   t.receiver_addresses, t.not_before, t.name});
  }
  return out;
}

std::expected<PhaseOutcome, std::string> run_phase(const PhaseSpec& phase,
                                                   const RunOptions& options) {
  const Topology topology = Topology::kelvo();
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()), options.search);
  PhaseOutcome outcome;
  outcome.placed.reserve(phase.transfers.size());
  for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
    const TransferSpec& t = phase.transfers[i];
    auto failed = [&](const ExchangeError& e) {
      return std::unexpected(transfer_path(phase, i) + ": " + to_string(e));
    };
    auto plan = plan_transfer(topology, t);
    if (!plan) {
      return failed(plan.error());
    }
    std::vector<std::uint16_t> reserved;
    if (t.kind == TransferKind::Paired) {
      auto pair = topology.paired_logical(t.source);
      if (!pair) {
        return failed(pair.error());
      }
      reserved.push_back(*pair);
    }
    auto offset = builder.earliest_transfer_offset(t.source, reserved, t.receivers, *plan, t.words,
                                                   t.not_before);
    if (!offset) {
      return failed(offset.error());
    }
    auto timing =
        builder.append_transfer_at(t.source, reserved, t.receivers, *plan, *offset, t.words);
    if (!timing) {
      return failed(timing.error());
    }
    outcome.placed.push_back({*offset, std::move(*timing)});
    if (options.progress) {
      options.progress(i + 1, phase.transfers.size());
    }
  }
  auto programs = std::move(builder).finish();
  if (!programs) {
    return std::unexpected("phase: " + to_string(programs.error()));
  }
  outcome.programs = std::move(*programs);
  return outcome;
}

}  // namespace vantor::exchange::cli
