// Guards the bit layout of host packet headers: a wrong bit sends data to the wrong tile or
// host address.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "header_decode.hpp"
#include "vantor/exchange/host_packets.hpp"

namespace vantor::exchange {
namespace {

// One golden row. The builder call is held as a function, so it runs inside the test loop. The
// expected side is a whole Result, so the same comparison covers both a header and a refusal.
struct HeaderRow {
  std::string name;
  std::function<Result<HostPacketHeader>()> build;
  Result<HostPacketHeader> expected;
};

// Rows that must be refused all share this value. They fail when a builder returns a header and
// also when it returns a different error.
const Result<HostPacketHeader> rejected = fail(ExchangeError::HostPacket());

// The tile goes into word0 shifted left by 15, and its lowest bit again into bit 31 of word1. The
// rest of word1 is the host offset in units, shifted left by 4, plus the unit count; a unit is 64
// bytes for Long and 4 for Short. So 60 bytes at 0x40 are 15 units at unit 16, giving 0x10f. A
// read also carries its slot: 0x50000 is 0x200 and each 32 bytes add one, so 0x50120 gives 0x209.
TEST(HostPackets, HeaderGoldenRows) {
  const std::vector<HeaderRow> rows = {
      {"long write, one unit", [] { return tile_to_host_packet(0, 64, 64); },
       HostPacketHeader{0xa0000000, 0x00000011}},
      {"odd tile sets both tile bits", [] { return tile_to_host_packet(1409, 64, 64); },
       HostPacketHeader{0xa2c08000, 0x80000011}},
      {"short write", [] { return tile_to_host_packet(0, 4, 4); },
       HostPacketHeader{0x80000000, 0x00000011}},
      {"1024 bytes as length 0", [] { return tile_to_host_packet(0, 0x400, 1024); },
       HostPacketHeader{0xa0000000, 0x00000100}},
      {"short 60 bytes", [] { return tile_to_host_packet(3, 0x40, 60); },
       HostPacketHeader{0x80018000, 0x8000010f}},
      {"read, exchange address 9", [] { return host_to_tile_packet(0, 0x50120, 64, 64); },
       HostPacketHeader{0xec000209, 0x00000011}},
      {"read, tile 2", [] { return host_to_tile_packet(2, 0x50120, 64, 64); },
       HostPacketHeader{0xec010209, 0x00000011}},
      {"short read", [] { return host_to_tile_packet(0, 0x50180, 0x1000, 4); },
       HostPacketHeader{0xcc00020c, 0x00004001}},
      {"zero-byte read", [] { return zero_byte_read_packet(2, 0x50180); },
       HostPacketHeader{0xcc01020c, 0x00000000}},
      {"zero-byte read, odd tile", [] { return zero_byte_read_packet(1409, 0x50000); },
       HostPacketHeader{0xcec08200, 0x80000000}},
      {"short at the top of its reach", [] { return tile_to_host_packet(0, 0x1ffffffc, 4); },
       HostPacketHeader{0x80000000, 0x7ffffff1}},
      {"short past its reach", [] { return tile_to_host_packet(0, 0x20000000, 4); }, rejected},
      {"long at the top of host memory", [] { return tile_to_host_packet(0, 0xffffffc0, 64); },
       HostPacketHeader{0xa0000000, 0x3ffffff1}},
      {"tile 4095 write", [] { return tile_to_host_packet(4095, 0, 4); },
       HostPacketHeader{0x87ff8000, 0x80000001}},
      {"tile 2048 read ORs into a stream-end bit",
       [] { return host_to_tile_packet(2048, 0x53fe0, 0, 1024); },
       HostPacketHeader{0xec0003ff, 0x00000000}},
      {"last slot of the window", [] { return host_to_tile_packet(0, 0x53fe0, 0, 4); },
       HostPacketHeader{0xcc0003ff, 0x00000001}},
      {"offset off the word grid", [] { return tile_to_host_packet(0, 2, 4); }, rejected},
      {"zero bytes", [] { return tile_to_host_packet(0, 0, 0); }, rejected},
      {"above 1024 bytes", [] { return tile_to_host_packet(0, 0, 1028); }, rejected},
      {"61 bytes", [] { return tile_to_host_packet(0, 0, 61); }, rejected},
      {"62 bytes", [] { return tile_to_host_packet(0, 0, 62); }, rejected},
      {"96 bytes fit no class", [] { return tile_to_host_packet(0, 64, 96); }, rejected},
      {"long at a short offset", [] { return tile_to_host_packet(0, 32, 64); }, rejected},
      {"tile 4096 write", [] { return tile_to_host_packet(0x1000, 0, 4); }, rejected},
      {"tile 4096 read", [] { return host_to_tile_packet(0x1000, 0x50000, 0, 4); }, rejected},
      {"tile 4096 zero-byte read", [] { return zero_byte_read_packet(0x1000, 0x50000); }, rejected},
      {"read off the 32-byte grid", [] { return host_to_tile_packet(0, 0x50124, 0x40, 64); },
       rejected},
      {"read past the window", [] { return host_to_tile_packet(0, 0x54000, 0x40, 64); }, rejected},
      {"read below the window", [] { return host_to_tile_packet(0, 0x4ffe0, 0x40, 64); }, rejected},
      {"read with a bad size", [] { return host_to_tile_packet(0, 0x50000, 0, 0); }, rejected},
      {"zero-byte read off the grid", [] { return zero_byte_read_packet(0, 0x50184); }, rejected},
      {"zero-byte read past the window", [] { return zero_byte_read_packet(0, 0x54000); },
       rejected},
  };
  for (const auto& row : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
    EXPECT_EQ(row.build(), row.expected) << row.name;
  }
}

// The class follows from offset and size together. Short takes 4 to 60 bytes in steps of 4; Long
// takes multiples of 64 up to 1024 and also needs an offset on the 64-byte grid.
TEST(HostPackets, SizeClassesAndTileFields) {
  using enum HostPacketSize;
  EXPECT_EQ(host_packet_size(0, 4), Short);
  EXPECT_EQ(host_packet_size(4, 60), Short);
  EXPECT_EQ(host_packet_size(0, 64), Long);
  EXPECT_EQ(host_packet_size(64, 1024), Long);
  EXPECT_EQ(host_packet_size(0, 128), Long);
  // 64 bytes are too many for Short, and offset 4 is off the grid of Long, so neither class fits.
  EXPECT_EQ(host_packet_size(4, 64), fail(ExchangeError::HostPacket()));
  EXPECT_EQ(host_packet_size(0, 1088), fail(ExchangeError::HostPacket()));
  EXPECT_EQ(host_packet_size(0, 63), fail(ExchangeError::HostPacket()));

  // 1409 is 0x581, which shifted left by 15 is 0x02c08000. It is odd, so word1 gets bit 31 too,
  // while the even 4094 leaves word1 at 0.
  EXPECT_EQ(host_route_word0(1409), 0x02c08000u);
  EXPECT_EQ(host_route_word1(1409), 0x80000000u);
  EXPECT_EQ(host_route_word0(4095), 0x07ff8000u);
  EXPECT_EQ(host_route_word1(4094), 0u);
  // Never fails: larger numbers keep shifting left by 15.
  EXPECT_EQ(host_route_word0(0xffff), 0x7fff8000u);
  // The route words accept every number, so the tile range has to be checked separately. 4095 is
  // the last tile whose bits stay within the twelve from bit 15 to bit 26.
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  EXPECT_EQ(validate_host_tile(4096), fail(ExchangeError::HostPacket()));
}

// The address-length field alone must never let a size or offset spill into the other field.
TEST(HostPackets, AddressLengthRejectsValuesOutsideTheClass) {
  using enum HostPacketSize;
  EXPECT_EQ(host_address_length(64, 64, Long), 0x11u);
  EXPECT_EQ(host_address_length(4, 4, Short), 0x11u);
  // 1024 bytes are 16 units, one more than four length bits can hold, so the length is written as
  // 0. Only the offset shows: unit 16 shifted left by 4 is 0x100.
  EXPECT_EQ(host_address_length(0x400, 1024, Long), 0x100u);
  EXPECT_EQ(host_address_length(0xffffffc0, 64, Long), 0x3ffffff1u);
  const auto rejected_value = fail(ExchangeError::HostPacket());
  // Offset unit 0x8000000 shifted left by 4 would land on bit 31, where the header keeps the
  // lowest tile bit. The last Short offset that stays below it is 0x1ffffffc.
  EXPECT_EQ(host_address_length(0x20000000, 4, Short), rejected_value);
  EXPECT_EQ(host_address_length(0, 64, Short), rejected_value);  // 16 units spill
  EXPECT_EQ(host_address_length(0, 100, Short), rejected_value);
  EXPECT_EQ(host_address_length(2, 4, Short), rejected_value);  // offset truncated
  EXPECT_EQ(host_address_length(32, 64, Long), rejected_value);
  // Half a Long unit would round down to length 0, which a Long header reads as 1024 bytes.
  EXPECT_EQ(host_address_length(0, 32, Long), rejected_value);
  EXPECT_EQ(host_address_length(0, 2048, Long), rejected_value);
}

TEST(HostPackets, HeadersDecodeToTheirArguments) {
  const auto write = tile_to_host_packet(1409, 0x12340, 192);
  // Stops the test here on an error, because the next line dereferences the result.
  ASSERT_TRUE(write);
  const auto w = testing::decode_host_header(*write);
  EXPECT_FALSE(w.host_to_tile);
  EXPECT_EQ(w.size, HostPacketSize::Long);
  EXPECT_EQ(w.tile, 1409u);
  EXPECT_EQ(w.host_offset, 0x12340u);
  EXPECT_EQ(w.bytes, 192u);

  // Tile 77 is below 2048, so the eleven tile bits that are decoded for a read return the whole
  // number. The offset is the highest one a Short header reaches.
  const auto read = host_to_tile_packet(77, 0x53000, 0x1ffffffc, 4);
  ASSERT_TRUE(read);
  const auto r = testing::decode_host_header(*read);
  EXPECT_TRUE(r.host_to_tile);
  EXPECT_EQ(r.size, HostPacketSize::Short);
  EXPECT_EQ(r.tile, 77u);
  EXPECT_EQ(r.host_offset, 0x1ffffffcu);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(r.tile_address, 0x53000u);
  // The decoded struct has no field for the stream end, so the raw word is checked. A read header
  // built on its own carries both end bits.
  EXPECT_EQ(read->word0 & HOST_TO_TILE_STREAM_END_BITS, HOST_TO_TILE_STREAM_END_BITS);
}

TEST(HostPackets, DebugForms) {
  // Both words print as eight hex digits, so 0x11 is padded with zeros.
  EXPECT_EQ(to_string(HostPacketHeader{0xa0000000, 0x11}),
            "HostPacketHeader { word0: 0xa0000000, word1: 0x00000011 }");
  std::ostringstream out;
  out << HostPacketSize::Long << ' ' << HostPacketSize::Short << ' '
      << HostPacketHeader{0xcc01020c, 0};
  EXPECT_EQ(out.str(), "Long Short HostPacketHeader { word0: 0xcc01020c, word1: 0x00000000 }");
}

}  // namespace
}  // namespace vantor::exchange
