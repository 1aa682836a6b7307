// A cheap model of every tile's outgoing port, incoming stream and reservations, which the
// model-driven trials rank transfers on. The model never decides an offset: the builder does.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace vantor::exchange::detail
