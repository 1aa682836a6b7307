// Request (xreq) programs, the wrappers that select the host mux around a host operation, and
// the command read of tile 0.
#include <array>

#include "program_words.hpp"
#include "vantor/exchange/host_programs.hpp"

namespace vantor::exchange {

namespace hw = host_words;

namespace {

// Builds the instruction words that request host transfers for target tiles, and wraps finished
// operations so that they run with the host mux selected. The assemblers also return packet words,
// laid out for the packet address that their SENDs name. The wrappers share one frame: mux
// selection, an entry sync, the operation without its return, then the completion words and a new
// return. Checks and SEND encodings come before the output is filled, so a failure never yields a
// partial program.
constexpr std::uint32_t PACKET_ALIGNMENT = 8;
// The xreq tile of a target, and the low tile bits that pick its host mux.
constexpr std::uint16_t XREQ_TILE_MASK = 0x3d;
constexpr std::uint32_t HOST_MUX_BASE = 0x600;
// The endpoint bitmap: indices 0..23 in the first word, 24..55 in the second.
constexpr std::uint32_t FIRST_WORD_ENDPOINTS = 24;
constexpr std::uint32_t ENDPOINT_COUNT = FIRST_WORD_ENDPOINTS + 32;
// Tile 0 idles this long between its local completion and sending on the word it read.
constexpr std::uint32_t COMMAND_READ_DELAY = 72;

// The endpoint index of a target: its bits 6 and up, doubled, plus its bit 1.
constexpr std::uint32_t endpoint_index(std::uint16_t physical_tile) {
  // Tile 66 gives 2 * 1 + 1 = 3. The index uses just the bits that XREQ_TILE_MASK clears, so the
  // xreq tile and the index together identify one target.
  return 2u * (physical_tile / 64u) + (physical_tile / 2u) % 2u;
}
// Tile 1791 is 27 * 64 + 63, which gives 54 + 1 = 55, the last bit of the bitmap; the next tile
// gives 56, the first index outside it.
static_assert(endpoint_index(1791) == ENDPOINT_COUNT - 1);
static_assert(endpoint_index(1792) == ENDPOINT_COUNT);

// The words that select `mux` as the tile's incoming mux.
void select_mux(std::vector<std::uint32_t>& out, std::uint32_t mux) {
  // The value travels through VALUE_REGISTER, so this word must come first, and whatever the
  // register held before is lost.
  out.push_back(setzi_m(hw::VALUE_REGISTER, mux));
  out.push_back(put_special_from_m8(hw::INCOMING_MUX_SPECIAL));
}

// Closes a wrapped operation: completion words, then the return.
void close_wrapped(std::vector<std::uint32_t>& out) {
  append_local_host_completion(out);
  out.push_back(RETURN_INSTRUCTION);
}

// The wrappers cut off the last word unseen, so it has to be the return; the empty test also keeps
// back() valid.
bool ends_with_return(std::span<const std::uint32_t> operation) {
  return !operation.empty() && operation.back() == RETURN_INSTRUCTION;
}

}  // namespace

// The xreq tile is the target with bit 1 and bits 6 and up cleared: target 70 (0x46) gives tile 4.
Result<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile) {
  if (auto ok = validate_host_tile(target_physical_tile); !ok) {
    return fail(ok.error());
  }
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & XREQ_TILE_MASK),
                       target_physical_tile};
}

Result<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile) {
  if (auto ok = validate_host_tile(physical_tile); !ok) {
    return fail(ok.error());
  }
  // The masked bits do not overlap the base, so the result runs from 0x600 to 0x63d; tile 70 gives
  // 0x604.
  return HOST_MUX_BASE + (physical_tile & XREQ_TILE_MASK);
}

// Merges all targets into one two-word bitmap and sends it with a single SEND. Order does not
// matter and a repeated target only sets its bit again. Targets that differ just in bits kept by
// XREQ_TILE_MASK, such as 0 and 1, also set the same bit.
Result<TileToHostProgram> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> target_physical_tiles, std::uint32_t packet_address) {
  if (target_physical_tiles.empty() || packet_address % PACKET_ALIGNMENT != 0) {
    return fail(ExchangeError::HostPacket());
  }
  std::array<std::uint32_t, 2> bitmap{0, 0};
  for (const std::uint16_t tile : target_physical_tiles) {
    if (auto ok = validate_host_tile(tile); !ok) {
      return fail(ok.error());
    }
    const std::uint32_t index = endpoint_index(tile);
    // Indices past the bitmap name no endpoint the request can carry.
    if (index >= ENDPOINT_COUNT) {
      return fail(ExchangeError::HostPacket());
    }
    // Splitting here keeps both shifts below 32: index 3 sets bit 3 of the first word, index 55
    // sets bit 31 of the second.
    if (index < FIRST_WORD_ENDPOINTS) {
      bitmap[0] |= 1u << index;
    } else {
      bitmap[1] |= 1u << (index - FIRST_WORD_ENDPOINTS);
    }
  }
  // The first argument is the word count minus one, so this sends both bitmap words.
  const auto send = hw::send_from(1, packet_address);
  if (!send) {
    return fail(send.error());
  }
  return TileToHostProgram{{*send, RETURN_INSTRUCTION}, {bitmap[0], bitmap[1]}};
}

Result<TileToHostProgram> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                     std::uint32_t packet_address) {
  const std::array<std::uint16_t, 1> targets{target_physical_tile};
  return assemble_host_xreq_program_for_targets(targets, packet_address);
}

// Turns an operation of n words into n + 6: two to select the mux, the entry sync, n - 1 of the
// body, three for completion and the return.
Result<std::vector<std::uint32_t>> wrap_host_operation(std::uint16_t physical_tile,
                                                       std::span<const std::uint32_t> operation,
                                                       std::uint32_t entry_sync) {
  if (!ends_with_return(operation)) {
    return fail(ExchangeError::Schedule(ScheduleReason::HostTargetOperationReturn));
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) {
    return fail(mux.error());
  }
  std::vector<std::uint32_t> out;
  out.reserve(operation.size() + 7);
  select_mux(out, *mux);
  out.push_back(entry_sync);
  // The operation's own return stays out, since it would leave before the completion words run.
  out.insert(out.end(), operation.begin(), operation.end() - 1);
  close_wrapped(out);
  return out;
}

Result<std::vector<std::uint32_t>> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_HOST_INSTRUCTION);
}

Result<std::vector<std::uint32_t>> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_ALL_INSTRUCTION);
}

// Builds one program that both sends the request and runs the operation, for a tile that does
// both. The frame is that of wrap_host_operation with SYNC_HOST_INSTRUCTION as entry sync, plus
// one SEND inside the body.
Result<std::vector<std::uint32_t>> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (!ends_with_return(operation)) {
    return fail(ExchangeError::Schedule(ScheduleReason::LocalHostOperationReturn));
  }
  const std::span<const std::uint32_t> body = operation.first(operation.size() - 1);
  // Only the number of words before the return is checked, not what they are, so the caller must
  // pass an operation that opens with its two count words. A misaligned packet address reports the
  // same reason.
  if (body.size() < 2 || xreq_packet_address % PACKET_ALIGNMENT != 0) {
    return fail(ExchangeError::Schedule(ScheduleReason::LocalHostOperationPrefix));
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) {
    return fail(mux.error());
  }
  const auto request = hw::send_from(1, xreq_packet_address);
  if (!request) {
    return fail(request.error());
  }
  std::vector<std::uint32_t> out;
  out.reserve(operation.size() + 8);
  select_mux(out, *mux);
  out.push_back(SYNC_HOST_INSTRUCTION);
  // The first two words load the operation's count; the request follows them.
  out.insert(out.end(), body.begin(), body.begin() + 2);
  out.push_back(*request);
  out.insert(out.end(), body.begin() + 2, body.end());
  close_wrapped(out);
  return out;
}

// Adds three words. The sync precedes the mux change, so the host mux stays selected until the
// sync has passed.
void append_local_host_completion(std::vector<std::uint32_t>& instructions) {
  instructions.push_back(SYNC_ALL_INSTRUCTION);
  select_mux(instructions, TILE_MUX_EXCHANGE);
}

// Tile 0 acts as requester and target at once: it requests a read of one 4-byte word into
// `destination_address`, then sends that word on. The packet words hold the bitmap at
// `packet_address` and the read header 8 bytes after it, in the order in which the two SENDs fetch
// them.
Result<TileToHostProgram> assemble_host_command_read_program(std::uint32_t packet_address,
                                                             std::uint32_t destination_address,
                                                             std::uint32_t host_offset) {
  if (packet_address % PACKET_ALIGNMENT != 0) {
    return fail(ExchangeError::HostPacket());
  }
  const auto request = host_to_tile_packet(0, destination_address, host_offset, 4);
  if (!request) {
    return fail(request.error());
  }
  const auto mux = host_mux_for_tile(0);
  const auto send_request = hw::send_from(1, packet_address);
  if (!send_request) {
    return fail(send_request.error());
  }
  // Added in 64 bits so that an address near the top of the range does not wrap to a low one;
  // send_from then clamps it and leaves the refusal to the encoder.
  const auto send_read = hw::send_from(1, std::uint64_t{packet_address} + 8);
  if (!send_read) {
    return fail(send_read.error());
  }
  const auto send_word = hw::send_from(0, destination_address);
  if (!send_word) {
    return fail(send_word.error());
  }

  TileToHostProgram program;
  select_mux(program.instructions, *mux);
  program.instructions.push_back(SYNC_HOST_INSTRUCTION);
  // The count is in words, and the 4-byte read is one word.
  program.instructions.push_back(setzi_m(hw::VALUE_REGISTER, 1));
  program.instructions.push_back(put_special_from_m8(hw::HOST_COUNT_SPECIAL));
  program.instructions.push_back(*send_request);
  program.instructions.push_back(*send_read);
  program.instructions.push_back(hw::SYNC_ZERO_INSTRUCTION);
  append_local_host_completion(program.instructions);
  program.instructions.push_back(ROW_ENTRY_SYNC_INSTRUCTION);
  program.instructions.push_back(delay(COMMAND_READ_DELAY));
  // Sends what the read stored, so it has to stay behind the drain wait and the completion words.
  program.instructions.push_back(*send_word);
  program.instructions.push_back(RETURN_INSTRUCTION);
  // The request bitmap names endpoint index 0, that of tile 0.
  program.packet_words = {1u << endpoint_index(0), 0, request->word0, request->word1};
  return program;
}

}  // namespace vantor::exchange
