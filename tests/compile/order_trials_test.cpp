// Guards the order optimizer: every trial takes each offset from the builder and honours a
// precedence between transfers, the budget of builder searches holds and gives the same words
// on every run, and an optimized phase is never longer than the description's order and replays
// clean.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

#include "compile/trial_context.hpp"
#include "compile/trial_model.hpp"
#include "support/plans.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/replay.hpp"

namespace vantor::exchange {
namespace {

using fixtures::given_order;
using fixtures::kelvo;
using fixtures::Tiles;

// Small random phases among 24 tiles: multicasts of 1..4 receivers, point-to-point and paired
// transfers, sizes 1..300 words, some with a not_before; receive buffers back to back.
rc::Gen<std::vector<Transfer>> random_phase() {
  return rc::gen::exec([] {
    const auto count = *rc::gen::inRange<std::size_t>(1, 40);
    std::vector<Transfer> transfers;
    std::map<std::uint16_t, std::uint32_t> next;
    for (std::size_t i = 0; i < count; ++i) {
      const auto source = *rc::gen::inRange<std::uint16_t>(0, 24);
      const auto kind = *rc::gen::element(TransferKind::Multicast, TransferKind::PointToPoint,
                                          TransferKind::Paired);
      // A paired transfer goes to whole pairs of tiles (a tile and its pair, logical xor 1),
      // none of them the source's pair, and at least 64 words.
      const bool paired = kind == TransferKind::Paired;
      const auto receiver_count =
          kind == TransferKind::PointToPoint ? 1 : *rc::gen::inRange<std::size_t>(1, 5);
      Tiles receivers;
      for (auto step = *rc::gen::inRange<std::uint16_t>(1, 24); receivers.size() < receiver_count;
           step = static_cast<std::uint16_t>(step % 23 + 1)) {
        const auto r = static_cast<std::uint16_t>((source + step) % 24);
        const auto first = static_cast<std::uint16_t>(paired ? r & ~1 : r);
        if ((paired && first == (source & ~1)) || first == source ||
            std::find(receivers.begin(), receivers.end(), first) != receivers.end()) {
          continue;
        }
        receivers.push_back(first);
        if (paired) {
          receivers.push_back(static_cast<std::uint16_t>(first + 1));
        }
      }
      Transfer t = fixtures::transfer_to(kind, source, std::move(receivers),
                                         *rc::gen::inRange<std::uint32_t>(paired ? 64 : 1, 301),
                                         0x40000, 0x60000);
      if (paired && !plan_transfer(kelvo(), t)) {
        t.kind = TransferKind::Multicast;  // pairs whose controls would meet on one cycle
      }
      t.not_before = *rc::gen::inRange(0, 4) == 0 ? *rc::gen::inRange(0u, 600u) : 0;
      const std::uint32_t item = t.kind == TransferKind::Paired ? 8 : 4;
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        auto [it, fresh] = next.try_emplace(t.receivers[r], 0x60000);
        t.receiver_addresses[r] = it->second;
        it->second += t.words * item;
      }
      transfers.push_back(std::move(t));
    }
    return transfers;
  });
}

// A random relation among `count` transfers without cycles: each transfer may wait for up to
// two others that come earlier in a random ranking.
rc::Gen<std::vector<std::vector<std::size_t>>> random_precedence(std::size_t count) {
  return rc::gen::exec([count] {
    std::vector<std::size_t> rank(count);
    std::iota(rank.begin(), rank.end(), std::size_t{0});
    rank = *rc::gen::exec([rank] {
      auto shuffled = rank;
      for (std::size_t k = shuffled.size(); k > 1; --k) {
        std::swap(shuffled[k - 1], shuffled[*rc::gen::inRange<std::size_t>(0, k)]);
      }
      return shuffled;
    });
    std::vector<std::vector<std::size_t>> before(count);
    for (std::size_t k = 1; k < count; ++k) {
      const auto edges = *rc::gen::inRange(0, 3);
      for (int e = 0; e < edges; ++e) {
        const std::size_t p = rank[*rc::gen::inRange<std::size_t>(0, k)];
        if (std::find(before[rank[k]].begin(), before[rank[k]].end(), p) == before[rank[k]].end()) {
          before[rank[k]].push_back(p);
        }
      }
    }
    return before;
  });
}

// A trial run again on the same input and budget gives the same phase as its first run: the
// first result is kept in `first`, each later one compared with it.
void expect_as_first(std::optional<detail::PlacedPhase>& first, detail::PlacedPhase&& phase) {
  if (first) {
    EXPECT_EQ(phase.order, first->order);
    EXPECT_EQ(phase.placements, first->placements);
  } else {
    first = std::move(phase);
  }
}

// The first fault of `phase` as placed by a trial, empty when there is none: its order is a
// permutation that honours `before`, and every placement is the one the builder gives when the
// transfers are placed by hand in that order at their earliest offsets.
std::string trial_fault(const TransferTable& transfers,
                        const std::vector<detail::PlannedTransfer>& planned,
                        const std::vector<std::vector<std::size_t>>& before,
                        const detail::PlacedPhase& phase) {
  const std::size_t n = transfers.size();
  if (phase.order.size() != n) {
    return "the order does not hold every transfer";
  }
  std::vector<bool> placed(n, false);
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(kelvo().tile_count()));
  for (std::size_t i : phase.order) {
    if (i >= n || placed[i]) {
      return "transfer " + std::to_string(i) + " placed twice or unknown";
    }
    for (std::size_t p : before[i]) {
      if (!placed[p]) {
        return "transfer " + std::to_string(i) + " placed before " + std::to_string(p);
      }
    }
    const TransferView t = transfers[i];
    auto offset = builder.earliest_transfer_offset(t.source, planned[i].reserved, t.receivers,
                                                   planned[i].plan, t.words, t.not_before);
    if (!offset || *offset != phase.placements.offset(i)) {
      return "transfer " + std::to_string(i) + " is not at the builder's offset";
    }
    auto timing = builder.append_transfer_at(t.source, planned[i].reserved, t.receivers,
                                             planned[i].plan, *offset, t.words);
    if (!timing || *timing != phase.placements.placement(i).timing) {
      return "transfer " + std::to_string(i) + " is not timed as the builder times it";
    }
    placed[i] = true;
  }
  return {};
}

RC_GTEST_PROP(OrderTrials, EveryTrialTakesTheBuildersOffsetsAndHonoursPrecedence, ()) {
  const TransferTable transfers(*random_phase());
  const auto before = *random_precedence(transfers.size());
  auto planned = detail::plan_all(kelvo(), transfers);
  RC_ASSERT(planned.has_value());
  const CompileOptions options;
  for (const auto& relation : {std::vector<std::vector<std::size_t>>(transfers.size()), before}) {
    detail::TrialContext context(kelvo(), transfers, *planned, options);
    context.set_precedence(relation);
    for (const detail::Trial& trial : detail::trials()) {
      auto placed = trial.run(context);
      RC_ASSERT(placed.has_value());
      if (!*placed) {
        continue;  // a trial that has nothing to add (or cannot beat the best) stops
      }
      const std::string fault = trial_fault(transfers, *planned, relation, **placed);
      RC_LOG() << trial.name << ": " << fault;
      RC_ASSERT(fault.empty());
      if (!context.best() || (*placed)->horizon < *context.best()) {
        context.set_best(**placed);
      }
    }
  }
}

TEST(OrderTrials, FixedOrderDefersATransferUntilItsPredecessorsArePlaced) {
  TransferTable transfers;
  for (std::uint16_t s = 0; s < 4; ++s) {
    transfers.push_back(fixtures::transfer_to(
        TransferKind::Multicast, s, {static_cast<std::uint16_t>(s + 4)}, 16, 0x40000, 0x60000));
  }
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions options;
  detail::TrialContext context(kelvo(), transfers, *planned, options);
  const std::vector<std::size_t> given = {0, 1, 2, 3};
  // 0 waits for 2 and 3, 1 for 0: placed as 2, 3, 0, 1.
  context.set_precedence({{2, 3}, {0}, {}, {}});
  auto placed = detail::place_in_order(context, given);
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ((*placed)->order, (std::vector<std::size_t>{2, 3, 0, 1}));
  // A cycle leaves transfers that are never ready: an error naming the first of them.
  context.set_precedence({{1}, {0}, {}, {}});
  auto cycle = detail::place_in_order(context, given);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().transfer, std::size_t{0});
  EXPECT_EQ(cycle.error().error, ExchangeError::Schedule("transfers wait on each other"));
}

// A phase above its bound in rounds: every tile of a 6 x 6 torus sends to its 8 neighbours,
// the diagonals an eighth of the axial size, so that every trial runs.
std::vector<Transfer> mixed_stencil() {
  std::vector<Transfer> transfers;
  std::map<std::uint16_t, std::uint32_t> next;
  for (std::uint16_t r = 0; r < 6; ++r) {
    for (std::uint16_t c = 0; c < 6; ++c) {
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) {
            continue;
          }
          const auto to = static_cast<std::uint16_t>(((r + 6 + dr) % 6) * 6 + (c + 6 + dc) % 6);
          const std::uint32_t words = dr != 0 && dc != 0 ? 32 : 256;
          auto [it, fresh] = next.try_emplace(to, 0x60000);
          transfers.push_back(fixtures::transfer_to(TransferKind::Multicast,
                                                    static_cast<std::uint16_t>(r * 6 + c), {to},
                                                    words, 0x40000, it->second));
          it->second += words * 4;
        }
      }
    }
  }
  return transfers;
}

// A compile that keeps no placements and no word origins keeps no plan either: every trial makes
// each plan again where it asks for it and reads the reserved tiles from a compact list. Its words,
// order and bounds are those of the compile that keeps everything, paired transfers (which
// reserve their pair tiles) among them.
TEST(OrderTrials, ACompileThatKeepsNoRecordsGivesTheSameWordsWithoutItsPlans) {
  std::vector<Transfer> records = mixed_stencil();
  for (const auto& [source, first, words, from, to] : std::vector<
           std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t>>{
           {40, 42, 64, 0x40000, 0x60000},
           {44, 46, 128, 0x40000, 0x60000},
           {42, 40, 64, 0x50000, 0x70000}}) {
    records.push_back(fixtures::transfer_to(TransferKind::Paired, source,
                                            {first, static_cast<std::uint16_t>(first + 1)}, words,
                                            from, to));
    ASSERT_TRUE(plan_transfer(kelvo(), records.back()));
  }
  const TransferTable transfers(records);
  for (const CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
    CompileOptions whole;
    whole.order = order;
    CompileOptions lean = whole;
    lean.keep_placements = false;
    lean.keep_provenance = false;
    const auto kept = compile_phase(kelvo(), transfers, whole);
    const auto remade = compile_phase(kelvo(), transfers, lean);
    ASSERT_TRUE(kept) << to_string(kept.error());
    ASSERT_TRUE(remade) << to_string(remade.error());
    EXPECT_EQ(remade->programs, kept->programs);
    EXPECT_EQ(remade->order, kept->order);
    EXPECT_EQ(remade->order_used, kept->order_used);
    EXPECT_EQ(remade->horizon, kept->horizon);
    EXPECT_EQ(remade->lower_bound, kept->lower_bound);
  }
}

TEST(OrderTrials, TheBudgetHoldsAndTheSameEffortGivesTheSameWords) {
  const TransferTable transfers(mixed_stencil());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  auto bound = detail::lower_bound_of(kelvo(), transfers, *planned);
  ASSERT_TRUE(bound);
  auto given = compile_phase(kelvo(), transfers);
  ASSERT_TRUE(given);
  std::uint32_t previous = UINT32_MAX;
  for (std::uint32_t effort : {0u, 1u, 3u}) {
    SCOPED_TRACE(effort);
    CompileOptions options;
    options.order = CompileOrder::Optimized;
    options.effort = effort;
    std::size_t last_done = 0, last_total = 0;
    options.progress = [&](std::size_t done, std::size_t total) {
      EXPECT_LE(done, total);
      EXPECT_GE(done, last_done);
      last_done = done;
      last_total = total;
    };
    const CompileOptions quiet;
    detail::TrialContext context(kelvo(), transfers, *planned, quiet);
    std::vector<std::size_t> given_order(n);
    std::iota(given_order.begin(), given_order.end(), std::size_t{0});
    auto optimized = detail::optimize(context, given_order, *bound, effort);
    ASSERT_TRUE(optimized);
    // The first trial and the description's order are not metered; everything else is.
    EXPECT_LE(context.metered_searches(),
              std::uint64_t{effort} * std::max<std::uint64_t>(n, MIN_EFFORT_TRANSFERS));
    EXPECT_LE(context.searches(), context.metered_searches() + 2 * n);
    auto first = compile_phase(kelvo(), transfers, options);
    last_done = 0;
    auto again = compile_phase(kelvo(), transfers, options);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(first->horizon, optimized->phase.horizon);
    EXPECT_EQ(last_done, last_total);
    EXPECT_LE(first->horizon, given->horizon);
    // More effort never gives a longer phase: each run begins with the same trials.
    EXPECT_LE(first->horizon, previous);
    previous = first->horizon;
  }
}

TEST(OrderTrials, ATrialThatCannotFinishStopsBeforeSpendingItsBudget) {
  const TransferTable transfers(mixed_stencil());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  detail::TrialContext context(kelvo(), transfers, *planned, quiet);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // One search short of a placement per transfer: nothing is spent, nothing is kept.
  context.set_budget(n - 1);
  auto short_of_one = detail::place_in_order(context, order);
  ASSERT_TRUE(short_of_one);
  EXPECT_FALSE(*short_of_one);
  EXPECT_EQ(context.metered_searches(), 0u);
  // Exactly enough: the trial places every transfer, as without a budget.
  context.set_budget(n);
  auto enough = detail::place_in_order(context, order);
  ASSERT_TRUE(enough && *enough);
  EXPECT_EQ(context.metered_searches(), n);
  context.set_budget(std::nullopt);
  auto unbounded = detail::place_in_order(context, order);
  ASSERT_TRUE(unbounded && *unbounded);
  EXPECT_EQ((*enough)->placements, (*unbounded)->placements);
}

TEST(OrderTrials, TheSampledRunsStayWithinTheBudgetAndRepeatExactly) {
  const TransferTable transfers(mixed_stencil());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  // A budget below one run and one of three and a half runs: every run costs one search per
  // transfer at most, so the trial stops before a run it could not finish, and the same budget
  // gives the same phase.
  for (const std::uint64_t budget : {n - 1, 3 * n + n / 2}) {
    SCOPED_TRACE(budget);
    std::optional<detail::PlacedPhase> first;
    for (int repeat = 0; repeat < 2; ++repeat) {
      detail::TrialContext context(kelvo(), transfers, *planned, quiet);
      context.set_budget(budget);
      auto sampled = detail::sampled_trial(context);
      ASSERT_TRUE(sampled);
      EXPECT_LE(context.metered_searches(), budget);
      if (budget < n) {
        EXPECT_FALSE(*sampled);
        EXPECT_EQ(context.metered_searches(), 0u);
        continue;
      }
      ASSERT_TRUE(*sampled);
      EXPECT_EQ(
          trial_fault(transfers, *planned, std::vector<std::vector<std::size_t>>(n), **sampled),
          "");
      expect_as_first(first, std::move(**sampled));
    }
  }
}

// `count` multicasts among `tiles` tiles, each to `fewest` + 0..`more` - 1 receivers, of
// `shortest` + 0..`longer` - 1 words (drawn from a fixed linear congruential sequence from
// `seed`); receive buffers back to back.
std::vector<Transfer> random_multicasts(std::uint64_t seed, int count, std::uint64_t tiles,
                                        std::uint64_t fewest, std::uint64_t more,
                                        std::uint64_t shortest, std::uint64_t longer) {
  std::vector<Transfer> transfers;
  std::map<std::uint16_t, std::uint32_t> next;
  std::uint64_t state = seed;
  auto below = [&](std::uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  for (int k = 0; k < count; ++k) {
    const auto source = static_cast<std::uint16_t>(below(tiles));
    const auto words = static_cast<std::uint32_t>(shortest + below(longer));
    Tiles receivers;
    for (const std::size_t wanted = fewest + below(more); receivers.size() < wanted;) {
      const auto to = static_cast<std::uint16_t>(below(tiles));
      if (to != source && std::find(receivers.begin(), receivers.end(), to) == receivers.end()) {
        receivers.push_back(to);
      }
    }
    Transfer t = fixtures::transfer_to(TransferKind::Multicast, source, std::move(receivers), words,
                                       0x40000, 0x60000);
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      auto [it, fresh] = next.try_emplace(t.receivers[r], 0x60000);
      t.receiver_addresses[r] = it->second;
      it->second += words * 4;
    }
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// Wide multicasts, where every order the colourings and list schedulers find is far above the
// bound: 60 transfers among 60 tiles, each to 6..9 receivers, of 16..128 words.
std::vector<Transfer> wide_multicasts() {
  return random_multicasts(12345, 60, 60, 6, 4, 16, 113);
}

// 120 transfers among 60 tiles, two thirds of them paired to one or two pairs of receivers,
// the rest point-to-point; receive buffers back to back.
std::vector<Transfer> paired_heavy() {
  std::vector<Transfer> transfers;
  std::map<std::uint16_t, std::uint32_t> next;
  std::uint64_t state = 424242;
  auto below = [&](std::uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  while (transfers.size() < 120) {
    const auto source = static_cast<std::uint16_t>(below(60));
    const bool paired = below(3) != 0;
    Tiles receivers;
    for (const std::size_t pairs = 1 + below(2); paired && receivers.size() < 2 * pairs;) {
      const auto to = static_cast<std::uint16_t>(below(60) & ~1u);
      if (to != (source & ~1u) &&
          std::find(receivers.begin(), receivers.end(), to) == receivers.end()) {
        receivers.push_back(to);
        receivers.push_back(static_cast<std::uint16_t>(to + 1));
      }
    }
    while (!paired && receivers.empty()) {
      const auto to = static_cast<std::uint16_t>(below(60));
      if (to != source) {
        receivers.push_back(to);
      }
    }
    const auto words = static_cast<std::uint32_t>(paired ? 64 + below(193) : 16 + below(241));
    Transfer t = fixtures::transfer_to(paired ? TransferKind::Paired : TransferKind::PointToPoint,
                                       source, std::move(receivers), words, 0x40000, 0x60000);
    if (!plan_transfer(kelvo(), t)) {
      continue;  // pairs whose controls would meet on one cycle
    }
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      auto [it, fresh] = next.try_emplace(t.receivers[r], 0x60000);
      t.receiver_addresses[r] = it->second;
      it->second += words * (paired ? 8 : 4);
    }
    transfers.push_back(std::move(t));
  }
  return transfers;
}

TEST(OrderTrials, TheSearchOnTheModelStaysWithinTheBudgetAndRepeatsExactly) {
  const TransferTable transfers(wide_multicasts());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  const std::vector<std::vector<std::size_t>> none(n);
  // Below a builder placement per leg the search does not start; above it, the model's
  // candidates are charged against the budget as well, every kept phase is shorter than the
  // one it started from, and the same budget gives the same phase.
  for (const std::uint64_t budget : {8 * n, 8 * n + 100, 40 * n}) {
    SCOPED_TRACE(budget);
    std::optional<detail::PlacedPhase> first;
    for (int repeat = 0; repeat < 2; ++repeat) {
      detail::TrialContext context(kelvo(), transfers, *planned, quiet);
      auto rounds = detail::rounds_trial(context);
      ASSERT_TRUE(rounds && *rounds);
      context.set_best(**rounds);
      context.set_budget(budget);
      auto searched = detail::model_search_trial(context);
      ASSERT_TRUE(searched);
      EXPECT_LE(context.metered_searches(), budget);
      if (budget == 8 * n) {
        EXPECT_FALSE(*searched);
        EXPECT_EQ(context.metered_searches(), 0u);
        continue;
      }
      // The model's candidates cost searches even when none of them is placed.
      EXPECT_GT(context.metered_searches(), 0u);
      if (budget == 40 * n) {
        ASSERT_TRUE(*searched) << "the search found nothing shorter than the rounds";
      }
      if (!*searched) {
        continue;
      }
      EXPECT_LT((*searched)->horizon, (*rounds)->horizon);
      EXPECT_EQ(trial_fault(transfers, *planned, none, **searched), "");
      expect_as_first(first, std::move(**searched));
    }
  }
}

TEST(OrderTrials, MoreEffortSearchesTheModelLongerAndNeverEndsLater) {
  const TransferTable transfers(wide_multicasts());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  const std::vector<std::vector<std::size_t>> none(n);
  // With a budget that covers every leg, the default effort searches its legs and stops; more
  // effort searches the same legs first and then more of them, so it spends more and never
  // keeps a longer phase, and each effort repeats exactly.
  const std::uint64_t budget = 1'000 * n;
  std::uint64_t previous_spent = 0;
  std::uint32_t previous_horizon = UINT32_MAX;
  for (const std::uint32_t effort : {DEFAULT_COMPILE_EFFORT, 2 * DEFAULT_COMPILE_EFFORT}) {
    SCOPED_TRACE(effort);
    std::optional<detail::PlacedPhase> first;
    std::uint64_t first_spent = 0;
    for (int repeat = 0; repeat < 2; ++repeat) {
      detail::TrialContext context(kelvo(), transfers, *planned, quiet);
      context.set_effort(effort);
      auto rounds = detail::rounds_trial(context);
      ASSERT_TRUE(rounds && *rounds);
      context.set_best(**rounds);
      context.set_budget(budget);
      auto searched = detail::model_search_trial(context);
      ASSERT_TRUE(searched && *searched);
      EXPECT_LE(context.metered_searches(), budget);
      EXPECT_EQ(trial_fault(transfers, *planned, none, **searched), "");
      if (first) {
        EXPECT_EQ((*searched)->order, first->order);
        EXPECT_EQ(context.metered_searches(), first_spent);
        continue;
      }
      first_spent = context.metered_searches();
      EXPECT_GT(first_spent, previous_spent);
      EXPECT_LE((*searched)->horizon, previous_horizon);
      previous_spent = first_spent;
      previous_horizon = (*searched)->horizon;
      first = std::move(*searched);
    }
  }
}

// The first overlap, empty when there is none, of two payloads sent from one tile or received
// on one tile when every transfer of `transfers` starts at `starts` (in the model's time,
// mirrored within each lone horizon when `backward`).
std::string model_overlap(const TransferTable& transfers,
                          const std::vector<detail::PlannedTransfer>& planned,
                          std::span<const std::uint64_t> starts, bool backward) {
  const PhaseProgramBuilder empty(static_cast<std::uint16_t>(kelvo().tile_count()));
  // Per tile and port (0 sending, 1 receiving): every payload interval and its transfer.
  std::map<std::pair<std::uint16_t, int>, std::vector<std::array<std::uint64_t, 3>>> busy;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferView& t = transfers[i];
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, planned[i].plan, t.words}, 0);
    if (!lone) {
      return "transfer " + std::to_string(i) + " cannot be timed";
    }
    auto add = [&](std::uint16_t tile, int port, std::uint32_t first, std::uint32_t last) {
      const std::uint64_t from = backward ? lone->horizon - last : first;
      const std::uint64_t to = backward ? lone->horizon - first : last;
      busy[{tile, port}].push_back({starts[i] + from, starts[i] + to, i});
    };
    add(t.source, 0, lone->payload_start, lone->payload_end);
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      add(t.receivers[r], 1, lone->receiver_payload_starts[r], lone->receiver_payload_ends[r]);
    }
  }
  for (auto& [at, intervals] : busy) {
    std::sort(intervals.begin(), intervals.end());
    for (std::size_t k = 1; k < intervals.size(); ++k) {
      if (intervals[k][0] < intervals[k - 1][1]) {
        return "transfers " + std::to_string(intervals[k - 1][2]) + " and " +
               std::to_string(intervals[k][2]) + " meet on tile " + std::to_string(at.first);
      }
    }
  }
  return {};
}

// The order model placing into gaps, either way in time, never lets two payloads on one port
// meet, and justification returns permutations (by start and in port sequence) of a pass that
// the model ends no later than the order it was given, placed into gaps.
RC_GTEST_PROP(OrderTrials, TheModelFillsGapsWithoutOverlapAndJustificationNeverLengthens, ()) {
  const TransferTable transfers(*random_phase());
  auto planned = detail::plan_all(kelvo(), transfers);
  RC_PRE(planned.has_value());
  const CompileOptions quiet;
  detail::TrialContext context(kelvo(), transfers, *planned, quiet);
  auto model = detail::OrderModel::make(context);
  RC_ASSERT(model.has_value());
  const std::size_t n = transfers.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t k = n; k > 1; --k) {
    std::swap(order[k - 1], order[*rc::gen::inRange<std::size_t>(0, k)]);
  }
  for (const auto time : {detail::OrderModel::Time::Forward, detail::OrderModel::Time::Backward}) {
    const auto cost = model->place_filled(order, time);
    const bool backward = time == detail::OrderModel::Time::Backward;
    RC_ASSERT(model_overlap(transfers, *planned, model->starts(), backward) == "");
    for (std::size_t i = 0; i < n; ++i) {
      RC_ASSERT(model->ends()[i] == model->starts()[i] + model->lone_horizon(i));
      RC_ASSERT(model->ends()[i] <= cost.horizon);
      if (!backward) {
        RC_ASSERT(model->starts()[i] >= transfers[i].not_before);
      }
    }
  }
  const auto filled = model->place_filled(order, detail::OrderModel::Time::Forward);
  std::vector<std::size_t> justified = order, by_ports;
  std::uint64_t placements = 0;
  const auto cost = model->justify(justified, 8, placements, &by_ports);
  RC_ASSERT(cost <= filled);
  RC_ASSERT(placements >= n);
  RC_ASSERT(placements <= n * 18);
  std::vector<std::size_t> every(n);
  std::iota(every.begin(), every.end(), std::size_t{0});
  // Both orders are permutations, also where a multicast's routes make the port sequences form a
  // cycle.
  for (std::vector<std::size_t> sorted : {justified, by_ports}) {
    std::sort(sorted.begin(), sorted.end());
    RC_ASSERT(sorted == every);
  }
}

// The order model appends as the builder places, receive streams and reservations alike: the
// same horizon within 1% for the rounds' order.
TEST(OrderTrials, TheOrderModelEndsWhereTheBuilderDoes) {
  for (const auto& records : {wide_multicasts(), mixed_stencil(), paired_heavy()}) {
    const TransferTable transfers(records);
    auto planned = detail::plan_all(kelvo(), transfers);
    ASSERT_TRUE(planned);
    const CompileOptions quiet;
    detail::TrialContext context(kelvo(), transfers, *planned, quiet);
    auto rounds = detail::rounds_trial(context);
    ASSERT_TRUE(rounds && *rounds);
    auto model = detail::OrderModel::make(context);
    ASSERT_TRUE(model);
    const std::uint64_t modelled = model->place((*rounds)->order).horizon;
    const std::uint64_t placed = (*rounds)->horizon;
    EXPECT_LE(std::max(modelled, placed) - std::min(modelled, placed), placed / 100)
        << "model " << modelled << ", builder " << placed;
  }
}

// A torus of 4 x 4 tiles whose rows lie a quarter of the board apart, each tile sending 128 words
// to its four neighbours and 16 to its four diagonal ones: the wrap-around messages between the
// first and the last row travel far longer than the rest, so a receive that starts later may
// arrive sooner.
std::vector<Transfer> spread_torus() {
  std::vector<Transfer> transfers;
  auto tile = [](int r, int c) {
    return static_cast<std::uint16_t>((r + 4) % 4 * 368 + (c + 4) % 4);
  };
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr != 0 || dc != 0) {
            transfers.push_back(
                fixtures::transfer_to(TransferKind::Multicast, tile(r, c), {tile(r + dr, c + dc)},
                                      dr != 0 && dc != 0 ? 16 : 128, 0x40000, 0x60000));
          }
        }
      }
    }
  }
  fixtures::lay_out_buffers(transfers);
  return transfers;
}

// The justified pass reaches the builder as an order that gives every port the sequence the pass
// gave it: appended on the model it ends where the pass does or sooner, and the builder, which
// the model follows, within 1% of it. On the spread torus, justified from the description's
// order, the pass's transfers sorted by their start do not keep the receive sequences (a far
// message starts before a near one to the same tile and arrives after it) and end later.
TEST(OrderTrials, TheJustifiedOrderKeepsEveryPortsSequence) {
  for (const auto& [records, far] :
       {std::pair{spread_torus(), true}, {mixed_stencil(), false}, {wide_multicasts(), false}}) {
    const TransferTable transfers(records);
    const std::size_t n = transfers.size();
    auto planned = detail::plan_all(kelvo(), transfers);
    ASSERT_TRUE(planned);
    const CompileOptions quiet;
    detail::TrialContext context(kelvo(), transfers, *planned, quiet);
    auto model = detail::OrderModel::make(context);
    ASSERT_TRUE(model);
    std::vector<std::size_t> by_start(n), by_ports;
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::uint64_t placements = 0;
    const std::uint64_t pass = model->justify(by_start, 8, placements, &by_ports).horizon;
    EXPECT_LE(placements, n * 18);
    std::vector<std::size_t> sorted = by_ports;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> every(n);
    std::iota(every.begin(), every.end(), std::size_t{0});
    ASSERT_EQ(sorted, every);
    EXPECT_LE(model->place(by_ports).horizon, pass);
    auto placed = detail::place_in_order(context, by_ports);
    ASSERT_TRUE(placed && *placed);
    EXPECT_LE((*placed)->horizon, pass + pass / 100);
    if (far) {
      EXPECT_GT(model->place(by_start).horizon, pass);
    }
  }
}

// Runs `trial` on `records` after the rounds, twice per budget: below a placement per transfer
// and its own work it does not start (and spends nothing); with four placements per transfer
// it spends some of them, keeps a phase shorter than the rounds whose offsets are the
// builder's, and the same budget gives the same phase.
void expect_shorter_than_the_rounds_within_budget(
    const std::vector<Transfer>& records, detail::TrialResult (*trial)(detail::TrialContext&)) {
  const TransferTable transfers(records);
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  const std::vector<std::vector<std::size_t>> none(n);
  for (const std::uint64_t budget : {n, 4 * n}) {
    SCOPED_TRACE(budget);
    std::optional<detail::PlacedPhase> first;
    for (int repeat = 0; repeat < 2; ++repeat) {
      detail::TrialContext context(kelvo(), transfers, *planned, quiet);
      auto rounds = detail::rounds_trial(context);
      ASSERT_TRUE(rounds && *rounds);
      context.set_best(**rounds);
      context.set_budget(budget);
      auto placed = trial(context);
      ASSERT_TRUE(placed);
      EXPECT_LE(context.metered_searches(), budget);
      if (budget == n) {
        EXPECT_FALSE(*placed);
        EXPECT_EQ(context.metered_searches(), 0u);
        continue;
      }
      EXPECT_GT(context.metered_searches(), 0u);
      ASSERT_TRUE(*placed) << "the trial found nothing shorter than the rounds";
      EXPECT_LT((*placed)->horizon, (*rounds)->horizon);
      EXPECT_EQ(trial_fault(transfers, *planned, none, **placed), "");
      expect_as_first(first, std::move(**placed));
    }
  }
}

// The justification's model passes are charged before they run, whether or not the model
// shortens the order.
TEST(OrderTrials, TheJustificationStaysWithinTheBudgetAndRepeatsExactly) {
  expect_shorter_than_the_rounds_within_budget(wide_multicasts(), detail::justified_trial);
}

// 120 multicasts of 64 words each from and to 1..8 of 90 tiles: a phase of equal messages whose
// rounds are as many as its colouring needs colours.
std::vector<Transfer> equal_multicasts() {
  return random_multicasts(2027, 120, 90, 1, 8, 64, 1);
}

// The saturation colouring lets the transfers with the fewest colours left choose first, and on
// equal multicasts it places a shorter phase than the first fit of the rounds; its work is
// charged with a placement per transfer before it colours.
TEST(OrderTrials, TheSaturationColouringBeatsTheRoundsWithinItsBudget) {
  expect_shorter_than_the_rounds_within_budget(equal_multicasts(), detail::saturation_trial);
}

TEST(OrderTrials, AProbingTrialStopsOnceItCannotProbeAndPlaceEveryTransfer) {
  const TransferTable transfers(mixed_stencil());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  detail::TrialContext context(kelvo(), transfers, *planned, quiet);
  using detail::Step;
  // Exactly a probe and a placement per transfer: every transfer is probed, then placed.
  context.set_budget(2 * n);
  {
    auto phase = context.empty(detail::TrialNeeds::ProbeAndPlace);
    for (std::size_t i = 0; i < n; ++i) {
      auto probed = context.step(phase, i, Step::Probe);
      ASSERT_TRUE(probed && *probed) << i;
      auto placed = context.step(phase, i, Step::Place);
      ASSERT_TRUE(placed && *placed) << i;
      EXPECT_EQ(**probed, **placed) << i;
    }
    EXPECT_EQ(phase.order.size(), n);
    EXPECT_EQ(context.budget_left(), 0u);
  }
  // The same budget, but a transfer asked about twice: the second probe could not leave a probe
  // and a placement for every transfer, so the trial stops without making it.
  context.set_budget(2 * n);
  {
    auto phase = context.empty(detail::TrialNeeds::ProbeAndPlace);
    auto first = context.step(phase, 0, Step::Probe);
    ASSERT_TRUE(first && *first);
    auto again = context.step(phase, 0, Step::Probe);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(context.budget_left(), 2 * n - 1);
  }
  // One search short: nothing is spent. A trial that does not probe first needs only the
  // placements, so the same budget carries it through.
  context.set_budget(2 * n - 1);
  {
    auto phase = context.empty(detail::TrialNeeds::ProbeAndPlace);
    auto probed = context.step(phase, 0, Step::Probe);
    ASSERT_TRUE(probed);
    EXPECT_FALSE(*probed);
    EXPECT_EQ(context.budget_left(), 2 * n - 1);
    auto placing = context.empty();
    auto taken = context.step(placing, 0, Step::Probe);
    ASSERT_TRUE(taken && *taken);
  }
  // Searches a trial makes on its own model count as well, but only while every transfer not yet
  // placed keeps its placement.
  context.set_budget(n + 3);
  {
    auto phase = context.empty();
    EXPECT_TRUE(context.spend(phase, 3));
    EXPECT_FALSE(context.spend(phase, 1));
    EXPECT_EQ(context.budget_left(), n);
    for (std::size_t i = 0; i < n; ++i) {
      auto placed = context.step(phase, i, Step::Place);
      ASSERT_TRUE(placed && *placed) << i;
    }
  }
}

TEST(OrderTrials, NoTrialRunsOnceRoundsLandWithinACyclePerBusiestPortTransferOfTheBound) {
  const TransferTable transfers(mixed_stencil());
  const std::size_t n = transfers.size();
  auto planned = detail::plan_all(kelvo(), transfers);
  ASSERT_TRUE(planned);
  const CompileOptions quiet;
  std::vector<std::size_t> given_order(n);
  std::iota(given_order.begin(), given_order.end(), std::size_t{0});
  std::uint32_t rounds = 0;
  std::size_t busiest = 0;
  {
    detail::TrialContext context(kelvo(), transfers, *planned, quiet);
    ASSERT_TRUE(context.enable_pruning());
    busiest = context.busiest_port_transfers();
    auto placed = detail::trials().front().run(context);
    ASSERT_TRUE(placed && *placed);
    rounds = (*placed)->horizon;
  }
  // Every tile sends to 8 neighbours and receives from 8.
  EXPECT_EQ(busiest, 8u);
  const auto slack = static_cast<std::uint32_t>(16 + busiest);
  ASSERT_GT(rounds, slack);
  // Against a bound that far below the rounds, they are kept and nothing but the second
  // colouring (the rounds per size class, a placement per transfer) is searched; one cycle
  // further below, the later trials run too.
  for (const auto& [bound, searched] :
       {std::pair{rounds - slack, false}, std::pair{rounds - slack - 1, true}}) {
    SCOPED_TRACE(bound);
    detail::TrialContext context(kelvo(), transfers, *planned, quiet);
    auto optimized = detail::optimize(context, given_order, bound, DEFAULT_COMPILE_EFFORT);
    ASSERT_TRUE(optimized);
    EXPECT_EQ(context.metered_searches() > n, searched);
    EXPECT_LE(optimized->phase.horizon, rounds);
  }
}

RC_GTEST_PROP(OrderTrials, OptimizedIsNeverLongerThanGivenAndReplaysClean, ()) {
  const auto transfers = *random_phase();
  auto given = compile_phase(kelvo(), transfers, given_order());
  for (std::uint32_t effort : {0u, DEFAULT_COMPILE_EFFORT}) {
    CompileOptions options;
    options.order = CompileOrder::Optimized;
    options.effort = effort;
    auto optimized = compile_phase(kelvo(), transfers, options);
    RC_ASSERT(given.has_value() == optimized.has_value());
    if (!given) {
      RC_ASSERT(optimized.error() == given.error());
      continue;
    }
    RC_ASSERT(optimized->horizon <= given->horizon);
    RC_ASSERT(optimized->lower_bound <= optimized->horizon);
    auto replay = replay_phase(kelvo(), transfers, optimized->programs.programs);
    RC_ASSERT(replay.has_value());
    RC_ASSERT(replay->clean());
  }
  if (given) {
    // The bound holds for every order, not only for the ones the compiler chooses.
    const auto swaps = *rc::gen::container<std::vector<std::size_t>>(
        transfers.size(), rc::gen::inRange<std::size_t>(0, transfers.size()));
    std::vector<Transfer> reordered = transfers;
    for (std::size_t k = 0; k < reordered.size(); ++k) {
      std::swap(reordered[k], reordered[swaps[k]]);
    }
    auto placed = compile_phase(kelvo(), reordered, given_order());
    RC_ASSERT(placed.has_value());
    RC_ASSERT(placed->lower_bound == given->lower_bound);
    RC_ASSERT(placed->lower_bound <= placed->horizon);
  }
}

}  // namespace
}  // namespace vantor::exchange
