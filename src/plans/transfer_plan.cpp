// The plan of a described transfer: its kind's builder, the point-to-point receiver row made
// executable, the addresses patched; and the tiles its source keeps idle.
#include <vector>

#include "vantor/exchange/plans.hpp"

namespace vantor::exchange {

// Builds the rows with their addresses still unpatched; plan_transfer fills those in afterwards.
// Only the Multicast builder receives multicast_offset, so the other two kinds ignore it.
Result<MulticastPlan> plan_transfer_rows(const Topology& topology, const TransferView& t,
                                         std::uint32_t multicast_offset) {
  // Checked before any builder runs: plan_transfer indexes receiver_addresses by receiver row, and
  // the point-to-point case calls front(), which needs a non-empty list. Three receivers with two
  // addresses fail here.
  if (t.receiver_addresses.size() != t.receivers.size() ||
      (t.kind == TransferKind::PointToPoint && t.receivers.size() != 1)) {
    return fail(ExchangeError::ReceiverSet());
  }
  switch (t.kind) {
    case TransferKind::Multicast:
      return topology.multicast(t.source, t.receivers, t.words, multicast_offset);
    case TransferKind::Paired:
      return topology.paired_multicast(t.source, t.receivers, t.words);
    case TransferKind::PointToPoint: {
      auto plan = topology.point_to_point(t.source, t.receivers.front(), t.words);
      if (!plan) {
        return plan;
      }
      // The preliminary receiver row becomes executable with the sender's physical tile.
      auto source_physical = topology.physical(t.source);
      if (!source_physical) {
        return fail(source_physical.error());
      }
      auto row = finalize_point_receiver(plan->receivers.front(), *source_physical);
      if (!row) {
        return fail(row.error());
      }
      plan->receivers.front() = *row;
      return plan;
    }
  }
  // Each case above returns, so only a kind holding none of the three enumerators gets here.
  return fail(ExchangeError::Schedule(ScheduleReason::TransferKind));
}

// Patches the addresses into its own plan in place; the first failure returns just the error, so a
// half-patched plan never reaches the caller.
Result<MulticastPlan> plan_transfer(const Topology& topology, const TransferView& t) {
  auto plan = plan_transfer_rows(topology, t);
  if (!plan) {
    return plan;
  }
  if (auto r = patch_sender_address(plan->sender, t.source_address); !r) {
    return fail(r.error());
  }
  // Row i takes address i, so the builders' row order has to match the order of
  // receiver_addresses.
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    if (auto r = patch_receiver_address(plan->receivers[i], t.receiver_addresses[i]); !r) {
      return fail(r.error());
    }
  }
  return plan;
}

Result<std::vector<std::uint16_t>> reserved_tiles(const Topology& topology,
                                                  const TransferView& transfer) {
  // Comes before the kind test, so an out-of-range source fails for every kind: with 8 tiles, 7
  // passes and 8 fails.
  if (transfer.source >= topology.tile_count()) {
    return fail(ExchangeError::Tile(transfer.source));
  }
  if (transfer.kind != TransferKind::Paired) {
    return std::vector<std::uint16_t>{};
  }
  auto pair = topology.paired_logical(transfer.source);
  if (!pair) {
    return fail(pair.error());
  }
  return std::vector<std::uint16_t>{*pair};
}

}  // namespace vantor::exchange
