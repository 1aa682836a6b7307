// Decoding of exchange code back into timed operations, and the debug forms of decoded
// operations. The decoder is the inverse of the encoders of words.hpp.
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
// Inline: its body is in internal/decode_inline.hpp.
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

// Debug forms name the record and its fields and print numbers in decimal; an optional field
// prints as `Some(value)` when present and `None` when absent.
// `Pic` or `Xpic`.
std::string_view to_string(IncomingControlStream stream);
// `Explicit`, `Offset`, `Pic` or `PicPair`.
std::string_view to_string(SendEncoding encoding);
// `IncomingControl { stream: Xpic, value: 1600 }`.
std::string to_string(const IncomingControl& control);
// `[IncomingControl { .. }, IncomingControl { .. }]`, or `[]` when empty.
std::string to_string(const IncomingControls& controls);
// `Delay`, `IncomingControl { .. }`, `Send { controls: [..], words: 43, ... }`, `Sync(3)`,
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

}  // namespace vantor::exchange

// The inline body of decode_operation (not API: see docs/layers.md).
#include "vantor/exchange/internal/decode_inline.hpp"
