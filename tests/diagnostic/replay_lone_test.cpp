// Guards the replay against judging a correct plan wrong: every lone transfer the compiler
// places (every size, every kind, tiles across the board, several offsets) must replay with
// every item written once where its transfer puts it, and nothing else.
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "replay_support.hpp"

namespace vantor::exchange {
namespace {

using testing::kelvo;

std::uint16_t logical_at(std::uint32_t physical) {
  const auto& table = kelvo().logical_to_physical();
  for (std::size_t l = 0; l < table.size(); ++l) {
    if (table[l] == physical) {
      return static_cast<std::uint16_t>(l);
    }
  }
  return 0;
}

// The pair of logical tiles with the smallest and with the largest time to mux.
std::array<std::array<std::uint16_t, 2>, 2> extreme_routes() {
  std::int32_t low = std::numeric_limits<std::int32_t>::max();
  std::int32_t high = std::numeric_limits<std::int32_t>::min();
  std::array<std::uint32_t, 4> at{};
  for (std::uint32_t s = 0; s < KELVO_TILE_COUNT; ++s) {
    for (std::uint32_t d = 0; d < KELVO_TILE_COUNT; ++d) {
      const std::int32_t t = time_to_mux(s, d);
      if (s != d && t < low) {
        low = t;
        at[0] = s;
        at[1] = d;
      }
      if (s != d && t > high) {
        high = t;
        at[2] = s;
        at[3] = d;
      }
    }
  }
  return {{{logical_at(at[0]), logical_at(at[1])}, {logical_at(at[2]), logical_at(at[3])}}};
}

// Compiles `t` alone and expects a clean replay with the transfer complete.
void expect_clean(const Transfer& t, PhaseSearch search = PhaseSearch::Fast) {
  std::string error;
  const std::vector<Transfer> phase{t};
  auto programs = testing::compile(kelvo(), phase, search, {}, &error);
  if (!programs) {
    // The planner rejects a few paired sizes on some tiles; such a transfer has no program.
    ASSERT_EQ(t.kind, TransferKind::Paired) << error << "\n" << to_string(t);
    return;
  }
  auto report = replay_phase(kelvo(), phase, programs->programs);
  ASSERT_TRUE(report.has_value()) << to_string(report.error());
  EXPECT_TRUE(report->clean()) << to_string(t) << "\n" << testing::anomaly_lines(*report);
  ASSERT_EQ(report->transfers.size(), 1u);
  EXPECT_TRUE(report->transfers[0].complete) << to_string(t);
  EXPECT_EQ(report->transfers[0].items_correct, std::uint64_t{t.words} * t.receivers.size());
}

Transfer transfer(TransferKind kind, std::uint16_t source, std::vector<std::uint16_t> receivers,
                  std::uint32_t words, std::uint32_t not_before = 0) {
  Transfer t;
  t.kind = kind;
  t.source = source;
  t.receivers = std::move(receivers);
  t.words = words;
  t.source_address = 0x40000;
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    t.receiver_addresses.push_back(0x60000 + 0x100 * static_cast<std::uint32_t>(i));
  }
  t.not_before = not_before;
  return t;
}

// Tiles spread over the board: both lanes, both halves of a row, first and last rows.
constexpr std::array<std::uint16_t, 16> SAMPLE = {0,   5,   46,   100,  274,  355,  736,  780,
                                                  900, 999, 1023, 1111, 1286, 1300, 1400, 1471};

TEST(ReplayLone, EverySizeEveryKindAcrossTheBoard) {
  std::vector<std::uint32_t> counts;
  for (std::uint32_t c = 1; c <= 600; ++c) {
    counts.push_back(c);
  }
  for (std::uint32_t c = 4095; c <= MAX_TRANSFER_WORDS; ++c) {
    counts.push_back(c);
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::uint32_t count = counts[i];
    const std::uint16_t source = SAMPLE[i % SAMPLE.size()];
    std::vector<std::uint16_t> receivers;
    for (std::size_t k = 1; receivers.size() < 4; ++k) {
      receivers.push_back(SAMPLE[(i * 5 + k * 3) % SAMPLE.size()]);
      if (receivers.back() == source ||
          std::count(receivers.begin(), receivers.end(), receivers.back()) > 1) {
        receivers.pop_back();
      }
    }
    SCOPED_TRACE("count " + std::to_string(count));
    expect_clean(transfer(TransferKind::PointToPoint, source, {receivers[0]}, count));
    const std::size_t fan = 1 + i % 4;
    expect_clean(transfer(TransferKind::Multicast, source,
                          {receivers.begin(), receivers.begin() + static_cast<long>(fan)}, count,
                          static_cast<std::uint32_t>((i * 37) % 300)));
    if (count >= 64) {
      // A receiver pair that holds neither the source nor its pair tile.
      std::uint16_t r = receivers[1] & ~1;
      if ((r >> 1) == (source >> 1)) {
        r = static_cast<std::uint16_t>((r + 2) % KELVO_TILE_COUNT);
      }
      expect_clean(
          transfer(TransferKind::Paired, source, {r, static_cast<std::uint16_t>(r + 1)}, count));
    }
  }
}

TEST(ReplayLone, ExtremeRoutes) {
  const auto routes = extreme_routes();
  for (const auto& [s, d] : routes) {
    for (std::uint32_t count : {1u, 51u, 52u, 53u, 64u, 65u, 600u, 4148u}) {
      SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d) + ", " + std::to_string(count) +
                   " words");
      expect_clean(transfer(TransferKind::PointToPoint, s, {d}, count));
      expect_clean(transfer(TransferKind::Multicast, s, {d}, count, 17));
      if (count >= 64 && (s >> 1) != (d >> 1)) {
        const auto r = static_cast<std::uint16_t>(d & ~1);
        expect_clean(
            transfer(TransferKind::Paired, s, {r, static_cast<std::uint16_t>(r + 1)}, count));
        expect_clean(
            transfer(TransferKind::Paired, s, {static_cast<std::uint16_t>(r + 1), r}, count),
            PhaseSearch::Reference);
      }
    }
  }
}

// The whole plans that the library's own documentation works through.
TEST(ReplayLone, DocumentedPlans) {
  const std::vector<Transfer> lone = {
      transfer(TransferKind::Multicast, 0, {736, 1286}, 64),
      transfer(TransferKind::Multicast, 0, {274, 1286}, 3),
      transfer(TransferKind::Multicast, 736, {100, 900}, 52),
      transfer(TransferKind::Multicast, 0, {736, 1286}, 1),
      transfer(TransferKind::Multicast, 0, {736, 1286}, 1024),
      transfer(TransferKind::Multicast, 0, {1, 2}, 4096),
      transfer(TransferKind::PointToPoint, 0, {1286}, 3),
      transfer(TransferKind::PointToPoint, 736, {100}, 52),
      transfer(TransferKind::PointToPoint, 1286, {1471}, 65),
      transfer(TransferKind::PointToPoint, 32, {0}, 4148),
      transfer(TransferKind::PointToPoint, 274, {1286}, 64),
      transfer(TransferKind::PointToPoint, 780, {0}, 1),
      transfer(TransferKind::Paired, 0, {2, 3}, 64),
      transfer(TransferKind::Paired, 2, {0, 1}, 64),
      transfer(TransferKind::Paired, 0, {46, 47}, 64),
      transfer(TransferKind::Paired, 0, {46, 47}, 96),
      transfer(TransferKind::Paired, 0, {2, 3, 46, 47}, 64),
      transfer(TransferKind::Paired, 0, {2, 3}, 100),
  };
  for (const Transfer& t : lone) {
    expect_clean(t);
  }
  // Two transfers sharing tile 736: it receives, then sends on.
  std::vector<Transfer> relay = {transfer(TransferKind::Multicast, 0, {736}, 64),
                                 transfer(TransferKind::Multicast, 736, {1286}, 64)};
  relay[1].source_address = 0x60000;
  auto programs = testing::compile(kelvo(), relay);
  ASSERT_TRUE(programs.has_value());
  auto report = replay_phase(kelvo(), relay, programs->programs);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->clean()) << testing::anomaly_lines(*report);
}

}  // namespace
}  // namespace vantor::exchange
