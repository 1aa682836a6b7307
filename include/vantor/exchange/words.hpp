// Instruction encoders, send-control words, word classification and instruction advance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/receive_event.hpp"

namespace vantor::exchange {

// An instruction row of one transfer: nine words, zero after its return word.
using Row = std::array<std::uint32_t, 9>;

// ---- Checked encoders: each returns the word or Schedule("<operand class>"). ----

// SEND of count_minus_one + 1 words from word address base_word; fails with
// "send instruction operand" unless count_minus_one <= 63, direction <= 7, base_word <= 0x3ffff.
Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                  std::uint32_t base_word);
// SETZI of `immediate` into `reg`; fails with "setzi operand" unless reg < 16, immediate < 2^20.
Result<std::uint32_t> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
// BR through `reg`; fails with "branch register" unless reg < 16.
Result<std::uint32_t> encode_br_m(std::uint8_t reg);
// PUT of general register `reg` into special register `special`; fails with
// "put source register" unless reg < 16.
Result<std::uint32_t> encode_put_special_m(std::uint8_t special, std::uint8_t reg);
// ADD immediate; fails with "add immediate operand" for an immediate outside -32768..32767
// (checked first), then "add register operand" for a register of 16 or more.
Result<std::uint32_t> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::int32_t immediate);
// AND immediate; fails with "and operand" unless registers < 16 and immediate < 0x1000.
Result<std::uint32_t> encode_and_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::uint16_t immediate);
// Shift-left immediate; fails with "shift-left operand" unless registers < 16, immediate < 0x1000.
Result<std::uint32_t> encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::uint16_t immediate);
// BRZ to a byte address; fails with "brz operand" unless reg < 16 and the target is a multiple
// of 4 below 0x200000.
Result<std::uint32_t> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address);
// CALL to a byte address; fails with "call operand" under the rules of encode_brz_m_immediate.
Result<std::uint32_t> encode_call_m_immediate(std::uint8_t return_register,
                                              std::uint32_t target_address);
// LD32; fails with "ld32 operand" unless the registers are < 16 and word_offset < 0x1000.
Result<std::uint32_t> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                              std::uint8_t delta, std::uint16_t word_offset);
// ST32; fails with "st32 operand" unless the registers are < 16 and word_offset < 0x1000.
Result<std::uint32_t> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                              std::uint8_t delta, std::uint16_t word_offset);

// ---- Unchecked short forms: operands are truncated to their fields (never fail). ----

// SENDOFF of count_minus_one + 1 words (12 bits), base_word 11 bits, direction 3 bits.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word);
// DELAY occupying cycles + 1 cycles; cycles truncated to 19 bits.
std::uint32_t encode_exchange_delay(std::uint32_t cycles);
// DELAY PIC: delay a (7 bits), selector b (1 bit), value c (18 bits).
std::uint32_t encode_exchange_delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// DELAY XPIC: delay a (12 bits), selector b (1 bit), value c (13 bits).
std::uint32_t encode_exchange_delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// Same as encode_exchange_delay.
std::uint32_t delay(std::uint32_t cycles);
// Same as encode_exchange_delay_pic.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// Same as encode_exchange_delay_xpic.
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// SETZI without range checks: the caller passes reg < 16 and immediate < 2^20.
std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate);
// BR without range checks: the caller passes reg < 16.
std::uint32_t br_m(std::uint8_t reg);
// PUT of m8 into special register `special`.
std::uint32_t put_special_from_m8(std::uint8_t special);

// ---- Send-control words, classification and timing. ----

// SENDPIC carrying `event`'s control; fails with "SENDPIC count" when count_minus_one > 63.
Result<std::uint32_t> encode_send_control(std::uint32_t count_minus_one, const ReceiveEvent& event);
// SENDPICP (first word, payload word) carrying one PIC and one XPIC control of equal cycles;
// fails with "SENDPICP operand", "SENDPICP PIC control", "SENDPICP XPIC control" or
// "SENDPICP event time".
Result<std::array<std::uint32_t, 2>> encode_send_control_pair(std::uint32_t count_minus_one,
                                                              std::uint32_t source_word_address,
                                                              std::uint32_t send_control,
                                                              std::span<const ReceiveEvent> events);

// True for a SENDOFF word.
bool is_send_off(std::uint32_t instruction);
// True for a SENDPIC word.
bool is_send_control(std::uint32_t instruction);
// True for the first word of a SENDPICP (bits 28..31 all set).
bool is_send_control_pair(std::uint32_t instruction);
// True for a SEND or a SENDOFF.
bool is_payload_send(std::uint32_t instruction);

// Cycles by which `instruction` advances the exchange timeline (0 for untimed words).
std::uint32_t instruction_advance(std::uint32_t instruction);
// 128 for a DELAY PIC, 4096 for a DELAY XPIC, nothing for every other word.
std::optional<std::uint32_t> maximum_timed_instruction_advance(std::uint32_t instruction);
// Rewrites the delay field of a delay word so that its advance is `advance`; fails with
// "zero event advance", "... advance overflow", "scheduled offset truncates a send" or
// "first scheduled event is not a delay", leaving the word unchanged.
Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

}  // namespace vantor::exchange
