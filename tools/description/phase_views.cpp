// The timeline data and the Chrome trace events of a compiled phase: both read the placements,
// and the decoded programs with their word origins, in one pass each.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json_writer.hpp"
#include "render.hpp"

namespace vantor::exchange::description {

// Falls back to `#` and the index when the transfer has no name or the index is past the end, so
// an unnamed transfer 7 reads `#7`. The range test comes first because the second operand indexes
// the vector. A name goes through `printable`, so a line break in it cannot split the label.
std::string transfer_label(const PhaseDescription& phase, std::size_t index) {
  if (index < phase.transfers.size() && phase.transfers[index].name) {
    return printable(*phase.transfers[index].name);
  }
  return "#" + std::to_string(index);
}

namespace {

// The kind of a timeline mark: `send`, `control`, `delay`, `sync` or `return`.
std::string_view mark_kind(const PlanOperation& operation) {
  if (std::holds_alternative<PlanOperation::Send>(operation.value)) {
    return "send";
  }
  if (std::holds_alternative<IncomingControl>(operation.value)) {
    return "control";
  }
  if (std::holds_alternative<PlanOperation::Sync>(operation.value)) {
    return "sync";
  }
  if (std::holds_alternative<PlanOperation::Return>(operation.value)) {
    return "return";
  }
  // Whatever alternative matches none of the tests above counts as a delay, so a new kind of
  // operation needs its own test before this line, and its own place in `mark_code`.
  return "delay";
}

// The origin of the word at `offset` of `tile`, when there is one.
std::optional<std::size_t> word_transfer(const PhaseOutcome& outcome, std::size_t tile,
                                         std::size_t offset) {
  // Both levels are checked, so a tile or offset without provenance gives no transfer instead of a
  // read out of range. A word that is found may still carry no transfer, and callers treat the two
  // cases alike.
  if (tile < outcome.provenance.size() && offset < outcome.provenance[tile].size()) {
    return outcome.provenance[tile][offset].transfer;
  }
  return std::nullopt;
}

// An empty span still writes an array, which the positional rows of the timeline rely on: leaving
// it out would shift the fields after it.
void tile_numbers(JsonWriter& json, std::span<const std::uint16_t> tiles) {
  json.begin_array(true);
  for (const std::uint16_t tile : tiles) {
    json.value(tile);
  }
  json.end_array();
}

// A program's decoding, or the message naming its tile.
std::expected<PlanProgramDiagnostic, std::string> decode_tile(std::size_t tile,
                                                              const std::vector<std::uint32_t>& w) {
  auto diagnostic = diagnose_plan_program(w, std::nullopt);
  if (!diagnostic) {
    // The callers pass this text on unchanged, so the tile has to be named here.
    return std::unexpected("tile " + std::to_string(tile) + ": " + to_string(diagnostic.error()));
  }
  return std::move(*diagnostic);
}

// What names transfer `index` wherever it is written: its index under `index_key`, then its
// name, kind, words, offset and source.
void transfer_identity(JsonWriter& json, const PhaseDescription& phase, const PhaseOutcome& outcome,
                       std::size_t index, std::string_view index_key) {
  const TransferView t = phase.transfers[index];
  json.member(index_key, static_cast<std::uint64_t>(index));
  json.member("name", t.name);
  json.member("kind", to_string(t.kind));
  json.member("words", t.words);
  json.member("offset", outcome.placed[index].offset);
  json.member("source", t.source);
}

}  // namespace

namespace {

// Codes of the compact timeline data: a transfer's kind and a mark's kind are indices into the
// data's `kinds` and `mark_kinds` lists.
int kind_code(TransferKind kind) {
  // These numbers are positions in the `kinds` list that `timeline_data` writes (multicast,
  // point-to-point, paired). Changing the order on one side alone would mislabel the transfers.
  switch (kind) {
    case TransferKind::Multicast:
      return 0;
    case TransferKind::PointToPoint:
      return 1;
    case TransferKind::Paired:
      return 2;
  }
  return 0;
}

// Positions in the `mark_kinds` list: control 0, delay 1, send 2, sync 3, and 4 for what is left,
// a return. The strings compared here must stay those that `mark_kind` gives.
int mark_code(const PlanOperation& operation) {
  const std::string_view kind = mark_kind(operation);
  return kind == "control" ? 0 : kind == "delay" ? 1 : kind == "send" ? 2 : kind == "sync" ? 3 : 4;
}

// Both intervals include their ends. The interval 10 to 20 overlaps 20 to 30, since 10 <= 30 and
// 20 >= 20, but not 21 to 30, since 20 < 21. Passing one cycle as both start and end tests a
// single point.
bool overlaps(std::uint64_t start, std::uint64_t end, std::uint32_t first, std::uint32_t last) {
  return start <= last && end >= first;
}

// One column of the timeline data: a JSON array of integers without spaces ("[3,-1,0]").
class NumberColumn {
 public:
  void add(std::int64_t number) {
    if (!text_.empty()) {
      text_ += ',';
    }
    same_ = count_ == 0 || (same_ && number == first_);
    first_ = count_ == 0 ? number : first_;
    ++count_;
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    text_.append(buffer, end);
  }
  // The difference to the previous number of the same sequence, which then becomes `number`.
  void add_step(std::int64_t number, std::int64_t& previous) {
    add(number - previous);
    previous = number;
  }
  void write(std::string& out) const {
    out += '[';
    out += text_;
    out += ']';
  }
  // As write, but a column of two or more equal numbers as that number alone (all transfers
  // multicasts, none named: "kind":0,"name":0).
  void write_folded(std::string& out) const {
    if (count_ >= 2 && same_) {
      out += std::to_string(first_);
    } else {
      write(out);
    }
  }

 private:
  std::string text_;
  std::size_t count_ = 0;
  std::int64_t first_ = 0;
  bool same_ = true;
};

// `"key":` before a member of the compact document.
void compact_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void compact_column(std::string& out, std::string_view key, const NumberColumn& column) {
  compact_key(out, key);
  column.write(out);
}

void folded_column(std::string& out, std::string_view key, const NumberColumn& column) {
  compact_key(out, key);
  column.write_folded(out);
}

// A JSON string with the writer's escapes.
void compact_string(std::string& out, std::string_view text) {
  JsonWriter json(out);
  json.value(text);
}

template <class Names>
void compact_strings(std::string& out, std::string_view key, const Names& names) {
  compact_key(out, key);
  out += '[';
  bool first = true;
  for (const auto& name : names) {
    if (!first) {
      out += ',';
    }
    first = false;
    compact_string(out, name);
  }
  out += ']';
}

// One program instruction of a tile as the page marks it.
struct Mark {
  std::uint32_t cycle = 0;
  std::int64_t transfer = -1;
  std::uint32_t text = 0;  // by first appearance, renumbered before writing
};

}  // namespace

std::expected<std::string, std::string> timeline_data(const PhaseDescription& phase,
                                                      const PhaseOutcome& outcome,
                                                      const TimelinePart& part) {
  const PhasePrograms& programs = outcome.programs;
  const Topology topology = Topology::kelvo();
  std::size_t tiles_with_programs = 0;
  for (const auto& program : programs.programs) {
    tiles_with_programs += program ? 1 : 0;
  }
  auto tile_shown = [&](std::uint32_t tile) {
    return !part.tiles || (tile >= part.tiles->first && tile <= part.tiles->second);
  };
  auto cycles_shown = [&](std::uint64_t start, std::uint64_t end) {
    return !part.cycles || overlaps(start, end, part.cycles->first, part.cycles->second);
  };
  // A paired source's pair tile stays idle from the offset until the sender's horizon.
  auto reserved_of = [&](std::size_t i) -> std::vector<std::uint16_t> {
    const TransferView t = phase.transfers[i];
    if (t.kind != TransferKind::Paired) {
      return {};
    }
    auto reserved = reserved_tiles(topology, t);
    return reserved ? *reserved : std::vector<std::uint16_t>{};
  };
  // A transfer is shown when one of its intervals lies on a tile and at cycles shown.
  auto transfer_shown = [&](std::size_t i, const std::vector<std::uint16_t>& reserved) {
    const TransferView t = phase.transfers[i];
    const PlacedTransfer& p = outcome.placed[i];
    const PhaseTransferTiming& timing = p.timing;
    if (tile_shown(t.source) && cycles_shown(p.offset, timing.sender_horizon)) {
      return true;
    }
    for (std::size_t r = 0; r < t.receivers.size() && r < timing.receiver_payload_starts.size();
         ++r) {
      if (tile_shown(t.receivers[r]) &&
          cycles_shown(timing.receiver_payload_starts[r], timing.receiver_horizons[r])) {
        return true;
      }
    }
    for (const std::uint16_t tile : reserved) {
      if (tile_shown(tile) && cycles_shown(p.offset, timing.sender_horizon)) {
        return true;
      }
    }
    return false;
  };

  // The transfers in columns (docs/timeline.md): most numbers are written as the step from a
  // nearby one (the previous transfer's, the transfer's own offset or send), which keeps the page
  // of a phase of a quarter of a million transfers small enough to load in seconds.
  NumberColumn index, name, kind, words, offset, source, source_address, send, horizon, cause,
      receiver_count, reserved_count, receiver_tile, receiver_address, window, reserved_tile;
  std::unordered_map<std::string_view, std::size_t> name_numbers;
  std::vector<std::string_view> names;
  std::vector<bool> shown(phase.transfers.size(), false);
  std::size_t written = 0;
  std::int64_t previous_index = 0, previous_offset = 0, previous_source = 0,
               previous_source_address = 0, previous_receiver = 0, previous_receiver_address = 0;
  for (const std::size_t i : outcome.order) {
    const std::vector<std::uint16_t> reserved = reserved_of(i);
    if ((part.tiles || part.cycles) && !transfer_shown(i, reserved)) {
      continue;
    }
    shown[i] = true;
    ++written;
    const TransferView t = phase.transfers[i];
    const PlacedTransfer& placed = outcome.placed[i];
    const PhaseTransferTiming& timing = placed.timing;
    index.add_step(static_cast<std::int64_t>(i), previous_index);
    if (t.name) {
      const auto [it, fresh] = name_numbers.try_emplace(*t.name, names.size() + 1);
      if (fresh) {
        names.push_back(*t.name);
      }
      name.add(static_cast<std::int64_t>(it->second));
    } else {
      name.add(0);
    }
    kind.add(kind_code(t.kind));
    words.add(t.words);
    offset.add_step(placed.offset, previous_offset);
    source.add_step(t.source, previous_source);
    source_address.add_step(t.source_address, previous_source_address);
    send.add(std::int64_t{timing.payload_start} - placed.offset);
    send.add(std::int64_t{timing.payload_end} - timing.payload_start);
    send.add(std::int64_t{timing.sender_horizon} - timing.payload_end);
    // What set its offset: rule, tile or -1, the step back to the transfer it names or 0, and
    // `until` from the offset.
    const PlacementCause& c = placed.cause;
    cause.add(static_cast<std::int64_t>(c.rule));
    cause.add(c.tile ? std::int64_t{*c.tile} : std::int64_t{-1});
    cause.add(c.transfer ? static_cast<std::int64_t>(i) - static_cast<std::int64_t>(*c.transfer)
                         : std::int64_t{0});
    cause.add(std::int64_t{c.until} - placed.offset);
    const std::size_t receivers = std::min(
        {t.receivers.size(), t.receiver_addresses.size(), timing.receiver_payload_starts.size(),
         timing.receiver_payload_ends.size(), timing.receiver_horizons.size()});
    receiver_count.add(static_cast<std::int64_t>(receivers));
    // The transfer's horizon is the latest of its intervals' (the column is 0 unless it is not).
    std::int64_t latest = timing.sender_horizon;
    for (std::size_t r = 0; r < receivers; ++r) {
      latest = std::max<std::int64_t>(latest, timing.receiver_horizons[r]);
      receiver_tile.add_step(t.receivers[r], previous_receiver);
      receiver_address.add_step(t.receiver_addresses[r], previous_receiver_address);
      window.add(std::int64_t{timing.receiver_payload_starts[r]} - timing.payload_start);
      window.add(std::int64_t{timing.receiver_payload_ends[r]} - timing.receiver_payload_starts[r]);
      window.add(std::int64_t{timing.receiver_horizons[r]} - timing.receiver_payload_ends[r]);
    }
    horizon.add(std::int64_t{timing.horizon} - latest);
    reserved_count.add(static_cast<std::int64_t>(reserved.size()));
    for (const std::uint16_t tile : reserved) {
      reserved_tile.add(std::int64_t{tile} - t.source);
    }
  }

  // The marks, with each listing text once: numbered by how many marks show it, most first, so
  // that the common texts take the short numbers.
  std::unordered_map<std::string, std::uint32_t> text_numbers;
  std::vector<const std::string*> texts;
  std::vector<std::size_t> text_uses;
  struct TileMarks {
    std::size_t tile = 0;
    std::vector<Mark> marks;
  };
  std::vector<TileMarks> tiles;
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    if (!programs.programs[tile] || !tile_shown(static_cast<std::uint32_t>(tile))) {
      continue;
    }
    auto diagnostic = decode_tile(tile, *programs.programs[tile]);
    if (!diagnostic) {
      return std::unexpected(diagnostic.error());
    }
    TileMarks& shown_tile = tiles.emplace_back();
    shown_tile.tile = tile;
    shown_tile.marks.reserve(diagnostic->instructions.size());
    for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
      if (part.cycles && !overlaps(instruction.start_cycle, instruction.start_cycle,
                                   part.cycles->first, part.cycles->second)) {
        continue;
      }
      // a text with its kind: a mark's kind is that of its text
      const int kind = mark_code(instruction.operation);
      auto [it, fresh] = text_numbers.try_emplace(
          static_cast<char>('0' + kind) + listed_instruction(instruction).text,
          static_cast<std::uint32_t>(texts.size()));
      if (fresh) {
        texts.push_back(&it->first);
        text_uses.push_back(0);
      }
      ++text_uses[it->second];
      const auto transfer = word_transfer(outcome, tile, instruction.word_offset);
      shown_tile.marks.push_back(
          {instruction.start_cycle,
           transfer ? static_cast<std::int64_t>(*transfer) : std::int64_t{-1}, it->second});
    }
  }
  std::vector<std::uint32_t> by_use(texts.size());
  for (std::uint32_t n = 0; n < by_use.size(); ++n) {
    by_use[n] = n;
  }
  std::stable_sort(by_use.begin(), by_use.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return text_uses[a] > text_uses[b]; });
  std::vector<std::uint32_t> text_rank(texts.size());
  for (std::uint32_t rank = 0; rank < by_use.size(); ++rank) {
    text_rank[by_use[rank]] = rank;
  }

  std::string out;
  out.reserve(written * 48 + 4096);
  out += "{\"format\":\"vantor-exchange.timeline\",\"version\":" +
         std::to_string(TIMELINE_JSON_VERSION) + ",\"summary\":{";
  out += "\"transfers\":" + std::to_string(outcome.placed.size());
  out += ",\"tiles\":" + std::to_string(tiles_with_programs);
  out += ",\"horizon\":" + std::to_string(programs.event_cycles);
  out += ",\"lower_bound\":" + std::to_string(outcome.lower_bound);
  out += ",\"order\":";
  compact_string(out, to_string(outcome.order_used));
  if (part.tiles) {
    out += ",\"shown_tiles\":[" + std::to_string(part.tiles->first) + "," +
           std::to_string(part.tiles->second) + "]";
  }
  if (part.cycles) {
    out += ",\"shown_cycles\":[" + std::to_string(part.cycles->first) + "," +
           std::to_string(part.cycles->second) + "]";
  }
  out += "},";
  compact_strings(
      out, "kinds",
      std::array{to_string(TransferKind::Multicast), to_string(TransferKind::PointToPoint),
                 to_string(TransferKind::Paired)});
  out += ',';
  compact_strings(out, "mark_kinds",
                  std::array<std::string_view, 5>{"control", "delay", "send", "sync", "return"});
  out += ',';
  compact_strings(out, "order_kinds",
                  std::array{to_string(DataOrderKind::ReadBeforeWrite),
                             to_string(DataOrderKind::WriteBeforeRead)});
  out += ',';
  std::vector<std::string_view> rules;
  for (std::uint8_t rule = 0; rule <= static_cast<std::uint8_t>(PlacementRule::Alignment); ++rule) {
    rules.push_back(to_string(static_cast<PlacementRule>(rule)));
  }
  compact_strings(out, "cause_rules", rules);
  // The critical path as the library finds it; a part of the phase has none.
  if (!part.tiles && !part.cycles) {
    NumberColumn path;
    for (const std::size_t i : outcome.critical_path) {
      path.add(static_cast<std::int64_t>(i));
    }
    out += ',';
    compact_column(out, "critical_path", path);
  }
  out += ',';
  compact_strings(out, "names", names);
  out += ",\"transfers\":{\"count\":" + std::to_string(written);
  for (const auto& [key, column] :
       {std::pair<std::string_view, const NumberColumn*>{"index", &index},
        {"name", &name},
        {"kind", &kind},
        {"words", &words},
        {"offset", &offset},
        {"source", &source},
        {"source_address", &source_address},
        {"send", &send},
        {"horizon", &horizon},
        {"cause", &cause},
        {"receivers", &receiver_count},
        {"reserved", &reserved_count}}) {
    out += ',';
    folded_column(out, key, *column);
  }
  out += "},\"receivers\":{";
  folded_column(out, "tile", receiver_tile);
  out += ',';
  folded_column(out, "address", receiver_address);
  out += ',';
  folded_column(out, "window", window);
  out += "},\"reserved\":{";
  folded_column(out, "tile", reserved_tile);
  out += "},";
  // The orderings between transfers that the page holds, each with its tile and bytes.
  NumberColumn orders;
  for (const DataOrder& o : outcome.data_orders) {
    if (o.first >= shown.size() || o.second >= shown.size() || !shown[o.first] ||
        !shown[o.second]) {
      continue;
    }
    orders.add(o.kind == DataOrderKind::WriteBeforeRead ? 1 : 0);
    orders.add(static_cast<std::int64_t>(o.first));
    orders.add(static_cast<std::int64_t>(o.second));
    orders.add(o.tile);
    orders.add(o.first_byte);
    orders.add(o.end_byte);
  }
  compact_column(out, "data_orders", orders);
  NumberColumn tile_numbers_column, tile_horizons, tile_words;
  for (const TileMarks& t : tiles) {
    tile_numbers_column.add(static_cast<std::int64_t>(t.tile));
    tile_horizons.add(programs.tile_event_cycles[t.tile]);
    tile_words.add(static_cast<std::int64_t>(programs.programs[t.tile]->size()));
  }
  out += ",\"tiles\":{";
  compact_column(out, "tile", tile_numbers_column);
  out += ',';
  compact_column(out, "horizon", tile_horizons);
  out += ',';
  compact_column(out, "words", tile_words);
  out += ",\"marks\":[";
  for (std::size_t n = 0; n < tiles.size(); ++n) {
    // cycle and transfer + 1 (0: none) as steps from the previous mark's, then the text
    NumberColumn marks;
    std::int64_t previous_cycle = 0, previous_transfer = 0;
    for (const Mark& m : tiles[n].marks) {
      marks.add_step(m.cycle, previous_cycle);
      marks.add_step(m.transfer + 1, previous_transfer);
      marks.add(text_rank[m.text]);
    }
    if (n > 0) {
      out += ',';
    }
    marks.write(out);
  }
  out += "]},";
  std::vector<std::string_view> ranked(texts.size());
  NumberColumn text_kinds;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    ranked[text_rank[n]] = std::string_view(*texts[n]).substr(1);
  }
  for (std::size_t rank = 0; rank < texts.size(); ++rank) {
    text_kinds.add((*texts[by_use[rank]])[0] - '0');
  }
  compact_strings(out, "texts", ranked);
  out += ',';
  compact_column(out, "text_kinds", text_kinds);
  out += "}";
  return out;
}

namespace {

// The fields every slice of transfer `index` carries.
void transfer_args(JsonWriter& json, const PhaseDescription& phase, const PhaseOutcome& outcome,
                   std::size_t index) {
  transfer_identity(json, phase, outcome, index, "transfer");
  json.member("horizon", outcome.placed[index].timing.horizon);
}

// Opens one event: its name, phase, category, track and time.
void open_event(JsonWriter& json, std::string_view name, std::string_view ph,
                std::string_view category, std::uint64_t tile, std::uint32_t ts) {
  // Leaves the object open: the caller adds the fields its kind of event needs, then `args`, and
  // closes it. The fixed `pid` and the tile as `tid` put the event on the track that the metadata
  // events name.
  json.begin_object(true);
  json.member("name", name);
  json.member("cat", category);
  json.member("ph", ph);
  json.member("pid", std::uint32_t{0});
  json.member("tid", tile);
  json.member("ts", ts);
}

}  // namespace

std::expected<std::string, std::string> trace_events(const PhaseDescription& phase,
                                                     const PhaseOutcome& outcome) {
  const PhasePrograms& programs = outcome.programs;
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.member("displayTimeUnit", "ns");
  json.key("otherData");
  json.begin_object(true);
  json.member("format", "vantor-exchange.trace");
  json.member("version", static_cast<std::uint32_t>(TRACE_JSON_VERSION));
  json.member("board", phase.board);
  json.member("time_unit", "cycles");
  json.member("note",
              "ts and dur count exchange cycles from the phase start; viewers read them as "
              "microseconds, so 1 us shown (1000 ns with displayTimeUnit ns) is 1 cycle");
  json.member("horizon", programs.event_cycles);
  json.member("lower_bound", outcome.lower_bound);
  json.member("order", to_string(outcome.order_used));
  json.end_object();
  json.key("traceEvents");
  json.begin_array();
  json.begin_object(true);
  json.member("name", "process_name");
  json.member("ph", "M");
  json.member("pid", std::uint32_t{0});
  json.key("args");
  json.begin_object(true);
  json.member("name", "exchange phase");
  json.end_object();
  json.end_object();
  // A track for every tile with a program (every tile a transfer touches has one).
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    if (!programs.programs[tile]) {
      continue;
    }
    for (const std::string_view meta : {"thread_name", "thread_sort_index"}) {
      json.begin_object(true);
      json.member("name", meta);
      json.member("ph", "M");
      json.member("pid", std::uint32_t{0});
      json.member("tid", static_cast<std::uint64_t>(tile));
      json.key("args");
      json.begin_object(true);
      if (meta == "thread_name") {
        json.member("name", "tile " + std::to_string(tile));
      } else {
        json.member("sort_index", static_cast<std::uint64_t>(tile));
      }
      json.end_object();
      json.end_object();
    }
  }
  for (const std::size_t i : outcome.order) {
    const TransferView t = phase.transfers[i];
    const PhaseTransferTiming& timing = outcome.placed[i].timing;
    const std::string label = transfer_label(phase, i);
    open_event(json, label, "X", "send", t.source, timing.payload_start);
    json.member("dur", timing.payload_end - timing.payload_start);
    json.key("args");
    json.begin_object(true);
    transfer_args(json, phase, outcome, i);
    json.key("receivers");
    tile_numbers(json, t.receivers);
    json.member("address", t.source_address);
    json.member("end", timing.payload_end);
    json.member("tile_horizon", timing.sender_horizon);
    json.end_object();
    json.end_object();
    for (std::size_t r = 0; r < t.receivers.size() && r < timing.receiver_payload_starts.size();
         ++r) {
      open_event(json, label, "X", "receive", t.receivers[r], timing.receiver_payload_starts[r]);
      json.member("dur", timing.receiver_payload_ends[r] - timing.receiver_payload_starts[r]);
      json.key("args");
      json.begin_object(true);
      transfer_args(json, phase, outcome, i);
      json.member("address",
                  r < t.receiver_addresses.size() ? t.receiver_addresses[r] : std::uint32_t{0});
      json.member("end", timing.receiver_payload_ends[r]);
      json.member("tile_horizon", timing.receiver_horizons[r]);
      json.end_object();
      json.end_object();
    }
  }
  // An instant where each receive control takes effect, named by its listing text.
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    if (!programs.programs[tile]) {
      continue;
    }
    auto diagnostic = decode_tile(tile, *programs.programs[tile]);
    if (!diagnostic) {
      return std::unexpected(diagnostic.error());
    }
    for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
      const ListedInstruction listed = listed_instruction(instruction);
      if (!listed.controls_cycle) {
        continue;
      }
      open_event(json, listed.text, "i", "control", tile, *listed.controls_cycle);
      json.member("s", "t");
      json.key("args");
      json.begin_object(true);
      const auto transfer = word_transfer(outcome, tile, instruction.word_offset);
      json.member("transfer", transfer);
      json.member("label", transfer ? transfer_label(phase, *transfer) : std::string());
      json.member("issue_cycle", instruction.start_cycle);
      json.end_object();
      json.end_object();
    }
  }
  json.end_array();
  json.end_object();
  return out;
}

}  // namespace vantor::exchange::description
