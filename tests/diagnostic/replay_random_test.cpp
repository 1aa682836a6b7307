// Guards the compiler and the replay against each other on random phases: whatever either
// search of the phase builder places and finishes must replay clean, item for item.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "replay_support.hpp"

namespace vantor::exchange {
namespace {

using testing::kelvo;

// Tiles mostly from a small neighbourhood (so that transfers share tiles), sometimes anywhere.
rc::Gen<std::uint16_t> tile() {
  return rc::gen::weightedOneOf<std::uint16_t>(
      {{6, rc::gen::inRange<std::uint16_t>(0, 12)},
       {1, rc::gen::element<std::uint16_t>(46, 47, 736, 1286, 1440, 1471)},
       {1, rc::gen::inRange<std::uint16_t>(0, KELVO_TILE_COUNT)}});
}

Transfer random_transfer() {
  Transfer t;
  t.kind =
      *rc::gen::element(TransferKind::Multicast, TransferKind::PointToPoint, TransferKind::Paired);
  t.source = *tile();
  const std::uint32_t unit = t.kind == TransferKind::Paired ? 8 : 4;
  t.words = *rc::gen::weightedOneOf<std::uint32_t>(
      {{8, rc::gen::inRange<std::uint32_t>(t.kind == TransferKind::Paired ? 64 : 1, 300)},
       {1, rc::gen::inRange<std::uint32_t>(1, MAX_TRANSFER_WORDS + 1)}});
  if (t.kind == TransferKind::Paired) {
    const std::uint16_t r = *tile() & ~1;
    t.receivers = {r, static_cast<std::uint16_t>(r + 1)};
    if (*rc::gen::inRange(0, 4) == 0) {
      const std::uint16_t q = *tile() & ~1;
      if (q != r) {
        t.receivers.push_back(q);
        t.receivers.push_back(static_cast<std::uint16_t>(q + 1));
      }
    }
  } else {
    const std::size_t fan = t.kind == TransferKind::PointToPoint ? 1 : *rc::gen::inRange(1, 5);
    for (std::size_t i = 0; i < fan; ++i) {
      t.receivers.push_back(*tile());
    }
  }
  t.source_address = 0x40000 + unit * *rc::gen::inRange<std::uint32_t>(0, 64);
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    t.receiver_addresses.push_back(0x60000 + unit * *rc::gen::inRange<std::uint32_t>(0, 1024));
  }
  t.not_before = *rc::gen::weightedOneOf<std::uint32_t>(
      {{3, rc::gen::just<std::uint32_t>(0)}, {1, rc::gen::inRange<std::uint32_t>(0, 400)}});
  return t;
}

// Whether `t` receives into bytes that a transfer of `kept` receives into on the same tile: a
// phase description with such buffers is refused before anything is placed.
bool receive_overlaps(const Transfer& t, const std::vector<Transfer>& kept) {
  auto bytes = [](const Transfer& x) {
    return (x.kind == TransferKind::Paired ? 8u : 4u) * x.words;
  };
  for (const Transfer& k : kept) {
    for (std::size_t a = 0; a < t.receivers.size(); ++a) {
      for (std::size_t b = 0; b < k.receivers.size(); ++b) {
        if (t.receivers[a] == k.receivers[b] &&
            t.receiver_addresses[a] < k.receiver_addresses[b] + bytes(k) &&
            k.receiver_addresses[b] < t.receiver_addresses[a] + bytes(t)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Places what can be placed of `wanted` (a transfer that cannot be planned or placed, or whose
// receive buffer overlaps one kept on the same tile, is left out) and returns the transfers kept
// and their programs.
std::pair<std::vector<Transfer>, PhasePrograms> place(const std::vector<Transfer>& wanted,
                                                      PhaseSearch search) {
  PhaseProgramBuilder builder(KELVO_TILE_COUNT, search);
  std::vector<Transfer> kept;
  for (const Transfer& t : wanted) {
    if (receive_overlaps(t, kept)) {
      continue;
    }
    auto plan = plan_transfer(kelvo(), t);
    if (!plan) {
      continue;
    }
    const auto reserved = testing::reserved_of(kelvo(), t);
    auto offset = builder.earliest_transfer_offset(t.source, reserved, t.receivers, *plan, t.words,
                                                   t.not_before);
    if (offset &&
        builder.append_transfer_at(t.source, reserved, t.receivers, *plan, *offset, t.words)) {
      kept.push_back(t);
    }
  }
  auto programs = std::move(builder).finish();
  RC_ASSERT(programs.has_value());
  return {std::move(kept), std::move(*programs)};
}

RC_GTEST_PROP(ReplayRandom, PlacedPhasesReplayClean, ()) {
  const auto wanted = *rc::gen::container<std::vector<Transfer>>(
      *rc::gen::inRange<std::size_t>(1, 12), rc::gen::exec(random_transfer));
  for (PhaseSearch search : {PhaseSearch::Reference, PhaseSearch::Fast}) {
    const auto [kept, programs] = place(wanted, search);
    auto report = replay_phase(kelvo(), kept, programs.programs);
    RC_ASSERT(report.has_value());
    if (!report->clean()) {
      std::string text;
      for (const Transfer& t : kept) {
        text += to_string(t) + "\n";
      }
      RC_FAIL(text + testing::anomaly_lines(*report));
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
