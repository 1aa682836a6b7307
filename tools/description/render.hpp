// Rendering of tool results as text, JSON or hex. Output depends only on the values rendered:
// the same input always gives byte-identical output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantor/exchange.hpp>

#include "io.hpp"
#include "phase_file.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::description {

// The output formats of every command; Html (the timeline page) and Trace (Chrome trace events)
// are written for phases only.
enum class Format { Text, Json, Hex, Html, Trace };

// Versions of the JSON documents the tool writes (docs/output-json.md); each is raised when its
// document's shape changes.
inline constexpr int PHASE_JSON_VERSION = 3;
inline constexpr int DECODE_JSON_VERSION = 3;
inline constexpr int PLAN_JSON_VERSION = 2;
inline constexpr int HOST_JSON_VERSION = 1;
inline constexpr int VERIFY_JSON_VERSION = 1;
inline constexpr int TIMELINE_JSON_VERSION = 4;
inline constexpr int TRACE_JSON_VERSION = 1;

// The part of a phase that the timeline page draws: tiles and cycles from `first` to `second`,
// both included; all of them when empty.
struct TimelinePart {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> tiles;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cycles;
};

// A whole phase: summary and per-tile listings (each word with its transfer), JSON, per-tile hex
// words, the timeline page (of `part` of the phase) or Chrome trace events. Fails only when a
// program cannot be decoded (the builder validated it, so this is not expected).
std::expected<std::string, std::string> render_phase(const PhaseDescription& phase,
                                                     const PhaseOutcome& outcome, Format format,
                                                     const TimelinePart& part = {});

// How much text render_phase_to gathers before it passes a piece on.
inline constexpr std::size_t OUTPUT_PIECE_BYTES = std::size_t{4} << 20;

// render_phase with the text passed on to `write` as it is made, a piece of about
// `piece_bytes` at a time (the timeline page and the trace in one piece), so that the output of
// a large phase is not held whole. Fails as render_phase, or with the first failure of `write`.
std::expected<void, std::string> render_phase_to(const PhaseDescription& phase,
                                                 const PhaseOutcome& outcome, Format format,
                                                 const TimelinePart& part, const OutputWrite& write,
                                                 std::size_t piece_bytes = OUTPUT_PIECE_BYTES);

// The timeline data of a phase (docs/timeline.md), in columns of numbers: summary, transfers in
// placement order with their intervals, the data orderings between them, tiles with a mark per
// program word, the marks' texts once each. With a part, only the transfers with an interval on
// its tiles and cycles (and the orderings between two of them), and only its tiles and the marks
// at its cycles. Fails like render_phase.
std::expected<std::string, std::string> timeline_data(const PhaseDescription& phase,
                                                      const PhaseOutcome& outcome,
                                                      const TimelinePart& part = {});

// The phase as Chrome trace events (docs/output-json.md): one track per tile, a slice per send
// and per receive window, an instant per receive control; cycles as the time unit. Fails like
// render_phase.
std::expected<std::string, std::string> trace_events(const PhaseDescription& phase,
                                                     const PhaseOutcome& outcome);

// The name a listing or trace gives transfer `index`: its printable name, or `#index`.
std::string transfer_label(const PhaseDescription& phase, std::size_t index);

// One decoded program of a `decode` input: the words after a `# tile N` line start a new one.
struct DecodedSection {
  std::string title;  // "tile 5: 7 words, ...", empty for words before any section line
  std::vector<std::uint32_t> words;
  PlanProgramDiagnostic diagnostic;  // empty for data
  bool data = false;                 // plain data words (a `# data: ...` section), not decoded
};

// Decoded programs: each its title, listing and a summary line (data sections: the words by
// index); JSON; or the words in hex under their section lines.
std::string render_decoded(std::span<const DecodedSection> sections, Format format);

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

}  // namespace vantor::exchange::description
