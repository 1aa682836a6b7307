// Guards the placement of messages and receives on one tile: the earliest offsets, the receive
// stream (pointer carry-over, source cutover) and all-or-nothing appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "schedule/synthetic_rows.hpp"
#include "timing/program_readback.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {
namespace {

using K = ReceiveEventKind;
using testing::receiver_row;
using testing::sender_row;

ExchangeError schedule_error(std::string_view message) {
  return ExchangeError::Schedule(message);
}

// A receiver row with its source at 100, its pointer at `pointer_cycles` (> 100) and a
// teardown right after: events at 100 and `pointer_cycles` once placed at offset 0.
Row source_and_pointer_row(std::uint32_t pointer_cycles) {
  Row row{};
  row[0] = ROW_ENTRY_SYNC_INSTRUCTION;
  row[1] = delay_xpic(99, 0, 5);
  row[2] = delay_pic(pointer_cycles - 101, 0, 0x14000);
  row[3] = delay_xpic(0, 0, TILE_MUX_EXCHANGE);
  row[4] = RETURN_INSTRUCTION;
  return row;
}

TEST(EarliestSenderOffset, JumpsPastMessagesAndInitialControls) {
  const Row row = sender_row(34, 52, 3);  // payload 34..86 at offset 0
  struct Case {
    std::optional<std::uint32_t> pointer_cycles;
    std::uint32_t expected;
  };
  for (const Case c : {Case{std::nullopt, 66}, Case{150, 67}, Case{102, 69}}) {
    TileProgramSchedule schedule;
    ASSERT_TRUE(schedule.append_sender_at(sender_row(30, 70, 3), 0));  // sends 30..100
    if (c.pointer_cycles) {
      ASSERT_TRUE(schedule.append_receiver_at(source_and_pointer_row(*c.pointer_cycles), 0, 300));
    }
    const auto offset = schedule.earliest_sender_offset(row, 0);
    EXPECT_EQ(offset, c.expected);
    // The search result is accepted; one cycle earlier is refused.
    TileProgramSchedule copy = schedule;
    EXPECT_TRUE(copy.append_sender_at(row, *offset));
    copy = schedule;
    EXPECT_FALSE(copy.append_sender_at(row, *offset - 1));
    EXPECT_EQ(copy, schedule);
  }
}

TEST(AppendSender, RefusesOverlapsAndInitialControls) {
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(source_and_pointer_row(150), 0, 300));
  const Row row = sender_row(34, 52, 3);
  const TileProgramSchedule before = schedule;
  EXPECT_EQ(schedule.append_sender_at(row, 66),
            fail(schedule_error("unencodable initial send control")));  // start 100
  EXPECT_EQ(schedule.append_sender_at(row, 65),
            fail(schedule_error("unencodable initial send control")));  // start 99
  EXPECT_EQ(schedule, before);
  ASSERT_TRUE(schedule.append_sender_at(row, 67));
  EXPECT_EQ(schedule.senders(), (std::vector<ScheduledSenderRow>{{row, 101, 153}}));
  EXPECT_EQ(schedule.event_cycles(), 450u);  // the receive's payload ends at 150 + 300
  const TileProgramSchedule placed = schedule;
  EXPECT_EQ(schedule.append_sender_at(row, 118),
            fail(schedule_error("overlapping outgoing messages")));
  Row broken = row;
  broken[0] = 0;
  EXPECT_EQ(schedule.append_sender_at(broken, 200), fail(schedule_error("sender row entry")));
  EXPECT_EQ(schedule, placed);
  EXPECT_TRUE(schedule.append_sender_at(row, 119));  // back to back: 153..205
}

TEST(ScheduledReceiveWindow, OrdinaryRow) {
  // Source at 20, pointer at 72, teardown at 84, horizon 141 at offset 0.
  const auto base = receive_row_timing(receiver_row(19, 7, 64, 0), 0);
  ASSERT_TRUE(base);
  ScheduledReceiverWindow expected;
  expected.events = {{30, delay_xpic(19, 0, 7), K::OrdinarySource},
                     {82, delay_pic(51, 0, 0x14000), K::Pointer},
                     {94, delay_xpic(11, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral}};
  expected.pointer_address = 0x50000;
  expected.source_start = 30;
  expected.source_end = 94;
  expected.payload_start = 82;
  expected.payload_end = 146;
  expected.horizon = 151;  // the row's 5-cycle tail after its payload
  EXPECT_EQ(scheduled_receive_window(*base, 10, 64, std::nullopt), expected);

  // Fewer received words: the teardown follows the last word, the tail stays the row's own.
  auto shorter = expected;
  shorter.events.back().cycles = 70;
  shorter.events = {shorter.events[0], shorter.events[2], shorter.events[1]};
  shorter.source_end = 70;
  shorter.payload_end = 122;
  shorter.horizon = 122 + 29;
  EXPECT_EQ(scheduled_receive_window(*base, 10, 40, std::nullopt), shorter);

  // A previous ordinary receive that ends where this one writes: the pointer is not set again.
  const ReceiveStream previous{0x50000, 30, 82, ReceiveMode::Ordinary};
  auto carried = expected;
  carried.events.erase(carried.events.begin() + 1);
  EXPECT_EQ(scheduled_receive_window(*base, 10, 64, previous), carried);
  auto paired_previous = previous;
  paired_previous.mode = ReceiveMode::Paired64;
  EXPECT_EQ(scheduled_receive_window(*base, 10, 64, paired_previous), expected);
}

// A paired row: source 1, format start 54, pointer 56 (value `pointer_word`), paired teardown
// 65, format end 118, horizon 125.
Row paired_row(std::uint32_t pointer_word) {
  Row row{};
  const std::uint32_t words[] = {ROW_ENTRY_SYNC_INSTRUCTION,
                                 delay_xpic(0, 1, 5),
                                 delay_pic(52, 1, 1),
                                 delay_pic(1, 0, pointer_word),
                                 delay_xpic(8, 1, TILE_MUX_EXCHANGE),
                                 delay_pic(52, 1, 0),
                                 delay(6),
                                 RETURN_INSTRUCTION};
  std::copy(std::begin(words), std::end(words), row.begin());
  return row;
}

TEST(ScheduledReceiveWindow, PairedRowKeepsItsTeardown) {
  const auto base = receive_row_timing(paired_row(0), 0);
  ASSERT_TRUE(base);
  const auto window = scheduled_receive_window(*base, 0, 32, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->events, base->events);
  EXPECT_EQ(window->source_start, 1u);
  EXPECT_EQ(window->source_end, 118u);
  EXPECT_EQ(window->payload_start, 56u);
  EXPECT_EQ(window->payload_end, 88u);
  EXPECT_EQ(window->horizon, 125u);
  // A paired receive never carries the pointer over.
  const ReceiveStream previous{0, 1, 56, ReceiveMode::Ordinary};
  EXPECT_EQ(scheduled_receive_window(*base, 0, 32, previous), window);
}

TEST(ScheduledReceiveWindow, Errors) {
  const auto ordinary = *receive_row_timing(receiver_row(19, 7, 64, 0), 0);
  const auto paired = *receive_row_timing(paired_row(0), 0);
  auto no_source = ordinary;
  no_source.source_cycles.reset();
  auto no_pointer = ordinary;
  no_pointer.pointer_cycles.reset();
  auto no_format_start = paired;
  no_format_start.format_start_cycles.reset();
  auto no_format_end = paired;
  no_format_end.format_end_cycles.reset();
  auto clashing = ordinary;
  clashing.events.push_back({20, delay_xpic(0, 0, 9), K::OrdinarySource});
  struct Case {
    ReceiveRowTiming base;
    std::uint32_t offset;
    std::uint32_t words;
    const char* message;
  };
  const Case cases[] = {
      {ordinary, 0xffffffff - 140, 64, "receive offset overflow"},
      {ordinary, 0, 0xffffffff, "receive source timing overflow"},
      {paired, 0, 0xffffffff, "receive payload timing overflow"},
      {no_source, 0, 64, "receive source timing"},
      {no_pointer, 0, 64, "receive pointer event"},
      {no_format_start, 0, 64, "paired receive format start"},
      {no_format_end, 0, 64, "paired receive format end"},
      {clashing, 0, 64, "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduled_receive_window(c.base, c.offset, c.words, std::nullopt),
              fail(schedule_error(c.message)))
        << c.message;
  }
  EXPECT_TRUE(receive_row_timing_from_base(ordinary, 0xffffffff - 141));
  EXPECT_EQ(receive_row_timing_from_base(ordinary, 0xffffffff - 140),
            fail(schedule_error("receive offset overflow")));
  EXPECT_EQ(sender_row_timing(sender_row(34, 52, 3), 10), (SenderRowTiming{44, 96, 96}));
}

TEST(ReceiveStream, ConsecutiveBuffersCutOverWithoutPointerOrTeardown) {
  TileProgramSchedule schedule;
  // 200 words into 0x50000, then 200 words into 0x50320 from another tile.
  const Row first = receiver_row(19, 7, 200, 0, 0x14000);
  const Row second = receiver_row(31, 9, 200, 0, 0x140c8);
  ASSERT_EQ(schedule.earliest_receiver_offset(first, 200, 0), 0u);
  ASSERT_TRUE(schedule.append_receiver_at(first, 0, 200));
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{0x50320, 220, 272, ReceiveMode::Ordinary}));
  const auto offset = schedule.earliest_receiver_offset(second, 200, 0);
  ASSERT_EQ(offset, 188u);  // its source at 32 + 188 = 220, where the first source ends
  const TileProgramSchedule before = schedule;
  EXPECT_EQ(schedule.append_receiver_at(second, 187, 200),
            fail(schedule_error("overlapping receive streams")));
  EXPECT_EQ(schedule, before);
  const auto window = schedule.append_receiver_at(second, 188, 200);
  ASSERT_TRUE(window);
  EXPECT_EQ(schedule.receive_events(),
            (std::vector<ReceiveEvent>{
                {20, delay_xpic(19, 0, 7), K::OrdinarySource},
                {72, delay_pic(51, 0, 0x14000), K::Pointer},
                {220, delay_xpic(31, 0, 9), K::OrdinarySource},
                {420, delay_xpic(147, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral}}));
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{0x50640, 420, 472, ReceiveMode::Ordinary}));
  EXPECT_EQ(schedule.event_cycles(), 477u);
  const auto program = schedule.finish();
  ASSERT_TRUE(program);
  const auto back = testing::read_back(*program);
  EXPECT_EQ(back.total_cycles, 477u);
  EXPECT_EQ(back.controls, testing::expected_controls(schedule.receive_events()));
  EXPECT_EQ(back.neutral_teardowns, 1u);
  EXPECT_EQ(back.delay_xpic_words, 3u);
  EXPECT_EQ(back.delay_pic_words, 1u);
}

TEST(ReceiveStream, PairedReceiveNeitherCarriesThePointerNorRemovesTheTeardown) {
  TileProgramSchedule schedule;
  // 200 ordinary words into 0x200: the stream ends at 0x520, its source at 220.
  ASSERT_TRUE(schedule.append_receiver_at(receiver_row(19, 7, 200, 0, 0x80), 0, 200));
  ASSERT_EQ(schedule.receive_stream()->next_address, 0x520u);
  const auto events_before = schedule.receive_events();
  // The paired source at 1 + 219 = 220, its pointer at 0x520.
  const auto window = schedule.append_receiver_at(paired_row(0x148), 219, 32);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->events.size(), 5u);
  EXPECT_EQ(window->events[2].kind, K::Pointer);
  std::vector<ReceiveEvent> expected = events_before;
  expected.insert(expected.end(), window->events.begin(), window->events.end());
  EXPECT_EQ(schedule.receive_events(), expected);
  EXPECT_EQ(schedule.receive_stream(),
            (ReceiveStream{0x520 + 32 * 8, 337, 307, ReceiveMode::Paired64}));
}

TEST(EarliestReceiverOffset, AContinuingFiftyTwoWordReceiveWaitsForThePayload) {
  // 53 words into 0x60000 at offset 0 (source 1, pointer 53, payload to 106), then 52 words
  // continuing at 0x600d4: their pointer comes one cycle earlier relative to the source, so the
  // payload, not the source, decides the offset.
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(receiver_row(0, 0, 53, 0, 0x18000), 0, 53));
  const Row next = receiver_row(0, 0, 52, 0, 0x18035);
  EXPECT_EQ(schedule.earliest_receiver_offset(next, 52, 0), 54u);
  TileProgramSchedule copy = schedule;
  EXPECT_EQ(copy.append_receiver_at(next, 53, 52),
            fail(schedule_error("overlapping receive streams")));
  EXPECT_TRUE(schedule.append_receiver_at(next, 54, 52));
  EXPECT_TRUE(schedule.finish());
}

TEST(EarliestReceiverOffset, StepsPastSendStarts) {
  // A first receive: source 100 to 110, pointer 150, payload to 160.
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(source_and_pointer_row(150), 0, 10));
  // Source 1, pointer 53: the stream raises the offset to 109, where the source replaces the
  // first teardown at 110.
  const Row row = receiver_row(0, 7, 60, 0);
  EXPECT_EQ(schedule.earliest_receiver_offset(row, 60, 0), 109u);
  EXPECT_EQ(schedule.earliest_receiver_offset(row, 60, 115), 115u);
  // A message starting at 162 blocks the pointer at 162 and at 163.
  ASSERT_TRUE(schedule.append_sender_at(sender_row(162, 8, 1), 0));
  EXPECT_EQ(schedule.earliest_receiver_offset(row, 60, 0), 111u);
  const auto window = schedule.append_receiver_at(row, 111, 60);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->source_start, 112u);
  // No cutover: the first teardown stays.
  EXPECT_EQ(std::count_if(schedule.receive_events().begin(), schedule.receive_events().end(),
                          [](const ReceiveEvent& e) { return e.kind == K::OrdinaryNeutral; }),
            2);
  EXPECT_TRUE(schedule.finish());
}

TEST(TileProgramSchedule, EmptyAndDebugForm) {
  const TileProgramSchedule empty;
  EXPECT_EQ(empty.event_cycles(), 0u);
  EXPECT_EQ(empty.finish(), (std::vector<std::uint32_t>{RETURN_INSTRUCTION}));
  EXPECT_EQ(to_string(empty),
            "TileProgramSchedule { senders: [], receive_events: [], receive_stream: None, "
            "event_cycles: 0 }");
  EXPECT_EQ(to_string(ReceiveStream{0x520, 220, 272, ReceiveMode::Ordinary}),
            "ReceiveStream { next_address: Some(0x00000520), source_end_cycles: 220, "
            "pointer_end_cycles: 272, mode: Ordinary }");
}

}  // namespace
}  // namespace vantor::exchange
