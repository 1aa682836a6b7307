// The lower bound of a phase: the time that no order of its transfers can beat, from each
// transfer placed alone and what one tile can do at a time.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "compile/placement.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {
namespace detail {

namespace {

// The busy intervals of one port of every tile (a tile's outgoing port, its incoming stream or
// its mux), each with the earliest cycle it can start (its head), its length and the fewest
// cycles by which the phase outlasts its end (its tail: its transfer's horizon after it, which
// moves with the offset as the interval does). Intervals on one port never overlap, whatever
// the order.
class PortLoads {
 public:
  void reserve(std::size_t intervals) { intervals_.reserve(intervals); }
  void add(std::uint16_t tile, std::uint64_t start, std::uint64_t end, std::uint64_t horizon) {
    intervals_.push_back({tile, clamp(start), clamp(end > start ? end - start : 0),
                          clamp(horizon > end ? horizon - end : 0)});
  }

  // The largest over the ports of the time each needs: its intervals scheduled one at a time,
  // each from its head, an interval allowed to pause for one with a longer tail (Jackson's
  // preemptive schedule), the phase ending no sooner than an interval's end plus its tail. With
  // pauses allowed no order of the intervals does better, so no placement order can either; it
  // is at least the earliest head, plus every length, plus the shortest tail.
  std::uint64_t bound() {
    std::sort(intervals_.begin(), intervals_.end(), [](const Interval& a, const Interval& b) {
      return a.tile != b.tile ? a.tile < b.tile : a.head < b.head;
    });
    std::uint64_t bound = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ready;  // (tail, length left), a heap
    for (std::size_t first = 0; first < intervals_.size();) {
      std::size_t last = first;
      while (last < intervals_.size() && intervals_[last].tile == intervals_[first].tile) {
        ++last;
      }
      std::uint64_t now = 0;
      std::size_t next = first;
      ready.clear();
      while (next < last || !ready.empty()) {
        if (ready.empty()) {
          now = std::max<std::uint64_t>(now, intervals_[next].head);
        }
        for (; next < last && intervals_[next].head <= now; ++next) {
          ready.emplace_back(intervals_[next].tail, intervals_[next].length);
          std::push_heap(ready.begin(), ready.end());
        }
        // The ready interval with the longest tail runs until it ends or the next one is ready.
        auto& [tail, left] = ready.front();
        const std::uint64_t release =
            next < last ? intervals_[next].head : std::numeric_limits<std::uint64_t>::max();
        if (now + left <= release) {
          now += left;
          bound = std::max(bound, now + tail);
          std::pop_heap(ready.begin(), ready.end());
          ready.pop_back();
        } else {
          left -= release - now;
          now = release;
        }
      }
      first = last;
    }
    return bound;
  }

 private:
  struct Interval {
    std::uint16_t tile = 0;
    std::uint32_t head = 0;
    std::uint32_t length = 0;
    std::uint32_t tail = 0;
  };
  static std::uint32_t clamp(std::uint64_t cycles) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, UINT32_MAX));
  }

  std::vector<Interval> intervals_;
};

}  // namespace

namespace {

// A transfer that reserves a tile or touches a reserved one: its not_before, its lone horizon,
// the tiles it reserves, and per tile it touches (reserved ones among them) the cycle, counted
// from its offset, when it is done there placed alone.
struct Serialized {
  std::uint64_t not_before = 0;
  std::uint64_t horizon = 0;
  std::vector<std::uint16_t> reserves;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> done;
};

std::optional<Serialized> serialized_record(const TransferView& t, const PlannedTransfer& planned,
                                            const PhaseTransferTiming& lone,
                                            std::span<const char> reserved_tile) {
  Serialized record{t.not_before, lone.horizon, planned.reserved, {}};
  auto touch = [&](std::uint16_t tile, std::uint64_t end) {
    if (tile < reserved_tile.size() && reserved_tile[tile] != 0) {
      record.done.emplace_back(tile, end);
    }
  };
  touch(t.source, lone.sender_horizon);
  for (std::size_t r = 0; r < t.receivers.size(); ++r) {
    touch(t.receivers[r], lone.receiver_horizons[r]);
  }
  for (std::uint16_t p : planned.reserved) {
    touch(p, lone.sender_horizon);
  }
  if (record.done.empty()) {
    return std::nullopt;
  }
  return record;
}

// When `x` is done on any tile that `y` reserves (nothing when it touches none).
std::optional<std::uint64_t> done_on_reserved(const Serialized& x, const Serialized& y) {
  std::optional<std::uint64_t> end;
  for (const auto& [tile, cycle] : x.done) {
    if (std::find(y.reserves.begin(), y.reserves.end(), tile) != y.reserves.end()) {
      end = std::max(end.value_or(0), cycle);
    }
  }
  return end;
}

// Two paired transfers each of which touches a tile the other reserves run one after the other:
// a reservation starts only once everything placed on its tile before has ended, so whichever is
// placed second starts after the first is done on that tile, whichever comes first in time. The
// phase then lasts at least the shorter of the two sequences.
std::uint64_t serialized_bound(std::span<const Serialized> serialized,
                               std::span<const std::vector<std::size_t>> touching) {
  std::uint64_t bound = 0;
  for (std::size_t x = 0; x < serialized.size(); ++x) {
    const Serialized& a = serialized[x];
    for (std::uint16_t p : a.reserves) {
      for (std::size_t y : touching[p]) {
        const Serialized& b = serialized[y];
        if (y <= x || b.reserves.empty()) {
          continue;  // each pair once, from the one earlier in the list
        }
        const auto b_on_a = done_on_reserved(b, a);
        const auto a_on_b = done_on_reserved(a, b);
        if (!b_on_a || !a_on_b) {
          continue;
        }
        const std::uint64_t a_first = std::max(b.not_before, a.not_before + *a_on_b) + b.horizon;
        const std::uint64_t b_first = std::max(a.not_before, b.not_before + *b_on_a) + a.horizon;
        bound = std::max(bound, std::min(a_first, b_first));
      }
    }
  }
  return bound;
}

// What a transfer does on one tile that it touches, in cycles from its offset when placed alone:
// it sends its payload [first, last), receives with its busy interval [first, last) and its mux
// source [select_start, select_end), or reserves the tile for [0, last); `done` is when the
// tile's horizon has passed it. `first` is the latest its activity there can start and `last`
// the earliest it can end, whatever the receive before it.
struct Activity {
  enum class Role : std::uint8_t { Send, Receive, Reserve };
  std::uint16_t tile = 0;
  Role role = Role::Send;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t select_start = 0;
  std::int64_t select_end = 0;
  std::int64_t done = 0;
};

// A transfer's activities on the tiles around reservations, with its not_before and lone
// horizon.
struct Occupant {
  std::int64_t not_before = 0;
  std::int64_t horizon = 0;
  std::vector<Activity> activities;
};

// The fewest cycles by which the later of `x` and `y` starts after the earlier, as (x then y,
// y then x), when the two can never overlap on some tile (nothing when they can). On one tile:
// two messages never overlap, nor two mux sources (receives on a tile take the mux in the
// order they are placed). A reservation starts only once everything placed on its tile has
// ended, and nothing placed later falls inside it: so whatever the order, an activity there
// either ends before the reservation starts or starts after it has ended. Each such pair of
// separations holds one way or the other; where both are positive the two offsets are in one
// order or the other and the separation of that order holds, so the largest of each direction
// holds. Two transfers each reserving a tile the other touches are placed in the order they
// run (the one placed second waits for the first on its reserved tile), so the later one also
// starts after the earlier one is done there.
std::optional<std::pair<std::int64_t, std::int64_t>> separation(const Occupant& x,
                                                                const Occupant& y) {
  using Role = Activity::Role;
  std::int64_t xy = 0, yx = 0;
  bool found = false;
  bool x_waits = false, y_waits = false;  // x (y) reserves a tile the other touches
  std::int64_t x_done = 0, y_done = 0;    // when x (y) is done on the tiles the other reserves
  auto take = [&](std::int64_t after_x, std::int64_t after_y) {
    if (after_x > 0 && after_y > 0) {
      xy = std::max(xy, after_x);
      yx = std::max(yx, after_y);
      found = true;
    }
  };
  for (const Activity& a : x.activities) {
    for (const Activity& b : y.activities) {
      if (a.tile != b.tile) {
        continue;
      }
      if (b.role == Role::Reserve) {
        take(a.last, b.last - a.first);
        y_waits = true;
        x_done = std::max(x_done, a.done);
      }
      if (a.role == Role::Reserve) {
        take(a.last - b.first, b.last);
        x_waits = true;
        y_done = std::max(y_done, b.done);
      }
      if (a.role == Role::Send && b.role == Role::Send) {
        take(a.last - b.first, b.last - a.first);
      } else if (a.role == Role::Receive && b.role == Role::Receive) {
        take(a.select_end - b.select_start, b.select_end - a.select_start);
      }
    }
  }
  if (x_waits && y_waits) {
    xy = std::max(xy, x_done);
    yx = std::max(yx, y_done);
    found = true;
  }
  if (!found) {
    return std::nullopt;
  }
  return std::pair{xy, yx};
}

// Whether `x` comes before `y` by what they do (their activities, not_before and horizon), not
// by their places in the description: a chain is the same whatever the description's order.
bool occupies_before(const Occupant& x, const Occupant& y) {
  auto key = [](const Activity& a) {
    return std::tuple(a.tile, a.role, a.first, a.last, a.select_start, a.select_end, a.done);
  };
  const std::size_t common = std::min(x.activities.size(), y.activities.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (key(x.activities[i]) != key(y.activities[i])) {
      return key(x.activities[i]) < key(y.activities[i]);
    }
  }
  if (x.activities.size() != y.activities.size()) {
    return x.activities.size() < y.activities.size();
  }
  return std::pair(x.not_before, x.horizon) < std::pair(y.not_before, y.horizon);
}

// The most transfers a chain is worked out for exactly, one order of them at a time, and the
// most a set takes in all.
constexpr std::size_t CHAIN_EXACT_MEMBERS = 10;
constexpr std::size_t CHAIN_MEMBERS = 32;

// The length of some sequences of `members` (from each one, the next always the one that can
// start soonest): the shortest over every order is no longer.
std::int64_t some_chain(std::span<const Occupant* const> members,
                        std::span<const std::int64_t> separations) {
  const std::size_t k = members.size();
  std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
  std::vector<char> used(k);
  for (std::size_t first = 0; first < k; ++first) {
    std::fill(used.begin(), used.end(), 0);
    used[first] = 1;
    std::size_t last = first;
    std::int64_t at = members[first]->not_before;
    for (std::size_t placed = 1; placed < k; ++placed) {
      std::size_t next = k;
      std::int64_t soonest = 0;
      for (std::size_t c = 0; c < k; ++c) {
        const std::int64_t start =
            used[c] != 0 ? 0 : std::max(members[c]->not_before, at + separations[last * k + c]);
        if (used[c] == 0 && (next == k || start < soonest)) {
          next = c;
          soonest = start;
        }
      }
      used[next] = 1;
      last = next;
      at = soonest;
    }
    shortest = std::min(shortest, at + members[last]->horizon);
  }
  return shortest;
}

// Transfers that pairwise never overlap on some tile run one after another in some order, each
// starting no earlier than its not_before and at least the separation after the one before it;
// the phase lasts until the last one's lone horizon after its offset: the shortest such
// sequence over every order, or above CHAIN_EXACT_MEMBERS the cheapest cycle cover of the same
// (no longer than it).
std::int64_t chain_bound(std::span<const Occupant* const> members,
                         std::span<const std::int64_t> separations) {
  std::vector<std::uint64_t> not_before, horizon, separation;
  for (const Occupant* member : members) {
    not_before.push_back(static_cast<std::uint64_t>(member->not_before));
    horizon.push_back(static_cast<std::uint64_t>(member->horizon));
  }
  for (std::int64_t s : separations) {
    separation.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(s, 0)));
  }
  return static_cast<std::int64_t>(members.size() <= CHAIN_EXACT_MEMBERS
                                       ? shortest_sequence(not_before, horizon, separation)
                                       : sequence_cover_bound(not_before, horizon, separation));
}

// Per reserved tile, its reservers and then the other transfers on it or on its reservers'
// sources (longest lone horizon first), each kept when it never overlaps any kept before: the
// largest of `bound` and what the sequences of those kept need, exactly over the first of
// them and one interval each on one port over all of them.
std::int64_t reserved_chains_bound(std::span<const Occupant> occupants,
                                   std::span<const std::vector<std::size_t>> on_tile,
                                   std::span<const std::vector<std::size_t>> reserving,
                                   std::span<const std::vector<std::uint16_t>> sources,
                                   std::int64_t bound) {
  std::vector<std::size_t> candidates;
  std::vector<const Occupant*> members;
  std::vector<std::int64_t> exact_separations;
  std::vector<std::size_t> kept;
  for (std::size_t tile = 0; tile < reserving.size(); ++tile) {
    if (reserving[tile].empty()) {
      continue;
    }
    candidates.assign(on_tile[tile].begin(), on_tile[tile].end());
    for (std::uint16_t source : sources[tile]) {
      candidates.insert(candidates.end(), on_tile[source].begin(), on_tile[source].end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const auto& reservers = reserving[tile];
    auto reserves = [&](std::size_t i) {
      return std::find(reservers.begin(), reservers.end(), i) != reservers.end();
    };
    std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
      const bool ra = reserves(a), rb = reserves(b);
      if (ra != rb) {
        return ra;
      }
      const std::int64_t ha = occupants[a].horizon, hb = occupants[b].horizon;
      return ha != hb ? ha > hb : occupies_before(occupants[a], occupants[b]);
    });
    kept.clear();
    std::vector<std::int64_t> row;
    std::vector<std::int64_t> matrix;  // kept × kept, row-major
    for (std::size_t c : candidates) {
      if (kept.size() == CHAIN_MEMBERS) {
        break;
      }
      row.assign(2 * kept.size(), 0);
      bool fits = true;
      for (std::size_t m = 0; m < kept.size() && fits; ++m) {
        const auto s = separation(occupants[kept[m]], occupants[c]);
        if (!s) {
          fits = false;
        } else {
          row[2 * m] = s->first;       // kept[m] then c
          row[2 * m + 1] = s->second;  // c then kept[m]
        }
      }
      if (!fits) {
        continue;
      }
      const std::size_t k = kept.size();
      std::vector<std::int64_t> grown((k + 1) * (k + 1), 0);
      for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b) {
          grown[a * (k + 1) + b] = matrix[a * k + b];
        }
        grown[a * (k + 1) + k] = row[2 * a];
        grown[k * (k + 1) + a] = row[2 * a + 1];
      }
      matrix = std::move(grown);
      kept.push_back(c);
    }
    if (kept.size() < 2) {
      continue;
    }
    // Exactly over the first members kept (the reservers first).
    const std::size_t exact = std::min(kept.size(), CHAIN_EXACT_MEMBERS);
    members.clear();
    exact_separations.resize(exact * exact);
    for (std::size_t a = 0; a < exact; ++a) {
      members.push_back(&occupants[kept[a]]);
      for (std::size_t b = 0; b < exact; ++b) {
        exact_separations[a * exact + b] = matrix[a * kept.size() + b];
      }
    }
    // The exact order is worked out only where some order of them runs past the bound so far.
    if (some_chain(members, exact_separations) > bound) {
      bound = std::max(bound, chain_bound(members, exact_separations));
    }
    // Over all of them: each member keeps the one after it at least its shortest separation
    // to any other away, so the members are intervals on one port from their not_before, that
    // long, the phase lasting at least their lone horizon after their start.
    PortLoads port;
    port.reserve(kept.size());
    for (std::size_t a = 0; a < kept.size(); ++a) {
      std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
      for (std::size_t b = 0; b < kept.size(); ++b) {
        if (a != b) {
          shortest = std::min(shortest, matrix[a * kept.size() + b]);
        }
      }
      const Occupant& o = occupants[kept[a]];
      const std::int64_t length = std::min(shortest, o.horizon);
      port.add(0, static_cast<std::uint64_t>(o.not_before),
               static_cast<std::uint64_t>(o.not_before + length),
               static_cast<std::uint64_t>(o.not_before + o.horizon));
    }
    bound = std::max(bound, static_cast<std::int64_t>(port.bound()));
    // Over all of them again: each one followed by a different one (a cycle cover), where the
    // intervals let every member be followed by the one it is separated from least.
    if (kept.size() > exact) {
      members.clear();
      for (std::size_t a : kept) {
        members.push_back(&occupants[a]);
      }
      bound = std::max(bound, chain_bound(members, matrix));
    }
  }
  return bound;
}

// The window of one receive of `words` words by `row` placed alone at offset 0. A window moves
// with its offset as a whole, and none of its intervals depends on the receive before it (only
// whether its pointer is set again does, which changes no interval).
Result<ScheduledReceiverWindow> lone_receive_window(const Row& row, std::uint32_t words) {
  auto base = receive_row_timing(row, 0);
  if (!base) {
    return std::unexpected(base.error());
  }
  return scheduled_receive_window(*base, 0, words, std::nullopt);
}

}  // namespace

CompileResult<std::uint32_t> lower_bound_of(const Topology& topology,
                                            const TransferTable& transfers,
                                            const PhasePlans& planned) {
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  const PhaseProgramBuilder empty(tiles, PhaseSearch::Reference);
  PortLoads send, receive, mux;
  SharedPortSets shared;
  std::vector<std::array<std::uint32_t, 3>> spans;  // one transfer's (port, start, end)
  // One transfer's mux intervals on the tiles whose mux is counted on its own (see mux_tile),
  // as spans on a port per tile past the payload ports: the sets sharing a port see how long a
  // receive holds the mux before and after its payload.
  std::vector<std::array<std::uint32_t, 3>> mux_spans;
  const std::uint32_t mux_ports = 2u * tiles;
  shared.set_unbounded_from(mux_ports);
  std::uint64_t bound = 0;
  // The tiles that a paired transfer reserves, and per transfer that touches one of them (or
  // reserves one) when each of its tiles is done with it when placed alone at its not_before.
  std::vector<char> reserved_tile(tiles, 0);
  // The tiles whose incoming mux is counted on its own: the reserved tiles and the receivers of
  // paired transfers. A receive holds the mux on the sender from its source control to its
  // teardown, and the next receive on the tile selects its source only after that; on one tile
  // of a receiving pair a paired receive holds it from its source control to its format end,
  // well beyond the cycles it writes.
  // Reservations take the mux too (nothing received later overlaps one, and one starts only once
  // everything placed on the tile before has ended). So on such a tile the mux intervals and
  // reservations follow each other as the payloads do. An ordinary receive holds the mux exactly
  // as many cycles as it writes, so elsewhere the mux counts the same busy time as the payloads.
  std::vector<char> mux_tile(tiles, 0);
  bool any_reserved = false;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto reserved = planned.reserved(i);
    for (std::uint16_t tile : reserved) {
      reserved_tile[tile] = 1;
      mux_tile[tile] = 1;
      any_reserved = true;
    }
    if (!reserved.empty()) {
      for (std::uint16_t tile : transfers[i].receivers) {
        mux_tile[tile] = 1;
      }
    }
  }
  std::size_t receivers = 0;
  // The transfers on each port (2 × tile sends, 2 × tile + 1 receives). The sets of transfers
  // sharing a port grow only through ports of few transfers, so they keep only the transfers on
  // one of those (none on an all-to-all).
  std::vector<std::uint32_t> port_transfers(2 * std::size_t{tiles}, 0);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferView& t = transfers[i];
    receivers += t.receivers.size();
    ++port_transfers[2 * std::size_t{t.source}];
    for (std::uint16_t r : t.receivers) {
      ++port_transfers[2 * std::size_t{r} + 1];
    }
  }
  // A tile's mux holds the transfers of its incoming stream.
  auto few = [&](std::uint32_t port) {
    return port_transfers[port < mux_ports ? port : 2 * (port - mux_ports) + 1] <=
           SharedPortSets::FEW_TRANSFERS;
  };
  bool any_few = false;
  for (std::uint32_t port = 0; port < port_transfers.size(); ++port) {
    any_few = any_few || (port_transfers[port] > 0 && few(port));
  }
  send.reserve(transfers.size());
  receive.reserve(receivers);
  std::vector<Serialized> serialized;
  std::vector<std::vector<std::size_t>> touching(tiles);  // indices into `serialized`
  // With reservations, every transfer's activities per tile, the transfers on each tile, the
  // reservers of each tile and their sources.
  std::vector<Occupant> occupants(any_reserved ? transfers.size() : 0);
  std::vector<std::vector<std::size_t>> on_tile(any_reserved ? tiles : 0);
  std::vector<std::vector<std::size_t>> reserving(any_reserved ? tiles : 0);
  std::vector<std::vector<std::uint16_t>> reserver_sources(any_reserved ? tiles : 0);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferView& t = transfers[i];
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, planned[i].plan, t.words}, 0);
    if (!lone) {
      return std::unexpected(transfer_error(transfers, i, lone.error()));
    }
    mux_spans.clear();
    if (any_reserved) {
      Occupant& occupant = occupants[i];
      occupant.not_before = t.not_before;
      occupant.horizon = lone->horizon;
      occupant.activities.push_back({t.source, Activity::Role::Send, lone->payload_start,
                                     lone->payload_end, 0, 0, lone->sender_horizon});
      on_tile[t.source].push_back(i);
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        auto window = lone_receive_window(planned[i].plan.receivers[r], t.words);
        if (!window) {
          return std::unexpected(transfer_error(transfers, i, window.error()));
        }
        occupant.activities.push_back({t.receivers[r], Activity::Role::Receive,
                                       std::min(window->source_start, window->payload_start),
                                       std::max(window->source_end, window->payload_end),
                                       window->source_start, window->source_end,
                                       lone->receiver_horizons[r]});
        on_tile[t.receivers[r]].push_back(i);
        // The mux of a tile counted on its own (see mux_tile), from the same window.
        if (mux_tile[t.receivers[r]] != 0) {
          mux_spans.push_back(
              {mux_ports + t.receivers[r], window->source_start, window->source_end});
          mux.add(t.receivers[r], t.not_before + std::uint64_t{window->source_start},
                  t.not_before + std::uint64_t{window->source_end},
                  t.not_before + std::uint64_t{lone->horizon});
        }
      }
      for (std::uint16_t p : planned.reserved(i)) {
        occupant.activities.push_back(
            {p, Activity::Role::Reserve, 0, lone->sender_horizon, 0, 0, lone->sender_horizon});
        on_tile[p].push_back(i);
        reserving[p].push_back(i);
        reserver_sources[p].push_back(t.source);
      }
    }
    if (auto record =
            any_reserved ? serialized_record(t, planned[i], *lone, reserved_tile) : std::nullopt) {
      for (const auto& [tile, end] : record->done) {
        touching[tile].push_back(serialized.size());
      }
      serialized.push_back(std::move(*record));
    }
    // Its payloads by port, counted from its offset.
    if (any_few) {
      spans.clear();
      spans.push_back({2u * t.source, lone->payload_start, lone->payload_end});
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        spans.push_back({2u * t.receivers[r] + 1, lone->receiver_payload_starts[r],
                         lone->receiver_payload_ends[r]});
      }
      spans.insert(spans.end(), mux_spans.begin(), mux_spans.end());
      std::sort(spans.begin(), spans.end());
      shared.add_transfer(t.not_before, lone->horizon);
      if (std::any_of(spans.begin(), spans.end(), [&](const auto& span) { return few(span[0]); })) {
        for (const auto& [port, start, end] : spans) {
          shared.add_span(port, start, end);
        }
      }
    }
    // A transfer starts no earlier than its not_before, and everything of a lone transfer moves
    // with its offset.
    const std::uint64_t shift = t.not_before;
    // Every interval's tail is its transfer's lone horizon after it: the phase lasts at least
    // until the transfer's last tile is done, a receiver's latency after the last send.
    const std::uint64_t horizon = shift + lone->horizon;
    bound = std::max(bound, horizon);
    send.add(t.source, shift + lone->payload_start, shift + lone->payload_end, horizon);
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      const std::uint16_t tile = t.receivers[r];
      receive.add(tile, shift + lone->receiver_payload_starts[r],
                  shift + lone->receiver_payload_ends[r], horizon);
    }
    // A reserved tile is idle from the offset until the sender's horizon: a reservation starts
    // only once everything placed on that tile before has ended, and nothing placed later sends
    // or receives inside it. So its reservations take the tile's outgoing port and incoming
    // stream as a message and a receive would, the rest of their transfer after them.
    for (std::uint16_t p : planned.reserved(i)) {
      const std::uint64_t end = shift + lone->sender_horizon;
      send.add(p, shift, end, horizon);
      receive.add(p, shift, end, horizon);
      mux.add(p, shift, end, horizon);
    }
  }
  bound = std::max({bound, send.bound(), receive.bound(), mux.bound()});
  bound = std::max(bound, serialized_bound(serialized, touching));
  bound = std::max(bound, shared.bound());
  if (any_reserved) {
    for (auto& sources : reserver_sources) {
      std::sort(sources.begin(), sources.end());
      sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    }
    const std::int64_t chains =
        reserved_chains_bound(occupants, on_tile, reserving, reserver_sources,
                              static_cast<std::int64_t>(std::min<std::uint64_t>(bound, INT64_MAX)));
    bound = std::max<std::uint64_t>(bound,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(chains, 0)));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
}

}  // namespace detail

CompileResult<std::uint32_t> phase_lower_bound(const Topology& topology,
                                               const TransferTable& transfers) {
  auto planned = detail::plan_all(topology, transfers);
  if (!planned) {
    return std::unexpected(planned.error());
  }
  return detail::lower_bound_of(topology, transfers, *planned);
}

}  // namespace vantor::exchange
