// The optimizer's quality on phases it was not tuned on: every shape class of the benchmark
// drawn from seeds the benchmark does not use, compiled in the optimized order. Prints per class
// the mean and worst optimized horizon over the lower bound and the mean compile time, then the
// geometric mean and the worst over every phase.
// Usage: vantor-exchange-compile-quality [--seeds N] [--first SEED] [--jobs N] [--effort N]
//        [CLASS...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "compile_shapes.hpp"
#include "vantor/exchange/compile.hpp"

namespace {

using namespace vantor::exchange;

// One compiled phase: its class, seed, horizon, bound, and the seconds it took.
struct Measured {
  std::string shape;
  std::uint64_t seed = 0;
  std::size_t transfers = 0;
  std::uint32_t horizon = 0;
  // The horizon of the same phase in the given order, set against the same bound for comparison.
  std::uint32_t given = 0;
  std::uint32_t bound = 0;
  // Covers the optimized compile only.
  double seconds = 0;
  // Empty when both compiles succeeded; otherwise the horizons, bound and seconds stay 0 and main
  // leaves the phase out of the means.
  std::string error;
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--seeds N] [--first SEED] [--jobs N] [--effort N] [CLASS...]\n",
               program);
  std::exit(2);
}

// Accepts the text only if strtoull consumed at least one digit and reached the end, so "12x" and
// an empty argument both end in the usage message and exit status 2.
std::uint64_t number(const char* program, const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') {
    usage(program);
  }
  return value;
}

// Fills in the result for the class and seed already set in `m`. It writes to nothing but `m`,
// which lets several threads run it at once on different elements.
void measure(const Topology& topology, std::uint32_t effort, Measured& m) {
  const auto transfers = bench::shape_phase(m.shape, m.seed);
  m.transfers = transfers.size();
  CompileOptions given_options;
  given_options.order = CompileOrder::Given;
  auto given = compile_phase(topology, transfers, given_options);
  CompileOptions options;
  options.order = CompileOrder::Optimized;
  options.effort = effort;
  // The clock starts after the phase is drawn and the given order compiled, so neither counts
  // towards the time.
  const auto start = std::chrono::steady_clock::now();
  auto compiled = compile_phase(topology, transfers, options);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!compiled || !given) {
    // If both compiles failed, the error of the optimized one is kept.
    m.error = to_string(compiled ? given.error() : compiled.error());
    return;
  }
  m.seconds = elapsed.count();
  m.horizon = compiled->horizon;
  m.given = given->horizon;
  m.bound = compiled->lower_bound;
}

}  // namespace

int main(int argc, char** argv) {
  // Seeds from 1000 on: the benchmark's own cases use seeds below 100.
  std::uint64_t seeds = 8, first = 1000, jobs = 1;
  std::uint32_t effort = DEFAULT_COMPILE_EFFORT;
  std::vector<std::string> classes;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    // An option in last place has no value, fails this test and ends in the usage message through
    // the final branch.
    if ((arg == "--seeds" || arg == "--first" || arg == "--jobs" || arg == "--effort") &&
        a + 1 < argc) {
      const std::uint64_t value = number(argv[0], argv[++a]);
      if (arg == "--seeds") {
        seeds = value;
      } else if (arg == "--first") {
        first = value;
      } else if (arg == "--jobs") {
        jobs = value;
      } else {
        // Clamped instead of truncated: 5000000000 becomes 4294967295, not its low 32 bits.
        effort = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
      }
    } else if (!arg.starts_with("--")) {
      // Checked up front because shape_phase would abort the whole run on an unknown class.
      const auto& known = bench::shape_classes();
      if (std::find(known.begin(), known.end(), arg) == known.end()) {
        std::fprintf(stderr, "%s: unknown shape class %s\n", argv[0], arg.c_str());
        return 2;
      }
      classes.push_back(arg);
    } else {
      usage(argv[0]);
    }
  }
  if (classes.empty()) {
    classes = bench::shape_classes();
  }
  if (seeds == 0 || jobs == 0) {
    usage(argv[0]);
  }
  // Every entry exists before the threads start, so the vector never reallocates while they hold
  // references into it.
  std::vector<Measured> all;
  for (const std::string& shape : classes) {
    for (std::uint64_t s = 0; s < seeds; ++s) {
      Measured m;
      m.shape = shape;
      m.seed = first + s;
      all.push_back(std::move(m));
    }
  }
  const Topology topology = Topology::kelvo();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one thread, so no two write the same entry.
    // A thread that finishes early simply takes the next phase.
    for (std::size_t k = next++; k < all.size(); k = next++) {
      measure(topology, effort, all[k]);
      std::fprintf(stderr, "\r%zu/%zu phases", ++done, all.size());
    }
  };
  std::vector<std::thread> threads;
  // Counts from 1 because the main thread works too: 4 jobs start 3 threads.
  for (std::uint64_t j = 1; j < jobs; ++j) {
    threads.emplace_back(work);
  }
  work();
  // The results may be read only after the join, which also ensures that no thread outlives the
  // locals captured by reference.
  for (std::thread& t : threads) {
    t.join();
  }
  std::fprintf(stderr, "\n");

  // Times are elapsed, not CPU time, so parallel jobs competing for cores can lengthen them; the
  // heading then says so.
  std::printf("Optimized horizon / lower bound on %llu seeds per class from %llu (effort %u)%s:\n",
              static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first),
              effort, jobs > 1 ? ", compile times from parallel runs" : "");
  std::printf("  %-16s %9s %8s %8s %8s %10s %10s\n", "class", "transfers", "given", "mean", "worst",
              "mean ms", "worst ms");
  // The means of ratios are geometric.
  double log_sum = 0, worst = 0;
  std::size_t count = 0, failed = 0;
  for (const std::string& shape : classes) {
    double class_log = 0, class_worst = 0, given_log = 0, ms = 0, worst_ms = 0;
    std::size_t transfers = 0, n = 0;
    for (const Measured& m : all) {
      if (m.shape != shape) {
        continue;
      }
      if (!m.error.empty()) {
        std::printf("  %s seed %llu: %s\n", shape.c_str(), static_cast<unsigned long long>(m.seed),
                    m.error.c_str());
        ++failed;
        continue;
      }
      // A bound of 0 counts as ratio 1, whose logarithm is 0, so the phase leaves the sum of
      // logarithms unchanged.
      const double ratio = m.bound > 0 ? static_cast<double>(m.horizon) / m.bound : 1;
      class_log += std::log(ratio);
      given_log += std::log(m.bound > 0 ? static_cast<double>(m.given) / m.bound : 1);
      class_worst = std::max(class_worst, ratio);
      ms += m.seconds * 1000;
      worst_ms = std::max(worst_ms, m.seconds * 1000);
      transfers += m.transfers;
      ++n;
    }
    // If every phase of the class failed, there is nothing to divide by.
    if (n == 0) {
      continue;
    }
    std::printf("  %-16s %9zu %8.3f %8.3f %8.3f %10.1f %10.1f\n", shape.c_str(), transfers / n,
                std::exp(given_log / n), std::exp(class_log / n), class_worst, ms / n, worst_ms);
    // Adding the sum of logarithms rather than the class mean gives each phase the same weight in
    // the overall mean.
    log_sum += class_log;
    count += n;
    worst = std::max(worst, class_worst);
  }
  if (count > 0) {
    std::printf("  all %zu phases: geometric mean %.3f (goal <= 1.06), worst %.3f (goal <= 1.40)\n",
                count, std::exp(log_sum / static_cast<double>(count)), worst);
  }
  // One failed phase is enough for exit status 1, though the table is still printed for the
  // others.
  return failed == 0 ? 0 : 1;
}
