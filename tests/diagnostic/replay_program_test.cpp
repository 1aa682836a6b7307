// Guards the replay's judgement of whole programs: a program that lacks its final return, returns
// while items are still being written to its tile, leaves its mux selecting a sender, or runs on
// a tile the phase does not touch is an anomaly of its own kind, on a phase that is otherwise
// clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "replay_support.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

using testing::kelvo;

TEST(ReplayPrograms, EachBrokenProgramYieldsItsOwnAnomaly) {
  const std::vector<Transfer> transfers = {fixtures::transfer_to(
      TransferKind::Multicast, 0, {5}, 256, 0x50000, std::vector<std::uint32_t>{0x60000})};
  const auto programs = testing::compile(kelvo(), transfers);
  ASSERT_TRUE(programs);
  auto clean = replay_phase(kelvo(), transfers, programs->programs);
  ASSERT_TRUE(clean);
  ASSERT_TRUE(clean->clean());
  using Words = std::vector<std::uint32_t>;
  struct Case {
    std::string what;
    std::uint16_t tile;
    std::function<void(Words&)> edit;
    ReplayAnomalyKind kind;
  };
  const Case cases[] = {
      {"no final return", 5, [](Words& w) { w.pop_back(); }, ReplayAnomalyKind::MissingReturn},
      {"words after the return", 0, [](Words& w) { w.push_back(delay(4)); },
       ReplayAnomalyKind::MissingReturn},
      {"the return before the last write", 5,
       [](Words& w) {
         // The delay before the return covers the writes still landing.
         ASSERT_GE(w.size(), 2u);
         ASSERT_TRUE(set_instruction_advance(w[w.size() - 2], 1));
       },
       ReplayAnomalyKind::ReceiveAfterReturn},
      {"the mux never neutral", 5,
       [](Words& w) {
         auto it = std::find_if(w.begin(), w.end(), is_neutral_mux_teardown);
         ASSERT_NE(it, w.end());
         *it = delay(instruction_advance(*it));
       },
       ReplayAnomalyKind::MuxNotNeutral},
  };
  for (const Case& c : cases) {
    auto broken = programs->programs;
    c.edit(*broken[c.tile]);
    auto report = replay_phase(kelvo(), transfers, broken);
    ASSERT_TRUE(report);
    EXPECT_TRUE(std::ranges::any_of(
        report->anomalies,
        [&](const ReplayAnomaly& a) { return a.kind == c.kind && a.tile == c.tile; }))
        << c.what << ": " << to_string(*report);
  }
  auto stray = programs->programs;
  stray[700] = std::vector<std::uint32_t>{RETURN_INSTRUCTION};
  auto report = replay_phase(kelvo(), transfers, stray);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->anomalies.size(), 1u) << to_string(*report);
  EXPECT_EQ(report->anomalies[0].kind, ReplayAnomalyKind::UntouchedTile);
  EXPECT_EQ(report->anomalies[0].tile, 700);
}

}  // namespace
}  // namespace vantor::exchange
