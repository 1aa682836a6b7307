// Random phases of the shape classes on which the phase compiler is measured, each drawn from a
// seed: the benchmark takes a few fixed seeds, the quality program many others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::bench {

// The name of every shape class, in the order the benchmark lists them.
const std::vector<std::string>& shape_classes();

// The phase of class `shape` drawn from `seed`; the same on every run, machine and standard
// library. Aborts on an unknown class.
std::vector<Transfer> shape_phase(const std::string& shape, std::uint64_t seed);

}  // namespace vantor::exchange::bench
