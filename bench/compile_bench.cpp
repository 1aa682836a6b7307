// The phase compiler on every case: the description's order against the optimized one, horizon
// over the lower bound and compile time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "compile_cases.hpp"
#include "phase_patterns.hpp"
#include "vantor/exchange/compile.hpp"

namespace vantor::exchange::bench {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "compile case: %s\n", what.c_str());
  std::abort();
}

// Random phases: receive buffers of every receiver back to back from 0x60000 in generation order.
class RandomPhase {
 public:
  explicit RandomPhase(std::uint64_t seed) : random_(seed) {}

  // A number in 0..bound-1 (bound > 0), the same on every standard library.
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(random_() % bound); }
  // Log-uniform in 1..maximum.
  std::uint32_t log_uniform(std::uint32_t maximum) {
    const double unit = static_cast<double>(random_() >> 11) * 0x1.0p-53;
    return std::min<std::uint32_t>(
        maximum, static_cast<std::uint32_t>(std::exp(unit * std::log(maximum + 1.0))));
  }
  void add(std::uint16_t source, std::vector<std::uint16_t> receivers, std::uint32_t words) {
    Transfer t;
    t.source = source;
    t.words = std::max<std::uint32_t>(words, 1);
    t.source_address = 0x40000;
    for (std::uint16_t r : receivers) {
      auto [it, fresh] = next_.try_emplace(r, 0x60000);
      t.receiver_addresses.push_back(it->second);
      it->second += t.words * 4;
    }
    t.receivers = std::move(receivers);
    transfers.push_back(std::move(t));
  }
  std::vector<Transfer> transfers;

 private:
  std::mt19937_64 random_;
  std::map<std::uint16_t, std::uint32_t> next_;
};

// `count` receivers among tiles 0..tiles-1, none equal to the source or to each other.
std::vector<std::uint16_t> receivers_among(RandomPhase& phase, std::uint32_t tiles,
                                           std::uint32_t count, std::uint16_t source) {
  std::set<std::uint16_t> chosen;
  std::vector<std::uint16_t> out;
  while (out.size() < count) {
    const auto r = static_cast<std::uint16_t>(phase.below(tiles));
    if (r != source && chosen.insert(r).second) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Transfer> random_case(const std::string& name) {
  if (name == "random-pairs") {
    // 1000 transfers between random tiles among 400.
    RandomPhase phase(1);
    for (int i = 0; i < 1000; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(400));
      phase.add(source, receivers_among(phase, 400, 1, source), 64);
    }
    return std::move(phase.transfers);
  }
  if (name == "random-neighbours") {
    // Each of 300 tiles (spread over the board) sends to 2..6 tiles within 50 of it.
    RandomPhase phase(2);
    for (std::uint32_t s = 0; s < 300; ++s) {
      const std::uint32_t source = 60 + s * 4;
      const std::uint32_t count = 2 + phase.below(5);
      std::set<std::uint16_t> chosen;
      std::vector<std::uint16_t> receivers;
      while (receivers.size() < count) {
        const std::uint32_t r = source - 50 + phase.below(101);
        if (r != source && chosen.insert(static_cast<std::uint16_t>(r)).second) {
          phase.add(static_cast<std::uint16_t>(source), {static_cast<std::uint16_t>(r)}, 64);
          receivers.push_back(static_cast<std::uint16_t>(r));
        }
      }
    }
    return std::move(phase.transfers);
  }
  if (name == "random-multicast") {
    // 400 multicasts of 1..8 receivers among 300 tiles.
    RandomPhase phase(3);
    for (int i = 0; i < 400; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      const std::uint32_t count = 1 + phase.below(8);
      phase.add(source, receivers_among(phase, 300, count, source), 64);
    }
    return std::move(phase.transfers);
  }
  if (name == "random-hot") {
    // 900 transfers among 400 tiles; four hot receivers take a third of them.
    RandomPhase phase(4);
    for (int i = 0; i < 900; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(400));
      std::uint16_t receiver = 0;
      do {
        receiver = static_cast<std::uint16_t>(phase.below(3) == 0 ? 100 * phase.below(4) + 7
                                                                  : phase.below(400));
      } while (receiver == source);
      phase.add(source, {receiver}, 64);
    }
    return std::move(phase.transfers);
  }
  if (name == "random-sizes") {
    // 600 transfers between random tiles among 300, sizes log-uniform in 1..2000 words.
    RandomPhase phase(5);
    for (int i = 0; i < 600; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      const std::uint32_t words = phase.log_uniform(2000);
      phase.add(source, receivers_among(phase, 300, 1, source), words);
    }
    return std::move(phase.transfers);
  }
  die("unknown case " + name);
}

void run(benchmark::State& state, const std::string& name, CompileOrder order) {
  static const Topology topology = Topology::kelvo();
  const auto transfers = compile_case(name);
  CompileOptions options;
  options.order = order;
  std::uint32_t horizon = 0;
  std::uint32_t bound = 0;
  for (auto _ : state) {
    auto phase = compile_phase(topology, transfers, options);
    if (!phase) {
      die(name + ": " + to_string(phase.error()));
    }
    horizon = phase->horizon;
    bound = phase->lower_bound;
    benchmark::DoNotOptimize(phase);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["horizon"] = horizon;
  state.counters["bound"] = bound;
  state.counters["ratio"] = bound > 0 ? static_cast<double>(horizon) / bound : 0;
}

// The data orderings of a case alone: all a phase whose buffers do not meet adds to a compile.
void data_orders(benchmark::State& state, const std::string& name) {
  const auto transfers = compile_case(name);
  std::size_t orders = 0;
  for (auto _ : state) {
    auto found = phase_data_orders(transfers);
    if (!found) {
      die(name + ": " + to_string(found.error()));
    }
    orders = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["orders"] = static_cast<double>(orders);
}

// Every kelvo tile sends its buffer to the next one, which receives it into the same buffer
// (in place) or into another one (double-buffered).
void ring_in_place(benchmark::State& state, bool in_place, CompileOrder order) {
  static const Topology topology = Topology::kelvo();
  std::vector<Transfer> transfers;
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  for (std::uint16_t t = 0; t < tiles; ++t) {
    Transfer ring;
    ring.source = t;
    ring.receivers = {static_cast<std::uint16_t>((t + 1) % tiles)};
    ring.words = 256;
    ring.source_address = in_place ? 0x60000 : 0x50000;
    ring.receiver_addresses = {0x60000};
    transfers.push_back(std::move(ring));
  }
  CompileOptions options;
  options.order = order;
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto phase = compile_phase(topology, transfers, options);
    if (!phase) {
      die("ring: " + to_string(phase.error()));
    }
    horizon = phase->horizon;
    benchmark::DoNotOptimize(phase);
  }
  state.counters["horizon"] = horizon;
}

const bool registered = [] {
  for (const std::string& name : compile_case_names()) {
    benchmark::RegisterBenchmark(("BM_data_orders/" + name).c_str(), [name](
                                                                         benchmark::State& state) {
      data_orders(state, name);
    })->Unit(benchmark::kMillisecond);
  }
  for (bool in_place : {false, true}) {
    for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
      benchmark::RegisterBenchmark(
          ("BM_ring256/" + std::string(in_place ? "in-place" : "double") + "/" +
           std::string(to_string(order)))
              .c_str(),
          [in_place, order](benchmark::State& state) { ring_in_place(state, in_place, order); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const std::string& name : compile_case_names()) {
    for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
      benchmark::RegisterBenchmark(
          ("BM_compile/" + name + "/" + std::string(to_string(order))).c_str(),
          [name, order](benchmark::State& state) { run(state, name, order); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

const std::vector<std::string>& compile_case_names() {
  static const std::vector<std::string> names = {
      "ring",          "halo",        "broadcast",    "gather-512",        "gather-1024",
      "all-to-all-64", "paired",      "random-pairs", "random-neighbours", "random-multicast",
      "random-hot",    "random-sizes"};
  return names;
}

std::vector<Transfer> compile_case(const std::string& name) {
  if (name.starts_with("random-")) {
    return random_case(name);
  }
  return pattern_transfers(make_pattern(name));
}

void print_compile_table(
    const std::function<std::optional<double>(const std::string&, const std::string&)>& value) {
  std::printf("\nPhase compiler (horizon / lower bound; compile time per phase, ms):\n");
  std::printf("  %-18s %9s %9s %9s %11s %11s %8s\n", "case", "bound", "given", "optimized",
              "given ms", "optim. ms", "time x");
  double log_sum = 0;
  int random_cases = 0;
  double worst = 0;
  for (const std::string& name : compile_case_names()) {
    const auto given = value("BM_compile/" + name + "/given", "ratio");
    const auto optimized = value("BM_compile/" + name + "/optimized", "ratio");
    const auto bound = value("BM_compile/" + name + "/given", "bound");
    const auto given_ms = value("BM_compile/" + name + "/given", "time");
    const auto optimized_ms = value("BM_compile/" + name + "/optimized", "time");
    if (!given || !optimized || !bound || !given_ms || !optimized_ms) {
      continue;
    }
    std::printf("  %-18s %9.0f %9.3f %9.3f %11.2f %11.2f %8.2f\n", name.c_str(), *bound, *given,
                *optimized, *given_ms * 1000, *optimized_ms * 1000, *optimized_ms / *given_ms);
    if (name.starts_with("random-")) {
      log_sum += std::log(*optimized);
      ++random_cases;
      worst = std::max(worst, *optimized);
    }
  }
  if (random_cases > 0) {
    std::printf(
        "  random phases: geometric mean optimized / bound %.3f (goal <= 1.10), worst %.3f "
        "(goal <= 1.25)\n",
        std::exp(log_sum / random_cases), worst);
  }
}

}  // namespace vantor::exchange::bench
