// Memory checks of transfer buffers: inside tile memory, and receive buffers kept apart.
#include "vantor/exchange/transfer_checks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "words/debug_text.hpp"
namespace vantor::exchange {

using detail::hex_value;

namespace {

std::uint64_t buffer_bytes(const Transfer& transfer) {
  return std::uint64_t{transfer.words} * transfer_item_bytes(transfer);
}

std::string describe(const TransferBuffer& buffer) {
  std::string out = buffer.receiver
                        ? "receive buffer of receivers[" + std::to_string(*buffer.receiver) +
                              "] (tile " + std::to_string(buffer.tile) + ")"
                        : "source buffer (tile " + std::to_string(buffer.tile) + ")";
  return out + " " + hex_value(buffer.start) + ".." + hex_value(buffer.end);
}

}  // namespace

std::uint32_t transfer_item_bytes(const Transfer& transfer) {
  return transfer.kind == TransferKind::Paired ? 8 : 4;
}

std::optional<TransferBufferProblem> check_transfer_memory(const Transfer& transfer,
                                                           std::size_t index) {
  const std::uint64_t bytes = buffer_bytes(transfer);
  auto past_end = [&](std::optional<std::size_t> receiver, std::uint16_t tile,
                      std::uint32_t address) -> std::optional<TransferBufferProblem> {
    const std::uint64_t end = std::uint64_t{address} + bytes;
    if (end <= TILE_MEMORY_BYTES) {
      return std::nullopt;
    }
    return TransferBufferProblem{TransferBufferProblem::Kind::PastMemoryEnd,
                                 {index, receiver, tile, address, end},
                                 std::nullopt};
  };
  if (auto problem = past_end(std::nullopt, transfer.source, transfer.source_address)) {
    return problem;
  }
  const std::size_t count = std::min(transfer.receivers.size(), transfer.receiver_addresses.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto problem = past_end(i, transfer.receivers[i], transfer.receiver_addresses[i])) {
      return problem;
    }
  }
  return std::nullopt;
}

std::optional<TransferBufferProblem> check_transfer_buffers(std::span<const Transfer> transfers) {
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    if (auto problem = check_transfer_memory(transfers[t], t)) {
      return problem;
    }
  }
  // The receive buffers taken so far, by tile and start; they never overlap one another (the
  // first overlap ends the check), so a new buffer can only meet the last one starting before
  // its end.
  std::map<std::pair<std::uint16_t, std::uint64_t>, TransferBuffer> taken;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const Transfer& transfer = transfers[t];
    const std::uint64_t bytes = buffer_bytes(transfer);
    const std::size_t count =
        std::min(transfer.receivers.size(), transfer.receiver_addresses.size());
    for (std::size_t i = 0; bytes != 0 && i < count; ++i) {
      const TransferBuffer buffer{t, i, transfer.receivers[i], transfer.receiver_addresses[i],
                                  transfer.receiver_addresses[i] + bytes};
      auto next = taken.lower_bound({buffer.tile, buffer.end});
      if (next != taken.begin()) {
        const TransferBuffer& before = std::prev(next)->second;
        if (before.tile == buffer.tile && before.end > buffer.start) {
          return TransferBufferProblem{TransferBufferProblem::Kind::OverlappingReceive, buffer,
                                       before};
        }
      }
      taken.emplace(std::pair{buffer.tile, buffer.start}, buffer);
    }
  }
  return std::nullopt;
}

std::string to_string(const TransferBufferProblem& problem) {
  if (problem.kind == TransferBufferProblem::Kind::PastMemoryEnd) {
    return describe(problem.buffer) + " runs past the end of tile memory (" +
           hex_value(TILE_MEMORY_BYTES) + ")";
  }
  std::string out = describe(problem.buffer) + " overlaps the ";
  if (problem.other) {
    out +=
        describe(*problem.other) + " of transfers[" + std::to_string(problem.other->transfer) + "]";
  }
  return out;
}

ScheduleReason schedule_reason(const TransferBufferProblem& problem) {
  return problem.kind == TransferBufferProblem::Kind::PastMemoryEnd
             ? ScheduleReason::BufferPastTheEndOfTileMemory
             : ScheduleReason::OverlappingReceiveBuffers;
}

}  // namespace vantor::exchange
