// Planning throughput on the kelvo board: multicast plans to 1, 4 and 16 receivers, paired
// 64-bit plans and point-to-point plans, in plans per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "vantor/exchange/topology.hpp"

namespace vantor::exchange::bench {

namespace {

// Measures how fast Topology makes plans: each iteration asks for one plan per sender, and
// set_plan_rate turns the total into a rate. The benchmarks share one topology, built on the first
// call of kelvo(). A refused plan marks the run as failed and returns before a rate is set.
constexpr std::uint16_t SENDERS = 64;

const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

void set_plan_rate(benchmark::State& state, std::uint64_t plans_per_iteration) {
  // Needs the final iteration count, so it is called after the timed loop: 1000 iterations of 64
  // plans in 2 seconds give 32000 plans/s.
  state.counters["plans/s"] = benchmark::Counter(
      static_cast<double>(plans_per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}

// Multicast plans of 256 words from 64 senders spread over the board, each to `range(0)`
// receivers spread over the other half.
void BM_multicast_plan(benchmark::State& state) {
  const auto receiver_count = static_cast<std::uint16_t>(state.range(0));
  std::vector<std::vector<std::uint16_t>> receivers(SENDERS);
  for (std::uint16_t s = 0; s < SENDERS; ++s) {
    for (std::uint16_t r = 0; r < receiver_count; ++r) {
      // Sender 0 gets 736, 773, 810 and so on, and the modulo wraps high numbers back onto the
      // board. The lists are built before the loop to keep them out of the timing.
      receivers[s].push_back(static_cast<std::uint16_t>((736 + s * 7 + r * 37) % KELVO_TILE_COUNT));
    }
  }
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < SENDERS; ++s) {
      auto plan = kelvo().multicast(static_cast<std::uint16_t>(s * 11), receivers[s], 256, 0);
      if (!plan) {
        state.SkipWithError("multicast failed");
        return;
      }
      benchmark::DoNotOptimize(plan->sender);
    }
  }
  set_plan_rate(state, SENDERS);
}
BENCHMARK(BM_multicast_plan)->Arg(1)->Arg(4)->Arg(16);

void BM_paired_multicast_plan(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < SENDERS; ++s) {
      // Pairs start at a multiple of 4, from 800 and 801 for sender 0 to 1052 and 1053 for sender
      // 252, clear of the senders.
      const std::uint16_t first = static_cast<std::uint16_t>(4 * (s + 200));
      const std::vector<std::uint16_t> pair{first, static_cast<std::uint16_t>(first + 1)};
      auto plan = kelvo().paired_multicast(static_cast<std::uint16_t>(4 * s), pair, 256);
      if (!plan) {
        state.SkipWithError("paired_multicast failed");
        return;
      }
      benchmark::DoNotOptimize(plan->sender);
    }
  }
  set_plan_rate(state, SENDERS);
}
BENCHMARK(BM_paired_multicast_plan);

void BM_point_to_point_plan(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint16_t s = 0; s < SENDERS; ++s) {
      // Receivers run down from 1471 to 1282, so they never meet senders 0 to 63.
      auto plan = kelvo().point_to_point(s, static_cast<std::uint16_t>(1471 - s * 3), 256);
      if (!plan) {
        state.SkipWithError("point_to_point failed");
        return;
      }
      benchmark::DoNotOptimize(plan->sender);
    }
  }
  set_plan_rate(state, SENDERS);
}
BENCHMARK(BM_point_to_point_plan);

}  // namespace

}  // namespace vantor::exchange::bench
