// Validation of a finished tile program against the schedule it was built from.
#include "vantor/exchange/validate.hpp"
#include "schedule/program_check.hpp"

namespace vantor::exchange {

Result<PlanProgramDiagnostic> validate_tile_program(std::uint32_t tile,
                                                    const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words) {
  return detail::check_tile_program(
      tile, {schedule.event_cycles(), schedule.receive_events(), schedule.senders()}, words);
}

}  // namespace vantor::exchange
