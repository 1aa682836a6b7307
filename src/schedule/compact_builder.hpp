// The phase builder that the library's compiler places its phases with.
#pragma once

#include <cstdint>

#include "vantor/exchange/phase_builder.hpp"

namespace vantor::exchange {

// Makes the builders that the library's compiler places its phases with.
class PhaseBuilderAccess {
 public:
  // A builder searching the Fast way whose schedules keep no messages or receive events: each
  // is held once, in its search index. Its tile_states() give the streams, reservations and
  // horizons; its finish() checks the programs against the index's contents. Never fails.
  static PhaseProgramBuilder compact(std::uint16_t tile_count);
};

}  // namespace vantor::exchange
