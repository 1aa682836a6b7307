// Guards the placement of whole phases: common earliest offsets across tiles, all-or-nothing
// appends, and validated programs for every tile a transfer touches.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <chrono>
#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;
using fixtures::Tiles;

// Both addresses are patched in here, so the tests get plans whose rows already point at real
// buffers and can go straight to the builder.
MulticastPlan multicast(std::uint16_t source, const Tiles& receivers, std::uint32_t words,
                        std::uint32_t source_address, std::uint32_t receiver_address) {
  return fixtures::patched_multicast(source, receivers, words, source_address, receiver_address);
}

// Places the transfer at its earliest offset from `requested` and returns that offset.
std::uint32_t place(PhaseProgramBuilder& builder, std::uint16_t source, const Tiles& reserved,
                    const Tiles& receivers, const MulticastPlan& plan, std::uint32_t words,
                    std::uint32_t requested = 0) {
  // The search may return a later offset than `requested`, so callers that need the real position
  // must use the returned value.
  auto offset =
      builder.earliest_transfer_offset(source, reserved, receivers, plan, words, requested);
  EXPECT_TRUE(offset) << to_string(offset.error());
  // The append gets exactly the arguments the search was given, so a refusal here means that
  // search and append disagree about the same placement.
  auto timing = builder.append_transfer_at(source, reserved, receivers, plan, *offset, words);
  EXPECT_TRUE(timing) << to_string(timing.error());
  return *offset;
}

// Decodes the program and stops at the first send instruction that has a control attached. A
// program whose controls all sit outside its sends gives false.
bool carries_control_on_send(const std::vector<std::uint32_t>& program) {
  auto diagnostic = diagnose_plan_program(program, std::nullopt);
  EXPECT_TRUE(diagnostic);
  for (const auto& instruction : diagnostic->instructions) {
    if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
      if (!send->controls.empty()) {
        return true;
      }
    }
  }
  return false;
}

// The cycle count comes from decoding the program words, not from the builder's own bookkeeping.
// Comparing it with `tile_event_cycles` therefore checks one against the other.
std::uint32_t total_advance(const std::vector<std::uint32_t>& program) {
  auto diagnostic = diagnose_plan_program(program, std::nullopt);
  EXPECT_TRUE(diagnostic);
  return diagnostic->event_cycles;
}

TEST(PhaseProgramBuilder, TypicalRequestEndToEnd) {
  PhaseProgramBuilder builder(1472);
  const auto first = multicast(0, {736, 1286}, 64, 0x50000, 0x60000);
  place(builder, 0, {}, {736, 1286}, first, 64);
  // Tile 736 forwards what it has just received at 0x60000. On tile 1286 the new buffer continues
  // the first one: 64 words of 4 bytes are 0x100 bytes, so it starts at 0x60100.
  const auto second = multicast(736, {1286}, 64, 0x60000, 0x60100);
  place(builder, 736, {}, {1286}, second, 64);

  // `finish` is called on an rvalue and consumes the builder, so everything checked from here on
  // comes from the returned phase.
  auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase) << to_string(phase.error());
  std::size_t present = 0;
  for (std::size_t t = 0; t < phase->programs.size(); ++t) {
    if (phase->programs[t]) {
      ++present;
      EXPECT_EQ(phase->programs[t]->back(), RETURN_INSTRUCTION);
      EXPECT_EQ(total_advance(*phase->programs[t]), phase->tile_event_cycles[t]);
    } else {
      // A tile that no transfer touched has no program and must also report zero cycles, otherwise
      // the two vectors would contradict each other.
      EXPECT_EQ(phase->tile_event_cycles[t], 0u);
    }
  }
  // Two transfers, but three programs: tile 0 sends, tile 736 receives and sends, tile 1286
  // receives twice. Rows on one tile share one program.
  EXPECT_EQ(present, 3u);
  ASSERT_TRUE(phase->programs[0] && phase->programs[736] && phase->programs[1286]);
  // Tile 736 receives while it sends: the control inside its own message rides on a send word.
  EXPECT_TRUE(carries_control_on_send(*phase->programs[736]));
  // The phase lasts as long as its longest tile.
  EXPECT_EQ(phase->event_cycles,
            *std::max_element(phase->tile_event_cycles.begin(), phase->tile_event_cycles.end()));
}

TEST(PhaseProgramBuilder, PairedTransfersGiveProgramsToSourcePairAndReceivers) {
  struct Case {
    std::uint16_t source;
    Tiles receivers;
  };
  // The second case swaps the roles of the first: the pair that received now contains the source.
  // The third puts the receivers further away.
  for (const Case& c : {Case{0, {2, 3}}, Case{2, {0, 1}}, Case{0, {46, 47}}}) {
    const auto plan = fixtures::patched_paired(c.source, c.receivers, 64, 0x50000, 0x60000);
    ASSERT_FALSE(plan.receivers.empty());
    const std::uint16_t pair = *kelvo().paired_logical(c.source);
    PhaseProgramBuilder builder(1472);
    // The paired tile has no row in the plan. The builder learns of it only through the reserved
    // list, and that entry is what gives it a program.
    place(builder, c.source, {pair}, c.receivers, plan, 64);
    auto phase = std::move(builder).finish();
    ASSERT_TRUE(phase) << to_string(phase.error());
    for (std::uint16_t t : {c.source, pair, c.receivers[0], c.receivers[1]}) {
      EXPECT_TRUE(phase->programs[t]) << "tile " << t;
    }
    // The reserved tile only waits: DELAY words up to its horizon and the return word.
    const auto& idle = *phase->programs[pair];
    EXPECT_EQ(idle.back(), RETURN_INSTRUCTION);
    EXPECT_EQ(total_advance(idle), phase->tile_event_cycles[pair]);
  }
}

// An untouched builder still returns one slot per tile, each without a program. The size therefore
// tells how many tiles the builder covers, not how many were used.
TEST(PhaseProgramBuilder, EmptyBuilderFinishesWithNothing) {
  auto phase = PhaseProgramBuilder(1472).finish();
  ASSERT_TRUE(phase);
  EXPECT_EQ(phase->programs.size(), 1472u);
  for (std::size_t t = 0; t < 1472; ++t) {
    EXPECT_FALSE(phase->programs[t]);
    EXPECT_EQ(phase->tile_event_cycles[t], 0u);
  }
  EXPECT_EQ(phase->event_cycles, 0u);
  // With no tiles at all there is no longest tile, and the phase length must still come out as
  // zero.
  EXPECT_EQ(PhaseProgramBuilder(0).finish()->event_cycles, 0u);
}

// A moved-from builder holds no tiles: every search refuses the tiles as an empty builder's
// does, and it finishes with nothing, instead of reaching a strategy it no longer has.
TEST(PhaseProgramBuilder, MovedFromBuilderBehavesAsAnEmptyOne) {
  for (PhaseSearch search : {PhaseSearch::Fast, PhaseSearch::Reference}) {
    PhaseProgramBuilder builder(1472, search);
    const auto first = multicast(0, {736}, 64, 0x50000, 0x60000);
    place(builder, 0, {}, {736}, first, 64);
    PhaseProgramBuilder taken(std::move(builder));
    // Starts with a different tile count on purpose: the assignment has to replace the four tiles
    // by the 1472 of the moved builder, or tile 736 could not be read at the end.
    PhaseProgramBuilder assigned(4);
    assigned = std::move(taken);
    // `builder` was emptied by move construction and `taken` by move assignment, so both ways of
    // losing the state are checked.
    for (PhaseProgramBuilder* moved : {&builder, &taken}) {
      // With no tiles left even tile 0 is out of range, so the source is the tile reported.
      EXPECT_EQ(moved->earliest_transfer_offset(0, {}, Tiles{736}, first, 64, 0),
                fail(ExchangeError::Tile(0)));
      EXPECT_EQ(moved->transfer_is_encodable_at(0, Tiles{736}, first, 0, 64),
                fail(ExchangeError::Tile(0)));
      EXPECT_EQ(moved->append_transfer_at(0, {}, Tiles{736}, first, 0, 64),
                fail(ExchangeError::Tile(0)));
      auto phase = std::move(*moved).finish();
      ASSERT_TRUE(phase);
      // This differs from an unused builder of 1472 tiles, which returns 1472 empty slots; here
      // there are no slots.
      EXPECT_TRUE(phase->programs.empty());
    }
    EXPECT_TRUE(std::move(assigned).finish()->programs[736]);
  }
}

TEST(PhaseProgramBuilder, ErrorsLeaveTheBuilderUnchanged) {
  PhaseProgramBuilder builder(1472);
  const auto first = multicast(0, {736, 1286}, 64, 0x50000, 0x60000);
  place(builder, 0, {}, {736, 1286}, first, 64);
  // Every call below runs on the same builder, so the single comparison with this copy at the end
  // covers all of them.
  const PhaseProgramBuilder before = builder;
  const auto two = multicast(5, {6, 7}, 64, 0x50000, 0x60000);
  const auto one = multicast(5, {6}, 64, 0x50000, 0x60000);
  const auto row_count = ExchangeError::Schedule("receiver row count");

  // `two` carries two receiver rows but only one tile is listed. Search, append, timing and
  // encodability check must all refuse the mismatch with the same error.
  EXPECT_EQ(builder.earliest_transfer_offset(5, {}, Tiles{6}, two, 64, 0), fail(row_count));
  EXPECT_EQ(builder.append_transfer_at(5, {}, Tiles{6}, two, 0, 64), fail(row_count));
  EXPECT_EQ(builder.transfer_timing_at(5, Tiles{6}, two, 0, 64), fail(row_count));
  EXPECT_EQ(builder.transfer_is_encodable_at(5, Tiles{6}, two, 0, 64), fail(row_count));
  // Valid tiles are 0 to 1471, so 1472 is the first one past the end. Source, receiver and
  // reserved tiles are each tried out of range.
  EXPECT_EQ(builder.earliest_transfer_offset(1472, {}, Tiles{6}, one, 64, 0),
            fail(ExchangeError::Tile(1472)));
  EXPECT_EQ(builder.append_transfer_at(2000, {}, Tiles{6}, one, 0, 64),
            fail(ExchangeError::Tile(2000)));
  EXPECT_EQ(builder.transfer_is_encodable_at(5, Tiles{1472}, one, 0, 64),
            fail(ExchangeError::Tile(1472)));
  EXPECT_EQ(builder.earliest_transfer_offset(5, Tiles{1500}, Tiles{6}, one, 64, 0),
            fail(ExchangeError::Tile(1500)));
  // The four ways a tile can appear twice: receiver equal to source, reserved equal to receiver,
  // reserved equal to source, and a tile reserved twice. One row matches one receiver each time,
  // so the row count check cannot answer first.
  EXPECT_EQ(builder.append_transfer_at(5, {}, Tiles{5}, one, 100, 64),
            fail(ExchangeError::DuplicateTile()));
  EXPECT_EQ(builder.append_transfer_at(5, Tiles{6}, Tiles{6}, one, 100, 64),
            fail(ExchangeError::DuplicateTile()));
  EXPECT_EQ(builder.append_transfer_at(5, Tiles{5}, Tiles{6}, one, 100, 64),
            fail(ExchangeError::DuplicateTile()));
  EXPECT_EQ(builder.append_transfer_at(5, Tiles{8, 8}, Tiles{6}, one, 100, 64),
            fail(ExchangeError::DuplicateTile()));
  // A later step fails (tile 736 already receives then): nothing of the earlier steps stays.
  const auto late = multicast(5, {736}, 64, 0x50000, 0x70000);
  // Tile 5 is still unused, so its sender row meets no conflict; the receive on tile 736 is what
  // fails, after other work may have been done.
  EXPECT_FALSE(builder.append_transfer_at(5, {}, Tiles{736}, late, 0, 64));
  EXPECT_EQ(builder, before);
}

// An offset one or two cycles off the search's may leave a program that cannot be built; the
// append must refuse it (or every later search through the tile would probe without end).
TEST(PhaseProgramBuilder, AppendRefusesOffsetsWhoseProgramsCannotBeBuilt) {
  // The offsets wanted here are not known in advance, so the loops try receivers and sizes until
  // one turns up. One hit is enough.
  bool found = false;
  for (std::uint16_t receiver : {736, 1286, 100, 900, 274}) {
    for (std::uint32_t words : {60u, 130u, 300u, 500u}) {
      PhaseProgramBuilder builder(1472);
      const auto in = multicast(0, {receiver}, words, 0x50000, 0x60000);
      place(builder, 0, {}, {receiver}, in, words);
      const auto out = multicast(receiver, {1}, words, 0x60000, 0x60000);
      if (found) {
        break;
      }
      auto earliest = builder.earliest_transfer_offset(receiver, {}, Tiles{1}, out, words, 0);
      ASSERT_TRUE(earliest);
      for (std::uint32_t offset = *earliest; offset < *earliest + 600 && !found; ++offset) {
        auto encodable = builder.transfer_is_encodable_at(receiver, Tiles{1}, out, offset, words);
        if (encodable) {
          continue;
        }
        // The rows go onto copies of the two tile states, leaving the builder alone. An offset
        // that a tile refuses by itself is skipped, so what remains passes both per-tile appends
        // and fails only when the programs are built.
        TileProgramSchedule sender = builder.tile_states()[receiver];
        TileProgramSchedule target = builder.tile_states()[1];
        if (!sender.append_sender_at(out.sender, offset) ||
            !target.append_receiver_at(out.receivers[0], offset, words)) {
          continue;
        }
        found = true;
        const PhaseProgramBuilder before = builder;
        // The append must report the same error as the encodability check, not merely fail.
        EXPECT_EQ(builder.append_transfer_at(receiver, {}, Tiles{1}, out, offset, words),
                  fail(encodable.error()));
        EXPECT_EQ(builder, before);
        const auto start = std::chrono::steady_clock::now();
        auto next = builder.earliest_transfer_offset(receiver, {}, Tiles{1}, out, words, 0);
        EXPECT_TRUE(next);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      }
    }
  }
  // Without a hit none of the checks on the refusal would have run, and the test would pass
  // without testing anything.
  EXPECT_TRUE(found) << "no offset found whose per-tile appends pass but programs do not build";
}

// Gives 0 for a schedule error and 1 for any other kind, so comparing with 0 below asserts that
// the builder failed only for scheduling reasons.
std::uint32_t documented_or_zero(const ExchangeError& e) {
  return e.kind() == ExchangeError::Kind::Schedule ? 0 : 1;
}

RC_GTEST_PROP(PhaseProgramBuilderProperty, RandomPhasesGiveValidatedPrograms, ()) {
  const auto transfers = *rc::gen::inRange(2, 61);
  PhaseProgramBuilder builder(1472);
  // The next receive address of each tile. Successive transfers to one tile get adjoining buffers,
  // so later receives can continue earlier ones.
  std::vector<std::uint32_t> next_address(1472, 0x60000);
  for (int n = 0; n < transfers; ++n) {
    const bool paired = *rc::gen::inRange(0, 4) == 0;
    const std::uint16_t source = *rc::gen::inRange<std::uint16_t>(0, 1472);
    Tiles receivers;
    Tiles reserved;
    Result<MulticastPlan> plan = fail(ExchangeError::ReceiverSet());
    std::uint32_t words = 0;
    if (paired) {
      const std::uint16_t pair = *kelvo().paired_logical(source);
      const auto count = *rc::gen::inRange(1, 3);
      for (int p = 0; p < count; ++p) {
        // Draws an even tile from 0 to 1470, so that `first + 1` is still on the board and the
        // receivers are added as whole pairs.
        const std::uint16_t first = *rc::gen::inRange<std::uint16_t>(0, 736) * 2;
        // Overlaps with the source, its pair or a chosen receiver are dropped, because a duplicate
        // tile error is not a schedule error and would fail the property. If every draw is
        // dropped, the planner gets an empty receiver list.
        if (first == source || first == pair || first + 1 == source || first + 1 == pair ||
            std::find(receivers.begin(), receivers.end(), first) != receivers.end()) {
          continue;
        }
        receivers.push_back(first);
        receivers.push_back(static_cast<std::uint16_t>(first + 1));
      }
      words = *rc::gen::inRange<std::uint32_t>(64, 300);
      reserved.push_back(pair);
      plan = kelvo().paired_multicast(source, receivers, words);
    } else {
      const auto count = *rc::gen::inRange(1, 5);
      for (int r = 0; r < count; ++r) {
        const std::uint16_t t = *rc::gen::inRange<std::uint16_t>(0, 1472);
        if (t != source && std::find(receivers.begin(), receivers.end(), t) == receivers.end()) {
          receivers.push_back(t);
        }
      }
      words = *rc::gen::inRange<std::uint32_t>(1, 300);
      plan = kelvo().multicast(source, receivers, words, 0);
    }
    if (!plan) {
      continue;  // an unplannable request (e.g. a coincident paired control) is the planner's
    }
    RC_ASSERT(patch_sender_address(plan->sender, 0x40000).has_value());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      RC_ASSERT(patch_receiver_address(plan->receivers[i], next_address[receivers[i]]).has_value());
      // A paired transfer moves the address by 8 bytes per word, a multicast by 4: 100 words
      // advance it by 800 or 400 bytes. This happens before placement, so a transfer that is not
      // placed leaves a gap in the tile's buffer.
      next_address[receivers[i]] += words * (paired ? 8 : 4);
    }
    auto offset = builder.earliest_transfer_offset(source, reserved, receivers, *plan, words,
                                                   *rc::gen::inRange<std::uint32_t>(0, 200));
    // Finding no offset is an accepted outcome for a random phase, as long as the reason is a
    // schedule error.
    if (!offset) {
      RC_ASSERT(documented_or_zero(offset.error()) == 0u);
      continue;
    }
    const PhaseProgramBuilder before = builder;
    auto timing = builder.append_transfer_at(source, reserved, receivers, *plan, *offset, words);
    // Unlike in `place`, the append may refuse the searched offset here, but then it must leave
    // every tile as it was.
    if (!timing) {
      RC_ASSERT(builder == before);
      RC_ASSERT(documented_or_zero(timing.error()) == 0u);
    }
  }
  auto phase = std::move(builder).finish();
  // A phase that cannot be finished ends the case as passed if the error is a schedule error; the
  // program checks below apply only to finished phases.
  if (!phase) {
    RC_ASSERT(documented_or_zero(phase.error()) == 0u);
    return;
  }
  for (std::size_t t = 0; t < phase->programs.size(); ++t) {
    if (!phase->programs[t]) {
      continue;
    }
    const auto& program = *phase->programs[t];
    RC_ASSERT(program.back() == RETURN_INSTRUCTION);
    auto diagnostic = diagnose_plan_program(program, std::nullopt);
    RC_ASSERT(diagnostic.has_value());
    // Decoding must succeed and arrive at the cycle count the phase reports for this tile, however
    // many transfers were merged into its program.
    RC_ASSERT(diagnostic->event_cycles == phase->tile_event_cycles[t]);
  }
}

}  // namespace
}  // namespace vantor::exchange
