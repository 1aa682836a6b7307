// Rendering of tool results as text, JSON or hex. Output depends only on the values rendered:
// the same input always gives byte-identical output.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/exchange.hpp>

#include "phase_spec.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::cli {

// The output formats of every command.
enum class Format { Text, Json, Hex };

// Version of the JSON documents the tool writes; raised when their shape changes.
inline constexpr int JSON_VERSION = 1;

// A whole phase: summary and per-tile listings, JSON, or per-tile hex words. Fails only when a
// program cannot be decoded for its listing (the builder validated it, so this is not expected).
std::expected<std::string, std::string> render_phase(const PhaseSpec& phase,
                                                     const PhaseOutcome& outcome, Format format);

// A decoded word sequence: its listing with a summary line, JSON, or the words in hex.
std::string render_decoded(const PlanProgramDiagnostic& diagnostic,
                           std::span<const std::uint32_t> words, Format format);

// One named row of a plan (`sender row (tile 0)`), for `render_plan`.
struct NamedRow {
  std::string name;
  std::uint16_t tile = 0;
  Row row{};
};

// The rows of one plan, each listed, as JSON, or in hex.
std::expected<std::string, std::string> render_plan(std::string_view kind,
                                                    const std::vector<NamedRow>& rows,
                                                    Format format);

// A titled sequence of words of a host operation: a program (listed as instructions) or
// packet data (listed as plain words).
struct WordBlock {
  std::string name;
  std::vector<std::uint32_t> words;
  bool program = true;
};

// Host programs and their packet words.
std::expected<std::string, std::string> render_blocks(std::string_view kind,
                                                      const std::vector<WordBlock>& blocks,
                                                      Format format);

}  // namespace vantor::exchange::cli
