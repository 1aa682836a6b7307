// Guards every instruction word three ways at once: the operands that encode it, the operation
// the decoder reads from it, and the text the listing shows for it. A wrong bit in any of them is
// silent data corruption on the chip, or a listing that misleads whoever hunts for one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/operations.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/listing.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

using Op = PlanOperation;

using fixtures::pic;
using fixtures::send;
using fixtures::xpic;

// One word (two for a SENDPICP): the encoder call that builds it, where one does, what it
// decodes to, and its listing text.
struct GoldenWord {
  // Null in rows that check decoding and listing alone. It yields a single word, so the second
  // word of a SENDPICP can't be checked through it; both such rows leave it null.
  std::function<Result<std::uint32_t>()> encode;
  // Must not be empty, since the loop reads the first word. The same bits can mean different
  // things by position: 0x19015000 is the payload in one SENDPICP row and a setzi when it stands
  // alone.
  std::vector<std::uint32_t> words;
  // Holds the operation, the cycles it advances and its width in words. Counts are encoded as one
  // less than the advance: delay(56) gives 57, and encode_send(1, ...) sends 2 words.
  DecodedOperation decoded;
  // Made from the operation alone, so a delay shows no cycle count here, while a send shows its
  // word count. Word addresses are printed as byte addresses: operand 0x14048 appears as 0x50120.
  std::string text;
};

// A host program instruction: an Unknown exchange operation that takes no cycles.
DecodedOperation host(std::uint32_t word) {
  // Also serves words that no form claims. Both kinds decode alike, so the text column is what
  // separates a setzi from a .word. Width 1 makes the decoder step over just this word.
  return {Op{Op::Unknown{word}}, 0, 1};
}

// Each row goes through separate checks of encoding, decoding, timing and text. They use EXPECT
// rather than ASSERT, so one wrong row does not hide the rows after it.
TEST(GoldenWords, EncodeDecodeAndList) {
  // In a delay.xpic the count sits above 14 operand bits: 0x64022640 has count 8, hence 9 cycles,
  // and operand 0x2640, where bit 13 turns neutral into pneutral. A delay.pic has 19 operand bits,
  // and bit 18 selects fmt over ptr. A SENDPIC stores that flag apart from its operand, so
  // 0x70740123 has raw operand 0x123 but control 0x2123. A SENDPICP payload packs both controls:
  // 0x19015000 is 0x640 shifted left by 18, plus 0x15000.
  const std::vector<GoldenWord> rows{
      // Exchange instructions.
      {[] { return delay(56); }, {0x40a00038}, {Op{Op::Delay{}}, 57, 1}, "delay"},
      {nullptr, {0x40a00032}, {Op{Op::Delay{}}, 51, 1}, "delay"},
      {nullptr, {0x40a7ffff}, {Op{Op::Delay{}}, 524288, 1}, "delay"},
      {nullptr, {0x64000082}, {Op{xpic(130)}, 1, 1}, "delay.xpic src 130"},
      {nullptr, {0x64002005}, {Op{xpic(0x2005)}, 1, 1}, "delay.xpic psrc 5"},
      {nullptr, {0x64000640}, {Op{xpic(0x640)}, 1, 1}, "delay.xpic neutral"},
      {[] { return delay_xpic(4095, 0, 0x640); },
       {0x67ffc640},
       {Op{xpic(0x640)}, 4096, 1},
       "delay.xpic neutral"},
      {nullptr, {0x64022640}, {Op{xpic(0x2640)}, 9, 1}, "delay.xpic pneutral"},
      {[] { return delay_pic(51, 0, 0); }, {0x61980000}, {Op{pic(0)}, 52, 1}, "delay.pic ptr 0x0"},
      {nullptr, {0x61814000}, {Op{pic(0x14000)}, 49, 1}, "delay.pic ptr 0x50000"},
      {nullptr, {0x60015000}, {Op{pic(0x15000)}, 1, 1}, "delay.pic ptr 0x54000"},
      {nullptr, {0x61ac0001}, {Op{pic(0x40001)}, 54, 1}, "delay.pic fmt 1"},
      {nullptr, {0x60040001}, {Op{pic(0x40001)}, 1, 1}, "delay.pic fmt 1"},
      {[] { return encode_send(1, 3, 82041); },
       {0x782a03cb},
       {send({}, 2, 82041, 3, SendEncoding::Explicit), 2, 1},
       "send 2, 0x501e4, ctl 3"},
      {[] { return encode_send(1, 3, 82043); },
       {0x782a03db},
       {send({}, 2, 82043, 3, SendEncoding::Explicit), 2, 1},
       "send 2, 0x501ec, ctl 3"},
      {[] { return encode_send(1, 3, 0x14048); },
       {0x782a0243},
       {send({}, 2, 0x14048, 3, SendEncoding::Explicit), 2, 1},
       "send 2, 0x50120, ctl 3"},
      {nullptr,
       {0x7fe00001},
       {send({}, 64, 0, 1, SendEncoding::Explicit), 64, 1},
       "send 64, 0x0, ctl 1"},
      {nullptr,
       {0x78400003},
       {send({}, 3, 0, 3, SendEncoding::Explicit), 3, 1},
       "send 3, 0x0, ctl 3"},
      {[] { return send_off(4083, 1, 0); },
       {0x766fc001},
       {send({}, 4084, 0, 1, SendEncoding::Offset), 4084, 1},
       "sendoff 4084, +0, ctl 1"},
      {[] { return send_off(0, 2, 0); },
       {0x70000002},
       {send({}, 1, 0, 2, SendEncoding::Offset), 1, 1},
       "sendoff 1, +0, ctl 2"},
      {nullptr,
       {0x70740123},
       {send({xpic(0x2123)}, 4, 0x123, std::nullopt, SendEncoding::Pic), 4, 1},
       "sendpic 4 {xpic psrc 291}"},
      {nullptr,
       {0x70100640},
       {send({xpic(0x640)}, 1, 0x640, std::nullopt, SendEncoding::Pic), 1, 1},
       "sendpic 1 {xpic neutral}"},
      {nullptr,
       {0x77fc002a},
       {send({pic(0x4002a)}, 64, 0x2a, std::nullopt, SendEncoding::Pic), 64, 1},
       "sendpic 64 {pic fmt 42}"},
      {nullptr,
       {0x70f98000},
       {send({pic(0x18000)}, 8, 0x18000, std::nullopt, SendEncoding::Pic), 8, 1},
       "sendpic 8 {pic ptr 0x60000}"},
      {nullptr,
       {0xf54a0109, 0x19015000},
       {send({xpic(0x640), pic(0x15000)}, 43, 0x14021, 1, SendEncoding::PicPair), 43, 2},
       "sendpicp 43, 0x50084, ctl 1 {xpic neutral, pic ptr 0x54000}"},
      {nullptr,
       {0xf8000000, 0x00000001},
       {send({xpic(0), pic(0x40001)}, 1, 0, 0, SendEncoding::PicPair), 1, 2},
       "sendpicp 1 {xpic src 0, pic fmt 1}"},
      {nullptr, {0x41800003}, {Op{Op::Sync{3}}, 0, 1}, "sync 3"},
      {nullptr, {0x418000ff}, {Op{Op::Sync{255}}, 0, 1}, "sync 255"},
      {[] { return encode_br_m(10); }, {RETURN_INSTRUCTION}, {Op{Op::Return{}}, 0, 1}, "return"},
      {[] { return br_m(10); }, {0x43a00000}, {Op{Op::Return{}}, 0, 1}, "return"},
      // Host program instructions, which the exchange decoder reads as Unknown.
      {[] { return encode_setzi_m(15, 0xfffff); },
       {0x19ffffff},
       host(0x19ffffff),
       "setzi m15, 0xfffff"},
      {[] { return setzi_m(15, 0xfffff); }, {0x19ffffff}, host(0x19ffffff), "setzi m15, 0xfffff"},
      {[] { return encode_setzi_m(8, 0x600); }, {0x19800600}, host(0x19800600), "setzi m8, 0x600"},
      {nullptr, {0x19015000}, host(0x19015000), "setzi m0, 0x15000"},
      {[] { return encode_put_special_m(166, 8); }, {0x438080a6}, host(0x438080a6), "put 0xa6, m8"},
      {[] { return put_special_from_m8(166); }, {0x438080a6}, host(0x438080a6), "put 0xa6, m8"},
      {[] { return encode_put_special_m(0xa0, 8); },
       {0x438080a0},
       host(0x438080a0),
       "put 0xa0, m8"},
      {[] { return encode_br_m(4); }, {0x43400000}, host(0x43400000), "br m4"},
      {[] { return encode_add_m_immediate(11, 11, -32); },
       {0x22bbffe0},
       host(0x22bbffe0),
       "add m11, m11, -32"},
      {[] { return encode_add_m_immediate(2, 1, -4); },
       {0x2212fffc},
       host(0x2212fffc),
       "add m2, m1, -4"},
      {[] { return encode_and_m_immediate(0, 8, 1); },
       {0x42800001},
       host(0x42800001),
       "and m0, m8, 0x1"},
      {[] { return encode_and_m_immediate(2, 1, 0xfff); },
       {0x42120fff},
       host(0x42120fff),
       "and m2, m1, 0xfff"},
      {[] { return encode_shl_m_immediate(10, 7, 2); },
       {0x427aa002},
       host(0x427aa002),
       "shl m10, m7, 2"},
      {[] { return encode_shl_m_immediate(2, 1, 3); },
       {0x4212a003},
       host(0x4212a003),
       "shl m2, m1, 3"},
      {[] { return encode_brz_m_immediate(0, 0x4c100); },
       {0x13013040},
       host(0x13013040),
       "brz m0, 0x4c100"},
      {[] { return encode_call_m_immediate(10, 0x4c100); },
       {0x18a13040},
       host(0x18a13040),
       "call m10, 0x4c100"},
      {[] { return encode_ld32_m_immediate(8, 11, 15, 1); },
       {0x01b8f001},
       host(0x01b8f001),
       "ld32 m8, m11, m15, 1"},
      {[] { return encode_ld32_m_immediate(2, 1, 3, 5); },
       {0x01123005},
       host(0x01123005),
       "ld32 m2, m1, m3, 5"},
      {[] { return encode_st32_m_immediate(2, 11, 15, 0); },
       {0x4fb2f000},
       host(0x4fb2f000),
       "st32 m2, m11, m15, 0"},
      {[] { return encode_st32_m_immediate(2, 1, 3, 5); },
       {0x4f123005},
       host(0x4f123005),
       "st32 m2, m1, m3, 5"},
      // Words no form claims. A fixed bit of a form flipped (bit 19 of BRZ and CALL) is data.
      {nullptr, {0x13080000}, host(0x13080000), ".word 0x13080000"},
      {nullptr, {0x18a93040}, host(0x18a93040), ".word 0x18a93040"},
      {nullptr, {0x43a00001}, host(0x43a00001), ".word 0x43a00001"},
      {nullptr, {0x41800100}, host(0x41800100), ".word 0x41800100"},
      {nullptr, {0xdeadbeef}, host(0xdeadbeef), ".word 0xdeadbeef"},
  };
  for (const GoldenWord& row : rows) {
    // All rows share the same assertion lines, so without this trace a failure would not say which
    // word it belongs to.
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << row.words[0]);
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (row.encode) {
      EXPECT_EQ(row.encode(), row.words[0]);
    }
    // Offset 0 is the first word of the row, and the whole vector is passed so that a SENDPICP can
    // reach its payload.
    const auto decoded = decode_operation(row.words, 0);
    // Compares operation, advance and width together, so a right operation with a wrong width
    // fails too. In a longer program such a width would misplace the next instruction.
    EXPECT_EQ(decoded, row.decoded);
    // Every word, a SENDPICP first word too, advances exactly as the timing model says.
    EXPECT_EQ(row.decoded.advance, instruction_advance(row.words[0]));
    // Formats the expected operation, not the decoded one, so the text is still checked when
    // decoding fails.
    EXPECT_EQ(operation_text(row.decoded.operation), row.text);
  }
  // The exchange decoder reads valid BRZ and CALL words as Unknown too, so its result can't show
  // that bit 19 was rejected. Asking the forms directly does: 0x18a93040 is the valid call word
  // 0x18a13040 with just that bit flipped.
  EXPECT_FALSE(layout::brz::form.is(0x13080000));
  EXPECT_FALSE(layout::call::form.is(0x18a93040));
}

}  // namespace
}  // namespace vantor::exchange
