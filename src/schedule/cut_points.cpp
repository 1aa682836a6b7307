// The cut points of a tile's program, with the move of the tail after the last change pending.
#include "schedule/cut_points.hpp"

#include "words/near_search.hpp"

namespace vantor::exchange::detail {

std::size_t CutPoints::count_through(std::uint64_t cycle) const {
  return partition_point_near(cuts_.stored(), cuts_.moved_from(),
                              [&](const StoredCut& cut) { return cut.first_free() <= cycle; });
}

std::size_t CutPoints::next_shared_cycle(std::size_t i) const {
  const std::size_t at = shared_.partition_point([&](std::uint32_t cut) { return cut < i; });
  return at < shared_.size() ? shared_[at] : cuts_.size();
}

void CutPoints::replace(std::size_t first, std::size_t last,
                        std::span<const EmissionCheckpoint> with, const CutMove& move) {
  const std::size_t shared_first =
      shared_.partition_point([&](std::uint32_t cut) { return cut < first; });
  const std::size_t shared_last =
      shared_.partition_point([&](std::uint32_t cut) { return cut < last; });
  // The new cut points' positions, for the few of them whose step shares a cycle.
  thread_local std::vector<std::uint32_t> positions;
  positions.clear();
  for (std::size_t k = 0; k < with.size(); ++k) {
    if (!with[k].parity_free) {
      positions.push_back(static_cast<std::uint32_t>(first + k));
    }
  }
  shared_.replace(shared_first, shared_last, std::span<const std::uint32_t>(positions),
                  PositionMove{static_cast<std::int64_t>(with.size()) -
                               static_cast<std::int64_t>(last - first)});
  cuts_.replace(first, last, with, move);
}

std::vector<EmissionCheckpoint> CutPoints::all() const {
  std::vector<EmissionCheckpoint> out;
  out.reserve(cuts_.size());
  for (const StoredCut& cut : cuts_.all()) {
    out.push_back(cut.cut());
  }
  return out;
}

}  // namespace vantor::exchange::detail
