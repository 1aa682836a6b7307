// The example phases, laid out as the tool lays them out, and their placement end to end.
#include "phase_patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange::bench {

namespace {

// Turns a pattern name into transfers with laid-out receive buffers and carries them through to a
// finished phase. make_pattern collects the transfers in a Layout, and pattern_transfers widens
// them into the library's Transfer records. From there run_pattern hands them to compile_phase,
// while place_pattern drives a PhaseProgramBuilder itself. Both keep the order of the list, since
// each placement depends on the ones before it. A failed step ends in die, which aborts, so
// callers get no error value.
constexpr std::uint32_t TILES = KELVO_TILE_COUNT;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "phase pattern: %s\n", what.c_str());
  std::abort();
}

class Layout {
 public:
  void add(bool paired, std::uint32_t source, std::vector<std::uint16_t> receivers) {
    PatternTransfer t{paired, static_cast<std::uint16_t>(source), std::move(receivers), {}};
    for (std::uint16_t r : t.receivers) {
      // Inserts the base address on a tile's first receive; later receives find the running
      // address instead.
      auto [it, fresh] = next_.try_emplace(r, 0x60000);
      t.receiver_addresses.push_back(it->second);
      // Advances by 4 bytes a word, or 8 when paired: after one transfer of 64 words the tile's
      // next buffer starts at 0x60100, or at 0x60200 when paired.
      it->second += PATTERN_WORDS * (paired ? 8 : 4);
    }
    transfers.push_back(std::move(t));
  }
  std::vector<PatternTransfer> transfers;

 private:
  std::map<std::uint16_t, std::uint32_t> next_;
};

std::uint16_t tile(std::uint32_t t) {
  return static_cast<std::uint16_t>(t);
}

}  // namespace

std::vector<PatternTransfer> make_pattern(const std::string& pattern) {
  Layout b;
  if (pattern == "ring") {
    for (std::uint32_t t = 0; t < TILES; ++t) {
      b.add(false, t, {tile((t + 1) % TILES)});
    }
  } else if (pattern == "halo") {
    constexpr std::uint32_t rows = 32, columns = 46;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        // Row-major grid with wrapped edges: tile 0 has neighbours 1426, 46, 45 and 1. Adding rows
        // or columns before subtracting 1 keeps the unsigned value from wrapping; without it
        // column 0 would get 11 instead of 45 as its left neighbour.
        const std::uint32_t neighbours[] = {
            ((r + rows - 1) % rows) * columns + c, ((r + 1) % rows) * columns + c,
            r * columns + (c + columns - 1) % columns, r * columns + (c + 1) % columns};
        for (std::uint32_t n : neighbours) {
          b.add(false, r * columns + c, {tile(n)});
        }
      }
    }
  } else if (pattern == "broadcast") {
    for (std::uint32_t first = 1; first < TILES; first += 8) {
      std::vector<std::uint16_t> receivers;
      // The bound cuts the last group short when fewer than eight tiles remain.
      for (std::uint32_t t = first; t < std::min(first + 8, TILES); ++t) {
        receivers.push_back(tile(t));
      }
      b.add(false, 0, std::move(receivers));
    }
  } else if (pattern.starts_with("gather-")) {
    const auto senders = static_cast<std::uint32_t>(std::stoul(pattern.substr(7)));
    // Tile 0 is the receiver, so senders start at 1. All buffers stack up there: gather-1024 fills
    // 1024 * 256 bytes, 256 KiB from 0x60000.
    for (std::uint32_t t = 1; t <= senders; ++t) {
      b.add(false, t, {0});
    }
  } else if (pattern.starts_with("all-to-all-")) {
    const auto tiles = static_cast<std::uint32_t>(std::stoul(pattern.substr(11)));
    for (std::uint32_t s = 0; s < tiles; ++s) {
      for (std::uint32_t r = 0; r < tiles; ++r) {
        // Skipping the tile itself leaves N * (N - 1) transfers, 4032 for 64 tiles.
        if (r != s) {
          b.add(false, s, {tile(r)});
        }
      }
    }
  } else if (pattern == "paired") {
    // Takes whole groups of four, whose two pairs send to each other: 4 sends to 6 and 7, and 6
    // sends to 4 and 5.
    for (std::uint32_t g = 0; g + 3 < TILES; g += 4) {
      b.add(true, g, {tile(g + 2), tile(g + 3)});
      b.add(true, g + 2, {tile(g), tile(g + 1)});
    }
  } else {
    die("unknown pattern " + pattern);
  }
  // A member is not moved implicitly on return, so without std::move the whole list would be
  // copied.
  return std::move(b.transfers);
}

std::vector<Transfer> pattern_transfers(const std::vector<PatternTransfer>& transfers) {
  std::vector<Transfer> out;
  out.reserve(transfers.size());
  for (const PatternTransfer& t : transfers) {
    Transfer transfer;
    transfer.kind = t.paired ? TransferKind::Paired : TransferKind::Multicast;
    transfer.source = t.source;
    transfer.receivers = t.receivers;
    transfer.words = PATTERN_WORDS;
    transfer.source_address = 0x40000;
    transfer.receiver_addresses = t.receiver_addresses;
    out.push_back(std::move(transfer));
  }
  return out;
}

std::uint32_t run_pattern(const std::vector<PatternTransfer>& transfers, PhaseSearch search) {
  static const Topology topology = Topology::kelvo();
  CompileOptions options;
  options.order = CompileOrder::Given;  // the searches compared on the same placements
  options.search = search;
  const auto phase = compile_phase(topology, pattern_transfers(transfers), options);
  if (!phase) {
    die(to_string(phase.error()));
  }
  return phase->horizon;
}

std::uint32_t place_pattern(const std::vector<Transfer>& transfers, PhaseSearch search) {
  static const Topology topology = Topology::kelvo();
  PhaseProgramBuilder builder(KELVO_TILE_COUNT, search);
  for (const Transfer& t : transfers) {
    const auto plan = plan_transfer(topology, t);
    const auto reserved = reserved_tiles(topology, t);
    if (!plan || !reserved) {
      die("planning failed");
    }
    // The search sees the transfers appended so far, so each one must be appended before the next
    // is searched.
    const auto offset = builder.earliest_transfer_offset(t.source, *reserved, t.receivers, *plan,
                                                         t.words, t.not_before);
    if (!offset) {
      die("search: " + to_string(offset.error()));
    }
    const auto timing =
        builder.append_transfer_at(t.source, *reserved, t.receivers, *plan, *offset, t.words);
    if (!timing) {
      die("append: " + to_string(timing.error()));
    }
  }
  auto phase = std::move(builder).finish();
  if (!phase) {
    die("finish: " + to_string(phase.error()));
  }
  return phase->event_cycles;
}

}  // namespace vantor::exchange::bench
