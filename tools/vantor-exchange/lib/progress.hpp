// Long work of the tool: progress on stderr, and Ctrl-C or SIGTERM that stop it cleanly.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::exchange::cli {

// Installs the tool's handlers of SIGINT and SIGTERM for the rest of the run. Outside a
// CooperativeSection a signal ends the process at once, as its default action would (the tool
// keeps no file half-written: write_output protects its own temporary); inside one it is only
// noted, and the work stops at its next poll of pending_interrupt(). A second signal always
// ends the process at once.
void install_interrupt_handlers();

// The signal noted inside a CooperativeSection (SIGINT or SIGTERM), or 0.
int pending_interrupt();

// While one is alive, SIGINT and SIGTERM are noted instead of ending the process. Leaving it
// with a signal noted ends the process (see end_by_signal).
class CooperativeSection {
 public:
  CooperativeSection();
  ~CooperativeSection();
  CooperativeSection(const CooperativeSection&) = delete;
  CooperativeSection& operator=(const CooperativeSection&) = delete;
};

// Ends the process by `signal` with its default action, so that the shell sees status
// 128 + signal (130 for SIGINT, 143 for SIGTERM) and a script's loop stops too. An open progress
// line on the terminal is ended first.
[[noreturn]] void end_by_signal(int signal);

// When progress is shown: Auto shows it on a terminal once the work has run for a second, Quiet
// never, Forced always (also into a file or pipe, one line per step).
enum class ProgressMode { Auto, Quiet, Forced };

// Progress of one command on stderr: stage lines (`read FILE: N transfers`), a placement count
// that updates in place on a terminal (`placing transfers: k of n`) and a closing summary. In
// Auto mode nothing appears before a second has passed; the stages seen until then are printed
// when it has.
class Progress {
 public:
  explicit Progress(ProgressMode mode);

  // A stage that ended: one line, `vantor-exchange: TEXT (T s)`.
  void stage(std::string_view text);
  // Placement `done` of `total` (an optimized compile places the phase in up to `passes` trials
  // of `per_pass` placements each; a given-order compile in one).
  void placed(std::size_t done, std::size_t total, std::size_t per_pass);
  // Ends an open placement line (the count is final or the work was stopped).
  void end_line();
  // Whether anything has been shown.
  bool shown() const { return visible_; }

 private:
  bool show_now();
  void print_line(const std::string& line);
  double elapsed() const;

  ProgressMode mode_;
  bool terminal_ = false;
  bool visible_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_update_{};
  std::vector<std::string> held_;  // stages seen before progress became visible
  std::size_t last_tenth_ = 0;     // Forced into a file: the last tenth of a pass printed
};

}  // namespace vantor::exchange::cli
