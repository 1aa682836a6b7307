// The decoding of one exchange operation, inline for decode_operation and for the library's own
// loops over programs (validation, diagnosis). Installed, but not API: internal/ may change in
// any release. The public entry is decode_operation (decode.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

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
            selector < c::PIC_SELECTOR_BASE
                ? IncomingControl{IncomingControlStream::Xpic,
                                  decode_detail::xpic_value(selector, c::xpic_operand.get(word))}
                : IncomingControl{IncomingControlStream::Pic,
                                  decode_detail::pic_value(selector - c::PIC_SELECTOR_BASE,
                                                           c::operand.get(word))});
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
