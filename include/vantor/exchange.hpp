// Umbrella header: every public header of the library.
#pragma once

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/host.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/multicast_plan.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/phase_search.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"
