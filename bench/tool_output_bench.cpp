// The tool's output formats on the same input: JSON must cost at most twice the text listing,
// from ten thousand to millions of words (a quadratic writer shows as a growing ratio).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "examples.hpp"
#include "program_mix.hpp"
#include "render.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::bench {
namespace {

using description::Format;

// The first programs of the large mix that hold at least `words` words, one section per
// program (as `decode` reads the hex output of a phase), decoded as `decode` decodes them.
const std::vector<description::DecodedSection>& decoded_mix(std::size_t words) {
  static std::map<std::size_t, std::vector<description::DecodedSection>> cache;
  auto [it, fresh] = cache.try_emplace(words);
  if (fresh) {
    const ProgramMix& mix = program_mix(LARGE_MIX_WORDS);
    for (std::size_t i = 0; i + 1 < mix.starts.size() && mix.starts[i] < words; ++i) {
      description::DecodedSection section;
      section.title = "tile " + std::to_string(i);
      section.words.assign(mix.words.begin() + static_cast<std::ptrdiff_t>(mix.starts[i]),
                           mix.words.begin() + static_cast<std::ptrdiff_t>(mix.starts[i + 1]));
      auto diagnostic = diagnose_plan_program(section.words, std::nullopt);
      if (!diagnostic) {
        std::fprintf(stderr, "decoding the mix failed\n");
        std::abort();
      }
      section.diagnostic = std::move(*diagnostic);
      it->second.push_back(std::move(section));
    }
  }
  return it->second;
}

void BM_decode_output(benchmark::State& state, Format format) {
  const auto& sections = decoded_mix(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = description::render_decoded(sections, format);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  std::size_t words = 0;
  for (const auto& section : sections) {
    words += section.words.size();
  }
  state.counters["words"] = static_cast<double>(words);
  state.counters["bytes"] = static_cast<double>(bytes);
}

struct PlacedPhase {
  description::PhaseDescription spec;
  description::PhaseOutcome outcome;
  std::size_t words = 0;
};

// all-to-all among `tiles` tiles, placed once per process.
const PlacedPhase& placed_phase(std::uint32_t tiles) {
  static std::map<std::uint32_t, PlacedPhase> cache;
  auto [it, fresh] = cache.try_emplace(tiles);
  if (fresh) {
    description::ExampleOptions options;
    options.tiles = tiles;
    options.words = 8;
    auto spec = description::make_example("all-to-all", options);
    auto outcome = spec ? description::run_phase(*spec)
                        : std::expected<description::PhaseOutcome, std::string>();
    if (!spec || !outcome) {
      std::fprintf(stderr, "placing all-to-all-%u failed\n", tiles);
      std::abort();
    }
    it->second.spec = std::move(*spec);
    it->second.outcome = std::move(*outcome);
    for (const auto& program : it->second.outcome.programs.programs) {
      it->second.words += program ? program->size() : 0;
    }
  }
  return it->second;
}

void BM_phase_output(benchmark::State& state, Format format) {
  const PlacedPhase& phase = placed_phase(static_cast<std::uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = description::render_phase(phase.spec, phase.outcome, format);
    bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["words"] = static_cast<double>(phase.words);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Decoded programs of 10k to 4M words.
void program_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);
}

// all-to-all among 32, 96, 256 and 512 tiles, 8 words per transfer: about 2.5k, 21k, 139k and
// 544k words of code (the text listing of all-to-all-512 is 61 MB).
void phase_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(32)->Arg(96)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_decode_output, text, Format::Text)->Apply(program_sizes);
BENCHMARK_CAPTURE(BM_decode_output, json, Format::Json)->Apply(program_sizes);
BENCHMARK_CAPTURE(BM_phase_output, text, Format::Text)->Apply(phase_sizes);
BENCHMARK_CAPTURE(BM_phase_output, json, Format::Json)->Apply(phase_sizes);

}  // namespace
}  // namespace vantor::exchange::bench
