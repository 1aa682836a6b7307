// Guards the request and wrapper programs of host operations: a wrong endpoint bit requests the
// wrong tile, a wrong mux value or missing synchronisation hangs or corrupts the host exchange.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vantor/exchange/host_programs.hpp"

namespace vantor::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// The two errors separate bad host arguments, such as a tile or an address off its grid, from an
// address that a SEND instruction cannot hold.
const ExchangeError host_packet = ExchangeError::HostPacket();
const ExchangeError send_operand = ExchangeError::Schedule("send instruction operand");

// In these rows the xreq tile is the low six bits of the target with bit 1 cleared, and the mux is
// 0x600 plus that number. Tile 582 is 0x246: its low six bits are 6, clearing bit 1 leaves 4, and
// the mux is 0x604.
TEST(HostRequestPrograms, HierarchyAndMux) {
  EXPECT_EQ(host_hierarchy(260), (HostHierarchy{4, 260}));
  EXPECT_EQ(host_hierarchy(31), (HostHierarchy{29, 31}));
  EXPECT_EQ(host_hierarchy(4095), (HostHierarchy{61, 4095}));
  EXPECT_EQ(host_hierarchy(4096), fail(host_packet));

  const std::vector<std::pair<std::uint16_t, std::uint32_t>> muxes = {
      {116, 0x634}, {582, 0x604}, {1173, 0x615}, {0, 0x600},
      {9, 0x609},   {4, 0x604},   {260, 0x604},  {63, 0x63d}};
  for (const auto& [tile, mux] : muxes) {
    EXPECT_EQ(host_mux_for_tile(tile), mux) << "tile " << tile;
  }
  EXPECT_EQ(host_mux_for_tile(4096), fail(host_packet));
  // The xreq tile selects the same host mux as its target.
  for (std::uint16_t tile = 0; tile < 4096; tile += 7) {
    // The step of 7 is odd, so the loop meets every value of the low six bits. The arrow is valid
    // because each tile here is below 4096.
    EXPECT_EQ(host_mux_for_tile(host_hierarchy(tile)->xreq_physical_tile), host_mux_for_tile(tile));
  }
}

// The rows fit an endpoint index of twice tile / 64, plus one if bit 1 of the tile is set. Indices
// 0 to 23 are bits of the first word, and 24 to 55 are bits of the second. Tile 1471 gives 22 * 2
// + 1 = 45, so it sets bit 21 of the second word, 0x00200000.
TEST(HostRequestPrograms, EndpointBitmaps) {
  const std::vector<std::pair<std::uint16_t, Words>> rows = {
      {260, {0x00000100, 0}},  {31, {0x00000002, 0}},   {81, {0x00000004, 0}},
      {768, {0, 0x00000001}},  {1471, {0, 0x00200000}}, {0, {0x00000001, 0}},
      {1791, {0, 0x80000000}}, {767, {0x00800000, 0}}};
  for (const auto& [tile, packet_words] : rows) {
    const auto program = assemble_host_xreq_program(tile, 0x50120);
    ASSERT_TRUE(program) << "tile " << tile;
    EXPECT_EQ(program->packet_words, packet_words) << "tile " << tile;
    // The target changes only the packet, so the instructions are the same in each row. They carry
    // the packet address: 0x50120 / 8 is 0xa024, visible in 0x782a0243.
    EXPECT_EQ(program->instructions, (Words{0x782a0243, 0x43a00000})) << "tile " << tile;
  }

  const std::vector<std::uint16_t> targets = {31, 81, 768, 1471};
  const auto combined = assemble_host_xreq_program_for_targets(targets, 0x50120);
  ASSERT_TRUE(combined);
  // The bits of all targets are ORed into one packet: 31 and 81 set bits 1 and 2 of the first
  // word, 768 and 1471 set bits 0 and 21 of the second.
  EXPECT_EQ(combined->packet_words, (Words{0x00000006, 0x00200001}));
  EXPECT_EQ(combined->instructions, assemble_host_xreq_program(31, 0x50120)->instructions);
}

TEST(HostRequestPrograms, RejectedRequests) {
  const std::vector<std::uint16_t> none;
  EXPECT_EQ(assemble_host_xreq_program_for_targets(none, 0x50120), fail(host_packet));
  // The packet address has to be a multiple of 8, and 0x50124 is only a multiple of 4.
  EXPECT_EQ(assemble_host_xreq_program(31, 0x50124), fail(host_packet));
  EXPECT_EQ(assemble_host_xreq_program(4096, 0x50120), fail(host_packet));
  EXPECT_EQ(assemble_host_xreq_program(31, 0x100000), fail(send_operand));
  // Endpoint indices 56 and up lie outside the two-word bitmap.
  EXPECT_EQ(assemble_host_xreq_program(1792, 0x50120), fail(host_packet));
  EXPECT_EQ(assemble_host_xreq_program(4095, 0x50120), fail(host_packet));
  const std::vector<std::uint16_t> one_outside = {31, 2000};
  // One target outside the bitmap refuses the whole request, although tile 31 alone would be
  // accepted.
  EXPECT_EQ(assemble_host_xreq_program_for_targets(one_outside, 0x50120), fail(host_packet));
}

TEST(HostRequestPrograms, Wrappers) {
  // The return is taken off the body and put back after the closing words; left in place, it would
  // end the program before them. The first word is 0x19800000 plus the mux of the tile.
  EXPECT_EQ(wrap_host_xreq_operation(4, Words{0x782a0243, 0x43a00000}),
            (Words{0x19800604, 0x438080a0, 0x4180000f, 0x782a0243, 0x41800007, 0x19800640,
                   0x438080a0, 0x43a00000}));
  // A target operation opens with 0x41800007 where a request opens with 0x4180000f. The closing
  // words are the same for both.
  EXPECT_EQ(
      wrap_host_target_operation(260, Words{0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243,
                                            0x40a00001, 0x782a02d3, 0x41800000, 0x43a00000}),
      (Words{0x19800604, 0x438080a0, 0x41800007, 0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243,
             0x40a00001, 0x782a02d3, 0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}));
  // A body that is only a return leaves nothing between the opening and closing words, so
  // 0x41800007 appears twice in a row.
  EXPECT_EQ(
      wrap_host_target_operation(260, Words{0x43a00000}),
      (Words{0x19800604, 0x438080a0, 0x41800007, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}));
  EXPECT_EQ(
      wrap_host_operation(0, Words{0x43a00000}, 0x41800003),
      (Words{0x19800600, 0x438080a0, 0x41800003, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}));

  // The return has to be the last word. A body that has one earlier, followed by 0x41800000, is
  // refused like an empty body.
  const auto no_return = fail(ExchangeError::Schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(260, Words{}), no_return);
  EXPECT_EQ(wrap_host_target_operation(260, Words{0x41800000}), no_return);
  EXPECT_EQ(wrap_host_xreq_operation(260, Words{0x43a00000, 0x41800000}), no_return);
  EXPECT_EQ(wrap_host_target_operation(4096, Words{0x43a00000}), fail(host_packet));
}

TEST(HostRequestPrograms, CombinedLocalOperation) {
  const Words read_program = {0x19800010, 0x438080a6, 0x782a02d3, 0x41800000, 0x43a00000};
  // The request SEND goes in after the first two words of the read program, ahead of that
  // program's own SEND. The result opens with 0x4180000f, as a request does.
  EXPECT_EQ(wrap_combined_host_operation(0, read_program, 0x50160),
            (Words{0x19800600, 0x438080a0, 0x4180000f, 0x19800010, 0x438080a6, 0x782a02c3,
                   0x782a02d3, 0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}));
  const auto tile9 = wrap_combined_host_operation(9, read_program, 0x50160);
  ASSERT_TRUE(tile9);
  EXPECT_EQ(tile9->front(), 0x19800609u);
  // Index 5 is the request SEND: three opening words and two words of the read program come before
  // it.
  EXPECT_EQ((*tile9)[5], 0x782a02c3u);
  // Two words before the return are enough: the request follows them directly.
  EXPECT_EQ(wrap_combined_host_operation(0, Words{1, 2, 0x43a00000}, 0x50160),
            (Words{0x19800600, 0x438080a0, 0x4180000f, 1, 2, 0x782a02c3, 0x41800007, 0x19800640,
                   0x438080a0, 0x43a00000}));

  const auto prefix = fail(ExchangeError::Schedule("local host operation prefix"));
  const auto no_return = fail(ExchangeError::Schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(0, Words{0x19800010, 0x43a00000}, 0x50160), prefix);
  // A request address off the 8-byte grid is reported with the prefix error here, not as a host
  // packet error.
  EXPECT_EQ(wrap_combined_host_operation(0, read_program, 0x50164), prefix);
  EXPECT_EQ(wrap_combined_host_operation(0, Words{0x19800010, 0x438080a6}, 0x50160), no_return);
  // Both the program and the address are bad, and the missing return is the error that is
  // reported, so it is checked first.
  EXPECT_EQ(wrap_combined_host_operation(0, Words{}, 0x50164), no_return);
  EXPECT_EQ(wrap_combined_host_operation(4096, read_program, 0x50160), fail(host_packet));
  EXPECT_EQ(wrap_combined_host_operation(0, read_program, 0x100000), fail(send_operand));
}

// The words are added at the end without looking at what is there, even after a return. A caller
// that wants them to run has to append its own return afterwards.
TEST(HostRequestPrograms, LocalCompletionAppends) {
  Words words = {0x43a00000};
  append_local_host_completion(words);
  EXPECT_EQ(words, (Words{0x43a00000, 0x41800007, 0x19800640, 0x438080a0}));
}

TEST(HostRequestPrograms, CommandRead) {
  const auto program = assemble_host_command_read_program(0x50160, 0x50180, 0x1000);
  ASSERT_TRUE(program);
  // The local completion sits in the middle, and the return comes only after the words behind it.
  // The last SEND, 0x780a0303, holds 0x50180 / 8 = 0xa030, the address the read writes to.
  EXPECT_EQ(program->instructions,
            (Words{0x19800600, 0x438080a0, 0x4180000f, 0x19800001, 0x438080a6, 0x782a02c3,
                   0x782a02d3, 0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x41800003,
                   0x40a00048, 0x780a0303, 0x43a00000}));
  // Two packets lie back to back: the request bitmap for tile 0, then the header of a 4-byte read.
  // The second starts 8 bytes after the first, so its SEND is 0x782a02d3 where the request has
  // 0x782a02c3.
  EXPECT_EQ(program->packet_words, (Words{0x00000001, 0x00000000, 0xcc00020c, 0x00004001}));

  EXPECT_EQ(assemble_host_command_read_program(0x50164, 0x50180, 0x1000), fail(host_packet));
  EXPECT_EQ(assemble_host_command_read_program(0x50160, 0x50184, 0x1000), fail(host_packet));
  EXPECT_EQ(assemble_host_command_read_program(0x50160, 0x54000, 0x1000), fail(host_packet));
  EXPECT_EQ(assemble_host_command_read_program(0x50160, 0x50180, 2), fail(host_packet));
  // The read uses a Short header, so the host offset has to stay below 0x20000000.
  EXPECT_EQ(assemble_host_command_read_program(0x50160, 0x50180, 0x20000000), fail(host_packet));
  // The first packet address is in range, but the second packet would start at 0x100000, which a
  // SEND cannot hold. For 0xfffffff8 the same sum would wrap to 0 in 32 bits, and the error must
  // still appear.
  EXPECT_EQ(assemble_host_command_read_program(0xffff8, 0x50180, 0x1000), fail(send_operand));
  EXPECT_EQ(assemble_host_command_read_program(0xfffffff8, 0x50180, 0x1000), fail(send_operand));
}

TEST(HostRequestPrograms, DebugForm) {
  std::ostringstream out;
  out << HostHierarchy{4, 260};
  EXPECT_EQ(out.str(), "HostHierarchy { xreq_physical_tile: 4, target_physical_tile: 260 }");
}

}  // namespace
}  // namespace vantor::exchange
