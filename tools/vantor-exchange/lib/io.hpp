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

// Writes `content` to standard output when `path` is empty or "-". Otherwise, as the shell's `>`
// would, but never partly: a symbolic link is followed (the link stays); a FIFO, device or other
// file that is not a regular file is written through directly; a regular file is replaced
// atomically by a complete new file (an unnamed temporary linked into place only on success, so
// that nothing is left behind on failure or on SIGINT/SIGTERM/SIGHUP) that keeps the old file's
// mode (and owner, when the process may set it). A file the user may not open for writing is
// refused, as by the shell (root may write a read-only file there too). A hard-linked file is
// replaced under this name only: its other names keep the old content.
// Fails with "cannot write PATH: reason".
std::expected<void, std::string> write_output(const std::string& path, std::string_view content);

// The words of one program of a word listing, with the input line of each word.
struct WordSection {
  std::string title;  // the `# tile ...` line that opened it (without "# "), or empty
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> lines;
};

// Instruction words from text: hex numbers (with or without 0x) separated by whitespace or
// commas, `#` starts a comment to the end of the line. A line `# tile ...` (as `phase --format
// hex` writes them) starts a new section; words before the first form an untitled one. Fails
// with "NAME:LINE: 'TOKEN' is not a hex word" or "... does not fit in 32 bits".
std::expected<std::vector<WordSection>, std::string> parse_word_sections(std::string_view text,
                                                                         std::string_view name);

// All words of `parse_word_sections`, sections joined.
std::expected<std::vector<std::uint32_t>, std::string> parse_words(std::string_view text,
                                                                   std::string_view name);

}  // namespace vantor::exchange::cli
