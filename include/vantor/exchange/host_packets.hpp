// Host packet headers: their bit layout, size classes and the three header builders.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

// The two size classes of a host packet payload.
enum class HostPacketSize : std::uint8_t {
  Short = 0,  // 4 to 60 bytes, in 4-byte units
  Long = 1,   // 64 to 1024 bytes, in 64-byte units
};

// The two-word header that opens every packet a tile puts on the host link.
struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  friend constexpr bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

}  // namespace vantor::exchange

namespace vantor::exchange::layout::host_header {

// word0 (tile-to-host):
//   1 (31) | 0 (30) | Long (29) | 0 (28) | 0 (27) | tile (15..26) | 0 (0..14)
// word0 (host-to-tile read request, zero-byte read):
//   1 (31) | 1 (30) | Long (29) | 0 (28) | stream end (26..27, ORed with tile bit 11)
//   | tile bits 0..10 (15..25) | 0 (10..14) | 1 (9) | exchange address (0..8)
// word1: tile bit 0 (31) | host address in class units (4..30) | length in class units (0..3)
inline constexpr Field marker{31, 1}, request{30, 1}, size_class{29, 1}, stream_end{26, 2};
inline constexpr Field tile{15, 12}, tile_low_bits{15, 11};
inline constexpr Field exchange_window{9, 1}, exchange_address{0, 9};
// The tile number as host_route_word0 places it: shifted to bit 15, whatever its size.
inline constexpr Field route_word0{15, 16};
inline constexpr Field tile_parity{31, 1}, host_address{4, 27}, length{0, 4};
// Host address and length together: the part of word1 that a class encodes.
inline constexpr Field address_length{0, 31};

// Host-to-tile data lands in this window of tile memory, in 32-byte slots.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_END = 0x54000;
inline constexpr std::uint32_t EXCHANGE_SLOT_BYTES = 32;

// Bytes per unit of the host address and length fields of each class.
constexpr std::uint32_t unit_shift(HostPacketSize size) {
  return size == HostPacketSize::Long ? 6 : 2;
}

// The fixed bits of a tile-to-host word0.
constexpr std::uint32_t tile_to_host_pattern(HostPacketSize size) {
  return marker.place(1) | size_class.place(static_cast<std::uint32_t>(size));
}
// The fixed bits of a host-to-tile word0 as built: both stream-end bits set.
constexpr std::uint32_t host_to_tile_pattern(HostPacketSize size) {
  return marker.place(1) | request.place(1) | size_class.place(static_cast<std::uint32_t>(size)) |
         stream_end.place(3) | exchange_window.place(1);
}

static_assert(tile_to_host_pattern(HostPacketSize::Short) == 0x80000000);
static_assert(tile_to_host_pattern(HostPacketSize::Long) == 0xa0000000);
static_assert(host_to_tile_pattern(HostPacketSize::Short) == 0xcc000200);
static_assert(host_to_tile_pattern(HostPacketSize::Long) == 0xec000200);
static_assert(covers(0x18007fff, {marker, request, size_class, tile}));
static_assert(covers(0x10007c00, {marker, request, size_class, stream_end, tile_low_bits,
                                  exchange_window, exchange_address}));
static_assert(covers(0, {tile_parity, host_address, length}));
static_assert(address_length.mask() == (host_address.mask() | length.mask()));

}  // namespace vantor::exchange::layout::host_header

namespace vantor::exchange {

// The stream-end bits of a host-to-tile word0; cleared in every header of a stream but the last.
inline constexpr std::uint32_t HOST_TO_TILE_STREAM_END_BITS =
    layout::host_header::stream_end.mask();
static_assert(HOST_TO_TILE_STREAM_END_BITS == 0x0c000000);

// Nothing, or HostPacket when `physical_tile` is above 4095.
Result<void> validate_host_tile(std::uint16_t physical_tile);
// The size class that carries `bytes` from `host_offset`; HostPacket when neither class fits
// (size or offset misaligned, zero, 61 to 63 bytes, above 1024 bytes).
Result<HostPacketSize> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes);
// The tile field of word0: the tile number shifted left by 15 (never fails).
std::uint32_t host_route_word0(std::uint16_t physical_tile);
// The tile field of word1: the tile's lowest bit in bit 31 (never fails).
std::uint32_t host_route_word1(std::uint16_t physical_tile);
// Bits 30..0 of word1 (host address and length in class units); HostPacket when `bytes` and
// `host_offset` do not form a packet of class `size` or the host address does not fit.
Result<std::uint32_t> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                          HostPacketSize size);
// The header of a write of `bytes` into host memory at `host_offset`; HostPacket on a tile above
// 4095 or a size or offset that fits no class.
Result<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile, std::uint32_t host_offset,
                                             std::uint32_t bytes);
// The header of a read of `bytes` from `host_offset` into the exchange window at `tile_address`;
// HostPacket on a bad tile, an address outside the window or off its 32-byte grid, or a bad size.
Result<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                             std::uint32_t tile_address, std::uint32_t host_offset,
                                             std::uint32_t bytes);
// A host-to-tile read of zero bytes naming `dummy_tile_address`; HostPacket on a bad tile or an
// address outside the exchange window or off its 32-byte grid.
Result<HostPacketHeader> zero_byte_read_packet(std::uint16_t physical_tile,
                                               std::uint32_t dummy_tile_address);

// `Short` or `Long`.
std::string_view to_string(HostPacketSize size);
// `HostPacketHeader { word0: 0xa0000000, word1: 0x00000011 }`.
std::string to_string(const HostPacketHeader& header);
// Writes the name of `size`.
std::ostream& operator<<(std::ostream& out, HostPacketSize size);
// Writes the debug form of `header`.
std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header);

}  // namespace vantor::exchange
