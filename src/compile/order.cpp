// The order optimizer: list scheduling over a cheap model of every tile's outgoing port and
// incoming stream. The model only ranks the transfers; every offset comes from the builder's
// own search, so the result is a placement like any other, just in another order.
#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <tuple>

#include "compile/placement.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

namespace {

// What the model needs of one receiver row, read at offset 0.
struct ReceiverShape {
  std::uint16_t tile = 0;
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
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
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
          {t.receivers[r], timing->source_cycles.value_or(timing->format_start_cycles.value_or(0)),
           timing->pointer_cycles.value_or(0), timing->pointer_address});
      if (t.receivers[r] < tile_count) {
        tiles[t.receivers[r]].receive_left += shape.length;
      }
    }
    if (t.source < tile_count) {
      tiles[t.source].send_left += shape.length;
    }
  }

  auto rank = [&](std::size_t i) -> Rank {
    const Transfer& t = transfers[i];
    const Shape& shape = shapes[i];
    std::uint64_t start = t.not_before;
    std::uint64_t work = 0;
    if (t.source < tile_count) {
      start = std::max(start, after(tiles[t.source].send_end, shape.payload_start));
      work = tiles[t.source].send_left;
    }
    for (const ReceiverShape& r : shape.receivers) {
      if (r.tile >= tile_count) {
        continue;
      }
      const TileModel& tile = tiles[r.tile];
      work = std::max(work, tile.receive_left);
      if (!tile.stream) {
        continue;
      }
      start = std::max(start, after(tile.stream->source_end_cycles, r.source_cycles));
      if (r.pointer_address != tile.stream->next_address) {
        start = std::max(start, after(tile.stream->pointer_end_cycles, r.pointer_cycles));
      }
    }
    for (std::uint16_t p : planned[i].reserved) {
      if (p < tile_count) {
        start = std::max(start, tiles[p].horizon);
      }
    }
    return {start, std::numeric_limits<std::uint64_t>::max() - work, i};
  };

  PlacedPhase phase{
      PhaseProgramBuilder(tile_count, options.search), std::vector<TransferPlacement>(n), {}, 0};
  phase.order.reserve(n);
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
    auto placement = place(phase.builder, transfers, planned[i], i);
    if (!placement) {
      return std::unexpected(placement.error());
    }
    const Transfer& t = transfers[i];
    const auto& states = phase.builder.tile_states();
    TileModel& source = tiles[t.source];
    source.send_end = std::max<std::uint64_t>(source.send_end, placement->timing.payload_end);
    source.send_left -= shapes[i].length;
    source.horizon = states[t.source].event_cycles();
    for (std::uint16_t r : t.receivers) {
      tiles[r].stream = states[r].receive_stream();
      tiles[r].horizon = states[r].event_cycles();
      tiles[r].receive_left -= shapes[i].length;
    }
    for (std::uint16_t p : planned[i].reserved) {
      tiles[p].horizon = states[p].event_cycles();
    }
    phase.horizon = std::max(phase.horizon, placement->timing.horizon);
    phase.placements[i] = std::move(*placement);
    phase.order.push_back(i);
    if (options.progress) {
      options.progress(progress_base + phase.order.size(), progress_total);
    }
  }
  return phase;
}

CompileResult<PlacedPhase> place_probed(const Topology& topology,
                                        std::span<const Transfer> transfers,
                                        std::span<const PlannedTransfer> planned, ProbeRule rule,
                                        const CompileOptions& options, std::size_t progress_base,
                                        std::size_t progress_total) {
  const std::size_t n = transfers.size();
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  // The words still to send from and to receive on every tile; a reserved tile counts as both.
  std::vector<std::uint64_t> send_left(tile_count), receive_left(tile_count);
  auto count = [&](std::size_t i, bool add) {
    const Transfer& t = transfers[i];
    auto change = [&](std::uint64_t& left) { left = add ? left + t.words : left - t.words; };
    if (t.source < tile_count) {
      change(send_left[t.source]);
    }
    for (std::uint16_t r : t.receivers) {
      if (r < tile_count) {
        change(receive_left[r]);
      }
    }
    for (std::uint16_t p : planned[i].reserved) {
      if (p < tile_count) {
        change(send_left[p]);
        change(receive_left[p]);
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    count(i, true);
  }
  PlacedPhase phase{
      PhaseProgramBuilder(tile_count, options.search), std::vector<TransferPlacement>(n), {}, 0};
  phase.order.reserve(n);
  // How urgent a transfer's tiles are: the words still to place on them, summed under MostLoad
  // (a multicast to many busy receivers first), the busiest tile's under LeastSlack.
  auto urgency = [&](std::size_t i) {
    const Transfer& t = transfers[i];
    const bool sum = rule == ProbeRule::MostLoad;
    std::uint64_t most = 0;
    auto add = [&](std::uint64_t left) { most = sum ? most + left : std::max(most, left); };
    if (t.source < tile_count) {
      add(send_left[t.source]);
    }
    for (std::uint16_t r : t.receivers) {
      if (r < tile_count) {
        add(receive_left[r]);
      }
    }
    for (std::uint16_t p : planned[i].reserved) {
      if (p < tile_count) {
        add(send_left[p]);
        add(receive_left[p]);
      }
    }
    return most;
  };
  auto rank = [&](std::size_t i) -> CompileResult<Rank> {
    const Transfer& t = transfers[i];
    auto offset = phase.builder.earliest_transfer_offset(t.source, planned[i].reserved, t.receivers,
                                                         planned[i].plan, t.words, t.not_before);
    if (!offset) {
      return std::unexpected(transfer_error(transfers, i, offset.error()));
    }
    const std::uint64_t most = urgency(i);
    if (rule == ProbeRule::LeastSlack) {
      // The offset less the words still to place on the busiest tile: the transfer whose tile
      // has the least slack goes first.
      return Rank{*offset + (std::uint64_t{1} << 40) - most, *offset, i};
    }
    return Rank{*offset, std::numeric_limits<std::uint64_t>::max() - most, i};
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
    auto placement = place(phase.builder, transfers, planned[i], i);
    if (!placement) {
      return std::unexpected(placement.error());
    }
    count(i, false);
    phase.horizon = std::max(phase.horizon, placement->timing.horizon);
    phase.placements[i] = std::move(*placement);
    phase.order.push_back(i);
    if (options.progress) {
      options.progress(progress_base + phase.order.size(), progress_total);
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
  for (const Transfer& t : transfers) {
    send[t.source] += t.words;
    for (std::uint16_t r : t.receivers) {
      receive[r] += t.words;
    }
  }
  std::vector<std::uint64_t> weight(n);
  for (std::size_t i = 0; i < n; ++i) {
    weight[i] = send[transfers[i].source];
    for (std::uint16_t r : transfers[i].receivers) {
      weight[i] = std::max(weight[i], receive[r]);
    }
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
  auto ports_free = [&](std::size_t i, std::size_t c) {
    const Transfer& t = transfers[i];
    bool fits = sends[t.source].at(c) == FREE;
    for (std::uint16_t r : t.receivers) {
      fits = fits && receives[r].at(c) == FREE;
    }
    for (std::uint16_t p : planned[i].reserved) {
      fits = fits && sends[p].at(c) == FREE && receives[p].at(c) == FREE;
    }
    return fits;
  };
  auto assign = [&](std::size_t i, std::size_t c) {
    const Transfer& t = transfers[i];
    colour[i] = c;
    sends[t.source].take(c, i);
    for (std::uint16_t r : t.receivers) {
      receives[r].take(c, i);
    }
    for (std::uint16_t p : planned[i].reserved) {
      sends[p].take(c, i);
      receives[p].take(c, i);
    }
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
