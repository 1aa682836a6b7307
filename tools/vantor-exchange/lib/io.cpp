// File and stream handling of the tool.
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vantor::exchange::cli {

// fread returns 0 both at end of file and on an error, so ferror decides after the loop, and what
// was read before an error is dropped. An empty file gives an empty string, not a failure.
std::expected<std::string, std::string> read_input(const std::string& path) {
  const bool standard_input = path == "-";
  std::FILE* file = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  const std::string name = standard_input ? "<stdin>" : path;
  if (file == nullptr) {
    return std::unexpected("cannot read " + name + ": " + std::strerror(errno));
  }
  std::string content;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    content.append(buffer, n);
  }
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  if (!standard_input) {
    std::fclose(file);
  }
  if (failed) {
    return std::unexpected("cannot read " + name + ": " + std::strerror(error));
  }
  return content;
}

std::expected<void, std::string> write_output(const std::string& path, std::string_view content) {
  if (path.empty() || path == "-") {
    // The flush belongs to the check: fwrite may only fill the stdio buffer, and a full disk then
    // shows up at fflush.
    if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        std::fflush(stdout) != 0) {
      return std::unexpected(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return {};
  }
  const std::filesystem::path target(path);
  // The temporary sits beside the target because rename cannot cross file systems: "out/a.hex"
  // gives "out/.a.hex.tmp-XXXXXX". mkstemp overwrites the X's in place, so later uses of the
  // string see the real name.
  std::string temporary =
      (target.has_parent_path() ? target.parent_path() / "" : std::filesystem::path()).string() +
      "." + target.filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
  }
  // Takes the error by value, so close and unlink cannot change the reason that is reported.
  auto failed = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path + ": " + std::strerror(error));
  };
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop resumes at `written`; a call interrupted by
  // a signal is simply repeated.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failed(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file 0600; give it the permissions of an ordinary new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With umask 022 the mode becomes 0644. fsync comes before the rename so that the final name is
  // not given to data still waiting to reach the disk.
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) {
    return failed(errno);
  }
  // Handled apart from `failed`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path + ": " + std::strerror(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path + ": " + std::strerror(error));
  }
  return {};
}

std::expected<std::vector<std::uint32_t>, std::string> parse_words(std::string_view text,
                                                                   std::string_view name) {
  std::vector<std::uint32_t> words;
  std::size_t line = 1;
  std::size_t i = 0;
  auto is_separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (is_separator(c)) {
      ++i;
    } else if (c == '#') {
      // Stops at the newline, which the next pass counts.
      while (i < text.size() && text[i] != '\n') {
        ++i;
      }
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != '\n' && text[end] != '#' &&
             !is_separator(text[end])) {
        ++end;
      }
      std::string_view token = text.substr(i, end - i);
      std::string_view digits = token;
      if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
      }
      std::uint32_t word = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
      // from_chars stops at the first character that is no hex digit, so "12zz" fails the end
      // check; "0x" alone leaves no digits, and "100000000" overflows 32 bits.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
        return std::unexpected(std::string(name) + ":" + std::to_string(line) + ": '" +
                               std::string(token) + "' is not a 32-bit hex word");
      }
      words.push_back(word);
      i = end;
    }
  }
  return words;
}

}  // namespace vantor::exchange::cli
