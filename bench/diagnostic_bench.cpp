// Decoding throughput over the program mix, against memcpy of the same words in the same run:
// decode_operation should reach at least a tenth of memcpy's words per second. Each runs on a
// mix that stays in cache and on one far beyond it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <variant>
#include <vector>

#include "program_mix.hpp"
#include "vantor/exchange/diagnostic.hpp"

namespace vantor::exchange::bench {

namespace {

void set_word_rate(benchmark::State& state, std::uint64_t words_per_iteration) {
  state.counters["words/s"] = benchmark::Counter(
      static_cast<double>(words_per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_memcpy_words(benchmark::State& state) {
  const auto& words = program_mix(static_cast<std::size_t>(state.range(0))).words;
  std::vector<std::uint32_t> copy(words.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), words.data(), words.size() * sizeof(std::uint32_t));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  set_word_rate(state, words.size());
}

// Folds every field of a decoded operation into a checksum, so that the benchmark consumes the
// whole decoded operation and the compiler cannot skip decoding work it would not otherwise see
// used (the decoder is inline).
struct OperationSum {
  std::uint64_t operator()(const PlanOperation::Delay&) const { return 1; }
  std::uint64_t operator()(const IncomingControl& control) const { return of(control); }
  std::uint64_t operator()(const PlanOperation::Send& send) const {
    std::uint64_t sum = std::uint64_t{send.words} * 3 + std::uint64_t{send.raw_operand} * 5 +
                        static_cast<std::uint64_t>(send.encoding) * 7 +
                        (send.send_control ? *send.send_control + 11u : 0u);
    for (const IncomingControl& control : send.controls) {
      sum += of(control);
    }
    return sum;
  }
  std::uint64_t operator()(const PlanOperation::Sync& sync) const { return sync.operand * 13u; }
  std::uint64_t operator()(const PlanOperation::Return&) const { return 17; }
  std::uint64_t operator()(const PlanOperation::Unknown& unknown) const {
    return std::uint64_t{unknown.word} * 19;
  }
  static std::uint64_t of(const IncomingControl& control) {
    return std::uint64_t{control.value} * 23 + static_cast<std::uint64_t>(control.stream) * 29;
  }
};

void BM_decode_operation(benchmark::State& state) {
  const auto& words = program_mix(static_cast<std::size_t>(state.range(0))).words;
  const std::span<const std::uint32_t> all(words);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t offset = 0; offset < all.size();) {
      const auto decoded = decode_operation(all, offset);
      if (!decoded) {
        state.SkipWithError("decode_operation failed on the mix");
        return;
      }
      sum += decoded->operation.value.index() * 31 + std::uint64_t{decoded->advance} * 37 +
             std::visit(OperationSum{}, decoded->operation.value);
      offset += decoded->width;
    }
    benchmark::DoNotOptimize(sum);
  }
  set_word_rate(state, words.size());
}
BENCHMARK(BM_decode_operation)->Arg(CACHED_MIX_WORDS)->Arg(LARGE_MIX_WORDS);

void BM_diagnose_plan_program(benchmark::State& state) {
  const auto& mix = program_mix(static_cast<std::size_t>(state.range(0)));
  const std::span<const std::uint32_t> all(mix.words);
  for (auto _ : state) {
    for (std::size_t i = 0; i + 1 < mix.starts.size(); ++i) {
      const auto program = all.subspan(mix.starts[i], mix.starts[i + 1] - mix.starts[i]);
      auto diagnostic = diagnose_plan_program(program, 0x1000);
      if (!diagnostic) {
        state.SkipWithError("diagnose_plan_program failed on the mix");
        return;
      }
      benchmark::DoNotOptimize(diagnostic->event_cycles);
    }
  }
  set_word_rate(state, mix.words.size());
}
BENCHMARK(BM_diagnose_plan_program)->Arg(CACHED_MIX_WORDS)->Arg(LARGE_MIX_WORDS);
// Registered after the decoders: copying the 16M-word mix leaves the decoders measured after it
// at about half their rate on this machine (its 64 MiB buffers go back with transparent huge
// pages), which is not the decoders' cost.
BENCHMARK(BM_memcpy_words)->Arg(CACHED_MIX_WORDS)->Arg(LARGE_MIX_WORDS);

}  // namespace

}  // namespace vantor::exchange::bench
