// Debug forms of the tile schedule and its records.
#include <ostream>

#include "vantor/exchange/schedule.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace {

// Turns receive streams, receiver windows and whole tile schedules into one-line debug text. Each
// record is written as its type name with labelled fields in braces, and nested records go through
// their own to_string. The stream operators print that same text, so both forms stay alike.
std::string events_text(const std::vector<ReceiveEvent>& events) {
  return detail::list_text(std::span<const ReceiveEvent>(events),
                           [](const ReceiveEvent& e) { return to_string(e); });
}

// `, reservations: [31..231]` for a reserved tile, nothing otherwise.
std::string reservations_text(const std::vector<TileReservation>& reservations) {
  // Returns before the label is written, so a schedule without reservations shows no such field at
  // all.
  if (reservations.empty()) {
    return "";
  }
  return ", reservations: " + detail::list_text(std::span<const TileReservation>(reservations),
                                                [](const TileReservation& r) {
                                                  // The end is the first cycle after the reservation,
                                                  // as in the overlap rules: 31..231 leaves cycle 231
                                                  // free.
                                                  return std::to_string(r.start_cycles) + ".." +
                                                         std::to_string(r.end_cycles);
                                                });
}

}  // namespace

std::string to_string(const ReceiveStream& stream) {
  return "ReceiveStream { next_address: " + detail::optional_text(stream.next_address, true) +
         ", source_end_cycles: " + std::to_string(stream.source_end_cycles) +
         ", pointer_end_cycles: " + std::to_string(stream.pointer_end_cycles) +
         ", mode: " + std::string(to_string(stream.mode)) + " }";
}

std::string to_string(const ScheduledReceiverWindow& window) {
  return "ScheduledReceiverWindow { events: " + events_text(window.events) +
         ", pointer_address: " + detail::optional_text(window.pointer_address, true) +
         ", source_start: " + std::to_string(window.source_start) +
         ", source_end: " + std::to_string(window.source_end) +
         ", payload_start: " + std::to_string(window.payload_start) +
         ", payload_end: " + std::to_string(window.payload_end) +
         ", horizon: " + std::to_string(window.horizon) + " }";
}

// The reservation text brings its own leading comma, so none is written before it; adding one here
// would double it for a reserved tile and leave a stray one for others.
std::string to_string(const TileProgramSchedule& schedule) {
  const auto& stream = schedule.receive_stream();
  return "TileProgramSchedule { senders: " +
         detail::list_text(std::span<const ScheduledSenderRow>(schedule.senders()),
                           [](const ScheduledSenderRow& s) { return to_string(s); }) +
         ", receive_events: " + events_text(schedule.receive_events()) +
         ", receive_stream: " + detail::optional_text(stream) +
         reservations_text(schedule.reservations()) +
         ", event_cycles: " + std::to_string(schedule.event_cycles()) + " }";
}

std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream) {
  // The record goes out as a single string, so a field width set on the stream pads the whole
  // text, not its first part.
  return out << to_string(stream);
}
std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window) {
  return out << to_string(window);
}
std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule) {
  return out << to_string(schedule);
}

}  // namespace vantor::exchange
