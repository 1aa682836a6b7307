// The sampled trial: list scheduling within a window on the tile model, run again and again with
// the priorities perturbed. The model is cheap, so each run costs one builder search per
// transfer (its placement), and the budget buys many runs where a probed trial buys one.
#include <algorithm>
#include <random>
#include <set>

#include "compile/trial_model.hpp"

namespace vantor::exchange::detail {

namespace {

// The seed of the perturbations: fixed, so that the same input gives the same words everywhere.
constexpr std::uint64_t SAMPLED_SEED = 0x5a3b'1ed0'0b5eu;
// A weight of one in the perturbed priorities (integers, so that every machine ranks alike).
constexpr std::uint64_t WEIGHT_ONE = 1024;
// The largest weight a run gives (a bound on the product of work and weight).
constexpr std::uint64_t MOST_WEIGHT = 64 * WEIGHT_ONE;
// At most this many runs, whatever the budget.
constexpr std::uint32_t MOST_SAMPLED_RUNS = 32;

// One run: the next transfer is, of the first WINDOWED_CANDIDATES ready ones (by modelled start,
// then index) that the model starts within `window` cycles of the earliest, the one with the
// most payload cycles left on its tiles in all, each transfer's scaled by its weight in
// `weight` (ties to the first of them).
TrialResult sampled_run(TrialContext& context, std::uint64_t window,
                        std::span<const std::uint64_t> weight) {
  const std::size_t n = context.size();
  auto model = PortModel::make(context);
  if (!model) {
    return std::unexpected(model.error());
  }
  PlacedPhase phase = context.empty();
  using Entry = std::pair<std::uint64_t, std::size_t>;
  std::set<Entry> waiting;
  TileChanges changes(context);
  for (std::size_t i = 0; i < n; ++i) {
    if (context.ready(phase, i)) {
      changes.ask(i);
      waiting.emplace(model->start(phase, i), i);
    }
  }
  // Brings the entry at `at` up to date: true when it already was, else `at` is the entry after
  // its old place (starts only grow as transfers are placed).
  auto refresh = [&](std::set<Entry>::iterator& at) {
    const auto [known, i] = *at;
    if (!changes.since_asked(i)) {
      return true;
    }
    changes.ask(i);
    const std::uint64_t start = model->start(phase, i);
    if (start == known) {
      return true;
    }
    const Entry old_place = *at;
    waiting.erase(at);
    waiting.emplace(start, i);
    at = waiting.upper_bound(old_place);
    return false;
  };
  while (!waiting.empty()) {
    for (auto first = waiting.begin(); !refresh(first); first = waiting.begin()) {
    }
    const std::uint64_t limit = waiting.begin()->first + window;
    auto chosen = waiting.end();
    std::uint64_t most = 0;
    std::size_t seen = 0;
    for (auto at = waiting.begin();
         at != waiting.end() && at->first <= limit && seen < WINDOWED_CANDIDATES;) {
      if (!refresh(at)) {
        continue;
      }
      ++seen;
      const std::size_t i = at->second;
      const std::uint64_t work = model->total_work(i) * weight[i];
      if (chosen == waiting.end() || work > most) {
        chosen = at;
        most = work;
      }
      ++at;
    }
    const std::size_t i = chosen->second;
    waiting.erase(chosen);
    auto placed = context.step(phase, i, Step::Place);
    if (!placed || !*placed) {
      return placed ? TrialResult(std::nullopt) : std::unexpected(placed.error());
    }
    model->placed(phase, i);
    changes.placed(i);
    for (std::size_t s : phase.newly_ready) {
      changes.ask(s);
      waiting.emplace(model->start(phase, s), s);
    }
    phase.newly_ready.clear();
  }
  return phase;
}

}  // namespace

namespace {

// The window of the first run: half the median payload length, in cycles.
CompileResult<std::uint64_t> median_payload(const TrialContext& context) {
  auto lengths = payload_lengths(context);
  if (!lengths) {
    return std::unexpected(lengths.error());
  }
  const std::size_t n = lengths->size();
  std::nth_element(lengths->begin(), lengths->begin() + static_cast<std::ptrdiff_t>(n / 2),
                   lengths->end());
  return (*lengths)[n / 2];
}

}  // namespace

TrialResult model_windowed_trial(TrialContext& context) {
  const std::size_t n = context.size();
  if (n == 0) {
    return context.empty();
  }
  auto median = median_payload(context);
  if (!median) {
    return std::unexpected(median.error());
  }
  const std::vector<std::uint64_t> weight(n, WEIGHT_ONE);
  return sampled_run(context, *median / 2, weight);
}

TrialResult sampled_trial(TrialContext& context) {
  const std::size_t n = context.size();
  if (n < 2) {
    return std::nullopt;
  }
  auto median = median_payload(context);
  if (!median) {
    return std::unexpected(median.error());
  }
  // A search in the space of priorities: each run scales every transfer's weight of the best
  // run so far by a random factor in [3/4, 5/4) and keeps its window, or one run in four draws
  // the window afresh (a quarter of the median payload to twice it); a run that places a
  // shorter phase becomes the one varied next.
  std::mt19937_64 random(SAMPLED_SEED);
  std::vector<std::uint64_t> centre(n, WEIGHT_ONE), weight(n);
  std::uint64_t centre_window = *median / 2;
  std::optional<PlacedPhase> kept;
  for (std::uint32_t run = 0; run < MOST_SAMPLED_RUNS && context.budget_left() >= n; ++run) {
    for (std::size_t i = 0; i < n; ++i) {
      weight[i] = std::clamp<std::uint64_t>(
          centre[i] * (WEIGHT_ONE * 3 / 4 + random() % (WEIGHT_ONE / 2)) / WEIGHT_ONE, 1,
          MOST_WEIGHT);
    }
    const std::uint64_t window =
        random() % 4 == 0 ? *median * (1 + random() % 8) / 4 : centre_window;
    auto trial = sampled_run(context, window, weight);
    if (!trial) {
      return std::unexpected(trial.error());
    }
    if (*trial) {
      context.set_best(**trial);
      kept = std::move(*trial);
      centre.swap(weight);
      centre_window = window;
    }
  }
  return kept;
}

}  // namespace vantor::exchange::detail
