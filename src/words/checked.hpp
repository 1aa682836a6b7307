// Checked 32-bit cycle and address arithmetic shared by the scheduling and emission code.
#pragma once

#include <cstdint>
#include <optional>

namespace vantor::exchange::detail {

// a + b, or nothing when the sum leaves 32 bits.
constexpr std::optional<std::uint32_t> checked_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// a * b, or nothing when the product leaves 32 bits.
constexpr std::optional<std::uint32_t> checked_mul(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return std::nullopt;
  }
  return product;
}

// a - b floored at 0.
constexpr std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : 0;
}

}  // namespace vantor::exchange::detail
