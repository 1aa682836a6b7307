// Randomized properties of host transfers: over random tiles, offsets and sizes, a plan must
// cover the transfer exactly once within the packet rules, and the programs must keep their
// shape and payload timing; any failure must be one of the documented errors.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "header_decode.hpp"
#include "vantor/exchange/host_programs.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

// A transfer drawn near the interesting boundaries: 4-aligned host offsets, often near a page
// end, sizes up to 64 KiB in steps of 4, tiles mostly on the chip and sometimes beyond 4095.
struct Transfer {
  std::uint16_t tile;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

rc::Gen<Transfer> transfers() {
  const auto tile =
      rc::gen::weightedOneOf<std::uint16_t>({{8, rc::gen::inRange<std::uint16_t>(0, 4096)},
                                             {1, rc::gen::inRange<std::uint16_t>(4096, 0xffff)}});
  const auto host_offset = rc::gen::weightedOneOf<std::uint32_t>(
      {{4, rc::gen::map(rc::gen::inRange<std::uint32_t>(0, 0x40000),
                        [](std::uint32_t v) { return v * 4; })},
       {3, rc::gen::map(rc::gen::pair(rc::gen::inRange<std::uint32_t>(1, 64),
                                      rc::gen::inRange<std::uint32_t>(0, 40)),
                        [](std::pair<std::uint32_t, std::uint32_t> p) {
                          return p.first * HOST_PAGE_BYTES - 4 * p.second;
                        })},
       {1, rc::gen::map(rc::gen::inRange<std::uint32_t>(0, 0x40000000),
                        [](std::uint32_t v) { return v * 4; })}});
  const auto bytes = rc::gen::map(rc::gen::inRange<std::uint32_t>(1, 16385),
                                  [](std::uint32_t v) { return v * 4; });
  return rc::gen::build<Transfer>(rc::gen::set(&Transfer::tile, tile),
                                  rc::gen::set(&Transfer::host_offset, host_offset),
                                  rc::gen::set(&Transfer::bytes, bytes));
}

bool documented_failure(const ExchangeError& error) {
  return error == ExchangeError::HostPacket() ||
         error == ExchangeError::Schedule("send instruction operand");
}

// Every invariant of a successful plan, including that each header decodes to its chunk.
void check_plan(const std::vector<HostTransferChunk>& chunks, std::uint16_t tile,
                std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
                bool host_to_tile) {
  const std::uint32_t maximum = host_to_tile ? HOST_TO_TILE_MAX_BYTES : TILE_TO_HOST_MAX_BYTES;
  RC_ASSERT(!chunks.empty());
  std::uint64_t total = 0;
  for (const HostTransferChunk& c : chunks) {
    RC_ASSERT(c.tile_address == tile_address);
    RC_ASSERT(c.host_offset == host_offset);
    RC_ASSERT(c.host_offset / HOST_PAGE_BYTES == (c.host_offset + c.bytes - 1) / HOST_PAGE_BYTES);
    const bool is_long =
        c.bytes % 64 == 0 && c.bytes >= 64 && c.bytes <= maximum && c.host_offset % 64 == 0;
    const bool is_short = c.bytes >= 4 && c.bytes <= 60 && c.bytes % 4 == 0;
    RC_ASSERT(is_long || is_short);
    const auto d = testing::decode_host_header(c.header);
    RC_ASSERT(d.host_to_tile == host_to_tile);
    RC_ASSERT(d.size == (is_long ? HostPacketSize::Long : HostPacketSize::Short));
    RC_ASSERT(d.tile == (host_to_tile ? tile % 2048u : tile));
    RC_ASSERT(d.host_offset == c.host_offset);
    RC_ASSERT(d.bytes == c.bytes);
    if (host_to_tile) {
      RC_ASSERT(d.tile_address == c.tile_address);
      RC_ASSERT((c.header.word0 & HOST_TO_TILE_STREAM_END_BITS) == HOST_TO_TILE_STREAM_END_BITS);
    }
    tile_address += c.bytes;
    host_offset += c.bytes;
    total += c.bytes;
  }
  RC_ASSERT(total == bytes);
}

RC_GTEST_PROP(HostProperties, TileToHostPlansCoverTheTransfer, ()) {
  const Transfer t = *transfers();
  const std::uint32_t tile_address = *rc::gen::inRange<std::uint32_t>(0, 0x40000) * 4;
  const auto plan = plan_tile_to_host(t.tile, tile_address, t.host_offset, t.bytes);
  if (!plan) {
    RC_ASSERT(plan.error() == ExchangeError::HostPacket());
    // On the chip and within reach of a Short header, a write never fails.
    RC_ASSERT(t.tile > 4095 || std::uint64_t{t.host_offset} + t.bytes >= 0x20000000);
    return;
  }
  check_plan(*plan, t.tile, tile_address, t.host_offset, t.bytes, false);
}

// A read into the exchange window: a slot and a size that mostly fits the rest of the window.
struct Read {
  Transfer transfer;
  std::uint32_t tile_address;
};

rc::Gen<Read> reads() {
  // Offsets off the 32-byte grid fail once a read crosses a host page, so half are put on it.
  const auto grid = rc::gen::element<std::uint32_t>(~0u, ~0u, ~31u, ~63u);
  const auto placed =
      rc::gen::map(rc::gen::pair(transfers(), grid), [](std::pair<Transfer, std::uint32_t> p) {
        p.first.host_offset &= p.second;
        return p.first;
      });
  return rc::gen::mapcat(rc::gen::pair(placed, rc::gen::inRange<std::uint32_t>(0, 512)),
                         [](const std::pair<Transfer, std::uint32_t>& p) {
                           const std::uint32_t tile_address = 0x50000 + p.second * 32;
                           const std::uint32_t room = (0x54000 - tile_address) / 4;
                           return rc::gen::map(
                               rc::gen::weightedOneOf<std::uint32_t>(
                                   {{6, rc::gen::inRange<std::uint32_t>(1, room + 1)},
                                    {1, rc::gen::inRange<std::uint32_t>(1, 16385)}}),
                               [p, tile_address](std::uint32_t words) {
                                 Transfer t = p.first;
                                 t.bytes = words * 4;
                                 return Read{t, tile_address};
                               });
                         });
}

RC_GTEST_PROP(HostProperties, HostToTilePlansCoverTheTransfer, ()) {
  const auto [t, tile_address] = *reads();
  const auto plan = plan_host_to_tile(t.tile, tile_address, t.host_offset, t.bytes);
  if (!plan) {
    RC_ASSERT(plan.error() == ExchangeError::HostPacket());
    return;
  }
  check_plan(*plan, t.tile, tile_address, t.host_offset, t.bytes, true);
  RC_ASSERT(tile_address + t.bytes <= 0x54000u);
}

// What breaks the shape of a tile-to-host program, or nothing: set-up words, then per chunk a
// header SEND, a payload SEND and padding that together with the payload occupies
// max(words, 18) cycles, then the closing SEND, SYNC 0 and the return.
std::string tile_to_host_layout_problem(const TileToHostProgram& program,
                                        const std::vector<HostTransferChunk>& chunks,
                                        std::uint32_t packet_address) {
  namespace send = layout::send;
  const auto& words = program.instructions;
  if (static_cast<std::size_t>(std::count_if(words.begin(), words.end(), is_payload_send)) !=
      2 * chunks.size() + 1) {
    return "SEND count";
  }
  if (program.packet_words.size() != 2 * chunks.size() + 2) {
    return "packet word count";
  }
  std::size_t i = 2;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::string at = " of chunk " + std::to_string(c);
    if (i + 1 >= words.size() || !send::form.is(words[i]) ||
        send::base_word.get(words[i]) * 4 != packet_address + 8 * c ||
        instruction_advance(words[i]) != 2) {
      return "header SEND" + at;
    }
    const std::uint32_t payload_words = chunks[c].bytes / 4;
    ++i;
    if (!send::form.is(words[i]) || send::base_word.get(words[i]) * 4 != chunks[c].tile_address ||
        instruction_advance(words[i]) != payload_words) {
      return "payload SEND" + at;
    }
    std::uint32_t cycles = payload_words;
    for (++i; i < words.size() && !is_payload_send(words[i]); ++i) {
      cycles += instruction_advance(words[i]);
    }
    if (cycles != std::max<std::uint32_t>(payload_words, 18)) {
      return "payload interval" + at;
    }
  }
  if (words.size() != i + 3 ||
      send::base_word.get(words[i]) * 4 != packet_address + 8 * chunks.size() ||
      words[i + 1] != 0x41800000 || words[i + 2] != RETURN_INSTRUCTION) {
    return "closing words";
  }
  return {};
}

RC_GTEST_PROP(HostProperties, TileToHostProgramsPadEveryPayload, ()) {
  const Transfer t = *transfers();
  const std::uint32_t tile_address = *rc::gen::inRange<std::uint32_t>(0, 0x10000) * 4;
  const std::uint32_t packet_address = *rc::gen::inRange<std::uint32_t>(0x50000, 0x54000) & ~7u;
  const auto program = assemble_tile_to_host_target_program(t.tile, tile_address, t.host_offset,
                                                            t.bytes, packet_address, 0x53fe0);
  if (!program) {
    RC_ASSERT(documented_failure(program.error()));
    return;
  }
  const auto chunks = plan_tile_to_host(t.tile, tile_address, t.host_offset, t.bytes);
  RC_ASSERT(chunks.has_value());
  RC_ASSERT(tile_to_host_layout_problem(*program, *chunks, packet_address) == "");
}

// Writes from tile 2 at every host offset below 1024, for sizes around each padding and packet
// boundary up to one page.
TEST(HostProperties, TileToHostProgramSweep) {
  const std::uint32_t sizes[] = {4,   8,   28,  32,  36,  60,  64,   68,   72,  76,
                                 124, 128, 252, 256, 260, 516, 1020, 4092, 4096};
  for (std::uint32_t host_offset = 0; host_offset < 1024; host_offset += 4) {
    for (const std::uint32_t bytes : sizes) {
      const auto program =
          assemble_tile_to_host_target_program(2, 0x52000, host_offset, bytes, 0x50000, 0x53fe0);
      ASSERT_TRUE(program) << host_offset << " " << bytes;
      const auto chunks = plan_tile_to_host(2, 0x52000, host_offset, bytes);
      ASSERT_EQ(tile_to_host_layout_problem(*program, *chunks, 0x50000), "")
          << "host offset " << host_offset << ", " << bytes << " bytes";
    }
  }
}

RC_GTEST_PROP(HostProperties, HostToTileProgramsSendOneStream, ()) {
  const auto [t, tile_address] = *reads();
  const std::uint32_t packet_address = *rc::gen::inRange<std::uint32_t>(0, 0x20000) * 8;
  const auto program = assemble_host_to_tile_target_program(t.tile, tile_address, t.host_offset,
                                                            t.bytes, packet_address);
  if (!program) {
    RC_ASSERT(documented_failure(program.error()));
    return;
  }
  const auto chunks = plan_host_to_tile(t.tile, tile_address, t.host_offset, t.bytes);
  RC_ASSERT(chunks.has_value());
  RC_ASSERT(program->instructions.size() == chunks->size() + 4);
  RC_ASSERT(program->packet_words.size() == 2 * chunks->size());
  for (std::size_t c = 0; c < chunks->size(); ++c) {
    const bool last = c + 1 == chunks->size();
    const HostPacketHeader sent{program->packet_words[2 * c], program->packet_words[2 * c + 1]};
    const auto d = testing::decode_host_header(sent);
    const auto expected = testing::decode_host_header((*chunks)[c].header);
    // Clearing the stream-end bits keeps every other field, the tile included.
    RC_ASSERT(d.tile == expected.tile);
    RC_ASSERT(d.tile_address == expected.tile_address);
    RC_ASSERT(sent.word1 == (*chunks)[c].header.word1);
    RC_ASSERT((sent.word0 & HOST_TO_TILE_STREAM_END_BITS) ==
              (last ? HOST_TO_TILE_STREAM_END_BITS : 0u));
    if (chunks->size() > 1) {
      RC_ASSERT(t.tile < 2048);
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
