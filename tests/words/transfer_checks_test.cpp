// Guards the buffer checks of a phase: a buffer that runs past the end of tile memory, or two
// receive buffers on one tile that overlap, would let a transfer overwrite other data silently.
#include <gtest/gtest.h>

#include <vantor/exchange.hpp>

#include "support/plans.hpp"

namespace vantor::exchange {
namespace {

Transfer transfer(TransferKind kind, std::uint16_t source, std::vector<std::uint16_t> receivers,
                  std::uint32_t words, std::uint32_t source_address,
                  std::vector<std::uint32_t> receiver_addresses) {
  return fixtures::transfer_to(kind, source, std::move(receivers), words, source_address,
                               std::move(receiver_addresses));
}

TEST(TransferChecks, BuffersEndAtTheEndOfTileMemoryAtTheLatest) {
  using K = TransferKind;
  struct Row {
    Transfer t;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows = {
      // The last byte of memory is usable; one more is not.
      {transfer(K::Multicast, 0, {1}, 64, 0xfff00, {0xfff00}), std::nullopt},
      {transfer(K::Multicast, 0, {1}, 65, 0xfff00, {0}),
       "source buffer (tile 0) 0xfff00..0x100004 runs past the end of tile memory (0x100000)"},
      {transfer(K::Multicast, 0, {1, 2}, 64, 0, {0, 0xfff04}),
       "receive buffer of receivers[1] (tile 2) 0xfff04..0x100004 runs past the end of tile "
       "memory (0x100000)"},
      // Paired items are 8 bytes, at the source and at each tile of a receiver pair.
      {transfer(K::Paired, 0, {2, 3}, 64, 0xffe00, {0xffe00}), std::nullopt},
      {transfer(K::Paired, 0, {2, 3}, 64, 0, {0, 0xffe04}),
       "receive buffer of receivers[1] (tile 3) 0xffe04..0x100004 runs past the end of tile "
       "memory (0x100000)"},
      // Addresses near 2^32 do not wrap around.
      {transfer(K::PointToPoint, 0, {1}, 4148, 0xfffffffc, {0}),
       "source buffer (tile 0) 0xfffffffc..0x1000040cc runs past the end of tile memory "
       "(0x100000)"},
  };
  for (const auto& row : rows) {
    const auto single = check_transfer_memory(row.t, 3);
    const auto phase = check_transfer_buffers(std::span<const Transfer>(&row.t, 1));
    ASSERT_EQ(single.has_value(), row.message.has_value()) << row.t;
    if (row.message) {
      EXPECT_EQ(to_string(*single), *row.message);
      EXPECT_EQ(single->buffer.transfer, 3u);
      ASSERT_TRUE(phase);
      EXPECT_EQ(phase->buffer.transfer, 0u);
    }
  }
}

TEST(TransferChecks, OverlappingReceiveBuffersNameBothTransfers) {
  using K = TransferKind;
  // Tile 5 takes 0x60000..0x60200 in two buffers; buffers of other tiles, and buffers that only
  // touch, pass; the first later buffer that overlaps is reported with the one it meets.
  std::vector<Transfer> phase = {
      transfer(K::Multicast, 0, {5, 6}, 64, 0, {0x60000, 0x60000}),
      transfer(K::Multicast, 1, {5}, 64, 0, {0x60100}),
      transfer(K::Multicast, 1, {7}, 64, 0, {0x60000}),
  };
  EXPECT_FALSE(check_transfer_buffers(phase));
  phase.push_back(transfer(K::Multicast, 2, {4, 5}, 2, 0, {0x60000, 0x600fc}));
  phase.push_back(transfer(K::Multicast, 3, {5}, 1, 0, {0x60000}));
  auto problem = check_transfer_buffers(phase);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, TransferBufferProblem::Kind::OverlappingReceive);
  EXPECT_EQ(problem->buffer, (TransferBuffer{3, 1, 5, 0x600fc, 0x60104}));
  // It meets both earlier buffers of tile 5; the one starting last is named.
  EXPECT_EQ(problem->other, (TransferBuffer{1, 0, 5, 0x60100, 0x60200}));
  EXPECT_EQ(to_string(*problem),
            "receive buffer of receivers[1] (tile 5) 0x600fc..0x60104 overlaps the receive buffer "
            "of receivers[0] (tile 5) 0x60100..0x60200 of transfers[1]");

  // A buffer inside a larger earlier one, where the one just before it in address order ends
  // early, is still found.
  const std::vector<Transfer> nested = {
      transfer(K::Multicast, 0, {5}, 1024, 0, {0x60000}),
      transfer(K::Multicast, 0, {6}, 4, 0, {0x60010}),
      transfer(K::Multicast, 1, {5}, 4, 0, {0x60400}),
  };
  problem = check_transfer_buffers(nested);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->buffer.transfer, 2u);
  EXPECT_EQ(problem->other->transfer, 0u);

  // A paired receive covers 8 bytes per item on each tile of the pair.
  const std::vector<Transfer> paired = {
      transfer(K::Paired, 0, {2, 3}, 64, 0, {0x60000, 0x60000}),
      transfer(K::Multicast, 1, {3}, 1, 0, {0x601fc}),
  };
  problem = check_transfer_buffers(paired);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->other, (TransferBuffer{0, 1, 3, 0x60000, 0x60200}));
}

}  // namespace
}  // namespace vantor::exchange
