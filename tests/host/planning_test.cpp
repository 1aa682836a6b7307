// Guards the split of host transfers into packets: a chunk that crosses a host page, overlaps,
// leaves a gap or breaks its size class loses or corrupts data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantor/exchange/host_planning.hpp"

namespace vantor::exchange {
namespace {

// tile address, host offset, bytes of one chunk.
struct Span {
  // Also the order of the braces in contiguous(): tile address, then host offset, then size.
  std::uint32_t tile_address, host_offset, bytes;
};

// Compares the placement of the chunks and leaves their headers to other tests. The name goes into
// each message because one test calls this for many plans.
void expect_chunks(const Result<std::vector<HostTransferChunk>>& plan,
                   const std::vector<Span>& expected, const std::string& name) {
  // A failed ASSERT returns from this helper only, so the calling test goes on with its next plan.
  // It also keeps the code below from dereferencing an error.
  ASSERT_TRUE(plan) << name << ": " << plan.error();
  // The loop indexes both lists with one counter, so the lengths have to match first.
  ASSERT_EQ(plan->size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = (*plan)[i];
    EXPECT_EQ(c.tile_address, expected[i].tile_address) << name << " chunk " << i;
    EXPECT_EQ(c.host_offset, expected[i].host_offset) << name << " chunk " << i;
    EXPECT_EQ(c.bytes, expected[i].bytes) << name << " chunk " << i;
  }
}

// Chunks laid end to end from (tile_address, host_offset) with the given sizes.
std::vector<Span> contiguous(std::uint32_t tile_address, std::uint32_t host_offset,
                             const std::vector<std::uint32_t>& sizes) {
  // Both addresses advance by the same number of bytes, so a plan that matches these spans has no
  // gap or overlap on either side.
  std::vector<Span> spans;
  for (const std::uint32_t bytes : sizes) {
    spans.push_back({tile_address, host_offset, bytes});
    tile_address += bytes;
    host_offset += bytes;
  }
  return spans;
}

// Gives the same size a number of times and then the tail, so repeat(32, 67, {56}) stands for 67 *
// 32 + 56 = 2200 bytes.
std::vector<std::uint32_t> repeat(std::uint32_t bytes, std::size_t times,
                                  std::vector<std::uint32_t> tail = {}) {
  std::vector<std::uint32_t> sizes(times, bytes);
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

TEST(HostPlanning, ChunkListGoldenRows) {
  // Offset 4 never reaches the 64-byte grid in steps of 32, so no Long chunk is possible. Once 60
  // bytes or fewer are left they go out as one Short chunk, here 56.
  expect_chunks(plan_tile_to_host(2, 0x60004, 4, 2200),
                contiguous(0x60004, 4, repeat(32, 67, {56})),
                "unaligned write walks in 32-byte steps");
  // From offset 64 the page has 4032 bytes left, which is 15 * 256 + 192. The last 64 bytes open
  // the next page.
  expect_chunks(plan_tile_to_host(0, 0x60000, 64, 4096),
                contiguous(0x60000, 64, repeat(256, 15, {192, 64})),
                "aligned write splits at the page end");
  expect_chunks(plan_tile_to_host(2, 0x52000, 64, 2048), contiguous(0x52000, 64, repeat(256, 8)),
                "write of whole maximum chunks");
  expect_chunks(plan_host_to_tile(63, 0x50000, 64, 4096),
                contiguous(0x50000, 64, {1024, 1024, 1024, 960, 64}),
                "read splits at the page end");
  // The first 32 bytes end the page at 0x1000. The offset is then on the 64-byte grid, so the
  // remaining 96 bytes become a Long chunk of 64 and a Short one of 32.
  expect_chunks(plan_host_to_tile(0, 0x50000, 0xfe0, 128), contiguous(0x50000, 0xfe0, {32, 64, 32}),
                "page end realigns the host offset");
  expect_chunks(plan_tile_to_host(5, 0x60000, 0xff0, 40), contiguous(0x60000, 0xff0, {16, 24}),
                "short write split at the page end");
  expect_chunks(plan_host_to_tile(0, 0x50000, 0, 0x4000), contiguous(0x50000, 0, repeat(1024, 16)),
                "the whole exchange window");
  expect_chunks(plan_host_to_tile(0, 0x50000, 32, 100), contiguous(0x50000, 32, {32, 64, 4}),
                "a 32-byte step realigns an offset 32 past the grid");
  // The end, 0xffffffc0, still fits in 32 bits. Only Long units reach this offset, so the plan
  // depends on all 192 bytes staying in one Long chunk.
  expect_chunks(plan_tile_to_host(0, 0, 0xffffff00, 0xc0), contiguous(0, 0xffffff00, {192}),
                "long write near the top of host memory");
}

// Each chunk moves the slot in word0 by one and the offset in word1 by 8 units. The last chunk
// starts at 0x44, which is unit 17, and has 36 bytes, which are 9 units, so word1 ends in 0x119.
TEST(HostPlanning, ReadHeadersAreBuiltPerChunk) {
  const auto plan = plan_host_to_tile(1409, 0x50000, 4, 100);
  ASSERT_TRUE(plan);
  const std::vector<HostTransferChunk> expected = {
      {0x50000, 4, 32, {0xcec08200, 0x80000018}},
      {0x50020, 0x24, 32, {0xcec08201, 0x80000098}},
      {0x50040, 0x44, 36, {0xcec08202, 0x80000119}},
  };
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(plan->back().tile_address + plan->back().bytes, 0x50064u);
}

// The chunks start at 0x52000 and 0x52100 in the tile, yet word0 is the same in both. Only word1
// moves: offset 64 is unit 1 and offset 320 is unit 5, each with 4 units of length, giving 0x14
// and 0x54.
TEST(HostPlanning, WriteHeadersIgnoreTheTileAddress) {
  const auto plan = plan_tile_to_host(2, 0x52000, 64, 512);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].header, (HostPacketHeader{0xa0010000, 0x14}));
  EXPECT_EQ((*plan)[1].header, (HostPacketHeader{0xa0010000, 0x54}));
}

TEST(HostPlanning, RejectedTransfers) {
  const Result<std::vector<HostTransferChunk>> rejected = fail(ExchangeError::HostPacket());
  struct Row {
    std::string name;
    Result<std::vector<HostTransferChunk>> plan;
  };
  // In the second row, 127 steps of 32 bring offset 4 to 4068, leaving 28 bytes in the page. That
  // chunk would put the next tile address off the 32-byte grid. In the two end address rows,
  // 0xfffffff0 + 16 is exactly 2^32, so even an end just past the last byte has to fit in 32 bits.
  const std::vector<Row> rows = {
      {"read past the window", plan_host_to_tile(0, 0x50000, 0, 0x4040)},
      {"short chunk at a page end leaves the grid", plan_host_to_tile(0, 0x50000, 4, 8192)},
      {"read tile address off the grid", plan_host_to_tile(0, 0x50004, 0, 4)},
      {"read tile address below the window", plan_host_to_tile(0, 0x4ffe0, 0, 4)},
      {"read of zero bytes", plan_host_to_tile(0, 0x50000, 0, 0)},
      {"read size off the word grid", plan_host_to_tile(0, 0x50000, 0, 6)},
      {"read offset off the word grid", plan_host_to_tile(0, 0x50000, 2, 4)},
      {"read from tile 4096", plan_host_to_tile(4096, 0x50000, 0, 4)},
      {"write of zero bytes", plan_tile_to_host(0, 0x60000, 0, 0)},
      {"write size off the word grid", plan_tile_to_host(0, 0x60000, 0, 2)},
      {"write offset off the word grid", plan_tile_to_host(0, 0x60000, 1, 4)},
      {"write tile address off the word grid", plan_tile_to_host(0, 0x60002, 0, 4)},
      {"write from tile 4096", plan_tile_to_host(4096, 0x60000, 0, 4)},
      {"tile end address passes 32 bits", plan_tile_to_host(0, 0xfffffff0, 0, 16)},
      {"host end address passes 32 bits", plan_tile_to_host(0, 0, 0xfffffff0, 16)},
      {"short write past its reach", plan_tile_to_host(0, 0, 0x20000004, 60)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.plan, rejected) << row.name;
  }
}

TEST(HostPlanning, SharedLoopReturnsTheBuildersFirstError) {
  int calls = 0;
  // The counter is captured by reference, so the test still sees the calls after handing the
  // builder over.
  const HostPacketBuilder second_fails = [&calls](std::uint32_t, std::uint32_t, std::uint32_t) {
    return ++calls == 2 ? Result<HostPacketHeader>(fail(ExchangeError::Schedule("custom")))
                        : Result<HostPacketHeader>(HostPacketHeader{1, 2});
  };
  // 4096 bytes at a maximum of 1024 need four chunks, so a failure on the second leaves two that
  // must not be built. The error has to come back unchanged, not as a host packet error.
  EXPECT_EQ(plan_host_transfer(0, 0, 4096, 1024, second_fails),
            fail(ExchangeError::Schedule("custom")));
  EXPECT_EQ(calls, 2);

  const HostPacketBuilder any = [](std::uint32_t, std::uint32_t, std::uint32_t) {
    return Result<HostPacketHeader>(HostPacketHeader{});
  };
  // The shared loop accepts zero bytes and returns an empty plan; the read and write planners are
  // the ones that refuse them.
  const auto empty = plan_host_transfer(0, 0, 0, 1024, any);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A Long maximum below 64 bytes would round every Long chunk to nothing and never finish.
  EXPECT_EQ(plan_host_transfer(0, 0, 128, 32, any), fail(ExchangeError::HostPacket()));
  // Size and maximum are valid here, so the empty builder alone causes the error.
  EXPECT_EQ(plan_host_transfer(0, 0, 128, 1024, HostPacketBuilder{}),
            fail(ExchangeError::HostPacket()));
}

TEST(HostPlanning, DebugForm) {
  // The addresses print in hex and the byte count in decimal, with the header nested in its own
  // form.
  const HostTransferChunk chunk{0x50000, 0x40, 64, {0xec000200, 0x11}};
  EXPECT_EQ(to_string(chunk),
            "HostTransferChunk { tile_address: 0x50000, host_offset: 0x40, bytes: 64, header: "
            "HostPacketHeader { word0: 0xec000200, word1: 0x00000011 } }");
}

}  // namespace
}  // namespace vantor::exchange
