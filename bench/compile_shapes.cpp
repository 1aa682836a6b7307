// Random phases of every shape class on which the phase compiler is measured, drawn from a seed:
// the benchmark measures a few fixed seeds, the quality program many others.
#include "compile_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "vantor/exchange/topology.hpp"

namespace vantor::exchange::bench {

namespace {

// Random phases: receive buffers of every receiver back to back from 0x60000 in generation order.
class RandomPhase {
 public:
  explicit RandomPhase(std::uint64_t seed) : random_(seed) {}

  // A number in 0..bound-1 (bound > 0), the same on every standard library.
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(random_() % bound); }
  // Log-uniform in 1..maximum.
  std::uint32_t log_uniform(std::uint32_t maximum) {
    const double unit = static_cast<double>(random_() >> 11) * 0x1.0p-53;
    return std::min<std::uint32_t>(
        maximum, static_cast<std::uint32_t>(std::exp(unit * std::log(maximum + 1.0))));
  }
  void add(std::uint16_t source, std::vector<std::uint16_t> receivers, std::uint32_t words,
           TransferKind kind = TransferKind::Multicast, std::uint32_t not_before = 0) {
    Transfer t;
    t.kind = kind;
    t.source = source;
    t.words = std::max<std::uint32_t>(words, 1);
    t.source_address = 0x40000;
    t.not_before = not_before;
    const std::uint32_t item = kind == TransferKind::Paired ? 8 : 4;
    for (std::uint16_t r : receivers) {
      auto [it, fresh] = next_.try_emplace(r, 0x60000);
      t.receiver_addresses.push_back(it->second);
      it->second += t.words * item;
    }
    t.receivers = std::move(receivers);
    transfers.push_back(std::move(t));
  }
  std::vector<Transfer> transfers;

 private:
  std::mt19937_64 random_;
  std::map<std::uint16_t, std::uint32_t> next_;
};

// `count` receivers among tiles 0..tiles-1, none equal to the source or to each other.
std::vector<std::uint16_t> receivers_among(RandomPhase& phase, std::uint32_t tiles,
                                           std::uint32_t count, std::uint16_t source) {
  std::set<std::uint16_t> chosen;
  std::vector<std::uint16_t> out;
  while (out.size() < count) {
    const auto r = static_cast<std::uint16_t>(phase.below(tiles));
    if (r != source && chosen.insert(r).second) {
      out.push_back(r);
    }
  }
  return out;
}

// `pairs` pairs of receiving tiles (a tile and its pair tile, logical xor 1) among tiles
// 0..tiles-1, neither tile of the source's pair among them.
std::vector<std::uint16_t> paired_receivers(RandomPhase& phase, std::uint32_t tiles,
                                            std::uint32_t pairs, std::uint16_t source) {
  std::set<std::uint16_t> chosen;
  std::vector<std::uint16_t> out;
  while (out.size() < 2 * pairs) {
    const auto r = static_cast<std::uint16_t>(phase.below(tiles) & ~1u);
    if (r != (source & ~1u) && chosen.insert(r).second) {
      out.push_back(r);
      out.push_back(static_cast<std::uint16_t>(r + 1));
    }
  }
  return out;
}

std::vector<Transfer> later_shape(const std::string& shape, std::uint64_t seed) {
  RandomPhase phase(seed);
  if (shape == "stencil-mixed") {
    // A 2-D grid of tiles, each sending to its 8 neighbours (a torus or, drawn per phase, a
    // grid with edges); the diagonals carry 1/8 of the axial size, log-uniform in 16..1024.
    const std::uint32_t rows = 8 + phase.below(24), columns = 8 + phase.below(38);
    const bool torus = phase.below(2) == 0;
    const std::uint32_t axial = 15 + phase.log_uniform(1010);
    const std::uint32_t first = phase.below(1472 - rows * columns + 1);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            const std::uint32_t nr = (r + rows + static_cast<std::uint32_t>(dr + 1) - 1) % rows;
            const std::uint32_t nc =
                (c + columns + static_cast<std::uint32_t>(dc + 1) - 1) % columns;
            const bool wraps = (dr < 0 && r == 0) || (dr > 0 && r + 1 == rows) ||
                               (dc < 0 && c == 0) || (dc > 0 && c + 1 == columns);
            if ((dr == 0 && dc == 0) || (wraps && !torus)) {
              continue;
            }
            const bool diagonal = dr != 0 && dc != 0;
            phase.add(static_cast<std::uint16_t>(first + r * columns + c),
                      {static_cast<std::uint16_t>(first + nr * columns + nc)},
                      diagonal ? axial / 8 : axial);
          }
        }
      }
    }
  } else if (shape == "multicast-wide") {
    // 300 multicasts of 8..16 receivers among 300 tiles.
    for (int i = 0; i < 300; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      phase.add(source, receivers_among(phase, 300, 8 + phase.below(9), source),
                16 + phase.below(113));
    }
  } else if (shape == "paired-heavy") {
    // 500 transfers among 300 tiles, two thirds of them paired to 1..2 pairs of receivers.
    for (int i = 0; i < 500; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      if (phase.below(3) != 0) {
        // Redrawn until the pairs can be planned (some pairs of receivers would need two
        // controls on one cycle).
        static const Topology topology = Topology::kelvo();
        const std::uint32_t words = 64 + phase.below(193);
        std::vector<std::uint16_t> receivers;
        do {
          receivers = paired_receivers(phase, 300, 1 + phase.below(2), source);
        } while (!topology.paired_multicast(source, receivers, words));
        phase.add(source, std::move(receivers), words, TransferKind::Paired);
      } else {
        phase.add(source, receivers_among(phase, 300, 1, source), 16 + phase.below(241));
      }
    }
  } else if (shape == "alltoallv") {
    // Every one of 24 tiles to every other, sizes uniform in 1..4000 words.
    const std::uint32_t first = phase.below(1400);
    for (std::uint32_t s = 0; s < 24; ++s) {
      for (std::uint32_t r = 0; r < 24; ++r) {
        if (r != s) {
          phase.add(static_cast<std::uint16_t>(first + s), {static_cast<std::uint16_t>(first + r)},
                    1 + phase.below(4000));
        }
      }
    }
  } else if (shape == "transpose") {
    // A k x k block of tiles, each sending its row's blocks to the tiles of its column.
    const std::uint32_t k = 12 + phase.below(9);
    const std::uint32_t first = phase.below(1472 - k * k + 1);
    const std::uint32_t words = 32 + phase.below(225);
    for (std::uint32_t r = 0; r < k; ++r) {
      for (std::uint32_t c = 0; c < k; ++c) {
        for (std::uint32_t j = 0; j < k; ++j) {
          if (j != r) {
            phase.add(static_cast<std::uint16_t>(first + r * k + c),
                      {static_cast<std::uint16_t>(first + j * k + r)}, words);
          }
        }
      }
    }
  } else if (shape == "staggered") {
    // 800 transfers among 300 tiles, each not before a random cycle in 0..3000.
    for (int i = 0; i < 800; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      phase.add(source, receivers_among(phase, 300, 1 + phase.below(2), source),
                16 + phase.below(241), TransferKind::Multicast, phase.below(3001));
    }
  } else if (shape == "reduce-scatter") {
    // Rings of 4..32 tiles; each tile sends its ring size - 1 chunks to the next one.
    std::uint32_t tile = phase.below(64);
    while (true) {
      const std::uint32_t ring = 4 + phase.below(29);
      if (tile + ring > 1472) {
        break;
      }
      const std::uint32_t chunk = 8 + phase.below(121);
      for (std::uint32_t step = 0; step + 1 < ring; ++step) {
        for (std::uint32_t t = 0; t < ring; ++t) {
          phase.add(static_cast<std::uint16_t>(tile + t),
                    {static_cast<std::uint16_t>(tile + (t + 1) % ring)}, chunk);
        }
      }
      tile += ring + phase.below(16);
    }
  } else if (shape == "dense") {
    // Each of 200 tiles sends to 8..12 tiles within 12 of it, sizes 16..256.
    const std::uint32_t first = 12 + phase.below(1200);
    for (std::uint32_t s = 0; s < 200; ++s) {
      const std::uint32_t source = first + s;
      const std::uint32_t count = 8 + phase.below(5);
      std::set<std::uint32_t> chosen;
      while (chosen.size() < count) {
        const std::uint32_t r = source - 12 + phase.below(25);
        if (r != source && chosen.insert(r).second) {
          phase.add(static_cast<std::uint16_t>(source), {static_cast<std::uint16_t>(r)},
                    16 + phase.below(241));
        }
      }
    }
  } else if (shape == "hot-both") {
    // 900 transfers among 400 tiles; six hot tiles send a quarter of them and receive another.
    auto hot = [&]() { return static_cast<std::uint16_t>(61 * phase.below(6) + 13); };
    for (int i = 0; i < 900; ++i) {
      const std::uint32_t kind = phase.below(4);
      std::uint16_t source = 0, receiver = 0;
      do {
        source = kind == 0 ? hot() : static_cast<std::uint16_t>(phase.below(400));
        receiver = kind == 1 ? hot() : static_cast<std::uint16_t>(phase.below(400));
      } while (receiver == source);
      phase.add(source, {receiver}, 16 + phase.below(241));
    }
  } else {
    return {};
  }
  return std::move(phase.transfers);
}

// The first five classes (their phases are drawn as they were when each had one seed).
std::vector<Transfer> early_shape(const std::string& shape, std::uint64_t seed) {
  if (shape == "pairs") {
    // 1000 transfers between random tiles among 400.
    RandomPhase phase(seed);
    for (int i = 0; i < 1000; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(400));
      phase.add(source, receivers_among(phase, 400, 1, source), 64);
    }
    return std::move(phase.transfers);
  }
  if (shape == "neighbours") {
    // Each of 300 tiles (spread over the board) sends to 2..6 tiles within 50 of it.
    RandomPhase phase(seed);
    for (std::uint32_t s = 0; s < 300; ++s) {
      const std::uint32_t source = 60 + s * 4;
      const std::uint32_t count = 2 + phase.below(5);
      std::set<std::uint16_t> chosen;
      std::vector<std::uint16_t> receivers;
      while (receivers.size() < count) {
        const std::uint32_t r = source - 50 + phase.below(101);
        if (r != source && chosen.insert(static_cast<std::uint16_t>(r)).second) {
          phase.add(static_cast<std::uint16_t>(source), {static_cast<std::uint16_t>(r)}, 64);
          receivers.push_back(static_cast<std::uint16_t>(r));
        }
      }
    }
    return std::move(phase.transfers);
  }
  if (shape == "multicast") {
    // 400 multicasts of 1..8 receivers among 300 tiles.
    RandomPhase phase(seed);
    for (int i = 0; i < 400; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      const std::uint32_t count = 1 + phase.below(8);
      phase.add(source, receivers_among(phase, 300, count, source), 64);
    }
    return std::move(phase.transfers);
  }
  if (shape == "hot") {
    // 900 transfers among 400 tiles; four hot receivers take a third of them.
    RandomPhase phase(seed);
    for (int i = 0; i < 900; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(400));
      std::uint16_t receiver = 0;
      do {
        receiver = static_cast<std::uint16_t>(phase.below(3) == 0 ? 100 * phase.below(4) + 7
                                                                  : phase.below(400));
      } while (receiver == source);
      phase.add(source, {receiver}, 64);
    }
    return std::move(phase.transfers);
  }
  if (shape == "sizes") {
    // 600 transfers between random tiles among 300, sizes log-uniform in 1..2000 words.
    RandomPhase phase(seed);
    for (int i = 0; i < 600; ++i) {
      const auto source = static_cast<std::uint16_t>(phase.below(300));
      const std::uint32_t words = phase.log_uniform(2000);
      phase.add(source, receivers_among(phase, 300, 1, source), words);
    }
    return std::move(phase.transfers);
  }
  return {};
}

}  // namespace

const std::vector<std::string>& shape_classes() {
  static const std::vector<std::string> classes = {
      "pairs",         "neighbours",     "multicast",    "hot",       "sizes",
      "stencil-mixed", "multicast-wide", "paired-heavy", "alltoallv", "transpose",
      "staggered",     "reduce-scatter", "dense",        "hot-both"};
  return classes;
}

std::vector<Transfer> shape_phase(const std::string& shape, std::uint64_t seed) {
  auto transfers = early_shape(shape, seed);
  if (transfers.empty()) {
    transfers = later_shape(shape, seed);
  }
  if (transfers.empty()) {
    std::fprintf(stderr, "compile shapes: unknown shape class %s\n", shape.c_str());
    std::abort();
  }
  return transfers;
}

}  // namespace vantor::exchange::bench
