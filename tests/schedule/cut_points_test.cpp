// Guards the cut points whose tail moves lazily: after any sequence of replacements, wherever the
// pending move starts, every cut point, the search by first free cycle and the next cut point
// that shares a cycle must be those of a list moved eagerly at each replacement.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <vector>

#include "schedule/cut_points.hpp"

namespace vantor::exchange::detail {
namespace {

// Cut points whose first free cycles ascend from `first_free` on, with random indices and flags.
std::vector<EmissionCheckpoint> some_cuts(std::size_t count, std::uint64_t first_free) {
  std::vector<EmissionCheckpoint> cuts;
  for (std::size_t k = 0; k < count; ++k) {
    first_free += *rc::gen::inRange<std::uint64_t>(0, 3);
    cuts.push_back(EmissionCheckpoint{
        .first_free = first_free,
        .event_index = *rc::gen::inRange<std::uint32_t>(100, 200),
        .message_index = *rc::gen::inRange<std::uint32_t>(100, 200),
        .counter = *rc::gen::inRange<std::uint32_t>(0, 1000),
        .odd_words = *rc::gen::arbitrary<bool>(),
        .at_message = *rc::gen::arbitrary<bool>(),
        .parity_free = *rc::gen::inRange(0, 4) != 0,
    });
  }
  return cuts;
}

RC_GTEST_PROP(CutPoints, LazyTailMatchesAnEagerList, ()) {
  CutPoints lazy;
  std::vector<EmissionCheckpoint> eager;
  const auto steps = *rc::gen::inRange(1, 40);
  for (int step = 0; step < steps; ++step) {
    // A range anywhere, before, over or after where the pending move starts, replaced by cut
    // points that keep the first free cycles ascending.
    const auto first = *rc::gen::inRange<std::size_t>(0, eager.size() + 1);
    const auto last = *rc::gen::inRange<std::size_t>(first, eager.size() + 1);
    const std::uint64_t low = first == 0 ? 0 : eager[first - 1].first_free;
    const std::uint64_t high = last == eager.size() ? low + 100 : eager[last].first_free;
    const auto count = *rc::gen::inRange<std::size_t>(0, 6);
    std::vector<EmissionCheckpoint> with = some_cuts(count, low);
    for (EmissionCheckpoint& cut : with) {
      cut.first_free = std::min(cut.first_free, high);
    }
    const CutMove move{*rc::gen::inRange<std::int64_t>(-3, 4),
                       *rc::gen::inRange<std::int64_t>(0, 2), *rc::gen::arbitrary<bool>()};

    lazy.replace(first, last, with, move);
    std::vector<EmissionCheckpoint> tail(eager.begin() + static_cast<std::ptrdiff_t>(last),
                                         eager.end());
    eager.resize(first);
    eager.insert(eager.end(), with.begin(), with.end());
    for (const EmissionCheckpoint& cut : tail) {
      eager.push_back(move.applied(cut));
    }

    RC_ASSERT(lazy.size() == eager.size());
    RC_ASSERT(lazy.all() == eager);
    for (std::size_t i = 0; i < eager.size(); ++i) {
      RC_ASSERT(lazy[i] == eager[i]);
      RC_ASSERT(lazy.first_free(i) == eager[i].first_free);
      std::size_t shared = i;
      while (shared < eager.size() && eager[shared].parity_free) {
        ++shared;
      }
      RC_ASSERT(lazy.next_shared_cycle(i) == shared);
    }
    RC_ASSERT(lazy.next_shared_cycle(eager.size()) == eager.size());
    const std::uint64_t cycle = *rc::gen::inRange<std::uint64_t>(0, high + 2);
    std::size_t through = 0;
    while (through < eager.size() && eager[through].first_free <= cycle) {
      ++through;
    }
    RC_ASSERT(lazy.count_through(cycle) == through);
  }
}

}  // namespace
}  // namespace vantor::exchange::detail
