// Fuzzes every encoder with random operands: accepted words decode and read back to the same
// operands, rejected operands give exactly the documented message, and the unchecked forms
// truncate each operand to its field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace {

using namespace vantor::exchange;
namespace lay = layout;
using fuzz::check;
using Op = PlanOperation;

// Decodes the instruction at offset 0 and aborts on an error, so callers can use the result
// unchecked. Taking a span lets a SENDPICP arrive with both its words.
DecodedOperation decode(std::span<const std::uint32_t> words) {
  Result<DecodedOperation> d = decode_operation(words, 0);
  check(d.has_value(), "an encoded word does not decode");
  return *d;
}
DecodedOperation decode(std::uint32_t word) {
  return decode(std::span(&word, 1));
}

// `result` is the word when `accepted`, else Schedule(message).
bool outcome(const Result<std::uint32_t>& result, bool accepted, std::string_view message) {
  if (accepted) {
    check(result.has_value(), "valid operands rejected");
  } else {
    check(!result && result.error() == ExchangeError::Schedule(message),
          "invalid operands not rejected with the documented message");
  }
  // check aborts on a mismatch, so true means that result holds a word; callers rely on this when
  // they dereference it inside their if.
  return accepted;
}

// A plain word decodes as Unknown (BR m10 as Return) with no advance.
void plain(std::uint32_t word) {
  const DecodedOperation d = decode(word);
  check(d.advance == 0 && instruction_advance(word) == 0 && d.width == 1, "plain word advances");
  if (word == RETURN_INSTRUCTION) {
    check(std::holds_alternative<Op::Return>(d.operation.value), "return");
  } else {
    check(d.operation == Op{Op::Unknown{word}}, "plain word does not decode as Unknown");
  }
}

// Shared by the four send encodings. The words argument is the count operand plus one, and a send
// takes one cycle per word, so the same number must come back as the advance. SENDPIC passes
// nullopt because it has no send control.
void send_like(const DecodedOperation& d, SendEncoding encoding, std::uint32_t words,
               std::uint32_t raw, std::optional<std::uint8_t> control) {
  const auto* send = std::get_if<Op::Send>(&d.operation.value);
  check(send != nullptr && send->encoding == encoding, "send encoding");
  check(send->words == words && d.advance == words, "words sent");
  check(send->raw_operand == raw, "raw operand");
  check(send->send_control == control, "send control");
}

// The instruction is either an arbitrary word or a timed delay of the form that matches the kind.
// The cast yields kinds 0 to 5, so an enumerator beyond them would need a larger pick.
ReceiveEvent random_event(fuzz::Operands& in) {
  const auto kind = static_cast<ReceiveEventKind>(in.pick(6));
  std::uint32_t instruction = in.any<std::uint32_t>();
  if (in.flag()) {
    instruction = is_pic(kind) ? delay_pic(in.any<std::uint32_t>(), in.pick(2), instruction)
                               : delay_xpic(in.any<std::uint32_t>(), in.pick(2), instruction);
  }
  // Drawing cycles mostly from three values makes two events of a pair share a time often enough
  // to get past the event-time rule.
  return {in.one_of<std::uint32_t>({0, 1, 189}), instruction, kind};
}

// The control an event's instruction carries: bits 0..18 for PIC, 0..13 for XPIC.
IncomingControl control_of(const ReceiveEvent& e) {
  // The instruction need not be a timed delay: the control is whatever its field bits hold, and
  // the send encoders must carry exactly those bits.
  return is_pic(e.kind) ? IncomingControl{IncomingControlStream::Pic,
                                          lay::delay_pic::control.get(e.instruction)}
                        : IncomingControl{IncomingControlStream::Xpic,
                                          lay::delay_xpic::control.get(e.instruction)};
}

void send_controls(fuzz::Operands& in) {
  if (in.flag()) {
    const auto count = in.near<std::uint32_t>(64);
    const ReceiveEvent event = random_event(in);
    const auto word = encode_send_control(count, event);
    if (outcome(word, count <= 63, "SENDPIC count")) {
      const DecodedOperation d = decode(*word);
      check(is_send_control(*word) && !is_payload_send(*word), "SENDPIC classification");
      const auto& send = std::get<Op::Send>(d.operation.value);
      send_like(d, SendEncoding::Pic, count + 1, send.raw_operand, std::nullopt);
      check(send.controls == IncomingControls{control_of(event)}, "SENDPIC control");
    }
    return;
  }
  const auto count = in.near<std::uint32_t>(64);
  const auto address = in.near<std::uint32_t>(0x40000);
  const auto control = in.near<std::uint32_t>(8);
  // Two events is the valid size and fills half of the listed values. The modulo bounds the
  // arbitrary choice of one_of: 4294967295 becomes 3, so there are at most three events.
  std::vector<ReceiveEvent> events(in.one_of<unsigned>({2, 2, 2, 0, 1, 3}) % 4);
  for (ReceiveEvent& e : events) {
    e = random_event(in);
  }
  const ReceiveEvent* pic = nullptr;
  const ReceiveEvent* xpic = nullptr;
  // Finds the first event of each stream, since a pair may come in either order. The pointers
  // refer into events, which must not be resized from here on.
  for (const ReceiveEvent& e : events) {
    pic = pic == nullptr && is_pic(e.kind) ? &e : pic;
    xpic = xpic == nullptr && is_xpic(e.kind) ? &e : xpic;
  }
  const auto pair = encode_send_control_pair(count, address, control, events);
  std::string_view error;
  // The branches follow the order in which the encoder reports errors. Two XPIC events with count
  // 64 give the operand error; with valid operands they give the missing PIC error, even if their
  // times differ too.
  if (count > 63 || address > 0x3ffff || control > 7 || events.size() != 2) {
    error = "SENDPICP operand";
  } else if (pic == nullptr) {
    error = "SENDPICP PIC control";
  } else if (xpic == nullptr) {
    error = "SENDPICP XPIC control";
  } else if (pic->cycles != xpic->cycles) {
    error = "SENDPICP event time";
  }
  if (!error.empty()) {
    check(!pair && pair.error() == ExchangeError::Schedule(error), "SENDPICP error");
    return;
  }
  check(pair.has_value(), "SENDPICP rejected");
  check(is_send_control_pair((*pair)[0]), "SENDPICP classification");
  const DecodedOperation d = decode(*pair);
  check(d.width == 2, "SENDPICP width");
  send_like(d, SendEncoding::PicPair, count + 1, address, static_cast<std::uint8_t>(control));
  // Decoded controls come as XPIC then PIC, whatever order the events had on input.
  check(std::get<Op::Send>(d.operation.value).controls ==
            IncomingControls{control_of(*xpic), control_of(*pic)},
        "SENDPICP controls");
}

// Checks that retiming changes the delay field and nothing else, and that a refused change leaves
// the word alone. Three of the four choices build a well-formed delay; the last keeps the
// arbitrary word, which can reach the send and not-a-delay errors.
void set_advance(fuzz::Operands& in) {
  std::uint32_t word = in.any<std::uint32_t>();
  switch (in.pick(4)) {
    case 0:
      word = delay(word);
      break;
    case 1:
      // Each operand takes its own bits of the random word: 0 to 6 for the cycles, 7 for the
      // one-bit operand, 8 and up for the value, so all three vary independently.
      word = delay_pic(word, word >> 7, word >> 8);
      break;
    case 2:
      word = delay_xpic(word, word >> 12, word >> 13);
      break;
    default:
      break;
  }
  // Each form's maximum appears beside the first value past it: 128 and 129, 4096 and 4097, 524288
  // and 524289.
  const auto advance = in.one_of<std::uint32_t>({0, 1, 128, 129, 4096, 4097, 524288, 524289});
  const std::uint32_t before = word;
  const Result<void> set = set_instruction_advance(word, advance);
  std::string_view error;
  std::optional<lay::Field> field;
  std::uint32_t maximum = 0;
  // The form of the word picks the field, its maximum and the overflow message. For words that are
  // not delays field stays empty, which leaves an error as the only expected outcome.
  if (lay::delay::form.is(before)) {
    field = lay::delay::cycles, maximum = 524288, error = "delay advance overflow";
  } else if (lay::delay_pic::form.is(before)) {
    field = lay::delay_pic::cycles, maximum = 128, error = "PIC delay advance overflow";
  } else if (lay::delay_xpic::form.is(before)) {
    field = lay::delay_xpic::cycles, maximum = 4096, error = "XPIC delay advance overflow";
  } else if (is_payload_send(before) || is_send_control(before)) {
    error = "scheduled offset truncates a send";
  } else {
    error = "first scheduled event is not a delay";
  }
  // Zero outranks the other errors: even a send reports the zero advance, not the truncation
  // message.
  if (advance == 0) {
    error = "zero event advance";
  } else if (field && advance <= maximum) {
    // The field stores the advance minus one, so a PIC delay of 128 is held as 127 in seven bits.
    // Comparing whole words also shows that the control bits survive.
    check(set.has_value() && word == field->set(before, advance - 1),
          "set_instruction_advance changes more than the delay");
    check(instruction_advance(word) == advance, "advance not set");
    return;
  }
  check(!set && set.error() == ExchangeError::Schedule(error) && word == before,
        "set_instruction_advance error");
}

// Runs one test per call. Doubled case labels double a test's weight, and the default takes 15 to
// 17, so set_advance gets three of eighteen picks. Reordering cases or draws changes what a saved
// input means.
void one_case(fuzz::Operands& in) {
  switch (in.pick(18)) {
    case 0: {
      // Declarators in one declaration are evaluated left to right, so the operands draw input
      // bytes in a fixed order; as function arguments their order would be unspecified.
      const auto c = in.near<std::uint32_t>(64), d = in.near<std::uint32_t>(8),
                 b = in.near<std::uint32_t>(0x40000);
      const auto w = encode_send(c, d, b);
      if (outcome(w, c <= 63 && d <= 7 && b <= 0x3ffff, "send instruction operand")) {
        check(is_payload_send(*w) && !is_send_off(*w), "SEND classification");
        send_like(decode(*w), SendEncoding::Explicit, c + 1, b, static_cast<std::uint8_t>(d));
      }
      break;
    }
    case 1: {
      const auto r = in.reg();
      const auto imm = in.near<std::uint32_t>(0x100000);
      const auto w = encode_setzi_m(r, imm);
      if (outcome(w, r < 16 && imm < 0x100000, "setzi operand")) {
        check(*w == setzi_m(r, imm) && lay::setzi::form.is(*w), "setzi_m");
        check(lay::setzi::reg.get(*w) == r && lay::setzi::immediate.get(*w) == imm, "SETZI");
        plain(*w);
      }
      break;
    }
    case 2: {
      const auto r = in.reg();
      const auto w = encode_br_m(r);
      if (outcome(w, r < 16, "branch register")) {
        check(*w == br_m(r) && lay::br::form.is(*w) && lay::br::reg.get(*w) == r, "BR");
        plain(*w);
      }
      break;
    }
    case 3: {
      const auto special = in.any<std::uint8_t>();
      const auto r = in.reg();
      const auto w = encode_put_special_m(special, r);
      if (outcome(w, r < 16, "put source register")) {
        check(lay::put::form.is(*w) && lay::put::reg.get(*w) == r &&
                  lay::put::special.get(*w) == special,
              "PUT");
        check(r != 8 || *w == put_special_from_m8(special), "put_special_from_m8");
        plain(*w);
      }
      break;
    }
    case 4: {
      const auto dst = in.reg(), src = in.reg();
      const auto imm = in.one_of<std::int32_t>({-32769, -32768, -1, 0, 32767, 32768});
      const auto w = encode_add_m_immediate(dst, src, imm);
      const bool imm_ok = imm >= -32768 && imm <= 32767;
      // The immediate is judged before the registers, so 32768 with register 16 must yield the
      // immediate message.
      if (!imm_ok) {
        outcome(w, false, "add immediate operand");
      } else if (outcome(w, dst < 16 && src < 16, "add register operand")) {
        // The field holds raw bits; the cast to int16_t restores the sign, so 0xffff reads back as
        // -1.
        check(lay::add::form.is(*w) && lay::add::destination.get(*w) == dst &&
                  lay::add::source.get(*w) == src &&
                  static_cast<std::int16_t>(lay::add::immediate.get(*w)) == imm,
              "ADD");
        plain(*w);
      }
      break;
    }
    case 5:
    case 6: {
      const bool shl = in.flag();
      const auto dst = in.reg(), src = in.reg();
      const auto imm = in.near<std::uint16_t>(0x1000);
      const auto w =
          shl ? encode_shl_m_immediate(dst, src, imm) : encode_and_m_immediate(dst, src, imm);
      if (outcome(w, dst < 16 && src < 16 && imm < 0x1000,
                  shl ? "shift-left operand" : "and operand")) {
        const lay::Form form = shl ? lay::shl::form : lay::and_imm::form;
        check(form.is(*w) && lay::reg_mid.get(*w) == dst && lay::reg_high.get(*w) == src &&
                  lay::and_imm::immediate.get(*w) == imm,
              "AND/SHL");
        plain(*w);
      }
      break;
    }
    case 7: {
      const bool call = in.flag();
      const auto r = in.reg();
      const auto target = in.near<std::uint32_t>(0x200000);
      const auto w = call ? encode_call_m_immediate(r, target) : encode_brz_m_immediate(r, target);
      // Targets are byte addresses but the field holds words: 0x1ffffc, the last valid one, is
      // stored as 0x7ffff. An unaligned target has no encoding.
      if (outcome(w, r < 16 && target % 4 == 0 && target < 0x200000,
                  call ? "call operand" : "brz operand")) {
        const lay::Form form = call ? lay::call::form : lay::brz::form;
        check(form.is(*w) && lay::reg_high.get(*w) == r &&
                  lay::brz::target_word.get(*w) * 4 == target &&
                  *w == (form.fixed | lay::reg_high.place(r) |
                         lay::brz::target_word.place(target / 4)),
              "BRZ/CALL");
        // Every fixed bit, bit 19 among them, tells the form: flipping one leaves it.
        for (unsigned bit = 0; bit < 32; ++bit) {
          // Bits outside match belong to operands and are skipped, since flipping one of those
          // keeps the form.
          const std::uint32_t flip = 1u << bit;
          check((form.match & flip) == 0 || !form.is(*w ^ flip), "BRZ/CALL fixed bit");
        }
        plain(*w);
      }
      break;
    }
    case 8: {
      const bool store = in.flag();
      const auto a = in.reg(), base = in.reg(), delta = in.reg();
      const auto offset = in.near<std::uint16_t>(0x1000);
      const auto w = store ? encode_st32_m_immediate(a, base, delta, offset)
                           : encode_ld32_m_immediate(a, base, delta, offset);
      if (outcome(w, a < 16 && base < 16 && delta < 16 && offset < 0x1000,
                  store ? "st32 operand" : "ld32 operand")) {
        const lay::Form form = store ? lay::st32::form : lay::ld32::form;
        check(form.is(*w) && lay::reg_mid.get(*w) == a && lay::reg_high.get(*w) == base &&
                  lay::reg_low.get(*w) == delta && lay::ld32::offset.get(*w) == offset,
              "LD32/ST32");
        plain(*w);
      }
      break;
    }
    case 9: {
      // Unchecked forms keep the low bits of their operands, hence the modulo in the expected
      // values: a count of 4096 wraps to 0 and sends one word.
      const auto c = in.any<std::uint32_t>(), d = in.any<std::uint32_t>(),
                 b = in.any<std::uint32_t>();
      const std::uint32_t w = send_off(c, d, b);
      check(is_send_off(w) && is_payload_send(w), "SENDOFF classification");
      send_like(decode(w), SendEncoding::Offset, c % 4096 + 1, b % 2048,
                static_cast<std::uint8_t>(d % 8));
      break;
    }
    case 10: {
      const auto c = in.any<std::uint32_t>();
      const std::uint32_t w = delay(c);
      check(w == encode_exchange_delay(c), "delay forwards");
      const DecodedOperation d = decode(w);
      // An operand of 524288 wraps to 0 and advances one cycle, while 524287 gives the longest
      // delay, 524288 cycles.
      check(std::holds_alternative<Op::Delay>(d.operation.value) && d.advance == c % 524288 + 1,
            "DELAY");
      check(!maximum_timed_instruction_advance(w), "DELAY has no maximum timed advance");
      break;
    }
    case 11:
    case 12: {
      const bool pic = in.flag();
      const auto a = in.any<std::uint32_t>(), b = in.any<std::uint32_t>(),
                 c = in.any<std::uint32_t>();
      const std::uint32_t w = pic ? delay_pic(a, b, c) : delay_xpic(a, b, c);
      check(w == (pic ? encode_exchange_delay_pic(a, b, c) : encode_exchange_delay_xpic(a, b, c)),
            "delay_pic/delay_xpic forward");
      const DecodedOperation d = decode(w);
      // The one-bit operand sits directly above the value: b = 1 and c = 5 give 0x40005 for PIC
      // and 0x2005 for XPIC.
      const IncomingControl expected =
          pic ? IncomingControl{IncomingControlStream::Pic, (b % 2) << 18 | c % (1u << 18)}
              : IncomingControl{IncomingControlStream::Xpic, (b % 2) << 13 | c % (1u << 13)};
      check(d.operation == Op{expected}, "timed control value");
      check(d.advance == (pic ? a % 128 : a % 4096) + 1, "timed control advance");
      check(maximum_timed_instruction_advance(w) == (pic ? 128u : 4096u), "maximum advance");
      break;
    }
    case 13:
    case 14:
      send_controls(in);
      break;
    default:
      set_advance(in);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Operands in(data, size);
  // The first pick of one_case draws at least one byte, so the loop ends. If the input runs out
  // within a case, the remaining draws return the lowest value of their range and the case still
  // completes.
  while (in.more()) {
    one_case(in);
  }
  return 0;
}
