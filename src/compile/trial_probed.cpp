// The probed trials: list scheduling on the builder itself. The next transfer is chosen on the
// builder's real earliest offsets, asked again only for transfers whose tiles a placement has
// touched; only the builder's search decides an offset.
#include <algorithm>
#include <limits>
#include <queue>
#include <set>
#include <tuple>

#include "compile/trial_context.hpp"

namespace vantor::exchange::detail {

namespace {

// A candidate's rank: two keys, then the description's order.
using Rank = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;

// How the probed trials rank the transfers: by their earliest offset, ties to the one whose
// tiles have the most words left to place in all (MostLoad); or by the earliest offset less the
// words left on the transfer's busiest tile, the least slack first (LeastSlack).
enum class ProbeRule : std::uint8_t { MostLoad, LeastSlack };

TrialResult probed(TrialContext& context, ProbeRule rule) {
  const std::size_t n = context.size();
  WorkLeft left(context);
  PlacedPhase phase = context.empty(TrialNeeds::ProbeAndPlace);
  // How urgent a transfer's tiles are: the words still to place on its ports, summed under
  // MostLoad (a multicast to many busy receivers first), the busiest port's under LeastSlack.
  const auto measure =
      rule == ProbeRule::MostLoad ? WorkLeft::Measure::Ports : WorkLeft::Measure::Busiest;
  TileChanges changes(context);
  std::vector<Rank> ranks(n);
  // Nothing when the trial must stop.
  auto rank = [&](std::size_t i) -> CompileResult<std::optional<Rank>> {
    if (!changes.since_asked(i)) {
      return ranks[i];
    }
    changes.ask(i);
    auto offset = context.step(phase, i, Step::Probe);
    if (!offset || !*offset) {
      return offset ? CompileResult<std::optional<Rank>>(std::nullopt)
                    : std::unexpected(offset.error());
    }
    const std::uint64_t most = left.on(i, measure);
    // Under LeastSlack the offset less the words still to place on the busiest tile: the
    // transfer whose tile has the least slack goes first.
    ranks[i] = rule == ProbeRule::LeastSlack
                   ? Rank{**offset + (std::uint64_t{1} << 40) - most, **offset, i}
                   : Rank{**offset, std::numeric_limits<std::uint64_t>::max() - most, i};
    return ranks[i];
  };
  std::priority_queue<Rank, std::vector<Rank>, std::greater<>> queue;
  auto enqueue = [&](std::size_t i) -> CompileResult<bool> {
    auto r = rank(i);
    if (!r || !*r) {
      return r ? CompileResult<bool>(false) : std::unexpected(r.error());
    }
    queue.push(**r);
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (context.ready(phase, i)) {
      auto queued = enqueue(i);
      if (!queued || !*queued) {
        return queued ? TrialResult(std::nullopt) : std::unexpected(queued.error());
      }
    }
  }
  while (!queue.empty()) {
    const Rank top = queue.top();
    queue.pop();
    const std::size_t i = std::get<2>(top);
    auto now = rank(i);
    if (!now || !*now) {
      return now ? TrialResult(std::nullopt) : std::unexpected(now.error());
    }
    if (!queue.empty() && **now > top && **now > queue.top()) {
      queue.push(**now);
      continue;
    }
    auto placed = context.step(phase, i, Step::Place);
    if (!placed || !*placed) {
      return placed ? TrialResult(std::nullopt) : std::unexpected(placed.error());
    }
    left.placed(i);
    changes.placed(i);
    std::vector<std::size_t> ready;
    ready.swap(phase.newly_ready);
    for (std::size_t s : ready) {
      auto queued = enqueue(s);
      if (!queued || !*queued) {
        return queued ? TrialResult(std::nullopt) : std::unexpected(queued.error());
      }
    }
  }
  return phase;
}

}  // namespace

TrialResult probed_most_load_trial(TrialContext& context) {
  return probed(context, ProbeRule::MostLoad);
}

TrialResult probed_least_slack_trial(TrialContext& context) {
  return probed(context, ProbeRule::LeastSlack);
}

namespace {

TrialResult windowed(TrialContext& context, WorkLeft::Measure measure) {
  const std::size_t n = context.size();
  if (n == 0) {
    return context.empty();
  }
  // The window: half the median payload length, in cycles.
  auto lengths = payload_lengths(context);
  if (!lengths) {
    return std::unexpected(lengths.error());
  }
  std::nth_element(lengths->begin(), lengths->begin() + static_cast<std::ptrdiff_t>(n / 2),
                   lengths->end());
  const std::uint64_t window = (*lengths)[n / 2] / 2;

  WorkLeft left(context);
  PlacedPhase phase = context.empty(TrialNeeds::ProbeAndPlace);
  // Every ready transfer not yet placed by an offset no later than its earliest one (offsets
  // only grow as transfers are placed), refreshed when looked at and when its tiles have changed.
  std::set<std::pair<std::uint32_t, std::size_t>> waiting;
  for (std::size_t i = 0; i < n; ++i) {
    if (context.ready(phase, i)) {
      waiting.emplace(0, i);
    }
  }
  TileChanges changes(context);
  // Brings the entry at `at` up to date; true when it already was, else `at` is the entry after
  // its old place; nothing when the trial must stop.
  using Iterator = std::set<std::pair<std::uint32_t, std::size_t>>::iterator;
  auto refresh = [&](Iterator& at) -> CompileResult<std::optional<bool>> {
    const auto [known, i] = *at;
    if (!changes.since_asked(i)) {
      return true;
    }
    changes.ask(i);
    auto offset = context.step(phase, i, Step::Probe);
    if (!offset || !*offset) {
      return offset ? CompileResult<std::optional<bool>>(std::nullopt)
                    : std::unexpected(offset.error());
    }
    if (**offset == known) {
      return true;
    }
    // Moved later; `at` goes on to the entry after the old place, which may be the moved one.
    const std::pair<std::uint32_t, std::size_t> old_place = *at;
    waiting.erase(at);
    waiting.emplace(**offset, i);
    at = waiting.upper_bound(old_place);
    return false;
  };
  while (!waiting.empty()) {
    for (auto first = waiting.begin();; first = waiting.begin()) {
      auto fresh = refresh(first);
      if (!fresh || !*fresh) {
        return fresh ? TrialResult(std::nullopt) : std::unexpected(fresh.error());
      }
      if (**fresh) {
        break;
      }
    }
    // Of the first WINDOWED_CANDIDATES transfers in the window (by offset, then index), the one
    // with the most words left on its tiles: a bounded look keeps a step's cost independent of
    // how many transfers could start at once.
    const std::uint64_t limit = waiting.begin()->first + window;
    auto chosen = waiting.end();
    std::uint64_t most = 0;
    std::size_t seen = 0;
    for (auto at = waiting.begin();
         at != waiting.end() && at->first <= limit && seen < WINDOWED_CANDIDATES;) {
      auto fresh = refresh(at);
      if (!fresh || !*fresh) {
        return fresh ? TrialResult(std::nullopt) : std::unexpected(fresh.error());
      }
      if (!**fresh) {
        continue;
      }
      ++seen;
      const std::size_t i = at->second;
      const std::uint64_t work = left.on(i, measure);
      if (chosen == waiting.end() || work > most || (work == most && i < chosen->second)) {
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
    left.placed(i);
    changes.placed(i);
    for (std::size_t s : phase.newly_ready) {
      waiting.emplace(0, s);
    }
    phase.newly_ready.clear();
  }
  return phase;
}

}  // namespace

TrialResult windowed_trial(TrialContext& context) {
  return windowed(context, WorkLeft::Measure::Tiles);
}

TrialResult windowed_busiest_trial(TrialContext& context) {
  return windowed(context, WorkLeft::Measure::Busiest);
}

}  // namespace vantor::exchange::detail
