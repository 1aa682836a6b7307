// File and stream handling of the tool.
#include "io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "phase_file.hpp"

namespace vantor::exchange::description {

namespace {

using Failure = std::expected<void, std::string>;

Failure cannot_write(const std::string& path, const std::string& reason) {
  return std::unexpected("cannot write " + path + ": " + reason);
}

Failure write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// What an output holds: its text given whole, or made piece by piece by a producer.
struct Content {
  std::string_view whole;
  const OutputProducer* produce = nullptr;

  // The whole text: `whole`, or everything produced, gathered into `buffer`; fails with the
  // producer's message.
  std::expected<std::string_view, std::string> gather(std::string& buffer) const {
    if (produce == nullptr) {
      return whole;
    }
    auto produced = (*produce)([&](std::string_view piece) -> Failure {
      buffer.append(piece);
      return {};
    });
    if (!produced) {
      return std::unexpected(produced.error());
    }
    return std::string_view(buffer);
  }

  // Writes the text to `fd` as it comes. A failure of the producer itself (not of a write) is
  // left in `produce_error` as well.
  Failure fill(int fd, std::optional<std::string>& produce_error) const {
    if (produce == nullptr) {
      return write_all(fd, whole);
    }
    std::optional<std::string> write_error;
    auto produced = (*produce)([&](std::string_view piece) -> Failure {
      auto written = write_all(fd, piece);
      if (!written) {
        write_error = written.error();
      }
      return written;
    });
    if (!produced && !write_error) {
      produce_error = produced.error();
    }
    return produced;
  }
};

// The name of a temporary file that the signal handlers remove before the process dies; empty
// while there is none. Written only with the signals blocked.
char pending_temporary[PATH_MAX + 1];

extern "C" void remove_temporary_and_die(int signal) {
  if (pending_temporary[0] != '\0') {
    ::unlink(pending_temporary);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Blocks the signals that end the process for as long as it lives, so that a named temporary
// file and its removal are never separated by one of them.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) {
      sigaddset(&set, s);
    }
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalBlock() {
    if (!kept_) {
      ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

  // Leaves the signals blocked for the rest of the process: once the output is in place the
  // run's work is done, and a signal that arrives after it (or was held back during the rename)
  // must not end the process with a status that says it was stopped while its output stands.
  void keep() { kept_ = true; }

 private:
  sigset_t previous_;
  bool kept_ = false;
};

// Where `-o` finally writes: a path to open, or a descriptor the process already holds.
struct OutputTarget {
  std::string path;
  int descriptor = -1;  // >= 0 for /dev/stdout, /dev/fd/N, /proc/self/fd/N and the like
};

// The descriptor a name of the process's own descriptor table stands for (`/dev/stdout`,
// `/dev/fd/2`, `/proc/self/fd/1`, `/proc/PID/fd/1` with our own PID), or -1.
int own_descriptor(const std::filesystem::path& path) {
  const std::string name = path.lexically_normal().string();
  if (name == "/dev/stdout") {
    return STDOUT_FILENO;
  }
  if (name == "/dev/stderr") {
    return STDERR_FILENO;
  }
  if (name == "/dev/stdin") {
    return STDIN_FILENO;
  }
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
      int fd = -1;
      const char* first = name.data() + prefix.size();
      const char* last = name.data() + name.size();
      const auto [end, ec] = std::from_chars(first, last, fd);
      if (ec == std::errc() && end == last) {
        return fd;
      }
    }
  }
  return -1;
}

// Follows a chain of symbolic links to the name that is finally opened; a dangling link gives
// the missing target, which is then created. A name of one of the process's own descriptors
// (`/dev/stdout`, or a link to one) stops the chain: the shell writes such a name to the
// descriptor it already holds, with its offset and append mode, and so does `-o`.
std::expected<OutputTarget, std::string> resolve_links(const std::string& path) {
  std::filesystem::path current(path);
  for (int depth = 0; depth < 40; ++depth) {
    if (const int fd = own_descriptor(current); fd >= 0) {
      return OutputTarget{current.string(), fd};
    }
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return OutputTarget{current.string(), -1};
    }
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlink(current.c_str(), target, PATH_MAX);
    if (n < 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    target[n] = '\0';
    const std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(std::string(std::strerror(ELOOP)));
}

// Writes through a FIFO, device or other file that is not a regular file: it is opened and
// written like the shell's `>` does, never replaced.
Failure write_through(const std::string& path, const std::string& target,
                      std::string_view content) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return cannot_write(path, std::strerror(errno));
  }
  auto written = write_all(fd, content);
  if (::close(fd) != 0 && written) {
    written = std::unexpected(std::string(std::strerror(errno)));
  }
  if (!written) {
    return cannot_write(path, written.error());
  }
  return {};
}

// Fills the already open temporary file `fd`: content, mode (and, when allowed, owner) of the
// file it replaces, on disk before it is renamed.
Failure fill_temporary(int fd, const Content& content, const struct stat* existing,
                       std::optional<std::string>& produce_error) {
  if (auto w = content.fill(fd, produce_error); !w) {
    return w;
  }
  if (existing != nullptr) {
    // Keep the owner when the process may (root); otherwise the file becomes the user's, as
    // any replaced file does.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd, existing->st_uid, existing->st_gid);
    }
  }
  mode_t mode = 0;
  if (existing != nullptr) {
    mode = existing->st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_input(const std::string& path) {
  const bool standard_input = path == "-";
  std::FILE* file = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  const std::string name = standard_input ? "<stdin>" : path;
  if (file == nullptr) {
    return std::unexpected("cannot read " + name + ": " + std::strerror(errno));
  }
  std::string content;
  // A regular file is read into one allocation of its size, not grown by doubling.
  if (struct stat info{}; ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    content.append(buffer, n);
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  if (!standard_input) {
    std::fclose(file);
  }
  if (failed) {
    return std::unexpected("cannot read " + name + ": " + std::strerror(error));
  }
  return content;
}

namespace {

std::expected<void, std::string> write_content(const std::string& path, const Content& content) {
  // Standard output, a descriptor, a FIFO or a device gets the whole text at once, once it is
  // all produced: nothing is written there when the producer fails.
  std::string gathered;
  if (path.empty() || path == "-") {
    auto text = content.gather(gathered);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
        std::fflush(stdout) != 0) {
      return std::unexpected(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return {};
  }
  auto resolved = resolve_links(path);
  if (!resolved) {
    return cannot_write(path, resolved.error());
  }
  if (resolved->descriptor >= 0) {
    auto text = content.gather(gathered);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (auto written = write_all(resolved->descriptor, *text); !written) {
      return cannot_write(path, written.error());
    }
    return {};
  }
  const std::string& target = resolved->path;
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    return cannot_write(path, std::strerror(errno));
  }
  if (exists && S_ISDIR(info.st_mode)) {
    return cannot_write(path, "it is a directory; -o takes a file name");
  }
  if (!exists && target.ends_with('/')) {
    return cannot_write(path, "the name ends with '/' but no such directory exists");
  }
  if (exists && !S_ISREG(info.st_mode)) {
    auto text = content.gather(gathered);
    if (!text) {
      return std::unexpected(text.error());
    }
    return write_through(path, target, *text);
  }
  if (exists) {
    // Refused exactly when the shell's `>` would refuse it: opening for writing is the check
    // (root may write a read-only file, as in the shell). Nothing is truncated here.
    const int probe = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
      return cannot_write(path, std::strerror(errno));
    }
    ::close(probe);
  }
  const std::filesystem::path target_path(target);
  const std::string directory =
      target_path.has_parent_path() ? target_path.parent_path().string() : std::string(".");

  // An unnamed file in the target's directory is given a name only when it is complete, under
  // blocked signals, and renamed over the target at once: no signal leaves it behind.
  std::optional<std::string> produce_error;
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (auto filled = fill_temporary(fd, content, exists ? &info : nullptr, produce_error);
        !filled) {
      ::close(fd);
      return produce_error ? filled : cannot_write(path, filled.error());
    }
    const std::string temporary =
        directory + "/." + target_path.filename().string() + ".tmp-" + std::to_string(::getpid());
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    SignalBlock block;
    ::unlink(temporary.c_str());
    if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int error = errno;
      ::close(fd);
      return cannot_write(path, std::strerror(error));
    }
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return cannot_write(path, std::strerror(error));
    }
    block.keep();
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return cannot_write(path, std::strerror(errno));
  }

  // Without unnamed files (some file systems): a named temporary file that the handlers of the
  // terminating signals remove before the process dies.
  std::string temporary = directory + "/." + target_path.filename().string() + ".tmp-XXXXXX";
  if (temporary.size() > PATH_MAX) {
    return cannot_write(path, std::strerror(ENAMETOOLONG));
  }
  int named = -1;
  {
    SignalBlock block;
    named = ::mkstemp(temporary.data());
    if (named < 0) {
      return cannot_write(path, std::strerror(errno));
    }
    std::memcpy(pending_temporary, temporary.c_str(), temporary.size() + 1);
    for (int s : kCleanupSignals) {
      struct sigaction action {};
      action.sa_handler = remove_temporary_and_die;
      ::sigaction(s, &action, nullptr);
    }
  }
  auto finish = [&](const Failure& outcome) -> Failure {
    SignalBlock block;
    if (!outcome) {
      ::unlink(temporary.c_str());
    }
    pending_temporary[0] = '\0';
    for (int s : kCleanupSignals) {
      ::signal(s, SIG_DFL);
    }
    return outcome || produce_error ? outcome : cannot_write(path, outcome.error());
  };
  auto filled = fill_temporary(named, content, exists ? &info : nullptr, produce_error);
  if (::close(named) != 0 && filled) {
    filled = std::unexpected(std::string(std::strerror(errno)));
  }
  if (!filled) {
    return finish(filled);
  }
  SignalBlock block;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return finish(std::unexpected(std::string(std::strerror(errno))));
  }
  block.keep();
  return finish({});
}

}  // namespace

std::expected<void, std::string> write_output(const std::string& path, std::string_view content) {
  return write_content(path, Content{content, nullptr});
}

std::expected<void, std::string> write_output(const std::string& path,
                                              const OutputProducer& produce) {
  return write_content(path, Content{{}, &produce});
}

std::expected<std::vector<WordSection>, std::string> parse_word_sections(std::string_view text,
                                                                         std::string_view name) {
  std::vector<WordSection> sections(1);
  std::size_t line = 1;
  std::size_t i = 0;
  bool line_start = true;  // only blanks so far on this line
  auto is_separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
  auto where = [&] { return std::string(name) + ":" + std::to_string(line) + ": "; };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      line_start = true;
    } else if (is_separator(c)) {
      ++i;
    } else if (c == '#') {
      const std::size_t end = std::min(text.find('\n', i), text.size());
      std::string_view comment = text.substr(i + 1, end - i - 1);
      while (!comment.empty() && (comment.front() == ' ' || comment.front() == '\t')) {
        comment.remove_prefix(1);
      }
      while (!comment.empty() && (comment.back() == '\r' || comment.back() == ' ')) {
        comment.remove_suffix(1);
      }
      // A whole-line comment `# tile N...` (as `phase --format hex` writes) or `# program: ...`
      // opens a program, `# data: ...` a section of plain words.
      const bool data = comment.starts_with("data: ");
      if (line_start &&
          (data || comment.starts_with("tile ") || comment.starts_with("program: "))) {
        if (sections.size() == 1 && sections.front().words.empty()) {
          sections.clear();
        }
        sections.push_back({std::string(comment), data, {}, {}});
      }
      i = end;
    } else {
      line_start = false;
      std::size_t end = i;
      while (end < text.size() && text[end] != '\n' && text[end] != '#' &&
             !is_separator(text[end])) {
        ++end;
      }
      std::string_view token = text.substr(i, end - i);
      std::string_view digits = token;
      const bool prefixed = digits.starts_with("0x") || digits.starts_with("0X");
      if (prefixed) {
        digits.remove_prefix(2);
      }
      std::uint32_t word = 0;
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
      if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
          p != digits.data() + digits.size()) {
        return std::unexpected(where() + "'" + printable(token) + "' is not a hex word");
      }
      if (ec == std::errc::result_out_of_range) {
        return std::unexpected(where() + "'" + printable(token) +
                               "' does not fit in 32 bits (at most ffffffff)");
      }
      if (!prefixed && digits.size() < 8) {
        return std::unexpected(where() + "'" + printable(token) + "' has " +
                               std::to_string(digits.size()) +
                               (digits.size() == 1 ? " digit" : " digits") +
                               ": a word without 0x is written with 8 hex digits (0x" +
                               printable(token) + " for the number)");
      }
      sections.back().words.push_back(word);
      sections.back().lines.push_back(static_cast<std::uint32_t>(line));
      i = end;
    }
  }
  return sections;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_words(std::string_view text,
                                                                   std::string_view name) {
  auto sections = parse_word_sections(text, name);
  if (!sections) {
    return std::unexpected(sections.error());
  }
  std::vector<std::uint32_t> words;
  for (const auto& section : *sections) {
    words.insert(words.end(), section.words.begin(), section.words.end());
  }
  return words;
}

}  // namespace vantor::exchange::description
