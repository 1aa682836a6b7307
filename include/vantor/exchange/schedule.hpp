// Phase scheduling: receive events, row timing and the per-tile program schedule.
#pragma once

#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/row_timing.hpp"
