// Decoding of exchange programs into timed operations; the decoding of one operation is inline
// in vantor/exchange/internal/decode_inline.hpp.
#include <limits>

#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/internal/decode_inline.hpp"

namespace vantor::exchange {

std::unexpected<ExchangeError> decode_detail::truncated_send_pair() {
  return fail(ExchangeError::Schedule(ScheduleReason::TruncatedSendpicpPayload));
}

Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                    std::optional<std::uint32_t> base_address) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  PlanProgramDiagnostic diagnostic;
  // At most one instruction per word; exchange code is mostly one-word instructions.
  diagnostic.instructions.reserve(words.size());
  std::uint64_t cycle = 0;
  std::size_t offset = 0;
  while (offset < words.size()) {
    // Decoded straight into its place in the list, rather than copied there.
    DecodedPlanInstruction& instruction = diagnostic.instructions.emplace_back();
    std::uint32_t advance = 0;
    const std::uint32_t width =
        decode_detail::decode_into(words, offset, instruction.operation, advance);
    if (width == 0) {
      return decode_detail::truncated_send_pair();
    }
    instruction.start_cycle = static_cast<std::uint32_t>(cycle);
    cycle += advance;
    if (cycle > limit) {
      return fail(ExchangeError::Schedule(ScheduleReason::DiagnosticEventHorizonOverflow));
    }
    if (base_address) {
      const std::uint64_t byte = *base_address + std::uint64_t{offset} * 4;
      if (byte > limit) {
        return fail(ExchangeError::Schedule(ScheduleReason::DiagnosticRowAddressOverflow));
      }
      instruction.address = static_cast<std::uint32_t>(byte);
    }
    instruction.word_offset = static_cast<std::uint32_t>(offset);
    instruction.end_cycle = static_cast<std::uint32_t>(cycle);
    offset += width;
  }
  diagnostic.event_cycles = static_cast<std::uint32_t>(cycle);
  diagnostic.row_words = static_cast<std::uint32_t>(words.size());
  return diagnostic;
}

}  // namespace vantor::exchange
