// Guards validation of finished tile programs against real schedules: every program the
// schedule builds must pass, and a program that drifts from its schedule must not.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "schedule/synthetic_rows.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {
namespace {

using testing::receiver_row;
using testing::sender_row;

TEST(ValidateTileProgram, AcceptsTheProgramOfItsSchedule) {
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(receiver_row(19, 7, 64, 0), 0, 64));
  const Row send = sender_row(34, 64, 1);
  const auto offset = schedule.earliest_sender_offset(send, 0);
  ASSERT_TRUE(offset);
  ASSERT_TRUE(schedule.append_sender_at(send, *offset));
  const auto program = schedule.finish();
  ASSERT_TRUE(program) << program.error();
  const auto diagnostic = validate_tile_program(0, schedule, *program);
  ASSERT_TRUE(diagnostic) << diagnostic.error();
  EXPECT_EQ(diagnostic, diagnose_plan_program(*program, std::nullopt));
  EXPECT_EQ(diagnostic->event_cycles, schedule.event_cycles());
}

TEST(ValidateTileProgram, EmptyScheduleAndProgram) {
  const auto diagnostic = validate_tile_program(0, TileProgramSchedule{}, {});
  ASSERT_TRUE(diagnostic);
  EXPECT_TRUE(diagnostic->instructions.empty());
}

TEST(ValidateTileProgram, LogsAControlMismatchWithAllItsFields) {
  // The same receive from physical tile 7 and from tile 8: only the mux value differs.
  TileProgramSchedule from7;
  TileProgramSchedule from8;
  ASSERT_TRUE(from7.append_receiver_at(receiver_row(19, 7, 64, 0), 0, 64));
  ASSERT_TRUE(from8.append_receiver_at(receiver_row(19, 8, 64, 0), 0, 64));
  const auto program = from7.finish();
  ASSERT_TRUE(program);

  log::EventCapture capture;
  EXPECT_EQ(validate_tile_program(1286, from8, *program),
            fail(ExchangeError::Schedule("encoded incoming-control mismatch")));
  const std::vector<log::LogEvent> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, log::DIAGNOSTIC_TARGET);
  EXPECT_EQ(events[0].message, "encoded incoming controls differ from the phase schedule");
  // Source select at 20, pointer 0x14000 at 72, teardown at the source end 84.
  const std::string pointer = "(72, IncomingControl { stream: Pic, value: 81920 })";
  const std::string teardown = "(84, IncomingControl { stream: Xpic, value: 1600 })";
  const std::string source7 = "(20, IncomingControl { stream: Xpic, value: 7 })";
  const std::string source8 = "(20, IncomingControl { stream: Xpic, value: 8 })";
  const std::vector<log::LogField> expected{
      {"tile", "1286"},
      {"first_mismatch", "0"},
      {"actual_len", "3"},
      {"expected_len", "3"},
      {"actual", "Some(" + source7 + ")"},
      {"expected", "Some(" + source8 + ")"},
      {"actual_window", "[" + source7 + ", " + pointer + ", " + teardown + "]"},
      {"expected_window", "[" + source8 + ", " + pointer + ", " + teardown + "]"},
  };
  EXPECT_EQ(events[0].fields, expected);
}

// A tile that receives and sends a few random transfers, each placed at its earliest offset
// from a random request.
TileProgramSchedule random_tile() {
  TileProgramSchedule schedule;
  // Sizes scale the ranges of gen::inRange; the number of transfers should not shrink with them.
  const int transfers = *rc::gen::element(1, 2, 3, 4, 5, 6, 7, 8);
  std::uint32_t pointer_word = *rc::gen::inRange<std::uint32_t>(0, 0x10000);
  for (int i = 0; i < transfers; ++i) {
    const std::uint32_t count = *rc::gen::inRange<std::uint32_t>(2, 300);
    const std::uint32_t requested = *rc::gen::inRange<std::uint32_t>(0, 400);
    if (*rc::gen::arbitrary<bool>()) {
      const Row row = receiver_row(*rc::gen::inRange<std::uint32_t>(0, 100),
                                   *rc::gen::inRange<std::uint32_t>(0, 1472), count,
                                   *rc::gen::inRange<std::uint32_t>(0, 4), pointer_word);
      const auto offset = schedule.earliest_receiver_offset(row, count, requested);
      RC_ASSERT(offset.has_value());
      RC_ASSERT(schedule.append_receiver_at(row, *offset, count).has_value());
      // Mostly consecutive buffers, sometimes a gap.
      pointer_word += count + *rc::gen::element(0u, 0u, 3u);
    } else {
      const Row row = sender_row(*rc::gen::inRange<std::uint32_t>(1, 100), count,
                                 *rc::gen::inRange<std::uint32_t>(1, 4));
      const auto offset = schedule.earliest_sender_offset(row, requested);
      RC_ASSERT(offset.has_value());
      RC_ASSERT(schedule.append_sender_at(row, *offset).has_value());
    }
  }
  return schedule;
}

// Index of a random instruction word of `program` that satisfies `pick`, or nothing.
std::optional<std::size_t> random_word(const std::vector<std::uint32_t>& program,
                                       const PlanProgramDiagnostic& diagnostic, auto pick) {
  std::vector<std::size_t> found;
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    if (pick(program[instruction.word_offset])) {
      found.push_back(instruction.word_offset);
    }
  }
  if (found.empty()) {
    return std::nullopt;
  }
  return *rc::gen::elementOf(found);
}

RC_GTEST_PROP(ValidateTileProgramProperty, ProgramsOfRandomTilesPassAndDriftIsCaught, ()) {
  const TileProgramSchedule schedule = random_tile();
  const auto program = schedule.finish();
  if (!program) {
    // Some placements cannot be encoded; the builder detects those before it validates.
    RC_TAG("unencodable");
    RC_SUCCEED("");
  }
  const auto diagnostic = validate_tile_program(0, schedule, *program);
  RC_ASSERT(diagnostic.has_value());
  RC_ASSERT(diagnostic->event_cycles == schedule.event_cycles());
  RC_ASSERT(program->back() == RETURN_INSTRUCTION);

  // One more cycle of delay changes the horizon.
  if (const auto at = random_word(*program, *diagnostic, [](std::uint32_t w) {
        return layout::delay::form.is(w) && layout::delay::cycles.get(w) < 0x7ffff;
      })) {
    std::vector<std::uint32_t> longer = *program;
    longer[*at] =
        layout::delay::cycles.set(longer[*at], layout::delay::cycles.get(longer[*at]) + 1);
    const auto result = validate_tile_program(0, schedule, longer);
    RC_ASSERT(!result.has_value());
    RC_ASSERT(result.error() == ExchangeError::Schedule("encoded tile horizon mismatch"));
  }
  // Another mux value, at the same cycle, is a control mismatch.
  if (const auto at = random_word(*program, *diagnostic,
                                  [](std::uint32_t w) { return layout::delay_xpic::form.is(w); })) {
    std::vector<std::uint32_t> other = *program;
    other[*at] =
        layout::delay_xpic::value.set(other[*at], layout::delay_xpic::value.get(other[*at]) ^ 1);
    const auto result = validate_tile_program(0, schedule, other);
    RC_ASSERT(!result.has_value());
    RC_ASSERT(result.error() == ExchangeError::Schedule("encoded incoming-control mismatch"));
  }
}

}  // namespace
}  // namespace vantor::exchange
