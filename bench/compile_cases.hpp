// The phases on which the phase compiler is measured: the tool's example patterns and random
// phases generated from fixed seeds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::bench {

// The names of every case, patterns first.
const std::vector<std::string>& compile_case_names();

// The transfers of case `name`; the same on every run and machine. Aborts on an unknown name.
std::vector<Transfer> compile_case(const std::string& name);

// Prints the table of every case (given and optimized horizon over the bound, compile times)
// from the measured values: `value(benchmark name, metric)` gives a median or nothing.
void print_compile_table(
    const std::function<std::optional<double>(const std::string&, const std::string&)>& value);

}  // namespace vantor::exchange::bench
