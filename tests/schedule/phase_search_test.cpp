// Guards the fast phase search against drifting from the reference search: both place the same
// phases (common patterns and random ones, with failing placements among them) and must agree
// on every offset, every error, every tile schedule and every program word. The compiler's
// compact builder, whose schedules leave the contents to the index, must agree with them too.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "schedule/compact_builder.hpp"
#include "support/plans.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;
using fixtures::Tiles;

// One transfer as the caller hands it to the builder.
struct Transfer {
  std::uint16_t source = 0;
  Tiles reserved;
  Tiles receivers;
  MulticastPlan plan;
  std::uint32_t words = 0;
  std::uint32_t requested = 0;
};

// Receive buffers handed out per tile, one after another, with an optional gap.
class Buffers {
 public:
  std::uint32_t next(std::uint16_t tile, std::uint32_t words, std::uint32_t gap_words = 0) {
    auto [it, fresh] = next_.try_emplace(tile, 0x60000);
    it->second += 4 * gap_words;
    const std::uint32_t address = it->second;
    it->second += 4 * words;
    return address;
  }

 private:
  std::map<std::uint16_t, std::uint32_t> next_;
};

// A multicast (or point-to-point when `point` is set) with patched addresses; nothing when the
// plan cannot be made (and then no buffer is handed out).
std::optional<Transfer> planned(std::uint16_t source, const Tiles& receivers, std::uint32_t words,
                                Buffers& buffers, bool point = false, std::uint32_t gap = 0) {
  exchange::Transfer t;
  t.kind = point ? TransferKind::PointToPoint : TransferKind::Multicast;
  t.source = source;
  t.receivers = receivers;
  t.words = words;
  t.source_address = 0x40000;
  Buffers trial = buffers;
  for (const std::uint16_t r : receivers) {
    t.receiver_addresses.push_back(trial.next(r, words, gap));
  }
  auto plan = plan_transfer(kelvo(), t);
  if (!plan) {
    return std::nullopt;
  }
  buffers = std::move(trial);
  return Transfer{source, {}, receivers, std::move(*plan), words, 0};
}

// A paired 64-bit multicast to `first` and its pair tile, with the source's pair reserved.
std::optional<Transfer> paired(std::uint16_t source, std::uint16_t first, std::uint32_t words,
                               Buffers& buffers) {
  const auto partner = kelvo().paired_logical(first);
  if (!partner) {
    return std::nullopt;
  }
  exchange::Transfer t;
  t.kind = TransferKind::Paired;
  t.source = source;
  t.receivers = {first, *partner};
  t.words = words;
  t.source_address = 0x40000;
  Buffers trial = buffers;
  for (const std::uint16_t r : t.receivers) {
    t.receiver_addresses.push_back(trial.next(r, 2 * words));
  }
  auto plan = plan_transfer(kelvo(), t);
  auto reserved = reserved_tiles(kelvo(), t);
  if (!plan || !reserved) {
    return std::nullopt;
  }
  buffers = std::move(trial);
  return Transfer{source, std::move(*reserved), t.receivers, std::move(*plan), words, 0};
}

template <class T>
std::string text(const Result<T>& result) {
  std::ostringstream out;
  if (result) {
    if constexpr (std::is_void_v<T>) {
      out << "ok";
    } else {
      out << *result;
    }
  } else {
    out << "error " << result.error();
  }
  return out.str();
}

// The first difference between two phases' programs, or "" when they are the same.
std::string first_difference(const PhasePrograms& reference, const PhasePrograms& fast) {
  std::ostringstream out;
  if (reference.event_cycles != fast.event_cycles) {
    out << "phase horizon " << reference.event_cycles << " vs " << fast.event_cycles;
  }
  for (std::size_t t = 0; t < reference.programs.size() && out.str().empty(); ++t) {
    const auto& a = reference.programs[t];
    const auto& b = fast.programs[t];
    if (reference.tile_event_cycles[t] != fast.tile_event_cycles[t] ||
        a.has_value() != b.has_value()) {
      out << "tile " << t << ": horizon or presence differs";
    } else if (a && *a != *b) {
      std::size_t i = 0;
      while (i < a->size() && i < b->size() && (*a)[i] == (*b)[i]) {
        ++i;
      }
      out << std::hex << "tile " << std::dec << t << ", word " << i << ": reference 0x" << std::hex
          << (i < a->size() ? (*a)[i] : 0) << ", fast 0x" << (i < b->size() ? (*b)[i] : 0)
          << std::dec << " (lengths " << a->size() << ", " << b->size() << ")";
    }
  }
  return out.str();
}

// The last raise of a search that returned `offset` must name a rule that refuses offset - 1
// on `builder` (nothing raised: the offset is the one requested). Returns what is wrong, or "".
std::string check_raise(const PhaseProgramBuilder& builder, const Transfer& t, std::uint32_t offset,
                        const OffsetRaise& why) {
  if (why.limit == OffsetLimit::None) {
    return offset == t.requested ? "" : "raised to " + std::to_string(offset) + " by nothing";
  }
  if (offset <= t.requested) {
    return "a raise that left the offset where it was asked";
  }
  const std::uint32_t before = offset - 1;
  const auto& tile = builder.tile_states()[why.tile];
  bool refuses = false;
  switch (why.limit) {
    case OffsetLimit::None:
      break;
    case OffsetLimit::SenderPort: {
      const auto earliest = tile.earliest_sender_offset(t.plan.sender, before);
      refuses = why.tile == t.source && earliest && *earliest > before;
      break;
    }
    case OffsetLimit::ReservedTile:
      refuses = std::find(t.reserved.begin(), t.reserved.end(), why.tile) != t.reserved.end() &&
                tile.event_cycles() > before;
      break;
    case OffsetLimit::ReceiverStream: {
      const auto r = static_cast<std::size_t>(
          std::find(t.receivers.begin(), t.receivers.end(), why.tile) - t.receivers.begin());
      const auto earliest =
          r < t.receivers.size()
              ? tile.earliest_receiver_offset(t.plan.receivers[r], t.words, before)
              : Result<std::uint32_t>(fail(ExchangeError::DuplicateTile()));
      refuses = earliest && *earliest > before;
      break;
    }
    case OffsetLimit::Alignment:
      refuses = why.tile == t.source &&
                !builder.transfer_is_encodable_at(t.source, t.receivers, t.plan, before, t.words);
      break;
  }
  return refuses
             ? ""
             : "rule " + std::to_string(int(why.limit)) + " on tile " + std::to_string(why.tile) +
                   " does not refuse offset " + std::to_string(before);
}

// The builder's request for `t`.
TransferRequest request_of(const Transfer& t) {
  return {t.source, t.reserved, t.receivers, t.plan, t.words};
}

// Whether the compact builder's schedules hold what the fast builder's do but the messages and
// receive events: the streams, reservations and horizons, and no contents.
bool same_but_contents(const PhaseProgramBuilder& fast, const PhaseProgramBuilder& compact) {
  const auto& full = fast.tile_states();
  const auto& lean = compact.tile_states();
  if (full.size() != lean.size()) {
    return false;
  }
  for (std::size_t t = 0; t < full.size(); ++t) {
    if (full[t].receive_stream() != lean[t].receive_stream() ||
        full[t].reservations() != lean[t].reservations() ||
        full[t].event_cycles() != lean[t].event_cycles() || !lean[t].senders().empty() ||
        !lean[t].receive_events().empty()) {
      return false;
    }
  }
  return true;
}

// Runs the transfers through a reference, a fast and a compact builder side by side; with
// `probes`, also compares trial checks and appends (on copies) at offsets around each search
// result. Returns the first disagreement, or "".
std::string compare_paths(const std::vector<Transfer>& transfers, std::uint16_t tile_count,
                          bool probes) {
  PhaseProgramBuilder reference(tile_count, PhaseSearch::Reference);
  PhaseProgramBuilder fast(tile_count, PhaseSearch::Fast);
  PhaseProgramBuilder compact = PhaseBuilderAccess::compact(tile_count);
  for (std::size_t n = 0; n < transfers.size(); ++n) {
    const Transfer& t = transfers[n];
    const std::string where = "transfer " + std::to_string(n) + ": ";
    const TransferRequest request = request_of(t);
    OffsetRaise why_a;
    OffsetRaise why_b;
    const auto a = reference.earliest_transfer_offset(request, t.requested, &why_a);
    const auto b = fast.earliest_transfer_offset(request, t.requested, &why_b);
    if (a != b) {
      return where + "offset " + text(a) + " vs " + text(b);
    }
    OffsetRaise why_c;
    const auto c = compact.earliest_transfer_offset(request, t.requested, &why_c);
    if (c != b || (c && why_c != why_b)) {
      return where + "compact offset " + text(c) + " vs " + text(b);
    }
    const std::uint32_t offset = a ? *a : t.requested;
    if (a && why_a != why_b) {
      return where + "the last raise differs (rule " + std::to_string(int(why_a.limit)) + " tile " +
             std::to_string(why_a.tile) + " vs rule " + std::to_string(int(why_b.limit)) +
             " tile " + std::to_string(why_b.tile) + ")";
    }
    if (a) {
      if (const std::string wrong = check_raise(reference, t, offset, why_a); !wrong.empty()) {
        return where + wrong;
      }
    }
    if (probes) {
      for (std::uint32_t probe = offset > 2 ? offset - 2 : 0; probe <= offset + 3; ++probe) {
        const auto ea = reference.transfer_is_encodable_at(request, probe);
        const auto eb = fast.transfer_is_encodable_at(request, probe);
        if (ea != eb || compact.transfer_is_encodable_at(request, probe) != eb) {
          return where + "encodable at " + std::to_string(probe) + ": " + text(ea) + " vs " +
                 text(eb);
        }
        if (probe == offset) {
          continue;
        }
        auto ra = reference;
        auto rb = fast;
        const auto pa = ra.append_transfer_at(request, probe);
        const auto pb = rb.append_transfer_at(request, probe);
        if (pa != pb || ra.tile_states() != rb.tile_states()) {
          return where + "append at " + std::to_string(probe) + ": " + text(pa) + " vs " + text(pb);
        }
      }
    }
    const auto ta = reference.append_transfer_at(request, offset);
    const auto tb = fast.append_transfer_at(request, offset);
    if (ta != tb) {
      return where + "append " + text(ta) + " vs " + text(tb);
    }
    if (const auto tc = compact.append_transfer_at(request, offset); tc != tb) {
      return where + "compact append " + text(tc) + " vs " + text(tb);
    }
    if (reference.tile_states() != fast.tile_states()) {
      return where + "tile schedules differ after the append";
    }
    if (!same_but_contents(fast, compact)) {
      return where + "the compact builder's schedules differ after the append";
    }
  }
  const auto pa = std::move(reference).finish();
  const auto pb = std::move(fast).finish();
  const auto pc = std::move(compact).finish();
  for (const auto* other : {&pb, &pc}) {
    if (pa.has_value() != other->has_value() || (!pa && pa.error() != other->error())) {
      return "finish: " + (pa ? std::string("ok") : to_string(pa.error())) + " vs " +
             (*other ? std::string("ok") : to_string(other->error()));
    }
  }
  if (!pa) {
    return "";
  }
  if (std::string d = first_difference(*pa, *pb); !d.empty()) {
    return d;
  }
  return first_difference(*pa, *pc);
}

std::uint16_t tile(std::uint32_t t) {
  return static_cast<std::uint16_t>(t);
}

// The patterns of common phases, at small sizes.
std::vector<Transfer> pattern(std::string_view name) {
  std::vector<Transfer> out;
  Buffers buffers;
  const auto add = [&](std::optional<Transfer> t) {
    EXPECT_TRUE(t) << name;
    if (t) {
      out.push_back(std::move(*t));
    }
  };
  if (name == "ring") {
    for (std::uint32_t s = 0; s < 48; ++s) {
      add(planned(tile(s), {tile((s + 1) % 48)}, 64 + s, buffers));
    }
  } else if (name == "halo") {
    for (std::uint32_t s = 0; s < 36; ++s) {
      const std::uint32_t row = s / 6, column = s % 6;
      for (std::uint32_t d : {(row + 5) % 6 * 6 + column, (row + 1) % 6 * 6 + column,
                              row * 6 + (column + 5) % 6, row * 6 + (column + 1) % 6}) {
        add(planned(tile(s), {tile(d)}, 40, buffers));
      }
    }
  } else if (name == "broadcast") {
    for (std::uint32_t g = 0; g < 8; ++g) {
      Tiles group;
      for (std::uint32_t r = 1; r <= 8; ++r) {
        group.push_back(tile(g * 8 + r));
      }
      add(planned(0, group, 128, buffers));
    }
  } else if (name == "gather") {
    for (std::uint32_t s = 1; s <= 64; ++s) {
      add(planned(tile(s), {0}, 32, buffers));
    }
  } else if (name == "all-to-all") {
    for (std::uint32_t s = 0; s < 8; ++s) {
      for (std::uint32_t d = 0; d < 8; ++d) {
        if (d != s) {
          add(planned(tile(s), {tile(d)}, 48, buffers));
        }
      }
    }
  } else if (name == "paired") {
    for (std::uint32_t s = 0; s < 8; ++s) {
      add(paired(tile(4 * s), tile(4 * ((s + 1) % 8) + 2), 64 + 16 * s, buffers));
    }
  } else if (name == "point-to-point") {
    for (std::uint32_t s = 0; s < 24; ++s) {
      add(planned(tile(s), {tile((s + 7) % 24)}, 20 + s, buffers, true));
    }
  }
  return out;
}

TEST(PhaseSearch, FastAndReferenceAgreeOnCommonPatterns) {
  for (std::string_view name :
       {"ring", "halo", "broadcast", "gather", "all-to-all", "paired", "point-to-point"}) {
    const auto transfers = pattern(name);
    ASSERT_FALSE(transfers.empty()) << name;
    EXPECT_EQ(compare_paths(transfers, KELVO_TILE_COUNT, false), "") << name;
  }
}

TEST(PhaseSearch, FastAndReferenceAgreeAroundEverySearchResult) {
  for (std::string_view name : {"all-to-all", "paired", "point-to-point"}) {
    EXPECT_EQ(compare_paths(pattern(name), 64, true), "") << name;
  }
}

// A random phase on `tiles` tiles, so that receives, sends and fused controls crowd each tile;
// one transfer in `paired_one_in` is a paired 64-bit multicast, and some transfers name a wrong
// tile or the wrong number of receivers.
std::vector<Transfer> random_phase(std::uint16_t tiles, std::size_t most, int paired_one_in) {
  const auto count = *rc::gen::inRange<std::size_t>(1, most);
  Buffers buffers;
  std::vector<Transfer> transfers;
  for (std::size_t n = 0; n < count; ++n) {
    const auto source = *rc::gen::inRange<std::uint16_t>(0, tiles);
    const auto kind = *rc::gen::inRange(0, 10 * paired_one_in) / paired_one_in;
    std::optional<Transfer> t;
    if (kind == 0) {
      t = paired(tile(source & ~3u), tile(4 * *rc::gen::inRange(0, tiles / 4) + 2),
                 *rc::gen::inRange<std::uint32_t>(64, 200), buffers);
    } else {
      const auto receiver_count = *rc::gen::inRange<std::size_t>(1, kind == 1 ? 2 : 4);
      Tiles receivers;
      while (receivers.size() < receiver_count) {
        const auto r = *rc::gen::inRange<std::uint16_t>(0, tiles);
        if (r != source && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) {
          receivers.push_back(r);
        }
      }
      const auto words = *rc::gen::inRange<std::uint32_t>(1, 300);
      const auto gap = *rc::gen::element<std::uint32_t>(0, 0, 0, 1, 16);
      t = planned(source, receivers, words, buffers, kind == 1, gap);
    }
    if (!t) {
      continue;
    }
    t->requested = *rc::gen::element<std::uint32_t>(0, 0, 0, 1, 37, 500);
    switch (*rc::gen::inRange(0, 30)) {
      case 0:
        t->receivers.back() = t->source;  // a receiver equal to the source
        break;
      case 1:
        t->receivers.push_back(tile(tiles - 1));  // one receiver too many
        break;
      case 2:
        t->receivers.front() = tiles;  // a tile the builder does not have
        break;
      default:
        break;
    }
    transfers.push_back(std::move(*t));
  }
  return transfers;
}

RC_GTEST_PROP(PhaseSearch, FastAndReferenceAgreeOnRandomPhases, ()) {
  constexpr std::uint16_t TILES = 12;
  const auto transfers = random_phase(TILES, 40, 1);
  const bool probes = *rc::gen::inRange(0, 4) == 0;
  const std::string difference = compare_paths(transfers, TILES, probes);
  RC_LOG() << difference << "\n";
  RC_ASSERT(difference.empty());
}

// Long programs on eight tiles with many same-cycle control pairs: transfers placed into the
// middle of a program change its word parity, which the fast search carries over the old
// program's steps up to the next step that looks at the parity.
RC_GTEST_PROP(PhaseSearch, FastAndReferenceAgreeOnCrowdedPhases, ()) {
  constexpr std::uint16_t TILES = 8;
  const auto transfers = random_phase(TILES, 80, 3);
  const std::string difference = compare_paths(transfers, TILES, false);
  RC_LOG() << difference << "\n";
  RC_ASSERT(difference.empty());
}

}  // namespace
}  // namespace vantor::exchange
