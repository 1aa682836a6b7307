// How the phase program builder searches, and the timing of one transfer it places.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::exchange {

// Timing of one transfer at one schedule offset, in cycles from the start of the phase.
struct PhaseTransferTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t sender_horizon = 0;
  std::vector<std::uint32_t> receiver_payload_starts;  // per receiver, in the order given
  std::vector<std::uint32_t> receiver_payload_ends;
  std::vector<std::uint32_t> receiver_horizons;
  std::uint32_t horizon = 0;  // the largest of the sender's and every receiver's horizon
  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// How a phase program builder searches and checks placements: Reference copies the affected
// schedules and rebuilds their whole programs for every probe; Fast keeps an ordered index of
// every tile and resumes each trial build where the transfer first changes the program. Both
// give the same offsets, errors, schedules and programs.
enum class PhaseSearch : std::uint8_t { Reference = 0, Fast = 1 };

// `Reference` or `Fast`.
std::string_view to_string(PhaseSearch search);

}  // namespace vantor::exchange
