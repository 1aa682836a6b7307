// Communication patterns as phase descriptions. Every receiver's buffers are laid out back to
// back in file order, so consecutive receives on a tile continue its incoming pointer.
#include "examples.hpp"

#include <cstdio>
#include <map>
#include <optional>

#include "paired_counts.hpp"

namespace vantor::exchange::description {

namespace {

// Highest byte address (exclusive) that an incoming pointer can reach.
constexpr std::uint64_t kPointerLimit = 0x100000;

// Collects transfers through add and keeps one next free address per receiving tile. An overflow
// does not stop the adding; it is remembered and reported once, by result.
class Builder {
 public:
  explicit Builder(const ExampleOptions& options) : options_(options) {}

  // Each receiver gets its own address, so one multicast can land at different addresses on
  // different tiles. Transfers must be added in the order they are to appear, since each call
  // advances the addresses that later calls use.
  void add(TransferKind kind, std::uint16_t source, std::vector<std::uint16_t> receivers) {
    Transfer t;
    t.kind = kind;
    t.source = source;
    t.words = options_.words;
    t.source_address = options_.source_address;
    // Widened to 64 bits before multiplying. 64 words take 256 bytes at each receiver, or 512 when
    // paired.
    const std::uint64_t bytes =
        std::uint64_t{options_.words} * (kind == TransferKind::Paired ? 8 : 4);
    for (auto r : receivers) {
      // A tile seen for the first time starts at the receive address; for a known tile try_emplace
      // leaves the stored address alone.
      auto [it, inserted] = next_.try_emplace(r, options_.receive_address);
      t.receiver_addresses.push_back(static_cast<std::uint32_t>(it->second));
      it->second += bytes;
      // A buffer that ends exactly at the limit still fits. Only the first tile to pass it is
      // recorded. Addresses narrowed to 32 bits after that do no harm, because result then drops
      // the whole phase.
      if (it->second > kPointerLimit && overflow_.empty()) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer,
                      "the receive buffers of tile %u pass 0x%llx: use fewer --words", r,
                      static_cast<unsigned long long>(kPointerLimit));
        overflow_ = buffer;
      }
    }
    t.receivers = std::move(receivers);
    phase_.transfers.push_back(std::move(t));
  }

  // Callable only on an rvalue, because it moves the phase out and leaves the builder spent.
  std::expected<PhaseDescription, std::string> result() && {
    if (!overflow_.empty()) {
      return std::unexpected(overflow_);
    }
    return std::move(phase_);
  }

 private:
  ExampleOptions options_;
  PhaseDescription phase_;
  // Next free receive address of each tile, in 64 bits so that the sum can go past the limit and
  // be compared with it.
  std::map<std::uint16_t, std::uint64_t> next_;
  // Message for the first overflow; empty means that every buffer so far fits.
  std::string overflow_;
};

// Explicit narrowing, needed because braced lists of 16-bit tiles reject a 32-bit variable.
// Callers pass numbers below the tile count.
std::uint16_t tile(std::uint32_t t) {
  return static_cast<std::uint16_t>(t);
}

}  // namespace

// make_example compares against its own literals, so a new pattern needs both a name here and a
// branch there.
const std::vector<std::string_view>& example_patterns() {
  static const std::vector<std::string_view> names = {"ring",   "halo",       "broadcast",
                                                      "gather", "all-to-all", "paired"};
  return names;
}

std::expected<PhaseDescription, std::string> make_example(std::string_view pattern,
                                                          const ExampleOptions& options) {
  // Checked before the pattern name, so a bad word count is reported even for an unknown pattern.
  // Zero has to be refused: it would give empty buffers that never advance an address.
  if (options.words == 0 || options.words > 4148) {
    return std::unexpected("--words: " + std::to_string(options.words) + " is outside 1..4148");
  }
  Builder b(options);
  if (pattern == "ring") {
    for (std::uint32_t t = 0; t < KELVO_TILE_COUNT; ++t) {
      b.add(TransferKind::Multicast, tile(t), {tile((t + 1) % KELVO_TILE_COUNT)});
    }
  } else if (pattern == "halo") {
    // 32 rows of 46 logical tiles; each tile sends to its four neighbours, wrapping around.
    constexpr std::uint32_t rows = 32;
    constexpr std::uint32_t columns = 46;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        const std::uint32_t self = r * columns + c;
        // Adding rows - 1 or columns - 1 before the modulo avoids unsigned wrap below zero. Tile 0
        // sends to 1426, 46, 45 and 1.
        const std::uint32_t neighbours[] = {
            ((r + rows - 1) % rows) * columns + c, ((r + 1) % rows) * columns + c,
            r * columns + (c + columns - 1) % columns, r * columns + (c + 1) % columns};
        for (auto n : neighbours) {
          b.add(TransferKind::Multicast, tile(self), {tile(n)});
        }
      }
    }
  } else if (pattern == "broadcast") {
    // A group of 0 would never advance the loop below.
    if (options.group == 0) {
      return std::unexpected("--group: must be at least 1");
    }
    for (std::uint32_t first = 1; first < KELVO_TILE_COUNT; first += options.group) {
      std::vector<std::uint16_t> receivers;
      // The last group may be shorter: with groups of 8 it starts at tile 1465 and holds 7
      // receivers.
      for (std::uint32_t t = first;
           t < std::min<std::uint32_t>(first + options.group, KELVO_TILE_COUNT); ++t) {
        receivers.push_back(tile(t));
      }
      b.add(TransferKind::Multicast, 0, std::move(receivers));
    }
  } else if (pattern == "gather") {
    if (options.senders == 0 || options.senders >= KELVO_TILE_COUNT) {
      return std::unexpected("--senders: " + std::to_string(options.senders) +
                             " is outside 1..1471");
    }
    // All buffers pile up on tile 0, so large counts overflow here first: from 0x60000, 4148 words
    // leave room for 39 senders.
    for (std::uint32_t t = 1; t <= options.senders; ++t) {
      b.add(TransferKind::Multicast, tile(t), {0});
    }
  } else if (pattern == "all-to-all") {
    if (options.tiles < 2 || options.tiles > KELVO_TILE_COUNT) {
      return std::unexpected("--tiles: " + std::to_string(options.tiles) + " is outside 2..1472");
    }
    for (std::uint32_t s = 0; s < options.tiles; ++s) {
      for (std::uint32_t r = 0; r < options.tiles; ++r) {
        if (r != s) {
          b.add(TransferKind::Multicast, tile(s), {tile(r)});
        }
      }
    }
  } else if (pattern == "paired") {
    if (options.words < 64) {
      return std::unexpected("--words: paired transfers move at least 64 words, not " +
                             std::to_string(options.words));
    }
    // Groups of four logical tiles: the first pair sends to the second and back; on the kelvo
    // board logical tiles 2k and 2k + 1 form a pair.
    // A count that the planner cannot encode for some group is refused here, so that the
    // description written always compiles.
    const Topology topology = Topology::kelvo();
    struct Send {
      std::uint16_t source;
      std::vector<std::uint16_t> receivers;
    };
    std::vector<Send> sends;
    // For g = 0, tile 0 sends to 2 and 3, and tile 2 sends to 0 and 1; tiles 1 and 3 only receive.
    for (std::uint32_t g = 0; g + 3 < KELVO_TILE_COUNT; g += 4) {
      sends.push_back({tile(g), {tile(g + 2), tile(g + 3)}});
      sends.push_back({tile(g + 2), {tile(g), tile(g + 1)}});
    }
    // Index of the first send the topology refuses at this word count, or nullopt when all of them
    // can be planned.
    auto first_refused = [&](std::uint32_t words) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < sends.size(); ++i) {
        if (!topology.paired_multicast(sends[i].source, sends[i].receivers, words)) {
          return i;
        }
      }
      return std::nullopt;
    };
    // The refused send is planned again to obtain its error for the message.
    if (auto refused = first_refused(options.words)) {
      const Send& send = sends[*refused];
      auto plan = topology.paired_multicast(send.source, send.receivers, options.words);
      auto note =
          paired_count_note(topology, send.source, send.receivers, options.words, plan.error());
      std::string message =
          "--words " + std::to_string(options.words) + ": tile " + std::to_string(send.source) +
          " -> " + std::to_string(send.receivers[0]) + ", " + std::to_string(send.receivers[1]) +
          ": " + (note ? *note : to_string(plan.error()));
      // The nearest counts that every send of the pattern can take.
      std::vector<std::string> working;
      // The decrement happens after the comparison, so the search starts at words - 1 and still
      // tries the minimum itself.
      for (std::uint32_t w = options.words; w-- > PAIRED_MINIMUM_WORDS;) {
        if (!first_refused(w)) {
          working.push_back(std::to_string(w));
          break;
        }
      }
      for (std::uint32_t w = options.words + 1; w <= MAX_TRANSFER_WORDS; ++w) {
        if (!first_refused(w)) {
          working.push_back(std::to_string(w));
          break;
        }
      }
      if (!working.empty()) {
        // The lower count comes first when both exist; with only one found, it is named alone.
        message += "; the nearest counts the whole pattern can take: " + working.front() +
                   (working.size() > 1 ? " and " + working.back() : std::string());
      }
      return std::unexpected(message);
    }
    for (const Send& send : sends) {
      b.add(TransferKind::Paired, send.source, send.receivers);
    }
  } else {
    std::string known;
    for (auto name : example_patterns()) {
      known += known.empty() ? "" : ", ";
      known += name;
    }
    return std::unexpected("unknown pattern \"" + std::string(pattern) + "\" (one of " + known +
                           ")");
  }
  // Reached only by known patterns; it can still fail if a receive buffer passed the limit.
  return std::move(b).result();
}

}  // namespace vantor::exchange::description
