// Per-word checks of the exhaustive decoder: decode, classify, re-encode, compare.
#include "word_check.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <variant>

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange::exhaustive {

namespace lay = layout;
using Op = PlanOperation;

// Checks one instruction word by decoding it, comparing the result with the advance functions and
// classification predicates, and re-encoding it from its decoded fields. check_word drives this
// and hands sends to check_send and words of the plain forms to check_plain, which return the
// shape to count. All of them report through one Checker per word, which writes to the caller's
// Tally. The numeric order of Shape matters throughout: it indexes the names and the counters,
// numbers the bits of plain_forms and separates exchange shapes from plain ones.
std::string_view to_string(Shape shape) {
  // The names stand in the order of Shape. The array takes its length from Count_, so a shape
  // added without a name still compiles, shifts the names after it and leaves the last one empty.
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Shape::Count_)> names{
      "RETURN",  "DELAY",   "DELAY PIC", "DELAY XPIC", "SEND",
      "SENDOFF", "SENDPIC", "SENDPICP",  "SYNC",       "SETZI",
      "PUT",     "BR",      "ADD",       "AND",        "SHL",
      "BRZ",     "CALL",    "LD32",      "ST32",       "other (Unknown)"};
  return names[static_cast<std::size_t>(shape)];
}

// A worker meets its words in rising order, so the mismatches it kept are its lowest. Sorting the
// joined lists before cutting them therefore leaves the lowest of the whole run, whatever order
// the workers merge in.
void Tally::add(const Tally& other) {
  words += other.words;
  mismatches += other.mismatches;
  loose += other.loose;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    shapes[i] += other.shapes[i];
  }
  first.insert(first.end(), other.first.begin(), other.first.end());
  std::ranges::sort(first, {}, &Mismatch::word);
  if (first.size() > kept_mismatches) {
    first.resize(kept_mismatches);
  }
}

// Unsigned arithmetic wraps modulo 2^32, and an odd factor can be undone there, so no two words
// share a payload. Word 0 gives 0x7f4a7c15 and word 1 gives 0x1d81f5c6.
std::uint32_t payload_for(std::uint32_t word) {
  // An odd multiplier and an added constant: a bijection of the 32-bit words.
  return word * 0x9e3779b1u + 0x7f4a7c15u;
}

namespace {

// Collects the outcome of the checks on one word.
class Checker {
 public:
  // One Checker serves one word. It keeps a reference to the tally, which must outlive it.
  Checker(std::uint32_t word, Tally& tally) : word_(word), tally_(tally) {}

  // Records a mismatch unless `ok`; returns `ok`.
  bool expect(bool ok, std::string_view what) {
    // Only the first failure of a word counts, so mismatches is a number of words and not of
    // failed checks. Later checks still run but record nothing more.
    if (!ok && !failed_) {
      failed_ = true;
      ++tally_.mismatches;
      if (tally_.first.size() < Tally::kept_mismatches) {
        // The text is kept as a view and printed after all checks are done, so callers must pass
        // string literals or other text that lives as long as the tally.
        tally_.first.push_back({word_, what});
      }
    }
    return ok;
  }
  // Compares a re-encoded word with this word, tolerating a difference in `loose_bits` only
  // (bits of the form that no encoder sets).
  void same_word(const Result<std::uint32_t>& encoded, std::uint32_t loose_bits,
                 std::string_view what) {
    // Without a value there is nothing to compare, and reading *encoded below would be undefined.
    if (!expect(encoded.has_value(), what)) {
      return;
    }
    // The loose bits are cleared in the word but not in the encoded value, so an encoder that did
    // set one of them would still count as a mismatch.
    expect((word_ & ~loose_bits) == *encoded, what);
    if ((word_ & loose_bits) != 0) {
      ++tally_.loose;
    }
  }
  void same_word(std::uint32_t encoded, std::string_view what) {
    // Wraps the plain word in a Result so that checked and unchecked encoders go through the same
    // comparison, here with no bits tolerated.
    same_word(Result<std::uint32_t>(encoded), 0, what);
  }

 private:
  std::uint32_t word_;
  Tally& tally_;
  bool failed_ = false;
};

// The plain (non-exchange) forms that `word` matches, as a bit set over Shape.
std::uint32_t plain_forms(std::uint32_t word) {
  // The shape's number is its bit position: Setzi is 9 and gives 0x200, St32 is 18 and gives
  // 0x40000. A shape numbered 32 or higher would not fit the set.
  auto bit = [](Shape s) { return 1u << static_cast<unsigned>(s); };
  std::uint32_t set = 0;
  // Every form is tested, without stopping at the first match, so that check_word can see when two
  // forms overlap.
  set |= lay::setzi::form.is(word) ? bit(Shape::Setzi) : 0;
  set |= lay::put::form.is(word) ? bit(Shape::Put) : 0;
  set |= lay::br::form.is(word) ? bit(Shape::Br) : 0;
  set |= lay::add::form.is(word) ? bit(Shape::Add) : 0;
  set |= lay::and_imm::form.is(word) ? bit(Shape::And) : 0;
  set |= lay::shl::form.is(word) ? bit(Shape::Shl) : 0;
  set |= lay::brz::form.is(word) ? bit(Shape::Brz) : 0;
  set |= lay::call::form.is(word) ? bit(Shape::Call) : 0;
  set |= lay::ld32::form.is(word) ? bit(Shape::Ld32) : 0;
  set |= lay::st32::form.is(word) ? bit(Shape::St32) : 0;
  return set;
}

// Re-encodes a word of a plain form from its fields through the checked (and, where the library
// has one, the unchecked) encoder.
Shape check_plain(std::uint32_t word, Shape shape, Checker& c) {
  // These casts keep only the low bits. If a field were wider than its cast, the lost bits would
  // show up as a re-encoding mismatch.
  auto u8 = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  auto u16 = [](std::uint32_t v) { return static_cast<std::uint16_t>(v); };
  switch (shape) {
    case Shape::Setzi: {
      const auto reg = u8(lay::setzi::reg.get(word));
      const auto immediate = lay::setzi::immediate.get(word);
      c.same_word(encode_setzi_m(reg, immediate), 0, "SETZI does not re-encode");
      // Both encoders are compared with the word itself, which also proves that they agree with
      // each other.
      c.same_word(setzi_m(reg, immediate), "setzi_m differs from encode_setzi_m");
      break;
    }
    case Shape::Put: {
      const auto reg = u8(lay::put::reg.get(word));
      const auto special = u8(lay::put::special.get(word));
      c.same_word(encode_put_special_m(special, reg), 0, "PUT does not re-encode");
      // This encoder takes no register argument, so it can only be compared on words whose
      // register field is 8.
      if (reg == 8) {
        c.same_word(put_special_from_m8(special), "put_special_from_m8 differs");
      }
      break;
    }
    case Shape::Br: {
      const auto reg = u8(lay::br::reg.get(word));
      c.same_word(encode_br_m(reg), 0, "BR does not re-encode");
      c.same_word(br_m(reg), "br_m differs from encode_br_m");
      break;
    }
    case Shape::Add: {
      namespace a = lay::add;
      // The immediate is read as signed: a field value of 0xffff is passed to the encoder as -1.
      const auto immediate = static_cast<std::int16_t>(a::immediate.get(word));
      c.same_word(
          encode_add_m_immediate(u8(a::destination.get(word)), u8(a::source.get(word)), immediate),
          0, "ADD does not re-encode");
      break;
    }
    case Shape::And: {
      namespace a = lay::and_imm;
      c.same_word(encode_and_m_immediate(u8(a::destination.get(word)), u8(a::source.get(word)),
                                         u16(a::immediate.get(word))),
                  0, "AND does not re-encode");
      break;
    }
    case Shape::Shl: {
      namespace s = lay::shl;
      c.same_word(encode_shl_m_immediate(u8(s::destination.get(word)), u8(s::source.get(word)),
                                         u16(s::immediate.get(word))),
                  0, "SHL does not re-encode");
      break;
    }
    case Shape::Brz:
      // The field holds a word index while the encoder is given a byte address, hence the factor:
      // a field value of 3 is passed as 12. CALL below works the same way.
      c.same_word(
          encode_brz_m_immediate(u8(lay::brz::reg.get(word)), lay::brz::target_word.get(word) * 4),
          0, "BRZ does not re-encode");
      break;
    case Shape::Call:
      c.same_word(encode_call_m_immediate(u8(lay::call::reg.get(word)),
                                          lay::call::target_word.get(word) * 4),
                  0, "CALL does not re-encode");
      break;
    case Shape::Ld32: {
      namespace l = lay::ld32;
      c.same_word(encode_ld32_m_immediate(u8(l::destination.get(word)), u8(l::base.get(word)),
                                          u8(l::delta.get(word)), u16(l::offset.get(word))),
                  0, "LD32 does not re-encode");
      break;
    }
    case Shape::St32: {
      namespace s = lay::st32;
      c.same_word(encode_st32_m_immediate(u8(s::source.get(word)), u8(s::base.get(word)),
                                          u8(s::delta.get(word)), u16(s::offset.get(word))),
                  0, "ST32 does not re-encode");
      break;
    }
    // plain_forms sets bits only for the shapes handled above, so a form added there also needs a
    // case here, or its words are counted as Other without being re-encoded.
    default:
      return Shape::Other;
  }
  return shape;
}

// The receive event that carries `control`, as the emitters build it (delay 0).
ReceiveEvent event_for(const IncomingControl& control) {
  if (control.stream == IncomingControlStream::Pic) {
    // The getters of the DELAY PIC word are applied to the bare control value, which works because
    // the control holds its selector and value at the same bit positions as the word. The XPIC
    // branch relies on the same layout.
    const std::uint32_t selector = lay::delay_pic::selector.get(control.value);
    return {0, delay_pic(0, selector, lay::delay_pic::value.get(control.value)),
            selector == 0 ? ReceiveEventKind::Pointer : ReceiveEventKind::Format};
  }
  const std::uint32_t selector = lay::delay_xpic::selector.get(control.value);
  return {0, delay_xpic(0, selector, lay::delay_xpic::value.get(control.value)),
          selector == 0 ? ReceiveEventKind::OrdinarySource : ReceiveEventKind::PairedSource};
}

// True when a control value fits its stream's field (19 bits PIC, 14 bits XPIC).
bool control_fits(const IncomingControl& control) {
  return control.stream == IncomingControlStream::Pic
             ? lay::delay_pic::control.fits(control.value)
             : lay::delay_xpic::control.fits(control.value);
}

// Re-encodes a decoded send from its fields; returns its shape.
Shape check_send(std::uint32_t word, std::uint32_t payload, const Op::Send& send, Checker& c) {
  // A send of zero words would wrap to 0xffffffff here; check_word has by then already recorded it
  // as a mismatch.
  const std::uint32_t count_minus_one = send.words - 1;
  switch (send.encoding) {
    case SendEncoding::Explicit:
      // A failed expect does not leave the function, so value_or(0) below keeps the re-encoding
      // defined when the send control is absent.
      c.expect(send.controls.empty() && send.send_control, "SEND fields");
      c.same_word(encode_send(count_minus_one, send.send_control.value_or(0), send.raw_operand), 0,
                  "SEND does not re-encode");
      return Shape::Send;
    case SendEncoding::Offset:
      c.expect(send.controls.empty() && send.send_control && send.words <= 4096, "SENDOFF fields");
      c.same_word(send_off(count_minus_one, send.send_control.value_or(0), send.raw_operand),
                  "SENDOFF does not re-encode");
      return Shape::SendOff;
    case SendEncoding::Pic: {
      // Returns early because the code below reads controls[0] and splits its value by field,
      // which needs exactly one control that fits its stream.
      if (!c.expect(
              send.controls.size() == 1 && !send.send_control && control_fits(send.controls[0]),
              "SENDPIC fields")) {
        return Shape::SendPic;
      }
      const IncomingControl& control = send.controls[0];
      Result<std::uint32_t> encoded = encode_send_control(count_minus_one, event_for(control));
      // An XPIC control leaves bits 13..17 of the operand unused; the raw operand keeps them.
      const std::uint32_t loose =
          control.stream == IncomingControlStream::Xpic
              ? lay::send_pic::operand.mask() & ~lay::send_pic::xpic_operand.mask()
              : 0;
      c.same_word(encoded, loose, "SENDPIC does not re-encode");
      // For an XPIC control the comparison above ignores the loose bits, so this is the check that
      // proves the decoder kept the whole operand, those bits included.
      c.expect(lay::send_pic::operand.get(word) == send.raw_operand, "SENDPIC raw operand");
      return Shape::SendPic;
    }
    case SendEncoding::PicPair: {
      // The decoder must list the XPIC control first and the PIC control second. The rest of this
      // case depends on both controls and the send control being present.
      if (!c.expect(send.controls.size() == 2 && send.send_control &&
                        send.controls[0].stream == IncomingControlStream::Xpic &&
                        send.controls[1].stream == IncomingControlStream::Pic &&
                        control_fits(send.controls[0]) && control_fits(send.controls[1]),
                    "SENDPICP fields")) {
        return Shape::SendPicPair;
      }
      const std::array<ReceiveEvent, 2> events{event_for(send.controls[0]),
                                               event_for(send.controls[1])};
      const std::array<ReceiveEvent, 2> swapped{events[1], events[0]};
      const std::array<std::uint32_t, 2> expected{word, payload};
      // The encoder must give the same two words whichever way round the events are passed, so
      // both orders are compared with the word and its payload.
      for (const auto& order : {events, swapped}) {
        auto encoded =
            encode_send_control_pair(count_minus_one, send.raw_operand, *send.send_control, order);
        c.expect(encoded.has_value() && *encoded == expected, "SENDPICP does not re-encode");
      }
      return Shape::SendPicPair;
    }
  }
  // Reached only when the encoding is none of the enumerators handled above.
  c.expect(false, "send encoding out of range");
  return Shape::Other;
}

}  // namespace

void check_word(std::uint32_t word, Tally& tally) {
  Checker c(word, tally);
  // Counted before any check, so a word that is abandoned early still counts towards the total
  // that main compares with its index count. Such a word is missing from the figures by shape.
  ++tally.words;
  const std::uint32_t payload = payload_for(word);
  const std::array<std::uint32_t, 2> words{word, payload};
  const bool pair = is_send_control_pair(word);

  // Alone, only a SENDPICP first word fails (its payload is missing); with its payload it decodes.
  Result<DecodedOperation> decoded = decode_operation(std::span(words).first(1), 0);
  if (!decoded) {
    c.expect(pair && decoded.error().reason() == ScheduleReason::TruncatedSendpicpPayload,
             "decoding fails");
    // The retry offers both words whatever the first error was, so that a word failing for another
    // reason is recorded above and its remaining checks still run if it decodes now.
    decoded = decode_operation(words, 0);
    if (!c.expect(decoded.has_value(), "SENDPICP with its payload fails to decode")) {
      return;
    }
  } else {
    c.expect(!pair, "a SENDPICP first word decodes without its payload");
  }

  const DecodedOperation& d = *decoded;
  const std::uint32_t advance = instruction_advance(word);
  c.expect(d.width == (pair ? 2u : 1u), "width");
  c.expect(d.advance == advance, "advance differs from instruction_advance");

  const auto* send = std::get_if<Op::Send>(&d.operation.value);
  const auto* control = std::get_if<IncomingControl>(&d.operation.value);
  // False for anything that is not a send, so each comparison below tests its predicate both ways:
  // it must hold for its own encoding and fail for every other word.
  auto encoded_as = [&](SendEncoding e) { return send != nullptr && send->encoding == e; };
  c.expect(pair == encoded_as(SendEncoding::PicPair), "is_send_control_pair");
  c.expect(is_send_control(word) == encoded_as(SendEncoding::Pic), "is_send_control");
  c.expect(is_send_off(word) == encoded_as(SendEncoding::Offset), "is_send_off");
  c.expect(is_payload_send(word) ==
               (encoded_as(SendEncoding::Explicit) || encoded_as(SendEncoding::Offset)),
           "is_payload_send");
  // A send of N words advances by N. Apart from sends, only plain delays and delays with a control
  // may advance; the others, such as SYNC and RETURN, must report 0.
  if (send != nullptr) {
    c.expect(send->words == advance && send->words >= 1, "send words differ from its advance");
  } else if (!std::holds_alternative<Op::Delay>(d.operation.value) && control == nullptr) {
    c.expect(advance == 0, "an untimed word advances");
  }

  // Timed control words: their maximum advance, and setting their own advance is the identity.
  const auto maximum = maximum_timed_instruction_advance(word);
  const bool is_pic = control != nullptr && control->stream == IncomingControlStream::Pic;
  const bool is_xpic = control != nullptr && control->stream == IncomingControlStream::Xpic;
  // Only the two delays that carry a control have a maximum, 128 for PIC and 4096 for XPIC; a
  // plain delay must give no value, like any other word.
  c.expect(maximum == (is_pic    ? std::optional<std::uint32_t>(128)
                       : is_xpic ? std::optional<std::uint32_t>(4096)
                                 : std::nullopt),
           "maximum_timed_instruction_advance");
  std::uint32_t edited = word;
  // Untimed words advance by 0, so the request is raised to 1 for them. For a timed word the
  // request is its own advance, and writing that back must change nothing.
  Result<void> set = set_instruction_advance(edited, std::max(advance, 1u));
  if (control != nullptr || std::holds_alternative<Op::Delay>(d.operation.value)) {
    c.expect(set.has_value() && edited == word, "set_instruction_advance is not the identity");
  } else {
    // Refusing to edit has two reasons: SEND, SENDOFF and SENDPIC words must report a truncated
    // send, while the rest, SENDPICP first words included, must report that they are not a delay.
    const bool truncates = is_payload_send(word) || is_send_control(word);
    c.expect(
        !set && edited == word &&
            set.error().reason() == (truncates ? ScheduleReason::ScheduledOffsetTruncatesASend
                                               : ScheduleReason::FirstScheduledEventIsNotADelay),
        "set_instruction_advance on a word that is not a delay");
  }

  // Re-encode from the decoded fields.
  const std::uint32_t plain = plain_forms(word);
  Shape shape = Shape::Other;
  if (std::holds_alternative<Op::Return>(d.operation.value)) {
    // RETURN is the BR form with register 10. It is taken out here, so the BR figure does not
    // include it.
    shape = Shape::Return;
    c.expect(plain == 1u << static_cast<unsigned>(Shape::Br), "RETURN is not a BR");
    c.same_word(encode_br_m(10), 0, "RETURN differs from encode_br_m(10)");
  } else if (std::holds_alternative<Op::Delay>(d.operation.value)) {
    shape = Shape::Delay;
    // The encoders take the advance less one, so an advance of 1 is passed as 0.
    c.same_word(encode_exchange_delay(advance - 1), "DELAY does not re-encode");
    c.same_word(delay(advance - 1), "delay differs from encode_exchange_delay");
  } else if (control != nullptr) {
    c.expect(control_fits(*control), "control value wider than its field");
    if (is_pic) {
      shape = Shape::DelayPic;
      const std::uint32_t selector = lay::delay_pic::selector.get(control->value);
      const std::uint32_t value = lay::delay_pic::value.get(control->value);
      c.same_word(encode_exchange_delay_pic(advance - 1, selector, value),
                  "DELAY PIC does not re-encode");
      c.same_word(delay_pic(advance - 1, selector, value), "delay_pic differs");
    } else {
      shape = Shape::DelayXpic;
      const std::uint32_t selector = lay::delay_xpic::selector.get(control->value);
      const std::uint32_t value = lay::delay_xpic::value.get(control->value);
      c.same_word(encode_exchange_delay_xpic(advance - 1, selector, value),
                  "DELAY XPIC does not re-encode");
      c.same_word(delay_xpic(advance - 1, selector, value), "delay_xpic differs");
    }
  } else if (send != nullptr) {
    shape = check_send(word, payload, *send, c);
  } else if (const auto* sync = std::get_if<Op::Sync>(&d.operation.value)) {
    shape = Shape::Sync;
    // Rebuilt from the fixed bits of the form and the decoded operand, without a library encoder.
    c.same_word(lay::sync::operand.set(lay::sync::form.fixed, sync->operand),
                "SYNC does not re-encode");
  } else {
    // Every other alternative has been handled above; if the variant gained one, std::get would
    // throw here instead of miscounting it.
    const auto& unknown = std::get<Op::Unknown>(d.operation.value);
    c.expect(unknown.word == word, "Unknown does not keep its word");
    c.expect(std::popcount(plain) <= 1, "a word matches two plain forms");
    // The lowest set bit names the shape: 0x1000 has 12 trailing zeros, which is Add. An empty set
    // must be skipped, because countr_zero would give 32, which is no shape.
    if (plain != 0) {
      shape = check_plain(word, static_cast<Shape>(std::countr_zero(plain)), c);
    }
  }
  // Relies on the exchange shapes being declared before Setzi. Return is left out because it is
  // expected to match BR.
  if (shape != Shape::Return && shape != Shape::Other && shape < Shape::Setzi) {
    c.expect(plain == 0, "an exchange word also matches a plain form");
  }
  ++tally.shapes[static_cast<std::size_t>(shape)];
}

}  // namespace vantor::exchange::exhaustive
