// A streaming JSON writer for the tool's output documents: appends to one string in time and
// memory linear in the output (no document tree, no parent tracking).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::exchange::description {

// Writes one JSON document. Containers are opened and closed in order; a container opened
// `inline_` keeps its members on one line (`{"word": 0, "cycle": 3}`, `[1, 2]`), others put each
// member on its own line indented by two spaces per level. Misuse (a value without a key in an
// object) is a programming error and is not checked.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object(bool inline_ = false) { open('{', inline_); }
  void end_object() { close('}'); }
  void begin_array(bool inline_ = false) { open('[', inline_); }
  void end_array() { close(']'); }

  // The key of the next member of the current object.
  void key(std::string_view name) {
    separate();
    string_literal(name);
    out_ += ": ";
    after_key_ = true;
  }

  void value(std::uint64_t number) {
    separate();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
  }
  void value(std::int64_t number) {
    separate();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
  }
  void value(std::uint32_t number) { value(std::uint64_t{number}); }
  void value(std::uint16_t number) { value(std::uint64_t{number}); }
  void value(std::uint8_t number) { value(std::uint64_t{number}); }
  void value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
  }
  void value(std::string_view text) {
    separate();
    string_literal(text);
  }
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  // A 32-bit word as the string "0000abcd" (eight hex digits, as listings show words).
  void hex_word(std::uint32_t word) {
    separate();
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[10] = {'"'};
    for (int i = 0; i < 8; ++i) {
      buffer[1 + i] = digits[(word >> (28 - 4 * i)) & 0xf];
    }
    buffer[9] = '"';
    out_.append(buffer, sizeof buffer);
  }
  // An address as the string "0x50000" (no leading zeros), as listings show addresses.
  void hex_address(std::uint64_t address) {
    separate();
    char buffer[24] = {'"', '0', 'x'};
    auto end = std::to_chars(buffer + 3, buffer + sizeof buffer - 1, address, 16).ptr;
    *end++ = '"';
    out_.append(buffer, end);
  }

  // The JSON null, for an absent optional value.
  void null_value() {
    separate();
    out_ += "null";
  }
  // An optional value, or null.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null_value();
    }
  }

  // Convenience: a key and its value.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  struct Level {
    bool inline_ = false;
    bool empty = true;
  };

  void open(char bracket, bool inline_) {
    separate();
    out_ += bracket;
    levels_.push_back({inline_ || (!levels_.empty() && levels_.back().inline_), true});
  }

  void close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.inline_) {
      newline();
    }
    out_ += bracket;
    if (levels_.empty()) {
      out_ += '\n';
    }
  }

  // Before a key or a value: the comma and line break that separate it from the previous one.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (levels_.empty()) {
      return;
    }
    Level& level = levels_.back();
    if (!level.empty) {
      out_ += level.inline_ ? ", " : ",";
    }
    if (!level.inline_) {
      newline();
    }
    level.empty = false;
  }

  void newline() {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }

  void string_literal(std::string_view text) {
    out_ += '"';
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (c == '\n') {
        out_ += "\\n";
      } else if (c == '\t') {
        out_ += "\\t";
      } else if (c == '\r') {
        out_ += "\\r";
      } else if (u < 0x20 || u == 0x7f) {
        static constexpr char digits[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', digits[u >> 4], digits[u & 0xf]};
        out_.append(escaped, sizeof escaped);
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  std::string& out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace vantor::exchange::description
