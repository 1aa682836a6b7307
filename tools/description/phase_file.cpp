// Reading and writing phase descriptions, with errors that name the JSON path of the bad value.
#include "phase_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vantor/exchange.hpp>

namespace vantor::exchange::description {

namespace {

using nlohmann::ordered_json;

// A failure while reading the description; the message already carries the path.
struct SpecError {
  std::string message;
};

std::string type_name(const ordered_json& value);

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence that starts `text` at `i`, or 0 when the bytes
// there are not one (a stray continuation byte, a sequence cut short, an overlong form or a
// surrogate).
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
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
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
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
  if (value.is_number_integer()) {
    return "an integer";
  }
  if (value.is_number() || value.is_binary()) {
    return "a number";
  }
  const std::string name = value.type_name();
  return (name == "array" || name == "object" ? "an " : "a ") + name;
}

// The JSON path of a value of transfer `transfer` (`transfers[3].receivers[1]`), written out
// only when a message needs it: reading a large phase builds no strings for its paths.
struct Path {
  std::size_t transfer = 0;
  std::string_view field;  // empty for the transfer itself
  std::optional<std::size_t> index;

  Path at(std::size_t i) const { return {transfer, field, i}; }
  std::string text() const {
    std::string out = "transfers[" + std::to_string(transfer) + "]";
    if (!field.empty()) {
      out += ".";
      out += field;
    }
    if (index) {
      out += "[" + std::to_string(*index) + "]";
    }
    return out;
  }
};

[[noreturn]] void fail_at(const std::string& path, const std::string& what) {
  throw SpecError{path + ": " + what};
}

[[noreturn]] void fail_at(const Path& path, const std::string& what) {
  fail_at(path.text(), what);
}

// A number literal of the file that is not an integer (`64.0`, `1e2`, `1.5`): the reader keeps
// it as binary data holding the literal's text, so that a message can quote it as written.
ordered_json non_integer_literal(const std::string& text) {
  return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A number: a JSON integer or a string "0x..." in hex; at most `maximum`.
std::uint32_t read_number(const ordered_json& value, const Path& path, std::uint64_t maximum) {
  std::uint64_t number = 0;
  std::string shown;  // the number as the file writes it, for a range error
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    fail_at(path, std::to_string(value.get<std::int64_t>()) +
                      " is negative (expected a non-negative integer or a hex string)");
  } else if (value.is_number_float()) {
    // Integers beyond 64 bits arrive as floating-point numbers.
    const double d = value.get<double>();
    if (d >= 0 && std::floor(d) == d) {
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%.0f", d);
      fail_at(path,
              std::string(buffer) + " is out of range (at most " + std::to_string(maximum) + ")");
    }
    fail_at(path, value.dump() +
                      " is not a whole non-negative number (expected an integer or a "
                      "hex string)");
  } else if (value.is_binary()) {
    // A literal with a fraction or an exponent: an integer is written without either, even
    // when the value is whole.
    const auto& bytes = value.get_binary();
    const std::string literal(bytes.begin(), bytes.end());
    double d = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (std::isfinite(d) && std::floor(d) == d) {
      const bool small = d >= 0 && d <= 9007199254740992.0;  // exactly representable
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.0f", d);
      fail_at(path, printable(literal) + " is not an integer (expected an integer" +
                        (small ? std::string(" such as ") + buffer : std::string()) +
                        " or a hex string)");
    }
    fail_at(path, printable(literal) +
                      " is not a whole non-negative number (expected an integer or a "
                      "hex string)");
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string_view digits(text);
    if (!(digits.starts_with("0x") || digits.starts_with("0X")) || digits.size() == 2) {
      fail_at(path, "expected a hex string such as \"0x50000\", found \"" + printable(text) + "\"");
    }
    digits.remove_prefix(2);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    if (end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      fail_at(path, "expected a hex string such as \"0x50000\", found \"" + printable(text) + "\"");
    }
    if (ec == std::errc::result_out_of_range) {
      fail_at(path, "\"" + printable(text) + "\" is out of range (at most " +
                        std::to_string(maximum) + ")");
    }
    shown = "\"" + printable(text) + "\"";
  } else if (value.is_null()) {
    fail_at(path, "expected a non-negative integer or a hex string, found null");
  } else {
    fail_at(path, "expected a non-negative integer or a hex string, found " + type_name(value));
  }
  if (number > maximum) {
    fail_at(path, (shown.empty() ? std::to_string(number) : shown) + " is out of range (at most " +
                      std::to_string(maximum) + ")");
  }
  return static_cast<std::uint32_t>(number);
}

std::string hex(std::uint32_t value);

// An address that the plans store in `unit`-byte items.
std::uint32_t read_address(const ordered_json& value, const Path& path, std::uint32_t unit,
                           const char* what) {
  const std::uint32_t address = read_number(value, path, UINT32_MAX);
  if (address % unit != 0) {
    fail_at(path,
            hex(address) + " is not a multiple of " + std::to_string(unit) + " (" + what + ")");
  }
  return address;
}

std::uint16_t read_tile(const ordered_json& value, const Path& path) {
  const std::uint32_t tile = read_number(value, path, UINT32_MAX);
  if (tile >= KELVO_TILE_COUNT) {
    fail_at(path, "tile " + std::to_string(tile) + " is outside the kelvo board (0.." +
                      std::to_string(KELVO_TILE_COUNT - 1) + ")");
  }
  return static_cast<std::uint16_t>(tile);
}

template <class P>
const ordered_json& require(const ordered_json& object, const char* key, const P& path) {
  auto it = object.find(key);
  if (it == object.end()) {
    fail_at(path, std::string("missing key \"") + key + "\"");
  }
  return *it;
}

template <class P>
void reject_unknown_keys(const ordered_json& object, std::initializer_list<std::string_view> known,
                         const P& path) {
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

template <class Tile>
std::optional<ReceiverProblem> find_receiver_problem(TransferKind kind, std::uint32_t source,
                                                     std::span<const Tile> receivers);

Transfer read_transfer(const ordered_json& object, std::size_t index) {
  const Path path{index, {}, {}};
  if (!object.is_object()) {
    fail_at(path, "expected an object, found " + type_name(object));
  }
  reject_unknown_keys(object,
                      {"kind", "name", "source", "receivers", "words", "source_address",
                       "receiver_address", "not_before", "after"},
                      path);
  Transfer t;
  const auto& kind = require(object, "kind", path);
  const Path kind_path{index, "kind", {}};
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
      fail_at(Path{index, "name", {}}, "expected a string, found " + type_name(*it));
    }
    t.name = it->get<std::string>();
    if (t.name->empty()) {
      fail_at(Path{index, "name", {}}, "empty (leave the key out for a transfer without a name)");
    }
  }
  t.source = read_tile(require(object, "source", path), Path{index, "source", {}});
  const auto& receivers = require(object, "receivers", path);
  const Path receivers_path{index, "receivers", {}};
  if (!receivers.is_array()) {
    fail_at(receivers_path, "expected a list of tiles, found " + type_name(receivers));
  }
  t.receivers.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    t.receivers.push_back(read_tile(receivers[i], receivers_path.at(i)));
  }
  if (t.kind == TransferKind::PointToPoint && t.receivers.size() != 1) {
    fail_at(receivers_path, "a point_to_point transfer takes exactly one receiver, found " +
                                std::to_string(t.receivers.size()));
  }
  if (auto problem =
          find_receiver_problem(t.kind, t.source, std::span<const std::uint16_t>(t.receivers))) {
    fail_at(problem->index ? receivers_path.at(*problem->index) : receivers_path, problem->reason);
  }
  const Path words_path{index, "words", {}};
  t.words = read_number(require(object, "words", path), words_path, UINT32_MAX);
  const std::uint32_t minimum = t.kind == TransferKind::Paired ? PAIRED_MINIMUM_WORDS : 1;
  if (t.words < minimum || t.words > MAX_TRANSFER_WORDS) {
    fail_at(words_path, std::to_string(t.words) + " is outside " + std::to_string(minimum) + ".." +
                            std::to_string(MAX_TRANSFER_WORDS) +
                            (t.kind == TransferKind::Paired ? " (paired items)" : ""));
  }
  const bool paired = t.kind == TransferKind::Paired;
  t.source_address = read_address(
      require(object, "source_address", path), Path{index, "source_address", {}}, paired ? 8 : 4,
      paired ? "a paired source sends 8-byte items" : "the source sends 4-byte words");
  const auto& address = require(object, "receiver_address", path);
  const Path address_path{index, "receiver_address", {}};
  if (address.is_array()) {
    if (address.size() != t.receivers.size()) {
      fail_at(address_path, "expected one address per receiver (" +
                                std::to_string(t.receivers.size()) + "), found " +
                                std::to_string(address.size()));
    }
    t.receiver_addresses.reserve(address.size());
    for (std::size_t i = 0; i < address.size(); ++i) {
      t.receiver_addresses.push_back(read_address(address[i], address_path.at(i), 4,
                                                  "the receive pointer counts 4-byte words"));
    }
  } else {
    t.receiver_addresses.assign(
        t.receivers.size(),
        read_address(address, address_path, 4, "the receive pointer counts 4-byte words"));
  }
  if (auto it = object.find("not_before"); it != object.end()) {
    t.not_before = read_number(*it, Path{index, "not_before", {}}, UINT32_MAX);
  }
  return t;
}

// Resolves the "after" of the transfers that give one (transfer index, value), once every
// transfer is read: a list of transfer names or indices, each naming exactly one other transfer.
void read_after(const std::vector<std::pair<std::size_t, ordered_json>>& given,
                PhaseDescription& phase) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  bool named = false;
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> lists;
  lists.reserve(given.size());
  for (const auto& [i, value] : given) {
    lists.emplace_back(i, std::vector<std::size_t>());
    const ordered_json* it = &value;
    const std::string path = "transfers[" + std::to_string(i) + "].after";
    if (!it->is_array()) {
      fail_at(path, "expected a list of transfer names or indices, found " + type_name(*it));
    }
    if (!named) {
      named = true;
      for (std::size_t k = 0; k < phase.transfers.size(); ++k) {
        if (const auto name = phase.transfers[k].name) {
          by_name[std::string(*name)].push_back(k);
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
        if (found->second.size() > 1) {
          fail_at(entry_path, std::to_string(found->second.size()) + " transfers are named \"" +
                                  printable(name) + "\" (give its index)");
        }
        target = found->second.front();
      } else {
        target = read_number(entry, Path{i, "after", j}, UINT32_MAX);
        if (target >= phase.transfers.size()) {
          fail_at(entry_path, std::to_string(target) + " is not a transfer index (0.." +
                                  std::to_string(phase.transfers.size() - 1) + ")");
        }
      }
      if (target == i) {
        fail_at(entry_path, "a transfer cannot forward its own data");
      }
      std::vector<std::size_t>& after = lists.back().second;
      if (std::find(after.begin(), after.end(), target) != after.end()) {
        fail_at(entry_path, "transfers[" + std::to_string(target) + "] is named twice");
      }
      after.push_back(target);
    }
  }
  phase.transfers.set_after(lists);
}

// Reads a description from the parser's events in one pass. Each transfer is built as a small
// JSON value, checked and turned into a Transfer as soon as its object closes, so memory
// holds one transfer's JSON at a time. A key given twice in any object is refused at once (the
// parser would otherwise keep the last value); every other problem is kept, the first one, and
// reported only when the whole text has parsed, so that a syntax error anywhere still wins and
// the messages name problems in the same order as a check of the parsed document would: the
// top level's shape, its unknown keys, "board", "transfers", then the first bad transfer.
class PhaseReader {
 public:
  using string_t = std::string;
  using binary_t = ordered_json::binary_t;

  bool null() { return scalar(nullptr, "null"); }
  bool boolean(bool value) { return scalar(value, "a boolean"); }
  bool number_integer(std::int64_t value) { return scalar(value, "an integer"); }
  bool number_unsigned(std::uint64_t value) { return scalar(value, "an integer"); }
  bool number_float(double value, const std::string& literal) {
    // An integer too large for 64 bits also arrives here; only a literal with a fraction or an
    // exponent is not an integer.
    if (literal.find_first_of(".eE") == std::string::npos) {
      return scalar(value, "a number");
    }
    return scalar(non_integer_literal(literal), "a number");
  }
  bool string(std::string& value) { return scalar(std::move(value), "a string"); }
  bool binary(binary_t& value) { return scalar(ordered_json::binary(value), "binary data"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Frame& frame = frames_.back();
    if (frame.dom != nullptr) {
      auto& object = *frame.dom;
      if (frame.many ? frame.many->contains(key) : object.contains(key)) {
        duplicate(key);
      }
      if (object.size() >= kLinearKeys) {
        // No object of a description needs this many keys (a transfer has eight, and of any
        // other object only its type is read): later keys are indexed for the duplicate check
        // and their values skipped, so that a huge object costs no more than its text.
        if (!frame.many) {
          frame.many = std::make_unique<std::unordered_set<std::string>>();
          for (const auto& [k, v] : object.items()) {
            frame.many->insert(k);
          }
        }
        frame.many->insert(key);
        frame.key = std::move(key);
        frame.element = nullptr;
        return true;
      }
      frame.element = &object[key];
    } else {
      if (!frame.keys.insert(key).second) {
        duplicate(key);
      }
      frame.key = std::move(key);
      if (frame.kind == FrameKind::Top && frame.key != "board" && frame.key != "transfers" &&
          !unknown_key_) {
        unknown_key_ = frame.key;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
      syntax_error_ = SyntaxError{syntax->byte, syntax->what()};
    } else {
      syntax_error_ = SyntaxError{std::nullopt, error.what()};
    }
    return false;
  }

  // After a parse that saw no syntax error: the description, or its first problem.
  PhaseDescription finish() {
    if (!top_type_.empty()) {
      fail_at("(top level)",
              "expected an object with \"board\" and \"transfers\", found " + top_type_);
    }
    if (unknown_key_) {
      fail_at("(top level)", "unknown key \"" + printable(*unknown_key_) + "\"");
    }
    if (!board_) {
      fail_at("(top level)", "missing key \"board\"");
    }
    if (!board_->is_string() || board_->get_ref<const std::string&>() != "kelvo") {
      fail_at("board",
              "expected \"kelvo\", the only supported board, found " +
                  (board_->is_string() ? "\"" + printable(board_->get<std::string>()) + "\""
                                       : type_name(*board_)));
    }
    if (!transfers_seen_) {
      fail_at("(top level)", "missing key \"transfers\"");
    }
    if (!transfers_type_.empty()) {
      fail_at("transfers", "expected a list of transfers, found " + transfers_type_);
    }
    if (transfer_error_) {
      throw SpecError{*transfer_error_};
    }
    read_after(after_, phase_);
    // What growth left unused is given back: the records are kept to the end of the run.
    phase_.transfers.shrink_to_fit();
    return std::move(phase_);
  }

  struct SyntaxError {
    std::optional<std::size_t> byte;  // for a syntax error: the byte after the bad token
    std::string what;
  };
  const std::optional<SyntaxError>& syntax_error() const { return syntax_error_; }

 private:
  // Where a value that starts now goes.
  enum class Target {
    Top,        // the document itself
    Board,      // the value of "board", kept whole
    Transfers,  // the value of "transfers"
    Transfer,   // one element of "transfers", built and then read
    Dom,        // a value inside a kept value
    Skip,       // nothing of it is kept (unknown keys, transfers after the first bad one)
  };
  enum class FrameKind { Top, Transfers, Other };

  // An open object or array.
  struct Frame {
    bool object = false;
    FrameKind kind = FrameKind::Other;
    std::size_t index = 0;            // arrays: the number of elements so far
    ordered_json* dom = nullptr;      // the value being built, when it is kept
    ordered_json* element = nullptr;  // objects being built: the value of the latest key kept
    std::string key;                  // the latest key, where `dom` does not keep it
    std::set<std::string> keys;       // objects not being built: every key so far
    // Objects being built, once they reach kLinearKeys keys: every key so far.
    std::unique_ptr<std::unordered_set<std::string>> many;
  };

  // Objects being built keep the values of this many keys; further keys are only indexed.
  static constexpr std::size_t kLinearKeys = 16;

  Target target() const {
    if (frames_.empty()) {
      return Target::Top;
    }
    const Frame& parent = frames_.back();
    if (parent.dom != nullptr) {
      return parent.object && parent.element == nullptr ? Target::Skip : Target::Dom;
    }
    if (parent.kind == FrameKind::Top) {
      return parent.key == "board"       ? Target::Board
             : parent.key == "transfers" ? Target::Transfers
                                         : Target::Skip;
    }
    if (parent.kind == FrameKind::Transfers) {
      return transfer_error_ ? Target::Skip : Target::Transfer;
    }
    return Target::Skip;
  }

  // Where a new kept value is stored (a fresh slot in the parent, or the reader's own).
  ordered_json* slot(Target where) {
    switch (where) {
      case Target::Board:
        board_.emplace();
        return &*board_;
      case Target::Transfer:
        element_ = ordered_json();
        return &element_;
      case Target::Dom: {
        Frame& parent = frames_.back();
        if (parent.object) {
          return parent.element;
        }
        parent.dom->push_back(nullptr);
        return &parent.dom->back();
      }
      default:
        return nullptr;
    }
  }

  void count_element() {
    if (!frames_.empty() && !frames_.back().object) {
      ++frames_.back().index;
    }
  }

  template <class Value>
  bool scalar(Value&& value, const char* type) {
    const Target where = target();
    if (where == Target::Top) {
      top_type_ = type;
    } else if (where == Target::Transfers) {
      transfers_seen_ = true;
      transfers_type_ = type;
    } else if (ordered_json* destination = slot(where)) {
      *destination = ordered_json(std::forward<Value>(value));
      if (where == Target::Transfer) {
        read(frames_.back().index);
      }
    }
    count_element();
    return true;
  }

  bool open(bool object) {
    const Target where = target();
    Frame frame;
    frame.object = object;
    if (where == Target::Top) {
      if (object) {
        frame.kind = FrameKind::Top;
      } else {
        top_type_ = "an array";
      }
    } else if (where == Target::Transfers) {
      transfers_seen_ = true;
      if (object) {
        transfers_type_ = "an object";
      } else {
        frame.kind = FrameKind::Transfers;
      }
    } else if (ordered_json* destination = slot(where)) {
      *destination = object ? ordered_json::object() : ordered_json::array();
      frame.dom = destination;
    }
    count_element();
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    frames_.pop_back();
    // A transfer is complete when the object (or array) that is its value closes.
    if (!frames_.empty() && frames_.back().kind == FrameKind::Transfers && !transfer_error_) {
      read(frames_.back().index - 1);
    }
    return true;
  }

  // Checks the transfer just built; the first problem is kept and later transfers are skipped.
  void read(std::size_t index) {
    try {
      phase_.transfers.push_back(read_transfer(element_, index));
      if (auto it = element_.find("after"); it != element_.end()) {
        after_.emplace_back(index, std::move(*it));
      }
    } catch (const SpecError& e) {
      transfer_error_ = e.message;
      phase_.transfers = {};
    }
    element_ = ordered_json();
  }

  [[noreturn]] void duplicate(const std::string& key) const {
    // The path of the object holding the key, written like every other message's paths.
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.object) {
        const bool kept = f.dom != nullptr && f.element != nullptr;
        out += (out.empty() ? "" : ".") + printable(kept ? last_key(*f.dom) : f.key);
      } else {
        out += "[" + std::to_string(f.index - 1) + "]";
      }
    }
    throw SpecError{(out.empty() ? std::string("(top level)") : out) + ": duplicate key \"" +
                    printable(key) + "\""};
  }

  static const std::string& last_key(const ordered_json& object) {
    return object.get_ref<const ordered_json::object_t&>().back().first;
  }

  std::vector<Frame> frames_;
  ordered_json element_;
  std::optional<ordered_json> board_;
  bool transfers_seen_ = false;
  std::string top_type_;        // the document's type when it is not an object
  std::string transfers_type_;  // the type of "transfers" when it is not a list
  std::optional<std::string> unknown_key_;
  std::optional<std::string> transfer_error_;
  std::optional<SyntaxError> syntax_error_;
  PhaseDescription phase_;
  std::vector<std::pair<std::size_t, ordered_json>> after_;  // "after" of each transfer giving one
};

// Line and column (both from 1) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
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

namespace {

// The kelvo board, built once: its tables are needed for every paired transfer.
const Topology& kelvo_board() {
  static const Topology board = Topology::kelvo();
  return board;
}

template <class Tile>
std::optional<ReceiverProblem> find_receiver_problem(TransferKind kind, std::uint32_t source,
                                                     std::span<const Tile> receivers) {
  if (receivers.empty()) {
    return ReceiverProblem{std::nullopt, "no receivers"};
  }
  if (kind == TransferKind::PointToPoint && receivers.size() != 1) {
    return ReceiverProblem{std::nullopt,
                           "a point-to-point transfer takes exactly one receiver, found " +
                               std::to_string(receivers.size())};
  }
  const auto outside = [] {
    return " is outside the kelvo board (0.." + std::to_string(KELVO_TILE_COUNT - 1) + ")";
  };
  if (source >= KELVO_TILE_COUNT) {
    return ReceiverProblem{std::nullopt, "the source tile " + std::to_string(source) + outside()};
  }
  // The first index of every tile seen so far: a scan for short lists, a table for long ones.
  std::vector<std::int32_t> first;
  const bool table = receivers.size() > 32;
  if (table) {
    first.assign(KELVO_TILE_COUNT, -1);
  }
  const auto earlier = [&](std::uint32_t tile, std::size_t before) -> std::optional<std::size_t> {
    if (table) {
      const std::int32_t at = first[tile];
      return at >= 0 && static_cast<std::size_t>(at) < before
                 ? std::optional<std::size_t>(static_cast<std::size_t>(at))
                 : std::nullopt;
    }
    for (std::size_t k = 0; k < before; ++k) {
      if (receivers[k] == tile) {
        return k;
      }
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t r = receivers[i];
    if (r >= KELVO_TILE_COUNT) {
      return ReceiverProblem{i, "tile " + std::to_string(r) + outside()};
    }
    if (r == source) {
      return ReceiverProblem{i, "tile " + std::to_string(r) + " is the source"};
    }
    if (auto also = earlier(r, i)) {
      return ReceiverProblem{i, "tile " + std::to_string(r) + " is given twice (also receivers[" +
                                    std::to_string(*also) + "])"};
    }
    if (table) {
      first[r] = static_cast<std::int32_t>(i);
    }
  }
  if (kind == TransferKind::Paired) {
    const Topology& kelvo = kelvo_board();
    const auto source_pair = kelvo.paired_logical(static_cast<std::uint16_t>(source));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const auto r = static_cast<std::uint16_t>(receivers[i]);
      const auto pair = kelvo.paired_logical(r);
      if (source_pair && *source_pair == r) {
        return ReceiverProblem{i, "tile " + std::to_string(r) +
                                      " is the source's pair tile (reserved while it sends)"};
      }
      if (pair && !earlier(*pair, receivers.size())) {
        return ReceiverProblem{i, "tile " + std::to_string(r) + " comes without its pair tile " +
                                      std::to_string(*pair) +
                                      " (paired receivers are whole pairs)"};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReceiverProblem> receiver_problem(TransferKind kind, std::uint32_t source,
                                                const std::vector<std::uint32_t>& receivers) {
  return find_receiver_problem(kind, source, std::span<const std::uint32_t>(receivers));
}

std::expected<PhaseDescription, std::string> parse_phase(std::string_view text,
                                                         std::string_view file) {
  const std::string where(file);
  try {
    PhaseReader reader;
    if (ordered_json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
      return reader.finish();
    }
    const auto& error = *reader.syntax_error();
    std::string what = error.what;
    if (!error.byte) {
      // The parser reports a number too large for any JSON number type this way.
      if (auto bracket = what.find("] "); bracket != std::string::npos) {
        what = what.substr(bracket + 2);
      }
      return std::unexpected(where + ": " + printable(what));
    }
    // The parser reports the byte after the offending token; point at the last byte read.
    const std::size_t offset = *error.byte == 0 ? 0 : *error.byte - 1;
    const auto [line, column] = line_column(text, offset);
    if (auto colon = what.find("syntax error "); colon != std::string::npos) {
      what = what.substr(colon);
    }
    return std::unexpected(where + ":" + std::to_string(line) + ":" + std::to_string(column) +
                           ": " + printable(what));
  } catch (const SpecError& e) {
    return std::unexpected(where + ": " + e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(where + ": " + printable(e.what()));
  }
}

std::string write_phase(const PhaseDescription& phase) {
  // Written by hand so that every transfer takes one line: large phases stay readable and diffable.
  std::string out = "{\n  \"board\": \"" + phase.board + "\",\n  \"transfers\": [";
  std::optional<std::map<std::string_view, std::size_t>> name_counts;
  for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
    const TransferView t = phase.transfers[i];
    out += i == 0 ? "\n    " : ",\n    ";
    ordered_json line;
    line["kind"] = std::string(to_string(t.kind));
    if (t.name) {
      line["name"] = *t.name;
    }
    line["source"] = t.source;
    line["receivers"] = t.receivers;
    line["words"] = t.words;
    line["source_address"] = hex(t.source_address);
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
    if (t.not_before != 0) {
      line["not_before"] = t.not_before;
    }
    if (!t.after.empty()) {
      // By name where the name picks out one transfer, by index otherwise. The names are
      // counted once, at the first `after`, so that many named entries stay linear.
      if (!name_counts) {
        name_counts.emplace();
        for (const TransferView o : phase.transfers) {
          if (o.name) {
            ++(*name_counts)[*o.name];
          }
        }
      }
      auto list = ordered_json::array();
      for (std::size_t a : t.after) {
        const auto target = phase.transfers[a].name;
        const bool unique = target && name_counts->at(*target) == 1;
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
  out += phase.transfers.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::string phase_digest(const PhaseDescription& phase) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : write_phase(phase)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  }
  char text[32];
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string transfer_path(const PhaseDescription& phase, std::size_t index) {
  std::string path = "transfers[" + std::to_string(index) + "]";
  if (index < phase.transfers.size() && phase.transfers[index].name) {
    path += " (" + printable(*phase.transfers[index].name) + ")";
  }
  return path;
}

}  // namespace vantor::exchange::description
