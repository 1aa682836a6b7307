// What set each placement's offset: the search leaves the rule and the tile that last raised it;
// here the earlier transfer holding that tile is found from the placements, and the critical
// path follows those transfers back from the one that ends last.
#include <algorithm>
#include <span>
#include <string>

#include "compile/placement.hpp"
#include "schedule/rules.hpp"

namespace vantor::exchange {

namespace detail {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// One receive of an earlier transfer on a tile: the transfer, its receiver index.
struct Receive {
  std::size_t transfer = 0;
  std::size_t receiver = 0;
};

// One reservation of a tile by an earlier paired send: [start, end) and its transfer.
struct Reservation {
  std::size_t transfer = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The transfer holding a tile longest so far and until when (its horizon there).
struct Holder {
  std::size_t transfer = NONE;
  std::uint32_t until = 0;
};

// Items listed by tile in one array: those of tile t are items[begin[t]..begin[t + 1]),
// in the order they were added.
template <class T>
struct ByTile {
  std::vector<std::size_t> begin;
  std::vector<T> items;

  std::span<const T> of(std::size_t tile) const {
    return std::span(items).subspan(begin[tile], begin[tile + 1] - begin[tile]);
  }
};

// Lists, by tile, what `each(i, add)` adds for every transfer i of `order` (`add(tile, item)`),
// in two passes: one counts, one fills.
template <class T, class Each>
ByTile<T> by_tile(std::size_t tile_count, std::span<const std::size_t> order, Each each) {
  ByTile<T> out;
  out.begin.assign(tile_count + 1, 0);
  for (const std::size_t i : order) {
    each(i, [&](std::uint16_t tile, const T&) { ++out.begin[tile + 1]; });
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    out.begin[tile + 1] += out.begin[tile];
  }
  out.items.resize(out.begin[tile_count]);
  std::vector<std::size_t> next(out.begin.begin(), out.begin.end() - 1);
  for (const std::size_t i : order) {
    each(i, [&](std::uint16_t tile, const T& item) { out.items[next[tile]++] = item; });
  }
  return out;
}

}  // namespace

void resolve_placement_causes(const TransferTable& transfers, const PhasePlans& planned,
                              const PlacedReceiveWindows& windows, PlacementTable& placements,
                              std::span<const std::size_t> order, std::size_t tile_count) {
  std::vector<std::size_t> position(transfers.size(), NONE);
  for (std::size_t n = 0; n < order.size(); ++n) {
    position[order[n]] = n;
  }
  // The sends of each tile by payload start. Messages sent from one tile never overlap, so
  // they are in the order of their payload ends too, and a payload end names at most one.
  ByTile<std::size_t> sends = by_tile<std::size_t>(
      tile_count, order, [&](std::size_t i, auto add) { add(transfers[i].source, i); });
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    std::sort(sends.items.begin() + static_cast<std::ptrdiff_t>(sends.begin[tile]),
              sends.items.begin() + static_cast<std::ptrdiff_t>(sends.begin[tile + 1]),
              [&](std::size_t a, std::size_t b) {
                return placements.timing(a).payload_start < placements.timing(b).payload_start;
              });
  }
  // The receives and reservations of each tile in the order placed; `placed_receives[tile]`
  // and `placed_reservations[tile]` count those of the transfers placed so far.
  const ByTile<Receive> receives =
      by_tile<Receive>(tile_count, order, [&](std::size_t i, auto add) {
        for (std::size_t r = 0; r < transfers[i].receivers.size(); ++r) {
          add(transfers[i].receivers[r], Receive{i, r});
        }
      });
  const ByTile<Reservation> reservations =
      by_tile<Reservation>(tile_count, order, [&](std::size_t i, auto add) {
        for (const std::uint16_t tile : planned.reserved(i)) {
          add(tile, Reservation{i, placements.offset(i), placements.timing(i).sender_horizon});
        }
      });
  std::vector<std::size_t> placed_receives(tile_count, 0);
  std::vector<std::size_t> placed_reservations(tile_count, 0);
  const auto receives_so_far = [&](std::uint16_t tile) {
    return receives.of(tile).first(placed_receives[tile]);
  };
  const auto reservations_so_far = [&](std::uint16_t tile) {
    return reservations.of(tile).first(placed_reservations[tile]);
  };
  std::vector<Holder> holders(tile_count);
  const auto hold = [&](std::uint16_t tile, std::size_t transfer, std::uint32_t until) {
    if (holders[tile].transfer == NONE || until > holders[tile].until) {
      holders[tile] = Holder{transfer, until};
    }
  };

  for (const std::size_t i : order) {
    const TransferView& t = transfers[i];
    const TimingView placed = placements.timing(i);
    PlacementCause cause = placements.cause(i);
    const std::uint32_t start = placed.payload_start;
    // A reservation of `tile` that the transfer's cycles [from, to) one cycle earlier meet.
    const auto reserved_in = [&](std::uint16_t tile, std::uint64_t from,
                                 std::uint64_t to) -> const Reservation* {
      const Reservation* found = nullptr;
      for (const Reservation& r : reservations_so_far(tile)) {
        if (from < r.end && r.start < to && (found == nullptr || r.end > found->end)) {
          found = &r;
        }
      }
      return found;
    };
    switch (cause.rule) {
      case PlacementRule::OutgoingPort: {
        const std::uint16_t tile = *cause.tile;
        // One cycle earlier the message would end on a cycle of the send it follows.
        const auto tile_sends = sends.of(tile);
        const auto it = std::lower_bound(tile_sends.begin(), tile_sends.end(), start,
                                         [&](std::size_t k, std::uint32_t end) {
                                           return placements.timing(k).payload_end < end;
                                         });
        if (it != tile_sends.end() && placements.timing(*it).payload_end == start &&
            position[*it] < position[i]) {
          cause.transfer = *it;
          cause.until = start;
          break;
        }
        if (const Reservation* r =
                reserved_in(tile, start == 0 ? 0 : start - 1, placed.payload_end - 1)) {
          cause = PlacementCause{PlacementRule::TileReserved, tile, r->transfer, r->end};
          break;
        }
        // Else a receive control on the tile takes effect on the send's first cycles: that of
        // the latest receive there whose window reaches them.
        const auto earlier = receives_so_far(tile);
        for (auto r = earlier.rbegin(); r != earlier.rend(); ++r) {
          const std::uint32_t other_end =
              placements.timing(r->transfer).receiver_horizons[r->receiver];
          if (placements.offset(r->transfer) < start + 1 && other_end + 1 >= start) {
            cause = PlacementCause{PlacementRule::ReceiveControl, tile, r->transfer, other_end};
            break;
          }
        }
        if (!cause.transfer) {
          cause.rule = PlacementRule::ReceiveControl;
        }
        break;
      }
      case PlacementRule::PairTileBusy: {
        const Holder& holder = holders[*cause.tile];
        if (holder.transfer != NONE) {
          cause.transfer = holder.transfer;
          cause.until = holder.until;
        }
        break;
      }
      case PlacementRule::IncomingStream: {
        const std::uint16_t tile = *cause.tile;
        const auto r = static_cast<std::size_t>(
            std::find(t.receivers.begin(), t.receivers.end(), tile) - t.receivers.begin());
        const std::uint32_t payload = placed.receiver_payload_starts[r];
        const auto earlier = receives_so_far(tile);
        const Receive* previous = earlier.empty() ? nullptr : &earlier.back();
        const std::uint32_t previous_end =
            previous != nullptr
                ? placements.timing(previous->transfer).receiver_payload_ends[previous->receiver]
                : 0;
        const bool follows = previous != nullptr && previous_end + 2 >= payload;
        const BusyInterval& busy = windows.busy[windows.first[i] + r];
        // A receive that meets a reservation moves to start where the reservation ends.
        const Reservation* reservation = nullptr;
        for (const Reservation& res : reservations_so_far(tile)) {
          if (res.end == busy.start) {
            reservation = &res;
          }
        }
        // The latest placed send of the tile, placed before this transfer, on whose first two
        // cycles one of the receive's controls would take effect one cycle earlier.
        std::optional<std::size_t> send;
        if (!follows) {
          const auto tile_sends = sends.of(tile);
          for (const std::uint32_t control : windows.controls_of(i, r)) {
            const std::uint32_t from = control < 2 ? 0 : control - 2;
            for (auto it = std::lower_bound(tile_sends.begin(), tile_sends.end(), from,
                                            [&](std::size_t k, std::uint32_t cycle) {
                                              return placements.timing(k).payload_start < cycle;
                                            });
                 it != tile_sends.end() && placements.timing(*it).payload_start < control; ++it) {
              const std::size_t k = *it;
              if (position[k] < position[i] && (!send || position[k] > position[*send])) {
                send = k;
              }
            }
          }
        }
        if (reservation != nullptr) {
          cause = PlacementCause{PlacementRule::TileReserved, tile, reservation->transfer,
                                 reservation->end};
        } else if (follows) {
          // Receives on a tile follow each other in the order placed: the one right before.
          cause.transfer = previous->transfer;
          cause.until = previous_end;
        } else if (send) {
          cause = PlacementCause{PlacementRule::ReceiveControl, tile, *send,
                                 placements.timing(*send).payload_start + 2};
        } else if (previous != nullptr) {
          cause.transfer = previous->transfer;
          cause.until = previous_end;
        }
        break;
      }
      case PlacementRule::Start:
      case PlacementRule::NotBefore:
      case PlacementRule::DataOrder:
      case PlacementRule::ReceiveControl:
      case PlacementRule::TileReserved:
      case PlacementRule::Alignment:
        break;
    }

    placements.set_cause(i, cause);

    // What this transfer holds for the ones placed after it.
    hold(t.source, i, placed.sender_horizon);
    for (std::uint16_t tile : planned.reserved(i)) {
      ++placed_reservations[tile];
      hold(tile, i, placed.sender_horizon);
    }
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      ++placed_receives[t.receivers[r]];
      hold(t.receivers[r], i, placed.receiver_horizons[r]);
    }
  }
}

}  // namespace detail

std::vector<std::size_t> critical_path(std::span<const TransferPlacement> placements) {
  std::vector<std::size_t> path;
  if (placements.empty()) {
    return path;
  }
  std::size_t last = 0;
  for (std::size_t i = 1; i < placements.size(); ++i) {
    if (placements[i].timing.horizon > placements[last].timing.horizon) {
      last = i;
    }
  }
  // Every named transfer was placed before the one naming it, so the chain ends; the bound
  // guards against placements made by hand that name each other.
  for (std::optional<std::size_t> next = last;
       next && *next < placements.size() && path.size() < placements.size();
       next = placements[*next].cause.transfer) {
    path.push_back(*next);
  }
  return path;
}

std::string_view to_string(PlacementRule rule) {
  switch (rule) {
    case PlacementRule::Start:
      return "start";
    case PlacementRule::NotBefore:
      return "not_before";
    case PlacementRule::DataOrder:
      return "data_order";
    case PlacementRule::OutgoingPort:
      return "outgoing_port";
    case PlacementRule::ReceiveControl:
      return "receive_control";
    case PlacementRule::TileReserved:
      return "tile_reserved";
    case PlacementRule::PairTileBusy:
      return "pair_tile_busy";
    case PlacementRule::IncomingStream:
      return "incoming_stream";
    case PlacementRule::Alignment:
      return "alignment";
  }
  return "start";
}

std::string to_string(const PlacementCause& cause) {
  static constexpr const char* NAMES[] = {"Start",        "NotBefore",      "DataOrder",
                                          "OutgoingPort", "ReceiveControl", "TileReserved",
                                          "PairTileBusy", "IncomingStream", "Alignment"};
  return std::string("PlacementCause { rule: ") + NAMES[static_cast<std::size_t>(cause.rule)] +
         ", tile: " + (cause.tile ? "Some(" + std::to_string(*cause.tile) + ")" : "None") +
         ", transfer: " +
         (cause.transfer ? "Some(" + std::to_string(*cause.transfer) + ")" : "None") +
         ", until: " + std::to_string(cause.until) + " }";
}

}  // namespace vantor::exchange
