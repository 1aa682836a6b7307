// Bit layouts of every instruction word, written once and shared by the encoders, the decoder
// and the tests. No other code shifts or masks instruction words by hand.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vantor/exchange/error.hpp"

namespace vantor::exchange::layout {

// A bit field of an instruction word: `width` bits starting at bit `lsb`.
struct Field {
  unsigned lsb;
  unsigned width;
  // The field's bits in place.
  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0u : ((1u << width) - 1)) << lsb; }
  // `value` shifted into place; bits above the field are dropped.
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << lsb) & mask(); }
  // The field read out of `word`.
  constexpr std::uint32_t get(std::uint32_t word) const { return (word & mask()) >> lsb; }
  // `word` with the field replaced by `value` (truncated to the field).
  constexpr std::uint32_t set(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | place(value);
  }
  // The largest value the field holds.
  constexpr std::uint32_t max() const { return mask() >> lsb; }
  // True when `value` fits the field without truncation.
  constexpr bool fits(std::uint64_t value) const { return value <= max(); }
};

// A value split over two fields of one word: the low bits in `low`, the bits above them in
// `high`.
struct SplitField {
  Field low;
  Field high;
  // The bits of both parts in place.
  constexpr std::uint32_t mask() const { return low.mask() | high.mask(); }
  // The largest value the two parts hold together.
  constexpr std::uint32_t max() const { return low.max() | high.max() << low.width; }
  // `value` split into place; bits above both parts are dropped.
  constexpr std::uint32_t place(std::uint32_t value) const {
    return low.place(value) | high.place(value >> low.width);
  }
  // The value joined from `word`.
  constexpr std::uint32_t get(std::uint32_t word) const {
    return low.get(word) | high.get(word) << low.width;
  }
  // True when `value` fits both parts without truncation.
  constexpr bool fits(std::uint64_t value) const { return value <= max(); }
};

// A word form: the bits that identify it (`fixed` under `match`).
struct Form {
  std::uint32_t match;
  std::uint32_t fixed;
  // True when `word` has this form's fixed bits.
  constexpr bool is(std::uint32_t word) const { return (word & match) == fixed; }
};

// The register fields shared by many forms: bits 20..23, 16..19 and 12..15.
inline constexpr Field reg_high{20, 4}, reg_mid{16, 4}, reg_low{12, 4};

// The send control of SEND, SENDOFF and the SENDPICP first word (bits 0..2): the direction of
// the words on the exchange (bits 0..1) and whether each item is two words wide (bit 2).
namespace send_control {
inline constexpr Field direction{0, 2}, wide_items{2, 1};
// The direction values besides a route's own 1 and 2. NO_DIRECTION sends nothing: a SENDPICP
// that only carries receive controls has it. BOTH_DIRECTIONS sends on both lanes at once: a
// multicast to several receivers sends so, every host program sends so towards the host link,
// and a receiver on either lane takes such words as its own.
inline constexpr std::uint32_t NO_DIRECTION = 0, BOTH_DIRECTIONS = 3;
}  // namespace send_control

// SEND: 01111 | count-1 (21..26) | word address (3..20) | send control (0..2)
namespace send {
inline constexpr Form form{0xf8000000, 0x78000000};
inline constexpr Field count_minus_one{21, 6}, base_word{3, 18}, control{0, 3};
}  // namespace send

// SENDOFF: 01110 | count-1 low (21..26) | 0 (20) | count-1 high (14..19) | word (3..13) | control
namespace send_off {
inline constexpr Form form{0xf8100000, 0x70000000};
inline constexpr Field count_low{21, 6}, count_high{14, 6}, base_word{3, 11}, control{0, 3};
// The word count minus one, joined from its two parts.
inline constexpr SplitField count_minus_one{count_low, count_high};
}  // namespace send_off

// SENDPIC: 01110 | count-1 (21..26) | 1 (20) | selector (18..19) | operand (0..17)
namespace send_pic {
inline constexpr Form form{0xf8100000, 0x70100000};
inline constexpr Field count_minus_one{21, 6}, selector{18, 2}, operand{0, 18};
inline constexpr Field xpic_operand{0, 13};
// An XPIC control has its own selector bit as the selector (0 or 1), a PIC control this base
// plus its selector bit (2 for a pointer, 3 for a format).
inline constexpr std::uint32_t PIC_SELECTOR_BASE = 2;
}  // namespace send_pic

// SENDPICP first word: 1111 | PIC selector (27) | count-1 (21..26) | word (3..20) | control (0..2)
// SENDPICP payload word: XPIC value (18..31) | PIC value (0..17)
namespace send_pic_pair {
inline constexpr Form form{0xf0000000, 0xf0000000};
inline constexpr Field pic_selector{27, 1}, count_minus_one{21, 6}, source_word{3, 18},
    control{0, 3};
inline constexpr Field payload_xpic{18, 14}, payload_pic{0, 18};
// pic_selector takes the values of delay_pic's selector bit.
}  // namespace send_pic_pair

// DELAY: 0x40a00000 under 0xfff80000 | delay (0..18)
namespace delay {
inline constexpr Form form{0xfff80000, 0x40a00000};
inline constexpr Field cycles{0, 19};
}  // namespace delay

// DELAY PIC: 011000 | delay (19..25) | selector (18) | value (0..17); the control is bits 0..18.
namespace delay_pic {
inline constexpr Form form{0xfc000000, 0x60000000};
inline constexpr Field cycles{19, 7}, selector{18, 1}, value{0, 18}, control{0, 19};
// The selector values: the value is the incoming pointer (a word address) or a format value.
inline constexpr std::uint32_t POINTER_SELECTOR = 0, FORMAT_SELECTOR = 1;
}  // namespace delay_pic

// DELAY XPIC: 011001 | delay (14..25) | selector (13) | value (0..12); the control is bits 0..13.
namespace delay_xpic {
inline constexpr Form form{0xfc000000, 0x64000000};
inline constexpr Field cycles{14, 12}, selector{13, 1}, value{0, 13}, control{0, 14};
// The selector values: an ordinary 32-bit receive or a paired 64-bit receive.
inline constexpr std::uint32_t ORDINARY_SELECTOR = 0, PAIRED_SELECTOR = 1;
}  // namespace delay_xpic

// SYNC: 0x41800000 | operand (0..7)
namespace sync {
inline constexpr Form form{0xffffff00, 0x41800000};
inline constexpr Field operand{0, 8};
}  // namespace sync

// SETZI: 0x19 | register (20..23) | immediate (0..19)
namespace setzi {
inline constexpr Form form{0xff000000, 0x19000000};
inline constexpr Field reg = reg_high, immediate{0, 20};
}  // namespace setzi

// PUT special: 0x43 | register (20..23) | 1000 (12..15) | special (0..7)
namespace put {
inline constexpr Form form{0xff0fff00, 0x43008000};
inline constexpr Field reg = reg_high, special{0, 8};
}  // namespace put

// BR: 0x43 | register (20..23) | 0...
namespace br {
inline constexpr Form form{0xff0fffff, 0x43000000};
inline constexpr Field reg = reg_high;
}  // namespace br

// ADD immediate: 0x22 | source (20..23) | destination (16..19) | immediate (0..15)
namespace add {
inline constexpr Form form{0xff000000, 0x22000000};
inline constexpr Field source = reg_high, destination = reg_mid, immediate{0, 16};
}  // namespace add

// AND immediate: 0x42 | source (20..23) | destination (16..19) | 0000 (12..15) | immediate (0..11)
namespace and_imm {
inline constexpr Form form{0xff00f000, 0x42000000};
inline constexpr Field source = reg_high, destination = reg_mid, immediate{0, 12};
}  // namespace and_imm

// SHL immediate: 0x42 | source (20..23) | destination (16..19) | 1010 (12..15) | immediate (0..11)
namespace shl {
inline constexpr Form form{0xff00f000, 0x4200a000};
inline constexpr Field source = reg_high, destination = reg_mid, immediate{0, 12};
}  // namespace shl

// BRZ: 0x13 | register (20..23) | 0 (19) | word target (0..18)
namespace brz {
inline constexpr Form form{0xff080000, 0x13000000};
inline constexpr Field reg = reg_high, target_word{0, 19};
}  // namespace brz

// CALL: 0x18 | return register (20..23) | 0 (19) | word target (0..18)
namespace call {
inline constexpr Form form{0xff080000, 0x18000000};
inline constexpr Field reg = reg_high, target_word{0, 19};
}  // namespace call

// LD32: 0x01 | base (20..23) | destination (16..19) | delta (12..15) | word offset (0..11)
namespace ld32 {
inline constexpr Form form{0xff000000, 0x01000000};
inline constexpr Field base = reg_high, destination = reg_mid, delta = reg_low, offset{0, 12};
}  // namespace ld32

// ST32: 0x4f | base (20..23) | source (16..19) | delta (12..15) | word offset (0..11)
namespace st32 {
inline constexpr Form form{0xff000000, 0x4f000000};
inline constexpr Field base = reg_high, source = reg_mid, delta = reg_low, offset{0, 12};
}  // namespace st32

// The fields of a form never overlap and, with its fixed bits, cover the word.
constexpr bool covers(std::uint32_t fixed_mask, std::initializer_list<Field> fields) {
  std::uint32_t seen = fixed_mask;
  for (const Field& f : fields) {
    if ((seen & f.mask()) != 0) {
      return false;
    }
    seen |= f.mask();
  }
  return seen == 0xffffffff;
}
static_assert(covers(send::form.match, {send::count_minus_one, send::base_word, send::control}));
static_assert(covers(send_off::form.match, {send_off::count_low, send_off::count_high,
                                            send_off::base_word, send_off::control}));
static_assert(covers(send_pic::form.match,
                     {send_pic::count_minus_one, send_pic::selector, send_pic::operand}));
static_assert(covers(send_pic_pair::form.match,
                     {send_pic_pair::pic_selector, send_pic_pair::count_minus_one,
                      send_pic_pair::source_word, send_pic_pair::control}));
static_assert(covers(0, {send_pic_pair::payload_xpic, send_pic_pair::payload_pic}));
static_assert(covers(delay::form.match, {delay::cycles}));
static_assert(covers(delay_pic::form.match,
                     {delay_pic::cycles, delay_pic::selector, delay_pic::value}));
static_assert(covers(delay_xpic::form.match,
                     {delay_xpic::cycles, delay_xpic::selector, delay_xpic::value}));
static_assert(covers(sync::form.match, {sync::operand}));
static_assert(covers(setzi::form.match, {setzi::reg, setzi::immediate}));
static_assert(covers(put::form.match, {put::reg, put::special}));
static_assert(covers(br::form.match, {br::reg}));
static_assert(covers(add::form.match, {add::source, add::destination, add::immediate}));
static_assert(covers(and_imm::form.match,
                     {and_imm::source, and_imm::destination, and_imm::immediate}));
static_assert(covers(shl::form.match, {shl::source, shl::destination, shl::immediate}));
static_assert(covers(brz::form.match, {brz::reg, brz::target_word}));
static_assert(covers(call::form.match, {call::reg, call::target_word}));
static_assert(covers(~send::control.mask(), {send_control::direction, send_control::wide_items}));
static_assert(send::control.mask() == send_off::control.mask() &&
              send::control.mask() == send_pic_pair::control.mask());
static_assert(covers(ld32::form.match, {ld32::base, ld32::destination, ld32::delta, ld32::offset}));
static_assert(covers(st32::form.match, {st32::base, st32::source, st32::delta, st32::offset}));

// The named instruction constants are words and masks of the forms above.
static_assert(send::form.match == LONG_OPCODE_MASK && send::form.fixed == SEND_OPCODE);
static_assert(delay_xpic::form.match == OPCODE_MASK && delay_xpic::form.fixed == DELAY_XPIC_OPCODE);
static_assert(RETURN_INSTRUCTION == (br::form.fixed | br::reg.place(10)));
static_assert(sync::form.is(ROW_ENTRY_SYNC_INSTRUCTION) && sync::form.is(SYNC_ALL_INSTRUCTION) &&
              sync::form.is(SYNC_HOST_INSTRUCTION));
static_assert(delay_xpic::value.fits(TILE_MUX_EXCHANGE));

}  // namespace vantor::exchange::layout
