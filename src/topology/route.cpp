// Route timing between two physical tiles: displacement, send direction and time to the mux.
//
// A physical tile number is read as bit fields: bits 0..1 the lane, bits 2..5 the raw column
// (bit 5 also the half of the row), bits 6..10 the row. Every field is masked, so no input can
// overflow the signed arithmetic below.
#include <algorithm>
#include <cstdlib>

#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {

namespace {

std::int32_t raw_column(std::uint32_t tile) {
  return static_cast<std::int32_t>((tile >> 2) & 15u);
}

// Raw columns 8..15 fold back onto 7..0.
std::int32_t folded_column(std::int32_t raw) {
  return raw <= 7 ? raw : raw ^ 15;
}

std::int32_t edge(std::int32_t raw) {
  return raw <= 7 ? raw * 4 : (raw * 4) ^ 60;
}

std::int32_t row_of(std::uint32_t tile) {
  return static_cast<std::int32_t>(physical_row(tile) & 31u);
}

std::int32_t bits(std::uint32_t value, unsigned shift, std::uint32_t mask) {
  return static_cast<std::int32_t>((value >> shift) & mask);
}

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_mux =
      folded_column(source_raw) + ((source_raw >> 3) ^ bits(source, 0, 1));
  const std::int32_t base = (folded_column(destination_raw) - source_mux) * 6;
  const std::int32_t destination_lane = bits(destination, 0, 3);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) {
    return base + (destination_half == destination_lane ? 1 : 5);
  }
  return base + (destination_half == bits(destination, 0, 1) ? 2 : 4);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) > 0 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_low = bits(source, 2, 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t local = (bits(source, 2, 8) | bits(source, 3, 3)) - destination_raw;
  const std::int32_t crossing = local + ((source_low >> 1) ^ 3);
  const bool same_region = bits(source, 5, 1) == bits(destination, 5, 1);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (row_of(source) - row_of(destination)) * 2;
  return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta +
         std::abs(displacement) - 34;
}

std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
  return std::max(time_to_mux(source, destination),
                  time_to_mux(source, physical_pair_partner(destination)));
}

}  // namespace vantor::exchange
