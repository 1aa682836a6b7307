// Guards tile schedules built from real multicast plans of the kelvo board: programs whose
// controls take effect at the scheduled cycles, receive streams that cut over, searches whose
// results the appends accept, and failed appends that change nothing.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "timing/program_readback.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/schedule.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

using K = ReceiveEventKind;

const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

std::uint32_t receiver_phase(std::uint16_t logical) {
  return (static_cast<std::uint32_t>(*kelvo().physical(logical)) >> 6) * 2;
}

// The single-receiver multicast rows of `count` words from `sender` to `receiver`.
MulticastPlan plan(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
                   std::uint32_t schedule_offset = 0) {
  const std::vector<std::uint16_t> receivers{receiver};
  auto planned = kelvo().multicast(sender, receivers, count, schedule_offset);
  EXPECT_TRUE(planned) << sender << " -> " << receiver << ", " << count;
  return *planned;
}

// Controls in a canonical order: by cycle, XPIC before PIC.
std::vector<testing::ReadControl> canonical(std::vector<testing::ReadControl> controls) {
  std::stable_sort(controls.begin(), controls.end(), [](const auto& a, const auto& b) {
    return std::tie(a.cycles, a.pic) < std::tie(b.cycles, b.pic);
  });
  return controls;
}

// Checks what every finished program must satisfy; returns its read-back.
testing::Readback check_program(const TileProgramSchedule& schedule,
                                const std::vector<std::uint32_t>& program) {
  const auto back = testing::read_back(program);
  RC_ASSERT(!program.empty());
  RC_ASSERT(program.back() == RETURN_INSTRUCTION);
  RC_ASSERT(std::count(program.begin(), program.end(), ROW_ENTRY_SYNC_INSTRUCTION) == 0);
  RC_ASSERT(back.total_cycles == schedule.event_cycles());
  RC_ASSERT(canonical(back.controls) ==
            canonical(testing::expected_controls(schedule.receive_events())));
  RC_ASSERT(std::all_of(back.pair_indices.begin(), back.pair_indices.end(),
                        [](std::size_t i) { return i % 2 == 0; }));
  return back;
}

rc::Gen<std::uint16_t> gen_tile() {
  return rc::gen::inRange<std::uint16_t>(0, KELVO_TILE_COUNT);
}

std::uint16_t other_tile(std::uint16_t tile) {
  return *rc::gen::suchThat(gen_tile(), [tile](std::uint16_t t) { return t != tile; });
}

TEST(KelvoSchedule, ReceiveThenSendOnOneTile) {
  // Tile 736 receives 64 words from tile 0 at offset 0, then sends 64 words to tile 1286 with
  // a plan delayed past the first transfer, placed at its earliest sender offset.
  const std::vector<std::uint16_t> first_receivers{736, 1286};
  const auto first = kelvo().multicast(0, first_receivers, 64, 0);
  ASSERT_TRUE(first);
  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(first->receivers[0], 0, 64));
  const auto second = plan(736, 1286, 64, tile.event_cycles() + 1);
  const auto offset = tile.earliest_sender_offset(second.sender, 0);
  ASSERT_TRUE(offset);
  ASSERT_TRUE(tile.append_sender_at(second.sender, *offset));
  const auto program = tile.finish();
  ASSERT_TRUE(program);
  EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
  EXPECT_EQ(std::count(program->begin(), program->end(), ROW_ENTRY_SYNC_INSTRUCTION), 0);
  EXPECT_EQ(plan_event_cycles(*program), tile.event_cycles());
}

TEST(KelvoSchedule, ContinuingFiftyTwoWordReceiveGetsTheOffsetItsAppendAccepts) {
  TileProgramSchedule tile;
  auto first = plan(0, 736, 53);
  ASSERT_TRUE(patch_receiver_address(first.receivers[0], 0x60000));
  ASSERT_TRUE(tile.append_receiver_at(first.receivers[0], 0, 53));
  auto second = plan(0, 736, 52);
  ASSERT_TRUE(patch_receiver_address(second.receivers[0], 0x600d4));
  EXPECT_EQ(tile.earliest_receiver_offset(second.receivers[0], 52, 0), 54u);
  EXPECT_TRUE(tile.append_receiver_at(second.receivers[0], 54, 52));
  EXPECT_TRUE(tile.finish());
}

// A tile receiving `sizes.size()` transfers into consecutive buffers (with the given gaps in
// words before each), each at its earliest receiver offset.
struct StreamCase {
  std::uint16_t tile;
  std::uint32_t count;
  std::vector<std::uint16_t> sources;
  std::vector<std::uint32_t> gaps;  // gaps[0] is ignored: the first buffer starts the stream
};

rc::Gen<StreamCase> gen_stream_case(std::uint32_t min_count, std::uint32_t max_count,
                                    bool skip_fused_count = true) {
  return rc::gen::exec([=] {
    StreamCase c;
    c.tile = *gen_tile();
    const std::uint32_t phase = receiver_phase(c.tile);
    c.count =
        *rc::gen::suchThat(rc::gen::inRange<std::uint32_t>(min_count, max_count + 1),
                           [=](std::uint32_t n) { return !skip_fused_count || n != 52 + phase; });
    const int transfers = *rc::gen::inRange(2, 13);
    for (int i = 0; i < transfers; ++i) {
      c.sources.push_back(other_tile(c.tile));
      const bool gap = i > 0 && *rc::gen::inRange(0, 4) == 0;
      c.gaps.push_back(gap ? *rc::gen::inRange<std::uint32_t>(1, 17) : 0);
    }
    return c;
  });
}

// Appends every transfer of `c` at its earliest offset; the appends must accept the searches.
TileProgramSchedule receive_stream(const StreamCase& c) {
  TileProgramSchedule tile;
  std::uint32_t address = 0x40000;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    address += c.gaps[i] * 4;
    auto planned = plan(c.sources[i], c.tile, c.count);
    RC_ASSERT(patch_receiver_address(planned.receivers[0], address).has_value());
    const auto offset = tile.earliest_receiver_offset(planned.receivers[0], c.count, 0);
    RC_ASSERT(offset.has_value());
    const auto window = tile.append_receiver_at(planned.receivers[0], *offset, c.count);
    RC_ASSERT(window.has_value());
    address += c.count * 4;
  }
  return tile;
}

RC_GTEST_PROP(KelvoScheduleProperty, ReceiveStreamCutsOverAndSetsThePointerOnlyAfterGaps, ()) {
  const StreamCase c = *gen_stream_case(113, 512);
  const TileProgramSchedule tile = receive_stream(c);
  const auto program = tile.finish();
  RC_ASSERT(program.has_value());
  const auto back = check_program(tile, *program);
  const auto gaps = static_cast<std::uint32_t>(
      std::count_if(c.gaps.begin() + 1, c.gaps.end(), [](std::uint32_t g) { return g > 0; }));
  RC_ASSERT(back.neutral_teardowns == 1u);
  RC_ASSERT(back.delay_xpic_words == c.sources.size() + 1);
  RC_ASSERT(back.delay_pic_words == 1 + gaps);
}

RC_GTEST_PROP(KelvoScheduleProperty, EverySearchedReceiverOffsetIsAccepted, ()) {
  // 52-word rows set their pointer one cycle earlier relative to the source: the payload, not
  // the source, must decide their offset when they continue a buffer.
  const StreamCase c = *rc::gen::oneOf(gen_stream_case(52, 52, false),
                                       gen_stream_case(53, MAX_TRANSFER_WORDS, false));
  const TileProgramSchedule tile = receive_stream(c);
  const auto program = tile.finish();
  RC_CLASSIFY(program.has_value());
  if (program) {
    check_program(tile, *program);
  }
}

// Tile 8 (receiver phase 8) receives one transfer of `count` words from each of tiles 0, 5,
// 1000 and 17 into one buffer, with a two-word gap before the third.
TileProgramSchedule stream_into_tile_8(std::uint32_t count) {
  TileProgramSchedule tile;
  std::uint32_t address = 0x40000;
  int index = 0;
  for (std::uint16_t source : {0, 5, 1000, 17}) {
    if (index++ == 2) {
      address += 8;
    }
    auto planned = plan(source, 8, count);
    EXPECT_TRUE(patch_receiver_address(planned.receivers[0], address));
    const auto offset = tile.earliest_receiver_offset(planned.receivers[0], count, 0);
    EXPECT_TRUE(offset);
    EXPECT_TRUE(tile.append_receiver_at(planned.receivers[0], offset.value_or(0), count));
    address += count * 4;
  }
  return tile;
}

TEST(KelvoSchedule, ReceiveStreamExceptionsAreValidPrograms) {
  ASSERT_EQ(receiver_phase(8), 8u);
  // 52 + phase words: the pointer, the teardown and the next source fall on one cycle; the
  // pointer and the next source ride on one SENDPICP.
  {
    const auto tile = stream_into_tile_8(60);
    const auto program = tile.finish();
    ASSERT_TRUE(program);
    const auto back = testing::read_back(*program);
    EXPECT_EQ(back.total_cycles, tile.event_cycles());
    EXPECT_EQ(canonical(back.controls),
              canonical(testing::expected_controls(tile.receive_events())));
    EXPECT_FALSE(back.pair_indices.empty());
    EXPECT_EQ(back.neutral_teardowns, 1u);
  }
  // 3 words: a later source starts after the previous one ended, so its teardown stays.
  {
    const auto tile = stream_into_tile_8(3);
    const auto program = tile.finish();
    ASSERT_TRUE(program);
    const auto back = testing::read_back(*program);
    EXPECT_EQ(back.total_cycles, tile.event_cycles());
    EXPECT_EQ(canonical(back.controls),
              canonical(testing::expected_controls(tile.receive_events())));
    EXPECT_EQ(back.neutral_teardowns, 2u);
  }
}

// Receives an N-word multicast at offset 0 and sends an N-word multicast at the earliest
// sender offset; returns whether the program fused a control into a send.
bool receive_then_send(std::uint16_t tile, std::uint16_t source, std::uint16_t target,
                       std::uint32_t count) {
  TileProgramSchedule schedule;
  const auto incoming = plan(source, tile, count);
  RC_ASSERT(schedule.append_receiver_at(incoming.receivers[0], 0, count).has_value());
  const auto outgoing = plan(tile, target, count);
  const auto offset = schedule.earliest_sender_offset(outgoing.sender, 0);
  RC_ASSERT(offset.has_value());
  RC_ASSERT(schedule.append_sender_at(outgoing.sender, *offset).has_value());
  const auto program = schedule.finish();
  RC_ASSERT(program.has_value());
  const auto back = check_program(schedule, *program);
  const ScheduledSenderRow& message = schedule.senders().front();
  RC_ASSERT(back.payload_words_in(message.start_cycles, message.end_cycles) == count);
  RC_ASSERT(back.sends == 1u);
  return back.send_controls > 0;
}

TEST(KelvoScheduleProperty, ReceiveThenSendFusesControlsIntoTheMessage) {
  int fused = 0;
  const bool passed = rc::check("receive then send on one tile", [&fused] {
    const std::uint16_t tile = *gen_tile();
    const std::uint16_t source = other_tile(tile);
    const std::uint16_t target = other_tile(tile);
    const auto count = *rc::gen::inRange<std::uint32_t>(2, 257);
    if (receive_then_send(tile, source, target, count)) {
      ++fused;
    }
  });
  EXPECT_TRUE(passed);
  EXPECT_GT(fused, 0) << "no case fused a receive control into a send";
}

// One random placement on a tile: a receive or a send, at the searched offset or near it.
void place_randomly(TileProgramSchedule& tile, std::uint16_t logical) {
  // Sizes around 52, where the receiver row changes shape, are drawn often.
  const auto count = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(1, 300),
                                     rc::gen::inRange<std::uint32_t>(50, 55));
  const auto other = other_tile(logical);
  const auto delta = *rc::gen::inRange<std::int64_t>(-3, 4);
  const auto shifted = [delta](std::uint32_t offset) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, offset + delta));
  };
  const TileProgramSchedule before = tile;
  bool failed = false;
  if (*rc::gen::arbitrary<bool>()) {
    auto incoming = plan(other, logical, count);
    // Half of the receives continue the previous buffer.
    const auto& stream = tile.receive_stream();
    const bool continues = stream && stream->next_address && *stream->next_address < 0xf0000 &&
                           *rc::gen::arbitrary<bool>();
    const auto address =
        continues ? *stream->next_address : *rc::gen::inRange<std::uint32_t>(0, 0x10000) * 4;
    RC_ASSERT(patch_receiver_address(incoming.receivers[0], address).has_value());
    const auto offset = tile.earliest_receiver_offset(incoming.receivers[0], count, 0);
    RC_ASSERT(offset.has_value());
    RC_ASSERT(tile == before);
    failed = !tile.append_receiver_at(incoming.receivers[0], shifted(*offset), count);
  } else {
    const auto outgoing = plan(logical, other, count);
    const auto offset = tile.earliest_sender_offset(outgoing.sender, 0);
    RC_ASSERT(offset.has_value());
    RC_ASSERT(tile == before);
    failed = !tile.append_sender_at(outgoing.sender, shifted(*offset));
  }
  RC_CLASSIFY(failed);
  // A searched offset is always accepted.
  RC_ASSERT(delta != 0 || !failed);
  if (failed) {
    RC_ASSERT(tile == before);
  }
}

RC_GTEST_PROP(KelvoScheduleProperty, FailedAppendsLeaveTheScheduleUnchanged, ()) {
  const std::uint16_t logical = *gen_tile();
  TileProgramSchedule tile;
  const int steps = *rc::gen::inRange(1, 9);
  for (int i = 0; i < steps; ++i) {
    place_randomly(tile, logical);
  }
}

}  // namespace
}  // namespace vantor::exchange
