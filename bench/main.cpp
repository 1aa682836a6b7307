// Runs every benchmark, then prints the goal ratios measured in this run (medians when the
// benchmarks were repeated): each ratio compares two benchmarks of the same process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compile_cases.hpp"

namespace {

// A ratio between two benchmarks and the bound it should respect.
struct Goal {
  const char* description;
  const char* numerator;
  const char* denominator;  // null: the counter of `numerator` is the ratio itself
  const char* counter;      // compare this counter, or the real time per iteration when null
  double bound;
  bool at_least;  // the ratio should be >= bound (else <= bound)
};

constexpr Goal GOALS[] = {
    {"gather-1024 / gather-512, fast search (time per phase)", "BM_phase/gather-1024/fast",
     "BM_phase/gather-512/fast", nullptr, 2.3, false},
    {"gather-1024: reference / fast search (in turns, CPU time)", "BM_phase_speedup/gather-1024",
     nullptr, "speedup", 10.0, true},
    {"all-to-all-64: reference / fast search (in turns, CPU time)",
     "BM_phase_speedup/all-to-all-64", nullptr, "speedup", 10.0, true},
    {"halo: optimized / given compile time", "BM_compile/halo/optimized", "BM_compile/halo/given",
     nullptr, 5.0, false},
    {"all-to-all-64: optimized / given compile time", "BM_compile/all-to-all-64/optimized",
     "BM_compile/all-to-all-64/given", nullptr, 5.0, false},
    {"gather-1024 / gather-512, optimized compile time", "BM_compile/gather-1024/optimized",
     "BM_compile/gather-512/optimized", nullptr, 2.3, false},
    {"decode output, 10k words: JSON / text (time)", "BM_decode_output/json/10000",
     "BM_decode_output/text/10000", nullptr, 2.0, false},
    {"decode output, 4M words: JSON / text (time)", "BM_decode_output/json/4000000",
     "BM_decode_output/text/4000000", nullptr, 2.0, false},
    {"phase output, all-to-all-32: JSON / text (time)", "BM_phase_output/json/32",
     "BM_phase_output/text/32", nullptr, 2.0, false},
    {"phase output, all-to-all-512: JSON / text (time)", "BM_phase_output/json/512",
     "BM_phase_output/text/512", nullptr, 2.0, false},
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The console reporter that also keeps, per benchmark, its CPU time per iteration (seconds:
// the machine may be shared, and every benchmark runs on one thread) and
// its counters, for the goal ratios.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      // The goals name benchmarks without a fixed iteration count ("/iterations:1").
      std::string name = run.run_name.str();
      if (const auto fixed = name.find("/iterations:"); fixed != std::string::npos) {
        name.erase(fixed);
      }
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          medians_[name] = values_of(run);
        }
        continue;
      }
      for (const auto& [key, value] : values_of(run)) {
        samples_[name][key].push_back(value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of `metric` ("time" or a counter name) for `name`, when it ran.
  std::optional<double> value(const std::string& name, const std::string& metric) const {
    if (const auto m = medians_.find(name); m != medians_.end()) {
      if (const auto v = m->second.find(metric); v != m->second.end()) {
        return v->second;
      }
    }
    if (const auto s = samples_.find(name); s != samples_.end()) {
      if (const auto v = s->second.find(metric); v != s->second.end() && !v->second.empty()) {
        return median(v->second);
      }
    }
    return std::nullopt;
  }

 private:
  static std::map<std::string, double> values_of(const Run& run) {
    std::map<std::string, double> values;
    values["time"] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    for (const auto& [key, counter] : run.counters) {
      values[key] = counter.value;
    }
    return values;
  }

  std::map<std::string, std::map<std::string, double>> medians_;
  std::map<std::string, std::map<std::string, std::vector<double>>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool printed_header = false;
  for (const Goal& goal : GOALS) {
    const std::string metric = goal.counter ? goal.counter : "time";
    const auto top = reporter.value(goal.numerator, metric);
    const auto bottom =
        goal.denominator ? reporter.value(goal.denominator, metric) : std::optional<double>(1.0);
    if (!top || !bottom || *bottom == 0) {
      continue;
    }
    if (!printed_header) {
      std::printf("\nGoals (ratios of medians measured in this run):\n");
      printed_header = true;
    }
    const double ratio = *top / *bottom;
    const bool met = goal.at_least ? ratio >= goal.bound : ratio <= goal.bound;
    std::printf("  %-58s %8.3f  (goal %s %.1f: %s)\n", goal.description, ratio,
                goal.at_least ? ">=" : "<=", goal.bound, met ? "met" : "NOT MET");
  }
  vantor::exchange::bench::print_compile_table(
      [&](const std::string& name, const std::string& metric) {
        return reporter.value(name, metric);
      });
  benchmark::Shutdown();
  return 0;
}
