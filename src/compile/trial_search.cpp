// The search on the model: a local search over the order itself, every candidate order placed on
// a model of the tiles' ports (each transfer in turn at the earliest start the model gives it),
// which costs no builder search. Only the best model orders are placed by the builder, which
// alone decides the offsets.
#include <algorithm>
#include <limits>
#include <random>

#include "compile/trial_model.hpp"

namespace vantor::exchange::detail {

namespace {

// The seed of the moves: fixed, so that the same input gives the same words everywhere.
constexpr std::uint64_t SEARCH_SEED = 0x0dde'5ea7'c4u;
// At most this many transfers placed on the model in the default's legs, whatever the budget: a
// few tens of milliseconds, so that a phase of thousands of transfers gets few candidates and a
// larger one none (it is skipped). More effort adds legs of the same length.
constexpr std::uint64_t MOST_MODEL_PLACEMENTS = 4'000'000;
// Fewer candidates than this are not worth the setup: the trial does not run.
constexpr std::uint64_t FEWEST_CANDIDATES = 200;
// At most this many candidates per transfer in the default's legs: a small phase needs fewer.
constexpr std::uint64_t MOST_CANDIDATES_PER_TRANSFER = 24;
// The candidates are searched in this many legs at the default effort (and that many times
// effort / default effort above it, while the budget lasts); the best model order of each leg is
// placed by the builder, and the next leg starts from the best phase the builder has placed so
// far.
constexpr std::uint32_t LEGS = 8;
// The late acceptance list: a candidate is kept when it is no worse than the one kept this many
// candidates before (or than the current one).
constexpr std::size_t LATE_ACCEPTANCE = 64;

}  // namespace

TrialResult model_search_trial(TrialContext& context) {
  const std::size_t n = context.size();
  if (n < 2 || context.best_order().size() != n) {
    return std::nullopt;
  }
  // The candidates the budget allows beyond a builder placement per leg, and at most as many as
  // keep the model's work to a few tens of milliseconds.
  const std::uint64_t placements = std::uint64_t{LEGS} * n;
  if (context.budget_left() <= placements) {
    return std::nullopt;
  }
  const std::uint64_t affordable =
      (context.budget_left() - placements) * MODEL_PLACEMENTS_PER_SEARCH / n;
  const std::uint64_t candidates =
      std::min({affordable, MOST_MODEL_PLACEMENTS / n, MOST_CANDIDATES_PER_TRANSFER * n});
  if (candidates < FEWEST_CANDIDATES) {
    return std::nullopt;
  }
  auto model = OrderModel::make(context);
  if (!model) {
    return std::unexpected(model.error());
  }
  std::mt19937_64 random(SEARCH_SEED);
  auto below = [&](std::uint64_t bound) { return random() % bound; };
  std::optional<PlacedPhase> kept;
  std::vector<std::size_t> current, candidate, best, at(n), chain;
  std::vector<ModelCost> late(LATE_ACCEPTANCE);
  std::vector<std::uint64_t> end;    // the current order's modelled ends
  std::vector<std::size_t> blocker;  // and what held each transfer back
  const PlacedPhase nothing = context.empty();
  std::uint64_t unspent = 0;  // model placements not yet charged
  const std::uint64_t per_leg = candidates / LEGS;
  // More effort adds legs of the same length after the default's, so that the first legs are
  // the same at any effort that affords them: more effort searches on from where less stops.
  const std::uint64_t legs = std::uint64_t{LEGS} *
                             std::max(context.effort(), DEFAULT_COMPILE_EFFORT) /
                             DEFAULT_COMPILE_EFFORT;
  const std::uint64_t leg_searches = per_leg * n / MODEL_PLACEMENTS_PER_SEARCH + 1;
  for (std::uint64_t leg = 0; leg < legs; ++leg) {
    // A leg beyond the default's starts only when the budget covers it and its placement.
    if (leg >= LEGS && context.budget_left() < leg_searches + 1 + n) {
      break;
    }
    // Every leg starts from the best phase placed so far (the builder's, not the model's).
    const auto from = context.best_order();
    current.assign(from.begin(), from.end());
    ModelCost current_cost = model->place(current);
    end.assign(model->ends().begin(), model->ends().end());
    blocker.assign(model->blockers().begin(), model->blockers().end());
    std::fill(late.begin(), late.end(), current_cost);
    best = current;
    const ModelCost start_cost = current_cost;
    ModelCost best_cost = current_cost;
    for (std::uint64_t c = 0; c < per_leg; ++c) {
      // A move: a transfer on the modelled critical path (from the latest end back through the
      // transfers whose ports held each one back) moved to just before the transfer that held
      // it, or to a random earlier place; or one move in four, a transfer anywhere moved a short
      // random distance either way.
      for (std::size_t k = 0; k < n; ++k) {
        at[current[k]] = k;
      }
      candidate = current;
      if (below(4) != 0) {
        std::size_t last = current[0];
        for (std::size_t i : current) {
          if (end[i] > end[last]) {
            last = i;
          }
        }
        chain.assign(1, last);
        for (std::size_t by = blocker[last]; by != NO_BLOCKER && chain.size() < n;
             by = blocker[by]) {
          chain.push_back(by);
        }
        const std::size_t pick = below(chain.size());
        const std::size_t moved = chain[pick];
        const std::size_t from_at = at[moved];
        std::size_t to_at = 0;
        if (pick + 1 < chain.size() && below(2) == 0) {
          to_at = at[chain[pick + 1]];
        } else if (from_at > 0) {
          to_at = below(from_at);
        }
        if (to_at < from_at) {
          std::rotate(candidate.begin() + static_cast<std::ptrdiff_t>(to_at),
                      candidate.begin() + static_cast<std::ptrdiff_t>(from_at),
                      candidate.begin() + static_cast<std::ptrdiff_t>(from_at) + 1);
        }
      } else {
        const std::size_t from_at = below(n);
        const std::size_t spread = std::min<std::size_t>(n - 1, 16);
        const std::size_t low = from_at > spread ? from_at - spread : 0;
        const std::size_t high = std::min(n - 1, from_at + spread);
        const std::size_t to_at = low + below(high - low + 1);
        const auto first = candidate.begin();
        if (to_at < from_at) {
          std::rotate(first + static_cast<std::ptrdiff_t>(to_at),
                      first + static_cast<std::ptrdiff_t>(from_at),
                      first + static_cast<std::ptrdiff_t>(from_at) + 1);
        } else if (to_at > from_at) {
          std::rotate(first + static_cast<std::ptrdiff_t>(from_at),
                      first + static_cast<std::ptrdiff_t>(from_at) + 1,
                      first + static_cast<std::ptrdiff_t>(to_at) + 1);
        }
      }
      const ModelCost cost = model->place(candidate);
      unspent += n;
      ModelCost& then = late[c % LATE_ACCEPTANCE];
      if (cost <= current_cost || cost <= then) {
        current.swap(candidate);
        current_cost = cost;
        end.assign(model->ends().begin(), model->ends().end());
        blocker.assign(model->blockers().begin(), model->blockers().end());
        if (cost < best_cost) {
          best = current;
          best_cost = cost;
        }
      }
      then = current_cost;
    }
    const bool improved = best_cost < start_cost;
    // The model placements are charged, with a builder placement of the leg's best order kept
    // in hand; a leg that found nothing better on the model than where it started places none.
    if (!context.spend(nothing, unspent / MODEL_PLACEMENTS_PER_SEARCH)) {
      return kept;
    }
    unspent %= MODEL_PLACEMENTS_PER_SEARCH;
    if (!improved) {
      continue;
    }
    auto trial = place_in_order(context, best);
    if (!trial) {
      return std::unexpected(trial.error());
    }
    if (*trial) {
      context.set_best(**trial);
      kept = std::move(*trial);
    }
  }
  return kept;
}

}  // namespace vantor::exchange::detail
