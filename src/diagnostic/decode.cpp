// Decoding of exchange instruction words into timed operations.
#include <limits>

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

namespace lay = layout;

namespace {

using Op = PlanOperation;

// A PIC control value: the selector bit above the 18-bit pointer or format value, laid out
// as the control field of a DELAY PIC word.
std::uint32_t pic_value(std::uint32_t selector, std::uint32_t value) {
  // The same two fields are read back by control_text for delays and sends alike, so a control
  // carried by a send must have exactly the form that lay::delay_pic::control.get yields for a
  // delay.
  return lay::delay_pic::selector.place(selector) | lay::delay_pic::value.place(value);
}

// An XPIC control value: the selector bit above the 13-bit mux value, laid out as the control
// field of a DELAY XPIC word.
std::uint32_t xpic_value(std::uint32_t selector, std::uint32_t value) {
  return lay::delay_xpic::selector.place(selector) | lay::delay_xpic::value.place(value);
}

// Wraps a send that fits in one instruction word. Its advance is its word count, so a send of 16
// words moves the timeline by 16 cycles.
DecodedOperation single(PlanOperation::Send send) {
  // Taken before the move, so that the advance does not depend on a moved-from object.
  const std::uint32_t words = send.words;
  return {Op{std::move(send)}, words, 1};
}

// The SENDPICP at words[offset], whose payload word follows it.
Result<DecodedOperation> decode_pair(std::span<const std::uint32_t> words, std::size_t offset) {
  namespace p = lay::send_pic_pair;
  // The pair needs two words: in a program of 5 words, a SENDPICP at offset 4 has no payload and
  // is refused before words[5] is read.
  if (offset + 1 >= words.size()) {
    return fail(ExchangeError::Schedule("truncated SENDPICP payload"));
  }
  const std::uint32_t word = words[offset];
  const std::uint32_t payload = words[offset + 1];
  const std::uint32_t xpic = p::payload_xpic.get(payload);
  // The XPIC control comes whole from the payload, while the PIC control joins a selector from the
  // first word with a value from the payload. Their order here is the order in which
  // operation_text prints them.
  Op::Send send{
      .controls = {{IncomingControlStream::Xpic, xpic},
                   {IncomingControlStream::Pic,
                    pic_value(p::pic_selector.get(word), p::payload_pic.get(payload))}},
      .words = p::count_minus_one.get(word) + 1,
      .raw_operand = p::source_word.get(word),
      .send_control = static_cast<std::uint8_t>(p::control.get(word)),
      .encoding = SendEncoding::PicPair,
  };
  const std::uint32_t advance = send.words;
  // The width of 2 makes diagnose_plan_program step over the payload, which would otherwise be
  // decoded as an instruction of its own.
  return DecodedOperation{Op{std::move(send)}, advance, 2};
}

// The SENDPIC `word`: selectors 0 and 1 carry an XPIC control, 2 and 3 a PIC control.
DecodedOperation decode_send_pic(std::uint32_t word) {
  namespace s = lay::send_pic;
  const std::uint32_t selector = s::selector.get(word);
  // Within each pair the low selector bit survives as the control's own selector: 1 gives an XPIC
  // control with selector 1, and 3 gives a PIC control with selector 3 - 2 = 1.
  const IncomingControl control =
      selector < 2 ? IncomingControl{IncomingControlStream::Xpic,
                                     xpic_value(selector, s::xpic_operand.get(word))}
                   : IncomingControl{IncomingControlStream::Pic,
                                     pic_value(selector - 2, s::operand.get(word))};
  return single(Op::Send{
      .controls = {control},
      .words = s::count_minus_one.get(word) + 1,
      .raw_operand = s::operand.get(word),
      .send_control = std::nullopt,
      .encoding = SendEncoding::Pic,
  });
}

}  // namespace

// The caller must pass an offset below words.size(), as it is not checked here. The result holds
// the operation, the cycles it advances and the words it occupies. A truncated pair is the one
// failure; an unrecognised word is still a result.
Result<DecodedOperation> decode_operation(std::span<const std::uint32_t> words,
                                          std::size_t offset) {
  const std::uint32_t word = words[offset];
  if (word == RETURN_INSTRUCTION) {
    return DecodedOperation{Op{Op::Return{}}, 0, 1};
  }
  // Cycle fields hold the count minus one, here and in the timed controls below: a field of 51 is
  // a delay of 52 cycles, and a field of 0 still takes one.
  if (lay::delay::form.is(word)) {
    return DecodedOperation{Op{Op::Delay{}}, lay::delay::cycles.get(word) + 1, 1};
  }
  if (lay::delay_pic::form.is(word)) {
    return DecodedOperation{
        Op{IncomingControl{IncomingControlStream::Pic, lay::delay_pic::control.get(word)}},
        lay::delay_pic::cycles.get(word) + 1, 1};
  }
  if (lay::delay_xpic::form.is(word)) {
    return DecodedOperation{
        Op{IncomingControl{IncomingControlStream::Xpic, lay::delay_xpic::control.get(word)}},
        lay::delay_xpic::cycles.get(word) + 1, 1};
  }
  if (is_send_control_pair(word)) {
    return decode_pair(words, offset);
  }
  if (is_send_control(word)) {
    return decode_send_pic(word);
  }
  if (lay::send::form.is(word)) {
    return single(Op::Send{
        .controls = {},
        .words = lay::send::count_minus_one.get(word) + 1,
        .raw_operand = lay::send::base_word.get(word),
        .send_control = static_cast<std::uint8_t>(lay::send::control.get(word)),
        .encoding = SendEncoding::Explicit,
    });
  }
  if (is_send_off(word)) {
    namespace o = lay::send_off;
    // The count is split over two fields: with w the width of count_low, the send has low + high *
    // 2^w + 1 words. The inner parentheses matter because + binds tighter than |.
    return single(Op::Send{
        .controls = {},
        .words = (o::count_low.get(word) | (o::count_high.get(word) << o::count_low.width)) + 1,
        .raw_operand = o::base_word.get(word),
        .send_control = static_cast<std::uint8_t>(o::control.get(word)),
        .encoding = SendEncoding::Offset,
    });
  }
  if (lay::sync::form.is(word)) {
    return DecodedOperation{Op{Op::Sync{static_cast<std::uint8_t>(lay::sync::operand.get(word))}},
                            0, 1};
  }
  // The raw word is kept so that the listing can still name or dump it. With no advance, it leaves
  // the cycles of later rows unchanged.
  return DecodedOperation{Op{Op::Unknown{word}}, 0, 1};
}

// Walks the words in order and gives each instruction the cycles [start, end), each start being
// the previous end. The walk does not stop at a return, and the first error discards the rows
// gathered so far. An empty program gives no rows and zero cycles.
Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                    std::optional<std::uint32_t> base_address) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  PlanProgramDiagnostic diagnostic;
  std::uint64_t cycle = 0;
  std::size_t offset = 0;
  while (offset < words.size()) {
    const std::uint64_t start = cycle;
    Result<DecodedOperation> decoded = decode_operation(words, offset);
    if (!decoded) {
      return fail(decoded.error());
    }
    cycle += decoded->advance;
    // The sum is kept in 64 bits so that it cannot wrap before this test, which also makes the
    // 32-bit casts below lossless.
    if (cycle > limit) {
      return fail(ExchangeError::Schedule("diagnostic event horizon overflow"));
    }
    std::optional<std::uint32_t> address;
    if (base_address) {
      // Widened before the addition: base 0xfffffffc with offset 1 gives 0x100000000 and is
      // refused, where 32-bit arithmetic would wrap to 0.
      const std::uint64_t byte = *base_address + std::uint64_t{offset} * 4;
      if (byte > limit) {
        return fail(ExchangeError::Schedule("diagnostic row address overflow"));
      }
      address = static_cast<std::uint32_t>(byte);
    }
    diagnostic.instructions.push_back(DecodedPlanInstruction{
        .operation = std::move(decoded->operation),
        .address = address,
        .word_offset = static_cast<std::uint32_t>(offset),
        .start_cycle = static_cast<std::uint32_t>(start),
        .end_cycle = static_cast<std::uint32_t>(cycle),
    });
    offset += decoded->width;
  }
  diagnostic.event_cycles = static_cast<std::uint32_t>(cycle);
  // Counts payload words too, so it exceeds the number of instructions when the program holds a
  // SENDPICP.
  diagnostic.row_words = static_cast<std::uint32_t>(words.size());
  return diagnostic;
}

}  // namespace vantor::exchange
