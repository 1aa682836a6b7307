// Receive events: one change of a tile's incoming mux, pointer or format at an exact cycle.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vantor::exchange {

// Which incoming control an event changes, and why.
enum class ReceiveEventKind : std::uint8_t {
  OrdinarySource = 0,   // XPIC: the mux selects a source for an ordinary receive
  OrdinaryNeutral = 1,  // XPIC: the mux returns to TILE_MUX_EXCHANGE after an ordinary receive
  PairedSource = 2,     // XPIC: the mux selects a source for a paired 64-bit receive
  PairedNeutral = 3,    // XPIC: teardown after a paired 64-bit receive
  Pointer = 4,          // PIC: the incoming pointer is set
  Format = 5,           // PIC: the incoming format is set
};

// True for the four kinds carried by a DELAY XPIC word (the incoming mux).
constexpr bool is_xpic(ReceiveEventKind kind) {
  return static_cast<std::uint8_t>(kind) <= 3;
}
// True for Pointer and Format, carried by a DELAY PIC word.
constexpr bool is_pic(ReceiveEventKind kind) {
  return kind == ReceiveEventKind::Pointer || kind == ReceiveEventKind::Format;
}

// How a tile receives: 32-bit words, or paired 64-bit transfers.
enum class ReceiveMode : std::uint8_t { Ordinary = 0, Paired64 = 1 };

// One incoming control change. `instruction` is the DELAY PIC or DELAY XPIC word that carries
// the control value; its delay field is rewritten whenever the event is emitted.
struct ReceiveEvent {
  std::uint32_t cycles = 0;
  std::uint32_t instruction = 0;
  ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;
  friend constexpr bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// The name of a kind (`OrdinarySource`, ..., `Format`).
std::string_view to_string(ReceiveEventKind kind);
// The name of a mode (`Ordinary`, `Paired64`).
std::string_view to_string(ReceiveMode mode);
// `ReceiveEvent { cycles: 16, instruction: 0x64000640, kind: OrdinaryNeutral }`.
std::string to_string(const ReceiveEvent& event);
// Writes the name of `kind`.
std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind);
// Writes the name of `mode`.
std::ostream& operator<<(std::ostream& out, ReceiveMode mode);
// Writes the debug form of `event`.
std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event);

}  // namespace vantor::exchange
