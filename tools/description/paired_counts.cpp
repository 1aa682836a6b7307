// The counts a paired transfer can take, found with the library's own planner.
#include "paired_counts.hpp"

#include <vector>

#include "phase_file.hpp"

namespace vantor::exchange::description {

namespace {

// Explains a refused paired transfer by planning it again at every permitted word count. The
// reason test here gates the whole search and then sorts each replanned count. Counts refused for
// that same reason are collected in ascending order, which the run formatter relies on, and the
// nearest workable counts complete the sentence.
bool coincident(const ExchangeError& error) {
  return error.reason() == ScheduleReason::PairedReceiveCoincidentControls;
}

}  // namespace

std::string number_runs(std::span<const std::uint32_t> numbers) {
  std::string out;
  std::size_t i = 0;
  while (i < numbers.size()) {
    // The longest run from i with step 1, else with step 2.
    std::size_t best_end = i;
    std::uint32_t best_step = 0;
    for (std::uint32_t step : {1u, 2u}) {
      std::size_t end = i;
      while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + step) {
        ++end;
      }
      // Strictly longer, so step 1 wins a tie.
      if (end - i > best_end - i) {
        best_end = end;
        best_step = step;
      }
    }
    out += out.empty() ? "" : ", ";
    if (best_end - i >= 2) {
      out += std::to_string(numbers[i]) + ".." + std::to_string(numbers[best_end]);
      if (best_step == 2) {
        out += numbers[i] % 2 == 1 ? " (odd)" : " (even)";
      }
      i = best_end + 1;
    } else {
      // Only one number is consumed, so the next can still start a run: 1, 2, 4, 6 gives "1, 2..6
      // (even)".
      out += std::to_string(numbers[i]);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> paired_count_note(const Topology& topology, std::uint16_t source,
                                             std::span<const std::uint16_t> receivers,
                                             std::uint32_t words, const ExchangeError& error) {
  if (!coincident(error)) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> failing;
  std::optional<std::uint32_t> below;
  std::optional<std::uint32_t> above;
  for (std::uint32_t count = PAIRED_MINIMUM_WORDS; count <= MAX_TRANSFER_WORDS; ++count) {
    auto plan = topology.paired_multicast(source, receivers, count);
    // A count refused for another reason is neither listed as failing nor offered as an
    // alternative.
    if (!plan && coincident(plan.error())) {
      failing.push_back(count);
    } else if (plan) {
      // Counts ascend, so overwriting leaves the largest workable count below `words`, while
      // `above` keeps its first match.
      if (count < words) {
        below = count;
      } else if (count > words && !above) {
        above = count;
      }
    }
  }
  std::string note =
      (failing.size() == 1 ? "count " : "counts ") + number_runs(failing) +
      " cannot be encoded for these receivers (two receive controls would change on one "
      "cycle)";
  // Either neighbour may be absent, for instance `below` when `words` is the minimum.
  if (below && above) {
    note += "; " + std::to_string(*below) + " and " + std::to_string(*above) + " can";
  } else if (below || above) {
    note += "; " + std::to_string(below ? *below : *above) + " can";
  }
  return note;
}

}  // namespace vantor::exchange::description
