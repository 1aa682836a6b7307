// Host packet header builders.
#include <ostream>

#include "vantor/exchange/host_packets.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace hdr = layout::host_header;

namespace {

// Highest physical tile number a packet may name, itself included: 4095 passes validate_host_tile
// and 4096 fails.
constexpr std::uint16_t MAX_HOST_TILE = 4095;

// True when `bytes` from `host_offset` is a payload of class `size`.
constexpr bool fits_class(std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size) {
  // The two classes share no length, so a payload fits at most one. Zero bytes fit neither, nor do
  // 68 bytes, and 64 bytes at offset 4 fail because a Long payload needs a 64-byte aligned offset.
  if (size == HostPacketSize::Short) {
    return bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0;
  }
  return bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0;
}

// The exchange address (32-byte slot) of a tile byte address in the exchange window.
Result<std::uint32_t> exchange_address(std::uint32_t tile_address) {
  // The lower bound keeps the subtraction below from wrapping, and the window end is exclusive. An
  // accepted address 64 bytes above the base becomes slot 2.
  if (tile_address < hdr::EXCHANGE_WINDOW_BASE || tile_address % hdr::EXCHANGE_SLOT_BYTES != 0 ||
      tile_address >= hdr::EXCHANGE_WINDOW_END) {
    return fail(ExchangeError::HostPacket());
  }
  return (tile_address - hdr::EXCHANGE_WINDOW_BASE) / hdr::EXCHANGE_SLOT_BYTES;
}

// Proves at compile time that the highest slot fits its header field, so the builders can place
// any slot from exchange_address without checking it again.
static_assert(hdr::exchange_address.fits(
    (hdr::EXCHANGE_WINDOW_END - hdr::EXCHANGE_WINDOW_BASE) / hdr::EXCHANGE_SLOT_BYTES - 1));

}  // namespace

// The route word functions do no range check of their own, so the packet builders call this before
// using them.
Result<void> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > MAX_HOST_TILE) {
    return fail(ExchangeError::HostPacket());
  }
  return {};
}

// Derives the class from length and offset together, so callers never choose one. The order of the
// two tests does not matter, as no payload passes both.
Result<HostPacketSize> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) {
  if (fits_class(host_offset, bytes, HostPacketSize::Short)) {
    return HostPacketSize::Short;
  }
  if (fits_class(host_offset, bytes, HostPacketSize::Long)) {
    return HostPacketSize::Long;
  }
  return fail(ExchangeError::HostPacket());
}

// Expects a tile that validate_host_tile has accepted. The result covers only the routing part of
// word 0; the builders OR the packet pattern, and for tile addresses the slot, into it.
std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  return hdr::route_word0.place(physical_tile);
}

// Also expects a validated tile. The builders combine this with the address/length field, which
// shares word 1.
std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return hdr::tile_parity.place(physical_tile);
}

// Scales offset and length to the units of the class before packing them. A Long payload of 128
// bytes at offset 0x1000 has 64-byte units, giving length 2 and address 0x40.
Result<std::uint32_t> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                          HostPacketSize size) {
  // A size or offset outside the class would spill into the neighbouring field or be truncated.
  if (!fits_class(host_offset, bytes, size)) {
    return fail(ExchangeError::HostPacket());
  }
  const std::uint32_t shift = hdr::unit_shift(size);
  const std::uint32_t units = bytes >> shift;
  // 1024 bytes (16 Long units) is written as length 0.
  const std::uint32_t length = hdr::length.fits(units) ? units : 0;
  const std::uint32_t address = host_offset >> shift;
  // An offset too large for the field is refused, since placing it could not represent the
  // requested host address.
  if (!hdr::host_address.fits(address)) {
    return fail(ExchangeError::HostPacket());
  }
  return hdr::host_address.place(address) | hdr::length.place(length);
}

namespace {

// The class and the address/length field of a payload that a packet of `physical_tile` carries.
struct HostPayload {
  // Kept beside the packed field because the caller still needs the class to pick the word 0
  // pattern.
  HostPacketSize size;
  std::uint32_t address_length;
};

// Fails with HostPacket when the tile, the class or the address/length does not fit a header.
Result<HostPayload> host_payload(std::uint16_t physical_tile, std::uint32_t host_offset,
                                 std::uint32_t bytes) {
  // The tile is checked first, on behalf of the route words the callers build afterwards.
  if (auto ok = validate_host_tile(physical_tile); !ok) {
    return fail(ok.error());
  }
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) {
    return fail(size.error());
  }
  // The class was derived from these same values, so only a host address too large for its field
  // can still fail here.
  const auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length) {
    return fail(address_length.error());
  }
  return HostPayload{*size, *address_length};
}

}  // namespace

// Word 0 combines the pattern for the class with the route, and word 1 the route's second part
// with the host address and length. No tile memory address is taken, so none is encoded.
Result<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile, std::uint32_t host_offset,
                                             std::uint32_t bytes) {
  const auto payload = host_payload(physical_tile, host_offset, bytes);
  if (!payload) {
    return fail(payload.error());
  }
  return HostPacketHeader{
      hdr::tile_to_host_pattern(payload->size) | host_route_word0(physical_tile),
      host_route_word1(physical_tile) | payload->address_length};
}

// Differs from the opposite direction in that word 0 also carries the destination slot. The tile
// address must therefore lie in the exchange window on a slot boundary, or no header is returned.
Result<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                             std::uint32_t tile_address, std::uint32_t host_offset,
                                             std::uint32_t bytes) {
  const auto payload = host_payload(physical_tile, host_offset, bytes);
  if (!payload) {
    return fail(payload.error());
  }
  const auto slot = exchange_address(tile_address);
  if (!slot) {
    return fail(slot.error());
  }
  return HostPacketHeader{hdr::host_to_tile_pattern(payload->size) |
                              host_route_word0(physical_tile) | hdr::exchange_address.place(*slot),
                          host_route_word1(physical_tile) | payload->address_length};
}

// Cannot go through host_payload, because zero bytes belong to no class; it validates the tile
// itself instead. It uses the Short host-to-tile pattern and adds no address/length bits to word
// 1. In the Long class, length 0 would stand for 1024 bytes. The dummy address must still be a
// valid slot.
Result<HostPacketHeader> zero_byte_read_packet(std::uint16_t physical_tile,
                                               std::uint32_t dummy_tile_address) {
  if (auto ok = validate_host_tile(physical_tile); !ok) {
    return fail(ok.error());
  }
  const auto slot = exchange_address(dummy_tile_address);
  if (!slot) {
    return fail(slot.error());
  }
  return HostPacketHeader{hdr::host_to_tile_pattern(HostPacketSize::Short) |
                              host_route_word0(physical_tile) | hdr::exchange_address.place(*slot),
                          host_route_word1(physical_tile)};
}

// Any value other than Short prints as "Long".
std::string_view to_string(HostPacketSize size) {
  return size == HostPacketSize::Short ? "Short" : "Long";
}

// Shows both words as raw hex, without decoding their fields.
std::string to_string(const HostPacketHeader& header) {
  return "HostPacketHeader { word0: " + detail::hex_word(header.word0) +
         ", word1: " + detail::hex_word(header.word1) + " }";
}

std::ostream& operator<<(std::ostream& out, HostPacketSize size) {
  return out << to_string(size);
}
std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header) {
  return out << to_string(header);
}

}  // namespace vantor::exchange
