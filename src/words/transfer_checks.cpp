// Memory checks of transfer buffers: inside tile memory, and receive buffers kept apart.
#include "vantor/exchange/transfer_checks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "words/buffer_overlap.hpp"
#include "words/debug_text.hpp"
namespace vantor::exchange {

using detail::hex_value;

namespace {

std::uint64_t buffer_bytes(const TransferView& transfer) {
  return std::uint64_t{transfer.words} * transfer_item_bytes(transfer);
}

std::string describe(const TransferBuffer& buffer) {
  std::string out = buffer.receiver
                        ? "receive buffer of receivers[" + std::to_string(*buffer.receiver) +
                              "] (tile " + std::to_string(buffer.tile) + ")"
                        : "source buffer (tile " + std::to_string(buffer.tile) + ")";
  return out + " " + hex_value(buffer.start) + ".." + hex_value(buffer.end);
}

// Counts the receive buffers of `t` on their tiles: counts[tile + 1] for each (grown as needed).
void count_receive_buffers(const TransferView& t, std::vector<std::size_t>& counts) {
  const std::size_t count =
      buffer_bytes(t) == 0 ? 0 : std::min(t.receivers.size(), t.receiver_addresses.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (t.receivers[i] + 2u > counts.size()) {
      counts.resize(t.receivers[i] + 2u, 0);
    }
    ++counts[t.receivers[i] + 1u];
  }
}

// Whether any two receive buffers on one tile overlap, given their count per tile
// (count_receive_buffers of every transfer).
template <class Transfers>
bool any_receive_overlap(const Transfers& transfers, std::vector<std::size_t> first) {
  if (first.empty()) {
    return false;
  }
  // From counts to where each tile's buffers begin among all of them.
  for (std::size_t tile = 1; tile < first.size(); ++tile) {
    first[tile] += first[tile - 1];
  }
  // (start, end) of every receive buffer, by tile.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buffers(first.back());
  std::vector<std::size_t> next(first.begin(), first.end() - 1);
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const TransferView t = transfers[k];
    const std::uint64_t bytes = buffer_bytes(t);
    const std::size_t count = std::min(t.receivers.size(), t.receiver_addresses.size());
    for (std::size_t i = 0; bytes != 0 && i < count; ++i) {
      const std::uint64_t start = t.receiver_addresses[i];
      buffers[next[t.receivers[i]]++] = {start, start + bytes};
    }
  }
  for (std::size_t tile = 0; tile + 1 < first.size(); ++tile) {
    if (detail::receive_buffers_overlap(
            std::span(buffers).subspan(first[tile], first[tile + 1] - first[tile]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t transfer_item_bytes(const TransferView& transfer) {
  return transfer.kind == TransferKind::Paired ? 8 : 4;
}

std::optional<TransferBufferProblem> check_transfer_memory(const TransferView& transfer,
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

namespace {

// The buffer check of check_transfer_buffers over either form of a phase's transfers.
template <class Transfers>
std::optional<TransferBufferProblem> check_buffers_of(const Transfers& transfers) {
  // The receive buffers are counted per tile on the way, for the overlap check.
  std::vector<std::size_t> receive_buffers;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    if (auto problem = check_transfer_memory(transfers[t], t)) {
      return problem;
    }
    count_receive_buffers(transfers[t], receive_buffers);
  }
  if (!any_receive_overlap(transfers, std::move(receive_buffers))) {
    return std::nullopt;
  }
  // Some buffers overlap: the first that meets one before it (in the order of the transfers and
  // their receivers) is named, with the one it meets. The receive buffers taken so far, by tile
  // and start, never overlap one another (the first overlap ends the check), so a new buffer
  // can only meet the last one starting before its end.
  std::map<std::pair<std::uint16_t, std::uint64_t>, TransferBuffer> taken;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const TransferView& transfer = transfers[t];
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

}  // namespace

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

std::optional<TransferBufferProblem> check_transfer_buffers(std::span<const Transfer> transfers) {
  return check_buffers_of(transfers);
}

std::optional<TransferBufferProblem> check_transfer_buffers(const TransferTable& transfers) {
  return check_buffers_of(transfers);
}

}  // namespace vantor::exchange
