// Guards the assembly of a tile's program: messages re-emitted at their cycles, controls inside
// a message fused into its sends at the right word, SENDPICPs on even word indices.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <vector>

#include "support/plans.hpp"
#include "timing/program_readback.hpp"
#include "vantor/exchange/emit.hpp"

namespace vantor::exchange {
namespace {

using K = ReceiveEventKind;
using Words = std::vector<std::uint32_t>;
using Events = std::vector<ReceiveEvent>;

// Checks build_scheduled_program and the smaller send functions by comparing emitted words
// exactly. A message is given as a row plus a payload interval; the builder places the payload at
// that interval, threads the receive controls through it and pads to the horizon before the
// return. A control inside a message is issued one cycle before it takes effect, so the words sent
// ahead of it number its cycle minus the payload start minus 1. The last test drives
// emit_sender_words directly, with counters that carry over from call to call.
ExchangeError schedule_error(std::string_view message) {
  return ExchangeError::Schedule(message);
}

using fixtures::row_of;

// The encoder takes the count less one, so words must be at least 1: a 0 would wrap around.
std::uint32_t send(std::uint32_t words, std::uint32_t direction, std::uint32_t base) {
  return *encode_send(words - 1, direction, base);
}

// DELAY 34, a 52-word SEND from word 0 in direction 3: payload 34 to 86.
const Row kRow52 =
    row_of({ROW_ENTRY_SYNC_INSTRUCTION, delay(33), send(52, 3, 0), RETURN_INSTRUCTION});
const ScheduledSenderRow kMessage52{kRow52, 34, 86};
// DELAY 34, a 64-word SEND and a 136-word SENDOFF: payload 34 to 234.
const Row kRow200 = row_of({ROW_ENTRY_SYNC_INSTRUCTION, delay(33), send(64, 3, 0),
                            send_off(135, 3, 0), RETURN_INSTRUCTION});
const ScheduledSenderRow kMessage200{kRow200, 34, 234};

const ReceiveEvent kSource60{60, delay_xpic(0, 0, 0x123), K::OrdinarySource};
const ReceiveEvent kPointer60{60, delay_pic(0, 0, 0x14000), K::Pointer};

ReceiveEvent at(ReceiveEvent event, std::uint32_t cycles) {
  event.cycles = cycles;
  return event;
}

// The closing return adds no cycles to the horizon: 5 is filled by delay(4) alone, and 0 needs no
// delay.
TEST(ScheduledProgram, EmptyScheduleIsADelayAndTheReturn) {
  EXPECT_EQ(build_scheduled_program({}, {}, 0), (Words{RETURN_INSTRUCTION}));
  EXPECT_EQ(build_scheduled_program({}, {}, 5), (Words{delay(4), RETURN_INSTRUCTION}));
}

TEST(ScheduledProgram, FiftyTwoWordMessage) {
  const std::vector<ScheduledSenderRow> senders{kMessage52};
  const auto sendpic = [](std::uint32_t words, const ReceiveEvent& e) {
    return *encode_send_control(words - 1, e);
  };
  // The arguments are the 27 carried words less one, the 25 words already sent, and the direction.
  const auto pair = *encode_send_control_pair(26, 25, 3, Events{kSource60, kPointer60});
  struct Case {
    const char* name;
    Events events;
    Words expected;
  };
  // The control at 60 is issued at 59, after 25 of the 52 words, and its SENDPIC carries the other
  // 27. At 86 it rides on the last word; at 87 the payload is over, so a one-cycle DELAY XPIC
  // applies it.
  const Case cases[] = {
      {"no events", {}, {delay(33), send(52, 3, 0), delay(3), RETURN_INSTRUCTION}},
      {"one control",
       {kSource60},
       {delay(33), send(25, 3, 0), sendpic(27, kSource60), delay(3), RETURN_INSTRUCTION}},
      {"a pair",
       {kSource60, kPointer60},
       {delay(33), send(25, 3, 0), pair[0], pair[1], delay(3), RETURN_INSTRUCTION}},
      {"on the last payload word",
       {at(kSource60, 86)},
       {delay(33), send(51, 3, 0), sendpic(1, kSource60), delay(3), RETURN_INSTRUCTION}},
      {"after the message",
       {at(kSource60, 87)},
       {delay(33), send(52, 3, 0), delay_xpic(0, 0, 0x123), delay(2), RETURN_INSTRUCTION}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_scheduled_program(senders, c.events, 90), c.expected) << c.name;
  }
  // At 34 the control would have to be issued before the payload starts. At 35 it would fall on
  // the first word, which must be a SEND.
  EXPECT_EQ(build_scheduled_program(senders, Events{at(kSource60, 34)}, 90),
            fail(schedule_error("send control order")));
  EXPECT_EQ(build_scheduled_program(senders, Events{at(kSource60, 35)}, 90),
            fail(schedule_error("unencodable initial send control")));
}

TEST(ScheduledProgram, TwoHundredWordMessage) {
  const std::vector<ScheduledSenderRow> senders{kMessage200};
  EXPECT_EQ(build_scheduled_program(senders, {}, 240),
            (Words{delay(33), send(64, 3, 0), send_off(135, 3, 0), delay(5), RETURN_INSTRUCTION}));
  const Events pair_events{at(kSource60, 135), at(kPointer60, 135)};
  // Issued at 134 after 100 words, the pair carries a full 64, and a last SENDOFF sends the
  // remaining 36.
  const auto pair = *encode_send_control_pair(63, 100, 3, pair_events);
  // SEND 64 + SENDOFF 36 would leave the SENDPICP at an odd index: the SENDOFF splits 1 + 35.
  EXPECT_EQ(build_scheduled_program(senders, pair_events, 240),
            (Words{delay(33), send(64, 3, 0), send_off(0, 3, 0), send_off(34, 3, 0), pair[0],
                   pair[1], send_off(35, 3, 0), delay(5), RETURN_INSTRUCTION}));
}

TEST(ScheduledProgram, AControlBeforeAPairLeavesAPlainWordForAlignment) {
  // A single control at 50 and a pair at 53: the SENDPIC carries 2 words, not 3, so that one
  // plain SENDOFF brings the SENDPICP from index 3 to index 4.
  const ReceiveEvent neutral53{53, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  const Events events{at(kSource60, 50), neutral53, at(kPointer60, 53)};
  // The SENDPIC is issued at 49 after 15 words and the pair at 52 after 18; 15 + 2 + 1 + 34 makes
  // the 52.
  const auto pair = *encode_send_control_pair(33, 18, 3, Events{neutral53, at(kPointer60, 53)});
  const auto program = build_scheduled_program(std::vector{kMessage52}, events, 90);
  EXPECT_EQ(program, (Words{delay(33), send(15, 3, 0), *encode_send_control(1, kSource60),
                            send_off(0, 3, 0), pair[0], pair[1], delay(3), RETURN_INSTRUCTION}));
  ASSERT_TRUE(program);
  const auto back = testing::read_back(*program);
  EXPECT_EQ(back.controls, testing::expected_controls(events));
  EXPECT_EQ(back.payload_words_in(34, 86), 52u);
  EXPECT_EQ(back.total_cycles, 90u);
}

TEST(ScheduledProgram, OverlapAndHorizonErrors) {
  const Row ten =
      row_of({ROW_ENTRY_SYNC_INSTRUCTION, delay(9), send(10, 0, 0), RETURN_INSTRUCTION});
  const Row eleven =
      row_of({ROW_ENTRY_SYNC_INSTRUCTION, delay(9), send(11, 0, 0), RETURN_INSTRUCTION});
  const ScheduledSenderRow first{ten, 10, 20};
  // The same row placed ten cycles later: the interval decides when it is sent, not the row's own
  // delay.
  const ScheduledSenderRow second{ten, 20, 30};
  const ScheduledSenderRow longer{eleven, 10, 21};
  EXPECT_TRUE(build_scheduled_program(std::vector{first, second}, {}, 30));
  // Given out of order, the messages still fit, so the caller need not sort them; one may start on
  // the cycle where another ends.
  EXPECT_TRUE(build_scheduled_program(std::vector{second, first}, {}, 30));
  const auto overlap = fail(schedule_error("overlapping outgoing messages"));
  EXPECT_EQ(build_scheduled_program(std::vector{longer, second}, {}, 30), overlap);
  EXPECT_EQ(build_scheduled_program(std::vector{second, longer}, {}, 30), overlap);

  // The interval spans 66 cycles but the row sends 52 words. Without events that is a payload
  // horizon error; a control at 95 would need 60 words sent before it, which the row does not
  // have.
  const ScheduledSenderRow stretched{kRow52, 34, 100};
  EXPECT_EQ(build_scheduled_program(std::vector{stretched}, {}, 120),
            fail(schedule_error("sender payload horizon")));
  EXPECT_EQ(build_scheduled_program(std::vector{stretched}, Events{at(kSource60, 95)}, 120),
            fail(schedule_error("send control beyond payload")));
  EXPECT_EQ(build_scheduled_program(std::vector{kMessage52}, {}, 85),
            fail(schedule_error("plan delay order")));
  EXPECT_EQ(build_scheduled_program({}, Events{kSource60, at(kSource60, 60)}, 90),
            fail(schedule_error("incompatible simultaneous receive controls")));
  // A row whose payload would run past 32 bits of cycles.
  const ScheduledSenderRow wrapping{kRow200, 0xffffff00, 0xffffffff};
  EXPECT_EQ(build_scheduled_program(std::vector{wrapping}, {}, 0xffffffff),
            fail(schedule_error("sender payload horizon")));
}

// The count adds the SENDOFF to the SEND, 64 + 136, while a second SEND is an error rather than
// more payload.
TEST(SenderPayload, SingleSendAndItsSendOffs) {
  EXPECT_EQ(sender_payload(kRow200), (SenderPayload{send(64, 3, 0), 200}));
  EXPECT_EQ(sender_payload(row_of({ROW_ENTRY_SYNC_INSTRUCTION, delay(3), RETURN_INSTRUCTION})),
            fail(schedule_error("sender payload")));
  EXPECT_EQ(sender_payload(row_of({send(1, 0, 0), send(2, 0, 0)})),
            fail(schedule_error("multiple initial sends")));
  EXPECT_EQ(to_string(SenderPayload{0x78400003, 3}),
            "SenderPayload { initial_instruction: 0x78400003, payload_words: 3 }");
}

TEST(ResizeSend, KeepsAddressAndDirection) {
  EXPECT_EQ(resize_send(send(52, 3, 0x1234), 25), send(25, 3, 0x1234));
  EXPECT_EQ(resize_send(send(1, 7, 0x3ffff), 64), send(64, 7, 0x3ffff));
  // A SEND is resized to between 1 and 64 words. The SENDOFF is refused although 4 is in that
  // range, since it is not a SEND.
  const auto bad = fail(schedule_error("initial send size"));
  EXPECT_EQ(resize_send(send(52, 3, 0), 0), bad);
  EXPECT_EQ(resize_send(send(52, 3, 0), 65), bad);
  EXPECT_EQ(resize_send(send_off(3, 0, 0), 4), bad);
}

TEST(EmitSenderWords, ChunksAndParity) {
  const std::uint32_t initial = send(64, 2, 0x10);
  Words words;
  std::uint32_t cycles = 0, remaining = 5000, sent = 0;
  bool started = false;
  // Before the first SEND a count of 0 is an error, since a control would then come first. Both
  // failures leave the state alone: the next successful call still starts from zero.
  EXPECT_EQ(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 0, {}),
            fail(schedule_error("unencodable initial send control")));
  EXPECT_EQ(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 5001, {}),
            fail(schedule_error("sender payload overflow")));
  // 4200 splits into 64 for the SEND, a full SENDOFF of 4096 and one of 40.
  ASSERT_TRUE(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 4200, {}));
  EXPECT_EQ(words, (Words{send(64, 2, 0x10), send_off(4095, 2, 0), send_off(39, 2, 0)}));
  EXPECT_EQ(cycles, 4200u);
  EXPECT_EQ(sent, 4200u);
  EXPECT_EQ(remaining, 800u);
  EXPECT_TRUE(started);
  // Three words so far: one more 1-word chunk cannot leave an odd length.
  EXPECT_EQ(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 1, 1),
            fail(schedule_error("SENDPICP instruction alignment")));
  ASSERT_TRUE(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 2, 0));
  EXPECT_EQ(words.size(), 4u);
  EXPECT_EQ(words.back(), send_off(1, 2, 0));
  // Parity forces a split: 2 words become SENDOFF 1 + SENDOFF 1.
  ASSERT_TRUE(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 2, 0));
  EXPECT_EQ(words.size(), 6u);
  EXPECT_EQ(words[4], send_off(0, 2, 0));
  EXPECT_EQ(words[5], send_off(0, 2, 0));
  // Nothing to send means no word to add, and six words are an even length.
  EXPECT_EQ(emit_sender_words(words, cycles, initial, 2, remaining, sent, started, 0, 1),
            fail(schedule_error("SENDPICP instruction alignment")));
  // Just the successful calls moved the counters: 4200 + 2 + 2.
  EXPECT_EQ(cycles, 4204u);
  EXPECT_EQ(remaining, 796u);
}

}  // namespace
}  // namespace vantor::exchange
