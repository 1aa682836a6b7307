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
  void add(std::uint16_t source, std::vector<std::uint16_t> receivers, std::uint32_t words,
           TransferKind kind = TransferKind::Multicast, std::uint32_t not_before = 0) {
    Transfer t;
    t.kind = kind;
    t.source = source;
    t.words = std::max<std::uint32_t>(words, 1);
    t.source_address = 0x40000;
    t.not_before = not_before;
    const std::uint32_t item = kind == TransferKind::Paired ? 8 : 4;
    for (std::uint16_t r : receivers) {
      auto [it, fresh] = next_.try_emplace(r, 0x60000);
      t.receiver_addresses.push_back(it->second);
      it->second += t.words * item;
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

// `pairs` pairs of receiving tiles (a tile and its pair tile, logical xor 1) among tiles
// 0..tiles-1, neither tile of the source's pair among them.
std::vector<std::uint16_t> paired_receivers(RandomPhase& phase, std::uint32_t tiles,
                                            std::uint32_t pairs, std::uint16_t source) {
  std::set<std::uint16_t> chosen;
  std::vector<std::uint16_t> out;
  while (out.size() < 2 * pairs) {
    const auto r = static_cast<std::uint16_t>(phase.below(tiles) & ~1u);
    if (r != (source & ~1u) && chosen.insert(r).second) {
      out.push_back(r);
      out.push_back(static_cast<std::uint16_t>(r + 1));
    }
  }
  return out;
}

// The shape classes beyond the first five; each case is one class drawn from one seed.
std::vector<Transfer> shape_case(const std::string& shape, std::uint64_t seed) {
  RandomPhase phase(seed);
  if (shape == "stencil-mixed") {
    // A 2-D grid of tiles, each sending to its 8 neighbours (a torus or, drawn per phase, a
    // grid with edges); the diagonals carry 1/8 of the axial size, log-uniform in 16..1024.
    const std::uint32_t rows = 8 + phase.below(24), columns = 8 + phase.below(38);
    const bool torus = phase.below(2) == 0;
    const std::uint32_t axial = 15 + phase.log_uniform(1010);
    const std::uint32_t first = phase.below(1472 - rows * columns + 1);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            const std::uint32_t nr = (r + rows + static_cast<std::uint32_t>(dr + 1) - 1) % rows;
            const std::uint32_t nc =
                (c + columns + static_cast<std::uint32_t>(dc + 1) - 1) % columns;
            const bool wraps = (dr < 0 && r == 0) || (dr > 0 && r + 1 == rows) ||
                               (dc < 0 && c == 0) || (dc > 0 && c + 1 == columns);
            if ((dr == 0 && dc == 0) || (wraps && !torus)) {
              continue;
            }
            const bool diagonal = dr != 0 && dc != 0;
            phase.add(static_cast<std::uint16_t>(first + r * columns + c),
                      {static_cast<std::uint16_t>(first + nr * columns + nc)},
                      diagonal ? axial / 8 : axial);
          }
        }
      }
    }
  } else if (shape == "multicast-wide") {
    // 300 multicasts of 8..16 receivers among 300 tiles.
    for (int i = 0; i < 300; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      phase.add(source, receivers_among(phase, 300, 8 + phase.below(9), source),
                16 + phase.below(113));
    }
  } else if (shape == "paired-heavy") {
    // 500 transfers among 300 tiles, two thirds of them paired to 1..2 pairs of receivers.
    for (int i = 0; i < 500; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      if (phase.below(3) != 0) {
        // Redrawn until the pairs can be planned (some pairs of receivers would need two
        // controls on one cycle).
        static const Topology topology = Topology::kelvo();
        const std::uint32_t words = 64 + phase.below(193);
        std::vector<std::uint16_t> receivers;
        do {
          receivers = paired_receivers(phase, 300, 1 + phase.below(2), source);
        } while (!topology.paired_multicast(source, receivers, words));
        phase.add(source, std::move(receivers), words, TransferKind::Paired);
      } else {
        phase.add(source, receivers_among(phase, 300, 1, source), 16 + phase.below(241));
      }
    }
  } else if (shape == "alltoallv") {
    // Every one of 24 tiles to every other, sizes uniform in 1..4000 words.
    const std::uint32_t first = phase.below(1400);
    for (std::uint32_t s = 0; s < 24; ++s) {
      for (std::uint32_t r = 0; r < 24; ++r) {
        if (r != s) {
          phase.add(static_cast<std::uint16_t>(first + s), {static_cast<std::uint16_t>(first + r)},
                    1 + phase.below(4000));
        }
      }
    }
  } else if (shape == "transpose") {
    // A k x k block of tiles, each sending its row's blocks to the tiles of its column.
    const std::uint32_t k = 12 + phase.below(9);
    const std::uint32_t first = phase.below(1472 - k * k + 1);
    const std::uint32_t words = 32 + phase.below(225);
    for (std::uint32_t r = 0; r < k; ++r) {
      for (std::uint32_t c = 0; c < k; ++c) {
        for (std::uint32_t j = 0; j < k; ++j) {
          if (j != r) {
            phase.add(static_cast<std::uint16_t>(first + r * k + c),
                      {static_cast<std::uint16_t>(first + j * k + r)}, words);
          }
        }
      }
    }
  } else if (shape == "staggered") {
    // 800 transfers among 300 tiles, each not before a random cycle in 0..3000.
    for (int i = 0; i < 800; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      phase.add(source, receivers_among(phase, 300, 1 + phase.below(2), source),
                16 + phase.below(241), TransferKind::Multicast, phase.below(3001));
    }
  } else if (shape == "reduce-scatter") {
    // Rings of 4..32 tiles; each tile sends its ring size - 1 chunks to the next one.
    std::uint32_t tile = phase.below(64);
    while (true) {
      const std::uint32_t ring = 4 + phase.below(29);
      if (tile + ring > 1472) {
        break;
      }
      const std::uint32_t chunk = 8 + phase.below(121);
      for (std::uint32_t step = 0; step + 1 < ring; ++step) {
        for (std::uint32_t t = 0; t < ring; ++t) {
          phase.add(static_cast<std::uint16_t>(tile + t),
                    {static_cast<std::uint16_t>(tile + (t + 1) % ring)}, chunk);
        }
      }
      tile += ring + phase.below(16);
    }
  } else if (shape == "dense") {
    // Each of 200 tiles sends to 8..12 tiles within 12 of it, sizes 16..256.
    const std::uint32_t first = 12 + phase.below(1200);
    for (std::uint32_t s = 0; s < 200; ++s) {
      const std::uint32_t source = first + s;
      const std::uint32_t count = 8 + phase.below(5);
      std::set<std::uint32_t> chosen;
      while (chosen.size() < count) {
        const std::uint32_t r = source - 12 + phase.below(25);
        if (r != source && chosen.insert(r).second) {
          phase.add(static_cast<std::uint16_t>(source), {static_cast<std::uint16_t>(r)},
                    16 + phase.below(241));
        }
      }
    }
  } else if (shape == "hot-both") {
    // 900 transfers among 400 tiles; six hot tiles send a quarter of them and receive another.
    auto hot = [&]() { return static_cast<std::uint16_t>(61 * phase.below(6) + 13); };
    for (int i = 0; i < 900; ++i) {
      const std::uint32_t kind = phase.below(4);
      std::uint16_t source = 0, receiver = 0;
      do {
        source = kind == 0 ? hot() : static_cast<std::uint16_t>(phase.below(400));
        receiver = kind == 1 ? hot() : static_cast<std::uint16_t>(phase.below(400));
      } while (receiver == source);
      phase.add(source, {receiver}, 16 + phase.below(241));
    }
  } else {
    die("unknown shape " + shape);
  }
  return std::move(phase.transfers);
}

// The random cases of the shape classes: class, seed.
const std::vector<std::pair<std::string, std::uint64_t>>& shape_cases() {
  static const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"stencil-mixed", 11}, {"stencil-mixed", 12},  {"multicast-wide", 13}, {"multicast-wide", 14},
      {"paired-heavy", 15},  {"paired-heavy", 16},   {"alltoallv", 17},      {"transpose", 18},
      {"staggered", 19},     {"reduce-scatter", 20}, {"dense", 21},          {"hot-both", 22}};
  return cases;
}

std::string shape_case_name(const std::pair<std::string, std::uint64_t>& c) {
  return "random-" + c.first + "-" + std::to_string(c.second);
}

std::vector<Transfer> random_case(const std::string& name) {
  for (const auto& c : shape_cases()) {
    if (name == shape_case_name(c)) {
      return shape_case(c.first, c.second);
    }
  }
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
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {
        "ring",        "halo",          "halo-16",           "broadcast",        "gather-512",
        "gather-1024", "all-to-all-64", "all-to-all-128",    "all-to-all-256",   "all-to-all-512",
        "paired",      "random-pairs",  "random-neighbours", "random-multicast", "random-hot",
        "random-sizes"};
    for (const auto& c : shape_cases()) {
      out.push_back(shape_case_name(c));
    }
    return out;
  }();
  return names;
}

std::vector<Transfer> compile_case(const std::string& name) {
  if (name.starts_with("random-")) {
    return random_case(name);
  }
  if (name == "halo-16") {
    // The halo with 16 words per transfer (its buffers keep the larger layout).
    auto transfers = pattern_transfers(make_pattern("halo"));
    for (Transfer& t : transfers) {
      t.words = 16;
    }
    return transfers;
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
  double worst_stencil = 0;
  std::map<std::string, double> per_transfer_ms;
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
      if (name.starts_with("random-stencil-mixed")) {
        worst_stencil = std::max(worst_stencil, *optimized);
      }
    }
    if (const auto transfers = value("BM_compile/" + name + "/optimized", "transfers")) {
      per_transfer_ms[name] = *optimized_ms * 1000 / *transfers;
    }
  }
  if (random_cases > 0) {
    std::printf(
        "  random phases: geometric mean optimized / bound %.3f (goal <= 1.06), worst %.3f "
        "(goal <= 1.40), mixed-size stencils worst %.3f (goal <= 1.15)\n",
        std::exp(log_sum / random_cases), worst, worst_stencil);
  }
  if (per_transfer_ms.contains("all-to-all-128") && per_transfer_ms.contains("all-to-all-512")) {
    std::printf(
        "  optimized time per transfer, all-to-all-512 / all-to-all-128: %.2f (goal <= 2)\n",
        per_transfer_ms["all-to-all-512"] / per_transfer_ms["all-to-all-128"]);
  }
}

}  // namespace vantor::exchange::bench
