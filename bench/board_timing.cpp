// Times each stage of the tool's `phase` command on one phase description, in process: a plain
// JSON parse of the same bytes (for scale), the description's reader, the given-order compile,
// the replay that verifies it, and each output format. Prints one JSON line of CPU seconds.
// Usage: vantor-exchange-board-timing PHASE.json [--read-only]
#include <time.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "io.hpp"
#include "phase_file.hpp"
#include "render.hpp"
#include "run_phase.hpp"
#include "verify.hpp"

namespace {

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of `work`, which returns false on failure.
template <class Work>
double timed(const char* stage, Work&& work) {
  const double start = cpu_seconds();
  if (!work()) {
    std::fprintf(stderr, "board-timing: %s failed\n", stage);
    std::exit(1);
  }
  return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor::exchange::cli;
  using namespace vantor::exchange::description;
  const bool read_only = argc == 3 && std::strcmp(argv[2], "--read-only") == 0;
  if (argc != 2 && !read_only) {
    std::fprintf(stderr, "usage: %s PHASE.json [--read-only]\n", argv[0]);
    return 2;
  }
  auto text = read_input(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().c_str());
    return 1;
  }
  const double dom = timed("plain parse", [&] {
    auto document = nlohmann::json::parse(*text, nullptr, false);
    return !document.is_discarded();
  });
  std::expected<PhaseDescription, std::string> phase;
  const double read = timed("read", [&] {
    phase = parse_phase(*text, argv[1]);
    return phase.has_value();
  });
  std::printf(R"({"file": "%s", "bytes": %zu, "transfers": %zu, "dom": %.4f, "read": %.4f)",
              argv[1], text->size(), phase->transfers.size(), dom, read);
  if (!read_only) {
    std::string().swap(*text);
    std::expected<PhaseOutcome, std::string> outcome;
    RunOptions options;
    options.order = vantor::exchange::CompileOrder::Given;
    const double compile = timed("compile", [&] {
      outcome = run_phase(*phase, options);
      return outcome.has_value();
    });
    const double replay = timed("replay", [&] {
      auto report = replay_programs(*phase, outcome->programs.programs);
      return report && report->clean();
    });
    std::printf(R"(, "compile": %.4f, "replay": %.4f)", compile, replay);
    for (auto [name, format] : {std::pair{"hex", Format::Hex}, std::pair{"json", Format::Json},
                                std::pair{"text", Format::Text}}) {
      const double seconds =
          timed(name, [&] { return render_phase(*phase, *outcome, format).has_value(); });
      std::printf(R"(, "%s": %.4f)", name, seconds);
    }
  }
  std::printf("}\n");
  return 0;
}
