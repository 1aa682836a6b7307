// Decodes every 32-bit instruction word on every core and checks it against the timing model,
// the classification predicates and the encoders; prints the figures and exits 1 on a mismatch.
//
//   exhaustive-decode [--threads N] [--step S]
//
// --step S checks only the words 0, S, 2S, ... (a quick sample); the default checks all 2^32.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "word_check.hpp"

namespace {

namespace ex = vantor::exchange::exhaustive;

// Runs check_word over the sampled 32-bit words on several threads and prints the merged figures.
// Workers claim chunks of indices from one shared atomic counter and count into a Tally of their
// own, so the mutex is taken once per worker, when it has no more chunks to claim. The total may
// be read only after the workers are joined. The exit status is 0 for a full pass without
// mismatches, 1 otherwise and 2 for a bad command line.
constexpr std::uint64_t all_words = std::uint64_t{1} << 32;
constexpr std::uint64_t chunk_words = std::uint64_t{1} << 22;

struct Options {
  unsigned threads = 0;
  std::uint64_t step = 1;
};

// Accepts plain decimal digits only: "12x" fails because parsing stops before the end of the text.
// Zero is refused too, which leaves threads == 0 free to mean that the option was not given.
bool parse_number(std::string_view text, std::uint64_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size() && out > 0;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    std::uint64_t value = 0;
    if (i + 1 >= argc || !parse_number(argv[i + 1], value)) {
      return false;
    }
    ++i;
    if (flag == "--threads" && value <= 1024) {
      options.threads = static_cast<unsigned>(value);
    } else if (flag == "--step" && value < all_words) {
      // A step below 2^32 keeps at least two indices in the range, since the rounded-up division
      // gives 2 even for the largest step.
      options.step = value;
    } else {
      return false;
    }
  }
  return true;
}

void print(const ex::Tally& tally, double seconds, unsigned threads) {
  std::printf("words checked: %llu\n", static_cast<unsigned long long>(tally.words));
  std::printf("mismatches:    %llu\n", static_cast<unsigned long long>(tally.mismatches));
  for (const ex::Mismatch& m : tally.first) {
    std::printf("  0x%08x: %.*s\n", m.word, static_cast<int>(m.what.size()), m.what.data());
  }
  std::printf("time:          %.1f s on %u threads (%.1f M words/s)\n", seconds, threads,
              static_cast<double>(tally.words) / seconds / 1e6);
  std::printf("words by form:\n");
  for (std::size_t i = 0; i < tally.shapes.size(); ++i) {
    const std::string_view name = ex::to_string(static_cast<ex::Shape>(i));
    std::printf("  %-16.*s %llu\n", static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(tally.shapes[i]));
  }
  std::printf("words with bits no encoder sets (fields still read back): %llu\n",
              static_cast<unsigned long long>(tally.loose));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: exhaustive-decode [--threads N] [--step S]\n");
    return 2;
  }
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());

  // Workers take chunks of word indices (word = index * step) until the range is done.
  const std::uint64_t indices = (all_words + options.step - 1) / options.step;
  // Workers push this past the end of the range before they stop; in 64 bits that overshoot cannot
  // wrap round to a valid index.
  std::atomic<std::uint64_t> next{0};
  std::mutex merge;
  ex::Tally total;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ex::Tally tally;
      for (;;) {
        const std::uint64_t begin = next.fetch_add(chunk_words);
        if (begin >= indices) {
          break;
        }
        const std::uint64_t end = std::min(indices, begin + chunk_words);
        for (std::uint64_t i = begin; i < end; ++i) {
          // The product stays below 2^32, so the cast loses nothing: step 3 gives 1431655766
          // indices, and the last one yields 1431655765 * 3 = 0xffffffff.
          ex::check_word(static_cast<std::uint32_t>(i * options.step), tally);
        }
      }
      const std::scoped_lock lock(merge);
      total.add(tally);
    });
  }
  workers.clear();  // joins
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  print(total, elapsed.count(), threads);
  // Comparing the word count with the index count turns a skipped or repeated chunk into a
  // failure, even when no check failed.
  return total.mismatches == 0 && total.words == indices ? 0 : 1;
}
