// Whole phases end to end (plan, patch, place at the earliest offset, finish with validation)
// on the example patterns: time per phase and per transfer, fast search against reference.
#include <benchmark/benchmark.h>

#include <ctime>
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

// CPU seconds of this thread.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The reference and the fast search on the same phase, in turns within every iteration (one
// reference phase, then FAST_TURNS fast ones), so that on a shared machine both meet the same
// load: the counter "speedup" is the reference's CPU time per phase over the fast search's.
void speedup(benchmark::State& state, const std::string& pattern) {
  constexpr int FAST_TURNS = 8;
  const auto transfers = pattern_transfers(make_pattern(pattern));
  double reference = 0;
  double fast = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    benchmark::DoNotOptimize(place_pattern(transfers, PhaseSearch::Reference));
    const double middle = thread_seconds();
    for (int turn = 0; turn < FAST_TURNS; ++turn) {
      benchmark::DoNotOptimize(place_pattern(transfers, PhaseSearch::Fast));
    }
    reference += middle - start;
    fast += (thread_seconds() - middle) / FAST_TURNS;
  }
  state.counters["speedup"] = fast > 0 ? reference / fast : 0;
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
  for (const char* pattern : {"gather-1024", "all-to-all-64"}) {
    benchmark::RegisterBenchmark(("BM_phase_speedup/" + std::string(pattern)).c_str(),
                                 [pattern](benchmark::State& state) { speedup(state, pattern); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  return true;
}();

}  // namespace

}  // namespace vantor::exchange::bench
