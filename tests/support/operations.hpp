// Decoded operations written briefly, for tables of what the decoder must read.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "vantor/exchange/diagnostic.hpp"

namespace vantor::exchange::fixtures {

// An incoming control on the PIC stream.
inline IncomingControl pic(std::uint32_t value) {
  return {IncomingControlStream::Pic, value};
}

// An incoming control on the XPIC stream.
inline IncomingControl xpic(std::uint32_t value) {
  return {IncomingControlStream::Xpic, value};
}

// A send of `words` words carrying `controls`, as the decoder reads it.
inline PlanOperation send(IncomingControls controls, std::uint32_t words, std::uint32_t raw,
                          std::optional<std::uint8_t> control, SendEncoding encoding) {
  return PlanOperation{PlanOperation::Send{std::move(controls), words, raw, control, encoding}};
}

}  // namespace vantor::exchange::fixtures
