// Text, JSON and hex renderings of phases, decoded words, plans and host programs.
#include "render.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace vantor::exchange::cli {

namespace {

using nlohmann::ordered_json;

// Always eight lowercase digits, padded with zeros: 0x1f becomes `0000001f`. The buffer has room
// for these and the terminating null.
std::string hex_word(std::uint32_t word) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", word);
  return buffer;
}

// Starts a JSON result with its two identifying keys; callers add their own fields to the returned
// object. An ordered_json keeps insertion order, so these two come first in the output and the
// order of later assignments is the order of the keys in the text. For `phase` the format is
// `vantor-exchange.phase`.
ordered_json document(std::string_view kind) {
  ordered_json j;
  j["format"] = "vantor-exchange." + std::string(kind);
  j["version"] = JSON_VERSION;
  return j;
}

// The default error handler of nlohmann's dump throws on a string that is not valid UTF-8, so
// names put into a document must be UTF-8 by this point.
std::string dump(const ordered_json& j) {
  return j.dump(2) + "\n";
}

// Separates with a comma and a space, without a trailing one: {3, 5} gives `3, 5`, and an empty
// list gives an empty string.
std::string receivers_text(const std::vector<std::uint16_t>& receivers) {
  std::string out;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(receivers[i]);
  }
  return out;
}

// Reordering these assignments changes the bytes of the output, even though the values stay the
// same.
ordered_json timing_json(const PhaseTransferTiming& t) {
  ordered_json j;
  j["payload_start"] = t.payload_start;
  j["payload_end"] = t.payload_end;
  j["sender_horizon"] = t.sender_horizon;
  j["receiver_payload_starts"] = t.receiver_payload_starts;
  j["receiver_payload_ends"] = t.receiver_payload_ends;
  j["receiver_horizons"] = t.receiver_horizons;
  j["horizon"] = t.horizon;
  return j;
}

}  // namespace

namespace {

// ` (lower bound 358, 1.04x)` after the phase horizon.
std::string bound_text(const PhaseOutcome& outcome) {
  // A bound of zero means there is nothing to compare with, and it would be the divisor below.
  if (outcome.lower_bound == 0) {
    return "";
  }
  char text[64];
  // The cast makes the division a floating-point one. With 372 cycles against a bound of 358 the
  // ratio is 1.039 and prints as `1.04x`; integer division would lose the fraction.
  std::snprintf(text, sizeof text, " (lower bound %u, %.2fx)", outcome.lower_bound,
                static_cast<double>(outcome.programs.event_cycles) / outcome.lower_bound);
  return text;
}

}  // namespace

// The outcome must come from this same phase, because placements and transfer specs are paired by
// index, and programs and their cycle counts by tile number. JSON and hex copy the stored words as
// they are; the text format decodes each program, so it alone can return an error.
std::expected<std::string, std::string> render_phase(const PhaseSpec& phase,
                                                     const PhaseOutcome& outcome, Format format) {
  const PhasePrograms& programs = outcome.programs;
  std::size_t tiles_with_programs = 0;
  std::size_t code_words = 0;
  // The vector is indexed by tile and an empty entry is a tile without a program, so its size is
  // not the count wanted. Both totals go into the summary line of the text format.
  for (const auto& program : programs.programs) {
    if (program) {
      ++tiles_with_programs;
      code_words += program->size();
    }
  }
  if (format == Format::Json) {
    ordered_json j = document("phase");
    j["board"] = phase.board;
    j["event_cycles"] = programs.event_cycles;
    j["lower_bound"] = outcome.lower_bound;
    j["order_used"] = std::string(to_string(outcome.order_used));
    j["order"] = outcome.order;
    auto transfers = ordered_json::array();
    // Index i selects the description and its placement together, so there must be a spec for each
    // placement.
    for (std::size_t i = 0; i < outcome.placed.size(); ++i) {
      const TransferSpec& t = phase.transfers[i];
      ordered_json entry;
      entry["index"] = i;
      // An unnamed transfer has no `name` key at all, rather than a null; readers can fall back on
      // `index`.
      if (t.name) {
        entry["name"] = *t.name;
      }
      entry["kind"] = std::string(to_string(t.kind));
      entry["source"] = t.source;
      entry["receivers"] = t.receivers;
      entry["words"] = t.words;
      entry["offset"] = outcome.placed[i].offset;
      entry["timing"] = timing_json(outcome.placed[i].timing);
      transfers.push_back(std::move(entry));
    }
    j["transfers"] = std::move(transfers);
    auto tiles = ordered_json::array();
    // Tiles without a program are left out, so a position in this array is not a tile number. With
    // programs on tiles 0 and 7 only, the second entry is the one whose `tile` is 7.
    for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
      if (!programs.programs[tile]) {
        continue;
      }
      ordered_json entry;
      entry["tile"] = tile;
      entry["event_cycles"] = programs.tile_event_cycles[tile];
      entry["words"] = *programs.programs[tile];
      tiles.push_back(std::move(entry));
    }
    j["tiles"] = std::move(tiles);
    return dump(j);
  }
  std::string out;
  if (format == Format::Hex) {
    for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
      if (!programs.programs[tile]) {
        continue;
      }
      // The `#` header separates the tiles, as the words below it carry no tile number of their
      // own.
      out += "# tile " + std::to_string(tile) + ": " +
             std::to_string(programs.programs[tile]->size()) + " words, horizon " +
             std::to_string(programs.tile_event_cycles[tile]) + " cycles\n";
      for (auto word : *programs.programs[tile]) {
        out += hex_word(word) + "\n";
      }
    }
    return out;
  }
  out += "phase: " + std::to_string(outcome.placed.size()) + " transfers, " +
         std::to_string(tiles_with_programs) + " tiles with programs, horizon " +
         std::to_string(programs.event_cycles) + " cycles" + bound_text(outcome) + ", " +
         std::to_string(code_words) + " words of code, " +
         std::string(to_string(outcome.order_used)) + " order\n\ntransfers:\n";
  char line[160];
  for (std::size_t i = 0; i < outcome.placed.size(); ++i) {
    const TransferSpec& t = phase.transfers[i];
    const PlacedTransfer& p = outcome.placed[i];
    std::snprintf(line, sizeof line,
                  "  [%zu] %-14s %4u -> %-16s %5u words  offset %6u  payload %u..%u  horizon %u", i,
                  std::string(to_string(t.kind)).c_str(), t.source,
                  receivers_text(t.receivers).c_str(), t.words, p.offset, p.timing.payload_start,
                  p.timing.payload_end, p.timing.horizon);
    out += line;
    // The name comes from the input and may hold a newline or other control characters; printable
    // escapes them so that the transfer keeps to one line. The JSON branch stores the name
    // unescaped because dump does its own escaping.
    if (t.name) {
      out += "  (" + printable(*t.name) + ")";
    }
    out += '\n';
  }
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    if (!programs.programs[tile]) {
      continue;
    }
    const auto& words = *programs.programs[tile];
    // Decoding happens tile by tile while the text is being built. One failure discards everything
    // built so far and returns only the message, prefixed with the tile.
    auto diagnostic = diagnose_plan_program(words, std::nullopt);
    if (!diagnostic) {
      return std::unexpected("tile " + std::to_string(tile) + ": " + to_string(diagnostic.error()));
    }
    out += "\ntile " + std::to_string(tile) + ": " + std::to_string(words.size()) +
           " words, horizon " + std::to_string(programs.tile_event_cycles[tile]) + " cycles\n";
    out += "  word   cycle  hex       instruction\n";
    out += listing(*diagnostic, words);
  }
  return out;
}

// Takes words that the caller has already decoded, so it has no failure to report. The diagnostic
// must belong to these words: JSON reads only the diagnostic, hex only the words, and the text
// listing needs both.
std::string render_decoded(const PlanProgramDiagnostic& diagnostic,
                           std::span<const std::uint32_t> words, Format format) {
  if (format == Format::Json) {
    ordered_json j = document("decode");
    j["row_words"] = diagnostic.row_words;
    j["event_cycles"] = diagnostic.event_cycles;
    auto instructions = ordered_json::array();
    for (const auto& instruction : diagnostic.instructions) {
      ordered_json entry;
      entry["word_offset"] = instruction.word_offset;
      // The key is present only when the decoder gave the instruction an address.
      if (instruction.address) {
        entry["address"] = *instruction.address;
      }
      entry["start_cycle"] = instruction.start_cycle;
      entry["end_cycle"] = instruction.end_cycle;
      entry["text"] = operation_text(instruction.operation);
      entry["debug"] = to_string(instruction.operation);
      instructions.push_back(std::move(entry));
    }
    j["instructions"] = std::move(instructions);
    return dump(j);
  }
  std::string out;
  if (format == Format::Hex) {
    for (auto word : words) {
      out += hex_word(word) + "\n";
    }
    return out;
  }
  out += listing(diagnostic, words);
  out += "# " + std::to_string(diagnostic.row_words) + " words, " +
         std::to_string(diagnostic.instructions.size()) + " instructions, " +
         std::to_string(diagnostic.event_cycles) + " cycles\n";
  return out;
}

// JSON and hex give each row in full, padding included, while text lists it only up to its return
// word. Only the text format decodes, so only it can fail.
std::expected<std::string, std::string> render_plan(std::string_view kind,
                                                    const std::vector<NamedRow>& rows,
                                                    Format format) {
  if (format == Format::Json) {
    ordered_json j = document("plan");
    j["kind"] = std::string(kind);
    auto list = ordered_json::array();
    for (const auto& row : rows) {
      ordered_json entry;
      entry["name"] = row.name;
      entry["tile"] = row.tile;
      entry["words"] = row.row;
      list.push_back(std::move(entry));
    }
    j["rows"] = std::move(list);
    return dump(j);
  }
  std::string out;
  for (const auto& row : rows) {
    out += "# " + row.name + " (tile " + std::to_string(row.tile) + ")\n";
    if (format == Format::Hex) {
      for (auto word : row.row) {
        out += hex_word(word) + "\n";
      }
      continue;
    }
    // Words after the row's return word are padding.
    std::size_t length = row.row.size();
    // The first return word ends the program and is itself kept: found at index 5, it gives a
    // length of 6. A row without one keeps its full length and is decoded whole.
    for (std::size_t i = 0; i < row.row.size(); ++i) {
      if (row.row[i] == RETURN_INSTRUCTION) {
        length = i + 1;
        break;
      }
    }
    // A view into the row, not a copy; it is used only within this iteration, while the row is
    // alive.
    const std::span<const std::uint32_t> words(row.row.data(), length);
    auto diagnostic = diagnose_plan_program(words, std::nullopt);
    if (!diagnostic) {
      return std::unexpected(row.name + ": " + to_string(diagnostic.error()));
    }
    out += listing(*diagnostic, words);
  }
  return out;
}

// Here the kind becomes part of the document's `format` value, whereas render_plan writes it as a
// separate field under the fixed format `vantor-exchange.plan`.
std::expected<std::string, std::string> render_blocks(std::string_view kind,
                                                      const std::vector<WordBlock>& blocks,
                                                      Format format) {
  if (format == Format::Json) {
    ordered_json j = document(kind);
    auto list = ordered_json::array();
    for (const auto& block : blocks) {
      ordered_json entry;
      entry["name"] = block.name;
      entry["kind"] = block.program ? "program" : "data";
      entry["words"] = block.words;
      list.push_back(std::move(entry));
    }
    j["blocks"] = std::move(list);
    return dump(j);
  }
  std::string out;
  for (const auto& block : blocks) {
    out += "# " + block.name + ": " + std::to_string(block.words.size()) + " words\n";
    // Data blocks take the hex path even in text format, since their words are not instructions
    // and must not reach the decoder.
    if (format == Format::Hex || !block.program) {
      for (auto word : block.words) {
        out += hex_word(word) + "\n";
      }
      continue;
    }
    // The block is decoded in full, without the cut at a return word that render_plan makes, so a
    // program block must not carry padding that the decoder would reject.
    auto diagnostic = diagnose_plan_program(block.words, std::nullopt);
    if (!diagnostic) {
      return std::unexpected(block.name + ": " + to_string(diagnostic.error()));
    }
    out += listing(*diagnostic, block.words);
  }
  return out;
}

}  // namespace vantor::exchange::cli
