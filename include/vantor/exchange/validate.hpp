// Validation of a finished tile program against the schedule it was built from.
#pragma once

#include <cstdint>
#include <span>

#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {

// Decodes `words` (no base address) and checks them against `schedule`: its horizon, only
// exchange instructions, exactly its receive controls at their cycles, and sends that tile its
// messages exactly. Fails with the decoding error or "encoded tile horizon mismatch",
// "unknown encoded exchange instruction", "encoded incoming-control mismatch" (also logged
// for `tile` under log::DIAGNOSTIC_TARGET), "encoded sender interval mismatch" or
// "unexpected encoded outgoing interval".
Result<PlanProgramDiagnostic> validate_tile_program(std::uint32_t tile,
                                                    const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words);

}  // namespace vantor::exchange
