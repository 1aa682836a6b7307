// Host transfer planning: the split of a host transfer into page-bounded packet chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/host_packets.hpp"

namespace vantor::exchange {

// Host page size: no chunk crosses a multiple of it in host offsets.
inline constexpr std::uint32_t HOST_PAGE_BYTES = 4096;
// Largest chunk of a tile-to-host transfer (the 64 words of one SEND).
inline constexpr std::uint32_t TILE_TO_HOST_MAX_BYTES = 256;
// Largest chunk of a host-to-tile transfer (the largest Long packet).
inline constexpr std::uint32_t HOST_TO_TILE_MAX_BYTES = 1024;

// One packet of a planned host transfer, with the header built for it.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;
  friend constexpr bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// Builds the header of one chunk from (tile_address, host_offset, bytes).
using HostPacketBuilder = std::function<Result<HostPacketHeader>(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes)>;

// The chunks of a read of `bytes` from `host_offset` into `tile_address` of the exchange window;
// HostPacket on a zero or misaligned size, offset or address, or a chunk its header rejects.
Result<std::vector<HostTransferChunk>> plan_host_to_tile(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes);
// The chunks of a write of `bytes` from `tile_address` to `host_offset`, at most 256 bytes each;
// HostPacket on a zero or misaligned size, offset or address, a bad tile or an address overflow.
Result<std::vector<HostTransferChunk>> plan_tile_to_host(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes);
// The shared chunking loop; returns the first error of `packet`, or HostPacket when an end
// address passes 0xffffffff, `long_max_bytes` is below 64 or `packet` is empty.
Result<std::vector<HostTransferChunk>> plan_host_transfer(std::uint32_t tile_address,
                                                          std::uint32_t host_offset,
                                                          std::uint32_t bytes,
                                                          std::uint32_t long_max_bytes,
                                                          const HostPacketBuilder& packet);

// `HostTransferChunk { tile_address: 0x50000, host_offset: 0x40, bytes: 64, header: ... }`.
std::string to_string(const HostTransferChunk& chunk);
// Writes the debug form of `chunk`.
std::ostream& operator<<(std::ostream& out, const HostTransferChunk& chunk);

}  // namespace vantor::exchange
