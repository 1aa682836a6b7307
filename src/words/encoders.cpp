// Encoders of the plain instruction words.
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

namespace lay = layout;

namespace {
// Register numbers 0 to 15 pass. The argument type can hold values up to 255, so the checked
// encoders test it before a register goes into a word.
constexpr bool is_register(std::uint8_t reg) {
  return reg < 16;
}
// The target must be a multiple of 4 below 0x200000, so dividing it by 4 loses nothing and gives
// at most 0x7ffff, a 19-bit number. For example 0x1ffffc passes and becomes 0x7ffff, while
// 0x1ffffe fails on alignment and 0x200000 on range. Zero passes.
constexpr bool is_word_target(std::uint32_t address) {
  return address % 4 == 0 && address < 0x200000;
}
}  // namespace

// The count goes into its field as given. Nothing is subtracted here, so the caller must already
// have reduced it by one.
Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                  std::uint32_t base_word) {
  // Each operand is tested against its own field before the word is built. One reason covers all
  // three, so the error does not tell which operand failed.
  if (!lay::send::count_minus_one.fits(count_minus_one) || !lay::send::control.fits(direction) ||
      !lay::send::base_word.fits(base_word)) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendInstructionOperand));
  }
  return lay::send::form.fixed | lay::send::count_minus_one.place(count_minus_one) |
         lay::send::base_word.place(base_word) | lay::send::control.place(direction);
}

// The checks must come before the call, because setzi_m does not mask: an immediate too wide for
// its field would change other bits of the word.
Result<std::uint32_t> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (!is_register(reg) || !lay::setzi::immediate.fits(immediate)) {
    return fail(ExchangeError::Schedule(ScheduleReason::SetziOperand));
  }
  return setzi_m(reg, immediate);
}

// br_m shifts the number in unmasked, so this check is what keeps a register such as 16 out of the
// word.
Result<std::uint32_t> encode_br_m(std::uint8_t reg) {
  if (!is_register(reg)) {
    return fail(ExchangeError::Schedule(ScheduleReason::BranchRegister));
  }
  return br_m(reg);
}

// Only the register can fail here; the special number goes to its field without a check.
Result<std::uint32_t> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!is_register(reg)) {
    return fail(ExchangeError::Schedule(ScheduleReason::PutSourceRegister));
  }
  return lay::put::form.fixed | lay::put::reg.place(reg) | lay::put::special.place(special);
}

Result<std::uint32_t> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::int32_t immediate) {
  // Both ends are accepted: -32768 and 32767 encode, 32768 does not. This test comes before the
  // register test, so when both are bad the caller sees AddImmediateOperand.
  if (immediate < -32768 || immediate > 32767) {
    return fail(ExchangeError::Schedule(ScheduleReason::AddImmediateOperand));
  }
  if (!is_register(destination) || !is_register(source)) {
    return fail(ExchangeError::Schedule(ScheduleReason::AddRegisterOperand));
  }
  // The cast gives a negative immediate its two's complement form: -1 becomes 0xffffffff, whose
  // low 16 bits, 0xffff, are the signed 16-bit value.
  return lay::add::form.fixed | lay::add::source.place(source) |
         lay::add::destination.place(destination) |
         lay::add::immediate.place(static_cast<std::uint32_t>(immediate));
}

Result<std::uint32_t> encode_and_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::uint16_t immediate) {
  if (!is_register(destination) || !is_register(source) ||
      !lay::and_imm::immediate.fits(immediate)) {
    return fail(ExchangeError::Schedule(ScheduleReason::AndOperand));
  }
  return lay::and_imm::form.fixed | lay::and_imm::source.place(source) |
         lay::and_imm::destination.place(destination) | lay::and_imm::immediate.place(immediate);
}

// The shift count is limited by the width of its field alone; it is not compared with the register
// width.
Result<std::uint32_t> encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::uint16_t immediate) {
  if (!is_register(destination) || !is_register(source) || !lay::shl::immediate.fits(immediate)) {
    return fail(ExchangeError::Schedule(ScheduleReason::ShiftLeftOperand));
  }
  return lay::shl::form.fixed | lay::shl::source.place(source) |
         lay::shl::destination.place(destination) | lay::shl::immediate.place(immediate);
}

// Callers pass a byte address, but the field holds a word number: 0x40010 is stored as 0x10004.
// The check before the division rejects an address that would otherwise be rounded down to another
// word.
Result<std::uint32_t> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (!is_register(reg) || !is_word_target(target_address)) {
    return fail(ExchangeError::Schedule(ScheduleReason::BrzOperand));
  }
  return lay::brz::form.fixed | lay::brz::reg.place(reg) |
         lay::brz::target_word.place(target_address / 4);
}

Result<std::uint32_t> encode_call_m_immediate(std::uint8_t return_register,
                                              std::uint32_t target_address) {
  if (!is_register(return_register) || !is_word_target(target_address)) {
    return fail(ExchangeError::Schedule(ScheduleReason::CallOperand));
  }
  return lay::call::form.fixed | lay::call::reg.place(return_register) |
         lay::call::target_word.place(target_address / 4);
}

// The delta is a register number, checked like the other two, not a displacement. The offset
// already counts words, so unlike a branch target it is not divided by 4.
Result<std::uint32_t> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                              std::uint8_t delta, std::uint16_t word_offset) {
  if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
      !lay::ld32::offset.fits(word_offset)) {
    return fail(ExchangeError::Schedule(ScheduleReason::Ld32Operand));
  }
  return lay::ld32::form.fixed | lay::ld32::base.place(base) |
         lay::ld32::destination.place(destination) | lay::ld32::delta.place(delta) |
         lay::ld32::offset.place(word_offset);
}

// The stored register comes first and the base second. Swapping them still passes the checks and
// gives a different word, so keep the argument order.
Result<std::uint32_t> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                              std::uint8_t delta, std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) ||
      !lay::st32::offset.fits(word_offset)) {
    return fail(ExchangeError::Schedule(ScheduleReason::St32Operand));
  }
  return lay::st32::form.fixed | lay::st32::base.place(base) | lay::st32::source.place(source) |
         lay::st32::delta.place(delta) | lay::st32::offset.place(word_offset);
}

// This uses its own layout, not that of encode_send, and has no way to report an operand that does
// not fit. The caller must keep all three within their fields.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word) {
  return lay::send_off::form.fixed | lay::send_off::count_minus_one.place(count_minus_one) |
         lay::send_off::base_word.place(base_word) | lay::send_off::control.place(direction);
}

// No range is checked and no error returned, so the caller must split or refuse a delay too long
// for the field.
std::uint32_t encode_exchange_delay(std::uint32_t cycles) {
  return lay::delay::form.fixed | lay::delay::cycles.place(cycles);
}

// The arguments fill the cycles, selector and value fields in that order, without a check.
std::uint32_t encode_exchange_delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return lay::delay_pic::form.fixed | lay::delay_pic::cycles.place(a) |
         lay::delay_pic::selector.place(b) | lay::delay_pic::value.place(c);
}

// The argument order is that of encode_exchange_delay_pic; only the layout differs.
std::uint32_t encode_exchange_delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return lay::delay_xpic::form.fixed | lay::delay_xpic::cycles.place(a) |
         lay::delay_xpic::selector.place(b) | lay::delay_xpic::value.place(c);
}

std::uint32_t delay(std::uint32_t cycles) {
  return encode_exchange_delay(cycles);
}
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return encode_exchange_delay_pic(a, b, c);
}
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return encode_exchange_delay_xpic(a, b, c);
}

// SETZI and BR trust their callers: the register and immediate are ORed in unmasked.
std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  // The immediate is not shifted, so it lands at bit 0 upwards. The register is widened to 32
  // unsigned bits before it is shifted into place.
  return lay::setzi::form.fixed | (static_cast<std::uint32_t>(reg) << lay::setzi::reg.lsb) |
         immediate;
}

std::uint32_t br_m(std::uint8_t reg) {
  return lay::br::form.fixed | (static_cast<std::uint32_t>(reg) << lay::br::reg.lsb);
}

// The source register is fixed at 8, which is in range, so this gives the word of
// encode_put_special_m(special, 8) without a Result to unwrap.
std::uint32_t put_special_from_m8(std::uint8_t special) {
  return lay::put::form.fixed | lay::put::reg.place(8) | lay::put::special.place(special);
}

}  // namespace vantor::exchange
