// Text, JSON and hex renderings of phases, decoded words, plans and host programs.
#include "render.hpp"

#include <algorithm>
#include <cstdio>

#include "json_writer.hpp"
#include "timeline_template.hpp"

namespace vantor::exchange::description {

namespace {

// Eight lower-case digits without a prefix, padded with zeros: 0x1a becomes "0000001a". The
// 16-byte buffer leaves room for the digits and the terminator.
std::string hex_word(std::uint32_t word) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", word);
  return buffer;
}

// Opens a document: its format name and version first.
void open_document(JsonWriter& json, std::string_view kind, int version) {
  // The object stays open on return, so that the caller adds its own members after these two and
  // closes it with a final end_object.
  json.begin_object();
  json.member("format", "vantor-exchange." + std::string(kind));
  json.member("version", static_cast<std::uint32_t>(version));
}

// Writes just the array. Inside an object the caller must call json.key first, or the array has no
// name to stand under.
void number_list(JsonWriter& json, std::span<const std::uint32_t> numbers) {
  json.begin_array(true);
  for (auto n : numbers) {
    json.value(n);
  }
  json.end_array();
}

// The counterpart of number_list for 16-bit tile numbers, needed because a span of 16-bit values
// does not convert to a span of 32-bit ones.
void tile_list(JsonWriter& json, std::span<const std::uint16_t> tiles) {
  json.begin_array(true);
  for (auto n : tiles) {
    json.value(n);
  }
  json.end_array();
}

// Joins the tile numbers for the text table: tiles 3 and 5 give "3, 5", and an empty list gives an
// empty string.
std::string receivers_text(std::span<const std::uint16_t> receivers) {
  std::string out;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(receivers[i]);
  }
  return out;
}

// The three receiver arrays run in step: entry r of each belongs to receiver r of the transfer, so
// a reader of the JSON matches them by position with the `receivers` list written beside them.
void timing_json(JsonWriter& json, const PhaseTransferTiming& t) {
  json.begin_object(true);
  json.member("payload_start", t.payload_start);
  json.member("payload_end", t.payload_end);
  json.member("sender_horizon", t.sender_horizon);
  json.key("receiver_payload_starts");
  number_list(json, t.receiver_payload_starts);
  json.key("receiver_payload_ends");
  number_list(json, t.receiver_payload_ends);
  json.key("receiver_horizons");
  number_list(json, t.receiver_horizons);
  json.member("horizon", t.horizon);
  json.end_object();
}

// The words of a row up to its return word: what follows is zero padding.
std::span<const std::uint32_t> row_program(const Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    // The return word itself is kept, hence i + 1: a row whose third word is the return gives a
    // span of three words. The span points into `row`, which must outlive it.
    if (row[i] == RETURN_INSTRUCTION) {
      return {row.data(), i + 1};
    }
  }
  // Without a return word nothing can be told apart as padding, so the whole row counts as
  // program.
  return {row.data(), row.size()};
}

// One instruction of a listing as an object: the columns of its listing line as fields.
void instruction_json(JsonWriter& json, const DecodedPlanInstruction& instruction,
                      std::span<const std::uint32_t> words) {
  // The mnemonic and the controls below are cut out of this listing text instead of being derived
  // again from the operation. A change to the wording of the listing therefore changes these JSON
  // fields too.
  const ListedInstruction listed = listed_instruction(instruction);
  json.begin_object(true);
  json.member("word", instruction.word_offset);
  if (instruction.address) {
    json.key("address");
    json.hex_address(*instruction.address);
  }
  json.member("cycle", instruction.start_cycle);
  json.member("end_cycle", instruction.end_cycle);
  json.key("hex");
  // `words` must be the sequence that was decoded into `instruction`, since word_offset indexes it
  // here without a check.
  json.hex_word(words[instruction.word_offset]);
  json.member("instruction", listed.text);
  // A text without a space, such as an instruction with no operands, makes find return npos, and
  // substr then takes all of it.
  json.member("mnemonic", std::string_view(listed.text).substr(0, listed.text.find(' ')));
  const auto& operation = instruction.operation.value;
  // A receive control also carries a delay, so both kinds report their length in cycles, taken
  // from the decoded start and end and not from the text.
  if (std::holds_alternative<PlanOperation::Delay>(operation) ||
      std::holds_alternative<IncomingControl>(operation)) {
    json.member("delay", instruction.end_cycle - instruction.start_cycle);
  }
  // The controls as the listing writes them: after the delay of a DELAY PIC/XPIC
  // ("delay.xpic 20, src 0"), between the braces of a send ("sendpic 12 {pic ptr 0x60000}").
  const std::string_view text(listed.text);
  // A view into either `text` or `delay_control`. Both are declared at function scope so that they
  // outlive the loop that consumes the view.
  std::string_view controls;
  std::string delay_control;  // "xpic src 0" from "delay.xpic 20, src 0" (short: no allocation)
  if (std::holds_alternative<IncomingControl>(operation)) {
    // In "delay.xpic 20, src 0" the space is at 10, so four characters from 6, the length of
    // "delay.", give "xpic". The comma is at 13, so the rest starts at 15 with "src 0". Joined
    // they read "xpic src 0", which drops the cycle count already written as `delay`.
    const auto space = text.find(' ');
    delay_control = std::string(text.substr(6, space - 6)) + " " +
                    std::string(text.substr(std::min(text.size(), text.find(", ") + 2)));
    controls = delay_control;
  } else if (const auto brace = text.find('{'); brace != std::string_view::npos) {
    // Relies on the closing brace being the last character. "sendpic 12 {pic ptr 0x60000}" has 28
    // characters with the brace at 11, so 15 characters from 12 give "pic ptr 0x60000".
    controls = text.substr(brace + 1, text.size() - brace - 2);
  }
  if (const auto* send = std::get_if<PlanOperation::Send>(&operation)) {
    json.member("words", send->words);
    // A send without a control value is written as 0, so the member is present for each send.
    json.member("send_control", std::uint32_t{send->send_control.value_or(0)});
  }
  if (!controls.empty()) {
    json.key("controls");
    json.begin_array(true);
    // Takes one piece up to each ", " and moves the view past it. For the last piece find gives
    // npos: substr returns all that is left, and the view becomes empty, which ends the loop.
    // "xpic src 0" has no comma and yields a single entry.
    while (!controls.empty()) {
      const auto comma = controls.find(", ");
      json.value(controls.substr(0, comma));
      controls = comma == std::string_view::npos ? std::string_view() : controls.substr(comma + 2);
    }
    json.end_array();
  }
  if (const auto* send = std::get_if<PlanOperation::Send>(&operation)) {
    // A send in this encoding is followed by a payload word that has no instruction entry of its
    // own, so it is shown with the send. The bound covers a send that is the last word.
    if (send->encoding == SendEncoding::PicPair && instruction.word_offset + 1 < words.size()) {
      json.key("payload");
      json.hex_word(words[instruction.word_offset + 1]);
    }
  }
  if (const auto* sync = std::get_if<PlanOperation::Sync>(&operation)) {
    json.member("operand", sync->operand);
  }
  if (listed.controls_cycle) {
    json.member("controls_cycle", *listed.controls_cycle);
  }
  json.end_object();
}

}  // namespace

namespace {

// The listing of one tile's program, each instruction's line ending in `  [name]` (or `[#index]`)
// of the transfer its first word belongs to; a SENDPICP payload line is left as it is.
std::string annotated_listing(const PhaseDescription& phase,
                              const PlanProgramDiagnostic& diagnostic,
                              std::span<const std::uint32_t> words,
                              std::span<const WordOrigin> origins) {
  // The text from `listing` is walked in step with the instructions, so the labels land correctly
  // only while `listing` writes the lines in instruction order: one for each instruction, and a
  // second for a SENDPICP payload.
  const std::string text = listing(diagnostic, words);
  std::string out;
  // Allows about 12 bytes for each label, so that long programs seldom make the string grow;
  // longer names still fit by reallocation.
  out.reserve(text.size() + diagnostic.instructions.size() * 12);
  std::size_t at = 0;
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    std::size_t lines = 1;
    if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value);
        send != nullptr && send->encoding == SendEncoding::PicPair &&
        std::size_t{instruction.word_offset} + 1 < words.size()) {
      // The condition has to match the one by which `listing` adds a payload line. If the two
      // disagree, the labels of the instructions after it shift by a line.
      lines = 2;
    }
    for (std::size_t line = 0; line < lines && at < text.size(); ++line) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        // A last line without a newline ends at the end of the text. `at` then moves one past the
        // size, which is why the loop and the check after it compare with `<` before reading.
        end = text.size();
      }
      out.append(text, at, end - at);
      // `origins` may be shorter than the program, or empty: the words beyond it keep their line
      // without a label, as do words whose origin names no transfer.
      if (line == 0 && instruction.word_offset < origins.size() &&
          origins[instruction.word_offset].transfer) {
        out += "  [" + transfer_label(phase, *origins[instruction.word_offset].transfer) + "]";
      }
      out += '\n';
      at = end + 1;
    }
  }
  // Keeps whatever the listing has after the last instruction's lines, unlabelled.
  if (at < text.size()) {
    out.append(text, at, std::string::npos);
  }
  return out;
}

// What set a placement's offset: `rule`, then `tile` and `transfer` where it names them, and
// `until`.
void cause_json(JsonWriter& json, const PlacementCause& cause) {
  json.begin_object(true);
  json.member("rule", to_string(cause.rule));
  if (cause.tile) {
    json.member("tile", *cause.tile);
  }
  if (cause.transfer) {
    json.member("transfer", static_cast<std::uint64_t>(*cause.transfer));
  }
  json.member("until", cause.until);
  json.end_object();
}

// ` (lower bound 358, 1.04x)` after the phase horizon.
std::string bound_text(const PhaseOutcome& outcome) {
  // No bound is shown for 0, which also keeps the division below from dividing by zero.
  if (outcome.lower_bound == 0) {
    return "";
  }
  char text[64];
  // The ratio is the phase horizon over the bound: a horizon of 372 with a bound of 358 gives
  // 1.039, shown as 1.04x.
  std::snprintf(text, sizeof text, " (lower bound %u, %.2fx)", outcome.lower_bound,
                static_cast<double>(outcome.programs.event_cycles) / outcome.lower_bound);
  return text;
}

}  // namespace

// Gathers the pieces of render_phase_to in one string. The callback cannot fail, so an error here
// comes from the rendering itself, and the text gathered until then is dropped.
std::expected<std::string, std::string> render_phase(const PhaseDescription& phase,
                                                     const PhaseOutcome& outcome, Format format,
                                                     const TimelinePart& part) {
  std::string all;
  auto rendered = render_phase_to(phase, outcome, format, part,
                                  [&](std::string_view piece) -> std::expected<void, std::string> {
                                    all.append(piece);
                                    return {};
                                  });
  if (!rendered) {
    return std::unexpected(rendered.error());
  }
  return all;
}

// JSON, hex and text go to `write` in pieces that end after a whole transfer or tile, so a large
// phase need not be held as one string. HTML and trace are built whole and written once. `part`
// has an effect on HTML alone. The first failed write ends the rendering with its error. Pieces
// written before an error are not taken back, so a caller must treat the output as incomplete when
// this fails.
std::expected<void, std::string> render_phase_to(const PhaseDescription& phase,
                                                 const PhaseOutcome& outcome, Format format,
                                                 const TimelinePart& part, const OutputWrite& write,
                                                 std::size_t piece_bytes) {
  const PhasePrograms& programs = outcome.programs;
  // Both totals are used by the summary line of the text format.
  std::size_t tiles_with_programs = 0;
  std::size_t code_words = 0;
  for (const auto& program : programs.programs) {
    if (program) {
      ++tiles_with_programs;
      code_words += program->size();
    }
  }
  std::string out;
  // The text is passed on a few megabytes at a time, and the rest at the end.
  const auto pass_on = [&](bool rest) -> std::expected<void, std::string> {
    // The size is tested after an item is complete, so a piece can exceed piece_bytes by up to the
    // length of that item. With `rest` set the write happens even when `out` is empty.
    if (!rest && out.size() < piece_bytes) {
      return {};
    }
    auto written = write(out);
    out.clear();
    return written;
  };
  if (format == Format::Json) {
    JsonWriter json(out);
    open_document(json, "phase", PHASE_JSON_VERSION);
    json.member("board", phase.board);
    json.member("description_digest", phase_digest(phase));
    json.member("horizon", programs.event_cycles);
    json.member("lower_bound", outcome.lower_bound);
    json.member("order_used", to_string(outcome.order_used));
    json.key("order");
    json.begin_array(true);
    // These are indices into `transfers` below, which is written by index and not in this order.
    for (const std::size_t index : outcome.order) {
      json.value(static_cast<std::uint64_t>(index));
    }
    json.end_array();
    json.key("critical_path");
    json.begin_array(true);
    for (const std::size_t index : outcome.critical_path) {
      json.value(static_cast<std::uint64_t>(index));
    }
    json.end_array();
    json.key("transfers");
    json.begin_array();
    for (std::size_t i = 0; i < outcome.placed.size(); ++i) {
      // `placed` and the transfer table are parallel: index i must mean the same transfer in both.
      const TransferView t = phase.transfers[i];
      json.begin_object(true);
      json.member("index", static_cast<std::uint64_t>(i));
      // `name` and `after` are left out when there is nothing to say, so a reader must treat them
      // as optional.
      if (t.name) {
        json.member("name", *t.name);
      }
      json.member("kind", to_string(t.kind));
      json.member("source", t.source);
      json.key("receivers");
      tile_list(json, t.receivers);
      json.member("words", t.words);
      if (!t.after.empty()) {
        json.key("after");
        json.begin_array(true);
        for (const std::size_t a : t.after) {
          json.value(static_cast<std::uint64_t>(a));
        }
        json.end_array();
      }
      json.member("offset", outcome.placed[i].offset);
      json.key("timing");
      timing_json(json, outcome.placed[i].timing);
      json.key("cause");
      cause_json(json, outcome.placed[i].cause);
      json.end_object();
      // The array is still open here. This works because the writer goes on appending to the same
      // `out` after it has been cleared, and the pieces join into one document.
      if (auto passed = pass_on(false); !passed) {
        return passed;
      }
    }
    json.end_array();
    if (!outcome.data_orders.empty()) {
      // On `tile`, transfer `first` touches the bytes [first_byte, end_byte) before `second`.
      json.key("data_orders");
      json.begin_array();
      for (const DataOrder& o : outcome.data_orders) {
        json.begin_object(true);
        json.member("kind", to_string(o.kind));
        json.member("first", static_cast<std::uint64_t>(o.first));
        json.member("second", static_cast<std::uint64_t>(o.second));
        json.member("tile", o.tile);
        json.member("first_byte", o.first_byte);
        json.member("end_byte", o.end_byte);
        json.end_object();
      }
      json.end_array();
    }
    json.key("tiles");
    json.begin_array();
    for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
      // Tiles without a program leave no entry, so a position in `tiles` is not a tile number; the
      // `tile` member gives it.
      if (!programs.programs[tile]) {
        continue;
      }
      json.begin_object(true);
      json.member("tile", static_cast<std::uint64_t>(tile));
      json.member("horizon", programs.tile_event_cycles[tile]);
      json.key("words");
      number_list(json, *programs.programs[tile]);
      // Each word's origin, indexed like words.
      const std::vector<WordOrigin>* origins =
          tile < outcome.provenance.size() ? &outcome.provenance[tile] : nullptr;
      json.key("word_transfers");
      json.begin_array(true);
      for (std::size_t w = 0; w < programs.programs[tile]->size(); ++w) {
        if (origins != nullptr && w < origins->size() && (*origins)[w].transfer) {
          json.value(static_cast<std::uint64_t>(*(*origins)[w].transfer));
        } else {
          // null holds the place of a word that belongs to no transfer, which keeps this list as
          // long as `words`.
          json.null_value();
        }
      }
      json.end_array();
      json.key("word_roles");
      json.begin_array(true);
      for (std::size_t w = 0; w < programs.programs[tile]->size(); ++w) {
        // A word without recorded origin gets the role "delay", so that this list too has one
        // entry for each word.
        json.value(origins != nullptr && w < origins->size() ? to_string((*origins)[w].role)
                                                             : std::string_view("delay"));
      }
      json.end_array();
      json.end_object();
      if (auto passed = pass_on(false); !passed) {
        return passed;
      }
    }
    json.end_array();
    json.end_object();
    return pass_on(true);
  }
  if (format == Format::Html) {
    auto data = timeline_data(phase, outcome, part);
    if (!data) {
      return std::unexpected(data.error());
    }
    // The page is passed on in a single write whatever its size; piece_bytes plays no part here.
    return write(render_timeline_page(*data));
  }
  if (format == Format::Trace) {
    auto trace = trace_events(phase, outcome);
    if (!trace) {
      return std::unexpected(trace.error());
    }
    return write(*trace);
  }
  if (format == Format::Hex) {
    for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
      if (!programs.programs[tile]) {
        continue;
      }
      out += "# tile " + std::to_string(tile) + ": " +
             std::to_string(programs.programs[tile]->size()) + " words, horizon " +
             std::to_string(programs.tile_event_cycles[tile]) + " cycles\n";
      // One word to a line below a `#` heading, from the stored program without decoding it, so
      // this format cannot fail on a program that does not decode.
      for (auto word : *programs.programs[tile]) {
        out += hex_word(word) + "\n";
      }
      if (auto passed = pass_on(false); !passed) {
        return passed;
      }
    }
    return pass_on(true);
  }
  out += "phase: " + std::to_string(outcome.placed.size()) + " transfers, " +
         std::to_string(tiles_with_programs) + " tiles with programs, horizon " +
         std::to_string(programs.event_cycles) + " cycles" + bound_text(outcome) + ", " +
         std::to_string(code_words) + " words of code, " +
         std::string(to_string(outcome.order_used)) + " order\n\ntransfers:\n";
  char line[160];
  for (std::size_t i = 0; i < outcome.placed.size(); ++i) {
    const TransferView t = phase.transfers[i];
    const PlacedTransfer& p = outcome.placed[i];
    // The temporary strings behind the c_str() pointers live until the end of this full
    // expression, so they are valid throughout the call.
    std::snprintf(line, sizeof line,
                  "  [%zu] %-14s %4u -> %-16s %5u words  offset %6u  payload %u..%u  horizon %u", i,
                  std::string(to_string(t.kind)).c_str(), t.source,
                  receivers_text(t.receivers).c_str(), t.words, p.offset, p.timing.payload_start,
                  p.timing.payload_end, p.timing.horizon);
    out += line;
    if (t.name) {
      // printable escapes line breaks and control characters, so a name cannot split its table
      // row.
      out += "  (" + printable(*t.name) + ")";
    }
    out += '\n';
    if (auto passed = pass_on(false); !passed) {
      return passed;
    }
  }
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    if (!programs.programs[tile]) {
      continue;
    }
    const auto& words = *programs.programs[tile];
    // Programs are decoded one tile at a time, after the transfer table. An error at a later tile
    // can therefore follow pieces already handed to `write`.
    auto diagnostic = diagnose_plan_program(words, std::nullopt);
    if (!diagnostic) {
      return std::unexpected("tile " + std::to_string(tile) + ": " + to_string(diagnostic.error()));
    }
    out += "\ntile " + std::to_string(tile) + ": " + std::to_string(words.size()) +
           " words, horizon " + std::to_string(programs.tile_event_cycles[tile]) + " cycles\n";
    out += "  word   cycle  hex       instruction\n";
    out += annotated_listing(phase, *diagnostic, words,
                             tile < outcome.provenance.size()
                                 ? std::span<const WordOrigin>(outcome.provenance[tile])
                                 : std::span<const WordOrigin>());
    if (auto passed = pass_on(false); !passed) {
      return passed;
    }
  }
  return pass_on(true);
}

// Adds members to an object the caller has opened and will close. `words` must be the words that
// `diagnostic` was decoded from, because the instructions index into it.
void append_decoded_json(JsonWriter& json, const PlanProgramDiagnostic& diagnostic,
                         std::span<const std::uint32_t> words) {
  json.member("words", diagnostic.row_words);
  json.member("horizon", diagnostic.event_cycles);
  json.key("instructions");
  json.begin_array();
  for (const auto& instruction : diagnostic.instructions) {
    instruction_json(json, instruction, words);
  }
  json.end_array();
}

// Takes sections that are already decoded, so it has no error to report. Formats other than JSON
// and hex get the text listing.
std::string render_decoded(std::span<const DecodedSection> sections, Format format) {
  std::string out;
  if (format == Format::Json) {
    // About 200 bytes per instruction: reserved once rather than grown by copying.
    std::size_t instructions = 0;
    for (const auto& section : sections) {
      instructions += section.diagnostic.instructions.size();
    }
    // For 1000 instructions this reserves 200,256 bytes; the constant covers the frame around
    // them.
    out.reserve(instructions * 200 + 256);
    JsonWriter json(out);
    open_document(json, "decode", DECODE_JSON_VERSION);
    json.key("sections");
    json.begin_array();
    for (const auto& section : sections) {
      json.begin_object();
      if (!section.title.empty()) {
        json.member("title", section.title);
      }
      json.member("kind", section.data ? "data" : "program");
      // A data section is written from its words alone; its `diagnostic` is not rendered.
      if (section.data) {
        json.member("words", static_cast<std::uint32_t>(section.words.size()));
        json.key("values");
        number_list(json, section.words);
      } else {
        append_decoded_json(json, section.diagnostic, section.words);
      }
      json.end_object();
    }
    json.end_array();
    json.end_object();
    return out;
  }
  for (const auto& section : sections) {
    if (!section.title.empty()) {
      out += "# " + section.title + "\n";
    }
    // Tested before `data`, so in hex both kinds of section come out as bare words.
    if (format == Format::Hex) {
      for (auto word : section.words) {
        out += hex_word(word) + "\n";
      }
      continue;
    }
    if (section.data) {
      // Large enough for the longest index: 20 digits of a 64-bit size, two spaces, eight hex
      // digits, the newline and the terminator make 32.
      char line[32];
      for (std::size_t i = 0; i < section.words.size(); ++i) {
        std::snprintf(line, sizeof line, "%5zu  %08x\n", i, section.words[i]);
        out += line;
      }
      out += "# " + std::to_string(section.words.size()) + " words of data\n";
      continue;
    }
    out += listing(section.diagnostic, section.words);
    // The totals start with `#`, like the titles, which sets them apart from the listing lines.
    out += "# " + std::to_string(section.diagnostic.row_words) + " words, " +
           std::to_string(section.diagnostic.instructions.size()) + " instructions, " +
           std::to_string(section.diagnostic.event_cycles) + " cycles\n";
  }
  return out;
}

// Only the text format decodes the rows, so only it can fail. The error names the first row that
// does not decode, and the text of the rows before it is not returned.
std::expected<std::string, std::string> render_plan(std::string_view kind,
                                                    const std::vector<NamedRow>& rows,
                                                    Format format) {
  std::string out;
  if (format == Format::Json) {
    JsonWriter json(out);
    open_document(json, "plan", PLAN_JSON_VERSION);
    json.member("kind", kind);
    json.key("rows");
    json.begin_array();
    for (const auto& row : rows) {
      json.begin_object(true);
      json.member("name", row.name);
      json.member("tile", row.tile);
      json.key("words");
      // Cut at the return word as in the other formats, so `words` may be shorter than the stored
      // row.
      number_list(json, row_program(row.row));
      json.end_object();
    }
    json.end_array();
    json.end_object();
    return out;
  }
  for (const auto& row : rows) {
    // Words after the row's return word are zero padding: no format shows them.
    const std::span<const std::uint32_t> words = row_program(row.row);
    // In hex, each row is marked as a program of its own, so that `decode` lists it from cycle 0.
    out += std::string(format == Format::Hex ? "# program: " : "# ") + row.name + " (tile " +
           std::to_string(row.tile) + ")\n";
    if (format == Format::Hex) {
      for (auto word : words) {
        out += hex_word(word) + "\n";
      }
      continue;
    }
    auto diagnostic = diagnose_plan_program(words, std::nullopt);
    if (!diagnostic) {
      return std::unexpected(row.name + ": " + to_string(diagnostic.error()));
    }
    out += listing(*diagnostic, words);
  }
  return out;
}

// Unlike in render_plan, `kind` becomes part of the document's format name and is not a member of
// its own. As there, JSON and hex copy the words undecoded, and an error can come only from the
// text format.
std::expected<std::string, std::string> render_blocks(std::string_view kind,
                                                      const std::vector<WordBlock>& blocks,
                                                      Format format) {
  std::string out;
  if (format == Format::Json) {
    JsonWriter json(out);
    open_document(json, kind, HOST_JSON_VERSION);
    json.key("blocks");
    json.begin_array();
    for (const auto& block : blocks) {
      json.begin_object(true);
      json.member("name", block.name);
      json.member("kind", block.program ? "program" : "data");
      json.key("words");
      number_list(json, block.words);
      json.end_object();
    }
    json.end_array();
    json.end_object();
    return out;
  }
  for (const auto& block : blocks) {
    if (format == Format::Hex) {
      // Marked so that `decode` lists programs as instructions and packet words as data.
      out += std::string(block.program ? "# program: " : "# data: ") + block.name + " (" +
             std::to_string(block.words.size()) + " words)\n";
      for (auto word : block.words) {
        out += hex_word(word) + "\n";
      }
      continue;
    }
    out += "# " + block.name + ": " + std::to_string(block.words.size()) + " words\n";
    // Data blocks are not decoded, since their words need not form a program; they are listed as
    // plain hex words even in the text format.
    if (!block.program) {
      for (auto word : block.words) {
        out += hex_word(word) + "\n";
      }
      continue;
    }
    auto diagnostic = diagnose_plan_program(block.words, std::nullopt);
    if (!diagnostic) {
      // The block's name leads the message, because a document can hold several programs and the
      // decoder's error does not know which one it was given.
      return std::unexpected(block.name + ": " + to_string(diagnostic.error()));
    }
    out += listing(*diagnostic, block.words);
  }
  return out;
}

}  // namespace vantor::exchange::description
