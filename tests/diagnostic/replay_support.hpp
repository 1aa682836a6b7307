// Compiling described transfers into a phase, for the tests of the replay: the replay itself
// never plans or schedules, so its tests do it here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/replay.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::testing {

using fixtures::kelvo;

// The tiles a transfer reserves: the source's pair tile for a paired transfer.
inline std::vector<std::uint16_t> reserved_of(const Topology& topology, const Transfer& t) {
  auto reserved = reserved_tiles(topology, t);
  return reserved ? *reserved : std::vector<std::uint16_t>{};
}

// Places every transfer in order (at `offsets[i]` when given, else at its earliest offset not
// before `not_before`) and finishes the phase; the error names the failing step, and `placed`
// receives each offset used.
inline std::optional<PhasePrograms> compile(const Topology& topology,
                                            std::span<const Transfer> transfers,
                                            PhaseSearch search = PhaseSearch::Fast,
                                            std::span<const std::uint32_t> offsets = {},
                                            std::string* error = nullptr,
                                            std::vector<std::uint32_t>* placed = nullptr) {
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()), search);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    auto failed = [&](const ExchangeError& e) {
      if (error) {
        *error = "transfer " + std::to_string(i) + ": " + to_string(e);
      }
      return std::nullopt;
    };
    auto plan = plan_transfer(topology, t);
    if (!plan) {
      return failed(plan.error());
    }
    const auto reserved = reserved_of(topology, t);
    Result<std::uint32_t> offset =
        i < offsets.size() ? Result<std::uint32_t>(offsets[i])
                           : builder.earliest_transfer_offset(t.source, reserved, t.receivers,
                                                              *plan, t.words, t.not_before);
    if (!offset) {
      return failed(offset.error());
    }
    auto timing =
        builder.append_transfer_at(t.source, reserved, t.receivers, *plan, *offset, t.words);
    if (!timing) {
      return failed(timing.error());
    }
    if (placed) {
      placed->push_back(*offset);
    }
  }
  auto programs = std::move(builder).finish();
  if (!programs) {
    if (error) {
      *error = "finish: " + to_string(programs.error());
    }
    return std::nullopt;
  }
  return std::move(*programs);
}

// Every anomaly of `report`, one per line.
inline std::string anomaly_lines(const ReplayReport& report, std::size_t limit = 8) {
  std::string out;
  for (std::size_t i = 0; i < report.anomalies.size() && i < limit; ++i) {
    out += describe(report.anomalies[i]) + "\n";
  }
  return out;
}

}  // namespace vantor::exchange::testing
