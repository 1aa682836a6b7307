// Guards the cycle at which each row's payload leaves and each receive control takes effect:
// one cycle off here corrupts every program built from the row.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <optional>
#include <vector>

#include "support/plans.hpp"
#include "support/timing.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange {
namespace {

using K = ReceiveEventKind;

using fixtures::row_of;

// Checks the analysis that turns a row of words into timings: when a sender's payload leaves, and
// when each receive control takes effect. Cycles are the summed lengths of the words from a start
// offset, so the fixed rows have lengths that can be added by hand and compared with complete
// expected structures. Errors are matched by message, which also pins the check that decides when
// a row breaks several rules. The closing property builds random rows and demands that analysing
// one at an offset equals analysing it at 0 and shifting the result.
ExchangeError schedule_error(std::string_view message) {
  return ExchangeError::Schedule(message);
}

// The entry word takes 0 cycles, the DELAY 23, the SEND 3 and the return 0, so the payload leaves
// from 23 to 26.
const Row kSenderRow = row_of({0x41800003, 0x40a00016, 0x78400003, 0x43a00000});
// Source after 1 cycle, neutral after 3 more, pointer after 49 more, then a DELAY of 8: cycles 1,
// 4 and 53, and a horizon of 61.
const Row kOrdinaryRow =
    row_of({0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40a00007, 0x43a00000});
// The lengths are 1, 53, 2, 9, 53 and a DELAY of 7, which gives cycles 1, 54, 56, 65, 118 and a
// horizon of 125. Bit 13 of an XPIC word is the paired flag, and bit 18 of a PIC word selects the
// format.
const Row kPairedRow = row_of({0x41800003, 0x64002000, 0x61a40001, 0x60080000, 0x64022640,
                               0x61a40000, 0x40a00006, 0x43a00000, 0});
// There is no XPIC word, so the row has to be recognised as paired by its format start.
const Row kPairedFormatOnlyRow =
    row_of({0x41800003, 0x61ac0001, 0x60080000, 0x61ec0000, 0x40a00006, 0x43a00000});
// 0xf0200000 and the word after it are one SENDPICP that lasts 2 cycles. The second word is data,
// holding mux value 0x640 and pointer value 0x14000.
const Row kPairInRow = row_of({0x41800003, 0x64010005, 0xf0200000, 0x19014000, 0x43a00000});

TEST(PlanEventCycles, CountsEveryWordAndSkipsPairPayloads) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  EXPECT_EQ(plan_event_cycles(kSenderRow), 26u);
  EXPECT_EQ(plan_event_cycles(kPairInRow), 7u);
  EXPECT_EQ(plan_event_cycles(kOrdinaryRow), 61u);
}

TEST(PlanEventCycles, OverflowIsAnError) {
  // 8192 full DELAY words take exactly 2^32 cycles.
  std::vector<std::uint32_t> words(8192, 0x40a7ffff);
  // 2^32 is one more than a 32-bit count can hold; one word fewer gives 0xfff80000, which fits.
  EXPECT_EQ(plan_event_cycles(words), fail(schedule_error("plan event horizon overflow")));
  words.pop_back();
  EXPECT_EQ(plan_event_cycles(words), 8191u * 0x80000u);
}

TEST(SenderRowTiming, PayloadIntervalAndHorizon) {
  EXPECT_EQ(sender_row_timing(kSenderRow, 0), (SenderRowTiming{23, 26, 26}));
  EXPECT_EQ(sender_row_timing(kSenderRow, 100), (SenderRowTiming{123, 126, 126}));
  // A SEND followed by a SENDOFF and a trailing delay: the interval covers both sends.
  const Row long_row =
      row_of({0x41800003, 0x40a00021, 0x7fe00003, send_off(135, 3, 0), 0x40a00004, 0x43a00000});
  // 34 cycles of delay, 64 + 136 words, then a DELAY of 5 that moves the horizon to 239 but not
  // the payload end.
  EXPECT_EQ(sender_row_timing(long_row, 0), (SenderRowTiming{34, 234, 239}));
}

TEST(SenderRowTiming, Errors) {
  struct Case {
    Row row;
    std::uint32_t offset;
    const char* message;
  };
  // The fourth row has its SEND behind the return, where it does not count. The last offset puts
  // the horizon at exactly 2^32, one cycle too far.
  const Case cases[] = {
      {row_of({0x41800007, 0x78400003, 0x43a00000}), 0, "sender row entry"},
      {row_of({0x41800003, 0x78400003}), 0, "sender row return"},
      {row_of({0x41800003, 0x40a00016, 0x43a00000}), 0, "sender payload"},
      {row_of({0x41800003, 0x43a00000, 0x78400003}), 0, "sender payload"},
      {kSenderRow, 0xffffffff - 25, "sender event horizon overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sender_row_timing(c.row, c.offset), fail(schedule_error(c.message))) << c.message;
  }
  // One cycle earlier the row still fits: a horizon of 0xffffffff is a valid result.
  EXPECT_EQ(sender_row_timing(kSenderRow, 0xffffffff - 26), (SenderRowTiming{
                                                                0xffffffff - 3,
                                                                0xffffffff,
                                                                0xffffffff,
                                                            }));
}

TEST(ReceiveRowTiming, OrdinaryRowAtTwoOffsets) {
  ReceiveRowTiming expected;
  expected.mode = ReceiveMode::Ordinary;
  expected.events = {{1, 0x64000000, K::OrdinarySource},
                     {4, 0x64008640, K::OrdinaryNeutral},
                     {53, 0x61814000, K::Pointer}};
  expected.source_cycles = 1;
  expected.neutral_cycles = 4;
  expected.pointer_cycles = 53;
  // Four times the pointer value in the word, 0x14000; unlike the cycles, it does not move with
  // the offset.
  expected.pointer_address = 0x50000;
  expected.horizon_cycles = 61;
  EXPECT_EQ(receive_row_timing(kOrdinaryRow, 0), expected);

  expected.events = {{101, 0x64000000, K::OrdinarySource},
                     {104, 0x64008640, K::OrdinaryNeutral},
                     {153, 0x61814000, K::Pointer}};
  expected.source_cycles = 101;
  expected.neutral_cycles = 104;
  expected.pointer_cycles = 153;
  expected.horizon_cycles = 161;
  EXPECT_EQ(receive_row_timing(kOrdinaryRow, 100), expected);
}

TEST(ReceiveRowTiming, PairedRows) {
  ReceiveRowTiming expected;
  expected.mode = ReceiveMode::Paired64;
  expected.events = {{1, 0x64002000, K::PairedSource},
                     {54, 0x61a40001, K::Format},
                     {56, 0x60080000, K::Pointer},
                     {65, 0x64022640, K::PairedNeutral},
                     {118, 0x61a40000, K::Format}};
  expected.source_cycles = 1;
  expected.neutral_cycles = 65;
  // Format value 1 marks the start and 0 the end, so 0x61a40001 and 0x61a40000 fill these two
  // fields.
  expected.format_start_cycles = 54;
  expected.format_end_cycles = 118;
  expected.pointer_cycles = 56;
  // The value is 0 but it must be present: an unset address means the row has no pointer.
  expected.pointer_address = 0;
  expected.horizon_cycles = 125;
  EXPECT_EQ(receive_row_timing(kPairedRow, 0), expected);

  // Source and neutral cycles stay unset and the row is still accepted: paired mode asks for the
  // format bounds, not the mux.
  ReceiveRowTiming format_only;
  format_only.mode = ReceiveMode::Paired64;
  format_only.events = {
      {54, 0x61ac0001, K::Format}, {56, 0x60080000, K::Pointer}, {118, 0x61ec0000, K::Format}};
  format_only.format_start_cycles = 54;
  format_only.format_end_cycles = 118;
  format_only.pointer_cycles = 56;
  format_only.pointer_address = 0;
  format_only.horizon_cycles = 125;
  EXPECT_EQ(receive_row_timing(kPairedFormatOnlyRow, 0), format_only);
}

TEST(ReceiveRowTiming, SendControlPairTakesEffectOneCycleAfterIssue) {
  ReceiveRowTiming expected;
  expected.mode = ReceiveMode::Ordinary;
  // The pair is issued at 15 and acts at 16, though it lasts until 17. Its controls are reported
  // as one-cycle DELAY XPIC and DELAY PIC words, in that order, not as the two words found in the
  // row.
  expected.events = {{15, 0x64010005, K::OrdinarySource},
                     {16, 0x64000640, K::OrdinaryNeutral},
                     {16, 0x60014000, K::Pointer}};
  expected.source_cycles = 15;
  expected.neutral_cycles = 16;
  expected.pointer_cycles = 16;
  expected.pointer_address = 0x50000;
  expected.horizon_cycles = 17;
  EXPECT_EQ(receive_row_timing(kPairInRow, 10), expected);

  // A paired flag and a format selector in the pair give paired kinds and a Format event.
  const Row paired_pair =
      row_of({0x41800003, 0x61a40000, 0xf8200000, 0xc8000001, 0x61a40000, 0x43a00000});
  // The pair starts the format between two format ends, and the second end is one too many.
  const auto timing = receive_row_timing(paired_pair, 0);
  EXPECT_EQ(timing, fail(schedule_error("multiple paired format ends")));
  // Without the leading end the row is complete, with the format running from 1 to 55. Bit 31 of
  // the pair's second word is the paired flag, its mux value 0x640 makes the control neutral, and
  // no source is needed.
  const Row paired_ok = row_of({0x41800003, 0xf8200000, 0x99000001, 0x61a40000, 0x43a00000});
  ReceiveRowTiming paired;
  paired.mode = ReceiveMode::Paired64;
  paired.events = {{1, delay_xpic(0, 1, 0x640), K::PairedNeutral},
                   {1, delay_pic(0, 1, 1), K::Format},
                   {55, 0x61a40000, K::Format}};
  paired.neutral_cycles = 1;
  paired.format_start_cycles = 1;
  paired.format_end_cycles = 55;
  paired.horizon_cycles = 55;
  EXPECT_EQ(receive_row_timing(paired_ok, 0), paired);
}

TEST(ReceiveRowTiming, Errors) {
  struct Case {
    Row row;
    std::uint32_t offset;
    const char* message;
  };
  // Format values 1 and 2 both count as starts, 0 is an end and 3 is rejected. Completeness
  // depends on the mode: an ordinary row needs a source and a teardown, a paired row a format
  // start and end. The first overflow row needs 61 cycles where its offset leaves 59.
  const Case cases[] = {
      {row_of({0x41800007, 0x64000000, 0x64008640, 0x61814000, 0x43a00000}), 0,
       "receive row entry"},
      {row_of({0x41800003, 0x64000000, 0x64008640, 0x61814000}), 0, "receive row return"},
      {kOrdinaryRow, 0xffffffff - 59, "receive event horizon overflow"},
      // The pair's effect cycle itself overflows.
      {row_of({0x41800003, 0xf0200000, 0x19014000, 0x43a00000}), 0xffffffff,
       "receive event horizon overflow"},
      // Ordinary source, then a paired source in a pair: the event checks decide first.
      {row_of({0x41800003, 0x64000005, 0xf0200000, 0x88000007, 0x64000640, 0x43a00000}), 0,
       "multiple receive sources"},
      {row_of({0x41800003, 0x64000005, 0x64000640, 0x64000640, 0x43a00000}), 0,
       "multiple receive teardowns"},
      {row_of({0x41800003, 0x64000005, 0x60000010, 0x60000020, 0x64000640, 0x43a00000}), 0,
       "multiple receive pointers"},
      {row_of({0x41800003, 0x60040001, 0x60040002, 0x60040000, 0x43a00000}), 0,
       "multiple paired format starts"},
      {row_of({0x41800003, 0x60040001, 0x60040000, 0x60040000, 0x43a00000}), 0,
       "multiple paired format ends"},
      {row_of({0x41800003, 0x60040003, 0x43a00000}), 0, "paired receive format value"},
      {row_of({0x41800003, 0x64000005, 0x60000010, 0x43a00000}), 0,
       "incomplete ordinary receive mux"},
      {row_of({0x41800003, 0x64002005, 0x60040001, 0x43a00000}), 0,
       "incomplete paired receive format"},
      {row_of({0x41800003, 0x60040001, 0x43a00000}), 0, "incomplete paired receive format"},
      // A format end alone does not make a row paired.
      {row_of({0x41800003, 0x60040000, 0x43a00000}), 0, "incomplete ordinary receive mux"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive_row_timing(c.row, c.offset), fail(schedule_error(c.message))) << c.message;
  }
}

// One cycle can hold at most one PIC and one XPIC control, in either order. Pointer and format are
// both PIC, source and neutral both XPIC, so those couples clash.
TEST(ValidateReceiveEvents, SimultaneousControls) {
  const ReceiveEvent pointer{7, 0x60014000, K::Pointer};
  const ReceiveEvent format{7, 0x60040001, K::Format};
  const ReceiveEvent source{7, 0x64000005, K::OrdinarySource};
  const ReceiveEvent neutral{7, 0x64000640, K::OrdinaryNeutral};
  const ReceiveEvent later{9, 0x64000640, K::OrdinaryNeutral};
  const auto incompatible = fail(schedule_error("incompatible simultaneous receive controls"));
  using Events = std::vector<ReceiveEvent>;
  EXPECT_TRUE(validate_receive_events(Events{}));
  EXPECT_TRUE(validate_receive_events(Events{pointer, source, later}));
  EXPECT_TRUE(validate_receive_events(Events{source, pointer, later}));
  EXPECT_TRUE(validate_receive_events(Events{format, neutral}));
  EXPECT_EQ(validate_receive_events(Events{source, neutral}), incompatible);
  EXPECT_EQ(validate_receive_events(Events{pointer, format}), incompatible);
  // The first two events alone would make a valid pair; the third must still be caught.
  EXPECT_EQ(validate_receive_events(Events{pointer, source, neutral}), incompatible);
  EXPECT_EQ(validate_receive_events(Events{later, later}), incompatible) << "a later group";

  EXPECT_TRUE(receive_events_can_share_instruction(pointer, neutral));
  EXPECT_TRUE(receive_events_can_share_instruction(neutral, format));
  EXPECT_FALSE(receive_events_can_share_instruction(pointer, later));
  EXPECT_FALSE(receive_events_can_share_instruction(source, neutral));
}

// Optional fields print as Some or None, and the address as eight hex digits where cycles are
// decimal.
TEST(RowTimingDebugForms, NameEveryField) {
  EXPECT_EQ(to_string(SenderRowTiming{23, 26, 26}),
            "SenderRowTiming { start_cycles: 23, end_cycles: 26, horizon_cycles: 26 }");
  const auto timing = receive_row_timing(kPairInRow, 10);
  ASSERT_TRUE(timing);
  EXPECT_EQ(to_string(*timing),
            "ReceiveRowTiming { mode: Ordinary, events: [ReceiveEvent { cycles: 15, instruction: "
            "0x64010005, kind: OrdinarySource }, ReceiveEvent { cycles: 16, instruction: "
            "0x64000640, kind: OrdinaryNeutral }, ReceiveEvent { cycles: 16, instruction: "
            "0x60014000, kind: Pointer }], neutral_cycles: Some(16), source_cycles: Some(15), "
            "format_start_cycles: None, format_end_cycles: None, pointer_cycles: Some(16), "
            "horizon_cycles: 17, pointer_address: Some(0x00050000) }");
  const ScheduledSenderRow sender{kSenderRow, 23, 26};
  EXPECT_EQ(to_string(sender),
            "ScheduledSenderRow { row: [0x41800003, 0x40a00016, 0x78400003, 0x43a00000, "
            "0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000], start_cycles: 23, "
            "end_cycles: 26 }");
}

// A random receiver-row body word: delays, receive controls and SENDPICP pairs.
rc::Gen<std::vector<std::uint32_t>> gen_body_instruction() {
  using namespace rc;
  // Half the draws are the neutral value itself, which a uniform draw over the range would hit
  // once in 8192.
  const auto mux =
      gen::oneOf(gen::just(TILE_MUX_EXCHANGE + 0), gen::inRange<std::uint32_t>(0, 0x2000));
  // Upper bounds are exclusive. PIC values come partly from 0 to 2 so that valid format starts and
  // ends turn up often.
  return gen::oneOf(
      gen::map(gen::inRange<std::uint32_t>(0, 0x80000),
               [](std::uint32_t d) { return std::vector<std::uint32_t>{delay(d)}; }),
      gen::apply(
          [](std::uint32_t d, std::uint32_t sel, std::uint32_t value) {
            return std::vector<std::uint32_t>{delay_pic(d, sel, value)};
          },
          gen::inRange<std::uint32_t>(0, 128), gen::inRange<std::uint32_t>(0, 2),
          gen::oneOf(gen::inRange<std::uint32_t>(0, 3), gen::inRange<std::uint32_t>(0, 0x40000))),
      gen::apply(
          [](std::uint32_t d, std::uint32_t paired, std::uint32_t value) {
            return std::vector<std::uint32_t>{delay_xpic(d, paired, value)};
          },
          gen::inRange<std::uint32_t>(0, 4096), gen::inRange<std::uint32_t>(0, 2), mux),
      gen::apply(
          [](std::uint32_t count, std::uint32_t sel, std::uint32_t paired, std::uint32_t value,
             std::uint32_t pic) {
            // The XPIC kind is fixed whatever the flag and value are, because the row holds just
            // the encoded words and the analysis has to work the kind out again.
            const std::vector<ReceiveEvent> events{
                {1, delay_xpic(0, paired, value), K::OrdinarySource},
                {1, delay_pic(0, sel, pic), sel != 0 ? K::Format : K::Pointer}};
            const auto pair = encode_send_control_pair(count, 0, 0, events);
            // Mux value 0x10e8 without the paired flag and with PIC value 0 encodes to exactly
            // 0x43a00000, the return word.
            if ((*pair)[1] == RETURN_INSTRUCTION) {
              return std::vector<std::uint32_t>{delay(0)};  // would end the row early
            }
            return std::vector<std::uint32_t>{(*pair)[0], (*pair)[1]};
          },
          gen::inRange<std::uint32_t>(0, 64), gen::inRange<std::uint32_t>(0, 2),
          gen::inRange<std::uint32_t>(0, 2), mux, gen::inRange<std::uint32_t>(0, 3)));
}

RC_GTEST_PROP(ReceiveRowTimingProperty, AnalysisAtAnOffsetIsTheShiftedAnalysis, ()) {
  auto pieces = *rc::gen::container<std::vector<std::vector<std::uint32_t>>>(
      *rc::gen::inRange(0, 5), gen_body_instruction());
  if (*rc::gen::arbitrary<bool>()) {
    // Most rows get an ordinary source, teardown and pointer at random places.
    const std::uint32_t controls[] = {
        delay_xpic(*rc::gen::inRange(0, 4096), 0, *rc::gen::inRange(0, 0x640)),
        delay_xpic(*rc::gen::inRange(0, 4096), 0, TILE_MUX_EXCHANGE),
        delay_pic(*rc::gen::inRange(0, 128), 0, *rc::gen::inRange(0, 0x40000))};
    for (std::uint32_t control : controls) {
      const auto at = *rc::gen::inRange<std::size_t>(0, pieces.size() + 1);
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), {control});
    }
  }
  Row row{};
  row[0] = ROW_ENTRY_SYNC_INSTRUCTION;
  std::size_t i = 1;
  for (const auto& piece : pieces) {
    // Index 8 is kept for the return in a nine-word row. A piece goes in whole or the filling
    // stops, so a pair is not cut in half.
    if (i + piece.size() > 8) {
      break;
    }
    for (std::uint32_t w : piece) {
      row[i++] = w;
    }
  }
  row[i] = RETURN_INSTRUCTION;
  const auto span_cycles = plan_event_cycles(row);
  RC_ASSERT(span_cycles.has_value());
  // The largest offset puts the horizon at 0xffffffff, so overflow cannot make the two analyses
  // differ. The arithmetic is 64-bit because a span of 0 gives a bound of 2^32.
  const auto offset = *rc::gen::inRange<std::uint64_t>(0, 0xffffffffull - *span_cycles + 1);
  const auto base = receive_row_timing(row, 0);
  const auto moved = receive_row_timing(row, static_cast<std::uint32_t>(offset));
  RC_CLASSIFY(base.has_value());
  if (!base) {
    const bool same_error = moved == base;
    RC_ASSERT(same_error);
    return;
  }
  // The receive analysis and the plain count must agree on the length of the row.
  RC_ASSERT(base->horizon_cycles == *span_cycles);
  const ReceiveRowTiming expected = fixtures::shifted(*base, static_cast<std::uint32_t>(offset));
  const bool shifted = moved == expected;
  RC_ASSERT(shifted);
  // Invariants of a successful analysis.
  RC_ASSERT(base->pointer_cycles.has_value() == base->pointer_address.has_value());
  for (std::size_t k = 0; k < base->events.size(); ++k) {
    RC_ASSERT(base->events[k].cycles <= base->horizon_cycles);
    if (k > 0) {
      // Equal neighbours are allowed, since a pair gives two events on one cycle.
      RC_ASSERT(base->events[k - 1].cycles <= base->events[k].cycles);
    }
  }
  if (base->mode == ReceiveMode::Ordinary) {
    RC_ASSERT(base->source_cycles && base->neutral_cycles);
  } else {
    RC_ASSERT(base->format_start_cycles && base->format_end_cycles);
  }
}

}  // namespace
}  // namespace vantor::exchange
