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
#include "compile_shapes.hpp"
#include "phase_patterns.hpp"
#include "vantor/exchange/compile.hpp"

namespace vantor::exchange::bench {

namespace {

// Writes the message to stderr and aborts. Being noreturn, it can stand as the last statement of
// random_case without a return value after it, and callers may use a result right after the check
// that calls it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "compile case: %s\n", what.c_str());
  std::abort();
}

// The classes measured on one seed each and named by their class alone (the first ones).
constexpr std::uint64_t EARLY_CLASSES = 5;

// The random cases of the later shape classes: class, seed.
const std::vector<std::pair<std::string, std::uint64_t>>& shape_cases() {
  // Each pair becomes a case name through shape_case_name, and that name is listed, registered and
  // looked up again. The class must be one shape_phase knows, since it aborts on others, and a
  // pair must not occur twice because the lookup stops at the first match.
  static const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"stencil-mixed", 11}, {"stencil-mixed", 12},  {"multicast-wide", 13}, {"multicast-wide", 14},
      {"paired-heavy", 15},  {"paired-heavy", 16},   {"alltoallv", 17},      {"transpose", 18},
      {"staggered", 19},     {"reduce-scatter", 20}, {"dense", 21},          {"hot-both", 22}};
  return cases;
}

// Gives, for example, "random-dense-21" for {"dense", 21}. Both the list of names and the lookup
// in random_case build the name here, so they can't drift apart.
std::string shape_case_name(const std::pair<std::string, std::uint64_t>& c) {
  return "random-" + c.first + "-" + std::to_string(c.second);
}

// The transfers of a random case: the first five classes from seeds 1..5, each named by its
// class alone, the others by class and seed.
std::vector<Transfer> random_case(const std::string& name) {
  for (const auto& c : shape_cases()) {
    if (name == shape_case_name(c)) {
      return shape_phase(c.first, c.second);
    }
  }
  const auto& classes = shape_classes();
  // The seed follows from the position in shape_classes: "random-pairs" is at index 0 and takes
  // seed 1, "random-sizes" is at index 4 and takes seed 5. Reordering the first five classes would
  // therefore change the measured phases, and moving one further back would make its name unknown.
  for (std::uint64_t k = 0; k < EARLY_CLASSES; ++k) {
    if (name == "random-" + classes[k]) {
      return shape_phase(classes[k], k + 1);
    }
  }
  die("unknown case " + name);
}

// Builds the transfers once before the timed loop, so only compile_phase is measured. The horizon
// and bound kept after the loop are those of the last iteration; print_compile_table later finds
// the counters by the names set here.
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
    // Keeps the compiler from dropping a result that is otherwise hardly used.
    benchmark::DoNotOptimize(phase);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["horizon"] = horizon;
  state.counters["bound"] = bound;
  // A horizon of 530 over a bound of 500 gives 1.06; a bound of 0 is reported as 0 instead of
  // dividing by it.
  state.counters["ratio"] = bound > 0 ? static_cast<double>(horizon) / bound : 0;
}

// The data orderings of a case alone: all a phase whose buffers do not meet adds to a compile.
void data_orders(benchmark::State& state, const std::string& name) {
  // The transfers are generated outside the loop, so the time is that of phase_data_orders alone.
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
  // The modulo closes the ring, so the last tile sends to tile 0 and each tile sends once and
  // receives once. The sum t + 1 is computed as int, so it can't wrap before the modulo.
  for (std::uint16_t t = 0; t < tiles; ++t) {
    Transfer ring;
    ring.source = t;
    ring.receivers = {static_cast<std::uint16_t>((t + 1) % tiles)};
    ring.words = 256;
    // In place, a tile's outgoing words lie at the address where its incoming words land, so it
    // has to send them before they are overwritten. Otherwise the 256 words of 4 bytes from
    // 0x50000 end at 0x50400, well below the receive buffer.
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

// The initializer runs during static initialization and registers the benchmarks as a side effect;
// the value itself carries nothing. The name lists it needs are function-local statics, built on
// first use, so it doesn't depend on the initialization order of other globals.
const bool registered = [] {
  for (const std::string& name : compile_case_names()) {
    // The lambda copies the name because the benchmark runs long after this loop has ended.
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
  // print_compile_table looks these benchmarks up by name, as in "BM_compile/halo/given", so the
  // prefix, the separators and the order's text must stay in step with it.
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

// A name's form decides how compile_case builds it: the prefix "random-" leads to random_case,
// "halo-16" is handled on its own, and the rest go to make_pattern unchanged.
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
    // The keys repeat the names under which the benchmarks were registered, and the metrics are
    // the counters set in run, plus "time".
    const auto given = value("BM_compile/" + name + "/given", "ratio");
    const auto optimized = value("BM_compile/" + name + "/optimized", "ratio");
    const auto bound = value("BM_compile/" + name + "/given", "bound");
    const auto given_ms = value("BM_compile/" + name + "/given", "time");
    const auto optimized_ms = value("BM_compile/" + name + "/optimized", "time");
    // A case lacking one of these values, for instance because it was not run, gets no row and
    // does not enter the summary below.
    if (!given || !optimized || !bound || !given_ms || !optimized_ms) {
      continue;
    }
    // The times arrive in seconds and are printed in milliseconds; the last column is how many
    // times longer the optimized order took than the given one.
    std::printf("  %-18s %9.0f %9.3f %9.3f %11.2f %11.2f %8.2f\n", name.c_str(), *bound, *given,
                *optimized, *given_ms * 1000, *optimized_ms * 1000, *optimized_ms / *given_ms);
    if (name.starts_with("random-")) {
      // Summing logarithms and taking exp of their mean gives the geometric mean: ratios 1.02 and
      // 1.08 give about 1.050.
      log_sum += std::log(*optimized);
      ++random_cases;
      worst = std::max(worst, *optimized);
      // The prefix matches the stencil cases of both seeds, 11 and 12.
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
  // Both entries are checked first because operator[] would insert a zero for a missing one and so
  // distort the quotient. A quotient of 1 means that compile time grows in proportion to the
  // number of transfers; 0.004 ms against 0.002 ms per transfer gives 2.
  if (per_transfer_ms.contains("all-to-all-128") && per_transfer_ms.contains("all-to-all-512")) {
    std::printf(
        "  optimized time per transfer, all-to-all-512 / all-to-all-128: %.2f (goal <= 2)\n",
        per_transfer_ms["all-to-all-512"] / per_transfer_ms["all-to-all-128"]);
  }
}

}  // namespace vantor::exchange::bench
