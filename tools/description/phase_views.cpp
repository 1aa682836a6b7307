// The timeline data and the Chrome trace events of a compiled phase: both read the placements,
// and the decoded programs with their word origins, in one pass each.
#include <array>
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

// Also used for cycles: the sender's payload start, end and horizon go through here, as do the
// first and last cycle of a shown part.
void address_numbers(JsonWriter& json, std::span<const std::uint32_t> addresses) {
  json.begin_array(true);
  for (const std::uint32_t address : addresses) {
    json.value(address);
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
  // `index` must be valid in both `phase.transfers` and `outcome.placed`; neither is checked. The
  // two are parallel, with one placement per transfer in file order.
  const Transfer& t = phase.transfers[index];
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

}  // namespace

// The sections depend on their order: writing the transfers fills `shown`, which the data orders
// read, and writing the tiles collects the texts, which therefore come last. The one failure is a
// tile program that does not decode, and the text written up to then is dropped.
std::expected<std::string, std::string> timeline_data(const PhaseDescription& phase,
                                                      const PhaseOutcome& outcome,
                                                      const TimelinePart& part) {
  const PhasePrograms& programs = outcome.programs;
  const Topology topology = Topology::kelvo();
  // Counted over the whole phase before any filter, so the summary describes the full phase even
  // when only a part of it is written.
  std::size_t tiles_with_programs = 0;
  for (const auto& program : programs.programs) {
    tiles_with_programs += program ? 1 : 0;
  }
  // Without a range each tile passes; with one, both bounds are included.
  auto tile_shown = [&](std::uint32_t tile) {
    return !part.tiles || (tile >= part.tiles->first && tile <= part.tiles->second);
  };
  auto cycles_shown = [&](std::uint64_t start, std::uint64_t end) {
    return !part.cycles || overlaps(start, end, part.cycles->first, part.cycles->second);
  };
  // A paired source's pair tile stays idle from the offset until the sender's horizon.
  auto reserved_of = [&](std::size_t i) -> std::vector<std::uint16_t> {
    const Transfer& t = phase.transfers[i];
    if (t.kind != TransferKind::Paired) {
      return {};
    }
    // A failed lookup counts as no reserved tiles, so the transfer is then judged and drawn by its
    // source and receivers alone.
    auto reserved = reserved_tiles(topology, t);
    return reserved ? *reserved : std::vector<std::uint16_t>{};
  };
  // A transfer is shown when one of its intervals lies on a tile and at cycles shown.
  auto transfer_shown = [&](std::size_t i, const std::vector<std::uint16_t>& reserved) {
    const Transfer& t = phase.transfers[i];
    const PlacedTransfer& p = outcome.placed[i];
    const PhaseTransferTiming& timing = p.timing;
    // Tile and cycles must match on the same interval. A transfer whose source tile is in range
    // only at other cycles, and whose receivers are at the right cycles but on tiles out of range,
    // is not shown.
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

  std::string out;
  // Compact arrays (docs/timeline.md): the page of a phase of a quarter of a million transfers
  // must stay small enough for a browser to load in seconds.
  out.reserve(outcome.placed.size() * 96 + 4096);
  JsonWriter json(out);
  json.begin_object(true);
  json.member("format", "vantor-exchange.timeline");
  json.member("version", static_cast<std::uint32_t>(TIMELINE_JSON_VERSION));
  json.key("summary");
  json.begin_object(true);
  json.member("transfers", static_cast<std::uint64_t>(outcome.placed.size()));
  json.member("tiles", static_cast<std::uint64_t>(tiles_with_programs));
  json.member("horizon", programs.event_cycles);
  json.member("lower_bound", outcome.lower_bound);
  json.member("order", to_string(outcome.order_used));
  // The ranges are written only when set, so their absence tells a reader that the page is not
  // restricted in that direction.
  if (part.tiles) {
    json.key("shown_tiles");
    address_numbers(json, std::array{part.tiles->first, part.tiles->second});
  }
  if (part.cycles) {
    json.key("shown_cycles");
    address_numbers(json, std::array{part.cycles->first, part.cycles->second});
  }
  json.end_object();
  json.key("kinds");
  json.begin_array(true);
  for (const TransferKind kind :
       {TransferKind::Multicast, TransferKind::PointToPoint, TransferKind::Paired}) {
    json.value(to_string(kind));
  }
  json.end_array();
  json.key("mark_kinds");
  json.begin_array(true);
  for (const std::string_view kind : {"control", "delay", "send", "sync", "return"}) {
    json.value(kind);
  }
  json.end_array();
  // The data orders below write 0 for read before write and 1 for write before read, so this list
  // must keep that order.
  json.key("order_kinds");
  json.begin_array(true);
  for (const DataOrderKind kind :
       {DataOrderKind::ReadBeforeWrite, DataOrderKind::WriteBeforeRead}) {
    json.value(to_string(kind));
  }
  json.end_array();
  json.key("cause_rules");
  json.begin_array(true);
  // The bound is the last rule the list is to hold. A transfer's cause is written as the rule's
  // own number, so each name must stand at the position equal to its enumerator's value.
  for (std::uint8_t rule = 0; rule <= static_cast<std::uint8_t>(PlacementRule::Alignment); ++rule) {
    json.value(to_string(static_cast<PlacementRule>(rule)));
  }
  json.end_array();
  // The critical path as the library finds it; a part of the phase has none.
  if (!part.tiles && !part.cycles) {
    json.key("critical_path");
    json.begin_array(true);
    for (const std::size_t index : outcome.critical_path) {
      json.value(static_cast<std::uint64_t>(index));
    }
    json.end_array();
  }
  json.key("transfers");
  json.begin_array();
  // Indexed by position in the file, not by position in `outcome.order`, because the data orders
  // name transfers by file index.
  std::vector<bool> shown(phase.transfers.size(), false);
  for (const std::size_t i : outcome.order) {
    const std::vector<std::uint16_t> reserved = reserved_of(i);
    // The reserved tiles are found before this test because both the test and the row need them.
    // With no part given the test is skipped and each transfer gets a row.
    if ((part.tiles || part.cycles) && !transfer_shown(i, reserved)) {
      continue;
    }
    shown[i] = true;
    const Transfer& t = phase.transfers[i];
    const PhaseTransferTiming& timing = outcome.placed[i].timing;
    // A row has no keys: a reader finds each field by its position, so adding or moving one
    // changes the format. The rows follow `outcome.order`, hence the index as the first field.
    json.begin_array(true);
    json.value(static_cast<std::uint64_t>(i));
    json.value(t.name);
    json.value(static_cast<std::uint32_t>(kind_code(t.kind)));
    json.value(t.words);
    json.value(outcome.placed[i].offset);
    json.value(t.source);
    json.value(t.source_address);
    address_numbers(json,
                    std::array{timing.payload_start, timing.payload_end, timing.sender_horizon});
    json.value(timing.horizon);
    tile_numbers(json, t.receivers);
    address_numbers(json, t.receiver_addresses);
    // A flat list with three numbers per receiver: payload start, payload end, horizon. Receiver 2
    // thus begins at element 6.
    json.begin_array(true);
    for (std::size_t r = 0; r < t.receivers.size() && r < timing.receiver_payload_starts.size();
         ++r) {
      json.value(timing.receiver_payload_starts[r]);
      json.value(timing.receiver_payload_ends[r]);
      json.value(timing.receiver_horizons[r]);
    }
    json.end_array();
    // Again three numbers per tile: the tile, the offset and the sender's horizon. The list stays
    // empty for a transfer that is not paired.
    json.begin_array(true);
    for (const std::uint16_t tile : reserved) {
      json.value(tile);
      json.value(outcome.placed[i].offset);
      json.value(timing.sender_horizon);
    }
    json.end_array();
    // What set its offset: [rule, tile or -1, earlier transfer or -1, until].
    const PlacementCause& cause = outcome.placed[i].cause;
    json.begin_array(true);
    json.value(static_cast<std::uint32_t>(cause.rule));
    // Index 0 is a valid tile and a valid transfer, so absence is written as -1, which needs the
    // signed type.
    json.value(cause.tile ? std::int64_t{*cause.tile} : std::int64_t{-1});
    json.value(cause.transfer ? static_cast<std::int64_t>(*cause.transfer) : std::int64_t{-1});
    json.value(cause.until);
    json.end_array();
    json.end_array();
  }
  json.end_array();
  // The orderings between transfers that the page holds, each with its tile and bytes.
  json.key("data_orders");
  json.begin_array();
  for (const DataOrder& o : outcome.data_orders) {
    // An ordering is kept only when both of its transfers have a row, so no index here points at a
    // transfer left out above. The size tests must come before the lookups in `shown`.
    if (o.first >= shown.size() || o.second >= shown.size() || !shown[o.first] ||
        !shown[o.second]) {
      continue;
    }
    json.begin_array(true);
    json.value(static_cast<std::uint32_t>(o.kind == DataOrderKind::WriteBeforeRead ? 1 : 0));
    json.value(static_cast<std::uint64_t>(o.first));
    json.value(static_cast<std::uint64_t>(o.second));
    json.value(o.tile);
    json.value(o.first_byte);
    json.value(o.end_byte);
    json.end_array();
  }
  json.end_array();
  // Listing texts repeat across tiles: each is written once and marks name it by number.
  std::unordered_map<std::string, std::uint32_t> text_numbers;
  // Points at the map's own keys. An `unordered_map` keeps its elements in place when it rehashes,
  // so the pointers stay valid as texts are added; erasing an entry would leave one dangling.
  std::vector<const std::string*> texts;
  json.key("tiles");
  json.begin_array();
  for (std::size_t tile = 0; tile < programs.programs.size(); ++tile) {
    if (!programs.programs[tile] || !tile_shown(static_cast<std::uint32_t>(tile))) {
      continue;
    }
    const auto& words = *programs.programs[tile];
    auto diagnostic = decode_tile(tile, words);
    if (!diagnostic) {
      return std::unexpected(diagnostic.error());
    }
    json.begin_array(true);
    json.value(static_cast<std::uint64_t>(tile));
    json.value(programs.tile_event_cycles[tile]);
    json.value(static_cast<std::uint64_t>(words.size()));
    // A flat list with four numbers per mark: start cycle, mark code, transfer or -1, text number.
    // A tile with no instruction in the shown cycles still gets its row, with this list empty.
    json.begin_array(true);
    for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
      // Only the start cycle counts. With cycles 100 to 200 shown, an instruction starting at 100
      // or 200 is kept and one starting at 99 is dropped, however long it lasts.
      if (part.cycles && !overlaps(instruction.start_cycle, instruction.start_cycle,
                                   part.cycles->first, part.cycles->second)) {
        continue;
      }
      // The next free number is the current size of `texts`, and it is ignored when the text is
      // already known. Listings A, B, A get 0, 1, 0 and `texts` holds two entries, so a number is
      // always the text's position there.
      auto [it, fresh] = text_numbers.try_emplace(listed_instruction(instruction).text,
                                                  static_cast<std::uint32_t>(texts.size()));
      if (fresh) {
        texts.push_back(&it->first);
      }
      const auto transfer = word_transfer(outcome, tile, instruction.word_offset);
      json.value(instruction.start_cycle);
      json.value(static_cast<std::uint32_t>(mark_code(instruction.operation)));
      if (transfer) {
        json.value(static_cast<std::uint64_t>(*transfer));
      } else {
        json.value(std::int64_t{-1});
      }
      json.value(it->second);
    }
    json.end_array();
    json.end_array();
  }
  json.end_array();
  // Written after the tiles because the table is complete only once their marks have been
  // numbered.
  json.key("texts");
  json.begin_array();
  for (const std::string* text : texts) {
    json.value(*text);
  }
  json.end_array();
  json.end_object();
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

// Covers the whole phase, with no way to select a part. Decoding happens only for the control
// instants at the end, so a program that does not decode fails the call after the slices have been
// written, and that text is dropped.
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
    // The first event labels the track and the second gives viewers a number to sort by, so that
    // tile 10 follows tile 9 and not tile 1.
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
    const Transfer& t = phase.transfers[i];
    const PhaseTransferTiming& timing = outcome.placed[i].timing;
    const std::string label = transfer_label(phase, i);
    // A complete event (`X`) holds its start and duration in one record: a payload from cycle 120
    // to 184 gives `ts` 120 and `dur` 64. The subtraction is unsigned and relies on the end not
    // lying before the start.
    open_event(json, label, "X", "send", t.source, timing.payload_start);
    json.member("dur", timing.payload_end - timing.payload_start);
    json.key("args");
    json.begin_object(true);
    transfer_args(json, phase, outcome, i);
    json.key("receivers");
    tile_numbers(json, t.receivers);
    json.member("address", t.source_address);
    json.member("end", timing.payload_end);
    // The slice spans the payload only; how long the transfer holds the tile shows just as this
    // number.
    json.member("tile_horizon", timing.sender_horizon);
    json.end_object();
    json.end_object();
    // One slice per receiver on that receiver's own track, under the sender's label, so a
    // multicast to three tiles gives four slices. The loop stops at the shorter list, and the ends
    // and horizons must be as long as the starts.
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
      // An instruction without such a cycle gets no instant, and the test also guards the
      // dereference below.
      if (!listed.controls_cycle) {
        continue;
      }
      // The instant stands at the cycle where the control takes effect, while `issue_cycle` keeps
      // the instruction's start. One issued at 40 that takes effect at 52 is drawn at 52.
      open_event(json, listed.text, "i", "control", tile, *listed.controls_cycle);
      // Scope `t` limits the mark to its thread, here the tile's track, instead of drawing it
      // across the process.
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
