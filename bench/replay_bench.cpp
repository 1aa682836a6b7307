// The replay of compiled phases against their compilation (goal: a quarter of the compile time
// or less), and a ring of long transfers against a ring of short ones (goal: at most twice).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "phase_patterns.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/replay.hpp"

namespace vantor::exchange::bench {

namespace {

// Times the compilation of a pattern and the replay of its finished programs as separate
// benchmarks over the same transfers. transfers_of builds the list, and compile plans, places and
// finishes it; compile_phase times that whole path, while replay runs it once before its loop and
// times replay_phase alone. Errors, and anomalies in the last report, end in a call that aborts
// the process, so a broken phase yields no timing.
[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "replay bench: %s\n", what.c_str());
  std::abort();
}

// The transfers of `pattern` with `words` per transfer, as the replay reads them.
std::vector<Transfer> transfers_of(const std::string& pattern, std::uint32_t words) {
  std::vector<Transfer> out;
  for (const PatternTransfer& p : make_pattern(pattern)) {
    // Positional, so the values must follow the field order of Transfer. The receiver addresses
    // are spaced for PATTERN_WORDS, whatever `words` is: a larger count fits where each tile
    // receives once, as in the ring, but in the halo 1024 words would need 4096 bytes in slots 256
    // apart.
    out.push_back({p.paired ? TransferKind::Paired : TransferKind::Multicast, p.source, p.receivers,
                   words, 0x40000, p.receiver_addresses, 0, std::nullopt});
  }
  return out;
}

// Plans, places at the earliest offsets and finishes the transfers (fast search).
PhasePrograms compile(const std::vector<Transfer>& transfers) {
  static const Topology topology = Topology::kelvo();
  PhaseProgramBuilder builder(KELVO_TILE_COUNT, PhaseSearch::Fast);
  for (const Transfer& t : transfers) {
    const bool paired = t.kind == TransferKind::Paired;
    auto plan = paired ? topology.paired_multicast(t.source, t.receivers, t.words)
                       : topology.multicast(t.source, t.receivers, t.words, 0);
    // The plan is tested first, so the address is patched only into a plan that exists.
    if (!plan || !patch_sender_address(plan->sender, t.source_address)) {
      stop("planning failed");
    }
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      if (!patch_receiver_address(plan->receivers[i], t.receiver_addresses[i])) {
        stop("receiver address");
      }
    }
    // A paired transfer also reserves the tile that paired_logical gives for its source; a
    // multicast reserves none.
    std::vector<std::uint16_t> reserved;
    if (paired) {
      reserved.push_back(*topology.paired_logical(t.source));
    }
    auto offset =
        builder.earliest_transfer_offset(t.source, reserved, t.receivers, *plan, t.words, 0);
    // Appending dereferences the offset, so the failed search must be ruled out first. The append
    // takes the same reserved tiles, receivers and plan as the search, as the offset was found for
    // those.
    if (!offset ||
        !builder.append_transfer_at(t.source, reserved, t.receivers, *plan, *offset, t.words)) {
      stop("placement failed");
    }
  }
  auto phase = std::move(builder).finish();
  if (!phase) {
    stop("finish: " + to_string(phase.error()));
  }
  return std::move(*phase);
}

void compile_phase(benchmark::State& state, const std::string& pattern, std::uint32_t words) {
  const auto transfers = transfers_of(pattern, words);
  for (auto _ : state) {
    benchmark::DoNotOptimize(compile(transfers).event_cycles);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}

void replay(benchmark::State& state, const std::string& pattern, std::uint32_t words) {
  static const Topology topology = Topology::kelvo();
  const auto transfers = transfers_of(pattern, words);
  const PhasePrograms phase = compile(transfers);
  std::size_t anomalies = 0;
  for (auto _ : state) {
    auto report = replay_phase(topology, transfers, phase.programs);
    if (!report) {
      stop("replay: " + to_string(report.error()));
    }
    anomalies = report->anomalies.size();
    benchmark::DoNotOptimize(anomalies);
  }
  // Checked after the loop to stay out of the timing; every iteration replays the same programs,
  // so the last report is enough.
  if (anomalies != 0) {
    stop(pattern + " does not replay clean");
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}

// The initialiser runs the lambda during static initialisation, which registers the benchmarks;
// the bool itself carries no information.
const bool registered = [] {
  for (const char* pattern : {"halo", "all-to-all-64"}) {
    benchmark::RegisterBenchmark(("compile/" + std::string(pattern)).c_str(), compile_phase,
                                 std::string(pattern), PATTERN_WORDS)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("replay/" + std::string(pattern)).c_str(), replay,
                                 std::string(pattern), PATTERN_WORDS)
        ->Unit(benchmark::kMillisecond);
  }
  // Both rings have the same transfers apart from their length, 16 times greater in the second, so
  // the two times show what length alone costs.
  for (std::uint32_t words : {64u, 1024u}) {
    benchmark::RegisterBenchmark(("replay/ring/" + std::to_string(words)).c_str(), replay,
                                 std::string("ring"), words)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

}  // namespace vantor::exchange::bench
