// Guards program validation: a program that sets a control at the wrong cycle, sends outside
// its messages or leaves a gap in one must be rejected with the right reason, never accepted.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "schedule/program_check.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange::detail {
namespace {

using K = ReceiveEventKind;

// A schedule in the small: horizon, receive events and message intervals.
struct Fixture {
  std::uint32_t event_cycles = 0;
  std::vector<ReceiveEvent> events;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;

  Result<PlanProgramDiagnostic> check(std::span<const std::uint32_t> words,
                                      std::uint32_t tile = 0) const {
    std::vector<ScheduledSenderRow> senders;
    for (const auto& [start, end] : intervals) {
      senders.push_back({Row{}, start, end});
    }
    return check_tile_program(tile, {event_cycles, events, senders}, words);
  }
};

std::uint32_t send(std::uint32_t words) {
  return *encode_send(words - 1, 1, 0);
}

ExchangeError schedule(std::string_view message) {
  return ExchangeError::Schedule(message);
}

TEST(CheckTileProgram, EmptyScheduleAndProgram) {
  auto diagnostic = Fixture{}.check({});
  ASSERT_TRUE(diagnostic);
  EXPECT_TRUE(diagnostic->instructions.empty());
  EXPECT_EQ(diagnostic->event_cycles, 0u);
}

TEST(CheckTileProgram, ReturnsTheDiagnosticOfAMatchingProgram) {
  const Fixture f{20, {{5, delay_xpic(0, 0, 9), K::OrdinarySource}}, {{10, 14}}};
  const std::vector<std::uint32_t> words{
      ROW_ENTRY_SYNC_INSTRUCTION, delay_xpic(4, 0, 9), delay(4), send(4), delay(5),
      RETURN_INSTRUCTION};
  EXPECT_EQ(f.check(words), diagnose_plan_program(words, std::nullopt));
}

TEST(CheckTileProgram, HorizonIsCheckedFirst) {
  // One more DELAY cycle; the missing control is not reported.
  const Fixture f{10, {{5, delay_xpic(0, 0, 9), K::OrdinarySource}}, {}};
  EXPECT_EQ(f.check(std::vector<std::uint32_t>{delay(10)}),
            fail(schedule("encoded tile horizon mismatch")));
  // Decoding errors come before everything.
  EXPECT_EQ(f.check(std::vector<std::uint32_t>{delay(9), 0xf0000000}),
            fail(schedule("truncated SENDPICP payload")));
}

TEST(CheckTileProgram, OnlyExchangeInstructions) {
  const Fixture f{10, {}, {}};
  EXPECT_EQ(f.check(std::vector<std::uint32_t>{delay(9), setzi_m(1, 5)}),
            fail(schedule("unknown encoded exchange instruction")));
  EXPECT_EQ(f.check(std::vector<std::uint32_t>{delay(9), 0x43a00001}),
            fail(schedule("unknown encoded exchange instruction")));
  EXPECT_TRUE(f.check(std::vector<std::uint32_t>{ROW_ENTRY_SYNC_INSTRUCTION, SYNC_ALL_INSTRUCTION,
                                                 delay(9), RETURN_INSTRUCTION}));
}

TEST(CheckTileProgram, ControlsTakeEffectWhenTheirInstructionSaysSo) {
  // A DELAY PIC from 10 to 14 sets its control at 14.
  const std::vector<std::uint32_t> timed{delay(9), delay_pic(3, 0, 0x100)};
  for (std::uint32_t cycle : {13u, 14u, 15u}) {
    const Fixture f{14, {{cycle, delay_pic(0, 0, 0x100), K::Pointer}}, {}};
    EXPECT_EQ(f.check(timed).has_value(), cycle == 14) << cycle;
  }
  // A SENDPICP (send control 0) issued at 10 sets both of its controls at 11.
  const std::vector<ReceiveEvent> pair_events{{11, delay_pic(0, 1, 2), K::Format},
                                              {11, delay_xpic(0, 1, 7), K::PairedSource}};
  const auto pair = *encode_send_control_pair(3, 0, 0, pair_events);
  const std::vector<std::uint32_t> carried{delay(9), pair[0], pair[1]};
  EXPECT_TRUE((Fixture{14, pair_events, {}}.check(carried)));
  std::vector<ReceiveEvent> late = pair_events;
  late[0].cycles = late[1].cycles = 10;
  EXPECT_EQ((Fixture{14, late, {}}.check(carried)),
            fail(schedule("encoded incoming-control mismatch")));
  // A SENDPIC issued at 10 sets its control at 11 and is a send.
  const ReceiveEvent neutral{11, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  const std::vector<std::uint32_t> single{delay(9), *encode_send_control(3, neutral)};
  EXPECT_TRUE((Fixture{14, {neutral}, {{10, 14}}}.check(single)));
}

TEST(CheckTileProgram, ControlsCompareAsSortedLists) {
  // Two controls on one cycle, issued in the other order.
  const std::vector<ReceiveEvent> events{{11, delay_xpic(0, 0, 5), K::OrdinarySource},
                                         {11, delay_pic(0, 0, 0x40), K::Pointer}};
  const auto pair = *encode_send_control_pair(0, 0, 0, events);
  EXPECT_TRUE(
      (Fixture{11, events, {}}.check(std::vector<std::uint32_t>{delay(9), pair[0], pair[1]})));
  EXPECT_TRUE((Fixture{11, {events[1], events[0]}, {}}.check(
      std::vector<std::uint32_t>{delay(9), pair[0], pair[1]})));

  // Equal controls on one cycle count as many times as they occur: a schedule that asks for
  // one control twice is not met by a program that sets it once.
  const ReceiveEvent at3{3, delay_xpic(0, 0, 5), K::OrdinarySource};
  const std::vector<std::uint32_t> once{delay(1), delay_xpic(0, 0, 5)};
  EXPECT_TRUE((Fixture{3, {at3}, {}}.check(once)));
  EXPECT_EQ((Fixture{3, {at3, at3}, {}}.check(once)),
            fail(schedule("encoded incoming-control mismatch")));
}

TEST(CheckTileProgram, SendsTileTheScheduledMessages) {
  const Fixture f{164, {}, {{100, 164}}};
  EXPECT_TRUE(f.check(std::vector<std::uint32_t>{delay(99), send(64)}));
  // One message in several back-to-back sends: SEND, SENDOFF and a SENDPIC continuation.
  const ReceiveEvent neutral{153, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  EXPECT_TRUE((Fixture{164, {neutral}, {{100, 164}}}.check(std::vector<std::uint32_t>{
      delay(99), send(40), send_off(11, 1, 0), *encode_send_control(11, neutral)})));

  const auto mismatch = fail(schedule("encoded sender interval mismatch"));
  const std::vector<std::vector<std::uint32_t>> wrong{
      {delay(99), send(50), delay(0), send(13)},  // a gap at 150
      {delay(163)},                               // nothing sent
      {delay(100), send(63)},                     // starts late
      {delay(98), send(64), delay(0)},            // starts early
      {delay(99), send(63), delay(0)},            // ends early
  };
  for (const auto& words : wrong) {
    EXPECT_EQ(f.check(words), mismatch) << testing::PrintToString(words);
  }
  // A send that overhangs the message's end.
  EXPECT_EQ((Fixture{165, {}, {{100, 164}}}.check(
                std::vector<std::uint32_t>{delay(99), send_off(64, 1, 0)})),
            mismatch);
  // Every message is checked, in order, whatever the order of recording.
  EXPECT_EQ((Fixture{300, {}, {{100, 164}, {200, 210}}}.check(
                std::vector<std::uint32_t>{delay(99), send(64), delay(135)})),
            mismatch);
  EXPECT_TRUE((Fixture{210, {}, {{200, 210}, {100, 164}}}.check(
      std::vector<std::uint32_t>{delay(99), send(64), delay(35), send(10)})));
}

TEST(CheckTileProgram, NoSendOutsideTheMessages) {
  const auto unexpected = fail(schedule("unexpected encoded outgoing interval"));
  EXPECT_EQ((Fixture{210, {}, {{100, 164}}}.check(
                std::vector<std::uint32_t>{delay(99), send(64), delay(35), send(10)})),
            unexpected);
  EXPECT_EQ((Fixture{10, {}, {}}.check(std::vector<std::uint32_t>{delay(5), send(4)})), unexpected);
  EXPECT_EQ((Fixture{10, {}, {}}.check(std::vector<std::uint32_t>{delay(5), send_off(3, 1, 0)})),
            unexpected);
  // A SENDPIC is a send; a SENDPICP with send control 0 is not, while one with a send control is.
  const ReceiveEvent neutral{7, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  EXPECT_EQ((Fixture{10, {neutral}, {}}.check(
                std::vector<std::uint32_t>{delay(5), *encode_send_control(3, neutral)})),
            unexpected);
  const std::vector<ReceiveEvent> pair_events{neutral, {7, delay_pic(0, 0, 0x40), K::Pointer}};
  const auto carrier = *encode_send_control_pair(3, 0, 0, pair_events);
  EXPECT_TRUE((Fixture{10, pair_events, {}}.check(
      std::vector<std::uint32_t>{delay(5), carrier[0], carrier[1]})));
  const auto sender = *encode_send_control_pair(3, 0, 1, pair_events);
  EXPECT_EQ((Fixture{10, pair_events, {}}.check(
                std::vector<std::uint32_t>{delay(5), sender[0], sender[1]})),
            unexpected);
  EXPECT_TRUE((Fixture{10, pair_events, {{6, 10}}}.check(
      std::vector<std::uint32_t>{delay(5), sender[0], sender[1]})));
}

// A program of `count` mux selects, one per cycle from cycle 1, values 1, 2, ...
std::vector<std::uint32_t> mux_selects(std::uint32_t count) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 1; i <= count; ++i) {
    words.push_back(delay_xpic(0, 0, i));
  }
  return words;
}
std::vector<ReceiveEvent> mux_events(std::uint32_t count) {
  std::vector<ReceiveEvent> events;
  for (std::uint32_t i = 1; i <= count; ++i) {
    events.push_back({i, delay_xpic(0, 0, i), K::OrdinarySource});
  }
  return events;
}
// The debug form of the mux selects at cycles first to last.
std::string entries(std::uint32_t first, std::uint32_t last) {
  std::string out = "[";
  for (std::uint32_t i = first; i <= last; ++i) {
    out += std::string(i == first ? "" : ", ") + "(" + std::to_string(i) +
           ", IncomingControl { stream: Xpic, value: " + std::to_string(i) + " })";
  }
  return out + "]";
}

TEST(CheckTileProgram, LogsTheNeighbourhoodOfAControlMismatch) {
  // 10 actual and 12 expected controls that agree on the first 10.
  std::vector<std::uint32_t> words = mux_selects(10);
  words.push_back(delay(1));
  const Fixture f{12, mux_events(12), {}};
  log::EventCapture capture;
  EXPECT_EQ(f.check(words, 736), fail(schedule("encoded incoming-control mismatch")));
  const std::vector<log::LogEvent> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vantor_exchange::diagnostic");
  EXPECT_EQ(events[0].message, "encoded incoming controls differ from the phase schedule");
  const std::vector<log::LogField> expected{
      {"tile", "736"},
      {"first_mismatch", "10"},
      {"actual_len", "10"},
      {"expected_len", "12"},
      {"actual", "None"},
      {"expected", "Some((11, IncomingControl { stream: Xpic, value: 11 }))"},
      {"actual_window", entries(8, 10)},
      {"expected_window", entries(8, 12)},
  };
  EXPECT_EQ(events[0].fields, expected);
}

TEST(CheckTileProgram, LogsADifferingValueNearTheStart) {
  // The second control has the value 9 instead of 2; the window is cut at the list start.
  std::vector<std::uint32_t> words = mux_selects(6);
  words[1] = delay_xpic(0, 0, 9);
  const Fixture f{6, mux_events(6), {}};
  log::EventCapture capture;
  EXPECT_EQ(f.check(words, 3), fail(schedule("encoded incoming-control mismatch")));
  ASSERT_EQ(capture.events().size(), 1u);
  const log::LogEvent event = capture.events()[0];
  EXPECT_EQ(event.field("first_mismatch"), "1");
  EXPECT_EQ(event.field("actual"), "Some((2, IncomingControl { stream: Xpic, value: 9 }))");
  EXPECT_EQ(event.field("expected"), "Some((2, IncomingControl { stream: Xpic, value: 2 }))");
  EXPECT_EQ(event.field("actual_window"),
            "[(1, IncomingControl { stream: Xpic, value: 1 }), "
            "(2, IncomingControl { stream: Xpic, value: 9 }), "
            "(3, IncomingControl { stream: Xpic, value: 3 }), "
            "(4, IncomingControl { stream: Xpic, value: 4 }), "
            "(5, IncomingControl { stream: Xpic, value: 5 })]");
  EXPECT_EQ(event.field("expected_window"), entries(1, 5));
}

TEST(CheckTileProgram, FailsAlikeWithoutACapture) {
  const Fixture f{12, mux_events(12), {}};
  std::vector<std::uint32_t> words = mux_selects(10);
  words.push_back(delay(1));
  EXPECT_EQ(f.check(words), fail(schedule("encoded incoming-control mismatch")));
}

}  // namespace
}  // namespace vantor::exchange::detail
