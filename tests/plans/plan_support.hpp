// Helpers shared by the plan tests: result unwrapping, row cycle counts and random receivers.
#pragma once

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/plans.hpp"

namespace vantor::exchange::plan_testing {

using fixtures::row_of;

// The value of a result that must hold one; a failure names the error.
template <class T>
const T& ok(const Result<T>& result) {
  if (!result) {
    throw std::runtime_error("unexpected error " + to_string(result.error()));
  }
  return *result;
}

// The error of a result as text, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : to_string(result.error());
}

// Cycles a row occupies from the end of its entry sync up to its first return.
inline std::uint32_t row_cycles(const Row& row) {
  std::uint32_t cycles = 0;
  for (std::size_t i = 1; i < row.size() && row[i] != RETURN_INSTRUCTION; ++i) {
    cycles += instruction_advance(row[i]);
  }
  return cycles;
}

// Inside a property: `size` distinct logical tiles below `tiles`, none equal to `sender`.
inline std::vector<std::uint16_t> distinct_receivers(std::uint16_t sender, std::size_t size,
                                                     std::uint16_t tiles = 1472) {
  std::vector<std::uint16_t> receivers;
  while (receivers.size() < size) {
    receivers.push_back(*rc::gen::suchThat(rc::gen::inRange<std::uint16_t>(0, tiles), [&](auto r) {
      return r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end();
    }));
  }
  return receivers;
}

}  // namespace vantor::exchange::plan_testing
