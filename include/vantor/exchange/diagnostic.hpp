// Decoding of exchange code back into timed operations, and validation of tile programs:
// decode.hpp and validate.hpp together.
#pragma once

#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/validate.hpp"
