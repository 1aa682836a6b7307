// Invariant checks for the fuzz harnesses: a broken invariant names itself and aborts, so that
// libFuzzer reports the crash and keeps the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/exchange/error.hpp"

// Counts how often a harness reaches this point (the name must be a literal: one site, one
// name); with FUZZ_REACHED set in the environment the
// counts are printed at exit, so that a run over a corpus shows which outcomes it exercised.
#define FUZZ_REACHED(name)                                           \
  do {                                                               \
    static ::vantor::exchange::fuzz::ReachedSite fuzz_site_{(name)}; \
    ++fuzz_site_.count;                                              \
  } while (0)

namespace vantor::exchange::fuzz {

// One FUZZ_REACHED point: its name and count, printed at exit when FUZZ_REACHED is set.
struct ReachedSite {
  const char* name;
  std::uint64_t count = 0;
  explicit ReachedSite(const char* site_name) : name(site_name) {}
  ~ReachedSite() {
    if (std::getenv("FUZZ_REACHED") != nullptr) {
      std::fprintf(stderr, "reached %-40s %llu\n", name, static_cast<unsigned long long>(count));
    }
  }
};

// Aborts with `what` and the caller's position unless `ok`.
inline void check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken at %s:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

// Aborts unless `error` is one of `allowed`, printing the error that was met.
inline void check_error(const ExchangeError& error, std::initializer_list<ExchangeError> allowed,
                        std::source_location where = std::source_location::current()) {
  for (const ExchangeError& e : allowed) {
    if (e == error) {
      return;
    }
  }
  const std::string text = "undocumented error " + to_string(error);
  check(false, text, where);
}

// Aborts unless `error` is a Schedule error with one of `messages`.
inline void check_schedule(const ExchangeError& error,
                           std::initializer_list<std::string_view> messages,
                           std::source_location where = std::source_location::current()) {
  if (error.kind() == ExchangeError::Kind::Schedule) {
    for (std::string_view m : messages) {
      if (error.message() == m) {
        return;
      }
    }
  }
  const std::string text = "undocumented error " + to_string(error);
  check(false, text, where);
}

// The input read as little-endian 32-bit words; a trailing partial word is dropped.
inline std::vector<std::uint32_t> words_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

}  // namespace vantor::exchange::fuzz
