// Builds the program mix: three small ring-and-multicast phases placed tile by tile, finished
// into programs, followed by point-to-point, multicast and paired plan rows.
#include "program_mix.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/schedule.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange::bench {

namespace {

constexpr std::uint16_t RING_TILES = 256;

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "program mix: %s: %s\n", what, to_string(result.error()).c_str());
    std::abort();
  }
  return std::move(*result);
}

void must(Result<void> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "program mix: %s: %s\n", what, to_string(result.error()).c_str());
    std::abort();
  }
}

// Places one transfer at its earliest encodable offset, the way a phase builder does: a common
// fixed point of the tiles' own searches, then one cycle later while the programs cannot hold
// a SENDPICP on an even word.
void place(std::vector<TileProgramSchedule>& tiles, std::uint16_t source,
           std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
           std::uint32_t words) {
  std::uint32_t offset = 0;
  while (true) {
    for (std::uint32_t before = offset + 1; before != offset;) {
      before = offset;
      offset = must(tiles[source].earliest_sender_offset(plan.sender, offset), "sender search");
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        offset =
            must(tiles[receivers[i]].earliest_receiver_offset(plan.receivers[i], words, offset),
                 "receiver search");
      }
    }
    std::vector<TileProgramSchedule> updated{tiles[source]};
    must(updated[0].append_sender_at(plan.sender, offset), "sender append");
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      updated.push_back(tiles[receivers[i]]);
      must(updated.back().append_receiver_at(plan.receivers[i], offset, words), "receiver append");
    }
    bool aligned = true;
    for (const auto& schedule : updated) {
      const auto program = schedule.finish();
      if (!program &&
          program.error() == ExchangeError::Schedule("SENDPICP instruction alignment")) {
        aligned = false;
        break;
      }
      must(program, "program");
    }
    if (!aligned) {
      ++offset;
      continue;
    }
    tiles[source] = updated[0];
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      tiles[receivers[i]] = updated[i + 1];
    }
    return;
  }
}

// A phase on tiles 0..255: each tile sends `words` words to the next tile and a third of that
// to the tiles 5 and 9 places on, into consecutive receive buffers.
void append_ring_phase(const Topology& topology, std::uint32_t words, ProgramMix& mix) {
  std::vector<TileProgramSchedule> tiles(RING_TILES);
  std::vector<std::uint32_t> next_buffer(RING_TILES, 0x40000);
  const auto transfer = [&](std::uint16_t source, std::vector<std::uint16_t> receivers,
                            std::uint32_t count) {
    auto plan = must(topology.multicast(source, receivers, count, 0), "multicast");
    must(patch_sender_address(plan.sender, 0x10000 + 4 * source), "sender address");
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      must(patch_receiver_address(plan.receivers[i], next_buffer[receivers[i]]),
           "receiver address");
      next_buffer[receivers[i]] += 4 * count;
    }
    place(tiles, source, receivers, plan, count);
  };
  for (std::uint16_t tile = 0; tile < RING_TILES; ++tile) {
    transfer(tile, {static_cast<std::uint16_t>((tile + 1) % RING_TILES)}, words);
    transfer(tile,
             {static_cast<std::uint16_t>((tile + 5) % RING_TILES),
              static_cast<std::uint16_t>((tile + 9) % RING_TILES)},
             words / 3 + 1);
  }
  for (const auto& schedule : tiles) {
    const auto program = must(schedule.finish(), "finish");
    mix.starts.push_back(mix.words.size());
    mix.words.insert(mix.words.end(), program.begin(), program.end());
  }
}

void append_row(const Row& row, ProgramMix& mix) {
  mix.starts.push_back(mix.words.size());
  for (std::uint32_t word : row) {
    mix.words.push_back(word);
    if (word == RETURN_INSTRUCTION) {
      break;
    }
  }
}

// Rows of single plans of every kind between a few tile pairs.
void append_plan_rows(const Topology& topology, ProgramMix& mix) {
  for (std::uint16_t tile = 0; tile < 64; tile += 4) {
    const std::uint16_t other = static_cast<std::uint16_t>(700 + tile);
    const auto point = must(topology.point_to_point(tile, other, 40 + tile), "point-to-point");
    append_row(point.sender, mix);
    append_row(must(finalize_point_receiver(point.receivers[0], *topology.physical(tile)),
                    "point receiver"),
               mix);
    const std::vector<std::uint16_t> pair{static_cast<std::uint16_t>(tile + 2),
                                          static_cast<std::uint16_t>(tile + 3)};
    const auto paired = must(topology.paired_multicast(tile, pair, 64 + tile), "paired multicast");
    append_row(paired.sender, mix);
    for (const Row& row : paired.receivers) {
      append_row(row, mix);
    }
  }
}

ProgramMix build_once() {
  const Topology topology = Topology::kelvo();
  ProgramMix once;
  for (std::uint32_t words : {64u, 300u, 1000u}) {
    append_ring_phase(topology, words, once);
  }
  append_plan_rows(topology, once);
  once.starts.push_back(once.words.size());
  return once;
}

ProgramMix build_mix(std::size_t target_words) {
  static const ProgramMix once = build_once();
  // Repeat the mix up to the target size, so that each pass is long against timer overhead.
  ProgramMix mix;
  while (mix.words.size() < target_words) {
    const std::size_t base = mix.words.size();
    for (std::size_t i = 0; i + 1 < once.starts.size(); ++i) {
      mix.starts.push_back(base + once.starts[i]);
    }
    mix.words.insert(mix.words.end(), once.words.begin(), once.words.end());
  }
  mix.starts.push_back(mix.words.size());
  return mix;
}

}  // namespace

const ProgramMix& program_mix(std::size_t words) {
  if (words <= CACHED_MIX_WORDS) {
    static const ProgramMix cached = build_mix(CACHED_MIX_WORDS);
    return cached;
  }
  static const ProgramMix large = build_mix(LARGE_MIX_WORDS);
  return large;
}

}  // namespace vantor::exchange::bench
