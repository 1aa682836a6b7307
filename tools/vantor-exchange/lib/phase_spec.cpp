// Reading and writing phase descriptions, with errors that name the JSON path of the bad value.
#include "phase_spec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <vantor/exchange.hpp>

namespace vantor::exchange::cli {

namespace {

using nlohmann::ordered_json;

// A failure while reading the description; the message already carries the path.
struct SpecError {
  // Thrown by fail_at and DuplicateKeyGuard; parse_phase catches it and puts the file name in
  // front.
  std::string message;
};

std::string type_name(const ordered_json& value);

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence that starts `text` at `i`, or 0 when the bytes
// there are not one (a stray continuation byte, a sequence cut short, an overlong form or a
// surrogate).
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  // char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII characters.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After 0xe0 a second byte below 0xa0 would encode a value that fits in two bytes; after 0xed
    // one above 0x9f would encode a surrogate.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would pass
    // U+10FFFF, the last code point.
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  // The length test comes first so that byte(i + 1) is not read past the end of the text.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (std::size_t k = i + 2; k < i + length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xbf) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// Makes text from the input fit for a one-line message. The loop has no increment of its own,
// since a UTF-8 sequence advances by its whole length and anything else by one byte.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Well-formed UTF-8 stays as it is; any other byte is written as an escape, so that a
      // message never carries invalid UTF-8 (the parser may quote half a character).
      if (const std::size_t length = utf8_sequence(text, i); length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubled so that a backslash in the input cannot be confused with an escape written here.
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes from 0x80 up get here only when utf8_sequence refused them. Byte 0x1b becomes the
      // four characters \x1b, which fit the buffer with their terminator.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

namespace {

std::string type_name(const ordered_json& value) {
  if (value.is_null()) {
    return "null";
  }
  // Must precede the is_number test, which is true for integers too.
  if (value.is_number_integer()) {
    return "an integer";
  }
  if (value.is_number()) {
    return "a number";
  }
  const std::string name = value.type_name();
  return (name == "array" || name == "object" ? "an " : "a ") + name;
}

// Ends a check by throwing. Being noreturn, it lets callers such as read_number leave branches
// without a value to return.
[[noreturn]] void fail_at(const std::string& path, const std::string& what) {
  throw SpecError{path + ": " + what};
}

// A number: a JSON integer or a string "0x..." in hex; at most `maximum`.
std::uint32_t read_number(const ordered_json& value, const std::string& path,
                          std::uint64_t maximum) {
  std::uint64_t number = 0;
  std::string shown;  // the number as the file writes it, for a range error
  // The order of the tests matters: is_number_integer is also true for unsigned values. The parser
  // stores integers without a minus sign as unsigned, so one that reaches the second test was
  // written with a minus sign.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    fail_at(path, std::to_string(value.get<std::int64_t>()) +
                      " is negative (expected a non-negative integer or a hex string)");
  } else if (value.is_number_float()) {
    // Integers beyond 64 bits arrive as floating-point numbers.
    const double d = value.get<double>();
    if (d >= 0 && std::floor(d) == d) {
      // Large enough for any finite double: the largest has 309 digits before the point.
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%.0f", d);
      fail_at(path,
              std::string(buffer) + " is out of range (at most " + std::to_string(maximum) + ")");
    }
    fail_at(path, value.dump() +
                      " is not a whole non-negative number (expected an integer or a "
                      "hex string)");
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string_view digits(text);
    // A size of 2 means the prefix stands alone, without digits.
    if (!(digits.starts_with("0x") || digits.starts_with("0X")) || digits.size() == 2) {
      fail_at(path, "expected a hex string such as \"0x50000\", found \"" + printable(text) + "\"");
    }
    digits.remove_prefix(2);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    // On overflow from_chars still moves past all the hex digits, so the end check works there
    // too: seventeen f's are reported as out of range, but seventeen f's and a "g" as not being a
    // hex string.
    if (end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      fail_at(path, "expected a hex string such as \"0x50000\", found \"" + printable(text) + "\"");
    }
    if (ec == std::errc::result_out_of_range) {
      fail_at(path, "\"" + printable(text) + "\" is out of range (at most " +
                        std::to_string(maximum) + ")");
    }
    // Kept so that a range error quotes the hex spelling of the input and not its decimal value.
    shown = "\"" + printable(text) + "\"";
  } else if (value.is_null()) {
    fail_at(path, "expected a non-negative integer or a hex string, found null");
  } else {
    fail_at(path, "expected a non-negative integer or a hex string, found " + type_name(value));
  }
  // Compared in 64 bits before the cast, so 4294967296 is refused and does not wrap to 0. Callers
  // pass UINT32_MAX at most, which keeps the cast lossless.
  if (number > maximum) {
    fail_at(path, (shown.empty() ? std::to_string(number) : shown) + " is out of range (at most " +
                      std::to_string(maximum) + ")");
  }
  return static_cast<std::uint32_t>(number);
}

std::string hex(std::uint32_t value);

// An address that the plans store in `unit`-byte items.
std::uint32_t read_address(const ordered_json& value, const std::string& path, std::uint32_t unit,
                           const char* what) {
  // With a unit of 4, 0x50002 leaves a remainder of 2 and is refused; 0x50004 passes, but would
  // fail with a unit of 8.
  const std::uint32_t address = read_number(value, path, UINT32_MAX);
  if (address % unit != 0) {
    fail_at(path,
            hex(address) + " is not a multiple of " + std::to_string(unit) + " (" + what + ")");
  }
  return address;
}

std::uint16_t read_tile(const ordered_json& value, const std::string& path) {
  // Read with the full 32-bit limit so that a tile number that is too large gets the message about
  // the board. Narrowing to 16 bits happens only after that check.
  const std::uint32_t tile = read_number(value, path, UINT32_MAX);
  if (tile >= KELVO_TILES) {
    fail_at(path, "tile " + std::to_string(tile) + " is outside the kelvo board (0.." +
                      std::to_string(KELVO_TILES - 1) + ")");
  }
  return static_cast<std::uint16_t>(tile);
}

// Returns a reference into `object`, so the parsed document must outlive its use.
const ordered_json& require(const ordered_json& object, const char* key, const std::string& path) {
  auto it = object.find(key);
  if (it == object.end()) {
    fail_at(path, std::string("missing key \"") + key + "\"");
  }
  return *it;
}

// Without this check a misspelled optional key, say "not_befor", would be ignored without a word.
// A new key must be added to the caller's list as well as read.
void reject_unknown_keys(const ordered_json& object, std::initializer_list<std::string_view> known,
                         const std::string& path) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (auto k : known) {
      found = found || k == key;
    }
    if (!found) {
      fail_at(path, "unknown key \"" + printable(key) + "\"");
    }
  }
}

// The order of reading matters: the kind decides the limits on receivers, words and alignment, and
// the receiver count is needed for the addresses. "after" is only accepted as a key here;
// read_after resolves it once all transfers are known, since it may point forward.
TransferSpec read_transfer(const ordered_json& object, const std::string& path) {
  if (!object.is_object()) {
    fail_at(path, "expected an object, found " + type_name(object));
  }
  reject_unknown_keys(object,
                      {"kind", "name", "source", "receivers", "words", "source_address",
                       "receiver_address", "not_before", "after"},
                      path);
  TransferSpec t;
  const auto& kind = require(object, "kind", path);
  const std::string kind_path = path + ".kind";
  if (!kind.is_string()) {
    fail_at(kind_path, "expected one of \"multicast\", \"paired\", \"point_to_point\", found " +
                           type_name(kind));
  }
  const auto& kind_text = kind.get_ref<const std::string&>();
  if (kind_text == "multicast") {
    t.kind = TransferKind::Multicast;
  } else if (kind_text == "paired") {
    t.kind = TransferKind::Paired;
  } else if (kind_text == "point_to_point") {
    t.kind = TransferKind::PointToPoint;
  } else {
    fail_at(kind_path, "unknown kind \"" + printable(kind_text) +
                           "\" (expected \"multicast\", \"paired\" or \"point_to_point\")");
  }
  if (auto it = object.find("name"); it != object.end()) {
    if (!it->is_string()) {
      fail_at(path + ".name", "expected a string, found " + type_name(*it));
    }
    t.name = it->get<std::string>();
  }
  t.source = read_tile(require(object, "source", path), path + ".source");
  const auto& receivers = require(object, "receivers", path);
  if (!receivers.is_array()) {
    fail_at(path + ".receivers", "expected a list of tiles, found " + type_name(receivers));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    t.receivers.push_back(read_tile(receivers[i], path + ".receivers[" + std::to_string(i) + "]"));
  }
  // Also catches an empty list for this kind; for the other kinds receiver_problem reports it.
  if (t.kind == TransferKind::PointToPoint && t.receivers.size() != 1) {
    fail_at(path + ".receivers", "a point_to_point transfer takes exactly one receiver, found " +
                                     std::to_string(t.receivers.size()));
  }
  // The index in the result, when there is one, extends the path to the single bad entry, as in
  // "transfers[0].receivers[2]".
  if (auto problem = receiver_problem(
          t.kind, t.source, std::vector<std::uint32_t>(t.receivers.begin(), t.receivers.end()))) {
    fail_at(path + ".receivers" +
                (problem->index ? "[" + std::to_string(*problem->index) + "]" : std::string()),
            problem->reason);
  }
  t.words = read_number(require(object, "words", path), path + ".words", UINT32_MAX);
  // Paired transfers have their own minimum; for the other kinds the least is one word, so 0 is
  // refused for them.
  const std::uint32_t minimum = t.kind == TransferKind::Paired ? PAIRED_MINIMUM_WORDS : 1;
  if (t.words < minimum || t.words > MAXIMUM_WORDS) {
    fail_at(path + ".words", std::to_string(t.words) + " is outside " + std::to_string(minimum) +
                                 ".." + std::to_string(MAXIMUM_WORDS) +
                                 (t.kind == TransferKind::Paired ? " (paired items)" : ""));
  }
  const bool paired = t.kind == TransferKind::Paired;
  t.source_address = read_address(
      require(object, "source_address", path), path + ".source_address", paired ? 8 : 4,
      paired ? "a paired source sends 8-byte items" : "the source sends 4-byte words");
  const auto& address = require(object, "receiver_address", path);
  const std::string address_path = path + ".receiver_address";
  // Either form leaves receiver_addresses parallel to receivers: a list must match it in length,
  // and a single address is repeated, so "0x60000" with three receivers is stored three times.
  if (address.is_array()) {
    if (address.size() != t.receivers.size()) {
      fail_at(address_path, "expected one address per receiver (" +
                                std::to_string(t.receivers.size()) + "), found " +
                                std::to_string(address.size()));
    }
    for (std::size_t i = 0; i < address.size(); ++i) {
      t.receiver_addresses.push_back(read_address(address[i],
                                                  address_path + "[" + std::to_string(i) + "]", 4,
                                                  "the receive pointer counts 4-byte words"));
    }
  } else {
    t.receiver_addresses.assign(
        t.receivers.size(),
        read_address(address, address_path, 4, "the receive pointer counts 4-byte words"));
  }
  if (auto it = object.find("not_before"); it != object.end()) {
    t.not_before = read_number(*it, path + ".not_before", UINT32_MAX);
  }
  return t;
}

// Resolves every transfer's "after": a list of transfer names or indices, each naming exactly one
// other transfer of the phase.
void read_after(const ordered_json& transfers, PhaseSpec& phase) {
  // Keeps all the indices that carry a name, so that a name used twice can be told from a unique
  // one.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  bool named = false;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    auto it = transfers[i].find("after");
    if (it == transfers[i].end()) {
      continue;
    }
    const std::string path = "transfers[" + std::to_string(i) + "].after";
    if (!it->is_array()) {
      fail_at(path, "expected a list of transfer names or indices, found " + type_name(*it));
    }
    // Built once, at the first "after" found; a phase without any skips the work.
    if (!named) {
      named = true;
      for (std::size_t k = 0; k < phase.transfers.size(); ++k) {
        if (phase.transfers[k].name) {
          by_name[*phase.transfers[k].name].push_back(k);
        }
      }
    }
    for (std::size_t j = 0; j < it->size(); ++j) {
      const ordered_json& entry = (*it)[j];
      const std::string entry_path = path + "[" + std::to_string(j) + "]";
      std::size_t target = 0;
      if (entry.is_string()) {
        const auto& name = entry.get_ref<const std::string&>();
        auto found = by_name.find(name);
        if (found == by_name.end()) {
          fail_at(entry_path, "no transfer is named \"" + printable(name) + "\"");
        }
        // Shared names are accepted in themselves; only a reference by such a name is refused,
        // because it could mean more than one transfer.
        if (found->second.size() > 1) {
          fail_at(entry_path, std::to_string(found->second.size()) + " transfers are named \"" +
                                  printable(name) + "\" (give its index)");
        }
        target = found->second.front();
      } else {
        // Only entries that are not strings come here, so "0x1" is looked up as a name and is not
        // read as a hex index.
        target = read_number(entry, entry_path, UINT32_MAX);
        // The phase holds at least the transfer being read, so size() - 1 in the message cannot
        // wrap below zero.
        if (target >= phase.transfers.size()) {
          fail_at(entry_path, std::to_string(target) + " is not a transfer index (0.." +
                                  std::to_string(phase.transfers.size() - 1) + ")");
        }
      }
      if (target == i) {
        fail_at(entry_path, "a transfer cannot forward its own data");
      }
      std::vector<std::size_t>& after = phase.transfers[i].after;
      // Compares resolved indices, so the same transfer given once by name and once by index is
      // caught too.
      if (std::find(after.begin(), after.end(), target) != after.end()) {
        fail_at(entry_path, "transfers[" + std::to_string(target) + "] is named twice");
      }
      after.push_back(target);
    }
  }
}

// Follows the parser's events to refuse a key given twice in one object, which the parser
// would otherwise resolve silently by keeping the last value.
class DuplicateKeyGuard {
 public:
  // Keeps one frame per open object or array: start events push, end events pop. Must see the
  // events in the parser's order and from the beginning, since key events rely on the frame of
  // their object being on top.
  void see(nlohmann::json::parse_event_t event, const ordered_json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // Counts the new container as an element of its parent, so it must run before the push
        // makes the container itself the top frame.
        next_element();
        frames_.push_back({event == Event::object_start, {}, {}, -1});
        break;
      case Event::object_end:
      case Event::array_end:
        frames_.pop_back();
        break;
      case Event::key: {
        Frame& frame = frames_.back();
        // Stored before the check because path() later needs the key under which a nested
        // container was opened.
        frame.key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.key).second) {
          // Leaves through the parser, which stops there; parse_phase catches it.
          throw SpecError{path() + ": duplicate key \"" + printable(frame.key) + "\""};
        }
        break;
      }
      case Event::value:
        next_element();
        break;
    }
  }

 private:
  struct Frame {
    bool object = false;
    // The keys seen so far in this object; stays empty for an array.
    std::set<std::string> keys;
    // The latest key, under which the current value is being read.
    std::string key;
    // Position of the current array element; starts at -1 so that the first element makes it 0.
    long index = -1;
  };

  void next_element() {
    // Does nothing at the top level or inside an object, where keys and not positions name the
    // values.
    if (!frames_.empty() && !frames_.back().object) {
      ++frames_.back().index;
    }
  }

  // The JSON path of the innermost open object, as the other messages write paths.
  std::string path() const {
    std::string out;
    // Leaves out the last frame, whose key is the duplicate itself. For "kind" given twice in the
    // second transfer, the frames are the top object at "transfers", the array at 1 and the
    // transfer, which gives "transfers[1]".
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      out += f.object ? (out.empty() ? "" : ".") + printable(f.key)
                      : "[" + std::to_string(f.index) + "]";
    }
    return out.empty() ? "(top level)" : out;
  }

  std::vector<Frame> frames_;
};

// Line and column (both from 1) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  // Clamped so that an error position past the end of the text cannot make the loop read beyond
  // it. Columns count bytes, so a two-byte character advances the column by two.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

}  // namespace

// Returns the first problem found, or nullopt when the receivers are acceptable. The index is set
// when one receiver is to blame and left out when the fault lies with the list as a whole or the
// source. It takes 32-bit tiles so that numbers can be checked before they are narrowed.
std::optional<ReceiverProblem> receiver_problem(TransferKind kind, std::uint32_t source,
                                                const std::vector<std::uint32_t>& receivers) {
  if (receivers.empty()) {
    return ReceiverProblem{std::nullopt, "no receivers"};
  }
  if (kind == TransferKind::PointToPoint && receivers.size() != 1) {
    return ReceiverProblem{std::nullopt,
                           "a point-to-point transfer takes exactly one receiver, found " +
                               std::to_string(receivers.size())};
  }
  const std::string board =
      " is outside the kelvo board (0.." + std::to_string(KELVO_TILES - 1) + ")";
  if (source >= KELVO_TILES) {
    return ReceiverProblem{std::nullopt, "the source tile " + std::to_string(source) + board};
  }
  // Maps each tile to its place in the list. It gives the earlier index for a duplicate and
  // afterwards serves as the set of receivers for the pair check.
  std::map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t r = receivers[i];
    if (r >= KELVO_TILES) {
      return ReceiverProblem{i, "tile " + std::to_string(r) + board};
    }
    if (r == source) {
      return ReceiverProblem{i, "tile " + std::to_string(r) + " is the source"};
    }
    if (auto [it, fresh] = seen.emplace(r, i); !fresh) {
      return ReceiverProblem{i, "tile " + std::to_string(r) + " is given twice (also receivers[" +
                                    std::to_string(it->second) + "])"};
    }
  }
  // A second pass, because a pair tile may come later in the list than its partner: `seen` must be
  // complete first. The range checks above also have to come before the narrowing casts below.
  if (kind == TransferKind::Paired) {
    const Topology kelvo = Topology::kelvo();
    const auto source_pair = kelvo.paired_logical(static_cast<std::uint16_t>(source));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const auto r = static_cast<std::uint16_t>(receivers[i]);
      const auto pair = kelvo.paired_logical(r);
      if (source_pair && *source_pair == r) {
        return ReceiverProblem{i, "tile " + std::to_string(r) +
                                      " is the source's pair tile (reserved while it sends)"};
      }
      // A receiver for which paired_logical gives no tile passes this check.
      if (pair && !seen.contains(*pair)) {
        return ReceiverProblem{i, "tile " + std::to_string(r) + " comes without its pair tile " +
                                      std::to_string(*pair) +
                                      " (paired receivers are whole pairs)"};
      }
    }
  }
  return std::nullopt;
}

std::string_view to_string(TransferKind kind) {
  switch (kind) {
    case TransferKind::Multicast:
      return "multicast";
    case TransferKind::Paired:
      return "paired";
    case TransferKind::PointToPoint:
      return "point_to_point";
  }
  // Reached only for a value that is none of the enumerators.
  return "multicast";
}

// Works in two stages: the text is parsed into a document while the guard watches for duplicate
// keys, then the document is checked and turned into a PhaseSpec. The first error ends the work,
// and both stages return it as text that starts with `file`.
std::expected<PhaseSpec, std::string> parse_phase(std::string_view text, std::string_view file) {
  const std::string where(file);
  ordered_json document;
  try {
    DuplicateKeyGuard guard;
    document = ordered_json::parse(
        text.begin(), text.end(),
        [&guard](int, nlohmann::json::parse_event_t event, ordered_json& parsed) {
          // The guard only watches; returning true tells the parser to keep every value.
          guard.see(event, parsed);
          return true;
        });
  } catch (const nlohmann::json::parse_error& e) {
    // The parser reports the byte after the offending token; point at the last byte read.
    const std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    const auto [line, column] = line_column(text, offset);
    std::string what = e.what();
    // Drops the library's own prefix, which repeats a position already given by line and column.
    if (auto colon = what.find("syntax error "); colon != std::string::npos) {
      what = what.substr(colon);
    }
    return std::unexpected(where + ":" + std::to_string(line) + ":" + std::to_string(column) +
                           ": " + printable(what));
  } catch (const SpecError& e) {
    // In this stage the exception can only come from the guard, about a duplicate key.
    return std::unexpected(where + ": " + e.message);
  } catch (const nlohmann::json::exception& e) {
    // The parser reports a number too large for any JSON number type this way.
    std::string what = e.what();
    // Cuts off the bracketed exception id that the library puts before its text.
    if (auto bracket = what.find("] "); bracket != std::string::npos) {
      what = what.substr(bracket + 2);
    }
    return std::unexpected(where + ": " + printable(what));
  }
  try {
    if (!document.is_object()) {
      fail_at("(top level)",
              "expected an object with \"board\" and \"transfers\", found " + type_name(document));
    }
    reject_unknown_keys(document, {"board", "transfers"}, "(top level)");
    PhaseSpec phase;
    const auto& board = require(document, "board", "(top level)");
    if (!board.is_string() || board.get_ref<const std::string&>() != "kelvo") {
      fail_at("board", "expected \"kelvo\", the only supported board, found " +
                           (board.is_string() ? "\"" + printable(board.get<std::string>()) + "\""
                                              : type_name(board)));
    }
    const auto& transfers = require(document, "transfers", "(top level)");
    if (!transfers.is_array()) {
      fail_at("transfers", "expected a list of transfers, found " + type_name(transfers));
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      phase.transfers.push_back(
          read_transfer(transfers[i], "transfers[" + std::to_string(i) + "]"));
    }
    // Runs after the loop so that names and indices of later transfers resolve too. It relies on
    // phase.transfers having the same order and length as the JSON list.
    read_after(transfers, phase);
    return phase;
  } catch (const SpecError& e) {
    return std::unexpected(where + ": " + e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(where + ": " + printable(e.what()));
  }
}

// The output is in the form parse_phase reads, and phase_digest hashes it, so a change to key
// order, spacing or number format here changes the digests of existing phases.
std::string write_phase(const PhaseSpec& phase) {
  // Written by hand so that every transfer takes one line: large phases stay readable and diffable.
  std::string out = "{\n  \"board\": \"" + phase.board + "\",\n  \"transfers\": [";
  for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
    const TransferSpec& t = phase.transfers[i];
    out += i == 0 ? "\n    " : ",\n    ";
    // ordered_json keeps keys in the order they are set, which fixes their order in the line.
    ordered_json line;
    line["kind"] = std::string(to_string(t.kind));
    if (t.name) {
      line["name"] = *t.name;
    }
    line["source"] = t.source;
    line["receivers"] = t.receivers;
    line["words"] = t.words;
    line["source_address"] = hex(t.source_address);
    // Equal addresses shrink to the single form, which read_transfer expands again. An empty list
    // starts as false, so front() is not called on it and an empty array is written.
    bool same = !t.receiver_addresses.empty();
    for (auto a : t.receiver_addresses) {
      same = same && a == t.receiver_addresses.front();
    }
    if (same) {
      line["receiver_address"] = hex(t.receiver_addresses.front());
    } else {
      auto list = ordered_json::array();
      for (auto a : t.receiver_addresses) {
        list.push_back(hex(a));
      }
      line["receiver_address"] = list;
    }
    // Zero is left out, as are a missing name and an empty "after".
    if (t.not_before != 0) {
      line["not_before"] = t.not_before;
    }
    if (!t.after.empty()) {
      // By name where the name picks out one transfer, by index otherwise.
      auto list = ordered_json::array();
      for (std::size_t a : t.after) {
        // Every index in `after` must be within the phase; read_after guarantees this for parsed
        // phases, and code that fills a PhaseSpec itself has to do the same.
        const auto& target = phase.transfers[a].name;
        // Mirrors read_after, which refuses a name carried by more than one transfer. Writing the
        // index in that case keeps the output readable by parse_phase.
        const bool unique =
            target && std::count_if(phase.transfers.begin(), phase.transfers.end(),
                                    [&](const TransferSpec& o) { return o.name == target; }) == 1;
        if (unique) {
          list.push_back(*target);
        } else {
          list.push_back(a);
        }
      }
      line["after"] = list;
    }
    out += line.dump();
  }
  // With no transfers the bracket closes on the same line, giving "transfers": [].
  out += phase.transfers.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

// FNV-1a over the text of write_phase, not over the input file: spacing, key order and decimal or
// hex addresses in the file make no difference, while a changed name or transfer order alters the
// hashed text.
std::string phase_digest(const PhaseSpec& phase) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : write_phase(phase)) {
    // The XOR comes before the multiplication, as FNV-1a requires, and the product wraps modulo
    // 2^64. The cast keeps a signed char from spreading its sign bit over the upper bytes.
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  }
  char text[32];
  // Padded to 16 digits, so the text is always 24 characters long.
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// An index past the end is allowed and gives the bare form, such as "transfers[7]".
std::string transfer_path(const PhaseSpec& phase, std::size_t index) {
  std::string path = "transfers[" + std::to_string(index) + "]";
  if (index < phase.transfers.size() && phase.transfers[index].name) {
    path += " (" + printable(*phase.transfers[index].name) + ")";
  }
  return path;
}

// Transfers keep their order and none is skipped, because the `after` entries are indices into
// this same list.
std::vector<Transfer> to_transfers(const PhaseSpec& phase) {
  std::vector<Transfer> out;
  out.reserve(phase.transfers.size());
  for (const TransferSpec& t : phase.transfers) {
    Transfer transfer;
    // Two enums share the name TransferKind: the cases use the one of this namespace, and the
    // assignments spell out the library's. A new kind needs a case here, or the transfer keeps the
    // library's default.
    switch (t.kind) {
      case TransferKind::Multicast:
        transfer.kind = vantor::exchange::TransferKind::Multicast;
        break;
      case TransferKind::Paired:
        transfer.kind = vantor::exchange::TransferKind::Paired;
        break;
      case TransferKind::PointToPoint:
        transfer.kind = vantor::exchange::TransferKind::PointToPoint;
        break;
    }
    transfer.source = t.source;
    transfer.receivers = t.receivers;
    transfer.words = t.words;
    transfer.source_address = t.source_address;
    transfer.receiver_addresses = t.receiver_addresses;
    transfer.not_before = t.not_before;
    transfer.name = t.name;
    transfer.after = t.after;
    out.push_back(std::move(transfer));
  }
  return out;
}

}  // namespace vantor::exchange::cli
