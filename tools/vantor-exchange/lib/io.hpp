// Reading inputs and writing outputs of the tool: whole files, stdin, atomic replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::exchange::cli {

// The whole content of `path` ("-" reads standard input); fails with
// "cannot read PATH: reason".
std::expected<std::string, std::string> read_input(const std::string& path);

// Writes `content` to standard output when `path` is empty or "-"; otherwise to a temporary
// file beside `path` that is then renamed over it, so that a failure leaves nothing behind.
// Fails with "cannot write PATH: reason".
std::expected<void, std::string> write_output(const std::string& path, std::string_view content);

// Instruction words from text: hex numbers (with or without 0x) separated by whitespace or
// commas, `#` starts a comment to the end of the line. Fails with "NAME:LINE: message".
std::expected<std::vector<std::uint32_t>, std::string> parse_words(std::string_view text,
                                                                   std::string_view name);

}  // namespace vantor::exchange::cli
