// The road of every transfer: plan, patch addresses, search the earliest offset, append.
#include "run_phase.hpp"

namespace vantor::exchange::cli {

Transfer to_transfer(const TransferSpec& t) {
  Transfer transfer;
  transfer.kind = t.kind == TransferKind::Paired         ? exchange::TransferKind::Paired
                  : t.kind == TransferKind::PointToPoint ? exchange::TransferKind::PointToPoint
                                                         : exchange::TransferKind::Multicast;
  transfer.source = t.source;
  transfer.receivers = t.receivers;
  transfer.words = t.words;
  transfer.source_address = t.source_address;
  transfer.receiver_addresses = t.receiver_addresses;
  transfer.not_before = t.not_before;
  transfer.name = t.name;
  return transfer;
}

std::expected<void, std::string> check_buffers(const PhaseSpec& phase) {
  std::vector<Transfer> transfers;
  transfers.reserve(phase.transfers.size());
  for (const auto& t : phase.transfers) {
    transfers.push_back(to_transfer(t));
  }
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

std::expected<PhaseOutcome, std::string> run_phase(const PhaseSpec& phase,
                                                   const RunOptions& options) {
  if (auto checked = check_buffers(phase); !checked) {
    return std::unexpected(checked.error());
  }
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
