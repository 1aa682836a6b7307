// Guards what a phase means: a send carries what its source held when the phase began unless it
// names, in `after`, the transfers whose delivery it forwards. The compiler places transfers so
// that the replay finds every item carrying the right data, in both orders and both searches;
// placements that ignore the orderings are caught by the replay; bad `after` lists are refused
// naming the transfers, the tile and the bytes.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/replay.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;

Transfer point(std::string name, std::uint16_t source, std::uint16_t receiver, std::uint32_t words,
               std::uint32_t source_address, std::uint32_t receiver_address,
               std::vector<std::size_t> after = {}) {
  Transfer t = fixtures::transfer_to(TransferKind::PointToPoint, source, {receiver}, words,
                                     source_address, receiver_address);
  t.name = std::move(name);
  t.after = std::move(after);
  return t;
}

// The phase of a new user: tile 5 sends its 0x60000 on while tile 0 receives into it there.
std::vector<Transfer> shift_phase() {
  return {point("busy", 5, 9, 1000, 0x10000, 0x10000),
          point("shift-out", 5, 13, 256, 0x60000, 0x70000),
          point("shift-in", 0, 5, 256, 0x50000, 0x60000)};
}

// 0 -> 5 -> 9 -> 13, each hop forwarding what the one before delivered.
std::vector<Transfer> relay_phase() {
  return {point("hop-3", 9, 13, 300, 0x60000, 0x60000, {1}),
          point("hop-2", 5, 9, 300, 0x60000, 0x60000, {2}),
          point("hop-1", 0, 5, 300, 0x50000, 0x60000)};
}

// Every kelvo tile sends its buffer at `source` to the next tile, which receives it at `target`.
std::vector<Transfer> ring_phase(std::uint32_t words, std::uint32_t source, std::uint32_t target) {
  const auto tiles = static_cast<std::uint16_t>(kelvo().tile_count());
  std::vector<Transfer> out;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    out.push_back(fixtures::transfer_to(TransferKind::Multicast, t,
                                        {static_cast<std::uint16_t>((t + 1) % tiles)}, words,
                                        source, target));
  }
  return out;
}

// The phase placed by the builder alone, in the description's order, ignoring what it means.
std::vector<std::optional<std::vector<std::uint32_t>>> placed_blind(
    const std::vector<Transfer>& transfers) {
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(kelvo().tile_count()));
  for (const Transfer& t : transfers) {
    auto plan = plan_transfer(kelvo(), t);
    EXPECT_TRUE(plan);
    auto reserved = reserved_tiles(kelvo(), t);
    auto offset = builder.earliest_transfer_offset(t.source, *reserved, t.receivers, *plan, t.words,
                                                   t.not_before);
    EXPECT_TRUE(offset);
    EXPECT_TRUE(
        builder.append_transfer_at(t.source, *reserved, t.receivers, *plan, *offset, t.words));
  }
  auto programs = std::move(builder).finish();
  EXPECT_TRUE(programs);
  return programs->programs;
}

ReplayReport replayed(const std::vector<Transfer>& transfers,
                      const std::vector<std::optional<std::vector<std::uint32_t>>>& programs) {
  auto report = replay_phase(kelvo(), transfers, programs);
  EXPECT_TRUE(report);
  return report ? *report : ReplayReport{};
}

std::string anomalies(const ReplayReport& report) {
  std::string out;
  for (const ReplayAnomaly& a : report.anomalies) {
    out += describe(a) + "\n";
  }
  return out;
}

// Compiles in every order and search and requires a replay clean of every anomaly, data
// included; returns the horizons by order.
std::vector<std::uint32_t> compile_clean(const std::vector<Transfer>& transfers) {
  std::vector<std::uint32_t> horizons;
  for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
    std::optional<CompiledPhase> first;
    for (PhaseSearch search : {PhaseSearch::Fast, PhaseSearch::Reference}) {
      CompileOptions options;
      options.order = order;
      options.search = search;
      auto compiled = compile_phase(kelvo(), transfers, options);
      EXPECT_TRUE(compiled) << to_string(order) << ": " << to_string(compiled.error());
      if (!compiled) {
        return horizons;
      }
      const ReplayReport report = replayed(transfers, compiled->programs.programs);
      EXPECT_TRUE(report.clean()) << to_string(order) << "\n" << anomalies(report);
      if (first) {
        EXPECT_EQ(compiled->programs, first->programs) << "the searches differ";
      } else {
        first = std::move(*compiled);
        horizons.push_back(first->horizon);
      }
    }
  }
  return horizons;
}

TEST(PhaseMeaning, ShiftThroughABusyTileReadsItsOwnDataInEveryOrder) {
  const auto transfers = shift_phase();
  compile_clean(transfers);
  auto orders = phase_data_orders(transfers);
  ASSERT_TRUE(orders);
  EXPECT_EQ(*orders,
            (std::vector<DataOrder>{{DataOrderKind::ReadBeforeWrite, 1, 2, 5, 0x60000, 0x60400}}));
  auto compiled = compile_phase(kelvo(), transfers);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->data_orders, *orders);
  EXPECT_EQ(compiled->order, (std::vector<std::size_t>{0, 1, 2}));
  // In place, byte by byte: item k is read at the send's start + k and written no earlier than
  // the receive's start + k.
  EXPECT_LT(compiled->placements[1].timing.payload_start,
            compiled->placements[2].timing.receiver_payload_starts[0]);
}

// The same phases placed without their orderings: the replay names the read, its transfer and
// the transfer whose write it met.
TEST(PhaseMeaning, ReplayCatchesPlacementsThatIgnoreTheData) {
  struct Case {
    std::vector<Transfer> transfers;
    ReplayAnomalyKind kind;
    std::size_t reader;
    std::size_t writer;
  };
  // The shift with the sizes of the issue placed blind reads overwritten data; the relay in the
  // order of its hops, placed blind, forwards before its data arrives.
  std::vector<Transfer> forwarding = relay_phase();
  const Case cases[] = {
      {shift_phase(), ReplayAnomalyKind::OverwrittenRead, 1, 2},
      {forwarding, ReplayAnomalyKind::EarlyForward, 0, 1},
  };
  for (const Case& c : cases) {
    const ReplayReport report = replayed(c.transfers, placed_blind(c.transfers));
    auto found =
        std::find_if(report.anomalies.begin(), report.anomalies.end(), [&](const ReplayAnomaly& a) {
          return a.kind == c.kind && a.transfer == c.reader && a.other_transfer == c.writer;
        });
    ASSERT_NE(found, report.anomalies.end()) << anomalies(report);
    EXPECT_EQ(found->tile, c.transfers[c.reader].source);
    EXPECT_GT(found->item_count, 0u);
  }
}

TEST(PhaseMeaning, RelayForwardsWhatEachHopDelivered) {
  const auto transfers = relay_phase();
  compile_clean(transfers);
  auto compiled = compile_phase(kelvo(), transfers);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->order, (std::vector<std::size_t>{2, 1, 0}));
  for (std::size_t hop : {0, 1}) {
    EXPECT_GE(compiled->placements[hop].timing.payload_start,
              compiled->placements[hop + 1].timing.receiver_horizons[0]);
  }
}

TEST(PhaseMeaning, InPlaceRingShiftOnEveryTile) {
  const auto in_place = compile_clean(ring_phase(256, 0x60000, 0x60000));
  const auto double_buffered = compile_clean(ring_phase(256, 0x50000, 0x60000));
  ASSERT_EQ(in_place.size(), 2u);
  ASSERT_EQ(double_buffered.size(), 2u);
  std::cout << "ring of 256 words: in place " << in_place[0] << " (given), " << in_place[1]
            << " (optimized); double-buffered " << double_buffered[0] << ", " << double_buffered[1]
            << " cycles\n";
}

TEST(PhaseMeaning, BadAfterListsAreRefusedNamingTheTransfers) {
  struct Case {
    std::vector<Transfer> transfers;
    std::string message;
  };
  std::vector<Transfer> unknown = relay_phase();
  unknown[1].after = {7};
  std::vector<Transfer> itself = relay_phase();
  itself[1].after = {1};
  std::vector<Transfer> elsewhere = relay_phase();
  elsewhere[0].after = {2};
  std::vector<Transfer> cycle = {point("a", 5, 9, 64, 0x60000, 0x60000, {1}),
                                 point("b", 9, 5, 64, 0x60000, 0x60000, {0})};
  const Case cases[] = {
      {unknown, "transfers[1] (hop-2): Schedule(\"after names an unknown transfer\")"},
      {itself, "transfers[1] (hop-2): Schedule(\"after names the transfer itself\")"},
      {elsewhere,
       "transfers[0] (hop-3): Schedule(\"after names a transfer that writes none of its "
       "source\") with transfers[2] (hop-1) on tile 9, bytes 0x60000..0x604b0"},
      {cycle,
       "transfers[0] (a): Schedule(\"cycle of after transfers\") with transfers[1] (b) on tile "
       "5, bytes 0x60000..0x60100"},
  };
  for (const Case& c : cases) {
    for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
      CompileOptions options;
      options.order = order;
      auto compiled = compile_phase(kelvo(), c.transfers, options);
      ASSERT_FALSE(compiled) << c.message;
      EXPECT_EQ(to_string(compiled.error()), c.message);
    }
    auto orders = phase_data_orders(c.transfers);
    ASSERT_FALSE(orders);
    EXPECT_EQ(to_string(orders.error()), c.message);
  }
}

// Random phases on a few tiles whose buffers share addresses, some transfers forwarding earlier
// ones: every compile either replays clean, data included, or is refused for an ordering it
// cannot meet.
RC_GTEST_PROP(PhaseMeaning, RandomOverlappingPhasesReplayDataClean, ()) {
  const std::vector<std::uint16_t> tiles = {0, 5, 9, 13, 46, 47, 736, 737, 1286, 1287};
  const std::uint32_t slots[] = {0x50000, 0x60000, 0x70000};
  const auto count = *rc::gen::inRange<std::size_t>(1, 7);
  std::vector<Transfer> transfers;
  std::vector<std::vector<char>> slot_taken(tiles.size(), std::vector<char>(3, 0));
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = *rc::gen::inRange<std::size_t>(0, tiles.size());
    auto r = *rc::gen::inRange<std::size_t>(0, tiles.size() - 1);
    r += r >= s ? 1 : 0;
    const auto slot = *rc::gen::inRange<std::size_t>(0, 3);
    const auto source_slot = *rc::gen::inRange<std::size_t>(0, 3);
    // Now and then a paired transfer to the whole pair of the receiver, 8-byte items.
    const bool paired = (tiles[r] >> 1) != (tiles[s] >> 1) && *rc::gen::inRange(0, 4) == 0;
    std::vector<std::size_t> receivers = {r};
    if (paired) {
      const auto pair = std::find(tiles.begin(), tiles.end(), tiles[r] ^ 1);
      if (pair == tiles.end()) {
        continue;
      }
      receivers.push_back(static_cast<std::size_t>(pair - tiles.begin()));
    }
    if (std::any_of(receivers.begin(), receivers.end(),
                    [&](std::size_t k) { return slot_taken[k][slot] != 0; })) {
      continue;  // receive buffers of one tile stay apart
    }
    for (std::size_t k : receivers) {
      slot_taken[k][slot] = 1;
    }
    const auto words = paired ? *rc::gen::inRange<std::uint32_t>(64, 300)
                              : *rc::gen::inRange<std::uint32_t>(1, 400);
    std::vector<std::uint16_t> receiver_tiles;
    for (std::size_t k : receivers) {
      receiver_tiles.push_back(tiles[k]);
    }
    Transfer t =
        fixtures::transfer_to(paired ? TransferKind::Paired : TransferKind::Multicast, tiles[s],
                              receiver_tiles, words, slots[source_slot], slots[slot]);
    t.not_before = *rc::gen::inRange<std::uint32_t>(0, 200);
    if (!plan_transfer(kelvo(), t)) {
      continue;  // a paired size whose controls coincide
    }
    transfers.push_back(std::move(t));
  }
  // Forward some of what earlier transfers deliver to the source.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Transfer& w = transfers[j];
      const Transfer& r = transfers[i];
      const std::uint32_t wu = w.kind == TransferKind::Paired ? 8 : 4;
      const std::uint32_t ru = r.kind == TransferKind::Paired ? 8 : 4;
      const auto at = std::find(w.receivers.begin(), w.receivers.end(), r.source);
      const bool overlaps = at != w.receivers.end() &&
                            w.receiver_addresses[0] < r.source_address + r.words * ru &&
                            r.source_address < w.receiver_addresses[0] + w.words * wu;
      if (overlaps && *rc::gen::arbitrary<bool>()) {
        transfers[i].after.push_back(j);
      }
    }
  }
  for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
    CompileOptions options;
    options.order = order;
    auto compiled = compile_phase(kelvo(), transfers, options);
    if (!compiled) {
      RC_ASSERT(compiled.error().error == ExchangeError::Schedule("data ordering cannot be met"));
      continue;
    }
    auto report = replay_phase(kelvo(), transfers, compiled->programs.programs);
    RC_ASSERT(report.has_value());
    if (!report->clean()) {
      std::string text;
      for (const Transfer& t : transfers) {
        text += to_string(t) + "\n";
      }
      RC_FAIL(std::string(to_string(order)) + "\n" + text + anomalies(*report));
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
