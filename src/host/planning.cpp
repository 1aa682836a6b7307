// The split of a host transfer into packet chunks that never cross a host page.
#include <algorithm>
#include <limits>
#include <ostream>

#include "vantor/exchange/host_planning.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace {

// Cuts one contiguous transfer between tile and host memory into chunks, taken greedily from the
// front, and pairs each with the header that a packet builder returns for it. The two
// direction-specific entry points validate their arguments, then call plan_host_transfer with
// their own size limit and a builder bound to the tile. Chunks come out in ascending address order
// and cover the range without gaps. The first builder error is returned as it is, and the chunks
// gathered so far are dropped.
constexpr std::uint32_t LONG_UNIT_BYTES = 64;
constexpr std::uint32_t SHORT_MAX_BYTES = 60;
// The Short step that walks an offset off the 64-byte grid towards alignment.
constexpr std::uint32_t SHORT_STEP_BYTES = 32;
constexpr std::uint64_t ADDRESS_LIMIT = std::numeric_limits<std::uint32_t>::max();

// True when a transfer of `bytes` from `start` ends past the last byte address.
constexpr bool end_overflows(std::uint32_t start, std::uint32_t bytes) {
  // Widening `start` keeps the carry that a 32-bit sum would lose: 0xffffff00 + 0xfc gives
  // 0xfffffffc and passes, while 0xffffff00 + 0x100 gives 0x100000000 and counts as overflow.
  return std::uint64_t{start} + bytes > ADDRESS_LIMIT;
}

// The checks both entry points share: size and host offset nonzero and word-aligned, the
// tile address on `tile_alignment`, and neither memory's end address past 0xffffffff.
bool valid_transfer(std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
                    std::uint32_t tile_alignment) {
  return bytes != 0 && bytes % 4 == 0 && tile_address % tile_alignment == 0 &&
         host_offset % 4 == 0 && !end_overflows(tile_address, bytes) &&
         !end_overflows(host_offset, bytes);
}

}  // namespace

// Takes the addresses by value and uses them as cursors. Alignment is left to the callers, and
// zero bytes succeed with an empty list. For example, 200 bytes at offset 0x20, well inside a page
// and with a maximum of at least 128, give 32 bytes to reach 0x40, then 128, then a tail of 40.
Result<std::vector<HostTransferChunk>> plan_host_transfer(std::uint32_t tile_address,
                                                          std::uint32_t host_offset,
                                                          std::uint32_t bytes,
                                                          std::uint32_t long_max_bytes,
                                                          const HostPacketBuilder& packet) {
  // A maximum below one Long unit would round every Long chunk down to nothing.
  if (long_max_bytes < LONG_UNIT_BYTES || !packet) {
    return fail(ExchangeError::HostPacket());
  }
  std::vector<HostTransferChunk> chunks;
  // Every branch below yields a count from 1 to `available`, so the loop ends and the subtraction
  // from `bytes` cannot wrap.
  while (bytes != 0) {
    // The distance to the next page boundary; on a boundary it is a whole page, never zero.
    const std::uint32_t page_bytes = HOST_PAGE_BYTES - host_offset % HOST_PAGE_BYTES;
    const std::uint32_t available = std::min(bytes, page_bytes);
    std::uint32_t count = 0;
    if (host_offset % LONG_UNIT_BYTES == 0 && available >= LONG_UNIT_BYTES) {
      // Rounding down to whole units keeps the next offset on the 64-byte grid: 200 available
      // bytes under a larger maximum give 192 and leave 8 for a Short chunk.
      count = std::min(available, long_max_bytes) / LONG_UNIT_BYTES * LONG_UNIT_BYTES;
    } else if (available <= SHORT_MAX_BYTES) {
      count = available;
    } else {
      // Reached with more than 60 bytes available, so 32 always fit. An offset 32 past a grid line
      // lands on the grid after this one step.
      count = SHORT_STEP_BYTES;
    }
    const auto header = packet(tile_address, host_offset, count);
    if (!header) {
      return fail(header.error());
    }
    chunks.push_back({tile_address, host_offset, count, *header});
    // Checked before the cursors move, because the 32-bit additions would wrap silently. The entry
    // points have already ruled this out for the whole range, so it matters for direct callers.
    if (end_overflows(tile_address, count) || end_overflows(host_offset, count)) {
      return fail(ExchangeError::HostPacket());
    }
    tile_address += count;
    host_offset += count;
    bytes -= count;
  }
  return chunks;
}

Result<std::vector<HostTransferChunk>> plan_host_to_tile(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  // Here the tile address must be a multiple of 32, against 4 in the other direction.
  if (!valid_transfer(tile_address, host_offset, bytes, 32)) {
    return fail(ExchangeError::HostPacket());
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, HOST_TO_TILE_MAX_BYTES,
      [physical_tile](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
                      std::uint32_t chunk_bytes) {
        return host_to_tile_packet(physical_tile, chunk_tile_address, chunk_host_offset,
                                   chunk_bytes);
      });
}

Result<std::vector<HostTransferChunk>> plan_tile_to_host(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  if (!valid_transfer(tile_address, host_offset, bytes, 4)) {
    return fail(ExchangeError::HostPacket());
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, TILE_TO_HOST_MAX_BYTES,
      [physical_tile](std::uint32_t, std::uint32_t chunk_host_offset, std::uint32_t chunk_bytes) {
        // The header is built without the tile address, which stays in the chunk;
        // tile_to_host_target_instructions sends the payload from there.
        return tile_to_host_packet(physical_tile, chunk_host_offset, chunk_bytes);
      });
}

std::string to_string(const HostTransferChunk& chunk) {
  return "HostTransferChunk { tile_address: " + detail::hex_value(chunk.tile_address) +
         ", host_offset: " + detail::hex_value(chunk.host_offset) +
         ", bytes: " + std::to_string(chunk.bytes) + ", header: " + to_string(chunk.header) + " }";
}

std::ostream& operator<<(std::ostream& out, const HostTransferChunk& chunk) {
  return out << to_string(chunk);
}

}  // namespace vantor::exchange
