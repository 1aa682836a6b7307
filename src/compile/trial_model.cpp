// The model trial: list scheduling over a cheap model of every tile's outgoing port and incoming
// stream. The model only ranks the transfers; every offset comes from the builder's own search.
#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <tuple>

#include "compile/trial_context.hpp"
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

std::uint64_t after(std::uint64_t free_at, std::uint32_t lead) {
  return free_at > lead ? free_at - lead : 0;
}

// A candidate's rank: the earliest start the model gives, then the most remaining work on its
// tiles, then the description's order. Ranks only grow as transfers are placed.
using Rank = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;

}  // namespace

TrialResult model_trial(TrialContext& context) {
  const auto transfers = context.transfers();
  const auto planned = context.planned();
  const std::size_t n = transfers.size();
  const std::size_t tile_count = context.topology().tile_count();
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

  PlacedPhase phase = context.empty();
  auto rank = [&](std::size_t i) -> Rank {
    const Shape& shape = shapes[i];
    std::uint64_t start = context.earliest_allowed(phase, i);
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

  std::priority_queue<Rank, std::vector<Rank>, std::greater<>> queue;
  for (std::size_t i = 0; i < n; ++i) {
    if (context.ready(phase, i)) {
      queue.push(rank(i));
    }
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
    auto placed = context.step(phase, i, Step::Place);
    if (!placed) {
      return std::unexpected(placed.error());
    }
    if (!*placed) {
      return std::nullopt;
    }
    const TimingView timing = phase.placements.timing(i);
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
    for (std::size_t s : phase.newly_ready) {
      queue.push(rank(s));
    }
    phase.newly_ready.clear();
  }
  return phase;
}

}  // namespace vantor::exchange::detail
