// Decoding of exchange code back into timed operations, and validation of tile programs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/schedule.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

// The incoming-control register a control value is meant for.
enum class IncomingControlStream : std::uint8_t { Pic = 0, Xpic = 1 };

// One incoming control: for Pic a 19-bit value (selector bit 18 above the 18-bit pointer or
// format), for Xpic a 14-bit value (selector bit 13 above the 13-bit mux value).
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;
  friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
};

// The incoming controls one send carries, in encoding order: none, one (SENDPIC) or two
// (SENDPICP). Held inline, so that a decoded operation never allocates and copies as plain bytes.
class IncomingControls {
 public:
  // The most controls one send instruction carries.
  static constexpr std::size_t CAPACITY = 2;

  // An empty sequence.
  constexpr IncomingControls() = default;
  // The given controls in order; more than CAPACITY of them is a programming error (aborts).
  constexpr IncomingControls(std::initializer_list<IncomingControl> controls) {
    for (const IncomingControl& control : controls) {
      push_back(control);
    }
  }

  // The number of controls.
  constexpr std::size_t size() const { return size_; }
  // True when the sequence holds no control.
  constexpr bool empty() const { return size_ == 0; }
  // The first control, or end() when empty.
  constexpr const IncomingControl* begin() const { return items_.data(); }
  constexpr IncomingControl* begin() { return items_.data(); }
  // One past the last control.
  constexpr const IncomingControl* end() const { return items_.data() + size_; }
  constexpr IncomingControl* end() { return items_.data() + size_; }
  // The control at `index` (must be below size()).
  constexpr const IncomingControl& operator[](std::size_t index) const { return items_[index]; }
  constexpr IncomingControl& operator[](std::size_t index) { return items_[index]; }
  // Appends `control`; the sequence must hold fewer than CAPACITY controls (else aborts).
  constexpr void push_back(const IncomingControl& control) {
    if (size_ >= CAPACITY) {
      std::abort();
    }
    items_[size_] = control;
    ++size_;
  }

  // Same controls in the same order.
  friend constexpr bool operator==(const IncomingControls& a, const IncomingControls& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<IncomingControl, CAPACITY> items_{};
  // Two bits: loops over the controls stay visibly short to the compiler.
  std::uint8_t size_ : 2 = 0;
};

// How a send instruction encodes its source: SEND, SENDOFF, SENDPIC, SENDPICP.
enum class SendEncoding : std::uint8_t { Explicit = 0, Offset = 1, Pic = 2, PicPair = 3 };

// One decoded operation of exchange code.
struct PlanOperation {
  // A DELAY word.
  struct Delay {
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  // A send of any encoding, with the incoming controls it carries (in encoding order).
  struct Send {
    IncomingControls controls;
    std::uint32_t words = 0;
    std::uint32_t raw_operand = 0;
    std::optional<std::uint8_t> send_control;
    SendEncoding encoding = SendEncoding::Explicit;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // A SYNC word and its operand.
  struct Sync {
    std::uint8_t operand = 0;
    friend bool operator==(const Sync&, const Sync&) = default;
  };
  // The return word.
  struct Return {
    friend bool operator==(const Return&, const Return&) = default;
  };
  // Any word that is none of the above.
  struct Unknown {
    std::uint32_t word = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  // A DELAY PIC or DELAY XPIC word decodes to its IncomingControl.
  std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown> value;
  friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

// One operation decoded at a word offset: how many cycles it advances the timeline and how
// many words (1, or 2 for a SENDPICP with its payload word) it occupies.
struct DecodedOperation {
  PlanOperation operation;
  std::uint32_t advance = 0;
  std::uint32_t width = 1;
  friend bool operator==(const DecodedOperation&, const DecodedOperation&) = default;
};

// One instruction of a decoded program, placed on the timeline.
struct DecodedPlanInstruction {
  PlanOperation operation;
  std::optional<std::uint32_t> address;  // byte address, when a base address was given
  std::uint32_t word_offset = 0;         // index of its first word in the input
  std::uint32_t start_cycle = 0;         // cycle at which it issues
  std::uint32_t end_cycle = 0;           // start_cycle plus its advance
  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

// A decoded program: its instructions in program order, its timeline length and word count.
struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;
  std::uint32_t event_cycles = 0;
  std::uint32_t row_words = 0;
  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// Decoded operations are plain bytes: decoding and copying them never allocates.
static_assert(std::is_trivially_copyable_v<PlanOperation>);
static_assert(std::is_trivially_copyable_v<DecodedOperation>);

// Decodes the operation starting at words[offset] (offset must be below words.size()); fails
// with Schedule("truncated SENDPICP payload") for a SENDPICP first word without its payload.
// Defined below: it is the inner loop of validation and of every inspection tool.
inline Result<DecodedOperation> decode_operation(std::span<const std::uint32_t> words,
                                                 std::size_t offset);

// Decodes every instruction of `words` from cycle 0, with byte addresses from `base_address`
// when given; fails with "truncated SENDPICP payload", "diagnostic event horizon overflow" or
// "diagnostic row address overflow". Inputs of 2^30 words or more are not supported.
Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                    std::optional<std::uint32_t> base_address);

// The sort key of a control: (stream, Pic 0 and Xpic 1; value).
constexpr std::pair<std::uint8_t, std::uint32_t> control_key(const IncomingControl& control) {
  return {static_cast<std::uint8_t>(control.stream), control.value};
}

// Decodes `words` (no base address) and checks them against `schedule`: its horizon, only
// exchange instructions, exactly its receive controls at their cycles, and sends that tile its
// messages exactly. Fails with the decoding error or "encoded tile horizon mismatch",
// "unknown encoded exchange instruction", "encoded incoming-control mismatch" (also logged
// for `tile` under log::DIAGNOSTIC_TARGET), "encoded sender interval mismatch" or
// "unexpected encoded outgoing interval".
Result<PlanProgramDiagnostic> validate_tile_program(std::uint32_t tile,
                                                    const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words);

// Debug forms print variant and field names, numbers in decimal, optionals as Some(..)/None.
// `Pic` or `Xpic`.
std::string_view to_string(IncomingControlStream stream);
// `Explicit`, `Offset`, `Pic` or `PicPair`.
std::string_view to_string(SendEncoding encoding);
// `IncomingControl { stream: Xpic, value: 1600 }`.
std::string to_string(const IncomingControl& control);
// `[IncomingControl { .. }, IncomingControl { .. }]`, or `[]` when empty.
std::string to_string(const IncomingControls& controls);
// `Delay`, `IncomingControl(..)`, `Send { controls: [..], words: 43, ... }`, `Sync(3)`,
// `Return` or `Unknown(419516416)`.
std::string to_string(const PlanOperation& operation);
// `DecodedOperation { operation: Delay, advance: 5, width: 1 }`.
std::string to_string(const DecodedOperation& decoded);
// `DecodedPlanInstruction { operation: .., address: Some(16), word_offset: 0, ... }`.
std::string to_string(const DecodedPlanInstruction& instruction);
// `PlanProgramDiagnostic { instructions: [..], event_cycles: 44, row_words: 4 }`.
std::string to_string(const PlanProgramDiagnostic& diagnostic);
// Writes the name of `stream`.
std::ostream& operator<<(std::ostream& out, IncomingControlStream stream);
// Writes the name of `encoding`.
std::ostream& operator<<(std::ostream& out, SendEncoding encoding);
// Writes the debug form of `control`.
std::ostream& operator<<(std::ostream& out, const IncomingControl& control);
// Writes the debug form of `controls`.
std::ostream& operator<<(std::ostream& out, const IncomingControls& controls);
// Writes the debug form of `operation`.
std::ostream& operator<<(std::ostream& out, const PlanOperation& operation);
// Writes the debug form of `decoded`.
std::ostream& operator<<(std::ostream& out, const DecodedOperation& decoded);
// Writes the debug form of `instruction`.
std::ostream& operator<<(std::ostream& out, const DecodedPlanInstruction& instruction);
// Writes the debug form of `diagnostic`.
std::ostream& operator<<(std::ostream& out, const PlanProgramDiagnostic& diagnostic);

namespace decode_detail {

namespace lay = layout;

// The opcode field (bits 26..31) on which the decoder dispatches.
inline constexpr lay::Field OPCODE{26, 6};
static_assert(OPCODE.mask() == OPCODE_MASK);

// The opcode value of words of `form` whose opcode bits outside the form's match are
// `variant` (those free bits are the lowest opcode bits, see below).
constexpr std::uint32_t opcode_of(lay::Form form, std::uint32_t variant = 0) {
  return OPCODE.get(form.fixed) | variant;
}
// True when the opcode decides `form` alone: every word with its opcode has this form.
constexpr bool decided_by_opcode(lay::Form form) {
  return (form.match & ~OPCODE_MASK) == 0;
}
// True when `form` needs its whole opcode field, and more bits, to be recognised.
constexpr bool within_opcode(lay::Form form) {
  return (form.match & OPCODE_MASK) == OPCODE_MASK;
}

// The dispatch below relies on these shapes of the word forms: the DELAY PIC and DELAY XPIC
// opcodes, the two SEND opcodes and the four SENDPICP opcodes decide their form; DELAY, SYNC
// and the return word share one opcode; SENDOFF and SENDPIC share two (as SEND does, the low
// opcode bit is free) and are told apart by bit 20.
static_assert(decided_by_opcode(lay::delay_pic::form) && within_opcode(lay::delay_pic::form));
static_assert(decided_by_opcode(lay::delay_xpic::form) && within_opcode(lay::delay_xpic::form));
static_assert(decided_by_opcode(lay::send::form) &&
              (lay::send::form.match | OPCODE.place(1)) == OPCODE_MASK);
static_assert(decided_by_opcode(lay::send_pic_pair::form) &&
              (lay::send_pic_pair::form.match | OPCODE.place(3)) == OPCODE_MASK);
static_assert(within_opcode(lay::delay::form) && within_opcode(lay::sync::form) &&
              opcode_of(lay::delay::form) == OPCODE.get(RETURN_INSTRUCTION) &&
              opcode_of(lay::sync::form) == OPCODE.get(RETURN_INSTRUCTION));
static_assert(lay::send_off::form.match == lay::send_pic::form.match &&
              (lay::send_off::form.match & OPCODE_MASK) == (lay::send::form.match & OPCODE_MASK) &&
              opcode_of(lay::send_off::form) == opcode_of(lay::send_pic::form));

// True when two fields are the same bits.
constexpr bool same_field(lay::Field a, lay::Field b) {
  return a.lsb == b.lsb && a.width == b.width;
}
// SEND, SENDOFF and SENDPIC decode in one path: their word counts start in the same field, and
// SEND and SENDOFF keep their send control in the same field.
static_assert(same_field(lay::send::count_minus_one, lay::send_off::count_low) &&
              same_field(lay::send::count_minus_one, lay::send_pic::count_minus_one) &&
              same_field(lay::send::control, lay::send_off::control));

// A PIC control value: the selector bit above the 18-bit pointer or format value, laid out
// as the control field of a DELAY PIC word.
constexpr std::uint32_t pic_value(std::uint32_t selector, std::uint32_t value) {
  return lay::delay_pic::selector.place(selector) | lay::delay_pic::value.place(value);
}

// An XPIC control value: the selector bit above the 13-bit mux value, laid out as the control
// field of a DELAY XPIC word.
constexpr std::uint32_t xpic_value(std::uint32_t selector, std::uint32_t value) {
  return lay::delay_xpic::selector.place(selector) | lay::delay_xpic::value.place(value);
}

// The failure for a SENDPICP first word without its payload word (kept out of the hot path).
std::unexpected<ExchangeError> truncated_send_pair();

// Sets `operation` to `T` (constructed from `args`) and `advance` to its advance. The decoder
// builds its result in place, field by field, in the object the caller reads: copying a
// freshly built operation as a whole costs more than decoding it.
template <class T, class... Args>
constexpr void set(PlanOperation& operation, std::uint32_t& advance, std::uint32_t cycles,
                   const Args&... args) {
  operation.value.template emplace<T>(args...);
  advance = cycles;
}

// Sets `operation` to a send of `encoding` with its fields, `advance` to the words it sends,
// and returns the send for its controls.
constexpr PlanOperation::Send& set_send(PlanOperation& operation, std::uint32_t& advance,
                                        SendEncoding encoding, std::uint32_t words,
                                        std::uint32_t raw_operand,
                                        std::optional<std::uint8_t> send_control) {
  PlanOperation::Send& send = operation.value.template emplace<PlanOperation::Send>();
  send.words = words;
  send.raw_operand = raw_operand;
  send.send_control = send_control;
  send.encoding = encoding;
  advance = words;
  return send;
}

// Decodes the operation at words[offset] (offset below words.size()) into `operation` and
// `advance` and returns its width in words; returns 0, and changes nothing, for a SENDPICP
// first word without its payload word.
inline std::uint32_t decode_into(std::span<const std::uint32_t> words, std::size_t offset,
                                 PlanOperation& operation, std::uint32_t& advance);

}  // namespace decode_detail

inline std::uint32_t decode_detail::decode_into(std::span<const std::uint32_t> words,
                                                std::size_t offset, PlanOperation& operation,
                                                std::uint32_t& advance) {
  namespace lay = layout;
  using Op = PlanOperation;
  const std::uint32_t word = words[offset];
  // A SENDPICP takes its payload word with it. The width is known before the operation is
  // decoded, so that a caller stepping through the words need not wait for the operation.
  const bool pair = lay::send_pic_pair::form.is(word);
  if (pair && offset + 1 >= words.size()) [[unlikely]] {
    return 0;
  }
  switch (decode_detail::OPCODE.get(word)) {
    case opcode_of(lay::delay_xpic::form):
    case opcode_of(lay::delay_pic::form): {
      // DELAY PIC and DELAY XPIC, told apart by their opcode, decode without a branch.
      const bool xpic = lay::delay_xpic::form.is(word);
      set<IncomingControl>(
          operation, advance,
          (xpic ? lay::delay_xpic::cycles.get(word) : lay::delay_pic::cycles.get(word)) + 1,
          xpic ? IncomingControlStream::Xpic : IncomingControlStream::Pic,
          xpic ? lay::delay_xpic::control.get(word) : lay::delay_pic::control.get(word));
      break;
    }
    case opcode_of(lay::send::form, 0):
    case opcode_of(lay::send::form, 1):
    case opcode_of(lay::send_off::form, 0):
    case opcode_of(lay::send_off::form, 1): {
      // SEND, SENDOFF and SENDPIC share their count field and decode with selects rather than
      // branches; SENDPIC selectors 0 and 1 carry an XPIC control, 2 and 3 a PIC control.
      namespace s = lay::send;
      namespace o = lay::send_off;
      namespace c = lay::send_pic;
      const bool explicit_send = s::form.is(word);
      const bool pic = c::form.is(word);
      const bool offset_send = o::form.is(word);
      const std::uint32_t count_minus_one =
          offset_send ? o::count_minus_one.get(word) : s::count_minus_one.get(word);
      Op::Send& send =
          set_send(operation, advance,
                   explicit_send ? SendEncoding::Explicit
                   : pic         ? SendEncoding::Pic
                                 : SendEncoding::Offset,
                   count_minus_one + 1,
                   explicit_send ? s::base_word.get(word)
                   : pic         ? c::operand.get(word)
                                 : o::base_word.get(word),
                   pic ? std::nullopt : std::optional<std::uint8_t>(s::control.get(word)));
      if (pic) {
        const std::uint32_t selector = c::selector.get(word);
        send.controls.push_back(
            selector < 2
                ? IncomingControl{IncomingControlStream::Xpic,
                                  decode_detail::xpic_value(selector, c::xpic_operand.get(word))}
                : IncomingControl{IncomingControlStream::Pic,
                                  decode_detail::pic_value(selector - 2, c::operand.get(word))});
      }
      break;
    }
    case opcode_of(lay::send_pic_pair::form, 0):
    case opcode_of(lay::send_pic_pair::form, 1):
    case opcode_of(lay::send_pic_pair::form, 2):
    case opcode_of(lay::send_pic_pair::form, 3): {
      // A SENDPICP first word; its payload word follows it.
      namespace p = lay::send_pic_pair;
      const std::uint32_t payload = words[offset + 1];
      Op::Send& send =
          set_send(operation, advance, SendEncoding::PicPair, p::count_minus_one.get(word) + 1,
                   p::source_word.get(word), static_cast<std::uint8_t>(p::control.get(word)));
      send.controls.push_back({IncomingControlStream::Xpic, p::payload_xpic.get(payload)});
      send.controls.push_back(
          {IncomingControlStream::Pic,
           decode_detail::pic_value(p::pic_selector.get(word), p::payload_pic.get(payload))});
      break;
    }
    case opcode_of(lay::delay::form):
      // DELAY, SYNC and the return word share this opcode; anything else under it is unknown.
      if (lay::delay::form.is(word)) {
        set<Op::Delay>(operation, advance, lay::delay::cycles.get(word) + 1);
      } else if (word == RETURN_INSTRUCTION) {
        set<Op::Return>(operation, advance, 0);
      } else if (lay::sync::form.is(word)) {
        set<Op::Sync>(operation, advance, 0,
                      static_cast<std::uint8_t>(lay::sync::operand.get(word)));
      } else {
        set<Op::Unknown>(operation, advance, 0, word);
      }
      break;
    default:
      set<Op::Unknown>(operation, advance, 0, word);
      break;
  }
  return pair ? 2 : 1;
}

inline Result<DecodedOperation> decode_operation(std::span<const std::uint32_t> words,
                                                 std::size_t offset) {
  // One result object for every path, filled in place (see decode_detail::set).
  Result<DecodedOperation> result{std::in_place};
  const std::uint32_t width =
      decode_detail::decode_into(words, offset, result->operation, result->advance);
  if (width == 0) [[unlikely]] {
    result = decode_detail::truncated_send_pair();
    return result;
  }
  result->width = width;
  return result;
}

}  // namespace vantor::exchange
