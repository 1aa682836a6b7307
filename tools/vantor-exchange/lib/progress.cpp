// Signals and progress of the tool's long work.
#include "progress.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vantor::exchange::cli {

namespace {

volatile sig_atomic_t cooperative = 0;  // sections alive
volatile sig_atomic_t noted = 0;        // the signal noted inside one, or 0
volatile sig_atomic_t line_open = 0;    // a progress line on the terminal lacks its newline

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM};

extern "C" void on_interrupt(int signal) {
  if (cooperative > 0 && noted == 0) {
    noted = signal;
    return;
  }
  if (line_open != 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered when the handler returns
}

}  // namespace

void install_interrupt_handlers() {
  for (int s : kInterruptSignals) {
    // A signal the tool was started with ignored (`nohup`, a background job of a script) stays
    // ignored.
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
}

int pending_interrupt() {
  return noted;
}

CooperativeSection::CooperativeSection() {
  cooperative = cooperative + 1;
}

CooperativeSection::~CooperativeSection() {
  cooperative = cooperative - 1;
  if (cooperative == 0 && noted != 0) {
    end_by_signal(noted);
  }
}

void end_by_signal(int signal) {
  if (line_open != 0) {
    std::fputc('\n', stderr);
    line_open = 0;
  }
  std::fflush(stderr);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

Progress::Progress(ProgressMode mode)
    : mode_(mode),
      terminal_(::isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {}

double Progress::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool Progress::show_now() {
  if (visible_) {
    return true;
  }
  if (mode_ == ProgressMode::Quiet ||
      (mode_ == ProgressMode::Auto && (!terminal_ || elapsed() < 1.0))) {
    return false;
  }
  visible_ = true;
  for (const auto& line : held_) {
    print_line(line);
  }
  held_.clear();
  return true;
}

void Progress::print_line(const std::string& line) {
  end_line();
  std::fprintf(stderr, "vantor-exchange: %s\n", line.c_str());
}

void Progress::stage(std::string_view text) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " (%.1f s)", elapsed());
  std::string line = std::string(text) + seconds;
  if (show_now()) {
    print_line(line);
  } else if (mode_ != ProgressMode::Quiet) {
    held_.push_back(std::move(line));
  }
}

void Progress::placed(std::size_t done, std::size_t total, std::size_t per_pass) {
  const auto now = std::chrono::steady_clock::now();
  // Looking at the clock costs little; printing is kept to ten updates a second.
  if (done != total && now - last_update_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_update_ = now;
  if (!show_now() || per_pass == 0) {
    return;
  }
  const std::size_t passes = (total + per_pass - 1) / per_pass;
  const std::size_t pass = done == 0 ? 0 : (done - 1) / per_pass;
  const std::size_t in_pass = done - pass * per_pass;
  std::string text =
      "placing transfers: " + std::to_string(in_pass) + " of " + std::to_string(per_pass);
  if (passes > 1) {
    text += " (trial " + std::to_string(pass + 1) + " of at most " + std::to_string(passes) + ")";
  }
  if (terminal_) {
    std::fprintf(stderr, "\rvantor-exchange: %s\x1b[K", text.c_str());
    std::fflush(stderr);
    line_open = 1;
    if (done == total) {
      end_line();
    }
    return;
  }
  // Into a file or pipe: a line for each tenth of a pass.
  const std::size_t tenth = (done * 10) / per_pass;
  if (tenth != last_tenth_ || done == total) {
    last_tenth_ = tenth;
    std::fprintf(stderr, "vantor-exchange: %s\n", text.c_str());
  }
}

void Progress::end_line() {
  if (line_open != 0) {
    std::fputc('\n', stderr);
    line_open = 0;
  }
}

}  // namespace vantor::exchange::cli
