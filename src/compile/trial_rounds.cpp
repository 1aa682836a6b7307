// The rounds trials: the transfers coloured so that in each round every tile sends at most once
// and receives at most once, then placed round by round; once for the whole phase, and once per
// size class, the longest class first, so that a round does not mix long and short transfers.
#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>

#include "compile/trial_context.hpp"

namespace vantor::exchange::detail {

namespace {

// A colour slot of a port that holds no transfer.
constexpr std::size_t FREE = std::numeric_limits<std::size_t>::max();
// The longest alternating chain the colouring follows before it takes the lowest colour free at
// both ends instead: a chain can run through every tile, and following it for every transfer
// would make the colouring grow with the number of transfers times the number of tiles.
constexpr std::size_t MOST_CHAIN = std::numeric_limits<std::size_t>::max();

// The colours of one tile's outgoing port or incoming stream: per colour the transfer that holds
// it, and a bit per colour (set when taken) for finding a colour free on two ports at once.
struct Port {
  std::vector<std::size_t> slots;  // colour -> transfer, or FREE
  std::vector<std::uint64_t> taken;
  std::size_t first_free = 0;
  std::size_t at(std::size_t colour) const { return colour < slots.size() ? slots[colour] : FREE; }
  void grow(std::size_t colour) {
    if (colour >= slots.size()) {
      slots.resize(std::max(colour + 1, slots.size() * 2), FREE);
      taken.resize((slots.size() + 63) / 64, 0);
    }
  }
  void mark(std::size_t colour) {
    taken[colour / 64] = slots[colour] == FREE
                             ? taken[colour / 64] & ~(std::uint64_t{1} << colour % 64)
                             : taken[colour / 64] | (std::uint64_t{1} << colour % 64);
  }
  void take(std::size_t colour, std::size_t transfer) {
    grow(colour);
    slots[colour] = transfer;
    mark(colour);
    while (first_free < slots.size() && slots[first_free] != FREE) {
      ++first_free;
    }
  }
  // Swaps what colours a and b hold, keeping first_free: only those two colours change, so the
  // first free colour moves only when it is one of them or one of them becomes free.
  void swap(std::size_t a, std::size_t b) {
    grow(std::max(a, b));
    std::swap(slots[a], slots[b]);
    mark(a);
    mark(b);
    for (std::size_t c : {a, b}) {
      if (slots[c] == FREE) {
        first_free = std::min(first_free, c);
      }
    }
    while (first_free < slots.size() && slots[first_free] != FREE) {
      ++first_free;
    }
  }
};

// The lowest colour free on both ports.
std::size_t first_common_free(const Port& x, const Port& y) {
  const std::size_t words = std::max(x.taken.size(), y.taken.size());
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t in_x = w < x.taken.size() ? x.taken[w] : 0;
    const std::uint64_t in_y = w < y.taken.size() ? y.taken[w] : 0;
    if (~(in_x | in_y) != 0) {
      return w * 64 + static_cast<std::size_t>(std::countr_one(in_x | in_y));
    }
  }
  return words * 64;
}

// The weight of every transfer: the words on its busiest port (its source's outgoing total or a
// receiver's incoming total) over the whole phase.
std::vector<std::uint64_t> port_weights(const TrialContext& context) {
  const auto transfers = context.transfers();
  const auto planned = context.planned();
  const std::size_t n = transfers.size();
  const std::size_t tile_count = context.topology().tile_count();
  std::vector<std::uint64_t> send(tile_count), receive(tile_count);
  for (std::size_t i = 0; i < n; ++i) {
    for_each_tile(transfers[i], planned.reserved_span(i), tile_count,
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
    for_each_tile(transfers[i], planned.reserved_span(i), tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role == TileRole::Source) {
                      weight[i] = std::max(weight[i], send[tile]);
                    } else if (role == TileRole::Receiver) {
                      weight[i] = std::max(weight[i], receive[tile]);
                    }
                  });
  }
  return weight;
}

// The transfers of `members` in rounds: each round a colour, transfers on the most loaded tiles
// first. Rounds are colours of the transfers: a tile's outgoing port and its incoming stream each
// take at most one transfer of a colour. Transfers to several tiles (and paired ones, which also
// hold the pair tile) take the first colour free on all their tiles; a transfer to one tile then
// takes a colour free at both ends, after swapping two colours along an alternating chain when
// needed, so that simple transfers fit in as many rounds as the busiest port has transfers.
std::vector<std::size_t> coloured(const TrialContext& context,
                                  std::span<const std::uint64_t> weight,
                                  std::vector<std::size_t> members) {
  const auto transfers = context.transfers();
  const auto planned = context.planned();
  const std::size_t tile_count = context.topology().tile_count();
  std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(transfers[a].not_before, weight[b]) <
           std::tie(transfers[b].not_before, weight[a]);
  });
  std::vector<Port> sends(tile_count), receives(tile_count);
  std::vector<std::size_t> colour(transfers.size(), FREE);
  std::vector<bool> fixed(transfers.size(), false);
  // A transfer holds its source's outgoing port, its receivers' incoming streams and both of a
  // reserved tile.
  auto ports_free = [&](std::size_t i, std::size_t c) {
    bool fits = true;
    for_each_tile(transfers[i], planned.reserved_span(i), tile_count,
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
    for_each_tile(transfers[i], planned.reserved_span(i), tile_count,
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
  for (std::size_t i : members) {
    if (transfers[i].receivers.size() != 1 || !planned.reserved_span(i).empty()) {
      fixed[i] = true;
      first_fit(i);
    }
  }
  // The two ends of every simple transfer, packed, for the chain walks.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ends(transfers.size());
  for (std::size_t i : members) {
    if (!fixed[i]) {
      ends[i] = {transfers[i].source, transfers[i].receivers.front()};
    }
  }
  // The most transfers on one port: a colour below it that is free at both ends is taken
  // without a chain.
  std::size_t degree = 0;
  {
    std::vector<std::size_t> on_send(tile_count), on_receive(tile_count);
    for (std::size_t i : members) {
      for_each_tile(transfers[i], planned.reserved_span(i), tile_count,
                    [&](std::uint16_t tile, TileRole role, std::size_t) {
                      if (role != TileRole::Receiver) {
                        degree = std::max(degree, ++on_send[tile]);
                      }
                      if (role != TileRole::Source) {
                        degree = std::max(degree, ++on_receive[tile]);
                      }
                    });
    }
  }
  std::vector<std::size_t> chain;
  for (std::size_t i : members) {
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
    if (const std::size_t c = first_common_free(sends[u], receives[v]); c < degree) {
      assign(i, c);
      continue;
    }
    // The chain from v: its transfer of colour a, that sender's transfer of colour b, that
    // receiver's of colour a, ... Swapping a and b along it frees a at v and keeps it free at u.
    chain.clear();
    bool movable = true;
    std::size_t at_receiver = v;
    while (movable) {
      const std::size_t next = receives[at_receiver].at(a);
      if (next == FREE) {
        break;
      }
      chain.push_back(next);
      movable = !fixed[next] && chain.size() < MOST_CHAIN;
      const std::size_t back = sends[ends[next].first].at(b);
      if (back == FREE) {
        break;
      }
      chain.push_back(back);
      movable = movable && !fixed[back];
      at_receiver = ends[back].second;
    }
    if (!movable) {
      // A fixed transfer on the chain, or a chain too long to follow: the lowest colour free at
      // both ends instead.
      assign(i, first_common_free(sends[u], receives[v]));
      continue;
    }
    // Every port on the chain swaps a and b once: the chain visits each of its senders and
    // receivers once, its transfers alternating between the two colours. Swapping slots in
    // place keeps each port's first free colour without a scan from below.
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const std::size_t e = chain[k];
      colour[e] = colour[e] == a ? b : a;
      if (k % 2 == 0) {
        receives[ends[e].second].swap(a, b);
      } else {
        sends[ends[e].first].swap(a, b);
      }
    }
    if (!chain.empty()) {
      // The chain's last transfer also changes colour at its far end.
      const std::size_t last = chain.back();
      if (chain.size() % 2 == 1) {
        sends[ends[last].first].swap(a, b);
      } else {
        receives[ends[last].second].swap(a, b);
      }
    }
    assign(i, a);
  }
  std::vector<std::pair<std::size_t, std::size_t>> rounds;  // (colour, rank by weight)
  rounds.reserve(members.size());
  for (std::size_t rank = 0; rank < members.size(); ++rank) {
    rounds.emplace_back(colour[members[rank]], rank);
  }
  std::sort(rounds.begin(), rounds.end());
  std::vector<std::size_t> order;
  order.reserve(members.size());
  for (const auto& [c, rank] : rounds) {
    order.push_back(members[rank]);
  }
  return order;
}

}  // namespace

TrialResult rounds_trial(TrialContext& context) {
  std::vector<std::size_t> all(context.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = i;
  }
  const auto order = coloured(context, port_weights(context), std::move(all));
  return place_in_order(context, order);
}

TrialResult rounds_by_size_trial(TrialContext& context) {
  // Size classes are powers of two of the payload length; a phase of one class is the rounds
  // trial again and is not placed twice.
  auto lengths = payload_lengths(context);
  if (!lengths) {
    return std::unexpected(lengths.error());
  }
  std::vector<std::vector<std::size_t>> classes(33);
  for (std::size_t i = 0; i < context.size(); ++i) {
    classes[std::bit_width((*lengths)[i])].push_back(i);
  }
  if (std::count_if(classes.begin(), classes.end(), [](const auto& c) { return !c.empty(); }) < 2) {
    return std::nullopt;
  }
  const auto weight = port_weights(context);
  std::vector<std::size_t> order;
  order.reserve(context.size());
  for (auto c = classes.rbegin(); c != classes.rend(); ++c) {
    if (!c->empty()) {
      const auto rounds = coloured(context, weight, std::move(*c));
      order.insert(order.end(), rounds.begin(), rounds.end());
    }
  }
  return place_in_order(context, order);
}

}  // namespace vantor::exchange::detail
