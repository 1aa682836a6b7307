// Guards the target programs of host transfers word for word: a wrong SEND address, a missing
// padding delay or a stray stream-end bit corrupts the transfer on the host link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantor/exchange/host_programs.hpp"

namespace vantor::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// The assembler calls sit inside the test's table, so program already holds its outcome, success
// or error, before the loop looks at the first row.
struct ProgramRow {
  std::string name;
  Result<TileToHostProgram> program;
  Words instructions;
  Words packet_words;
};

TEST(HostTargetPrograms, GoldenPrograms) {
  // The eight-chunk write is built by formula. SEND words carry a word address from bit 3 up, so
  // one 8-byte header moves the value by 0x10 and one 256-byte payload by 0x200. Packet address
  // 0x50160 lies 0x58 words above 0x50000, which gives the 0x2c0 in the first header SEND.
  Words write_2048 = {0x19800001, 0x438080a6};
  Words write_2048_packets;
  for (std::uint32_t i = 0; i < 8; ++i) {
    write_2048.push_back(0x782a02c3 + 0x10 * i);
    // A full chunk is 64 words, longer than the 18-cycle minimum, so no DELAY follows its payload
    // SEND.
    write_2048.push_back(0x7fea4003 + 0x200 * i);
    write_2048_packets.push_back(0xa0010000);
    // The second header word adds the host offset in words to the length in 64-byte units: offset
    // 64 gives 0x10 and 256 bytes give 4, so the first value is 0x14.
    write_2048_packets.push_back(0x14 + 0x40 * i);
  }
  // The closing header follows the eight chunk headers, at 0x50160 + 8 * 8 = 0x501a0, hence 0x340
  // in its SEND.
  write_2048.insert(write_2048.end(), {0x782a0343, 0x41800000, 0x43a00000});
  // The command address counts in 32-byte slots: 0x501a0 is slot 0xd above 0x50000, and 0x50180 in
  // the tile 260 row is slot 0xc.
  write_2048_packets.insert(write_2048_packets.end(), {0xcc01020d, 0x00000000});

  // The 4096-byte read starts at host offset 64 and is cut where that offset reaches 4096: three
  // chunks of 1024 bytes, one of 960 (0x8000031f) and one of 64 (0x80000401). In the reads the low
  // part of the first instruction is the transfer size in words, 0x10 for 64 bytes and 0x400 for
  // 4096; in the writes it stays 1.
  const std::vector<ProgramRow> rows = {
      {"read, one chunk, tile 260",
       assemble_host_to_tile_target_program(260, 0x50120, 64, 64, 0x50170),
       {0x19800010, 0x438080a6, 0x782a02e3, 0x41800000, 0x43a00000},
       {0xec820209, 0x00000011}},
      {"read, one chunk, tile 2",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50160),
       {0x19800010, 0x438080a6, 0x782a02c3, 0x41800000, 0x43a00000},
       {0xec010209, 0x00000011}},
      {"read, five chunks as one stream",
       assemble_host_to_tile_target_program(63, 0x50000, 64, 4096, 0x54000),
       {0x19800400, 0x438080a6, 0x782a8003, 0x70200003, 0x70200003, 0x70200003, 0x70200003,
        0x41800000, 0x43a00000},
       {0xe01f8200, 0x80000010, 0xe01f8220, 0x80000110, 0xe01f8240, 0x80000210, 0xe01f8260,
        0x8000031f, 0xec1f827e, 0x80000401}},
      {"read, one chunk to tile 2048 keeps its header",
       assemble_host_to_tile_target_program(2048, 0x50000, 0, 4, 0x50160),
       {0x19800001, 0x438080a6, 0x782a02c3, 0x41800000, 0x43a00000},
       {0xcc000200, 0x00000001}},
      {"write, one 64-byte chunk, tile 260",
       assemble_tile_to_host_target_program(260, 0x50120, 64, 64, 0x50160, 0x50180),
       {0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243, 0x40a00001, 0x782a02d3, 0x41800000,
        0x43a00000},
       {0xa0820000, 0x00000011, 0xcc82020c, 0x00000000}},
      {"write, one 64-byte chunk, tile 2",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x501a0),
       {0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243, 0x40a00001, 0x782a02d3, 0x41800000,
        0x43a00000},
       {0xa0010000, 0x00000011, 0xcc01020d, 0x00000000}},
      {"write, eight maximum chunks without padding",
       assemble_tile_to_host_target_program(2, 0x52000, 64, 2048, 0x50160, 0x501a0), write_2048,
       write_2048_packets},
  };
  for (const auto& row : rows) {
    // A failed row has to end the test here, because the next two lines read through the result.
    ASSERT_TRUE(row.program) << row.name << ": " << row.program.error();
    EXPECT_EQ(row.program->instructions, row.instructions) << row.name;
    EXPECT_EQ(row.program->packet_words, row.packet_words) << row.name;
  }
}

// Padding: each payload SEND plus its DELAY occupies max(words, 18) cycles.
TEST(HostTargetPrograms, SmallPayloadsArePaddedToEighteenCycles) {
  const std::vector<HostTransferChunk> chunks = {
      {0x60000, 0, 4, {}},    // 1 word: delay(16)
      {0x60004, 4, 68, {}},   // 17 words: delay(0)
      {0x60048, 72, 72, {}},  // 18 words: no delay
  };
  // Three chunks take three 8-byte headers from 0x50000, so the closing header sits at 0x50018.
  // delay(n) lasts n + 1 cycles, so 1 + 17, 17 + 1 and a bare 18 all meet the minimum.
  const auto instructions = tile_to_host_target_instructions(chunks, 0x50000, 0x50018);
  ASSERT_TRUE(instructions);
  EXPECT_EQ(*instructions, (Words{0x19800001, 0x438080a6, 0x782a0003, 0x780c0003, 0x40a00010,
                                  0x782a0013, 0x7a0c000b, 0x40a00000, 0x782a0023, 0x7a2c0093,
                                  0x782a0033, 0x41800000, 0x43a00000}));
}

TEST(HostTargetPrograms, RejectedPrograms) {
  const Result<TileToHostProgram> host_packet = fail(ExchangeError::HostPacket());
  const Result<TileToHostProgram> send_operand =
      fail(ExchangeError::Schedule("send instruction operand"));
  struct Row {
    std::string name;
    Result<TileToHostProgram> program;
    Result<TileToHostProgram> expected;
  };
  // SEND addresses end below 0x100000. The closing header lies 8 bytes after the single chunk
  // header, so 0xffff8 itself fits and its closing header does not. 0xfffffff8 is out of reach for
  // a SEND too, yet the wrap past 32 bits is found first and gives the host packet error.
  const std::vector<Row> rows = {
      {"write, packet address off the header grid",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50164, 0x501a0), host_packet},
      {"write, command address off the slot grid",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x50184), host_packet},
      {"write, command address outside the window",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x60000), host_packet},
      {"write, planning error",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 0, 0x50160, 0x501a0), host_packet},
      {"write, closing header past 32 bits",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xfffffff8, 0x501a0), host_packet},
      {"write, packet address beyond a SEND",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x100000, 0x501a0), send_operand},
      {"write, closing header beyond a SEND",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xffff8, 0x501a0), send_operand},
      {"write, payload beyond a SEND",
       assemble_tile_to_host_target_program(2, 0x100000, 64, 64, 0x50160, 0x501a0), send_operand},
      {"read, packet address off the header grid",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50164), host_packet},
      {"read, planning error", assemble_host_to_tile_target_program(2, 0x50124, 64, 64, 0x50160),
       host_packet},
      {"read, packet address beyond a SEND",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x100000), send_operand},
      // Clearing the stream-end bits of a tile at 2048 or above would name another tile.
      {"read, several chunks to tile 2048",
       assemble_host_to_tile_target_program(2048, 0x50000, 0, 2048, 0x50160), host_packet},
      {"read, several chunks to tile 4095",
       assemble_host_to_tile_target_program(4095, 0x50000, 4, 64, 0x50160), host_packet},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.program, row.expected) << row.name;
  }

  const std::vector<HostTransferChunk> none;
  // Equal addresses are what zero chunks add up to, so the empty list is the reason for the
  // refusal.
  EXPECT_EQ(tile_to_host_target_instructions(none, 0x50000, 0x50000),
            fail(ExchangeError::HostPacket()));
  const std::vector<HostTransferChunk> one = {{0x60000, 0, 4, {}}};
  // The closing address is right for one chunk, 0x50004 + 8, which leaves the start off the 8-byte
  // grid as the reason.
  EXPECT_EQ(tile_to_host_target_instructions(one, 0x50004, 0x5000c),
            fail(ExchangeError::HostPacket()));
}

// Below tile 2048 the stream-end bits never overlap the tile field.
TEST(HostTargetPrograms, StreamEndBitsClearOnlyBeforeTheLastHeader) {
  // The tile number starts at bit 15, so 2047 fills the bits up to 0x03ff8000, just under the
  // stream-end bits 0x0c000000. The 2048 bytes make two chunks: the first header begins with 0xe3
  // and the last with 0xef.
  const auto program = assemble_host_to_tile_target_program(2047, 0x50000, 0, 2048, 0x50160);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->packet_words, (Words{0xe3ff8200, 0x80000000, 0xefff8220, 0x80000100}));
}

TEST(HostTargetPrograms, DebugForm) {
  const TileToHostProgram program{{0x41800000, 0x43a00000}, {0x1}};
  EXPECT_EQ(to_string(program),
            "TileToHostProgram { instructions: [0x41800000, 0x43a00000], packet_words: "
            "[0x00000001] }");
}

}  // namespace
}  // namespace vantor::exchange
