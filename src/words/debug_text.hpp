// Small pieces of the debug forms of every layer: hex words and values, optionals and lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace vantor::exchange::detail {

// `0x0000002a`.
inline std::string hex_word(std::uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", word);
  return text;
}

// `0x2a`: the value in hex without leading zeros.
inline std::string hex_value(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// `Some(4)` or `None`.
inline std::string optional_text(const std::optional<std::uint32_t>& value, bool hex = false) {
  if (!value) {
    return "None";
  }
  return "Some(" + (hex ? hex_word(*value) : std::to_string(*value)) + ")";
}

// `Some(..)` with the debug form of the value (a number, or a record's to_string), or `None`.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) {
    return "None";
  }
  using std::to_string;
  return "Some(" + to_string(*value) + ")";
}

// `[a, b, c]` from the debug forms of the elements.
template <class T, class Format>
std::string list_text(std::span<const T> items, Format format) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : ", ") + format(items[i]);
  }
  return text + "]";
}

}  // namespace vantor::exchange::detail
