// Whole phases end to end (plan, patch, place at the earliest offset, finish with validation)
// on the example patterns: time per phase and per transfer, fast search against reference.
#include <benchmark/benchmark.h>

#include <string>

#include "phase_patterns.hpp"

namespace vantor::exchange::bench {

namespace {

void run(benchmark::State& state, const std::string& pattern, PhaseSearch search) {
  const auto transfers = make_pattern(pattern);
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    horizon = run_pattern(transfers, search);
    benchmark::DoNotOptimize(horizon);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["horizon"] = horizon;
  // Seconds per transfer (CPU time of one phase divided by its transfers).
  state.counters["s/transfer"] = benchmark::Counter(
      static_cast<double>(transfers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Registers the fast search on every pattern and the reference search on the two goal cases;
// the reference search on the big phases runs a single iteration per repetition.
const bool registered = [] {
  for (const char* pattern : {"ring", "halo", "broadcast", "gather-256", "gather-512",
                              "gather-1024", "all-to-all-64", "paired"}) {
    benchmark::RegisterBenchmark(
        ("BM_phase/" + std::string(pattern) + "/fast").c_str(),
        [pattern](benchmark::State& state) { run(state, pattern, PhaseSearch::Fast); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* pattern : {"gather-1024", "all-to-all-64"}) {
    benchmark::RegisterBenchmark(
        ("BM_phase/" + std::string(pattern) + "/reference").c_str(),
        [pattern](benchmark::State& state) { run(state, pattern, PhaseSearch::Reference); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace

}  // namespace vantor::exchange::bench
