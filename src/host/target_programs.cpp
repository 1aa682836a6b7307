// Target programs: the tile sends the packet headers (and, towards the host, the payloads).
#include "program_words.hpp"
#include "vantor/exchange/host_programs.hpp"

namespace vantor::exchange {

namespace hw = host_words;

namespace {

// Each header is two words, so the packet words start on an 8-byte boundary.
constexpr std::uint32_t PACKET_ALIGNMENT = 8;
// The step from one header to the next: header 3 lies 24 bytes after the packet address.
constexpr std::uint32_t HEADER_BYTES = 8;
// A payload SEND plus its padding occupies at least this many cycles before the next header.
constexpr std::uint32_t MIN_PAYLOAD_CYCLES = 18;

}  // namespace

// The tile sends only headers here, and the data comes from the host. Packet words hold two words
// per chunk in plan order, to be placed at `packet_address`, which the first SEND names.
Result<TileToHostProgram> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes,
                                                               std::uint32_t packet_address) {
  // A successful plan holds at least one chunk, because zero bytes are refused; the code below
  // relies on that for its first and last header.
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) {
    return fail(chunks.error());
  }
  if (packet_address % PACKET_ALIGNMENT != 0) {
    return fail(ExchangeError::HostPacket());
  }
  // For tiles of 2048 and above the tile field reaches a stream-end bit: clearing it in the
  // headers before the last would name another tile.
  if (chunks->size() > 1 && (host_route_word0(physical_tile) & HOST_TO_TILE_STREAM_END_BITS) != 0) {
    return fail(ExchangeError::HostPacket());
  }
  const auto first = hw::send_from(1, packet_address);
  if (!first) {
    return fail(first.error());
  }

  TileToHostProgram program;
  program.instructions.reserve(chunks->size() + 4);
  // The count covers the whole transfer in words, not chunks: 200 bytes load 50.
  program.instructions.push_back(setzi_m(hw::VALUE_REGISTER, bytes / 4));
  program.instructions.push_back(put_special_from_m8(hw::HOST_COUNT_SPECIAL));
  program.instructions.push_back(*first);
  // Starts at 1 because the SEND above covers the first header; n chunks give n header sends in
  // all.
  for (std::size_t i = 1; i < chunks->size(); ++i) {
    program.instructions.push_back(send_off(1, layout::send_control::BOTH_DIRECTIONS, 0));
  }
  program.instructions.push_back(hw::SYNC_ZERO_INSTRUCTION);
  program.instructions.push_back(RETURN_INSTRUCTION);

  program.packet_words.reserve(2 * chunks->size());
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    const bool last = i + 1 == chunks->size();
    // The last header keeps the word from the plan and the earlier ones get a cleared stream-end
    // field, so with three chunks only the third can still mark the end.
    program.packet_words.push_back(last ? header.word0
                                        : layout::host_header::stream_end.set(header.word0, 0));
    program.packet_words.push_back(header.word1);
  }
  return program;
}

// Sends header and payload for each chunk, followed by a closing zero-byte read packet. Three
// chunks give eight packet words, with the closing packet 24 bytes after `packet_address`.
Result<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) {
    return fail(chunks.error());
  }
  if (packet_address % PACKET_ALIGNMENT != 0) {
    return fail(ExchangeError::HostPacket());
  }
  // Computed in 64 bits so that the check below sees an overflow before the value is narrowed for
  // the instruction builder.
  const std::uint64_t close_address =
      std::uint64_t{packet_address} + std::uint64_t{HEADER_BYTES} * chunks->size();
  if (close_address > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ExchangeError::HostPacket());
  }
  const auto close = zero_byte_read_packet(physical_tile, command_address);
  if (!close) {
    return fail(close.error());
  }
  auto instructions = tile_to_host_target_instructions(*chunks, packet_address,
                                                       static_cast<std::uint32_t>(close_address));
  if (!instructions) {
    return fail(instructions.error());
  }

  TileToHostProgram program;
  program.instructions = std::move(*instructions);
  program.packet_words.reserve(2 * chunks->size() + 2);
  // This order must match the instructions, where the header SEND of chunk i reads from
  // packet_address + 8 * i, and the closing words must come last.
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  program.packet_words.push_back(close->word0);
  program.packet_words.push_back(close->word1);
  return program;
}

// Builds only the instructions, so the closing packet may lie anywhere a SEND can reach. Each
// chunk must hold at least 4 bytes, because the payload SEND encodes its word count minus one in
// unsigned arithmetic.
Result<std::vector<std::uint32_t>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  if (chunks.empty() || packet_address % PACKET_ALIGNMENT != 0) {
    return fail(ExchangeError::HostPacket());
  }
  std::vector<std::uint32_t> instructions;
  // Two words load the count, a chunk takes two or three, and three words close the program.
  instructions.reserve(3 * chunks.size() + 5);
  // The count is 1 however many chunks follow, unlike the host-to-tile program, which loads the
  // total number of words.
  instructions.push_back(setzi_m(hw::VALUE_REGISTER, 1));
  instructions.push_back(put_special_from_m8(hw::HOST_COUNT_SPECIAL));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const HostTransferChunk& chunk = chunks[i];
    const auto header = hw::send_from(1, std::uint64_t{packet_address} + HEADER_BYTES * i);
    if (!header) {
      return fail(header.error());
    }
    const std::uint32_t payload_events = chunk.bytes / 4;
    const auto payload = hw::send_from(payload_events - 1, chunk.tile_address);
    if (!payload) {
      return fail(payload.error());
    }
    instructions.push_back(*header);
    instructions.push_back(*payload);
    // A 32-byte chunk has 8 payload words and gets delay(9); 17 words get delay(0). From 18 words
    // on no padding is needed, and the unsigned subtraction would wrap.
    if (payload_events < MIN_PAYLOAD_CYCLES) {
      instructions.push_back(delay(MIN_PAYLOAD_CYCLES - 1 - payload_events));
    }
  }
  const auto close = hw::send_from(1, close_address);
  if (!close) {
    return fail(close.error());
  }
  instructions.push_back(*close);
  // Waits for the link to drain after the closing packet, before the program returns.
  instructions.push_back(hw::SYNC_ZERO_INSTRUCTION);
  instructions.push_back(RETURN_INSTRUCTION);
  return instructions;
}

}  // namespace vantor::exchange
