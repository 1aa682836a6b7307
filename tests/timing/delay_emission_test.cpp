// Guards the exact cycle of every emitted delay and timed receive control, and the even word
// index of every SENDPICP that carries a same-cycle control pair.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "timing/program_readback.hpp"
#include "vantor/exchange/emit.hpp"

namespace vantor::exchange {
namespace {

using K = ReceiveEventKind;
using Words = std::vector<std::uint32_t>;
using Events = std::vector<ReceiveEvent>;

// Checks the words the delay and receive emitters append, first against hand-worked programs and
// then on random schedules decoded again by read_back. The emitters append to a word vector and
// move a cycle counter forward to an absolute target, so the tests pass in both and compare both
// afterwards. A DELAY with operand n lasts n + 1 cycles, which makes each expected operand one
// less than the gap it fills.
const auto misaligned = fail(ExchangeError::Schedule("SENDPICP instruction alignment"));

// Rewrites its own copy of the word, so the one-cycle original stays usable. The control takes
// effect at the end of the advance.
std::uint32_t timed(std::uint32_t instruction, std::uint32_t advance) {
  EXPECT_TRUE(set_instruction_advance(instruction, advance));
  return instruction;
}

// The target is absolute: 0x80001 cycles are one full word of 0x80000 plus one cycle, and asking
// for the same target again adds nothing.
TEST(PlainDelay, FewestWordsEachFullButTheLast) {
  Words words;
  std::uint32_t cycles = 0;
  ASSERT_TRUE(append_plain_delay(words, cycles, 0x80001));
  EXPECT_EQ(words, (Words{delay(0x7ffff), delay(0)}));
  EXPECT_EQ(cycles, 0x80001u);
  ASSERT_TRUE(append_plain_delay(words, cycles, 0x80001));
  EXPECT_EQ(words.size(), 2u);
  EXPECT_EQ(append_plain_delay(words, cycles, 7),
            fail(ExchangeError::Schedule("plan delay order")));
  EXPECT_EQ(words.size(), 2u);
  EXPECT_EQ(cycles, 0x80001u);
}

// Parity is that of the whole vector after the call, counting words already there. An extra word
// takes its cycle from another: 5 cycles are 4 + 1 for an even length but one word of 5 for an odd
// one.
TEST(PlainDelayAligned, Cases) {
  struct Case {
    Words before;
    std::uint32_t target;
    std::uint32_t parity;
    Words added;
  };
  const Case cases[] = {
      {{}, 5, 0, {delay(3), delay(0)}},
      {{}, 5, 1, {delay(4)}},
      {{0}, 0x80001, 0, {delay(0x7fffe), delay(0), delay(0)}},
      {{0}, 0x80001, 1, {delay(0x7ffff), delay(0)}},
      {{}, 0x100000, 0, {delay(0x7ffff), delay(0x7ffff)}},
      {{}, 0x100000, 1, {delay(0x7ffff), delay(0x7fffe), delay(0)}},
      {{0, 0}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Words words = c.before;
    std::uint32_t cycles = 0;
    ASSERT_TRUE(append_plain_delay_aligned(words, cycles, c.target, c.parity)) << c.target;
    EXPECT_EQ(Words(words.begin() + static_cast<std::ptrdiff_t>(c.before.size()), words.end()),
              c.added)
        << c.target << " parity " << c.parity;
    EXPECT_EQ(cycles, c.target);
  }
  Words words;
  std::uint32_t cycles = 0;
  // One cycle holds exactly one word and zero cycles none, so the other parity is out of reach; 2
  // matches no length.
  EXPECT_EQ(append_plain_delay_aligned(words, cycles, 1, 0), misaligned);
  EXPECT_EQ(append_plain_delay_aligned(words, cycles, 0, 1), misaligned);
  EXPECT_EQ(append_plain_delay_aligned(words, cycles, 9, 2), misaligned);
  cycles = 10;
  EXPECT_EQ(append_plain_delay_aligned(words, cycles, 9, 0),
            fail(ExchangeError::Schedule("plan delay order")));
  EXPECT_TRUE(words.empty());
}

// The control's own advance covers as much of the wait as it can, and a plain DELAY in front takes
// the rest. XPIC reaches 4096 cycles and PIC 128, so cycle 5000 is 904 + 4096 and cycle 300 is 172
// + 128.
TEST(ReceiveEvents, SingleControlsEndExactlyAtTheirCycle) {
  const std::uint32_t neutral = delay_xpic(0, 0, TILE_MUX_EXCHANGE);
  const std::uint32_t source = delay_xpic(0, 0, 0x123);
  const std::uint32_t pointer = delay_pic(0, 0, 0x14000);
  struct Case {
    ReceiveEvent event;
    std::uint32_t horizon;
    Words expected;
  };
  const Case cases[] = {
      {{10, neutral, K::OrdinaryNeutral}, 12, {timed(neutral, 10), delay(1)}},
      {{4096 + 904, source, K::OrdinarySource}, 5000, {delay(903), timed(source, 4096)}},
      {{128 + 172, pointer, K::Pointer}, 300, {delay(171), timed(pointer, 128)}},
      {{4096, source, K::OrdinarySource}, 4096, {timed(source, 4096)}},
  };
  for (const Case& c : cases) {
    Words words;
    std::uint32_t cycles = 0;
    ASSERT_TRUE(append_receive_events(words, cycles, Events{c.event}, c.horizon, true));
    EXPECT_EQ(words, c.expected) << c.event;
    EXPECT_EQ(cycles, c.horizon);
  }
}

TEST(ReceiveEvents, PairRidesOnOneSendControlPair) {
  const ReceiveEvent source{3, delay_xpic(0, 0, 0x123), K::OrdinarySource};
  const ReceiveEvent pointer{3, delay_pic(0, 0, 0x14000), K::Pointer};
  const ReceiveEvent neutral{20, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  // A pair takes effect one cycle after issue, so it is issued at 2. It runs 17 cycles, to 19,
  // because the neutral control at 20 needs a cycle of its own.
  const auto pair17 = encode_send_control_pair(16, 0, 0, Events{source, pointer});
  ASSERT_TRUE(pair17);
  {
    Words words;
    std::uint32_t cycles = 0;
    ASSERT_TRUE(append_receive_events(words, cycles, Events{source, pointer, neutral}, 30, true));
    // Two one-cycle delays instead of one two-cycle delay put the pair on index 2.
    EXPECT_EQ(words, (Words{delay(0), delay(0), (*pair17)[0], (*pair17)[1],
                            timed(neutral.instruction, 1), delay(9)}));
    EXPECT_EQ(cycles, 30u);
  }
  ReceiveEvent early_source = source;
  ReceiveEvent early_pointer = pointer;
  early_source.cycles = early_pointer.cycles = 2;
  {
    Words words;
    std::uint32_t cycles = 0;
    // Issue falls on cycle 1, and the single cycle before it holds one word, leaving the pair on
    // index 1.
    EXPECT_EQ(append_receive_events(words, cycles, Events{early_source, early_pointer}, 100, true),
              misaligned);
  }
  {
    Words words;
    std::uint32_t cycles = 0;
    ASSERT_TRUE(
        append_receive_events(words, cycles, Events{early_source, early_pointer}, 100, false));
    // With alignment off, index 1 will do; nothing follows, so the pair runs its full 64 cycles to
    // 65 and 35 remain.
    const auto pair64 = encode_send_control_pair(63, 0, 0, Events{source, pointer});
    EXPECT_EQ(words, (Words{delay(0), (*pair64)[0], (*pair64)[1], delay(34)}));
    EXPECT_EQ(cycles, 100u);
  }
}

TEST(ReceiveEvents, Errors) {
  const ReceiveEvent source{5, delay_xpic(0, 0, 0x123), K::OrdinarySource};
  const ReceiveEvent pointer{5, delay_pic(0, 0, 0x14000), K::Pointer};
  struct Case {
    Events events;
    std::uint32_t counter;
    std::uint32_t horizon;
    const char* message;
  };
  ReceiveEvent at0_source = source, at0_pointer = pointer;
  at0_source.cycles = at0_pointer.cycles = 0;
  const ReceiveEvent not_timed{9, delay(0), K::Pointer};
  const ReceiveEvent earlier{3, delay_xpic(0, 0, TILE_MUX_EXCHANGE), K::OrdinaryNeutral};
  // The pair at 5 is issued at 4: a horizon of 4 leaves it no cycle to run, while a horizon or a
  // next event at 3 lies before the issue. A lone control at 5 needs a counter below 5, since it
  // lasts at least one cycle.
  const Case cases[] = {
      {{at0_source, at0_pointer}, 0, 10, "receive control at phase entry"},
      {{source}, 5, 10, "receive control issue interval"},
      {{source}, 6, 10, "receive event order"},
      {{not_timed}, 0, 10, "receive timed event"},
      {{source, pointer}, 0, 4, "empty SENDPICP interval"},
      {{source, pointer}, 0, 3, "receive control order"},
      {{source, pointer, earlier}, 0, 10, "receive control order"},
      {{source}, 0, 4, "plan delay order"},
      {{source, source}, 0, 10, "SENDPICP PIC control"},
      {{source, pointer, pointer}, 0, 10, "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    Words words;
    std::uint32_t cycles = c.counter;
    EXPECT_EQ(append_receive_events(words, cycles, c.events, c.horizon, false),
              fail(ExchangeError::Schedule(c.message)))
        << c.message;
  }
}

// Advance and paired flag play no part in the match, but the form does: a DELAY PIC holding the
// same number is refused.
TEST(NeutralMuxTeardown, OnlyDelayXpicWithTheNeutralValue) {
  EXPECT_TRUE(is_neutral_mux_teardown(0x64000640));
  EXPECT_TRUE(is_neutral_mux_teardown(delay_xpic(4095, 0, TILE_MUX_EXCHANGE)));
  EXPECT_TRUE(is_neutral_mux_teardown(delay_xpic(7, 1, TILE_MUX_EXCHANGE)));
  EXPECT_FALSE(is_neutral_mux_teardown(delay_xpic(0, 0, 0x641)));
  EXPECT_FALSE(is_neutral_mux_teardown(delay_pic(0, 0, TILE_MUX_EXCHANGE)));
  EXPECT_FALSE(is_neutral_mux_teardown(0x70100640));  // a SENDPIC selecting the neutral mux
}

// Random sorted, validated receive controls: one or a PIC/XPIC pair per chosen cycle.
rc::Gen<Events> gen_events() {
  return rc::gen::exec([] {
    Events events;
    std::uint32_t cycles = 0;
    const int groups = *rc::gen::inRange(0, 12);
    for (int g = 0; g < groups; ++g) {
      // Steps of at least 1 keep groups on separate cycles and off cycle 0, where a pair is
      // refused. Short gaps provoke misaligned pairs; long ones can pass 0x80000 and need several
      // DELAY words.
      cycles += *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(1, 70),
                                rc::gen::inRange<std::uint32_t>(1, 700000));
      const ReceiveEvent xpic{cycles, delay_xpic(0, 0, *rc::gen::inRange(0, 0x2000)),
                              K::OrdinarySource};
      const ReceiveEvent pic{cycles, delay_pic(0, 0, *rc::gen::inRange(0, 0x40000)), K::Pointer};
      switch (*rc::gen::inRange(0, 3)) {
        case 0:
          events.push_back(xpic);
          break;
        case 1:
          events.push_back(pic);
          break;
        default:
          events.push_back(pic);
          events.push_back(xpic);
      }
    }
    return events;
  });
}

RC_GTEST_PROP(ReceiveEventsProperty, ControlsTakeEffectAtTheirCyclesAndPairsAreAligned, ()) {
  const Events events = *gen_events();
  const std::uint32_t last = events.empty() ? 0 : events.back().cycles;
  const std::uint32_t horizon = last + *rc::gen::inRange<std::uint32_t>(0, 100);
  const bool align = *rc::gen::arbitrary<bool>();
  Words words;
  std::uint32_t cycles = 0;
  const auto emitted = append_receive_events(words, cycles, events, horizon, align);
  if (!emitted) {
    // Only a pair too close to what precedes it may miss its even word index.
    RC_ASSERT(align);
    RC_ASSERT(emitted.error() == ExchangeError::Schedule("SENDPICP instruction alignment"));
    return;
  }
  const auto back = testing::read_back(words);
  RC_ASSERT(cycles == horizon);
  // Summed from the words alone, so a wrong advance shows even when the counter is right.
  RC_ASSERT(back.total_cycles == horizon);
  auto expected = testing::expected_controls(events);
  auto got = back.controls;
  // read_back lists a pair as XPIC then PIC and the generator the other way round, so both lists
  // are sorted; the flag settles ties within a cycle.
  const auto order = [](const auto& a, const auto& b) {
    return std::tie(a.cycles, a.pic) < std::tie(b.cycles, b.pic);
  };
  std::sort(expected.begin(), expected.end(), order);
  std::sort(got.begin(), got.end(), order);
  RC_ASSERT(got == expected);
  if (align) {
    RC_ASSERT(std::all_of(back.pair_indices.begin(), back.pair_indices.end(),
                          [](std::size_t i) { return i % 2 == 0; }));
  }
}

}  // namespace
}  // namespace vantor::exchange
