// Phase descriptions: the JSON files that `vantor-exchange phase` reads and `example` writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::description {

// A whole phase description: its transfers in the library's compact table, in file order, names
// and forwarding (`after`) included.
struct PhaseDescription {
  std::string board = "kelvo";
  TransferTable transfers;
  friend bool operator==(const PhaseDescription&, const PhaseDescription&) = default;
};

// The fewest items a paired transfer may send (a transfer sends at most MAX_TRANSFER_WORDS).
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

// Parses a description. Fails with a one-line message: `FILE:LINE:COLUMN: message` for a JSON
// syntax error, `FILE: transfers[3].receivers[1]: expected ...` for a wrong or missing field.
std::expected<PhaseDescription, std::string> parse_phase(std::string_view text,
                                                         std::string_view file);

// Writes a description as JSON (two-space indentation, stable key order, newline at the end).
std::string write_phase(const PhaseDescription& phase);

// The digest of a description: `fnv1a64:` and 16 hex digits of the 64-bit FNV-1a hash of
// write_phase(phase), so that files differing only in layout, key order or number notation
// share it.
std::string phase_digest(const PhaseDescription& phase);

// `text` with control characters, backslashes and bytes that are not well-formed UTF-8 escaped
// (`\n`, `\x01`, `\xff`), so that a message that quotes input stays on one line and is UTF-8.
std::string printable(std::string_view text);

// The JSON path of transfer `index` (`transfers[7]`), with its name when it has one.
std::string transfer_path(const PhaseDescription& phase, std::size_t index);

}  // namespace vantor::exchange::description
