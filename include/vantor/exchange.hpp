// Umbrella header: every public header of the library.
#pragma once

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/log.hpp"
