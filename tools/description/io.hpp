// Reading inputs and writing outputs of the tool: whole files, stdin, atomic replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::exchange::description {

// The whole content of `path` ("-" reads standard input); fails with
// "cannot read PATH: reason".
std::expected<std::string, std::string> read_input(const std::string& path);

// Writes `content` to standard output when `path` is empty or "-". Otherwise, as the shell's `>`
// would, but never partly: a name of one of the process's descriptors (`/dev/stdout`,
// `/dev/fd/N`, `/proc/self/fd/N`, or a link to one) writes to that descriptor as it is (its
// offset and append mode kept); a symbolic link is followed (the link stays); a FIFO, device or
// other file that is not a regular file is written through directly; a regular file is replaced
// atomically by a complete new file (an unnamed temporary linked into place only on success, so
// that nothing is left behind on failure or on SIGINT/SIGTERM/SIGHUP) that keeps the old file's
// mode (and owner, when the process may set it). A file the user may not open for writing is
// refused, as by the shell (root may write a read-only file there too). A hard-linked file is
// replaced under this name only: its other names keep the old content. Once such a file is in
// place, SIGINT, SIGTERM and SIGHUP stay blocked for the rest of the process: the output stands,
// so a signal arriving after it no longer ends the run as stopped. Call it as a command's last
// step. Fails with "cannot write PATH: reason".
std::expected<void, std::string> write_output(const std::string& path, std::string_view content);

// Passes the next piece of an output's text on; fails with the reason a write failed.
using OutputWrite = std::function<std::expected<void, std::string>(std::string_view)>;
// Makes an output's text, passing it on piece by piece; fails with its own message or with the
// first failure of the write it was given.
using OutputProducer = std::function<std::expected<void, std::string>(const OutputWrite&)>;

// As above, with the text made by `produce` as it is written: a regular file is filled piece by
// piece (a large output is never held whole) and replaced only once the producer has succeeded;
// standard output, a descriptor, a FIFO or a device gets the whole text once it is all made.
// Nothing is written on failure. Fails with the producer's message, or as above.
std::expected<void, std::string> write_output(const std::string& path,
                                              const OutputProducer& produce);

// The words of one program of a word listing, with the input line of each word.
struct WordSection {
  std::string title;  // the `# tile ...` line that opened it (without "# "), or empty
  bool data = false;  // opened by `# data: ...`: plain words, not instructions
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> lines;
};

// Instruction words from text: hex numbers (with or without 0x) separated by whitespace or
// commas, `#` starts a comment to the end of the line. A whole-line comment `# tile ...` (as
// `phase --format hex` writes them) or `# program: ...` (plan and host) starts a new program,
// `# data: ...` a section of plain words (host packet words); words before the first form an
// untitled program. A word without `0x` has exactly 8 digits, as every listing writes it, so
// that a digit lost in copying is not read as another word. Fails with
// "NAME:LINE: 'TOKEN' is not a hex word", "... does not fit in 32 bits" or "... has 7 digits".
std::expected<std::vector<WordSection>, std::string> parse_word_sections(std::string_view text,
                                                                         std::string_view name);

// All words of `parse_word_sections`, sections joined.
std::expected<std::vector<std::uint32_t>, std::string> parse_words(std::string_view text,
                                                                   std::string_view name);

}  // namespace vantor::exchange::description
