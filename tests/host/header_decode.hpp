// Reads a host packet header back into its fields, through the same layout the builders use.
#pragma once

#include <cstdint>

#include "vantor/exchange/host_packets.hpp"

namespace vantor::exchange::testing {

struct DecodedHostHeader {
  bool host_to_tile = false;
  HostPacketSize size = HostPacketSize::Short;
  std::uint32_t tile = 0;  // bits 0..10 only for a host-to-tile header (bit 11 is a stream end)
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t tile_address = 0;  // host-to-tile only
};

inline DecodedHostHeader decode_host_header(const HostPacketHeader& header) {
  namespace hdr = layout::host_header;
  DecodedHostHeader d;
  d.host_to_tile = hdr::request.get(header.word0) == 1;
  d.size = hdr::size_class.get(header.word0) == 1 ? HostPacketSize::Long : HostPacketSize::Short;
  d.tile = d.host_to_tile ? hdr::tile_low_bits.get(header.word0) : hdr::tile.get(header.word0);
  const std::uint32_t shift = hdr::unit_shift(d.size);
  d.host_offset = hdr::host_address.get(header.word1) << shift;
  std::uint32_t units = hdr::length.get(header.word1);
  if (units == 0 && d.size == HostPacketSize::Long) {
    units = 16;
  }
  d.bytes = units << shift;
  if (d.host_to_tile) {
    d.tile_address = hdr::EXCHANGE_WINDOW_BASE +
                     hdr::exchange_address.get(header.word0) * hdr::EXCHANGE_SLOT_BYTES;
  }
  return d;
}

}  // namespace vantor::exchange::testing
