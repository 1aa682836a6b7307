// Times compile_phase on one phase description, for comparison with the same compile run from
// Python (python/bench/compile_timing.py). One untimed compile first, so that the timed runs
// find the process warm as the Python ones do. Prints one JSON line: the seconds of every run.
// Usage: vantor-exchange-compile-timing PHASE.json given|optimized RUNS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io.hpp"
#include "phase_file.hpp"
#include "vantor/exchange/compile.hpp"

int main(int argc, char** argv) {
  using namespace vantor::exchange;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PHASE.json given|optimized RUNS\n", argv[0]);
    return 2;
  }
  const std::string order = argv[2];
  const int runs = std::atoi(argv[3]);
  if ((order != "given" && order != "optimized") || runs < 1) {
    std::fprintf(stderr, "usage: %s PHASE.json given|optimized RUNS\n", argv[0]);
    return 2;
  }
  auto text = description::read_input(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().c_str());
    return 1;
  }
  auto phase = description::parse_phase(*text, argv[1]);
  if (!phase) {
    std::fprintf(stderr, "%s\n", phase.error().c_str());
    return 1;
  }
  const std::vector<Transfer>& transfers = phase->transfers;
  const Topology topology = Topology::kelvo();
  CompileOptions options;
  options.order = order == "given" ? CompileOrder::Given : CompileOrder::Optimized;
  if (auto warm = compile_phase(topology, transfers, options); !warm) {
    std::fprintf(stderr, "%s\n", to_string(warm.error()).c_str());
    return 1;
  }
  std::string out = "{\"seconds\": [";
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto compiled = compile_phase(topology, transfers, options);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!compiled) {
      std::fprintf(stderr, "%s\n", to_string(compiled.error()).c_str());
      return 1;
    }
    out += (run ? ", " : "") + std::to_string(elapsed.count());
  }
  std::printf("%s]}\n", out.c_str());
  return 0;
}
