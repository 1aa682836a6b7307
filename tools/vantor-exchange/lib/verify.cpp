// Replaying compiled phases: conversion of descriptions, reading programs back, rendering reports.
#include "verify.hpp"

#include <nlohmann/json.hpp>

#include "json_writer.hpp"

namespace vantor::exchange::cli {

using namespace description;

namespace {

using nlohmann::json;

// Gives the JSON path that prefixes an anomaly's message, or an empty string when the anomaly
// names no transfer or an index past the description's table. The bounds test comes before
// transfer_path so that an index the table does not hold is never looked up; anomaly_lines leaves
// the prefix out when the result is empty.
std::string where(const PhaseDescription& phase, const ReplayAnomaly& a) {
  return a.transfer && *a.transfer < phase.transfers.size() ? transfer_path(phase, *a.transfer)
                                                            : std::string();
}

}  // namespace

// Checks from the outside in (document, version, digest, then each tile entry) and returns at the
// first field that fails, so a caller gets either a complete table or a message. A tile that the
// document does not list stays without a value, which differs from a listed tile whose `words`
// array is empty: that one holds an empty program.
std::expected<TilePrograms, std::string> parse_programs(std::string_view text,
                                                        std::string_view name,
                                                        std::string* digest) {
  const std::string file(name);
  auto bad = [&](const std::string& message) { return std::unexpected(file + ": " + message); };
  // The last argument turns exceptions off: a syntax error gives a discarded value, tested next,
  // instead of a throw.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return bad("not valid JSON");
  }
  // `contains` has to come before `[]` here and below, because reading a missing key of a const
  // json object is undefined.
  if (!j.is_object() || !j.contains("format") || j["format"] != "vantor-exchange.phase") {
    return bad("format: expected \"vantor-exchange.phase\" (the output of `phase --format json`)");
  }
  // Another version of the document may give its words another meaning: it is not guessed at.
  if (!j.contains("version") || j["version"] != PHASE_JSON_VERSION) {
    return bad("version: expected " + std::to_string(PHASE_JSON_VERSION) + ", found " +
               (j.contains("version") ? j["version"].dump() : std::string("none")) +
               " (write the programs again with this tool's `phase --format json`)");
  }
  if (!j.contains("tiles") || !j["tiles"].is_array()) {
    return bad("tiles: expected an array");
  }
  std::string found_digest;
  // A missing digest is accepted and stays empty, which makes run_verify_command skip its
  // comparison; a digest of another type is refused.
  if (j.contains("description_digest")) {
    if (!j["description_digest"].is_string()) {
      return bad("description_digest: expected a string");
    }
    found_digest = j["description_digest"].get<std::string>();
  }
  // Slots are indexed by tile number, so the entries of the document may come in any order.
  TilePrograms programs(KELVO_TILE_COUNT);
  const json& tiles = j["tiles"];
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::string path = "tiles[" + std::to_string(i) + "]";
    const json& entry = tiles[i];
    // The type test goes first, so negative numbers, fractions and strings are refused without
    // conversion. Reading 64 bits matters as well: 4294967296 cut to 32 bits would become 0 and
    // pass for tile 0.
    if (!entry.is_object() || !entry.contains("tile") || !entry["tile"].is_number_unsigned() ||
        entry["tile"].get<std::uint64_t>() >= KELVO_TILE_COUNT) {
      return bad(path + ".tile: expected a tile number below " + std::to_string(KELVO_TILE_COUNT));
    }
    const auto tile = entry["tile"].get<std::size_t>();
    // An earlier entry with no words also counts as given, since its slot then holds an empty
    // vector rather than nothing.
    if (programs[tile]) {
      return bad(path + ".tile: tile " + std::to_string(tile) + " given twice");
    }
    if (!entry.contains("words") || !entry["words"].is_array()) {
      return bad(path + ".words: expected an array");
    }
    std::vector<std::uint32_t> words;
    words.reserve(entry["words"].size());
    for (std::size_t k = 0; k < entry["words"].size(); ++k) {
      const json& w = entry["words"][k];
      if (!w.is_number_unsigned() || w.get<std::uint64_t>() > UINT32_MAX) {
        return bad(path + ".words[" + std::to_string(k) + "]: expected a 32-bit unsigned number");
      }
      words.push_back(w.get<std::uint32_t>());
    }
    programs[tile] = std::move(words);
  }
  // Set only once every tile has passed, so a failed parse leaves the caller's string untouched.
  if (digest != nullptr) {
    *digest = std::move(found_digest);
  }
  return programs;
}

// Success means only that the replay could run. A report full of anomalies is also returned as a
// value, so callers must still ask `clean()`.
std::expected<ReplayReport, std::string> replay_programs(const PhaseDescription& phase,
                                                         const TilePrograms& programs) {
  const TransferTable& transfers = phase.transfers;
  auto report = replay_phase(Topology::kelvo(), transfers, programs);
  if (!report) {
    // A description that the compiler refuses for its buffers is named as `phase` names it,
    // whatever else the replay found wrong with its input first.
    if (auto problem = check_transfer_buffers(transfers)) {
      return std::unexpected("replay: " + buffer_message(transfers, *problem));
    }
    return std::unexpected("replay: " + to_string(report.error()));
  }
  // `*report` is an lvalue, so without the move the whole report would be copied.
  return std::move(*report);
}

// Each line ends with a newline, and no anomalies give an empty string. With 8 anomalies and a
// limit of 5, the result is five lines and then `... and 3 more`.
std::string anomaly_lines(const PhaseDescription& phase, const ReplayReport& report,
                          std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < report.anomalies.size() && i < limit; ++i) {
    const std::string path = where(phase, report.anomalies[i]);
    out += (path.empty() ? "" : path + ": ") + describe(report.anomalies[i]) + "\n";
  }
  if (report.anomalies.size() > limit) {
    out += "... and " + std::to_string(report.anomalies.size() - limit) + " more\n";
  }
  return out;
}

// Every format other than Json gives the text form; add_common offers `verify` only text and json.
std::string render_replay(const PhaseDescription& phase, const ReplayReport& report,
                          Format format) {
  std::size_t complete = 0;
  for (const ReplayTransferVerdict& v : report.transfers) {
    complete += v.complete ? 1 : 0;
  }
  if (format == Format::Json) {
    std::string out;
    JsonWriter json(out);
    json.begin_object();
    json.member("format", "vantor-exchange.verify");
    json.member("version", static_cast<std::uint32_t>(VERIFY_JSON_VERSION));
    json.member("clean", report.clean());
    json.member("horizon", report.event_cycles);
    json.key("transfers");
    json.begin_array();
    for (std::size_t i = 0; i < report.transfers.size(); ++i) {
      const ReplayTransferVerdict& v = report.transfers[i];
      json.begin_object(true);
      json.member("index", static_cast<std::uint64_t>(i));
      // The report must come from a replay of this same phase: one index is used for both lists,
      // with no bounds check on the description's side.
      if (phase.transfers[i].name) {
        json.member("name", *phase.transfers[i].name);
      }
      json.member("complete", v.complete);
      json.member("items_expected", v.items_expected);
      json.member("items_correct", v.items_correct);
      json.end_object();
    }
    json.end_array();
    json.key("anomalies");
    json.begin_array();
    for (const ReplayAnomaly& a : report.anomalies) {
      json.begin_object(true);
      json.member("kind", to_string(a.kind));
      json.member("tile", a.tile);
      json.member("transfer", a.transfer);
      json.member("first_item", a.first_item);
      json.member("item_count", a.item_count);
      json.member("cycle", a.cycle);
      json.member("expected_address", a.expected_address);
      json.member("actual_address", a.actual_address);
      // This key is left out of the object when the anomaly involves no second transfer.
      if (a.other_transfer) {
        json.member("other_transfer", static_cast<std::uint64_t>(*a.other_transfer));
      }
      json.member("message", describe(a));
      json.end_object();
    }
    json.end_array();
    json.end_object();
    return out;
  }
  // With the full count as the limit, the `... and N more` line cannot appear.
  std::string out = anomaly_lines(phase, report, report.anomalies.size());
  out += "replay: " + std::to_string(complete) + " of " + std::to_string(report.transfers.size()) +
         " transfers complete, " + std::to_string(report.anomalies.size()) + " anomalies, " +
         std::to_string(report.event_cycles) + " cycles\n";
  return out;
}

}  // namespace vantor::exchange::cli
