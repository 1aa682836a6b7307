// Fuzzes host transfers: random transfers are planned and turned into target, request and
// wrapper programs; every plan covers its transfer in valid page-bounded packets, every program
// decodes to its documented shape, and every failure is a documented error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/host.hpp"
#include "vantor/exchange/host_packets.hpp"
#include "vantor/exchange/host_planning.hpp"
#include "vantor/exchange/host_programs.hpp"
#include "vantor/exchange/words.hpp"

namespace {

using namespace vantor::exchange;
using fuzz::check;
using Op = PlanOperation;

// Held in 64 bits so that an end address one past the 32-bit range can be compared instead of
// wrapping to 0.
constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
const ExchangeError host_packet = ExchangeError::HostPacket();
// What a SEND reports when its byte address is 0x100000 or more: the word address would pass
// 0x3ffff, the largest one accepted.
const ExchangeError send_operand = ExchangeError::Schedule("send instruction operand");

struct Transfer {
  bool to_host = false;
  std::uint16_t tile = 0;
  std::uint32_t tile_address = 0, host_offset = 0, bytes = 0;
};

Transfer random_transfer(fuzz::Operands& in) {
  Transfer t;
  t.to_host = in.flag();
  // 4095 is the last tile accepted and 4096 the first refused; 2047 and 2048 differ in tile bit
  // 11, which decides whether a host-to-tile program may have several chunks.
  t.tile = in.one_of<std::uint16_t>({0, 2, 9, 63, 260, 1409, 2047, 2048, 4095, 4096});
  // The optional extra of up to 12 bytes breaks the 32-byte alignment that host-to-tile needs,
  // while the listed addresses stay word aligned, which is enough for tile-to-host.
  t.tile_address = in.one_of<std::uint32_t>({0x50000, 0x50020, 0x50120, 0x53fe0, 0x54000, 0x60004,
                                             0xfffc0, 0xfffffff0}) +
                   4 * in.in_range<std::uint32_t>(0, 3) * in.pick(2);
  t.host_offset = in.one_of<std::uint32_t>(
      {0, 4, 0x40, 0xfe0, 0xff0, 0x1000, 0x1ffffffc, 0x20000000, 0xffffffc0});
  t.host_offset += in.pick(2) == 0 ? 0 : 4 * in.in_range<std::uint32_t>(0, 1100);
  // Sizes stay below 64 KiB: a plan of 4 GiB is valid but would only measure the allocator.
  t.bytes = in.pick(8) == 0 ? in.in_range<std::uint32_t>(0, 0x10000)
                            : 4 * in.in_range<std::uint32_t>(0, in.flag() ? 40 : 4200);
  return t;
}

// The decoded operations of a program, which must decode without error.
std::vector<Op> operations(const std::vector<std::uint32_t>& words) {
  const auto d = diagnose_plan_program(words, std::nullopt);
  check(d.has_value(), "a host program does not decode");
  std::vector<Op> ops;
  for (const auto& i : d->instructions) {
    ops.push_back(i.operation);
  }
  return ops;
}

// A SEND of `words` words from byte address `address` with direction 3.
bool is_send(const Op& op, std::uint32_t words, std::uint32_t address) {
  const auto* s = std::get_if<Op::Send>(&op.value);
  return s != nullptr && s->encoding == SendEncoding::Explicit && s->words == words &&
         s->raw_operand == address / 4 && s->send_control == 3 && s->controls.empty();
}

// The plan invariants; returns the chunks, or nothing when planning failed (with HostPacket).
std::optional<std::vector<HostTransferChunk>> checked_plan(const Transfer& t) {
  const auto plan = t.to_host ? plan_tile_to_host(t.tile, t.tile_address, t.host_offset, t.bytes)
                              : plan_host_to_tile(t.tile, t.tile_address, t.host_offset, t.bytes);
  // Sufficient reasons for a refusal, not a full list: a successful plan must have none of them,
  // while a refused one is checked for its error alone.
  const bool misaligned = t.bytes == 0 || t.bytes % 4 != 0 || t.host_offset % 4 != 0 ||
                          t.tile_address % (t.to_host ? 4 : 32) != 0;
  if (!plan) {
    fuzz::check_error(plan.error(), {host_packet});
    FUZZ_REACHED("plan rejected");
    return std::nullopt;
  }
  check(!misaligned && t.tile <= 4095, "a misaligned transfer or a bad tile is planned");
  const std::uint32_t maximum = t.to_host ? TILE_TO_HOST_MAX_BYTES : HOST_TO_TILE_MAX_BYTES;
  std::uint64_t tile_address = t.tile_address, host_offset = t.host_offset, total = 0;
  for (const HostTransferChunk& c : *plan) {
    check(c.tile_address == tile_address && c.host_offset == host_offset, "chunks contiguous");
    check(c.bytes > 0 && c.bytes <= maximum, "chunk size");
    // Compares the pages of the first and the last byte. The minus one lets a chunk end exactly on
    // a page boundary; bytes is nonzero by the check before.
    check(c.host_offset / HOST_PAGE_BYTES == (c.host_offset + c.bytes - 1) / HOST_PAGE_BYTES,
          "a chunk crosses a host page");
    const auto size = host_packet_size(c.host_offset, c.bytes);
    check(size.has_value(), "a chunk is not a valid packet");
    // Rebuilding the header from the chunk's own fields ties the planner to the packet builders.
    // The tile-to-host builder takes no tile address; in that direction the payload SEND names it.
    const auto header = t.to_host
                            ? tile_to_host_packet(t.tile, c.host_offset, c.bytes)
                            : host_to_tile_packet(t.tile, c.tile_address, c.host_offset, c.bytes);
    check(header && *header == c.header, "chunk header differs from its builder");
    tile_address += c.bytes, host_offset += c.bytes, total += c.bytes;
  }
  check(total == t.bytes, "chunks do not cover the transfer");
  if (t.to_host) {
    FUZZ_REACHED("tile-to-host plan");
  } else {
    FUZZ_REACHED("host-to-tile plan");
  }
  // A transfer ending exactly at 2^32 must have been refused: the end address itself has to fit in
  // 32 bits.
  check(tile_address <= max32 && host_offset <= max32, "end address passes 32 bits");
  return *plan;
}

// Checks the target program against the plan for the same transfer. chunks is null when planning
// failed, in which case the assembler must fail with HostPacket whatever the packet address is.
void host_to_tile_program(const Transfer& t, const std::vector<HostTransferChunk>* chunks,
                          std::uint32_t packet_address) {
  const auto program = assemble_host_to_tile_target_program(t.tile, t.tile_address, t.host_offset,
                                                            t.bytes, packet_address);
  if (chunks == nullptr || packet_address % 8 != 0 || (chunks->size() > 1 && t.tile >= 2048)) {
    // Clearing the stream-end bits of a tile of 2048 or more would clear its tile bit 11.
    check(!program && program.error() == host_packet, "host-to-tile program error");
    FUZZ_REACHED("host-to-tile program HostPacket");
    return;
  }
  // Tested after the HostPacket rules because those take precedence: 0x100004 fails for its
  // alignment, 0x100000 because a SEND cannot reach it.
  if (packet_address >= 0x100000) {
    check(!program && program.error() == send_operand, "host-to-tile packet address");
    FUZZ_REACHED("host-to-tile program send operand");
    return;
  }
  check(program.has_value(), "host-to-tile program rejected");
  if (chunks->size() > 1) {
    FUZZ_REACHED("host-to-tile program, chunks");
  } else {
    FUZZ_REACHED("host-to-tile program, 1 chunk");
  }
  const std::size_t n = chunks->size();
  const std::vector<Op> ops = operations(program->instructions);
  // Two set-up words, one send per header, then Sync and Return: a single chunk gives five
  // operations.
  check(ops.size() == n + 4, "host-to-tile program length");
  check(program->instructions[0] == setzi_m(8, t.bytes / 4) &&
            program->instructions[1] == put_special_from_m8(166),
        "host-to-tile set-up");
  check(is_send(ops[2], 2, packet_address), "first header SEND");
  for (std::size_t i = 1; i < n; ++i) {
    check(program->instructions[2 + i] == send_off(1, 3, 0), "further headers are SENDOFF");
  }
  check(ops[n + 2] == Op{Op::Sync{0}} && ops[n + 3] == Op{Op::Return{}}, "host-to-tile end");
  check(program->packet_words.size() == 2 * n, "host-to-tile packet words");
  for (std::size_t i = 0; i < n; ++i) {
    const HostPacketHeader& h = (*chunks)[i].header;
    // Earlier headers lose the stream-end bits so that the stream ends once. With one chunk
    // nothing is cleared, which is why tiles of 2048 and up still work there.
    const std::uint32_t word0 = i + 1 == n ? h.word0 : h.word0 & ~HOST_TO_TILE_STREAM_END_BITS;
    check(program->packet_words[2 * i] == word0 && program->packet_words[2 * i + 1] == h.word1,
          "stream-end bits set on the last header only");
  }
}

// Checks the sequence of set-up, then a header SEND and a payload SEND per chunk with optional
// padding, and last the SEND of a zero-byte read packet built from command_address. The HostPacket
// causes are tested before reachability, in the order the assembler must report them.
void tile_to_host_program(const Transfer& t, const std::vector<HostTransferChunk>* chunks,
                          std::uint32_t packet_address, std::uint32_t command_address) {
  const auto program = assemble_tile_to_host_target_program(
      t.tile, t.tile_address, t.host_offset, t.bytes, packet_address, command_address);
  // The sum is formed in 64 bits: packet address 0xfffffff8 with one chunk gives 2^32 and must be
  // refused, where 32-bit arithmetic would give 0.
  if (chunks == nullptr || packet_address % 8 != 0 ||
      packet_address + 8 * std::uint64_t{chunks->size()} > max32 ||
      !zero_byte_read_packet(t.tile, command_address)) {
    check(!program && program.error() == host_packet, "tile-to-host program error");
    FUZZ_REACHED("tile-to-host program HostPacket");
    return;
  }
  const std::size_t n = chunks->size();
  const std::uint64_t close = packet_address + 8 * std::uint64_t{n};
  // Headers lie below close, so testing close covers them all; payload addresses are separate and
  // need their own test.
  const bool reachable = close < 0x100000 && std::ranges::all_of(*chunks, [](const auto& c) {
                           return c.tile_address < 0x100000;
                         });
  if (!reachable) {
    check(!program && program.error() == send_operand, "tile-to-host send operand");
    FUZZ_REACHED("tile-to-host program send operand");
    return;
  }
  check(program.has_value(), "tile-to-host program rejected");
  const std::vector<Op> ops = operations(program->instructions);
  const auto d = diagnose_plan_program(program->instructions, std::nullopt);
  check(program->instructions[0] == setzi_m(8, 1) &&
            program->instructions[1] == put_special_from_m8(166),
        "tile-to-host set-up");
  std::size_t at = 2;
  for (std::size_t i = 0; i < n; ++i) {
    const HostTransferChunk& c = (*chunks)[i];
    check(at + 1 < ops.size() && is_send(ops[at], 2, packet_address + 8 * i), "header SEND");
    check(is_send(ops[at + 1], c.bytes / 4, c.tile_address), "payload SEND");
    const std::uint32_t begin = d->instructions[at + 1].start_cycle;
    at += 2;
    if (at < ops.size() && std::holds_alternative<Op::Delay>(ops[at].value)) {
      ++at;
    }
    // A payload of 10 words needs a Delay of 8 cycles to fill 18; one of 18 words or more must
    // have no extra cycles. The span runs from the start of the payload SEND to the start of
    // whatever follows the padding.
    check(d->instructions[at].start_cycle - begin == std::max(c.bytes / 4, 18u),
          "payload and padding occupy max(words, 18) cycles");
  }
  check(ops.size() == at + 3 && is_send(ops[at], 2, static_cast<std::uint32_t>(close)) &&
            ops[at + 1] == Op{Op::Sync{0}} && ops[at + 2] == Op{Op::Return{}},
        "tile-to-host end");
  std::vector<std::uint32_t> words;
  for (const auto& c : *chunks) {
    words.insert(words.end(), {c.header.word0, c.header.word1});
  }
  const auto closing = zero_byte_read_packet(t.tile, command_address);
  words.insert(words.end(), {closing->word0, closing->word1});
  check(program->packet_words == words, "tile-to-host packet words");
  if (n > 1) {
    FUZZ_REACHED("tile-to-host program, chunks");
  } else {
    FUZZ_REACHED("tile-to-host program, 1 chunk");
  }
}

// Recomputes the endpoint bitmap for up to four targets, then compares the error or the program.
// An empty list refuses the request, and so does a single unusable tile among good ones.
void requests(fuzz::Operands& in) {
  std::vector<std::uint16_t> targets(in.pick(5));
  for (auto& tile : targets) {
    tile = in.one_of<std::uint16_t>({0, 4, 31, 81, 260, 768, 1471, 1791, 1792, 4095, 4096});
  }
  const auto packet_address = in.one_of<std::uint32_t>({0x50120, 0x50124, 0xffff8, 0x100000});
  const auto program = assemble_host_xreq_program_for_targets(targets, packet_address);
  std::array<std::uint32_t, 2> bitmap{};
  bool bad_tile = false;
  for (std::uint16_t tile : targets) {
    // Tile 81 gives 2 * 1 + 0 = 2, tile 768 gives 24 and tile 1791 gives 55, the last usable
    // index. Tile 1792 gives 56 and is refused.
    const std::uint32_t index = 2 * (tile / 64) + (tile / 2) % 2;
    bad_tile = bad_tile || tile > 4095 || index >= 56;
    if (!bad_tile) {
      // The first word holds indices 0 to 23 and the second 24 to 55. The bad_tile guard keeps the
      // shift below 32, and the or lets a tile listed twice set one bit.
      bitmap[index / 24 == 0 ? 0 : 1] |= index < 24 ? 1u << index : 1u << (index - 24);
    }
    const auto hierarchy = host_hierarchy(tile);
    const auto mux = host_mux_for_tile(tile);
    check(hierarchy.has_value() == (tile <= 4095) && mux.has_value() == (tile <= 4095),
          "hierarchy and mux reject only tiles above 4095");
    if (hierarchy) {
      // The range 0x600 to 0x63d spans 62 values, as many as there are xreq tiles from 0 to 61.
      check(hierarchy->xreq_physical_tile <= 61 && hierarchy->target_physical_tile == tile &&
                host_mux_for_tile(hierarchy->xreq_physical_tile) == mux && *mux >= 0x600 &&
                *mux <= 0x63d,
            "xreq tile shares its target's host mux");
    }
  }
  if (targets.empty() || packet_address % 8 != 0 || bad_tile) {
    check(!program && program.error() == host_packet, "xreq error");
  } else if (packet_address >= 0x100000) {
    check(!program && program.error() == send_operand, "xreq send operand");
  } else {
    check(program && program->instructions ==
                         std::vector{*encode_send(1, 3, packet_address / 4), RETURN_INSTRUCTION},
          "xreq instructions");
    check(program->packet_words == std::vector(bitmap.begin(), bitmap.end()), "endpoint bitmap");
    FUZZ_REACHED("xreq program");
  }
}

// Compares the wrappers with sequences rebuilt here. Operations have zero to four words, so empty
// ones, ones without a final return and ones too short for the combined form can all occur.
void wrappers(fuzz::Operands& in, std::uint16_t tile) {
  std::vector<std::uint32_t> operation(in.pick(5));
  for (auto& w : operation) {
    w = in.one_of<std::uint32_t>({RETURN_INSTRUCTION, 0x19800010, 0x438080a6, 0x41800000});
  }
  const bool returns = !operation.empty() && operation.back() == RETURN_INSTRUCTION;
  const auto mux = host_mux_for_tile(tile);
  const auto xreq = in.flag();
  const auto wrapped = xreq ? wrap_host_xreq_operation(tile, operation)
                            : wrap_host_target_operation(tile, operation);
  // A missing return is reported before a bad tile, so tile 4096 with an empty operation gives the
  // return error.
  if (!returns) {
    check(!wrapped && wrapped.error() == ExchangeError::Schedule("host target operation return"),
          "wrapper return");
  } else if (!mux) {
    check(!wrapped && wrapped.error() == host_packet, "wrapper tile");
  } else {
    std::vector<std::uint32_t> expected{setzi_m(8, *mux), put_special_from_m8(160),
                                        xreq ? SYNC_HOST_INSTRUCTION : SYNC_ALL_INSTRUCTION};
    // The operation's own return is dropped: left in place it would end the program before the mux
    // is set back to TILE_MUX_EXCHANGE. The returns test guarantees that there is a last word to
    // drop.
    expected.insert(expected.end(), operation.begin(), operation.end() - 1);
    expected.insert(expected.end(), {SYNC_ALL_INSTRUCTION, setzi_m(8, TILE_MUX_EXCHANGE),
                                     put_special_from_m8(160), RETURN_INSTRUCTION});
    check(wrapped && *wrapped == expected, "wrapped operation");
    FUZZ_REACHED("wrapped operation");
  }
  const auto xreq_address = in.one_of<std::uint32_t>({0x50160, 0x50164, 0xffff8, 0x100000});
  const auto combined = wrap_combined_host_operation(tile, operation, xreq_address);
  if (!returns) {
    check(!combined && combined.error() == ExchangeError::Schedule("local host operation return"),
          "combined return");
  } else if (operation.size() < 3 || xreq_address % 8 != 0) {
    // Three words is the minimum: a prefix of two and the return. A misaligned xreq address is
    // reported with this same message, and ahead of a bad tile.
    check(!combined && combined.error() == ExchangeError::Schedule("local host operation prefix"),
          "combined prefix");
  } else if (!mux) {
    check(!combined && combined.error() == host_packet, "combined tile");
  } else if (xreq_address >= 0x100000) {
    check(!combined && combined.error() == send_operand, "combined send operand");
  } else {
    // The operation's first two words land at indices 3 and 4, and the xreq SEND comes right after
    // them at 5.
    check(combined && combined->size() == operation.size() + 7 &&
              (*combined)[5] == *encode_send(1, 3, xreq_address / 4) &&
              std::equal(operation.begin(), operation.begin() + 2, combined->begin() + 3),
          "combined operation");
    FUZZ_REACHED("combined operation");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Operands in(data, size);
  // random_transfer draws from the input first, so each round shortens it and the loop ends.
  while (in.more()) {
    const Transfer t = random_transfer(in);
    const auto chunks = checked_plan(t);
    const auto packet_address = in.one_of<std::uint32_t>({0x50160, 0x50164, 0x54000, 0xffff8});
    if (t.to_host) {
      const auto command = in.one_of<std::uint32_t>({0x50180, 0x501a0, 0x50184, 0x54000});
      tile_to_host_program(t, chunks ? &*chunks : nullptr, packet_address, command);
    } else {
      host_to_tile_program(t, chunks ? &*chunks : nullptr, packet_address);
    }
    switch (in.pick(3)) {
      case 0:
        requests(in);
        break;
      case 1:
        wrappers(in, t.tile);
        break;
      default: {
        const auto read =
            assemble_host_command_read_program(packet_address, t.tile_address, t.host_offset);
        // The command read takes no tile, so its request is compared with a header for tile 0 and
        // 4 bytes; t.tile plays no part in it.
        const auto request = host_to_tile_packet(0, t.tile_address, t.host_offset, 4);
        if (packet_address % 8 != 0 || !request) {
          check(!read && read.error() == host_packet, "command read error");
        } else if (std::uint64_t{packet_address} + 8 >= 0x100000) {  // no wrap past 2^32
          // The second pair of packet words lies 8 bytes further on, so 0xffff8 is out of reach
          // here although a single header could be sent from it.
          check(!read && read.error() == send_operand, "command read send operand");
        } else {
          check(read && read->packet_words ==
                            std::vector<std::uint32_t>{1, 0, request->word0, request->word1},
                "command read packet words");
          // As many operations as words means that no two-word SENDPICP is among them.
          check(read->instructions.size() == 15 && operations(read->instructions).size() == 15 &&
                    read->instructions.back() == RETURN_INSTRUCTION,
                "command read program");
          FUZZ_REACHED("command read program");
        }
        break;
      }
    }
  }
  return 0;
}
