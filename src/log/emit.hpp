// The emitting side of the structured debug events: for the library's own code, not installed.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "vantor/exchange/log.hpp"

namespace vantor::exchange::log {

namespace detail {
// A field as an emitter passes it: name and a number.
struct NumberField {
  std::string_view name;
  unsigned long long value;
};
// Emits an event with decimal number fields; call only when event_enabled(target).
void emit(std::string_view target, std::string_view message,
          std::initializer_list<NumberField> fields);
// Emits an event with fields already rendered as text; call only when event_enabled(target).
void emit(std::string_view target, std::string_view message, std::vector<LogField> fields);
}  // namespace detail

}  // namespace vantor::exchange::log
