// The structured debug events, printed through spdlog and observed by captures.
#include "vantor/exchange/log.hpp"
#include "log/emit.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace vantor::exchange::log {

// Delivers debug events to two places: a stderr logger for the event's target, when that output is
// switched on, and the live EventCapture objects. Emitters ask event_enabled first and then call
// emit, whose number form renders its fields and passes them to the text form. The flags and the
// capture count are relaxed atomics, so a disabled event costs no lock. The registry mutex guards
// the capture list, the captured events and the creation of loggers.
struct EventCapture::State {
  std::vector<LogEvent> events;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<EventCapture::State*> captures;
  // Mirrors the size of `captures`; it changes under the mutex but can be read without it.
  std::atomic<int> capture_count{0};
  std::atomic<bool> main_output{false};
  std::atomic<bool> diagnostic_output{false};
  std::shared_ptr<spdlog::logger> main_logger;
  std::shared_ptr<spdlog::logger> diagnostic_logger;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Gives null for a target that is neither of the two known ones; callers then ignore the request
// or the event.
std::atomic<bool>* output_flag(std::string_view target) {
  Registry& r = registry();
  if (target == TARGET) {
    return &r.main_output;
  }
  if (target == DIAGNOSTIC_TARGET) {
    return &r.diagnostic_output;
  }
  return nullptr;
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view target) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), std::move(sink));
  logger->set_pattern("[%l] %n: %v");
  // spdlog loggers start at info level, which would drop the debug calls made in emit.
  logger->set_level(spdlog::level::debug);
  return logger;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  Registry& r = registry();
  // The lock makes sure that concurrent first uses create one logger per target.
  std::lock_guard lock(r.mutex);
  auto& slot = target == TARGET ? r.main_logger : r.diagnostic_logger;
  if (!slot) {
    slot = make_logger(target);
  }
  return slot;
}

}  // namespace

std::optional<std::string> LogEvent::field(std::string_view name) const {
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const LogField& f) { return f.name == name; });
  if (it == fields.end()) {
    return std::nullopt;
  }
  return it->value;
}

void set_debug_output(std::string_view target, bool enabled) {
  if (auto* flag = output_flag(target)) {
    flag->store(enabled, std::memory_order_relaxed);
  }
}

// A live capture enables both known targets, whatever their output flags say.
bool event_enabled(std::string_view target) {
  const auto* flag = output_flag(target);
  if (flag == nullptr) {
    return false;
  }
  return flag->load(std::memory_order_relaxed) ||
         registry().capture_count.load(std::memory_order_relaxed) > 0;
}

EventCapture::EventCapture() : state_(new State) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(state_);
  r.capture_count.fetch_add(1, std::memory_order_relaxed);
}

EventCapture::~EventCapture() {
  Registry& r = registry();
  {
    // The state leaves the list under the lock that emit holds while writing to captures, so no
    // emitter can still reach it when it is deleted below.
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, state_);
    r.capture_count.fetch_sub(1, std::memory_order_relaxed);
  }
  delete state_;
}

// Returns a copy taken under the lock, so later events do not change it.
std::vector<LogEvent> EventCapture::events() const {
  std::lock_guard lock(registry().mutex);
  return state_->events;
}

namespace detail {

void emit(std::string_view target, std::string_view message,
          std::initializer_list<NumberField> fields) {
  std::vector<LogField> rendered;
  rendered.reserve(fields.size());
  for (const auto& f : fields) {
    rendered.push_back({std::string(f.name), std::to_string(f.value)});
  }
  emit(target, message, std::move(rendered));
}

void emit(std::string_view target, std::string_view message, std::vector<LogField> fields) {
  const auto* flag = output_flag(target);
  if (flag == nullptr) {
    return;
  }
  if (flag->load(std::memory_order_relaxed)) {
    std::string line(message);
    for (const auto& f : fields) {
      line += ' ';
      line += f.name;
      line += '=';
      line += f.value;
    }
    // The text goes in as an argument, so braces in it are not read as format fields. This call
    // must stay outside the lock below, because logger_for takes the same non-recursive mutex.
    logger_for(target)->debug("{}", line);
  }
  Registry& r = registry();
  // The count only avoids a needless lock; the list itself is read under the mutex, and each
  // capture gets its own copy of the event.
  if (r.capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(r.mutex);
    for (auto* capture : r.captures) {
      capture->events.push_back({std::string(target), std::string(message), fields});
    }
  }
}

}  // namespace detail

}  // namespace vantor::exchange::log
