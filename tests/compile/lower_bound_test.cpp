// Guards the phase's lower bound: no order the builder can take beats it (checked against every
// order of small crowded phases), and a paired receive counts with the cycles it holds the mux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/compile.hpp"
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

// Phases of five transfers crowded on 8 tiles (so that most of them meet on some tile): paired
// transfers to one or two pairs, multicasts and point-to-point transfers, a few with a
// not_before. The builder places in order, so the best of all 120 orders is the shortest phase
// it can make: the bound must not exceed it. Over these seeds the bound is met exactly on some
// phases, so it is not loose by construction either.
TEST(LowerBound, NoOrderBeatsItOnSmallCrowdedPhases) {
  std::mt19937_64 random(22);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::size_t met = 0;
  const std::size_t phases = 6;
  for (std::size_t phase = 0; phase < phases; ++phase) {
    std::vector<Transfer> transfers;
    while (transfers.size() < 5) {
      const auto source = static_cast<std::uint16_t>(below(8));
      const std::uint32_t kind = below(3);
      Tiles receivers;
      if (kind == 0) {
        for (std::uint32_t pairs = 1 + below(2); receivers.size() < 2 * pairs;) {
          const auto first = static_cast<std::uint16_t>(below(8) & ~1u);
          if (first != (source & ~1) &&
              std::find(receivers.begin(), receivers.end(), first) == receivers.end()) {
            receivers.push_back(first);
            receivers.push_back(static_cast<std::uint16_t>(first + 1));
          }
        }
      } else {
        for (std::uint32_t count = kind == 1 ? 1 : 1 + below(3); receivers.size() < count;) {
          const auto r = static_cast<std::uint16_t>(below(8));
          if (r != source && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) {
            receivers.push_back(r);
          }
        }
      }
      const TransferKind as = kind == 0   ? TransferKind::Paired
                              : kind == 1 ? TransferKind::PointToPoint
                                          : TransferKind::Multicast;
      Transfer t =
          fixtures::transfer_to(as, source, std::move(receivers),
                                kind == 0 ? 64 + below(100) : 1 + below(200), 0x40000, 0x60000);
      t.not_before = below(4) == 0 ? below(300) : 0;
      if (plan_transfer(kelvo(), t)) {
        transfers.push_back(std::move(t));
      }
    }
    lay_out_buffers(transfers);
    auto bound = phase_lower_bound(kelvo(), transfers);
    ASSERT_TRUE(bound) << to_string(bound.error());
    const std::uint32_t best = best_of_every_order(transfers);
    EXPECT_LE(*bound, best) << "phase " << phase;
    met += *bound == best ? 1 : 0;
  }
  EXPECT_GT(met, 0u);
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

}  // namespace
}  // namespace vantor::exchange
