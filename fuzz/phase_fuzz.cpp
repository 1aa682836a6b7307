// Fuzzes the phase builder and the phase compiler on the kelvo board: a sequence of transfers,
// each placed at its earliest offset, must append there and finish into validated programs whose
// timelines match their schedules and replay clean on the fabric; a failed append at any other
// offset must leave the builder unchanged. The same transfers compiled in the given and in an
// optimized order must both replay clean, the optimized phase no longer than the given one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/replay.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer_checks.hpp"

namespace {

using namespace vantor::exchange;
using fuzz::check;
using Op = PlanOperation;

const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

// Tiles mostly from a small neighbourhood, so that transfers share tiles; sometimes beyond the
// builder's tiles.
std::uint16_t random_tile(fuzz::Operands& in, std::uint16_t tile_count) {
  switch (in.pick(16)) {
    case 0:
      return in.in_range<std::uint16_t>(0, tile_count);
    case 1:
      return in.one_of<std::uint16_t>({46, 47, 736, 1286, 1471, 1472});
    default:
      return in.in_range<std::uint16_t>(0, 7);
  }
}

// A transfer as the phase description gives it, with its plan and reserved tiles as the
// compiler works them out; the plan is missing when the planner rejects the transfer.
struct Planned {
  Transfer transfer;
  std::optional<MulticastPlan> plan;
  std::vector<std::uint16_t> reserved;
};

Planned random_transfer(fuzz::Operands& in, std::uint16_t tile_count) {
  Planned p;
  Transfer& t = p.transfer;
  t.source = random_tile(in, tile_count);
  const unsigned kind = in.pick(3);
  t.kind = kind == 0   ? TransferKind::PointToPoint
           : kind == 1 ? TransferKind::Multicast
                       : TransferKind::Paired;
  t.words = in.pick(8) == 0 ? in.in_range<std::uint32_t>(1, 4148)
                            : in.in_range<std::uint32_t>(kind == 2 ? 64 : 1, 200);
  if (kind == 0) {
    t.receivers = {random_tile(in, tile_count)};
  } else if (kind == 1) {
    t.receivers.resize(1 + in.pick(3));
    for (auto& r : t.receivers) {
      r = random_tile(in, tile_count);
    }
  } else {
    const std::uint16_t r = random_tile(in, tile_count);
    t.receivers = {r, static_cast<std::uint16_t>(r ^ 1)};
  }
  const std::uint32_t unit = kind == 2 ? 8 : 4;
  t.source_address = 0x40000 + unit * in.pick(64);
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    t.receiver_addresses.push_back(0x60000 + unit * in.pick(1024));
  }
  t.not_before = in.pick(300);
  auto plan = plan_transfer(kelvo(), t);
  if (!plan) {
    return p;
  }
  p.plan = std::move(*plan);
  auto reserved = reserved_tiles(kelvo(), t);
  check(reserved.has_value(), "reserved_tiles fails for a planned transfer");
  p.reserved = std::move(*reserved);
  if (in.pick(16) == 0) {
    p.reserved.push_back(random_tile(in, tile_count));  // possibly a duplicate: must fail cleanly
  }
  return p;
}

struct Placed {
  std::uint16_t source;
  std::uint32_t payload_start, payload_end;
};

// Checks every program of a finished phase against its horizon and the placed transfers.
void check_programs(const PhasePrograms& phase, const std::vector<Placed>& placed,
                    std::uint16_t tile_count) {
  check(phase.programs.size() == tile_count && phase.tile_event_cycles.size() == tile_count,
        "one program slot per tile");
  check(phase.event_cycles == *std::ranges::max_element(phase.tile_event_cycles), "phase horizon");
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sends(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const auto& program = phase.programs[tile];
    check(program.has_value() == (phase.tile_event_cycles[tile] > 0), "program presence");
    if (!program) {
      continue;
    }
    check(!program->empty() && program->back() == RETURN_INSTRUCTION, "program ends with return");
    const auto cycles = plan_event_cycles(*program);
    check(cycles && *cycles == phase.tile_event_cycles[tile], "program advance is its horizon");
    const auto d = diagnose_plan_program(*program, std::nullopt);
    check(d.has_value(), "program decodes");
    for (std::size_t i = 0; i < d->instructions.size(); ++i) {
      const auto& instruction = d->instructions[i];
      check(!std::holds_alternative<Op::Unknown>(instruction.operation.value),
            "program holds an unknown word");
      check(!std::holds_alternative<Op::Return>(instruction.operation.value) ||
                i + 1 == d->instructions.size(),
            "return before the end");
      if (const auto* send = std::get_if<Op::Send>(&instruction.operation.value)) {
        check(send->encoding != SendEncoding::PicPair || instruction.word_offset % 2 == 0,
              "SENDPICP on an odd word");
        sends[tile].emplace_back(instruction.start_cycle, instruction.end_cycle);
      }
    }
  }
  // Every placed payload is sent, cycle for cycle, by the source's send instructions.
  for (const Placed& p : placed) {
    std::uint32_t cursor = p.payload_start;
    for (const auto& [start, end] : sends[p.source]) {
      if (start <= cursor && cursor < end) {
        cursor = end;
      }
    }
    check(cursor >= p.payload_end, "a payload cycle is not covered by a send");
  }
}

// Compiles `transfers` (every one plannable on `topology`) in `order`: the phase must compile,
// its programs check out against its placements and it must replay clean, the data each item
// carries included. Only transfers that order each other's data in a cycle may leave one of
// them no time: then the compile fails naming the ordering, and nothing is returned.
std::optional<CompiledPhase> compile_checked(const Topology& topology,
                                             const std::vector<Transfer>& transfers,
                                             CompileOrder order) {
  CompileOptions options;
  options.order = order;
  auto compiled = compile_phase(topology, transfers, options);
  if (!compiled &&
      compiled.error().error == ExchangeError::Schedule("data ordering cannot be met")) {
    check(compiled.error().conflict.has_value(), "an ordering error without its conflict");
    FUZZ_REACHED("data ordering cannot be met");
    return std::nullopt;
  }
  if (!compiled) {
    check(false, std::string(to_string(order)) + " compile fails: " + to_string(compiled.error()));
  }
  check(
      compiled->placements.size() == transfers.size() && compiled->order.size() == transfers.size(),
      "one placement per transfer");
  check(compiled->horizon == compiled->programs.event_cycles, "compiled horizon");
  check(compiled->lower_bound <= compiled->horizon, "horizon below the lower bound");
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferPlacement& p = compiled->placements[i];
    check(p.offset >= transfers[i].not_before, "placed before not_before");
    placed.push_back({transfers[i].source, p.timing.payload_start, p.timing.payload_end});
  }
  check_programs(compiled->programs, placed, static_cast<std::uint16_t>(topology.tile_count()));
  const auto report = replay_phase(topology, transfers, compiled->programs.programs);
  check(report.has_value(), std::string(to_string(order)) + " phase: replay rejects it");
  check(report->clean(), report->clean() ? std::string()
                                         : std::string(to_string(order)) +
                                               " phase: " + describe(report->anomalies.front()));
  return std::move(*compiled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Operands in(data, size);
  // The whole board now and then; mostly its first 48 tiles, which keeps copies of the builder
  // cheap enough for thousands of executions a second.
  const std::uint16_t tile_count = in.pick(8) == 0 ? KELVO_TILE_COUNT : 48;
  const auto& board = kelvo().logical_to_physical();
  const Topology topology(std::vector<std::uint16_t>(board.begin(), board.begin() + tile_count));
  PhaseProgramBuilder builder(tile_count);
  std::vector<Placed> placed;
  std::vector<Transfer> transfers;   // as the replay judges them
  std::vector<Transfer> compilable;  // every planned transfer within the board, for the compiler
  std::vector<std::uint16_t> stray;  // tiles reserved by no transfer the replay knows
  for (int n = 0; n < 8 && in.more(); ++n) {
    const Planned p = random_transfer(in, tile_count);
    if (!p.plan) {
      continue;
    }
    const Transfer& t = p.transfer;
    if (plan_transfer(topology, t)) {
      compilable.push_back(t);
      Transfer& c = compilable.back();
      c.not_before = in.pick(4) == 0 ? t.not_before : 0;
      // Now and then the source is a buffer an earlier transfer receives into on that tile,
      // read as it was at the phase's start or forwarded with `after`.
      if (in.pick(3) == 0) {
        for (std::size_t k = 0; k + 1 < compilable.size(); ++k) {
          const Transfer& w = compilable[k];
          for (std::size_t r = 0; r < w.receivers.size(); ++r) {
            const std::uint32_t unit = c.kind == TransferKind::Paired ? 8 : 4;
            if (w.receivers[r] == c.source && w.receiver_addresses[r] % unit == 0) {
              c.source_address = w.receiver_addresses[r];
              if (in.pick(2) == 0) {
                c.after.push_back(k);
              }
              FUZZ_REACHED("source overlaps a receive buffer");
              break;
            }
          }
          if (!c.after.empty()) {
            break;
          }
        }
      }
    }
    if (in.pick(4) == 0) {
      // A placement at an arbitrary offset: either it succeeds or nothing changes.
      const PhaseProgramBuilder before = builder;
      const auto appended = builder.append_transfer_at(t.source, p.reserved, t.receivers, *p.plan,
                                                       in.pick(400), t.words);
      if (appended) {
        placed.push_back({t.source, appended->payload_start, appended->payload_end});
        transfers.push_back(t);
        stray.insert(stray.end(), p.reserved.begin(), p.reserved.end());
        FUZZ_REACHED("append at an arbitrary offset");
      } else {
        check(builder == before, "a failed append changed the builder");
        FUZZ_REACHED("failed append");
      }
      continue;
    }
    const auto offset = builder.earliest_transfer_offset(t.source, p.reserved, t.receivers, *p.plan,
                                                         t.words, t.not_before);
    if (!offset) {
      // Only a tile outside the board: the plans are valid and the search has no other exit.
      check(
          offset.error().kind() == ExchangeError::Kind::Tile && offset.error().tile() >= tile_count,
          "earliest offset fails: " + to_string(offset.error()));
      FUZZ_REACHED("earliest offset rejected");
      continue;
    }
    check(*offset >= t.not_before, "earliest offset below the request");
    const auto timing =
        builder.transfer_timing_at(t.source, t.receivers, *p.plan, *offset, t.words);
    const PhaseProgramBuilder before = builder;
    const auto appended =
        builder.append_transfer_at(t.source, p.reserved, t.receivers, *p.plan, *offset, t.words);
    if (!appended) {
      // Only a reserved tile that repeats another tile may still fail here.
      check(appended.error() == ExchangeError::DuplicateTile() && builder == before,
            "append at the earliest offset fails");
      FUZZ_REACHED("append rejected: duplicate reserved tile");
      continue;
    }
    check(timing && *timing == *appended, "append timing differs from transfer_timing_at");
    placed.push_back({t.source, appended->payload_start, appended->payload_end});
    transfers.push_back(t);
    stray.insert(stray.end(), p.reserved.begin(), p.reserved.end());
    FUZZ_REACHED("append at the earliest offset");
  }
  const auto phase = std::move(builder).finish();
  if (!phase) {
    check(false, "finish fails after successful appends: " + to_string(phase.error()));
  }
  check_programs(*phase, placed, tile_count);
  // Every item of every placed transfer lands where it must, and nothing else is written. Two
  // receive buffers that overlap on a tile (a phase the tool refuses) leave the replay unable to
  // tell whose item it sees, so such phases are not judged.
  if (check_transfer_buffers(transfers)) {
    FUZZ_REACHED("overlapping buffers: replay skipped");
    return 0;
  }
  auto report = replay_phase(topology, transfers, phase->programs);
  check(report.has_value(), "replay rejects the phase");
  // A tile reserved beyond what the transfers say gets a program the replay cannot account for.
  std::erase_if(report->anomalies, [&](const ReplayAnomaly& a) {
    return a.kind == ReplayAnomalyKind::UntouchedTile && std::ranges::count(stray, a.tile) > 0;
  });
  if (!report->clean()) {
    // The phase, for a reproducer: each transfer as the replay judged it and its payload.
    std::string text = describe(report->anomalies.front());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      text += "\n  " + to_string(transfers[i]) + " payload " +
              std::to_string(placed[i].payload_start) + ".." +
              std::to_string(placed[i].payload_end);
    }
    check(false, text);
  }
  FUZZ_REACHED("finished phase");
  // The compiler, in both orders, on the transfers that lie within the board.
  if (!compilable.empty() && !check_transfer_buffers(compilable)) {
    const auto given = compile_checked(topology, compilable, CompileOrder::Given);
    const auto optimized = compile_checked(topology, compilable, CompileOrder::Optimized);
    if (given && optimized) {
      check(optimized->horizon <= given->horizon,
            "the optimized phase is longer than the given one");
      FUZZ_REACHED("compiled phase");
    }
  }
  return 0;
}
