// Operand generation for the fuzz harnesses: fuzzer bytes turned into values that cluster
// around the limits where encoders and planners change their answer.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vantor::exchange::fuzz {

class Operands {
 public:
  Operands(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  // True while the input has bytes left.
  bool more() { return in_.remaining_bytes() > 0; }
  // A choice among `count` alternatives (0 when the input is exhausted).
  unsigned pick(unsigned count) { return in_.ConsumeIntegralInRange<unsigned>(0, count - 1); }
  bool flag() { return in_.ConsumeBool(); }

  // A value of T: any value, one near `limit` (the first rejected value), or one below it.
  template <class T>
  T near(T limit) {
    switch (pick(4)) {
      case 0:
        return in_.ConsumeIntegral<T>();
      case 1: {
        const T low = limit > 2 ? limit - 2 : 0;
        const T high = limit < std::numeric_limits<T>::max() - 2 ? limit + 2 : limit;
        return in_.ConsumeIntegralInRange<T>(low, high);
      }
      default:
        return in_.ConsumeIntegralInRange<T>(0, limit > 0 ? limit - 1 : 0);
    }
  }
  // A register operand: mostly m0..m15, sometimes just beyond, sometimes any byte.
  std::uint8_t reg() { return near<std::uint8_t>(16); }
  // Any value of T in [low, high].
  template <class T>
  T in_range(T low, T high) {
    return in_.ConsumeIntegralInRange<T>(low, high);
  }
  // One of `values`, or any value of T.
  template <class T>
  T one_of(std::initializer_list<T> values) {
    const unsigned i = pick(static_cast<unsigned>(values.size()) + 1);
    return i < values.size() ? values.begin()[i] : in_.ConsumeIntegral<T>();
  }
  template <class T>
  T any() {
    return in_.ConsumeIntegral<T>();
  }

 private:
  FuzzedDataProvider in_;
};

}  // namespace vantor::exchange::fuzz
