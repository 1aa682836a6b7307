// Host transfers: packet headers, transfer planning, target, request and wrapper programs.
#pragma once

#include "vantor/exchange/host_packets.hpp"   // IWYU pragma: export
#include "vantor/exchange/host_planning.hpp"  // IWYU pragma: export
#include "vantor/exchange/host_programs.hpp"  // IWYU pragma: export
