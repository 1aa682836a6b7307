// Guards the replay against letting faults through: compiled programs with one seeded
// fault (a delay moved by a cycle, a send control, a pointer or a mux value changed) must each
// yield an anomaly that names the tile and the cycle. Malformed input is an error, not a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "replay_support.hpp"
#include "support/plans.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {
namespace {

using testing::kelvo;

Transfer transfer(TransferKind kind, std::uint16_t source, std::vector<std::uint16_t> receivers,
                  std::uint32_t words, std::vector<std::uint32_t> addresses,
                  std::uint32_t source_address = 0x40000) {
  return fixtures::transfer_to(kind, source, std::move(receivers), words, source_address,
                               std::move(addresses));
}

ReplayReport replay(std::span<const Transfer> transfers, const PhasePrograms& programs) {
  auto report = replay_phase(kelvo(), transfers, programs.programs);
  EXPECT_TRUE(report.has_value());
  return report.value_or(ReplayReport{});
}

bool has(const ReplayReport& report, ReplayAnomalyKind kind, std::uint16_t tile,
         std::function<bool(const ReplayAnomaly&)> also = nullptr) {
  return std::ranges::any_of(report.anomalies, [&](const ReplayAnomaly& a) {
    return a.kind == kind && a.tile == tile && (!also || also(a));
  });
}

// The programs that the scheduler produced before its two placement faults were mended, kept as
// fixtures (tests/diagnostic/fixtures/*.hex, `# tile N` sections as `phase --format hex` writes
// them): the replay must reject them, and the scheduler must now refuse those placements.
std::vector<std::optional<std::vector<std::uint32_t>>> fixture_programs(const std::string& name) {
  std::ifstream in(std::string(VANTOR_TEST_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::optional<std::vector<std::uint32_t>>> programs(kelvo().tile_count());
  std::optional<std::vector<std::uint32_t>>* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# tile ")) {
      current = &programs.at(std::stoul(line.substr(7)));
      current->emplace();
    } else if (!line.empty() && current != nullptr) {
      (*current)->push_back(static_cast<std::uint32_t>(std::stoul(line, nullptr, 16)));
    }
  }
  return programs;
}

// Places `phase` in order, each transfer at its earliest offset, and replays the result.
ReplayReport replay_earliest(std::span<const Transfer> phase, std::vector<std::uint32_t>& offsets) {
  std::string error;
  auto programs = testing::compile(kelvo(), phase, PhaseSearch::Fast, {}, &error, &offsets);
  EXPECT_TRUE(programs.has_value()) << error;
  return programs ? replay(phase, *programs) : ReplayReport{};
}

// Two 52-word receives into one tile once placed back to back at offsets 0 and 52: the last word
// of the first landed on the second's buffer, every word of the second 4 bytes too far. The
// second transfer now waits a cycle, and the phase replays clean.
TEST(ReplayFault, BackToBackFiftyTwoWordReceives) {
  const std::vector<Transfer> phase = {
      transfer(TransferKind::Multicast, 0, {5}, 52, {0x60000}, 0x50000),
      transfer(TransferKind::Multicast, 100, {5}, 52, {0x61000}, 0x50000),
  };
  const auto old_programs = fixture_programs("back-to-back-52.hex");
  const auto report = replay_phase(kelvo(), phase, old_programs);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->clean());
  EXPECT_TRUE(has(*report, ReplayAnomalyKind::WrongAddress, 5, [](const ReplayAnomaly& a) {
    return a.transfer == 0u && a.first_item <= 51 && a.first_item + a.item_count > 51 &&
           a.cycle == 108 && a.actual_address == 0x61000u && a.expected_address == 0x600ccu;
  })) << testing::anomaly_lines(*report);
  EXPECT_TRUE(has(*report, ReplayAnomalyKind::WrongAddress, 5, [](const ReplayAnomaly& a) {
    return a.transfer == 1u && a.expected_address && a.actual_address &&
           *a.actual_address == *a.expected_address + 4;
  })) << testing::anomaly_lines(*report);

  std::string error;
  const std::vector<std::uint32_t> old_offsets = {0, 52};
  EXPECT_FALSE(testing::compile(kelvo(), phase, PhaseSearch::Fast, old_offsets, &error));
  EXPECT_EQ(error, "transfer 1: Schedule(\"overlapping receive streams\")");
  std::vector<std::uint32_t> offsets;
  EXPECT_TRUE(replay_earliest(phase, offsets).clean());
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 53}));
}

// The reserved pair tile of a paired sender once sent, placed after it, on the lane the paired
// items use. It now waits for the end of the reservation, and the phase replays clean.
TEST(ReplayFault, SendDuringPairedSendOfThePairTile) {
  const std::vector<Transfer> phase = {
      transfer(TransferKind::Paired, 0, {2, 3}, 200, {0x60000, 0x60000}, 0x50000),
      transfer(TransferKind::Multicast, 1, {700}, 100, {0x60000}, 0x50000),
  };
  const auto old_programs = fixture_programs("pair-tile-send.hex");
  const auto report = replay_phase(kelvo(), phase, old_programs);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(has(*report, ReplayAnomalyKind::BusyPairLane, 1, [](const ReplayAnomaly& a) {
    return a.transfer == 1u && a.cycle == 52 && a.item_count == 100;
  })) << testing::anomaly_lines(*report);

  std::string error;
  const std::vector<std::uint32_t> old_offsets = {0, 0};
  EXPECT_FALSE(testing::compile(kelvo(), phase, PhaseSearch::Fast, old_offsets, &error));
  EXPECT_EQ(error, "transfer 1: Schedule(\"overlapping tile reservation\")");
  std::vector<std::uint32_t> offsets;
  EXPECT_TRUE(replay_earliest(phase, offsets).clean());
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 179}));
}

// One compiled instruction of a program: where it is and when its control takes effect.
struct Found {
  std::size_t offset = 0;
  std::uint32_t start = 0;
  std::uint32_t advance = 0;
  PlanOperation operation;
};

// The first instruction of `program` that `pick` accepts.
std::optional<Found> find(const std::vector<std::uint32_t>& program,
                          std::function<bool(const PlanOperation&)> pick) {
  std::uint32_t cycle = 0;
  for (std::size_t offset = 0; offset < program.size();) {
    auto d = decode_operation(program, offset);
    if (!d) {
      return std::nullopt;
    }
    if (pick(d->operation)) {
      return Found{offset, cycle, d->advance, d->operation};
    }
    cycle += d->advance;
    offset += d->width;
  }
  return std::nullopt;
}

bool is_control(const PlanOperation& op, IncomingControlStream stream, bool neutral) {
  const auto* c = std::get_if<IncomingControl>(&op.value);
  return c && c->stream == stream &&
         (stream == IncomingControlStream::Pic ||
          ((c->value & 0x1fff) == TILE_MUX_EXCHANGE) == neutral);
}

// A phase to seed faults into: tile 0 multicasts to 736 and 1286, then tile 100 sends to 736.
struct Seeded : ::testing::Test {
  void SetUp() override {
    phase = {transfer(TransferKind::Multicast, 0, {736, 1286}, 64, {0x60000, 0x61000}),
             transfer(TransferKind::Multicast, 100, {736}, 80, {0x60100})};
    auto compiled = testing::compile(kelvo(), phase);
    ASSERT_TRUE(compiled.has_value());
    programs = std::move(*compiled);
    ASSERT_TRUE(replay(phase, programs).clean());
  }
  std::vector<std::uint32_t>& program(std::uint16_t tile) { return *programs.programs[tile]; }

  std::vector<Transfer> phase;
  PhasePrograms programs;
};

TEST_F(Seeded, PointerAddressChanged) {
  auto& p = program(1286);
  auto pointer = find(
      p, [](const PlanOperation& op) { return is_control(op, IncomingControlStream::Pic, false); });
  ASSERT_TRUE(pointer.has_value());
  const auto value = std::get<IncomingControl>(pointer->operation.value).value;
  p[pointer->offset] = delay_pic(pointer->advance - 1, 0, value + 0x10);
  const ReplayReport report = replay(phase, programs);
  const std::uint32_t at = pointer->start + pointer->advance;
  EXPECT_TRUE(has(report, ReplayAnomalyKind::WrongAddress, 1286, [&](const ReplayAnomaly& a) {
    return a.cycle == at && a.transfer == 0u && a.first_item == 0 && a.item_count == 64 &&
           a.expected_address == 0x61000u && a.actual_address == 0x61040u;
  })) << testing::anomaly_lines(report);
}

TEST_F(Seeded, MuxValueChanged) {
  auto& p = program(1286);
  auto source = find(p, [](const PlanOperation& op) {
    return is_control(op, IncomingControlStream::Xpic, false);
  });
  ASSERT_TRUE(source.has_value());
  p[source->offset] = delay_xpic(source->advance - 1, 0, 5);
  const ReplayReport report = replay(phase, programs);
  const std::uint32_t at = source->start + source->advance;
  EXPECT_TRUE(has(report, ReplayAnomalyKind::ItemNotTaken, 1286, [&](const ReplayAnomaly& a) {
    return a.cycle == at && a.transfer == 0u && a.first_item == 0 && a.item_count == 64;
  })) << testing::anomaly_lines(report);
  EXPECT_FALSE(report.transfers[0].complete);
  EXPECT_TRUE(report.transfers[1].complete);
}

TEST_F(Seeded, MuxSelectMovedOneCycleLater) {
  auto& p = program(1286);
  auto source = find(p, [](const PlanOperation& op) {
    return is_control(op, IncomingControlStream::Xpic, false);
  });
  ASSERT_TRUE(source.has_value());
  // The select ends a cycle later; the word after it a cycle sooner, so nothing else moves.
  const std::size_t next = source->offset + 1;
  ASSERT_TRUE(set_instruction_advance(p[source->offset], source->advance + 1).has_value());
  ASSERT_TRUE(set_instruction_advance(p[next], instruction_advance(p[next]) - 1).has_value());
  const ReplayReport report = replay(phase, programs);
  const std::uint32_t at = source->start + source->advance;
  EXPECT_TRUE(has(report, ReplayAnomalyKind::ItemNotTaken, 1286, [&](const ReplayAnomaly& a) {
    return a.cycle == at && a.transfer == 0u && a.first_item == 0 && a.item_count == 1;
  })) << testing::anomaly_lines(report);
}

TEST_F(Seeded, SenderDelayOneCycleShorter) {
  auto& p = program(0);
  ASSERT_TRUE(
      std::holds_alternative<PlanOperation::Delay>(decode_operation(p, 0)->operation.value));
  const std::uint32_t lead = instruction_advance(p[0]);
  ASSERT_TRUE(set_instruction_advance(p[0], lead - 1).has_value());
  auto send = find(p, [](const PlanOperation& op) {
    return std::holds_alternative<PlanOperation::Send>(op.value);
  });
  ASSERT_TRUE(send.has_value());
  // Item 0 now reaches each receiver a cycle before its mux selects tile 0.
  const ReplayReport report = replay(phase, programs);
  for (std::uint16_t r : {736, 1286}) {
    const auto arrival =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(send->start) +
                                   time_to_mux(*kelvo().physical(0), *kelvo().physical(r)) + 1);
    EXPECT_TRUE(has(report, ReplayAnomalyKind::ItemNotTaken, r,
                    [&](const ReplayAnomaly& a) {
                      return a.cycle == arrival && a.transfer == 0u && a.first_item == 0 &&
                             a.item_count == 1;
                    }))
        << r << "\n"
        << testing::anomaly_lines(report);
  }
}

TEST_F(Seeded, SendControlChanged) {
  auto& p = program(0);
  auto send = find(p, [](const PlanOperation& op) {
    const auto* s = std::get_if<PlanOperation::Send>(&op.value);
    return s && s->encoding == SendEncoding::Explicit;
  });
  ASSERT_TRUE(send.has_value());
  const auto& s = std::get<PlanOperation::Send>(send->operation.value);
  // The items go the other way than towards tile 1286.
  const std::uint32_t towards = direction(*kelvo().physical(0), *kelvo().physical(1286));
  p[send->offset] = *encode_send(s.words - 1, towards == 1 ? 2 : 1, s.raw_operand);
  const ReplayReport report = replay(phase, programs);
  const auto arrival =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(send->start) +
                                 time_to_mux(*kelvo().physical(0), *kelvo().physical(1286)) + 1);
  EXPECT_TRUE(has(report, ReplayAnomalyKind::ItemNotTaken, 1286, [&](const ReplayAnomaly& a) {
    return a.cycle == arrival && a.transfer == 0u && a.first_item == 0;
  })) << testing::anomaly_lines(report);
}

TEST(ReplayInput, MalformedInputIsAnError) {
  const Transfer good = transfer(TransferKind::Multicast, 0, {1}, 4, {0x60000});
  const std::vector<std::optional<std::vector<std::uint32_t>>> programs(KELVO_TILE_COUNT);
  const std::vector<std::optional<std::vector<std::uint32_t>>> short_list(3);
  auto run = [&](Transfer t, const auto& list) {
    const std::vector<Transfer> one{std::move(t)};
    return replay_phase(kelvo(), one, list);
  };
  EXPECT_EQ(run(good, short_list).error(), ExchangeError::Schedule("replay program count"));
  Transfer t = good;
  t.receivers = {1472};
  EXPECT_EQ(run(t, programs).error(), ExchangeError::Tile(1472));
  t = good;
  t.source = 2000;
  EXPECT_EQ(run(t, programs).error(), ExchangeError::Tile(2000));
  t = good;
  t.receiver_addresses.clear();
  EXPECT_EQ(run(t, programs).error(), ExchangeError::ReceiverSet());
  t = good;
  t.words = 0;
  EXPECT_EQ(run(t, programs).error(), ExchangeError::Count(0));
  t = good;
  t.receiver_addresses = {0xffffc};  // two items from 0xffffc run past the memory end
  t.words = 2;
  EXPECT_EQ(run(t, programs).error(),
            ExchangeError::Schedule("buffer past the end of tile memory"));
  // Two receive buffers sharing bytes on tile 1: what those bytes end up holding is undefined.
  const std::vector<Transfer> sharing{good,
                                      transfer(TransferKind::Multicast, 2, {1}, 4, {0x60008})};
  EXPECT_EQ(replay_phase(kelvo(), sharing, programs).error(),
            ExchangeError::Schedule("overlapping receive buffers"));
  // Every transfer is checked before any buffer, and buffers past the memory end before shared
  // bytes, whatever the order of the transfers.
  Transfer past = good;
  past.receiver_addresses = {0xffffc};
  past.words = 2;
  Transfer far = good;
  far.receivers = {1472};
  EXPECT_EQ(replay_phase(kelvo(), std::vector<Transfer>{past, far}, programs).error(),
            ExchangeError::Tile(1472));
  EXPECT_EQ(
      replay_phase(kelvo(), std::vector<Transfer>{sharing[0], sharing[1], past}, programs).error(),
      ExchangeError::Schedule("buffer past the end of tile memory"));
  // No programs at all: the transfer is reported, not failed.
  auto report = run(good, programs);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(has(*report, ReplayAnomalyKind::ItemNotTaken, 1));
  EXPECT_TRUE(has(*report, ReplayAnomalyKind::TransferIncomplete, 0));
}

TEST(ReplayInput, WordsThatCannotBePlaced) {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs(KELVO_TILE_COUNT);
  // A SENDOFF with no send before it, an unknown word, a SENDPICP cut short.
  programs[7] = std::vector<std::uint32_t>{delay(9), send_off(3, 1, 0), 0x19015000u, 0xf0200000u};
  const std::vector<Transfer> none;
  auto replayed = replay_phase(kelvo(), none, programs);
  ASSERT_TRUE(replayed.has_value());
  // The program also lacks its return and runs on a tile no transfer touches.
  EXPECT_TRUE(has(*replayed, ReplayAnomalyKind::MissingReturn, 7));
  EXPECT_TRUE(has(*replayed, ReplayAnomalyKind::UntouchedTile, 7));
  std::vector<ReplayAnomaly> unplaceable;
  std::ranges::copy_if(
      replayed->anomalies, std::back_inserter(unplaceable),
      [](const ReplayAnomaly& a) { return a.kind == ReplayAnomalyKind::UnplaceableWord; });
  ASSERT_EQ(unplaceable.size(), 3u) << testing::anomaly_lines(*replayed);
  for (const ReplayAnomaly& a : unplaceable) {
    EXPECT_EQ(a.tile, 7);
  }
  EXPECT_EQ(unplaceable[0].cycle, 10u);
  EXPECT_EQ(unplaceable[1].cycle, 14u);
  EXPECT_EQ(unplaceable[0].item_count, 4u);
}

TEST(ReplayText, Forms) {
  const ReplayAnomaly a{ReplayAnomalyKind::WrongAddress, 5, 1, 0, 52, 140, 0x61000, 0x61004};
  EXPECT_EQ(describe(a),
            "tile 5, transfer 1, items 0..51, cycle 140: written to the wrong address, at "
            "0x61004, expected 0x61000 (WrongAddress)");
  EXPECT_EQ(to_string(a),
            "ReplayAnomaly { kind: WrongAddress, tile: 5, transfer: Some(1), first_item: 0, "
            "item_count: 52, cycle: 140, expected_address: Some(397312), actual_address: "
            "Some(397316) }");
  EXPECT_EQ(to_string(ReplayTransferVerdict{52, 52, true}),
            "ReplayTransferVerdict { items_expected: 52, items_correct: 52, complete: true }");
}

}  // namespace
}  // namespace vantor::exchange
