// ExchangeError, Result<T> and the named constants of the instruction set.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "vantor/exchange/schedule_reason.hpp"

namespace vantor::exchange {

// Mask of the six-bit opcode field (bits 26..31).
inline constexpr std::uint32_t OPCODE_MASK = 0xfc000000;
// Mask of the five-bit opcode field (bits 27..31) of the send family.
inline constexpr std::uint32_t LONG_OPCODE_MASK = 0xf8000000;
// A SEND word under LONG_OPCODE_MASK.
inline constexpr std::uint32_t SEND_OPCODE = 0x78000000;
// A DELAY XPIC word under OPCODE_MASK.
inline constexpr std::uint32_t DELAY_XPIC_OPCODE = 0x64000000;
// SYNC with operand 7.
inline constexpr std::uint32_t SYNC_ALL_INSTRUCTION = 0x41800007;
// SYNC with operand 15.
inline constexpr std::uint32_t SYNC_HOST_INSTRUCTION = 0x4180000f;
// SYNC with operand 3: the first instruction of every plan row.
inline constexpr std::uint32_t ROW_ENTRY_SYNC_INSTRUCTION = 0x41800003;
// BR through m10: the last instruction of every plan row and tile program.
inline constexpr std::uint32_t RETURN_INSTRUCTION = 0x43a00000;
// The neutral incoming-mux value, selecting no sending tile.
inline constexpr std::uint32_t TILE_MUX_EXCHANGE = 0x640;

// The single error value of every fallible operation of the library.
class ExchangeError {
 public:
  // What went wrong; each kind has the constructor of its name below.
  enum class Kind : std::uint8_t {
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  // A logical tile number that the topology or phase builder does not contain.
  static constexpr ExchangeError Tile(std::uint16_t tile) { return {Kind::Tile, tile, 0}; }
  // The same tile given twice where distinct tiles are required.
  static constexpr ExchangeError DuplicateTile() { return {Kind::DuplicateTile, 0, 0}; }
  // A transfer size in words outside the accepted range.
  static constexpr ExchangeError Count(std::uint32_t count) { return {Kind::Count, count, 0}; }
  // An unacceptable list of receivers.
  static constexpr ExchangeError ReceiverSet() { return {Kind::ReceiverSet, 0, 0}; }
  // A broken encoding or scheduling rule, with the fixed message of `reason`.
  static constexpr ExchangeError Schedule(ScheduleReason reason) {
    return {Kind::Schedule, 0, 0, {}, reason};
  }
  // A Schedule error with `message` and no reason, for callers that build an error to match
  // one by its text; `message` must refer to static storage.
  static constexpr ExchangeError Schedule(std::string_view message) {
    return {Kind::Schedule, 0, 0, message};
  }
  // A requested row offset beyond the largest offset the row absorbs.
  static constexpr ExchangeError PlanOffsetRange(std::uint32_t cycles, std::uint32_t maximum) {
    return {Kind::PlanOffsetRange, cycles, maximum};
  }
  // An address that its instruction cannot carry, or a row without that instruction.
  static constexpr ExchangeError Address(std::uint32_t address) {
    return {Kind::Address, address, 0};
  }
  // A host transfer that breaks the host packet rules.
  static constexpr ExchangeError HostPacket() { return {Kind::HostPacket, 0, 0}; }

  // The variant of this error.
  constexpr Kind kind() const { return kind_; }
  // The tile of a Tile error (0 for other variants).
  constexpr std::uint16_t tile() const {
    return kind_ == Kind::Tile ? static_cast<std::uint16_t>(first_) : 0;
  }
  // The count of a Count error (0 for other variants).
  constexpr std::uint32_t count() const { return kind_ == Kind::Count ? first_ : 0; }
  // The message of a Schedule error (empty for other variants).
  constexpr std::string_view message() const {
    // A reason's text is looked up when asked for: errors are built on paths that try an
    // offset and move on, and most are never shown.
    return reason_ ? to_string(*reason_) : message_;
  }
  // The reason of a Schedule error (none for other variants and for one built from text).
  constexpr std::optional<ScheduleReason> reason() const { return reason_; }
  // The requested cycles of a PlanOffsetRange error (0 for other variants).
  constexpr std::uint32_t cycles() const { return kind_ == Kind::PlanOffsetRange ? first_ : 0; }
  // The largest accepted offset of a PlanOffsetRange error (0 for other variants).
  constexpr std::uint32_t maximum() const { return kind_ == Kind::PlanOffsetRange ? second_ : 0; }
  // The address of an Address error (0 for other variants).
  constexpr std::uint32_t address() const { return kind_ == Kind::Address ? first_ : 0; }

  // `error` as the failure of a Result<T>. Found only through its argument (a hidden friend),
  // so that `using namespace vantor::exchange` brings no `fail` into the user's scope.
  friend std::unexpected<ExchangeError> fail(ExchangeError error) {
    return std::unexpected<ExchangeError>(error);
  }
  // Same variant with equal payloads; Schedule errors compare by message, so one built from a
  // reason equals one built from its text.
  friend constexpr bool operator==(const ExchangeError& a, const ExchangeError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ &&
           a.message() == b.message();
  }

 private:
  constexpr ExchangeError(Kind kind, std::uint32_t first, std::uint32_t second,
                          std::string_view message = {},
                          std::optional<ScheduleReason> reason = std::nullopt)
      : kind_(kind), reason_(reason), first_(first), second_(second), message_(message) {}

  Kind kind_;
  std::optional<ScheduleReason> reason_;
  std::uint32_t first_;
  std::uint32_t second_;
  std::string_view message_;
};

// The debug form: `Tile(1472)`, `DuplicateTile`, `Schedule("send offset overflow")`,
// `PlanOffsetRange { cycles: 10, maximum: 4 }`.
std::string to_string(const ExchangeError& error);
// The name of a variant (`Tile`, `DuplicateTile`, ...).
std::string_view to_string(ExchangeError::Kind kind);
// Writes the debug form of `error`.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);
// Writes the name of `kind`.
std::ostream& operator<<(std::ostream& out, ExchangeError::Kind kind);

// The value of a fallible operation, or the first error it met.
template <class T>
using Result = std::expected<T, ExchangeError>;

}  // namespace vantor::exchange
