// Fuzzes the decoder on arbitrary words: the diagnosis must agree with the timing model and a
// plain walk of the words, and fail only with its documented errors.
//
// Input: a flags byte (bit 0: a 4-byte base address follows; bits 1..3 = 101: the words are
// repeated up to 8200 words, enough for a timeline of maximal DELAYs to overflow), then words.
// The repeated length is fixed so that the fuzzer does not chase loop counts of long inputs.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/words.hpp"

namespace {

using namespace vantor::exchange;
using fuzz::check;

constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();

struct Input {
  std::optional<std::uint32_t> base;
  std::vector<std::uint32_t> words;
};

Input read_input(std::span<const std::uint8_t> bytes) {
  Input input;
  if (bytes.empty()) {
    return input;
  }
  const std::uint8_t flags = bytes[0];
  bytes = bytes.subspan(1);
  if ((flags & 1) != 0 && bytes.size() >= 4) {
    input.base = fuzz::words_of(bytes.first(4))[0];
    bytes = bytes.subspan(4);
  }
  // 8193 DELAY words of 524288 cycles overflow 32 bits.
  const std::size_t repeat = (flags & 0x0e) == 0x0a ? 8200 : 0;
  input.words = fuzz::words_of(bytes);
  if (repeat > input.words.size() && !input.words.empty()) {
    const std::size_t body = input.words.size();
    input.words.resize(repeat);
    for (std::size_t i = body; i < repeat; ++i) {
      input.words[i] = input.words[i - body];
    }
  }
  return input;
}

// The instruction starts that a walk by widths visits, and the error the diagnosis must meet.
struct Walk {
  std::vector<std::size_t> starts;
  std::optional<std::string_view> error;
  std::uint64_t all_cycles = 0;  // advances of every visited instruction, without stopping
};

Walk walk(const Input& input) {
  Walk w;
  std::uint64_t cycle = 0;
  const std::size_t n = input.words.size();
  for (std::size_t offset = 0; offset < n;) {
    const std::uint32_t word = input.words[offset];
    const std::size_t width = is_send_control_pair(word) ? 2 : 1;
    w.all_cycles += instruction_advance(word);
    if (!w.error) {
      cycle += instruction_advance(word);
      if (width == 2 && offset + 1 >= n) {
        w.error = "truncated SENDPICP payload";
      } else if (cycle > max32) {
        w.error = "diagnostic event horizon overflow";
      } else if (input.base && *input.base + std::uint64_t{offset} * 4 > max32) {
        w.error = "diagnostic row address overflow";
      } else {
        w.starts.push_back(offset);
      }
    }
    offset += width;
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = read_input(std::span(data, size));
  const Walk expected = walk(input);

  // plan_event_cycles steps over SENDPICP payloads exactly like the decoder.
  const Result<std::uint32_t> cycles = plan_event_cycles(input.words);
  if (expected.all_cycles > max32) {
    check(!cycles && cycles.error() == ExchangeError::Schedule("plan event horizon overflow"),
          "plan_event_cycles overflow");
  } else {
    check(cycles && *cycles == expected.all_cycles, "plan_event_cycles differs from the walk");
  }

  const Result<PlanProgramDiagnostic> diagnosis = diagnose_plan_program(input.words, input.base);
  if (expected.error) {
    check(!diagnosis && diagnosis.error() == ExchangeError::Schedule(*expected.error),
          "diagnosis does not fail with the first broken rule");
    if (*expected.error == "truncated SENDPICP payload") {
      FUZZ_REACHED("truncated SENDPICP payload");
    } else if (*expected.error == "diagnostic event horizon overflow") {
      FUZZ_REACHED("diagnostic event horizon overflow");
    } else {
      FUZZ_REACHED("diagnostic row address overflow");
    }
    return 0;
  }
  check(diagnosis.has_value(), "diagnosis fails on a valid program");
  const PlanProgramDiagnostic& d = *diagnosis;
  check(d.row_words == input.words.size(), "row_words");
  check(d.instructions.size() == expected.starts.size(), "instruction count");
  check(d.event_cycles == expected.all_cycles && cycles && d.event_cycles == *cycles,
        "event_cycles differs from plan_event_cycles");

  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < d.instructions.size(); ++i) {
    const DecodedPlanInstruction& instruction = d.instructions[i];
    if (i >= 256 && i + 1 < d.instructions.size()) {
      // Long inputs are repetitions: their head and their last instruction suffice.
      cycle = instruction.end_cycle;
      check(instruction.start_cycle == d.instructions[i - 1].end_cycle, "contiguous timeline");
      continue;
    }
    const std::size_t offset = expected.starts[i];
    const std::uint32_t word = input.words[offset];
    const std::size_t next =
        i + 1 < d.instructions.size() ? expected.starts[i + 1] : input.words.size();
    const std::size_t width = next - offset;
    check(instruction.word_offset == offset, "word_offset");
    check(width == 1 || width == 2, "width is 1 or 2");
    check((width == 2) == is_send_control_pair(word), "only a SENDPICP is two words");
    check(instruction.start_cycle == cycle, "instructions are contiguous on the timeline");
    check(instruction.end_cycle - instruction.start_cycle == instruction_advance(word),
          "advance differs from instruction_advance");
    cycle = instruction.end_cycle;
    check(instruction.address ==
              (input.base ? std::optional(static_cast<std::uint32_t>(*input.base + 4 * offset))
                          : std::nullopt),
          "address");
    const Result<DecodedOperation> one = decode_operation(input.words, offset);
    check(one && one->operation == instruction.operation && one->width == width &&
              one->advance == instruction_advance(word),
          "decode_operation differs from the diagnosis");
    if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
      check(send->words == instruction_advance(word), "send words");
      check(send->encoding == SendEncoding::PicPair ? send->controls.size() == 2
            : send->encoding == SendEncoding::Pic   ? send->controls.size() == 1
                                                    : send->controls.empty(),
            "send controls");
    }
  }
  check(cycle == d.event_cycles, "the last instruction ends at event_cycles");
  FUZZ_REACHED("diagnosed");
  if (input.words.size() <= 64) {
    check(!to_string(d).empty(), "debug form");
  }
  return 0;
}
