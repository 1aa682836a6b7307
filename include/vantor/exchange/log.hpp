// The library's structured debug events: a target, a message and named fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::exchange::log {

// Target of the plan builders' events.
inline constexpr std::string_view TARGET = "vantor_exchange";
// Target of the validation events.
inline constexpr std::string_view DIAGNOSTIC_TARGET = "vantor_exchange::diagnostic";

// One named field of an event, its value already rendered as text.
struct LogField {
  std::string name;
  std::string value;
  friend bool operator==(const LogField&, const LogField&) = default;
};

// One structured event as observed by a capture.
struct LogEvent {
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  // The value of the field `name`, or nothing when the event has no such field.
  std::optional<std::string> field(std::string_view name) const;
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

// Enables or disables printing of debug events of `target` to stderr (off by default).
// Fails silently for an unknown target: the library has only the two above.
void set_debug_output(std::string_view target, bool enabled);

// True when an event of `target` would be printed or captured; emitters test this before
// formatting any field.
bool event_enabled(std::string_view target);

// Records every event of every target emitted while it lives (on any thread).
// Captures may nest; each sees the events emitted during its own lifetime.
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;
  // The events recorded so far, in emission order.
  std::vector<LogEvent> events() const;

  // Opaque storage of one capture.
  struct State;

 private:
  State* state_;
};

}  // namespace vantor::exchange::log
