// The table of order trials and the optimizer that runs them under the budget.
#include <algorithm>
#include <array>
#include <random>

#include "compile/trial_context.hpp"

namespace vantor::exchange::detail {

namespace {

// Every trial, the cheapest first: each later one runs only while the best phase is above the
// bound and the budget lasts, and stops once it cannot end shorter than the best.
constexpr std::array<Trial, 13> TRIALS = {{
    {"rounds", rounds_trial},
    {"rounds by size", rounds_by_size_trial},
    {"windowed", windowed_trial, TrialNeeds::ProbeAndPlace},
    {"windowed, busiest port", windowed_busiest_trial, TrialNeeds::ProbeAndPlace},
    {"model", model_trial},
    {"probed, most load", probed_most_load_trial, TrialNeeds::ProbeAndPlace},
    {"probed, least slack", probed_least_slack_trial, TrialNeeds::ProbeAndPlace},
    {"windowed on the model", model_windowed_trial},
    {"rounds by saturation", saturation_trial},
    {"restarts", restarts_trial},
    {"sampled", sampled_trial},
    {"justified on the model", justified_trial},
    {"search on the model", model_search_trial},
}};

// The seed of the restarts: fixed, so that the same input gives the same words everywhere.
constexpr std::uint64_t RESTART_SEED = 0x5eed'0f'0dde'5u;
// Once the best phase is within this many cycles of the lower bound, plus a cycle per transfer
// on the busiest port, no further trial runs. The bound counts the transfers on a port back to
// back, which they are only where the route latencies of the tiles at their other ends line up,
// and it does not see every cycle of setup; those few cycles per transfer are rarely won back,
// while phases far above the bound are where a search pays.
constexpr std::uint32_t NEAR_BOUND_CYCLES = 16;
// The first trials of the table are colourings: one placement per transfer each, so they run
// whenever the best phase is above the bound at all (a stencil whose rounds end 50 cycles above
// a bound of 230 gains a fifth from its rounds by size class).
constexpr std::size_t COLOURINGS = 2;
// At most this many restarts, whatever the budget.
constexpr std::uint32_t MOST_RESTARTS = 64;

}  // namespace

std::span<const Trial> trials() {
  return TRIALS;
}

TrialResult restarts_trial(TrialContext& context) {
  const std::size_t n = context.best_order().size();
  if (n < 2 || context.best_order().size() != context.size()) {
    return std::nullopt;
  }
  // Each restart places a variation of the best order so far: one of its transfers that end at
  // the horizon moved to a random earlier place (even restarts), or every transfer moved by a
  // random number of places below a spread that grows and shrinks again (odd ones). The builder
  // places every candidate; one that improves becomes the order varied next.
  std::mt19937_64 random(RESTART_SEED);
  auto below = [&](std::uint64_t bound) { return random() % bound; };
  std::optional<PlacedPhase> kept;
  std::vector<std::size_t> order;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys(n);
  for (std::uint32_t attempt = 0; attempt < MOST_RESTARTS && context.budget_left() >= n;
       ++attempt) {
    const auto best = context.best_order();
    order.assign(best.begin(), best.end());
    const auto late = context.best_late();
    if (attempt % 2 == 0 && !late.empty()) {
      const std::size_t moved = late[below(late.size())];
      const auto at = std::find(order.begin(), order.end(), moved);
      const auto to =
          order.begin() +
          static_cast<std::ptrdiff_t>(below(static_cast<std::uint64_t>(at - order.begin()) + 1));
      std::rotate(to, at, at + 1);
    } else {
      const std::uint64_t spread = std::uint64_t{2} << (attempt / 2 % 6);
      for (std::size_t k = 0; k < n; ++k) {
        keys[k] = {k * 2 + below(spread * 2), order[k]};
      }
      std::sort(keys.begin(), keys.end());
      for (std::size_t k = 0; k < n; ++k) {
        order[k] = keys[k].second;
      }
    }
    auto trial = place_in_order(context, order);
    if (!trial) {
      return std::unexpected(trial.error());
    }
    if (*trial) {
      context.set_best(**trial);
      kept = std::move(*trial);
      finish_now(*kept);
    }
  }
  return kept;
}

CompileResult<Optimized> optimize(TrialContext& context, std::span<const std::size_t> given,
                                  std::uint32_t bound, std::uint32_t effort) {
  const std::size_t n = context.size();
  context.set_effort(effort);
  if (auto pruning = context.enable_pruning(); !pruning) {
    return std::unexpected(pruning.error());
  }
  std::optional<PlacedPhase> best;
  std::optional<CompileError> first_error;
  std::uint64_t left = std::uint64_t{effort} * std::max<std::uint64_t>(n, MIN_EFFORT_TRANSFERS);
  const std::uint64_t near_bound =
      std::uint64_t{bound} + NEAR_BOUND_CYCLES + context.busiest_port_transfers();
  for (std::size_t k = 0; k < TRIALS.size(); ++k) {
    if (best && best->horizon <= (k >= COLOURINGS ? near_bound : bound)) {
      break;
    }
    if (k > 0 && left == 0) {
      break;
    }
    // A trial that the budget left cannot carry through every transfer is not started: it would
    // stop before it finished, after setting up for nothing.
    if (k > 0 && left < static_cast<std::uint64_t>(TRIALS[k].needs) * n) {
      continue;
    }
    const std::uint64_t metered = context.metered_searches();
    context.set_budget(k == 0 ? std::nullopt : std::optional<std::uint64_t>(left));
    auto trial = TRIALS[k].run(context);
    left -= std::min(left, context.metered_searches() - metered);
    if (!trial) {
      // A cancelled trial ends the whole compile: no later trial runs and no earlier one is kept.
      if (is_cancelled(trial.error())) {
        return std::unexpected(trial.error());
      }
      first_error = first_error.value_or(trial.error());
      continue;
    }
    if (*trial && (!best || (*trial)->horizon < best->horizon)) {
      best = std::move(*trial);
      context.set_best(*best);
      finish_now(*best, context.keeps_placements());  // later trials place beside it
    }
  }
  // The description's order last: an optimized phase is never longer than it.
  context.set_budget(std::nullopt);
  if (best && best->horizon <= bound) {
    return Optimized{std::move(*best), CompileOrder::Optimized};
  }
  auto placed = place_in_order(context, given);
  if (!placed && is_cancelled(placed.error())) {
    return std::unexpected(placed.error());
  }
  if (placed && *placed) {
    return Optimized{std::move(**placed), CompileOrder::Given};
  }
  if (best) {
    return Optimized{std::move(*best), CompileOrder::Optimized};
  }
  return std::unexpected(placed ? first_error.value() : placed.error());
}

}  // namespace vantor::exchange::detail
