// Randomized properties of host transfers: over random tiles, offsets and sizes, a plan must
// cover the transfer exactly once within the packet rules, and the programs must keep their
// shape and payload timing; any failure must be one of the documented errors.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "header_decode.hpp"
#include "vantor/exchange/host_programs.hpp"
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
  const auto& words = program->instructions;
  const auto sends = std::count_if(words.begin(), words.end(), is_payload_send);
  RC_ASSERT(static_cast<std::size_t>(sends) == 2 * chunks->size() + 1);
  RC_ASSERT(words.back() == RETURN_INSTRUCTION);
  RC_ASSERT(program->packet_words.size() == 2 * chunks->size() + 2);

  // Walk the chunks: header SEND, payload SEND, then DELAY words up to the next SEND.
  std::size_t i = 2;
  for (std::size_t chunk = 0; chunk < chunks->size(); ++chunk) {
    RC_ASSERT(instruction_advance(words[i]) == 2u);
    ++i;
    const std::uint32_t payload_words = (*chunks)[chunk].bytes / 4;
    std::uint32_t cycles = instruction_advance(words[i]);
    RC_ASSERT(cycles == payload_words);
    ++i;
    while (!is_payload_send(words[i])) {
      cycles += instruction_advance(words[i]);
      ++i;
    }
    RC_ASSERT(cycles == std::max<std::uint32_t>(payload_words, 18));
  }
  RC_ASSERT(words.size() - i == 3u);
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
