// The compiled phase as the module holds it, shared by the compiler's and the writers' bindings.
#pragma once

#include <optional>
#include <vector>

#include "common.hpp"

namespace vantor::exchange::python {

// A compiled phase as Python holds it: the programs as shared Words, the rest as the library
// gives it (the provenance becomes Python objects only when it is read).
struct Compiled {
  Programs programs;
  std::vector<TransferPlacement> placements;
  std::vector<std::size_t> order;
  CompileOrder order_used = CompileOrder::Given;
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound = 0;
  std::vector<std::vector<WordOrigin>> provenance;
  std::vector<DataOrder> data_orders;
  std::vector<std::size_t> critical_path;
  // The transfers it was compiled from, kept by compile_phase for the writers.
  std::optional<std::vector<Transfer>> transfers;

  explicit Compiled(CompiledPhase&& phase)
      : programs(std::move(phase.programs)),
        placements(std::move(phase.placements)),
        order(std::move(phase.order)),
        order_used(phase.order_used),
        horizon(phase.horizon),
        lower_bound(phase.lower_bound),
        provenance(std::move(phase.provenance)),
        data_orders(std::move(phase.data_orders)),
        critical_path(std::move(phase.critical_path)) {}

  bool operator==(const Compiled& other) const {
    return placements == other.placements && order == other.order &&
           order_used == other.order_used && horizon == other.horizon &&
           lower_bound == other.lower_bound && provenance == other.provenance &&
           data_orders == other.data_orders && critical_path == other.critical_path &&
           transfers == other.transfers && programs.record() == other.programs.record();
  }
};

// `help()` names the transfers argument of compile_phase and the writers thus.
struct TransfersName {
  static constexpr auto text = py::detail::const_name("Iterable[Transfer]");
};

// The transfers of a Python sequence (or other iterable) as one vector. TypeError names the
// first item that is not a Transfer.
std::vector<Transfer> transfers_from_python(py::handle transfers);

}  // namespace vantor::exchange::python
