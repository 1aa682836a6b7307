// Cheap models of every tile's outgoing port, incoming stream and reservations: PortModel follows
// a trial's builder placements and ranks transfers on them, OrderModel places whole orders on its
// own. A model never decides an offset: the builder does.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "compile/trial_context.hpp"

namespace vantor::exchange::detail {

class PortModel {
 public:
  // The model of `context`'s phase with nothing placed; fails naming a transfer whose rows
  // cannot be timed.
  static CompileResult<PortModel> make(const TrialContext& context);

  // The earliest offset the model gives transfer i on what is placed: no earlier than what
  // `phase` allows it, after its source's last send, its receivers' streams, the reservations
  // of all its tiles and everything on the tiles it reserves.
  std::uint64_t start(const PlacedPhase& phase, std::size_t i) const;
  // The most payload cycles left to place on one of transfer i's tiles (sending on its source,
  // receiving on a receiver).
  std::uint64_t work(std::size_t i) const;
  // The payload cycles left to place on transfer i's tiles in all, sending and receiving.
  std::uint64_t total_work(std::size_t i) const;
  // Takes in transfer i, just placed in `phase`.
  void placed(const PlacedPhase& phase, std::size_t i);

 private:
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
  // One tile: when its outgoing port and incoming stream are free, how long it stays busy, until
  // when a paired sender reserves it (no later send or receive there falls inside a
  // reservation), and how much work is still to place on it.
  struct TileModel {
    std::uint64_t send_end = 0;
    std::optional<ReceiveStream> stream;
    std::uint64_t horizon = 0;
    std::uint64_t reserved_end = 0;
    std::uint64_t send_left = 0;
    std::uint64_t receive_left = 0;
  };

  explicit PortModel(const TrialContext& context) : context_(&context) {}

  const TrialContext* context_;
  std::vector<Shape> shapes_;
  std::vector<TileModel> tiles_;
};

// No transfer held this one back in an OrderModel placement: it starts at its not_before or on a
// reservation.
inline constexpr std::size_t NO_BLOCKER = std::numeric_limits<std::size_t>::max();

// Transfers placed on the OrderModel that count as one builder search against the budget.
inline constexpr std::uint64_t MODEL_PLACEMENTS_PER_SEARCH = 256;

// An order's cost on the OrderModel: the modelled horizon, then the sum of every transfer's
// modelled end (so that an order which ends the same but frees its tiles earlier ranks better).
struct ModelCost {
  std::uint64_t horizon = 0;
  std::uint64_t ends = 0;
  friend auto operator<=>(const ModelCost&, const ModelCost&) = default;
};

// A model of every tile's outgoing port, incoming stream and reservations on which whole orders
// are placed from nothing, each transfer with the timing it has alone on the chip, at no builder
// search. The model does not see the data orderings, and it never decides an offset: the builder
// places every order a trial keeps.
class OrderModel {
 public:
  // Fails naming a transfer whose rows cannot be timed.
  static CompileResult<OrderModel> make(const TrialContext& context);

  // Places `order` from nothing as the builder appends: a transfer starts once its source's last
  // payload has been sent, once on each of its receivers the last mux source has ended (for its
  // own source) and the last payload has arrived (for its pointer control), once no reservation
  // meets its payload or a receive from its first control on, and once every tile it reserves
  // has finished. The cost, then end(i) and blockers(), describe the placement.
  ModelCost place(std::span<const std::size_t> order);

  // The same one transfer at a time: clear() empties the model, start(i) is the start transfer
  // i would take appended now (and `blocked_by`, when given, the transfer whose port held it
  // back, or NO_BLOCKER), and append(i) places it there and returns its modelled end.
  void clear();
  std::uint64_t start(std::size_t i, std::size_t* blocked_by = nullptr) const;
  std::uint64_t append(std::size_t i);

  // Which way time runs in place_filled: forward from 0, or backward from the horizon (a
  // transfer's cycles mirrored within its own lone horizon, every not_before ignored).
  enum class Time : std::uint8_t { Forward, Backward };
  // Places `order` from nothing, each transfer at the earliest start where every one of its
  // payloads, mux sources, reservations and tile tails fits in the gaps that the transfers placed
  // before it left on its tiles (with Time::Backward, the earliest in reversed time, so the latest
  // before the horizon). starts() and ends() then give every transfer's modelled cycles in that
  // time.
  ModelCost place_filled(std::span<const std::size_t> order, Time time);

  // Justification: places `order` with place_filled forward, then backward in the order of
  // their ends and forward again in the order of their backward starts, while that shortens the
  // forward pass, at most `most_passes` times there and back. Leaves `order` as the best forward
  // pass starts its transfers and, when `by_ports` is given, sets it to the order whose appending
  // gives every port the sequence of that pass (see order_by_ports); returns that pass's cost.
  // `placements` counts the transfers placed on the model.
  ModelCost justify(std::vector<std::size_t>& order, std::uint32_t most_passes,
                    std::uint64_t& placements, std::vector<std::size_t>* by_ports = nullptr);

  // Every transfer's modelled start and end in the order placed last.
  std::span<const std::uint64_t> starts() const { return start_; }
  std::span<const std::uint64_t> ends() const { return end_; }
  // Transfer i's lone horizon, which place_filled mirrors it within.
  std::uint32_t lone_horizon(std::size_t i) const { return lone_[i].horizon; }
  // Per transfer, the transfer whose port held it back in the order placed last, or NO_BLOCKER.
  std::span<const std::size_t> blockers() const { return blocker_; }

 private:
  // One transfer as the model sees it: its timing at offset 0 alone on the chip.
  struct Lone {
    std::uint32_t not_before = 0;
    std::uint32_t payload_start = 0;
    std::uint32_t payload_end = 0;
    std::uint32_t sender_horizon = 0;
    std::uint32_t horizon = 0;
    std::size_t first = 0;  // its first receiver in the flattened receiver lists
  };
  // One interval [start, end) of cycles on a tile, in placement time, and the transfer that
  // holds it (NO_BLOCKER in a union of several).
  struct Busy {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t by = NO_BLOCKER;
  };
  // The intervals place_filled keeps per tile: its payloads sent, its receives from pointer to
  // payload end, its mux sources (each list disjoint and sorted), its reservations (the same), and
  // the span of everything on it from a payload's start to its tail's end (sorted by start,
  // overlapping).
  struct TileBusy {
    std::vector<Busy> send, receive, source, reserved, spans;
  };

  const TrialContext* context_ = nullptr;
  std::vector<Lone> lone_;
  // Per receiver of every transfer (flattened), at offset 0: its first control, its mux source
  // interval, its pointer control, its payload start and end, and its horizon. A receive's
  // source follows the previous source's end on its tile, and its pointer the previous payload's
  // end.
  std::vector<std::uint32_t> receive_lead_, source_start_, source_end_, pointer_start_;
  std::vector<std::uint32_t> receive_start_, receive_end_, receive_horizon_;
  std::vector<std::uint64_t> send_free_, receive_free_, source_free_, reserved_end_, tile_horizon_;
  std::vector<std::uint64_t> start_, end_;
  std::vector<std::size_t> blocker_, send_last_, receive_last_;
  std::vector<TileBusy> busy_;
  // Sorts `order`, just placed by place_filled forward, so that appending it in the builder gives
  // every tile's outgoing port and incoming stream the sequence the pass gave it: a transfer comes
  // after the one before it on each of its ports, the earliest start first of those free to come.
  // Sorting by start alone does not: a receive that starts later than another may arrive sooner
  // (a near sender after a far one), and the builder appends every receive after the last.
  void order_by_ports(std::vector<std::size_t>& order);

  std::vector<std::size_t> at_, trying_;  // scratch room for justify()
};

}  // namespace vantor::exchange::detail
