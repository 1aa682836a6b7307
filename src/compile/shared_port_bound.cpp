// The bound of a set of transfers every two of which share a port: they run one after another,
// each later than the one before by at least what their shared ports need, whatever the order.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <tuple>
#include <vector>

#include "compile/placement.hpp"

namespace vantor::exchange::detail {

namespace {

// At most this many ports (the busiest first) seed a set, each holding at most this many
// transfers; a set grows from at most this many candidates. They keep the bound's cost small
// beside the placements on any phase.
constexpr std::size_t MOST_SEED_PORTS = 64;
constexpr std::size_t MOST_SEED_TRANSFERS = SharedPortSets::FEW_TRANSFERS;
constexpr std::size_t MOST_CANDIDATES = 256;
// A set stops growing at this many transfers, which bounds the steps worked out per set.
constexpr std::size_t MOST_MEMBERS = 64;
// Up to this many transfers in a set the shortest of every order is found (over subsets);
// above it the cheapest cycle cover of their steps is counted instead.
constexpr std::size_t MOST_EXACT = 10;

// The cheapest cycle cover of `cost` (k × k, row-major, each node followed by another than
// itself): the least total of cost[i][next(i)] over every permutation `next` without a fixed
// point (Hungarian method, O(k^3)). A sequence through every node, closed into a cycle, is one
// such permutation, so it costs no less.
std::uint64_t cheapest_cycle_cover(std::span<const std::uint64_t> cost, std::size_t k) {
  // Potentials u (rows) and v (columns), 1-based with column 0 a free start; the costs stay
  // far below the sentinel, so every sum fits.
  constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max() / 4;
  auto at = [&](std::size_t row, std::size_t column) -> std::int64_t {
    return row == column ? NEVER
                         : static_cast<std::int64_t>(
                               std::min<std::uint64_t>(cost[row * k + column], NEVER / 4));
  };
  std::vector<std::int64_t> u(k + 1, 0), v(k + 1, 0), least(k + 1);
  std::vector<std::size_t> row_of(k + 1, 0), previous(k + 1, 0);
  std::vector<char> used(k + 1);
  for (std::size_t row = 1; row <= k; ++row) {
    row_of[0] = row;
    std::size_t column = 0;
    std::fill(least.begin(), least.end(), NEVER);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[column] = 1;
      const std::size_t r = row_of[column];
      std::int64_t delta = NEVER;
      std::size_t next = 0;
      for (std::size_t c = 1; c <= k; ++c) {
        if (used[c] != 0) {
          continue;
        }
        const std::int64_t reduced = at(r - 1, c - 1) - u[r] - v[c];
        if (reduced < least[c]) {
          least[c] = reduced;
          previous[c] = column;
        }
        if (least[c] < delta) {
          delta = least[c];
          next = c;
        }
      }
      for (std::size_t c = 0; c <= k; ++c) {
        if (used[c] != 0) {
          u[row_of[c]] += delta;
          v[c] -= delta;
        } else {
          least[c] -= delta;
        }
      }
      column = next;
    } while (row_of[column] != 0);
    do {
      const std::size_t before = previous[column];
      row_of[column] = row_of[before];
      column = before;
    } while (column != 0);
  }
  std::uint64_t total = 0;
  for (std::size_t c = 1; c <= k; ++c) {
    total += static_cast<std::uint64_t>(at(row_of[c] - 1, c - 1));
  }
  return total;
}

}  // namespace

std::uint64_t shortest_sequence(std::span<const std::uint64_t> not_before,
                                std::span<const std::uint64_t> horizon,
                                std::span<const std::uint64_t> separation) {
  const std::size_t k = not_before.size();
  // earliest[mask * k + last]: the earliest offset of `last` when the members of `mask` start in
  // some order ending with it, each at its not_before or its separation after the one before,
  // whichever is later (the offset only grows with the one before, so the earliest suffices).
  constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> earliest((std::size_t{1} << k) * k, NONE);
  for (std::size_t i = 0; i < k; ++i) {
    earliest[(std::size_t{1} << i) * k + i] = not_before[i];
  }
  for (std::size_t mask = 1; mask < (std::size_t{1} << k); ++mask) {
    for (std::size_t last = 0; last < k; ++last) {
      const std::uint64_t at = earliest[mask * k + last];
      if (at == NONE) {
        continue;
      }
      for (std::size_t next = 0; next < k; ++next) {
        if ((mask >> next & 1) != 0) {
          continue;
        }
        const std::size_t grown = mask | std::size_t{1} << next;
        const std::uint64_t start = std::max(not_before[next], at + separation[last * k + next]);
        earliest[grown * k + next] = std::min(earliest[grown * k + next], start);
      }
    }
  }
  std::uint64_t bound = NONE;
  const std::size_t all = (std::size_t{1} << k) - 1;
  for (std::size_t last = 0; last < k; ++last) {
    bound = std::min(bound, earliest[all * k + last] + horizon[last]);
  }
  return bound;
}

std::uint64_t sequence_cover_bound(std::span<const std::uint64_t> not_before,
                                   std::span<const std::uint64_t> horizon,
                                   std::span<const std::uint64_t> separation) {
  // A sequence closed into a cycle through one more node: from it to the first transfer and
  // from the last back to it.
  const std::size_t k = not_before.size();
  const std::size_t nodes = k + 1;
  std::vector<std::uint64_t> cycle(nodes * nodes, 0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      cycle[i * nodes + j] = separation[i * k + j];
    }
    cycle[i * nodes + k] = horizon[i];
    cycle[k * nodes + i] = not_before[i];
  }
  return cheapest_cycle_cover(cycle, nodes);
}

void SharedPortSets::add_transfer(std::uint32_t not_before, std::uint32_t horizon) {
  first_span_.push_back(static_cast<std::uint32_t>(spans_.size()));
  not_before_.push_back(not_before);
  horizon_.push_back(horizon);
}

void SharedPortSets::add_span(std::uint32_t port, std::uint32_t start, std::uint32_t end) {
  spans_.push_back({port, start, end});
}

std::span<const SharedPortSets::Span> SharedPortSets::spans_of(std::size_t transfer) const {
  const std::size_t end =
      transfer + 1 < first_span_.size() ? first_span_[transfer + 1] : spans_.size();
  return {spans_.data() + first_span_[transfer], spans_.data() + end};
}

bool SharedPortSets::before(std::size_t a, std::size_t b) const {
  const auto x = spans_of(a);
  const auto y = spans_of(b);
  auto as_tuple = [](const Span& span) { return std::tuple(span.port, span.start, span.end); };
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (as_tuple(x[i]) != as_tuple(y[i])) {
      return as_tuple(x[i]) < as_tuple(y[i]);
    }
  }
  if (x.size() != y.size()) {
    return x.size() < y.size();
  }
  return std::pair(not_before_[a], horizon_[a]) < std::pair(not_before_[b], horizon_[b]);
}

bool SharedPortSets::share(std::size_t a, std::size_t b) const {
  const auto x = spans_of(a);
  const auto y = spans_of(b);
  for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i].port == y[j].port) {
      return true;
    }
    x[i].port < y[j].port ? ++i : ++j;
  }
  return false;
}

std::uint64_t SharedPortSets::step(std::size_t a, std::size_t b) const {
  // With b's offset delta cycles after a's, on every port they share their intervals must not
  // overlap: delta is outside (a's start - b's end, a's end - b's start). The smallest delta
  // from 0 on that no shared port forbids; delta only grows, past one interval at a time.
  struct Forbidden {
    std::int64_t low, high;
  };
  std::vector<Forbidden> forbidden;
  const auto x = spans_of(a);
  const auto y = spans_of(b);
  for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i].port == y[j].port) {
      forbidden.push_back({std::int64_t{x[i].start} - std::int64_t{y[j].end},
                           std::int64_t{x[i].end} - std::int64_t{y[j].start}});
      ++i;
      ++j;
    } else {
      x[i].port < y[j].port ? ++i : ++j;
    }
  }
  std::int64_t delta = 0;
  for (bool moved = true; moved;) {
    moved = false;
    for (const Forbidden& f : forbidden) {
      if (f.low < delta && delta < f.high) {
        delta = f.high;
        moved = true;
      }
    }
  }
  return static_cast<std::uint64_t>(delta);
}

std::uint64_t SharedPortSets::chain_bound(std::span<const std::size_t> set) const {
  const std::size_t k = set.size();
  std::vector<std::uint64_t> steps(k * k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (i != j) {
        steps[i * k + j] = step(set[i], set[j]);
      }
    }
  }
  std::vector<std::uint64_t> not_before(k), horizon(k);
  for (std::size_t i = 0; i < k; ++i) {
    not_before[i] = not_before_[set[i]];
    horizon[i] = horizon_[set[i]];
  }
  if (k <= MOST_EXACT) {
    return shortest_sequence(not_before, horizon, steps);
  }
  // Above that, the cheapest cycle cover: every member but the last is followed by a different
  // one, at least its smallest step later (so the cover is no less than the first not_before
  // plus those smallest steps), and none twice: a tile whose paired receives each hold its mux
  // long before their first word has only a few other receives to put between them.
  return sequence_cover_bound(not_before, horizon, steps);
}

std::uint64_t SharedPortSets::bound() const {
  const std::size_t n = not_before_.size();
  if (n < 2) {
    return 0;
  }
  // The transfers on each port, and each port's busy cycles.
  std::uint32_t ports = 0;
  for (const Span& s : spans_) {
    ports = std::max(ports, s.port + 1);
  }
  std::vector<std::uint32_t> first(ports + 1, 0);
  std::vector<std::uint64_t> busy(ports, 0);
  for (const Span& s : spans_) {
    ++first[s.port + 1];
    busy[s.port] += s.end - s.start;
  }
  std::partial_sum(first.begin(), first.end(), first.begin());
  std::vector<std::uint32_t> on_port(spans_.size());
  {
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (std::size_t t = 0; t < n; ++t) {
      for (const Span& s : spans_of(t)) {
        on_port[next[s.port]++] = static_cast<std::uint32_t>(t);
      }
    }
  }
  // A port without a bound of its own holds transfers of a payload port (a tile's mux those of
  // its incoming stream), which seeds their set.
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t p = 0; p < std::min(ports, unbounded_from_); ++p) {
    const std::uint32_t count = first[p + 1] - first[p];
    if (count >= 1 && count <= MOST_SEED_TRANSFERS) {
      seeds.push_back(p);
    }
  }
  std::sort(seeds.begin(), seeds.end(), [&](std::uint32_t a, std::uint32_t b) {
    return busy[a] != busy[b] ? busy[a] > busy[b] : a < b;
  });
  seeds.resize(std::min(seeds.size(), MOST_SEED_PORTS));

  std::uint64_t bound = 0;
  std::vector<std::uint32_t> seen(n, 0);  // the seed that last looked at a transfer, plus one
  std::vector<std::size_t> set, candidates;
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    const std::uint32_t port = seeds[s];
    const auto stamp = static_cast<std::uint32_t>(s + 1);
    set.assign(on_port.begin() + first[port], on_port.begin() + first[port + 1]);
    for (std::size_t t : set) {
      seen[t] = stamp;
    }
    // Every transfer that joins shares a port with each member, so it shares one with the member
    // of fewest spans: the candidates are that member's neighbours, the longest first.
    const std::size_t pivot = *std::min_element(set.begin(), set.end(), [&](auto a, auto b) {
      const std::size_t x = spans_of(a).size(), y = spans_of(b).size();
      return x != y ? x < y : before(a, b);
    });
    candidates.clear();
    for (const Span& span : spans_of(pivot)) {
      // Through a port of many transfers the set would grow into that port's own, which its port
      // bound counts already (a gather's receiver), at a cost growing with their square.
      if (first[span.port + 1] - first[span.port] > MOST_SEED_TRANSFERS) {
        continue;
      }
      for (std::uint32_t k = first[span.port]; k < first[span.port + 1]; ++k) {
        const std::uint32_t t = on_port[k];
        if (seen[t] != stamp) {
          seen[t] = stamp;
          candidates.push_back(t);
        }
      }
    }
    auto busiest = [&](std::size_t t) {
      std::uint64_t most = 0;
      for (const Span& span : spans_of(t)) {
        most = std::max<std::uint64_t>(most, span.end - span.start);
      }
      return most;
    };
    // The longest first, then by what they are, so that the set does not depend on the
    // description's order.
    std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
      const std::uint64_t x = busiest(a), y = busiest(b);
      return x != y ? x > y : before(a, b);
    });
    candidates.resize(std::min(candidates.size(), MOST_CANDIDATES));
    const std::size_t seeded = set.size();
    for (std::size_t c : candidates) {
      if (set.size() == MOST_MEMBERS) {
        break;
      }
      if (std::all_of(set.begin(), set.end(), [&](std::size_t m) { return share(c, m); })) {
        set.push_back(c);
      }
    }
    // A port's own transfers are counted by its port bound already, unless they hold a port
    // without a bound of its own.
    const bool unbounded = std::any_of(set.begin(), set.end(), [&](std::size_t t) {
      const auto spans = spans_of(t);
      return !spans.empty() && spans.back().port >= unbounded_from_;
    });
    if (set.size() > seeded || unbounded) {
      bound = std::max(bound, chain_bound(set));
    }
  }
  return bound;
}

}  // namespace vantor::exchange::detail
