// Phase descriptions: the JSON files that `vantor-exchange phase` reads and `example` writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::cli {

// The number of tiles of the kelvo board, the only board a description may name.
inline constexpr std::uint32_t KELVO_TILES = 1472;

// The kind of one transfer of a phase.
enum class TransferKind { Multicast, Paired, PointToPoint };

// One transfer as the description gives it, numbers already checked for their types and ranges.
struct TransferSpec {
  TransferKind kind = TransferKind::Multicast;
  std::optional<std::string> name;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  std::vector<std::uint32_t> receiver_addresses;  // one per receiver
  std::uint32_t not_before = 0;
  // The transfers (indices) whose delivery to the source this one forwards; the file gives
  // names or indices.
  std::vector<std::size_t> after;
  friend bool operator==(const TransferSpec&, const TransferSpec&) = default;
};

// A whole phase description.
struct PhaseSpec {
  std::string board = "kelvo";
  std::vector<TransferSpec> transfers;
  friend bool operator==(const PhaseSpec&, const PhaseSpec&) = default;
};

// The largest number of words (items) of one transfer; a paired transfer sends at least
// PAIRED_MINIMUM_WORDS.
inline constexpr std::uint32_t MAXIMUM_WORDS = 4148;
inline constexpr std::uint32_t PAIRED_MINIMUM_WORDS = 64;

// What is wrong with the receiver list of a transfer of `kind` from `source`: the index of the
// receiver at fault (or none, for the whole list) and the reason (`tile 1 is given twice (also
// receivers[0])`). Empty when the list is valid on the kelvo board.
struct ReceiverProblem {
  std::optional<std::size_t> index;
  std::string reason;
};
std::optional<ReceiverProblem> receiver_problem(TransferKind kind, std::uint32_t source,
                                                const std::vector<std::uint32_t>& receivers);

// The name of a kind as the description writes it (`multicast`, `paired`, `point_to_point`).
std::string_view to_string(TransferKind kind);

// The description's transfers as the library's records, in file order.
std::vector<Transfer> to_transfers(const PhaseSpec& phase);

// Parses a description. Fails with a one-line message: `FILE:LINE:COLUMN: message` for a JSON
// syntax error, `FILE: transfers[3].receivers[1]: expected ...` for a wrong or missing field.
std::expected<PhaseSpec, std::string> parse_phase(std::string_view text, std::string_view file);

// Writes a description as JSON (two-space indentation, stable key order, newline at the end).
std::string write_phase(const PhaseSpec& phase);

// The digest of a description: `fnv1a64:` and 16 hex digits of the 64-bit FNV-1a hash of
// write_phase(phase), so that files differing only in layout, key order or number notation
// share it.
std::string phase_digest(const PhaseSpec& phase);

// `text` with control characters, backslashes and bytes that are not well-formed UTF-8 escaped
// (`\n`, `\x01`, `\xff`), so that a message that quotes input stays on one line and is UTF-8.
std::string printable(std::string_view text);

// The JSON path of transfer `index` (`transfers[7]`), with its name when it has one.
std::string transfer_path(const PhaseSpec& phase, std::size_t index);

}  // namespace vantor::exchange::cli
