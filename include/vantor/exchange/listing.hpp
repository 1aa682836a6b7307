// The mnemonic listing of exchange code and host programs: decoded operations in, text out.
// The syntax is described in docs/listing.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vantor/exchange/diagnostic.hpp"

namespace vantor::exchange {

// The text of one incoming control: `xpic src 32`, `xpic psrc 5`, `xpic neutral`,
// `xpic pneutral`, `pic ptr 0x60000` or `pic fmt 1`. Never fails.
std::string control_text(const IncomingControl& control);

// The mnemonic and operands of one decoded operation (`send 64, 0x50000, ctl 1`,
// `delay.xpic src 32`, `return`, ...). An Unknown word is shown as the host program instruction
// it encodes (`setzi m8, 0x600`, `put 0xa0, m8`, `br m4`, ...) or as `.word 0x...`. Never fails.
std::string operation_text(const PlanOperation& operation);

// The instruction column of one listing line (`delay.xpic 20, src 0`) and the cycle at which
// the controls it carries take effect, when it carries any.
struct ListedInstruction {
  std::string text;
  std::optional<std::uint32_t> controls_cycle;
};

// The listing line's instruction text and control cycle of one decoded instruction. Never fails.
ListedInstruction listed_instruction(const DecodedPlanInstruction& instruction);

// The listing of a decoded program, one line per instruction: byte address (when decoded with
// one), word index, issue cycle, hex word, mnemonic and operands, and the cycle at which the
// carried controls take effect; a SENDPICP payload word on a continuation line. `words` are the
// words that `diagnostic` was decoded from; a word missing from them is shown as `--------`.
std::string listing(const PlanProgramDiagnostic& diagnostic, std::span<const std::uint32_t> words);

}  // namespace vantor::exchange
