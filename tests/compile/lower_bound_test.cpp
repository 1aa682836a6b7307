// Guards the phase's lower bound: no order the builder can take beats it (checked against every
// order of small crowded phases), a paired receive counts with the cycles it holds the mux (also
// before the next receive on a tile crowded with them), transfers that meet on a pair of tiles run
// one after another, a sender's last message counts until it has arrived, multicasts every two
// of which share a tile run one after another, and every order of a description has one bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {
namespace {

using fixtures::given_order;
using fixtures::kelvo;
using fixtures::lay_out_buffers;
using fixtures::Tiles;

Transfer paired(std::uint16_t source, Tiles receivers, std::uint32_t words) {
  return fixtures::transfer_to(TransferKind::Paired, source, std::move(receivers), words, 0x40000,
                               0x60000);
}

// The shortest horizon of every order of `transfers` placed by the builder.
std::uint32_t best_of_every_order(const std::vector<Transfer>& transfers) {
  std::vector<std::size_t> order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  CompileOptions options = given_order();
  options.keep_placements = false;
  options.keep_provenance = false;
  std::uint32_t best = UINT32_MAX;
  do {
    std::vector<Transfer> placed;
    for (std::size_t i : order) {
      placed.push_back(transfers[i]);
    }
    auto compiled = compile_phase(kelvo(), placed, options);
    EXPECT_TRUE(compiled) << to_string(compiled.error());
    if (compiled) {
      best = std::min(best, compiled->horizon);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// Lays out the receive buffers of `transfers` and expects their bound no longer than the best
// of every order; true when it is that best.
bool bound_meets_best(std::vector<Transfer>& transfers) {
  lay_out_buffers(transfers);
  auto bound = phase_lower_bound(kelvo(), transfers);
  EXPECT_TRUE(bound) << to_string(bound.error());
  if (!bound) {
    return false;
  }
  const std::uint32_t best = best_of_every_order(transfers);
  EXPECT_LE(*bound, best);
  return *bound == best;
}

// `phases` random phases of `count` transfers among the eight `tiles` (a third each paired,
// point-to-point and multicast, or two thirds paired and the rest point-to-point when
// `mostly_paired`): the bound is no longer than the best of every order, and (unless mostly
// paired, where a few phases meet it rarely) on one phase at least it is that best.
void check_small_crowded_phases(const Tiles& tiles, std::size_t phases,
                                bool mostly_paired = false) {
  std::mt19937_64 random(22);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::size_t met = 0;
  for (std::size_t phase = 0; phase < phases; ++phase) {
    std::vector<Transfer> transfers;
    while (transfers.size() < 5) {
      const std::uint32_t source = below(8);
      const std::uint32_t kind = mostly_paired ? (below(3) == 0 ? 1 : 0) : below(3);
      Tiles receivers;
      if (kind == 0) {
        for (std::uint32_t pairs = 1 + below(2); receivers.size() < 2 * pairs;) {
          const std::uint32_t first = below(8) & ~1u;
          if (first != (source & ~1u) &&
              std::find(receivers.begin(), receivers.end(), tiles[first]) == receivers.end()) {
            receivers.push_back(tiles[first]);
            receivers.push_back(tiles[first + 1]);
          }
        }
      } else {
        for (std::uint32_t count = kind == 1 ? 1 : 1 + below(3); receivers.size() < count;) {
          const std::uint32_t r = below(8);
          if (r != source &&
              std::find(receivers.begin(), receivers.end(), tiles[r]) == receivers.end()) {
            receivers.push_back(tiles[r]);
          }
        }
      }
      const TransferKind as = kind == 0   ? TransferKind::Paired
                              : kind == 1 ? TransferKind::PointToPoint
                                          : TransferKind::Multicast;
      Transfer t =
          fixtures::transfer_to(as, tiles[source], std::move(receivers),
                                kind == 0 ? 64 + below(100) : 1 + below(200), 0x40000, 0x60000);
      t.not_before = below(4) == 0 ? below(300) : 0;
      if (plan_transfer(kelvo(), t)) {
        transfers.push_back(std::move(t));
      }
    }
    SCOPED_TRACE(phase);
    met += bound_meets_best(transfers) ? 1 : 0;
  }
  EXPECT_TRUE(mostly_paired || met > 0);
}

// Phases of five transfers crowded on 8 tiles (so that most of them meet on some tile): paired
// transfers to one or two pairs, multicasts and point-to-point transfers, a few with a
// not_before. The builder places in order, so the best of all 120 orders is the shortest phase
// it can make: the bound must not exceed it. Over these seeds the bound is met exactly on some
// phases, so it is not loose by construction either.
TEST(LowerBound, NoOrderBeatsItOnSmallCrowdedPhases) {
  // Eight neighbouring tiles, then four pairs of them across the board, where a message takes
  // far longer to arrive on some routes than on others. Tile k's pair tile is tile k ^ 1.
  for (const auto& [tiles, phases] :
       {std::pair{Tiles{0, 1, 2, 3, 4, 5, 6, 7}, std::size_t{6}},
        std::pair{Tiles{0, 1, 2, 3, 700, 701, 1400, 1401}, std::size_t{4}}}) {
    SCOPED_TRACE(tiles[4]);
    check_small_crowded_phases(tiles, phases);
  }
}

// Phases of five transfers on the same tiles, two thirds of them paired: nearly every transfer
// reserves a tile that others send from, receive on or reserve, so they run one after another
// across the pairs of tiles, and the bound follows such chains; no order beats it.
TEST(LowerBound, NoOrderBeatsItOnSmallMostlyPairedPhases) {
  for (const auto& [tiles, phases] :
       {std::pair{Tiles{0, 1, 2, 3, 4, 5, 6, 7}, std::size_t{2}},
        std::pair{Tiles{0, 1, 2, 3, 700, 701, 1400, 1401}, std::size_t{2}}}) {
    SCOPED_TRACE(tiles[4]);
    check_small_crowded_phases(tiles, phases, true);
  }
}

// Paired transfers sent from both tiles of one pair (each reserving the other tile) and one
// received on that pair: every two of them meet on the pair, one reserving a tile the other
// sends from, receives on or reserves, so they run one after another whatever the order, each
// starting only once the one before is done there. No one tile's port sees that (the pair's
// sends and reservations fall on both of its tiles), and the bound meets the best of every
// order exactly, near the board and across it.
TEST(LowerBound, TransfersOnOnePairOfTilesRunOneAfterAnother) {
  const std::vector<std::vector<Transfer>> phases = {
      {paired(4, {0, 1}, 96), paired(5, {2, 3}, 128), paired(4, {2, 3}, 64),
       paired(6, {4, 5}, 160)},
      {paired(4, {0, 1}, 96), paired(5, {0, 1}, 128), paired(6, {4, 5}, 160)},
      {paired(4, {700, 701}, 96), paired(5, {1400, 1401}, 128), paired(4, {2, 3}, 64),
       paired(1400, {4, 5}, 160)},
  };
  for (std::vector<Transfer> transfers : phases) {
    lay_out_buffers(transfers);
    auto bound = phase_lower_bound(kelvo(), transfers);
    ASSERT_TRUE(bound) << to_string(bound.error());
    EXPECT_EQ(*bound, best_of_every_order(transfers))
        << transfers.size() << " transfers from " << transfers[0].receivers[0];
  }
}

// Fourteen paired transfers sent from the tiles 4 and 5 in turn to seven other pairs: every
// two of them reserve a tile the other sends from or reserves, so they run one after another,
// each after the one before is done on the pair. More of them than one order at a time is
// worked out for: the bound still counts every one's sender horizon, and the given order,
// which runs them back to back, lasts hardly longer.
TEST(LowerBound, ALongChainOnOnePairCountsEveryMember) {
  std::vector<Transfer> transfers;
  for (std::uint16_t k = 0; k < 14; ++k) {
    const auto first = static_cast<std::uint16_t>(k % 7 < 2 ? 2 * (k % 7) : 2 * (k % 7) + 2);
    transfers.push_back(paired(static_cast<std::uint16_t>(4 + k % 2),
                               {first, static_cast<std::uint16_t>(first + 1)}, 64 + 16 * (k % 5)));
  }
  lay_out_buffers(transfers);
  auto bound = phase_lower_bound(kelvo(), transfers);
  ASSERT_TRUE(bound) << to_string(bound.error());
  const PhaseProgramBuilder empty(static_cast<std::uint16_t>(kelvo().tile_count()),
                                  PhaseSearch::Reference);
  std::uint64_t busy = 0;
  for (const Transfer& t : transfers) {
    auto plan = plan_transfer(kelvo(), t);
    ASSERT_TRUE(plan);
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, *plan, t.words}, 0);
    ASSERT_TRUE(lone);
    busy += lone->sender_horizon;
  }
  auto given = compile_phase(kelvo(), transfers, given_order());
  ASSERT_TRUE(given) << to_string(given.error());
  EXPECT_GE(*bound, busy);
  EXPECT_LE(*bound, given->horizon);
  EXPECT_LE(given->horizon, busy + 64);
}

// Paired transfers from three senders to the same pair of tiles: on a tile whose row selects the
// sender, a paired receive holds the mux from that control to its format end, 55 cycles longer
// than it writes, and the receives on a tile take the mux one after another. The bound counts
// those mux cycles, so it lies well above the payloads back to back, and no order beats it.
TEST(LowerBound, PairedReceivesCountTheCyclesTheyHoldTheMux) {
  std::vector<Transfer> transfers = {paired(0, {4, 5}, 64), paired(8, {4, 5}, 96),
                                     paired(12, {4, 5}, 128)};
  lay_out_buffers(transfers);
  auto bound = phase_lower_bound(kelvo(), transfers);
  ASSERT_TRUE(bound);
  std::uint64_t longest_mux = 0, payload = 0;
  for (std::size_t r = 0; r < 2; ++r) {
    std::uint64_t mux = 0, lead = UINT64_MAX, tail = UINT64_MAX;
    payload = 0;
    for (const Transfer& t : transfers) {
      auto plan = plan_transfer(kelvo(), t);
      ASSERT_TRUE(plan);
      auto base = receive_row_timing(plan->receivers[r], 0);
      ASSERT_TRUE(base);
      auto window = scheduled_receive_window(*base, 0, t.words, std::nullopt);
      ASSERT_TRUE(window);
      mux += window->source_end - window->source_start;
      payload += window->payload_end - window->payload_start;
      lead = std::min<std::uint64_t>(lead, window->source_start);
      tail = std::min<std::uint64_t>(tail, window->horizon - window->source_end);
    }
    EXPECT_GE(*bound, lead + mux + tail) << "receiver " << r;
    longest_mux = std::max(longest_mux, mux);
  }
  EXPECT_GE(longest_mux, payload + 3 * 55);
  EXPECT_LE(*bound, best_of_every_order(transfers));
}

// Twelve paired transfers from tiles across the board to the pair 18/19, and three
// point-to-point ones to tile 18. Most paired receives hold the mux of one of the two tiles from
// long before their first word, so each of those that follows another paired receive waits about
// 69 cycles, which no port's busy time shows; only three other receives can come between. More
// of them than one order at a time is worked out for: the bound still counts that every one is
// followed by a different one, stays below every placement and lies within 1% of the best order
// the optimizer finds (it lay 16% below before).
TEST(LowerBound, PairedReceivesOnOnePairCountTheMuxEachHoldsBeforeTheNext) {
  std::vector<Transfer> transfers;
  for (std::uint16_t k = 0; k < 12; ++k) {
    transfers.push_back(
        paired(static_cast<std::uint16_t>(40 + 37 * k), {18, 19}, 64 + 16 * (k % 5)));
  }
  for (std::uint16_t k = 0; k < 3; ++k) {
    transfers.push_back(fixtures::transfer_to(TransferKind::PointToPoint,
                                              static_cast<std::uint16_t>(300 + 50 * k), {18}, 100,
                                              0x40000, 0x60000));
  }
  lay_out_buffers(transfers);
  auto bound = phase_lower_bound(kelvo(), transfers);
  ASSERT_TRUE(bound) << to_string(bound.error());
  auto given = compile_phase(kelvo(), transfers, given_order());
  ASSERT_TRUE(given) << to_string(given.error());
  CompileOptions options;
  options.effort = 50;
  auto optimized = compile_phase(kelvo(), transfers, options);
  ASSERT_TRUE(optimized) << to_string(optimized.error());
  EXPECT_LE(*bound, given->horizon);
  EXPECT_LE(*bound, optimized->horizon);
  EXPECT_GE(std::uint64_t{*bound} * 101, std::uint64_t{optimized->horizon} * 100)
      << "bound " << *bound << ", optimized " << optimized->horizon;
}

// Nine transfers among 24 tiles, mostly paired, four with a not_before (a phase the random
// property tests drew): the sets and chains the bound grows were picked by the description's
// order where candidates tied, and the bound of this phase was 884 in one order and 784
// reversed. They are picked by what the transfers are now, so every order of a description
// gets one bound.
TEST(LowerBound, TheBoundDoesNotDependOnTheDescriptionsOrder) {
  using enum TransferKind;
  auto with = [](TransferKind kind, std::uint16_t source, Tiles receivers, std::uint32_t words,
                 std::uint32_t not_before, std::vector<std::uint32_t> addresses) {
    Transfer t = fixtures::transfer_to(kind, source, std::move(receivers), words, 0x40000,
                                       std::move(addresses));
    t.not_before = not_before;
    return t;
  };
  const std::vector<Transfer> transfers = {
      with(Paired, 17, {6, 7}, 228, 0, {0x60000, 0x60000}),
      with(PointToPoint, 5, {15}, 210, 0, {0x60000}),
      with(PointToPoint, 20, {1}, 255, 0, {0x60000}),
      with(Paired, 4, {6, 7}, 118, 0, {0x60720, 0x60720}),
      with(Paired, 18, {20, 21, 22, 23}, 123, 367, {0x60000, 0x60000, 0x60000, 0x60000}),
      with(Paired, 7, {4, 5}, 168, 501, {0x60000, 0x60000}),
      with(Paired, 6, {4, 5, 8, 9}, 212, 0, {0x60540, 0x60540, 0x60000, 0x60000}),
      with(PointToPoint, 6, {13}, 111, 239, {0x60000}),
      with(Paired, 1, {12, 13, 14, 15}, 252, 450, {0x60000, 0x601bc, 0x60000, 0x60348}),
  };
  auto bound = phase_lower_bound(kelvo(), transfers);
  ASSERT_TRUE(bound) << to_string(bound.error());
  std::vector<Transfer> reordered = transfers;
  for (std::size_t turn = 0; turn < reordered.size(); ++turn) {
    std::rotate(reordered.begin(), reordered.begin() + 1, reordered.end());
    for (const bool reversed : {false, true}) {
      std::vector<Transfer> placed = reordered;
      if (reversed) {
        std::reverse(placed.begin(), placed.end());
      }
      auto other = phase_lower_bound(kelvo(), placed);
      ASSERT_TRUE(other) << to_string(other.error());
      EXPECT_EQ(*other, *bound) << "rotated " << turn + 1 << (reversed ? ", reversed" : "");
      auto given = compile_phase(kelvo(), placed, given_order());
      ASSERT_TRUE(given) << to_string(given.error());
      EXPECT_LE(*bound, given->horizon);
    }
  }
}

// One tile sends to receivers near it and across the board: a message to a far tile arrives
// long after it was sent, so the phase lasts until the last message sent has arrived, and the
// best order sends the farthest first. The bound takes each transfer's time after its payload
// (its whole horizon, not the sender's), lets the intervals of a port run longest tail first,
// and meets the best of every order exactly.
TEST(LowerBound, ASendersLastMessageMustStillArrive) {
  std::vector<Transfer> transfers;
  for (const auto& [receiver, words] :
       {std::pair<std::uint16_t, std::uint32_t>{1, 40}, {1400, 16}, {2, 64}, {700, 24}, {3, 32}}) {
    transfers.push_back(
        fixtures::transfer_to(TransferKind::PointToPoint, 0, {receiver}, words, 0x40000, 0x60000));
  }
  lay_out_buffers(transfers);
  auto bound = phase_lower_bound(kelvo(), transfers);
  ASSERT_TRUE(bound);
  // The sender's payloads back to back after the earliest, then the shortest time by which a
  // lone transfer (not its sender) outlasts its payload.
  const PhaseProgramBuilder empty(static_cast<std::uint16_t>(kelvo().tile_count()),
                                  PhaseSearch::Reference);
  std::uint64_t first = UINT64_MAX, busy = 0, sender_tail = UINT64_MAX, tail = UINT64_MAX;
  for (const Transfer& t : transfers) {
    auto plan = plan_transfer(kelvo(), t);
    ASSERT_TRUE(plan);
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, *plan, t.words}, 0);
    ASSERT_TRUE(lone);
    first = std::min<std::uint64_t>(first, lone->payload_start);
    busy += lone->payload_end - lone->payload_start;
    sender_tail = std::min<std::uint64_t>(sender_tail, lone->sender_horizon - lone->payload_end);
    tail = std::min<std::uint64_t>(tail, lone->horizon - lone->payload_end);
  }
  EXPECT_GT(tail, sender_tail);
  EXPECT_GE(*bound, first + busy + tail);
  EXPECT_EQ(*bound, best_of_every_order(transfers));
}

Transfer multicast(std::uint16_t source, Tiles receivers) {
  return fixtures::transfer_to(TransferKind::Multicast, source, std::move(receivers), 64, 0x40000,
                               0x60000);
}

// Five multicasts of 64 words among ten tiles, every two of which share a tile (a receiver, or
// the source of three of them), though no tile sends or receives more than three: they run one
// after another, so the phase lasts five payloads and more, where each tile's share gives three.
// The bound follows every order of the five with each one's step after the one before on the
// tiles they share, and meets the best of every order exactly; on tiles far apart too, where
// the steps differ by the route between them.
TEST(LowerBound, MulticastsThatPairwiseShareATileRunOneAfterAnother) {
  for (const std::uint16_t spread : {1, 131, 293}) {
    SCOPED_TRACE(spread);
    auto tile = [&](std::uint16_t k) { return static_cast<std::uint16_t>(k * spread % 1472); };
    std::vector<Transfer> transfers;
    for (const auto& [source, receivers] :
         std::vector<std::pair<std::uint16_t, Tiles>>{{1, {6, 2, 3, 9}},
                                                      {4, {2, 7, 5, 6}},
                                                      {2, {3, 0, 7, 9}},
                                                      {2, {1, 5, 6, 3}},
                                                      {2, {4, 5, 7, 9}}}) {
      Tiles on;
      for (std::uint16_t r : receivers) {
        on.push_back(tile(r));
      }
      transfers.push_back(multicast(tile(source), std::move(on)));
    }
    lay_out_buffers(transfers);
    auto bound = phase_lower_bound(kelvo(), transfers);
    ASSERT_TRUE(bound) << to_string(bound.error());
    EXPECT_GT(*bound, 5u * 64);
    EXPECT_EQ(*bound, best_of_every_order(transfers));
  }
}

// Random phases of five multicasts of 1..4 receivers crowded on eight tiles, neighbouring or far
// apart: every two of them often share a tile, and the bound of such sets never passes the best
// of every order.
TEST(LowerBound, NoOrderBeatsItOnCrowdedMulticasts) {
  std::mt19937_64 random(33);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::size_t met = 0;
  for (const Tiles& tiles :
       {Tiles{0, 1, 2, 3, 4, 5, 6, 7}, Tiles{0, 131, 262, 700, 701, 1000, 1400, 1471}}) {
    SCOPED_TRACE(tiles[3]);
    for (std::size_t phase = 0; phase < 2; ++phase) {
      std::vector<Transfer> transfers;
      while (transfers.size() < 5) {
        const std::uint16_t source = tiles[below(8)];
        Tiles receivers;
        for (const std::uint32_t count = 1 + below(4); receivers.size() < count;) {
          const std::uint16_t r = tiles[below(8)];
          if (r != source && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) {
            receivers.push_back(r);
          }
        }
        Transfer t = multicast(source, std::move(receivers));
        if (plan_transfer(kelvo(), t)) {
          transfers.push_back(std::move(t));
        }
      }
      SCOPED_TRACE(phase);
      met += bound_meets_best(transfers) ? 1 : 0;
    }
  }
  EXPECT_GT(met, 0u);
}

// Eleven multicasts from one tile, each to two tiles of its own, and a twelfth from another tile
// to the first receiver of each: every two share a tile, too many to follow every order, so each
// counts its smallest step to any other. No placement beats that either.
TEST(LowerBound, ALargeSetOfPairwiseSharingTransfersStaysBelowEveryPlacement) {
  for (const std::uint16_t spread : {1, 97}) {
    SCOPED_TRACE(spread);
    auto tile = [&](std::uint16_t k) { return static_cast<std::uint16_t>(k * spread % 1472); };
    std::vector<Transfer> transfers;
    Tiles firsts;
    for (std::uint16_t k = 1; k <= 11; ++k) {
      transfers.push_back(multicast(tile(0), {tile(k), tile(30 + k)}));
      firsts.push_back(tile(k));
    }
    transfers.push_back(multicast(tile(20), firsts));
    lay_out_buffers(transfers);
    auto bound = phase_lower_bound(kelvo(), transfers);
    ASSERT_TRUE(bound) << to_string(bound.error());
    for (const CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
      CompileOptions options;
      options.order = order;
      auto compiled = compile_phase(kelvo(), transfers, options);
      ASSERT_TRUE(compiled) << to_string(compiled.error());
      EXPECT_LE(*bound, compiled->horizon);
      EXPECT_EQ(compiled->lower_bound, *bound);
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
