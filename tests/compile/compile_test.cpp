// Guards the phase compiler: the description's order gives exactly the builder's own chain, an
// optimized order is never longer and reproduces its words, no placement beats the lower bound,
// a transfer's not_before holds, and errors name the transfer.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "compile/trial_context.hpp"
#include "support/plans.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange {
namespace {

using fixtures::given_order;
using fixtures::kelvo;
using fixtures::lay_out_buffers;
using fixtures::Tiles;

Transfer multicast(std::uint16_t source, Tiles receivers, std::uint32_t words,
                   std::uint32_t not_before = 0) {
  Transfer t = fixtures::transfer_to(TransferKind::Multicast, source, std::move(receivers), words,
                                     0x40000, 0x60000);
  t.not_before = not_before;
  return t;
}

// The builder's own chain in `order`: plan, patch, earliest offset, append, finish.
PhasePrograms place_by_hand(const std::vector<Transfer>& transfers,
                            const std::vector<std::size_t>& order) {
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(kelvo().tile_count()));
  for (std::size_t i : order) {
    const Transfer& t = transfers[i];
    auto plan = plan_transfer(kelvo(), t);
    EXPECT_TRUE(plan) << to_string(plan.error());
    auto reserved = reserved_tiles(kelvo(), t);
    EXPECT_TRUE(reserved);
    auto offset = builder.earliest_transfer_offset(t.source, *reserved, t.receivers, *plan, t.words,
                                                   t.not_before);
    EXPECT_TRUE(offset) << to_string(offset.error());
    EXPECT_TRUE(
        builder.append_transfer_at(t.source, *reserved, t.receivers, *plan, *offset, t.words));
  }
  auto programs = std::move(builder).finish();
  EXPECT_TRUE(programs) << to_string(programs.error());
  return *programs;
}

// Small random phases: multicasts of 1..4 receivers and point-to-point transfers among 24 tiles,
// sizes 1..300 words, some with a not_before.
rc::Gen<std::vector<Transfer>> random_phase() {
  return rc::gen::exec([] {
    const auto count = *rc::gen::inRange<std::size_t>(1, 40);
    std::vector<Transfer> transfers;
    for (std::size_t i = 0; i < count; ++i) {
      const auto source = *rc::gen::inRange<std::uint16_t>(0, 24);
      const auto receiver_count = *rc::gen::inRange<std::size_t>(1, 5);
      // Distinct receivers other than the source: steps 1..23 around the 24 tiles.
      const auto first = *rc::gen::inRange<std::uint16_t>(0, 23);
      Tiles receivers;
      for (std::size_t j = 0; j < receiver_count; ++j) {
        receivers.push_back(static_cast<std::uint16_t>((source + 1 + (first + j) % 23) % 24));
      }
      const bool point = receivers.size() == 1 && *rc::gen::inRange(0, 3) == 0;
      Transfer t = multicast(source, std::move(receivers), *rc::gen::inRange<std::uint32_t>(1, 301),
                             *rc::gen::inRange(0, 4) == 0 ? *rc::gen::inRange(0u, 600u) : 0);
      if (point) {
        t.kind = TransferKind::PointToPoint;
      }
      transfers.push_back(std::move(t));
    }
    lay_out_buffers(transfers);
    return transfers;
  });
}

// The first fault of a compiled phase's origins, empty when they are whole and consistent with
// the description: one per word, every send with a transfer sent from this tile, every receive
// control with a transfer received here (a send carrying controls with one sent or received here),
// a delay with the transfer of the word after it, and every source with a send of its own.
std::string provenance_fault(const std::vector<Transfer>& transfers, const CompiledPhase& phase) {
  if (phase.provenance.size() != phase.programs.programs.size()) {
    return "provenance of " + std::to_string(phase.provenance.size()) + " tiles";
  }
  std::vector<bool> sent(transfers.size(), false);
  for (std::size_t tile = 0; tile < phase.provenance.size(); ++tile) {
    const auto& program = phase.programs.programs[tile];
    const auto& origins = phase.provenance[tile];
    if (origins.size() != (program ? program->size() : 0)) {
      return "tile " + std::to_string(tile) + ": origins of " + std::to_string(origins.size()) +
             " words";
    }
    for (std::size_t w = 0; w < origins.size(); ++w) {
      const WordOrigin& o = origins[w];
      const std::string where = "tile " + std::to_string(tile) + " word " + std::to_string(w) +
                                " " + std::string(to_string(o.role)) + ": ";
      if (o.transfer && *o.transfer >= transfers.size()) {
        return where + "transfer out of range";
      }
      const Transfer* t = o.transfer ? &transfers[*o.transfer] : nullptr;
      switch (o.role) {
        case WordRole::Send:
        case WordRole::SendWithControl:
          // A send carrying controls may also be a carrier on a receiving tile.
          if (t == nullptr ||
              (t->source != tile &&
               (o.role == WordRole::Send ||
                std::find(t->receivers.begin(), t->receivers.end(), tile) == t->receivers.end()))) {
            return where + "not a send of a transfer from or to this tile";
          }
          sent[*o.transfer] = sent[*o.transfer] || t->source == tile;
          break;
        case WordRole::ReceiveControl:
          if (t == nullptr ||
              std::find(t->receivers.begin(), t->receivers.end(), tile) == t->receivers.end()) {
            return where + "not a control of a transfer received here";
          }
          break;
        case WordRole::Delay:
          if (w + 1 < origins.size() && o.transfer != origins[w + 1].transfer) {
            return where + "not the transfer of the next word";
          }
          break;
        case WordRole::Sync:
        case WordRole::Return:
          if (o.transfer) {
            return where + "with a transfer";
          }
          break;
      }
    }
  }
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    if (!sent[k]) {
      return "transfer " + std::to_string(k) + " has no send word";
    }
  }
  return {};
}

TEST(CompilePhase, GivenOrderIsTheBuildersChainWordForWord) {
  // A multicast, a point-to-point transfer, a paired transfer and a late transfer sharing tiles.
  std::vector<Transfer> transfers = {multicast(0, {736, 1286}, 64), multicast(736, {1286}, 64),
                                     multicast(5, {0}, 17, 40), multicast(2, {0, 1}, 64)};
  transfers[1].kind = TransferKind::PointToPoint;
  transfers[3].kind = TransferKind::Paired;
  lay_out_buffers(transfers);
  auto compiled = compile_phase(kelvo(), transfers, given_order());
  ASSERT_TRUE(compiled) << to_string(compiled.error());
  EXPECT_EQ(compiled->order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(compiled->order_used, CompileOrder::Given);
  EXPECT_EQ(compiled->programs, place_by_hand(transfers, compiled->order));
  EXPECT_EQ(compiled->horizon, compiled->programs.event_cycles);
  EXPECT_GE(compiled->placements[2].offset, 40u);
  // The paired transfer reserves its source's pair tile, which then has a program.
  EXPECT_TRUE(compiled->programs.programs[3]);
  EXPECT_EQ(provenance_fault(transfers, *compiled), "");
  // Tile 0 sends only transfer 0 and receives transfers 2 and 3: every send word is transfer
  // 0's and every receive control one of theirs.
  for (const WordOrigin& o : compiled->provenance[0]) {
    if (o.role == WordRole::Send) {
      EXPECT_EQ(o.transfer, std::size_t{0});
    }
    if (o.role == WordRole::ReceiveControl) {
      EXPECT_TRUE(o.transfer == std::size_t{2} || o.transfer == std::size_t{3});
    }
  }
}

RC_GTEST_PROP(CompilePhase, EveryWordOfARandomPhaseHasItsOrigin, ()) {
  const auto transfers = *random_phase();
  auto compiled = compile_phase(kelvo(), transfers);
  RC_ASSERT(compiled.has_value());
  const std::string fault = provenance_fault(transfers, *compiled);
  RC_LOG() << fault;
  RC_ASSERT(fault.empty());
}

RC_GTEST_PROP(CompilePhase, OptimizedIsNeverLongerAndReproducesItsOrder, ()) {
  const auto transfers = *random_phase();
  CompileOptions optimized;
  optimized.order = CompileOrder::Optimized;
  auto given = compile_phase(kelvo(), transfers, given_order());
  auto chosen = compile_phase(kelvo(), transfers, optimized);
  RC_ASSERT(given.has_value() == chosen.has_value());
  if (!given) {
    RC_ASSERT(chosen.error() == given.error());
    return;
  }
  RC_ASSERT(chosen->horizon <= given->horizon);
  RC_ASSERT(given->lower_bound == chosen->lower_bound);
  RC_ASSERT(chosen->lower_bound <= chosen->horizon);
  // The order is a permutation, every transfer starts no earlier than allowed, and placing by
  // hand in that order gives the same validated programs.
  std::vector<std::size_t> sorted = chosen->order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> all(transfers.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  RC_ASSERT(sorted == all);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    RC_ASSERT(chosen->placements[i].offset >= transfers[i].not_before);
  }
  RC_ASSERT(chosen->programs == place_by_hand(transfers, chosen->order));
  // The same input gives the same words again.
  RC_ASSERT(*compile_phase(kelvo(), transfers, optimized) == *chosen);
}

// Leaving out the placements or the word origins changes nothing else: in either order the same
// programs, order, bounds and orderings, and each record dropped is empty.
RC_GTEST_PROP(CompilePhase, RecordsLeftOutChangeNothingElse, ()) {
  const auto transfers = *random_phase();
  CompileOptions full;
  full.order = *rc::gen::element(CompileOrder::Given, CompileOrder::Optimized);
  CompileOptions options = full;
  std::tie(options.keep_placements, options.keep_provenance) =
      *rc::gen::element(std::pair{false, false}, std::pair{false, true}, std::pair{true, false});
  const auto whole = compile_phase(kelvo(), transfers, full);
  const auto lean = compile_phase(kelvo(), transfers, options);
  RC_ASSERT(whole.has_value());
  RC_ASSERT(lean.has_value());
  RC_ASSERT(lean->programs == whole->programs);
  RC_ASSERT(lean->order == whole->order);
  RC_ASSERT(lean->order_used == whole->order_used);
  RC_ASSERT(lean->horizon == whole->horizon);
  RC_ASSERT(lean->lower_bound == whole->lower_bound);
  RC_ASSERT(lean->data_orders == whole->data_orders);
  const bool placements = options.keep_placements;
  RC_ASSERT(lean->placements ==
            (placements ? whole->placements : std::vector<TransferPlacement>{}));
  RC_ASSERT(lean->critical_path ==
            (placements ? whole->critical_path : std::vector<std::size_t>{}));
  RC_ASSERT(lean->provenance ==
            (options.keep_provenance ? whole->provenance : std::vector<std::vector<WordOrigin>>{}));
}

// Plans made again as asked for are those plan_all keeps, asked in any order, the same one twice
// in a row or another in between.
RC_GTEST_PROP(PhasePlans, PlansMadeAgainAreThoseKept, ()) {
  const TransferTable transfers(*random_phase());
  const auto kept = detail::plan_all(kelvo(), transfers);
  RC_ASSERT(kept.has_value());
  detail::ReservedTiles reserved;
  RC_ASSERT(detail::check_plans(kelvo(), transfers, {}, &reserved).has_value());
  const detail::PhasePlans made(kelvo(), transfers, reserved);
  RC_ASSERT(made.size() == kept->size());
  RC_ASSERT(made.kept().empty());
  const auto asked = *rc::gen::container<std::vector<std::size_t>>(
      *rc::gen::inRange<std::size_t>(1, 20), rc::gen::inRange<std::size_t>(0, transfers.size()));
  for (const std::size_t i : asked) {
    const detail::PlannedTransfer& plan = made[i];
    RC_ASSERT(plan.plan == (*kept)[i].plan);
    RC_ASSERT(plan.reserved == (*kept)[i].reserved);
    const auto tiles = made.reserved(i);
    RC_ASSERT(std::vector<std::uint16_t>(tiles.begin(), tiles.end()) == (*kept)[i].reserved);
  }
}

// The compact placement table gives back exactly what was set: transfers with no, one and
// several receivers, causes with and without a tile and a transfer (one past 32 bits), and the
// Start placement with zero cycles for a transfer never set.
TEST(PlacementTable, GivesBackEveryPlacementSet) {
  std::vector<Transfer> transfers = {multicast(0, {1, 2, 3}, 8), multicast(1, {}, 8),
                                     multicast(2, {5}, 8), multicast(3, {4, 6}, 8)};
  const std::vector<std::pair<std::size_t, TransferPlacement>> set = {
      {0, {7, {10, 20, 30, {11, 12, 13}, {21, 22, 23}, {31, 32, 33}, 40}, {}}},
      {1, {0, {1, 2, 3, {}, {}, {}, 3}, {PlacementRule::NotBefore, std::nullopt, std::nullopt, 5}}},
      {2,
       {UINT32_MAX,
        {4, 5, 6, {7}, {8}, {9}, UINT32_MAX},
        {PlacementRule::OutgoingPort, std::uint16_t{0}, std::size_t{0x1'0000'0002}, 99}}},
  };
  detail::PlacementTable table{TransferTable(transfers)};
  ASSERT_EQ(table.size(), transfers.size());
  for (const auto& [i, placement] : set) {
    table.set(i, placement.offset, placement.timing, placement.cause);
  }
  const PlacementCause alignment{PlacementRule::Alignment, std::uint16_t{1471}, std::nullopt, 3};
  table.set_cause(1, alignment);
  std::vector<TransferPlacement> expected(transfers.size());
  for (const auto& [i, placement] : set) {
    expected[i] = placement;
  }
  expected[1].cause = alignment;
  expected[3].timing.receiver_payload_starts = {0, 0};
  expected[3].timing.receiver_payload_ends = {0, 0};
  expected[3].timing.receiver_horizons = {0, 0};
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.placement(i), expected[i]);
    EXPECT_EQ(table.offset(i), expected[i].offset);
    EXPECT_EQ(table.horizon(i), expected[i].timing.horizon);
    EXPECT_EQ(table.cause(i), expected[i].cause);
    const detail::TimingView view = table.timing(i);
    EXPECT_EQ(view.receiver_payload_ends.size(), transfers[i].receivers.size());
    EXPECT_TRUE(std::ranges::equal(view.receiver_horizons, expected[i].timing.receiver_horizons));
  }
  EXPECT_EQ(std::move(table).release(), expected);
  EXPECT_EQ(table.size(), 0U);

  // A table that keeps no causes gives the same timings, each with the Start cause.
  detail::PlacementTable timings(TransferTable(transfers), false);
  for (const auto& [i, placement] : set) {
    timings.set(i, placement.offset, placement.timing, placement.cause);
  }
  timings.set_cause(1, alignment);
  for (auto& placement : expected) {
    placement.cause = PlacementCause{};
  }
  EXPECT_EQ(std::move(timings).release(), expected);
}

TEST(CompilePhase, OptimizedMeetsTheBoundWhereTheGivenOrderCannot) {
  // Four tiles each sending to all others, described sender by sender: in that order every
  // receiver waits; in rounds the phase takes three transfer times.
  std::vector<Transfer> transfers;
  for (std::uint16_t s = 0; s < 4; ++s) {
    for (std::uint16_t r = 0; r < 4; ++r) {
      if (r != s) {
        transfers.push_back(multicast(s, {r}, 256));
      }
    }
  }
  lay_out_buffers(transfers);
  CompileOptions options;
  options.order = CompileOrder::Optimized;
  std::vector<std::size_t> progress;
  options.progress = [&](std::size_t done, std::size_t total) {
    progress.push_back(done);
    EXPECT_LE(done, total);
  };
  auto given = compile_phase(kelvo(), transfers, given_order());
  auto chosen = compile_phase(kelvo(), transfers, options);
  ASSERT_TRUE(given && chosen);
  EXPECT_EQ(chosen->order_used, CompileOrder::Optimized);
  EXPECT_LT(chosen->horizon, given->horizon);
  EXPECT_LE(chosen->horizon * 100, chosen->lower_bound * 105);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(progress.empty());
}

// A compile asked to stop fails with Schedule("compile cancelled") and returns nothing of its
// work, whichever pass it is in: planning, the given order, any trial of the optimized order,
// also when the callback says so only once (as a handler that consumes its signal would).
TEST(CompilePhase, CancelStopsEveryPassWithoutAResult) {
  std::vector<Transfer> transfers;
  for (std::uint16_t s = 0; s < 6; ++s) {
    for (std::uint16_t r = 0; r < 6; ++r) {
      if (r != s) {
        transfers.push_back(multicast(s, {r}, 64));
      }
    }
  }
  lay_out_buffers(transfers);
  const CompileError cancelled{std::nullopt, std::nullopt,
                               ExchangeError::Schedule("compile cancelled"), std::nullopt,
                               std::nullopt};
  for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
    // How often a full compile asks, so that the table can stop it at its start, middle and end.
    CompileOptions counting;
    counting.order = order;
    std::size_t asked = 0;
    counting.cancel = [&] {
      ++asked;
      return false;
    };
    auto whole = compile_phase(kelvo(), transfers, counting);
    ASSERT_TRUE(whole);
    EXPECT_GE(asked, transfers.size()) << "asked less than once per placement";
    for (std::size_t stop_at : {std::size_t{1}, std::size_t{2}, asked / 2, asked}) {
      for (bool once : {false, true}) {
        CompileOptions options;
        options.order = order;
        std::size_t calls = 0;
        options.cancel = [&] {
          ++calls;
          return once ? calls == stop_at : calls >= stop_at;
        };
        auto result = compile_phase(kelvo(), transfers, options);
        ASSERT_FALSE(result) << to_string(order) << " stopped at " << stop_at;
        EXPECT_EQ(result.error(), cancelled);
        if (!once) {
          EXPECT_EQ(calls, stop_at) << "asked again after it said stop";
        }
      }
    }
  }
}

// The windowed trial the slow way: at every step the builder is asked for every waiting
// transfer's earliest offset; of the first WINDOWED_CANDIDATES (by offset, then index) within
// half the median payload length of the earliest, the one with the most words left to send and
// receive on its tiles, then the lowest index.
std::vector<std::size_t> windowed_by_hand(const TransferTable& transfers,
                                          const std::vector<detail::PlannedTransfer>& planned) {
  const std::size_t n = transfers.size();
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint64_t> left(kelvo().tile_count());
  for (std::size_t i = 0; i < n; ++i) {
    auto sender = sender_row_timing(planned[i].plan.sender, 0);
    lengths.push_back(sender->end_cycles - sender->start_cycles);
    left[transfers[i].source] += transfers[i].words;
    for (std::uint16_t r : transfers[i].receivers) {
      left[r] += transfers[i].words;
    }
  }
  std::sort(lengths.begin(), lengths.end());
  const std::uint32_t window = lengths[n / 2] / 2;
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(kelvo().tile_count()));
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> order;
  while (order.size() < n) {
    std::vector<std::uint32_t> offsets(n, UINT32_MAX);
    for (std::size_t i = 0; i < n; ++i) {
      const TransferView t = transfers[i];
      if (!placed[i]) {
        offsets[i] = *builder.earliest_transfer_offset(t.source, planned[i].reserved, t.receivers,
                                                       planned[i].plan, t.words, t.not_before);
      }
    }
    const std::uint32_t earliest = *std::min_element(offsets.begin(), offsets.end());
    std::vector<std::pair<std::uint32_t, std::size_t>> candidates;
    for (std::size_t i = 0; i < n; ++i) {
      if (!placed[i] && offsets[i] - earliest <= window) {
        candidates.emplace_back(offsets[i], i);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.resize(std::min(candidates.size(), detail::WINDOWED_CANDIDATES));
    std::size_t chosen = n;
    std::uint64_t most = 0;
    for (const auto& [offset, i] : candidates) {
      std::uint64_t work = left[transfers[i].source];
      for (std::uint16_t r : transfers[i].receivers) {
        work += left[r];
      }
      if (chosen == n || work > most || (work == most && i < chosen)) {
        chosen = i;
        most = work;
      }
    }
    const TransferView t = transfers[chosen];
    EXPECT_TRUE(builder.append_transfer_at(t.source, planned[chosen].reserved, t.receivers,
                                           planned[chosen].plan, offsets[chosen], t.words));
    placed[chosen] = true;
    order.push_back(chosen);
    left[t.source] -= t.words;
    for (std::uint16_t r : t.receivers) {
      left[r] -= t.words;
    }
  }
  return order;
}

RC_GTEST_PROP(CompilePhase, WindowedTrialAsksTheBuilderOnlyWhenAnOffsetMayHaveChanged, ()) {
  const TransferTable transfers(*random_phase());
  auto planned = detail::plan_all(kelvo(), transfers);
  RC_ASSERT(planned.has_value());
  const CompileOptions options;
  detail::TrialContext context(kelvo(), transfers, *planned, options);
  auto windowed = detail::windowed_trial(context);
  RC_ASSERT(windowed.has_value() && windowed->has_value());
  RC_ASSERT((*windowed)->order == windowed_by_hand(transfers, *planned));
}

// What each cause names must hold on the placements: a named transfer was placed before, holds
// the named tile in the rule's way, and its hold ends where the cause says; the critical path
// starts at the transfer that ends last and follows the named transfers. Empty when it all holds.
std::string cause_fault(const std::vector<Transfer>& transfers, const CompiledPhase& phase) {
  std::vector<std::size_t> position(transfers.size());
  for (std::size_t n = 0; n < phase.order.size(); ++n) {
    position[phase.order[n]] = n;
  }
  const auto receiver = [&](std::size_t k, std::uint16_t tile) {
    const auto& r = transfers[k].receivers;
    return static_cast<std::size_t>(std::find(r.begin(), r.end(), tile) - r.begin());
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferPlacement& p = phase.placements[i];
    const PlacementCause& c = p.cause;
    const std::string where = "transfer " + std::to_string(i) + " " + to_string(c) + ": ";
    if (c.transfer && (*c.transfer >= transfers.size() || position[*c.transfer] >= position[i])) {
      return where + "names a transfer not placed before it";
    }
    switch (c.rule) {
      case PlacementRule::Start:
        if (p.offset != 0 || transfers[i].not_before != 0) {
          return where + "not at the start";
        }
        break;
      case PlacementRule::NotBefore:
        if (p.offset != transfers[i].not_before || c.until != p.offset) {
          return where + "not at its not_before";
        }
        break;
      case PlacementRule::OutgoingPort:
        if (!c.transfer || transfers[*c.transfer].source != transfers[i].source ||
            phase.placements[*c.transfer].timing.payload_end != p.timing.payload_start ||
            c.until != p.timing.payload_start) {
          return where + "not the send it follows on its source";
        }
        break;
      case PlacementRule::IncomingStream: {
        if (!c.transfer ||
            receiver(*c.transfer, *c.tile) == transfers[*c.transfer].receivers.size() ||
            receiver(i, *c.tile) == transfers[i].receivers.size()) {
          return where + "not a receive on a tile both receive on";
        }
        const auto& other = phase.placements[*c.transfer].timing;
        if (c.until != other.receiver_payload_ends[receiver(*c.transfer, *c.tile)] ||
            c.until > p.timing.receiver_payload_starts[receiver(i, *c.tile)]) {
          return where + "not the receive before it on the tile";
        }
        break;
      }
      case PlacementRule::ReceiveControl:
        // A control received on the source, or one of this transfer's on a sending tile.
        if (c.transfer &&
            receiver(*c.transfer, *c.tile) == transfers[*c.transfer].receivers.size() &&
            transfers[*c.transfer].source != *c.tile) {
          return where + "names a transfer that neither sends nor receives on the tile";
        }
        break;
      default:
        break;
    }
  }
  const auto path = critical_path(phase.placements);
  if (path != phase.critical_path) {
    return "critical path differs from critical_path()";
  }
  if (!transfers.empty()) {
    if (path.empty() || phase.placements[path.front()].timing.horizon != phase.horizon) {
      return "the critical path does not start at the transfer that ends last";
    }
    for (std::size_t n = 0; n + 1 < path.size(); ++n) {
      if (phase.placements[path[n]].cause.transfer != path[n + 1]) {
        return "the critical path leaves the causes at " + std::to_string(n);
      }
    }
    if (phase.placements[path.back()].cause.transfer) {
      return "the critical path stops before its last cause";
    }
  }
  return {};
}

TEST(PlacementCause, SmallPhasesNameWhatHeldEachTransfer) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<PlacementRule> rules;
    std::vector<std::optional<std::size_t>> named;
    std::vector<std::size_t> path;
  };
  const std::vector<Case> cases = {
      {"a lone transfer is its own path",
       {multicast(0, {5}, 64)},
       {PlacementRule::Start},
       {std::nullopt},
       {0}},
      {"a lone transfer held by its not_before",
       {multicast(0, {5}, 64, 1000)},
       {PlacementRule::NotBefore},
       {std::nullopt},
       {0}},
      {"the second send of a tile waits for the first",
       {multicast(0, {5}, 64), multicast(0, {6}, 64)},
       {PlacementRule::Start, PlacementRule::OutgoingPort},
       {std::nullopt, 0},
       {1, 0}},
      {"the second receive of a tile waits for the first",
       {multicast(0, {5}, 64), multicast(1, {5}, 64)},
       {PlacementRule::Start, PlacementRule::IncomingStream},
       {std::nullopt, 0},
       {1, 0}},
      {"a not_before past the busy port binds instead",
       {multicast(0, {5}, 64), multicast(0, {6}, 64, 5000)},
       {PlacementRule::Start, PlacementRule::NotBefore},
       {std::nullopt, std::nullopt},
       {1}},
      {"a chain through a source and a receiver",
       {multicast(0, {5}, 64), multicast(0, {6}, 200), multicast(2, {6}, 64),
        multicast(3, {7}, 16)},
       {PlacementRule::Start, PlacementRule::OutgoingPort, PlacementRule::IncomingStream,
        PlacementRule::Start},
       {std::nullopt, 0, 1, std::nullopt},
       {2, 1, 0}},
  };
  for (const Case& c : cases) {
    auto transfers = c.transfers;
    lay_out_buffers(transfers);
    for (PhaseSearch search : {PhaseSearch::Fast, PhaseSearch::Reference}) {
      CompileOptions options = given_order();  // the cases are written for the order given
      options.search = search;
      const auto phase = compile_phase(kelvo(), transfers, options);
      ASSERT_TRUE(phase) << c.name << ": " << to_string(phase.error());
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        EXPECT_EQ(phase->placements[i].cause.rule, c.rules[i])
            << c.name << ", transfer " << i << ": " << to_string(phase->placements[i].cause);
        EXPECT_EQ(phase->placements[i].cause.transfer, c.named[i]) << c.name << ", transfer " << i;
      }
      EXPECT_EQ(phase->critical_path, c.path) << c.name;
      EXPECT_EQ(cause_fault(transfers, *phase), "") << c.name;
    }
  }
}

TEST(PlacementCause, ADataOrderingNamesTheTransferItWaitsFor) {
  // b forwards from tile 5 what a writes there: it starts once a's words have arrived.
  std::vector<Transfer> transfers = {multicast(0, {5}, 64), multicast(5, {9}, 64)};
  lay_out_buffers(transfers);
  transfers[1].source_address = transfers[0].receiver_addresses[0];
  transfers[1].after = {0};
  const auto phase = compile_phase(kelvo(), transfers);
  ASSERT_TRUE(phase) << to_string(phase.error());
  const PlacementCause& cause = phase->placements[1].cause;
  EXPECT_EQ(cause.rule, PlacementRule::DataOrder) << to_string(cause);
  EXPECT_EQ(cause.transfer, std::optional<std::size_t>(0));
  EXPECT_EQ(cause.tile, std::optional<std::uint16_t>(5));
  EXPECT_EQ(cause.until, phase->placements[0].timing.receiver_horizons[0]);
  EXPECT_EQ(phase->critical_path, (std::vector<std::size_t>{1, 0}));
}

RC_GTEST_PROP(PlacementCause, BothSearchesAndEveryOrderGiveConsistentCauses, ()) {
  const auto transfers = *random_phase();
  const bool optimized = *rc::gen::inRange(0, 3) == 0;
  CompileOptions options;
  options.order = optimized ? CompileOrder::Optimized : CompileOrder::Given;
  options.effort = 0;
  const auto fast = compile_phase(kelvo(), transfers, options);
  options.search = PhaseSearch::Reference;
  const auto reference = compile_phase(kelvo(), transfers, options);
  RC_ASSERT(fast.has_value() == reference.has_value());
  if (!fast) {
    return;
  }
  RC_ASSERT(fast->placements == reference->placements);
  RC_ASSERT(fast->critical_path == reference->critical_path);
  const std::string fault = cause_fault(transfers, *fast);
  RC_LOG() << fault << "\n";
  RC_ASSERT(fault.empty());
}

TEST(CompilePhase, LowerBoundOfSimplePhases) {
  // A lone transfer: the bound is its horizon, met exactly; with not_before, moved by it.
  auto lone = compile_phase(kelvo(), std::vector<Transfer>{multicast(0, {1}, 64)});
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->lower_bound, lone->horizon);
  auto late = compile_phase(kelvo(), std::vector<Transfer>{multicast(0, {1}, 64, 1000)});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->lower_bound, lone->lower_bound + 1000);
  EXPECT_EQ(late->horizon, late->lower_bound);
  // Two receives on one tile follow each other: the bound counts both payloads.
  std::vector<Transfer> two = {multicast(0, {2}, 500), multicast(1, {2}, 500)};
  lay_out_buffers(two);
  auto bound = phase_lower_bound(kelvo(), two);
  ASSERT_TRUE(bound);
  EXPECT_GE(*bound, 1000u);
  auto placed = compile_phase(kelvo(), two);
  ASSERT_TRUE(placed);
  EXPECT_LE(*bound, placed->horizon);
  EXPECT_EQ(*bound, placed->lower_bound);
  EXPECT_EQ(phase_lower_bound(kelvo(), std::vector<Transfer>{}), 0u);
}

TEST(CompilePhase, PairedTransfersThatReserveEachOthersTilesCountOneAfterTheOther) {
  // 0 -> {2, 3} reserves tile 1, where 2 -> {0, 1} receives, and that one reserves tile 3, where
  // the first receives: whichever is placed second starts once the first is done on its pair
  // tile, so the bound holds both transfers in sequence and either order meets it.
  std::vector<Transfer> group = {
      fixtures::transfer_to(TransferKind::Paired, 0, {2, 3}, 64, 0x40000, 0x60000),
      fixtures::transfer_to(TransferKind::Paired, 2, {0, 1}, 64, 0x40000, 0x60000)};
  lay_out_buffers(group);
  auto alone = compile_phase(kelvo(), std::vector<Transfer>{group[0]});
  ASSERT_TRUE(alone);
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<Transfer> phase = group;
    if (reversed) {
      std::swap(phase[0], phase[1]);
    }
    auto placed = compile_phase(kelvo(), phase);
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(placed->lower_bound, placed->horizon);
    EXPECT_GT(placed->lower_bound, alone->horizon * 3 / 2);
  }
}

TEST(CompilePhase, ErrorsNameTheTransfer) {
  struct Case {
    Transfer transfer;
    std::string message;
  };
  Transfer named = multicast(0, {1}, 0);
  named.name = "scatter";
  Transfer unnamed = multicast(0, {1}, 8);
  unnamed.receiver_addresses.push_back(0x60000);  // one address too many
  Transfer point = multicast(0, {1, 2}, 8);
  point.kind = TransferKind::PointToPoint;
  Transfer overflow = multicast(0, {1}, 8, 0xffffffff);
  Transfer misaligned = multicast(0, {1}, 8);
  misaligned.source_address = 2;
  const std::vector<Case> cases = {
      {named, "transfers[1] (scatter): Count(0)"},
      {unnamed, "transfers[1]: ReceiverSet"},
      {point, "transfers[1]: ReceiverSet"},
      {overflow, "transfers[1]: Schedule(\"send offset overflow\")"},
      {misaligned, "transfers[1]: Address(2)"},
  };
  for (const Case& c : cases) {
    const std::vector<Transfer> transfers = {multicast(3, {4}, 8), c.transfer};
    for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
      CompileOptions options;
      options.order = order;
      auto result = compile_phase(kelvo(), transfers, options);
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(to_string(result.error()), c.message) << to_string(order);
    }
  }
  EXPECT_EQ(to_string(CompileError{std::nullopt, std::nullopt,
                                   ExchangeError::Schedule("receive control order"), std::nullopt,
                                   std::nullopt, std::nullopt}),
            "phase: Schedule(\"receive control order\")");
}

// The compile path refuses bad buffers before it plans anything: the error names the transfer,
// the buffer, and the earlier transfer an overlapping receive meets, in either order and from
// the lower bound too.
TEST(CompilePhase, RefusesBadBuffers) {
  Transfer first = multicast(0, {5}, 64);
  first.name = "first";
  Transfer second = multicast(1, {5}, 64);  // the same receive address on tile 5
  second.name = "second";
  Transfer unnamed_first = first;
  unnamed_first.name.reset();
  Transfer edge = multicast(0, {1, 2}, 64);
  edge.name = "edge";
  edge.receiver_addresses[1] = 0xfffc0;
  Transfer bad_count = multicast(2, {3}, 0);  // a planning error after the buffer problem
  struct Case {
    std::vector<Transfer> transfers;
    TransferBufferProblem::Kind kind;
    std::size_t transfer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{first, second},
       TransferBufferProblem::Kind::OverlappingReceive,
       1,
       "transfers[1] (second): receive buffer of receivers[0] (tile 5) 0x60000..0x60100 overlaps "
       "the receive buffer of receivers[0] (tile 5) 0x60000..0x60100 of transfers[0] (first)"},
      {{unnamed_first, second},
       TransferBufferProblem::Kind::OverlappingReceive,
       1,
       "transfers[1] (second): receive buffer of receivers[0] (tile 5) 0x60000..0x60100 overlaps "
       "the receive buffer of receivers[0] (tile 5) 0x60000..0x60100 of transfers[0]"},
      {{bad_count, edge},
       TransferBufferProblem::Kind::PastMemoryEnd,
       1,
       "transfers[1] (edge): receive buffer of receivers[1] (tile 2) 0xfffc0..0x1000c0 runs past "
       "the end of tile memory (0x100000)"},
  };
  for (const Case& c : cases) {
    for (CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
      CompileOptions options;
      options.order = order;
      auto result = compile_phase(kelvo(), c.transfers, options);
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(to_string(result.error()), c.message) << to_string(order);
      ASSERT_TRUE(result.error().buffer);
      EXPECT_EQ(result.error().buffer->kind, c.kind);
      EXPECT_EQ(result.error().transfer, c.transfer);
      EXPECT_EQ(*result.error().buffer, *check_transfer_buffers(c.transfers));
    }
    auto bound = phase_lower_bound(kelvo(), c.transfers);
    ASSERT_FALSE(bound);
    EXPECT_EQ(to_string(bound.error()), c.message);
  }
}

}  // namespace
}  // namespace vantor::exchange
