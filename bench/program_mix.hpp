// A realistic mix of exchange code for the decoding benchmarks: finished tile programs of a
// small phase on the kelvo board, with plan rows of every kind in between.
#pragma once

#include <cstdint>
#include <vector>

namespace vantor::exchange::bench {

// The words of the mix, and where each program or row starts.
struct ProgramMix {
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> starts;  // one entry per program, plus words.size() at the end
};

// Sizes of the mix: one that stays in the processor's caches and one far beyond them.
inline constexpr std::size_t CACHED_MIX_WORDS = 100'000;
inline constexpr std::size_t LARGE_MIX_WORDS = 16'000'000;

// The mix repeated up to at least `words` words (CACHED_MIX_WORDS or LARGE_MIX_WORDS), built
// once per process; aborts if the library refuses it.
const ProgramMix& program_mix(std::size_t words);

}  // namespace vantor::exchange::bench
