// The order optimizer: list scheduling over a cheap model of every tile's outgoing port and
// incoming stream. The model only ranks the transfers; every offset comes from the builder's
// own search, so the result is a placement like any other, just in another order.
#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <tuple>

#include "compile/placement.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

namespace {

// What the model needs of one receiver row, read at offset 0.
struct ReceiverShape {
  std::uint32_t source_cycles = 0;   // the source selection (or the format start)
  std::uint32_t pointer_cycles = 0;  // the pointer event
  std::optional<std::uint32_t> pointer_address;
};

// What the model needs of one transfer.
struct Shape {
  std::uint32_t payload_start = 0;  // the sender's payload start at offset 0
  std::uint32_t length = 0;         // its payload length
  std::vector<ReceiverShape> receivers;
};

// The model of one tile: when its outgoing port and incoming stream are free, how long it stays
// busy, and how much work is still to place on it.
struct TileModel {
  std::uint64_t send_end = 0;
  std::optional<ReceiveStream> stream;
  std::uint64_t horizon = 0;
  std::uint64_t send_left = 0;
  std::uint64_t receive_left = 0;
};

// What a tile is to a transfer: its source, one of its receivers, or a tile it reserves.
enum class TileRole : std::uint8_t { Source, Receiver, Reserved };

// Calls visit(tile, role, receiver index) for the source, every receiver and every reserved tile
// of transfer `t` below `tile_count` (the receiver index is 0 for the other roles).
template <typename Visit>
void for_each_tile(const Transfer& t, const PlannedTransfer& planned, std::size_t tile_count,
                   Visit&& visit) {
  if (t.source < tile_count) {
    visit(t.source, TileRole::Source, std::size_t{0});
  }
  for (std::size_t r = 0; r < t.receivers.size(); ++r) {
    if (t.receivers[r] < tile_count) {
      visit(t.receivers[r], TileRole::Receiver, r);
    }
  }
  for (std::uint16_t p : planned.reserved) {
    if (p < tile_count) {
      visit(p, TileRole::Reserved, std::size_t{0});
    }
  }
}

// The words still to send from and to receive on every tile, of the transfers not yet placed;
// a reserved tile counts as both.
class WorkLeft {
 public:
  WorkLeft(std::span<const Transfer> transfers, std::span<const PlannedTransfer> planned,
           std::size_t tile_count)
      : transfers_(transfers), planned_(planned), send_(tile_count), receive_(tile_count) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      change(i, true);
    }
  }
  // Takes transfer i's words off its tiles once it is placed.
  void placed(std::size_t i) { change(i, false); }
  std::uint64_t send(std::uint16_t tile) const { return send_[tile]; }
  std::uint64_t receive(std::uint16_t tile) const { return receive_[tile]; }
  // The words left on transfer i's ports (its source's outgoing port, its receivers' incoming
  // streams, both of a reserved tile): the most on one of them (Busiest), their sum (Ports), or
  // the sum of everything left on its tiles, sending and receiving (Tiles).
  enum class Measure : std::uint8_t { Busiest, Ports, Tiles };
  std::uint64_t on(std::size_t i, Measure measure) const {
    std::uint64_t out = 0;
    auto add = [&](std::uint64_t left) {
      out = measure == Measure::Busiest ? std::max(out, left) : out + left;
    };
    const bool whole = measure == Measure::Tiles;
    for_each_tile(transfers_[i], planned_[i], send_.size(),
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role != TileRole::Receiver || whole) {
                      add(send_[tile]);
                    }
                    if (role != TileRole::Source || whole) {
                      add(receive_[tile]);
                    }
                  });
    return out;
  }

 private:
  void change(std::size_t i, bool add) {
    const std::uint64_t words = transfers_[i].words;
    auto apply = [&](std::uint64_t& left) { left = add ? left + words : left - words; };
    for_each_tile(transfers_[i], planned_[i], send_.size(),
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role != TileRole::Receiver) {
                      apply(send_[tile]);
                    }
                    if (role != TileRole::Source) {
                      apply(receive_[tile]);
                    }
                  });
  }

  std::span<const Transfer> transfers_;
  std::span<const PlannedTransfer> planned_;
  std::vector<std::uint64_t> send_, receive_;
};

// Which transfers a placement may have moved. A transfer's earliest offset, and the words left on
// its tiles, depend only on its own tiles (source, receivers, reserved), so they need asking
// again only once a placement has touched one of them.
class TileChanges {
 public:
  TileChanges(std::span<const Transfer> transfers, std::span<const PlannedTransfer> planned,
              std::size_t tile_count)
      : transfers_(transfers),
        planned_(planned),
        changed_(tile_count, 0),
        asked_(transfers.size(), 0) {}
  // True when transfer i was never asked about or a placement has touched its tiles since.
  bool since_asked(std::size_t i) const {
    bool touched = asked_[i] == 0;
    for_each_tile(transfers_[i], planned_[i], changed_.size(),
                  [&](std::uint16_t tile, TileRole, std::size_t) {
                    touched = touched || changed_[tile] >= asked_[i];
                  });
    return touched;
  }
  // Notes that transfer i is asked about now.
  void ask(std::size_t i) { asked_[i] = placements_ + 1; }
  // Notes that transfer i has been placed.
  void placed(std::size_t i) {
    ++placements_;
    for_each_tile(transfers_[i], planned_[i], changed_.size(),
                  [&](std::uint16_t tile, TileRole, std::size_t) { changed_[tile] = placements_; });
  }

 private:
  std::span<const Transfer> transfers_;
  std::span<const PlannedTransfer> planned_;
  std::size_t placements_ = 0;
  std::vector<std::size_t> changed_;  // the placement count at each tile's last change
  std::vector<std::size_t> asked_;    // the placement count + 1 when each transfer was asked
};

// The builder's earliest offset for transfer i, its error naming the transfer.
CompileResult<std::uint32_t> earliest_offset(const PhaseProgramBuilder& builder,
                                             std::span<const Transfer> transfers,
                                             std::span<const PlannedTransfer> planned,
                                             std::size_t i) {
  const Transfer& t = transfers[i];
  auto offset = builder.earliest_transfer_offset(t.source, planned[i].reserved, t.receivers,
                                                 planned[i].plan, t.words, t.not_before);
  if (!offset) {
    return std::unexpected(transfer_error(transfers, i, offset.error()));
  }
  return *offset;
}

// Places transfer i next and takes note of it in the words left and the tiles changed.
CompileResult<void> place_and_note(PlacedPhase& phase, std::span<const Transfer> transfers,
                                   std::span<const PlannedTransfer> planned, std::size_t i,
                                   const CompileOptions& options, std::size_t progress_base,
                                   std::size_t progress_total, WorkLeft& left,
                                   TileChanges& changes) {
  if (auto placed =
          place_next(phase, transfers, planned, i, options, progress_base, progress_total);
      !placed) {
    return placed;
  }
  left.placed(i);
  changes.placed(i);
  return {};
}

// A colour slot of a port that holds no transfer.
constexpr std::size_t FREE = std::numeric_limits<std::size_t>::max();

std::uint64_t after(std::uint64_t free_at, std::uint32_t lead) {
  return free_at > lead ? free_at - lead : 0;
}

// A candidate's rank: the earliest start the model gives, then the most remaining work on its
// tiles, then the description's order. Ranks only grow as transfers are placed.
using Rank = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;

}  // namespace

CompileResult<PlacedPhase> place_optimized(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           std::span<const PlannedTransfer> planned,
                                           const CompileOptions& options, std::size_t progress_base,
                                           std::size_t progress_total) {
  const std::size_t n = transfers.size();
  const std::size_t tile_count = topology.tile_count();
  std::vector<Shape> shapes(n);
  std::vector<TileModel> tiles(tile_count);
  for (std::size_t i = 0; i < n; ++i) {
    const Transfer& t = transfers[i];
    auto sender = sender_row_timing(planned[i].plan.sender, 0);
    if (!sender) {
      return std::unexpected(transfer_error(transfers, i, sender.error()));
    }
    Shape& shape = shapes[i];
    shape.payload_start = sender->start_cycles;
    shape.length = sender->end_cycles - sender->start_cycles;
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      auto timing = receive_row_timing(planned[i].plan.receivers[r], 0);
      if (!timing) {
        return std::unexpected(transfer_error(transfers, i, timing.error()));
      }
      shape.receivers.push_back(
          {timing->source_cycles.value_or(timing->format_start_cycles.value_or(0)),
           timing->pointer_cycles.value_or(0), timing->pointer_address});
    }
    for_each_tile(t, planned[i], tile_count, [&](std::uint16_t tile, TileRole role, std::size_t) {
      if (role == TileRole::Source) {
        tiles[tile].send_left += shape.length;
      } else if (role == TileRole::Receiver) {
        tiles[tile].receive_left += shape.length;
      }
    });
  }

  auto rank = [&](std::size_t i) -> Rank {
    const Shape& shape = shapes[i];
    std::uint64_t start = transfers[i].not_before;
    std::uint64_t work = 0;
    for_each_tile(
        transfers[i], planned[i], tile_count, [&](std::uint16_t at, TileRole role, std::size_t r) {
          const TileModel& tile = tiles[at];
          switch (role) {
            case TileRole::Source:
              start = std::max(start, after(tile.send_end, shape.payload_start));
              work = std::max(work, tile.send_left);
              break;
            case TileRole::Receiver: {
              const ReceiverShape& receiver = shape.receivers[r];
              work = std::max(work, tile.receive_left);
              if (tile.stream) {
                start =
                    std::max(start, after(tile.stream->source_end_cycles, receiver.source_cycles));
                if (receiver.pointer_address != tile.stream->next_address) {
                  start = std::max(start,
                                   after(tile.stream->pointer_end_cycles, receiver.pointer_cycles));
                }
              }
              break;
            }
            case TileRole::Reserved:
              start = std::max(start, tile.horizon);
              break;
          }
        });
    return {start, std::numeric_limits<std::uint64_t>::max() - work, i};
  };

  PlacedPhase phase = empty_phase(topology, n, options);
  std::priority_queue<Rank, std::vector<Rank>, std::greater<>> queue;
  for (std::size_t i = 0; i < n; ++i) {
    queue.push(rank(i));
  }
  while (!queue.empty()) {
    const Rank top = queue.top();
    queue.pop();
    const std::size_t i = std::get<2>(top);
    const Rank now = rank(i);
    if (now > top) {
      queue.push(now);
      continue;
    }
    if (auto placed =
            place_next(phase, transfers, planned, i, options, progress_base, progress_total);
        !placed) {
      return std::unexpected(placed.error());
    }
    const PhaseTransferTiming& timing = phase.placements[i].timing;
    const auto& states = phase.builder.tile_states();
    for_each_tile(transfers[i], planned[i], tile_count,
                  [&](std::uint16_t at, TileRole role, std::size_t) {
                    TileModel& tile = tiles[at];
                    if (role == TileRole::Source) {
                      tile.send_end = std::max<std::uint64_t>(tile.send_end, timing.payload_end);
                      tile.send_left -= shapes[i].length;
                    } else if (role == TileRole::Receiver) {
                      tile.stream = states[at].receive_stream();
                      tile.receive_left -= shapes[i].length;
                    }
                    tile.horizon = states[at].event_cycles();
                  });
  }
  return phase;
}

CompileResult<PlacedPhase> place_probed(const Topology& topology,
                                        std::span<const Transfer> transfers,
                                        std::span<const PlannedTransfer> planned, ProbeRule rule,
                                        const CompileOptions& options, std::size_t progress_base,
                                        std::size_t progress_total) {
  const std::size_t n = transfers.size();
  WorkLeft left(transfers, planned, topology.tile_count());
  PlacedPhase phase = empty_phase(topology, n, options);
  // How urgent a transfer's tiles are: the words still to place on its ports, summed under
  // MostLoad (a multicast to many busy receivers first), the busiest port's under LeastSlack.
  const auto measure =
      rule == ProbeRule::MostLoad ? WorkLeft::Measure::Ports : WorkLeft::Measure::Busiest;
  TileChanges changes(transfers, planned, topology.tile_count());
  std::vector<Rank> ranks(n);
  auto rank = [&](std::size_t i) -> CompileResult<Rank> {
    if (!changes.since_asked(i)) {
      return ranks[i];
    }
    changes.ask(i);
    auto offset = earliest_offset(phase.builder, transfers, planned, i);
    if (!offset) {
      return std::unexpected(offset.error());
    }
    const std::uint64_t most = left.on(i, measure);
    // Under LeastSlack the offset less the words still to place on the busiest tile: the
    // transfer whose tile has the least slack goes first.
    ranks[i] = rule == ProbeRule::LeastSlack
                   ? Rank{*offset + (std::uint64_t{1} << 40) - most, *offset, i}
                   : Rank{*offset, std::numeric_limits<std::uint64_t>::max() - most, i};
    return ranks[i];
  };
  std::priority_queue<Rank, std::vector<Rank>, std::greater<>> queue;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = rank(i);
    if (!r) {
      return std::unexpected(r.error());
    }
    queue.push(*r);
  }
  while (!queue.empty()) {
    const Rank top = queue.top();
    queue.pop();
    const std::size_t i = std::get<2>(top);
    auto now = rank(i);
    if (!now) {
      return std::unexpected(now.error());
    }
    if (!queue.empty() && *now > top && *now > queue.top()) {
      queue.push(*now);
      continue;
    }
    if (auto placed = place_and_note(phase, transfers, planned, i, options, progress_base,
                                     progress_total, left, changes);
        !placed) {
      return std::unexpected(placed.error());
    }
  }
  return phase;
}

CompileResult<PlacedPhase> place_windowed(const Topology& topology,
                                          std::span<const Transfer> transfers,
                                          std::span<const PlannedTransfer> planned,
                                          const CompileOptions& options, std::size_t progress_base,
                                          std::size_t progress_total) {
  const std::size_t n = transfers.size();
  if (n == 0) {
    return empty_phase(topology, n, options);
  }
  // The window: half the median payload length, in cycles.
  std::vector<std::uint32_t> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto sender = sender_row_timing(planned[i].plan.sender, 0);
    if (!sender) {
      return std::unexpected(transfer_error(transfers, i, sender.error()));
    }
    lengths[i] = sender->end_cycles - sender->start_cycles;
  }
  std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(n / 2),
                   lengths.end());
  const std::uint64_t window = lengths[n / 2] / 2;

  WorkLeft left(transfers, planned, topology.tile_count());
  PlacedPhase phase = empty_phase(topology, n, options);
  auto earliest = [&](std::size_t i) {
    return earliest_offset(phase.builder, transfers, planned, i);
  };
  // Every transfer not yet placed by an offset no later than its earliest one (offsets only
  // grow as transfers are placed), refreshed when looked at and when its tiles have changed.
  std::set<std::pair<std::uint32_t, std::size_t>> waiting;
  for (std::size_t i = 0; i < n; ++i) {
    waiting.emplace(0, i);
  }
  TileChanges changes(transfers, planned, topology.tile_count());
  // Brings the entry at `at` up to date; true when it already was, else `at` is the entry after
  // its old place.
  auto refresh =
      [&](std::set<std::pair<std::uint32_t, std::size_t>>::iterator& at) -> CompileResult<bool> {
    const auto [known, i] = *at;
    if (!changes.since_asked(i)) {
      return true;
    }
    changes.ask(i);
    auto offset = earliest(i);
    if (!offset) {
      return std::unexpected(offset.error());
    }
    if (*offset == known) {
      return true;
    }
    // Moved later; `at` goes on to the entry after the old place, which may be the moved one.
    const std::pair<std::uint32_t, std::size_t> old_place = *at;
    waiting.erase(at);
    waiting.emplace(*offset, i);
    at = waiting.upper_bound(old_place);
    return false;
  };
  while (!waiting.empty()) {
    for (auto first = waiting.begin();; first = waiting.begin()) {
      auto fresh = refresh(first);
      if (!fresh) {
        return std::unexpected(fresh.error());
      }
      if (*fresh) {
        break;
      }
    }
    const std::uint64_t limit = waiting.begin()->first + window;
    auto chosen = waiting.end();
    std::uint64_t most = 0;
    for (auto at = waiting.begin(); at != waiting.end() && at->first <= limit;) {
      auto fresh = refresh(at);
      if (!fresh) {
        return std::unexpected(fresh.error());
      }
      if (!*fresh) {
        continue;
      }
      const std::size_t i = at->second;
      const std::uint64_t work = left.on(i, WorkLeft::Measure::Tiles);
      if (chosen == waiting.end() || work > most || (work == most && i < chosen->second)) {
        chosen = at;
        most = work;
      }
      ++at;
    }
    const std::size_t i = chosen->second;
    waiting.erase(chosen);
    if (auto placed = place_and_note(phase, transfers, planned, i, options, progress_base,
                                     progress_total, left, changes);
        !placed) {
      return std::unexpected(placed.error());
    }
  }
  return phase;
}

std::vector<std::size_t> rounds_order(const Topology& topology, std::span<const Transfer> transfers,
                                      std::span<const PlannedTransfer> planned) {
  const std::size_t n = transfers.size();
  const std::size_t tile_count = topology.tile_count();
  // Every tile's total outgoing and incoming words; a transfer's weight is its busiest tile's.
  std::vector<std::uint64_t> send(tile_count), receive(tile_count);
  for (std::size_t i = 0; i < n; ++i) {
    for_each_tile(transfers[i], planned[i], tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role == TileRole::Source) {
                      send[tile] += transfers[i].words;
                    } else if (role == TileRole::Receiver) {
                      receive[tile] += transfers[i].words;
                    }
                  });
  }
  std::vector<std::uint64_t> weight(n);
  for (std::size_t i = 0; i < n; ++i) {
    for_each_tile(transfers[i], planned[i], tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role == TileRole::Source) {
                      weight[i] = std::max(weight[i], send[tile]);
                    } else if (role == TileRole::Receiver) {
                      weight[i] = std::max(weight[i], receive[tile]);
                    }
                  });
  }
  std::vector<std::size_t> by_weight(n);
  for (std::size_t i = 0; i < n; ++i) {
    by_weight[i] = i;
  }
  std::stable_sort(by_weight.begin(), by_weight.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(transfers[a].not_before, weight[b]) <
           std::tie(transfers[b].not_before, weight[a]);
  });
  // Rounds are colours of the transfers: a tile's outgoing port and its incoming stream each
  // take at most one transfer of a colour. Transfers to several tiles (and paired ones, which
  // also hold the pair tile) take the first colour free on all their tiles; a transfer to one
  // tile then takes a colour free at both ends, after swapping two colours along an
  // alternating chain when needed, so that simple transfers fit in as many rounds as the
  // busiest port has transfers.
  struct Port {
    std::vector<std::size_t> slots;  // colour -> transfer, or FREE
    std::size_t first_free = 0;
    std::size_t at(std::size_t colour) const {
      return colour < slots.size() ? slots[colour] : FREE;
    }
    void take(std::size_t colour, std::size_t transfer) {
      if (colour >= slots.size()) {
        slots.resize(std::max(colour + 1, slots.size() * 2), FREE);
      }
      slots[colour] = transfer;
      while (first_free < slots.size() && slots[first_free] != FREE) {
        ++first_free;
      }
    }
    void release(std::size_t colour) {
      slots[colour] = FREE;
      first_free = std::min(first_free, colour);
    }
  };
  std::vector<Port> sends(tile_count), receives(tile_count);
  std::vector<std::size_t> colour(n, FREE);
  std::vector<bool> fixed(n, false);
  // A transfer holds its source's outgoing port, its receivers' incoming streams and both of a
  // reserved tile.
  auto ports_free = [&](std::size_t i, std::size_t c) {
    bool fits = true;
    for_each_tile(transfers[i], planned[i], tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role != TileRole::Receiver) {
                      fits = fits && sends[tile].at(c) == FREE;
                    }
                    if (role != TileRole::Source) {
                      fits = fits && receives[tile].at(c) == FREE;
                    }
                  });
    return fits;
  };
  auto assign = [&](std::size_t i, std::size_t c) {
    colour[i] = c;
    for_each_tile(transfers[i], planned[i], tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role != TileRole::Receiver) {
                      sends[tile].take(c, i);
                    }
                    if (role != TileRole::Source) {
                      receives[tile].take(c, i);
                    }
                  });
  };
  auto first_fit = [&](std::size_t i) {
    std::size_t c = sends[transfers[i].source].first_free;
    while (!ports_free(i, c)) {
      ++c;
    }
    assign(i, c);
  };
  for (std::size_t i : by_weight) {
    if (transfers[i].receivers.size() != 1 || !planned[i].reserved.empty()) {
      fixed[i] = true;
      first_fit(i);
    }
  }
  std::vector<std::size_t> chain;
  for (std::size_t i : by_weight) {
    if (fixed[i]) {
      continue;
    }
    const std::uint16_t u = transfers[i].source;
    const std::uint16_t v = transfers[i].receivers.front();
    const std::size_t a = sends[u].first_free;
    const std::size_t b = receives[v].first_free;
    if (receives[v].at(a) == FREE) {
      assign(i, a);
      continue;
    }
    if (sends[u].at(b) == FREE) {
      assign(i, b);
      continue;
    }
    // The chain from v: its transfer of colour a, that sender's transfer of colour b, that
    // receiver's of colour a, ... Swapping a and b along it frees a at v and keeps it free at u.
    chain.clear();
    bool movable = true;
    std::size_t at_receiver = v;
    for (bool on_a = true;; on_a = !on_a) {
      const std::size_t next = on_a ? receives[at_receiver].at(a) : FREE;
      if (on_a) {
        if (next == FREE) {
          break;
        }
        chain.push_back(next);
        movable = movable && !fixed[next];
        const std::size_t back = sends[transfers[next].source].at(b);
        if (back == FREE) {
          break;
        }
        chain.push_back(back);
        movable = movable && !fixed[back];
        at_receiver = transfers[back].receivers.front();
        on_a = false;  // the loop's toggle makes it true again
      }
      if (!movable) {
        break;
      }
    }
    if (!movable) {
      first_fit(i);
      continue;
    }
    for (std::size_t e : chain) {
      sends[transfers[e].source].release(colour[e]);
      receives[transfers[e].receivers.front()].release(colour[e]);
    }
    for (std::size_t e : chain) {
      assign(e, colour[e] == a ? b : a);
    }
    assign(i, a);
  }
  std::vector<std::pair<std::size_t, std::size_t>> rounds;  // (colour, rank by weight)
  rounds.reserve(n);
  for (std::size_t rank = 0; rank < n; ++rank) {
    rounds.emplace_back(colour[by_weight[rank]], rank);
  }
  std::sort(rounds.begin(), rounds.end());
  std::vector<std::size_t> order;
  order.reserve(n);
  for (const auto& [c, rank] : rounds) {
    order.push_back(by_weight[rank]);
  }
  return order;
}

}  // namespace vantor::exchange::detail
