// The model trial: list scheduling over a cheap model of every tile's outgoing port and incoming
// stream. The model only ranks the transfers; every offset comes from the builder's own search.
#include "compile/trial_model.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <tuple>

#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

namespace {

std::uint64_t after(std::uint64_t free_at, std::uint32_t lead) {
  return free_at > lead ? free_at - lead : 0;
}

// A candidate's rank: the earliest start the model gives, then the most remaining work on its
// tiles, then the description's order. Ranks only grow as transfers are placed.
using Rank = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;

}  // namespace

CompileResult<PortModel> PortModel::make(const TrialContext& context) {
  const auto transfers = context.transfers();
  const auto planned = context.planned();
  const std::size_t n = transfers.size();
  const std::size_t tile_count = context.topology().tile_count();
  PortModel model(context);
  model.shapes_.resize(n);
  model.tiles_.resize(tile_count);
  for (std::size_t i = 0; i < n; ++i) {
    const Transfer& t = transfers[i];
    auto sender = sender_row_timing(planned.sender_row(i), 0);
    if (!sender) {
      return std::unexpected(transfer_error(transfers, i, sender.error()));
    }
    Shape& shape = model.shapes_[i];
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
    for_each_tile(t, planned.reserved_span(i), tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role == TileRole::Source) {
                      model.tiles_[tile].send_left += shape.length;
                    } else if (role == TileRole::Receiver) {
                      model.tiles_[tile].receive_left += shape.length;
                    }
                  });
  }
  return model;
}

std::uint64_t PortModel::start(const PlacedPhase& phase, std::size_t i) const {
  const Shape& shape = shapes_[i];
  std::uint64_t start = context_->earliest_allowed(phase, i);
  for_each_tile(context_->transfers()[i], context_->planned().reserved_span(i), tiles_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t r) {
                  const TileModel& tile = tiles_[at];
                  switch (role) {
                    case TileRole::Source:
                      start = std::max(start, after(tile.send_end, shape.payload_start));
                      start = std::max(start, after(tile.reserved_end, shape.payload_start));
                      break;
                    case TileRole::Receiver: {
                      const ReceiverShape& receiver = shape.receivers[r];
                      start = std::max(start, after(tile.reserved_end, receiver.source_cycles));
                      if (tile.stream) {
                        start = std::max(
                            start, after(tile.stream->source_end_cycles, receiver.source_cycles));
                        if (receiver.pointer_address != tile.stream->next_address) {
                          start = std::max(start, after(tile.stream->pointer_end_cycles,
                                                        receiver.pointer_cycles));
                        }
                      }
                      break;
                    }
                    case TileRole::Reserved:
                      start = std::max(start, tile.horizon);
                      break;
                  }
                });
  return start;
}

std::uint64_t PortModel::total_work(std::size_t i) const {
  std::uint64_t work = 0;
  for_each_tile(context_->transfers()[i], context_->planned().reserved_span(i), tiles_.size(),
                [&](std::uint16_t at, TileRole, std::size_t) {
                  work += tiles_[at].send_left + tiles_[at].receive_left;
                });
  return work;
}

std::uint64_t PortModel::work(std::size_t i) const {
  std::uint64_t work = 0;
  for_each_tile(context_->transfers()[i], context_->planned().reserved_span(i), tiles_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t) {
                  const TileModel& tile = tiles_[at];
                  if (role == TileRole::Source) {
                    work = std::max(work, tile.send_left);
                  } else if (role == TileRole::Receiver) {
                    work = std::max(work, tile.receive_left);
                  }
                });
  return work;
}

void PortModel::placed(const PlacedPhase& phase, std::size_t i) {
  const TimingView timing = phase.placements.timing(i);
  const auto& states = phase.builder.tile_states();
  for_each_tile(context_->transfers()[i], context_->planned().reserved_span(i), tiles_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t) {
                  TileModel& tile = tiles_[at];
                  if (role == TileRole::Source) {
                    tile.send_end = std::max<std::uint64_t>(tile.send_end, timing.payload_end);
                    tile.send_left -= shapes_[i].length;
                  } else if (role == TileRole::Receiver) {
                    tile.stream = states[at].receive_stream();
                    tile.receive_left -= shapes_[i].length;
                  } else {
                    tile.reserved_end =
                        std::max<std::uint64_t>(tile.reserved_end, timing.sender_horizon);
                  }
                  tile.horizon = states[at].event_cycles();
                });
}

TrialResult model_trial(TrialContext& context) {
  auto model = PortModel::make(context);
  if (!model) {
    return std::unexpected(model.error());
  }
  const std::size_t n = context.size();
  PlacedPhase phase = context.empty();
  auto rank = [&](std::size_t i) -> Rank {
    return {model->start(phase, i), std::numeric_limits<std::uint64_t>::max() - model->work(i), i};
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
    // Ranks only grow, so one still below every other stored rank is the least of all. One that
    // has moved is ranked again as a probed trial asks the builder again, and costs a search.
    if (now > top && !queue.empty() && now > queue.top()) {
      if (!context.spend(phase, 1)) {
        return std::nullopt;
      }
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
    model->placed(phase, i);
    for (std::size_t s : phase.newly_ready) {
      queue.push(rank(s));
    }
    phase.newly_ready.clear();
  }
  return phase;
}

}  // namespace vantor::exchange::detail
