// What set each placement's offset: the search leaves the rule and the tile that last raised it;
// here the earlier transfer holding that tile is found from the placements, and the critical
// path follows those transfers back from the one that ends last.
#include <algorithm>
#include <string>
#include <tuple>

#include "compile/placement.hpp"
#include "schedule/rules.hpp"
#include "vantor/exchange/row_timing.hpp"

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

}  // namespace

void resolve_placement_causes(std::span<const Transfer> transfers,
                              std::span<const PlannedTransfer> planned,
                              std::span<TransferPlacement> placements,
                              std::span<const std::size_t> order, std::size_t tile_count) {
  // Messages sent from one tile never overlap, so (tile, payload end) names at most one send.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>> send_ends;
  send_ends.reserve(order.size());
  std::vector<std::size_t> position(transfers.size(), NONE);
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t i = order[n];
    position[i] = n;
    send_ends.emplace_back(transfers[i].source, placements[i].timing.payload_end, i);
  }
  std::sort(send_ends.begin(), send_ends.end());
  std::vector<std::vector<Receive>> receives(tile_count);
  std::vector<std::vector<std::size_t>> sends(tile_count);
  std::vector<std::vector<Reservation>> reservations(tile_count);
  std::vector<Holder> holders(tile_count);
  const auto hold = [&](std::uint16_t tile, std::size_t transfer, std::uint32_t until) {
    if (holders[tile].transfer == NONE || until > holders[tile].until) {
      holders[tile] = Holder{transfer, until};
    }
  };

  for (const std::size_t i : order) {
    const Transfer& t = transfers[i];
    TransferPlacement& placed = placements[i];
    PlacementCause& cause = placed.cause;
    const std::uint32_t start = placed.timing.payload_start;
    // A reservation of `tile` that the transfer's cycles [from, to) one cycle earlier meet.
    const auto reserved_in = [&](std::uint16_t tile, std::uint64_t from,
                                 std::uint64_t to) -> const Reservation* {
      const Reservation* found = nullptr;
      for (const Reservation& r : reservations[tile]) {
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
        const auto it = std::lower_bound(send_ends.begin(), send_ends.end(),
                                         std::make_tuple(tile, start, std::size_t{0}));
        if (it != send_ends.end() && std::get<0>(*it) == tile && std::get<1>(*it) == start &&
            position[std::get<2>(*it)] < position[i]) {
          cause.transfer = std::get<2>(*it);
          cause.until = start;
          break;
        }
        if (const Reservation* r =
                reserved_in(tile, start == 0 ? 0 : start - 1, placed.timing.payload_end - 1)) {
          cause = PlacementCause{PlacementRule::TileReserved, tile, r->transfer, r->end};
          break;
        }
        // Else a receive control on the tile takes effect on the send's first cycles: that of
        // the latest receive there whose window reaches them.
        for (auto r = receives[tile].rbegin(); r != receives[tile].rend(); ++r) {
          const TransferPlacement& other = placements[r->transfer];
          if (other.offset < start + 1 &&
              other.timing.receiver_horizons[r->receiver] + 1 >= start) {
            cause = PlacementCause{PlacementRule::ReceiveControl, tile, r->transfer,
                                   other.timing.receiver_horizons[r->receiver]};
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
        const std::uint32_t payload = placed.timing.receiver_payload_starts[r];
        const Receive* previous = receives[tile].empty() ? nullptr : &receives[tile].back();
        const std::uint32_t previous_end =
            previous != nullptr
                ? placements[previous->transfer].timing.receiver_payload_ends[previous->receiver]
                : 0;
        const bool follows = previous != nullptr && previous_end + 2 >= payload;
        // The receive's cycles at its offset (its controls, mux source and writes, as without a
        // previous receive), worked out only where a reservation or a send may explain it.
        std::optional<BusyInterval> busy;
        std::vector<ReceiveEvent> controls;
        if (!reservations[tile].empty() || (!follows && !sends[tile].empty())) {
          if (auto base = receive_row_timing(planned[i].plan.receivers[r], 0); base) {
            if (auto window =
                    scheduled_receive_window(*base, placed.offset, t.words, std::nullopt)) {
              busy = receive_busy_interval(*window);
              controls = std::move(window->events);
            }
          }
        }
        // A receive that meets a reservation moves to start where the reservation ends.
        const Reservation* reservation = nullptr;
        for (const Reservation& res : reservations[tile]) {
          if (busy && res.end == busy->start) {
            reservation = &res;
          }
        }
        // A send of the tile on whose first two cycles one of the receive's controls would take
        // effect one cycle earlier.
        std::optional<std::size_t> send;
        if (busy && !follows) {
          for (auto k = sends[tile].rbegin(); k != sends[tile].rend() && !send; ++k) {
            const std::uint64_t first = placements[*k].timing.payload_start;
            for (const ReceiveEvent& control : controls) {
              if (control.cycles >= first + 1 && control.cycles <= first + 2) {
                send = *k;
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
                                 placements[*send].timing.payload_start + 2};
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

    // What this transfer holds for the ones placed after it.
    hold(t.source, i, placed.timing.sender_horizon);
    sends[t.source].push_back(i);
    for (std::uint16_t tile : planned[i].reserved) {
      reservations[tile].push_back(Reservation{i, placed.offset, placed.timing.sender_horizon});
      hold(tile, i, placed.timing.sender_horizon);
    }
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      receives[t.receivers[r]].push_back(Receive{i, r});
      hold(t.receivers[r], i, placed.timing.receiver_horizons[r]);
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
