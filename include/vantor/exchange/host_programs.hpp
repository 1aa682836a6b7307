// Host programs: target programs that move the data, request programs and their wrappers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/host_planning.hpp"

namespace vantor::exchange {

// A host program: its instructions (ending with RETURN_INSTRUCTION) and the packet words that
// the caller stores at the program's packet address before it runs.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;
  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// The tile that sends the request for a target tile, and the target itself.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;
  friend constexpr bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

// ---- Target programs ----

// Sends the read-request headers of every chunk of a host-to-tile transfer as one stream;
// HostPacket on a planning error, a packet_address not a multiple of 8, or a transfer of more
// than one chunk to a tile of 2048 or more; Schedule("send instruction operand") when
// packet_address is 0x100000 or more.
Result<TileToHostProgram> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes,
                                                               std::uint32_t packet_address);
// Sends, chunk by chunk, a write header and its payload, then a zero-byte read naming
// command_address; HostPacket on a planning error, a bad packet or command address;
// Schedule("send instruction operand") for an address of 0x100000 or more.
Result<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);
// The instructions of a tile-to-host program for planned `chunks`; HostPacket on no chunks or a
// packet_address not a multiple of 8; Schedule("send instruction operand") from a SEND.
Result<std::vector<std::uint32_t>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address);

// ---- Request programs and wrappers ----

// The xreq tile of `target_physical_tile` (its number AND 0x3d); HostPacket above 4095.
Result<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile);
// The incoming-mux value a tile selects during a host operation, 0x600 to 0x63d; HostPacket
// above 4095.
Result<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile);
// Sends the endpoint bitmap of `target_physical_tiles`; HostPacket on an empty list, a
// packet_address not a multiple of 8, a tile above 4095 or an endpoint index of 56 or more.
Result<TileToHostProgram> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> target_physical_tiles, std::uint32_t packet_address);
// assemble_host_xreq_program_for_targets for the single target.
Result<TileToHostProgram> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                     std::uint32_t packet_address);
// Selects the tile's host mux, issues entry_sync, runs `operation` (without its return), then
// synchronises and restores the neutral mux; Schedule("host target operation return") when
// `operation` does not end with RETURN_INSTRUCTION, HostPacket on a tile above 4095.
Result<std::vector<std::uint32_t>> wrap_host_operation(std::uint16_t physical_tile,
                                                       std::span<const std::uint32_t> operation,
                                                       std::uint32_t entry_sync);
// wrap_host_operation opened by SYNC_HOST_INSTRUCTION, for an xreq program.
Result<std::vector<std::uint32_t>> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
// wrap_host_operation opened by SYNC_ALL_INSTRUCTION, for a target program.
Result<std::vector<std::uint32_t>> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
// Wraps a target program of a tile that is its own xreq tile, sending its request from
// xreq_packet_address after the program's first two words; Schedule("local host operation
// return"), Schedule("local host operation prefix"), HostPacket or a SEND operand error.
Result<std::vector<std::uint32_t>> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address);
// Appends the closing synchronisation and the neutral mux selection to `instructions`.
void append_local_host_completion(std::vector<std::uint32_t>& instructions);
// Physical tile 0 reads the word at host_offset into destination_address, then sends it on;
// HostPacket on a packet_address not a multiple of 8 or a bad read request;
// Schedule("send instruction operand") when packet_address + 8 is 0x100000 or more.
Result<TileToHostProgram> assemble_host_command_read_program(std::uint32_t packet_address,
                                                             std::uint32_t destination_address,
                                                             std::uint32_t host_offset);

// `TileToHostProgram { instructions: [0x19800001, ...], packet_words: [...] }`.
std::string to_string(const TileToHostProgram& program);
// `HostHierarchy { xreq_physical_tile: 4, target_physical_tile: 260 }`.
std::string to_string(const HostHierarchy& hierarchy);
// Writes the debug form of `program`.
std::ostream& operator<<(std::ostream& out, const TileToHostProgram& program);
// Writes the debug form of `hierarchy`.
std::ostream& operator<<(std::ostream& out, const HostHierarchy& hierarchy);

}  // namespace vantor::exchange
