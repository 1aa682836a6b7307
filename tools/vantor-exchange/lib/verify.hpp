// Replaying compiled phases: the check `phase` runs before it writes anything, and `verify`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/exchange.hpp>

#include "phase_file.hpp"
#include "render.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::cli {

// One optional program per tile, as PhasePrograms::programs holds them.
using TilePrograms = std::vector<std::optional<std::vector<std::uint32_t>>>;

// The programs of a `phase --format json` output, and into `digest` (when given) its
// description_digest (empty when the output has none). Fails with `NAME: message` naming the
// JSON path of the first bad field (`NAME: tiles[3].words[7]: expected a 32-bit unsigned number`).
std::expected<TilePrograms, std::string> parse_programs(std::string_view text,
                                                        std::string_view name,
                                                        std::string* digest = nullptr);

// Replays `programs` against `phase` on the kelvo board; fails only on input the replay rejects.
std::expected<ReplayReport, std::string> replay_programs(const description::PhaseDescription& phase,
                                                         const TilePrograms& programs);

// The report as text (one line per anomaly, then a summary) or as JSON.
std::string render_replay(const description::PhaseDescription& phase, const ReplayReport& report,
                          description::Format format);

// The first `limit` anomalies, one per line, each named after its transfer when it has one.
std::string anomaly_lines(const description::PhaseDescription& phase, const ReplayReport& report,
                          std::size_t limit);

}  // namespace vantor::exchange::cli
