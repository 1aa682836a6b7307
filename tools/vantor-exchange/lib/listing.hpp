// Disassembler-style listings of exchange programs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <vantor/exchange.hpp>

namespace vantor::exchange::cli {

// The text of one incoming control (`xpic src 32`, `xpic neutral`, `pic ptr 0x60000`, ...).
std::string control_text(const IncomingControl& control);

// The mnemonic and operands of one decoded operation (`send 64, 0x50000, ctl 1`, ...).
std::string operation_text(const PlanOperation& operation);

// The instruction column of one listing line (`delay.xpic 20, src 0`) and the cycle at which
// the controls it carries take effect, when it carries any.
struct ListedInstruction {
  std::string text;
  std::optional<std::uint32_t> controls_cycle;
};
ListedInstruction listed_instruction(const DecodedPlanInstruction& instruction);

// One line per instruction: word index, issue cycle, hex word, mnemonic and operands, and the
// cycle at which each carried control takes effect; a SENDPICP payload word on a continuation
// line. `words` are the words that `diagnostic` was decoded from.
std::string listing(const PlanProgramDiagnostic& diagnostic, std::span<const std::uint32_t> words);

}  // namespace vantor::exchange::cli
