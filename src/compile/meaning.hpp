// What the data of a phase requires of its placement: the orderings between transfers that touch
// the same bytes of a tile, the order of placement they impose, and the earliest offset at which
// a transfer honours them given what is placed before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantor/exchange/compile.hpp"

namespace vantor::exchange::detail {

class PlacementTable;

// The orderings of a phase and, per transfer, the orderings it takes part in.
struct PhaseMeaning {
  std::vector<DataOrder> orders;
  std::vector<std::vector<std::size_t>> of_transfer;  // indices into `orders`, per transfer
  bool empty() const { return orders.empty(); }
};

// The orderings of `transfers` indexed by transfer; fails like phase_data_orders.
CompileResult<PhaseMeaning> phase_meaning(const TransferTable& transfers);

// `base` (every transfer once) reordered as little as the orderings require: a transfer moves
// ahead of ones listed before it only where an ordering outside every cycle of orderings puts
// it first; transfers of one cycle keep their order in `base`.
std::vector<std::size_t> ordered_by_data(const PhaseMeaning& meaning,
                                         std::span<const std::size_t> base);

// Per transfer, the transfers that must be placed before it: the first of every ordering
// outside every cycle of orderings (the order ordered_by_data keeps); none within a cycle.
std::vector<std::vector<std::size_t>> data_precedence(const PhaseMeaning& meaning,
                                                      std::size_t transfer_count);

// How transfer `index` with `timing` stands against the orderings with the transfers already
// placed (`placed[i]` true, at `placements[i]`): the cycles it starts too early for the latest
// of them, and the first ordering it breaks that no later offset can mend (one in which it
// comes first in time).
struct OrderingCheck {
  std::uint64_t late_by = 0;
  std::optional<std::size_t> latest;  // the ordering it is late_by for (an index into orders)
  std::optional<std::size_t> broken;  // an index into meaning.orders
};
OrderingCheck check_orderings(const PhaseMeaning& meaning, const TransferTable& transfers,
                              std::size_t index, const PhaseTransferTiming& timing,
                              const PlacementTable& placements, std::span<const char> placed);

// The error of transfer `index` that breaks ordering `order`.
CompileError ordering_error(const TransferTable& transfers, std::size_t index,
                            const DataOrder& order, ScheduleReason reason);

}  // namespace vantor::exchange::detail
