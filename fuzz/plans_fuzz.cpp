// Fuzzes the three plan builders on the kelvo board: every plan's rows analyse to the timing
// their route dictates, every error is the documented one in the documented order, and
// patching and offsetting a row either shift its timing exactly or leave it unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace {

using namespace vantor::exchange;
namespace lay = layout;
using fuzz::check;

// The function-local static builds the board on the first call and later calls return the same
// object, so successive fuzz inputs do not pay for building it again.
const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

// A quarter of the draws come from a fixed list; its 1472, one above the top of the plain range,
// is there to drive the out-of-range paths.
std::uint16_t random_tile(fuzz::Operands& in) {
  return in.pick(4) == 0
             ? in.one_of<std::uint16_t>({0, 1, 2, 3, 46, 47, 736, 780, 1286, 1471, 1472})
             : in.in_range<std::uint16_t>(0, 1471);
}

// A third of the draws are edge counts: 51 to 53 straddle the branches in check_ordinary_receiver,
// and 63 to 65 the minimum of 64 words in paired(). The rest split between counts up to 130 and
// the wide range, so that short transfers stay frequent.
std::uint32_t random_count(fuzz::Operands& in) {
  return in.pick(3) == 0 ? in.one_of<std::uint32_t>(
                               {0, 1, 51, 52, 53, 63, 64, 65, 95, 96, 97, 4095, 4148, 4149})
                         : in.in_range<std::uint32_t>(1, in.flag() ? 130 : 4148);
}

// Checks an error against the one expected, or success when none is expected.
template <class T>
bool outcome(const Result<T>& result, const std::optional<ExchangeError>& expected,
             std::string_view what) {
  // An expected error must match in value, operands included, not just in being an error. Callers
  // stop on false, because there is then no plan to inspect.
  if (expected) {
    check(!result && result.error() == *expected, what);
    return false;
  }
  check(result.has_value(), what);
  return true;
}

// An ordinary receiver row against its route: mux selects the source at receive_cycle + 1.
void check_ordinary_receiver(const Row& row, std::int64_t receive_cycle, std::uint32_t count,
                             std::uint32_t receiver, std::uint32_t source,
                             std::uint32_t pointer_address) {
  const auto t = receive_row_timing(row, 0);
  check(t.has_value(), "a receiver row does not analyse");
  // The cast relies on a cycle that is not negative. point_to_point passes 112, and multicast
  // delays its start until the earliest receiver's cycle is at least 0.
  const std::uint64_t rc = static_cast<std::uint64_t>(receive_cycle);
  // Two extra cycles for each full 64 in the receiver's physical number: receiver 130 gives 130 >>
  // 6 = 2, so phase is 4. Callers must pass the physical number, not the logical one.
  const std::uint32_t phase = (receiver >> 6) * 2;
  // With rc = 112 and phase = 4, a count of 51 tears down at 164, 52 at 169 and 53 at 170. Up to
  // 51 words the teardown comes before the pointer and does not depend on phase.
  const std::uint64_t neutral = count <= 51   ? rc + 1 + count
                                : count == 52 ? rc + 53 + phase
                                              : rc + 1 + count + phase;
  // At 52 words the teardown takes cycle rc + 53 + phase, which is where the pointer otherwise
  // sits, so the pointer moves one cycle earlier: with rc = 112 and phase = 4 it is at 168 and the
  // teardown at 169.
  const std::uint64_t pointer = count == 52 ? rc + 52 + phase : rc + 53 + phase;
  check(t->mode == ReceiveMode::Ordinary && t->source_cycles == rc + 1, "source cycle");
  check(t->neutral_cycles == neutral && t->pointer_cycles == pointer, "teardown and pointer");
  check(t->horizon_cycles == rc + count + phase + 58, "receiver horizon");
  check(t->pointer_address == pointer_address && !t->format_start_cycles, "pointer address");
  // The timing says when the mux switches but not to which tile, so the selected source is read
  // from the instruction word itself.
  for (const ReceiveEvent& e : t->events) {
    if (e.kind == ReceiveEventKind::OrdinarySource) {
      check(lay::delay_xpic::value.get(e.instruction) == source, "the mux selects the sender");
    }
  }
}

// The horizon has a floor of 6 cycles: a one-word send from cycle 0 ends at 1 but still has
// horizon 6.
void check_sender(const Row& row, std::uint32_t start, std::uint32_t count) {
  const auto t = sender_row_timing(row, 0);
  check(t && t->start_cycles == start && t->end_cycles == start + count &&
            t->horizon_cycles == std::max(start + count, 6u),
        "sender row timing");
}

// Sends of a row carry `control` in bits 0..2.
void check_send_controls(const Row& row, std::uint32_t control) {
  for (std::uint32_t word : row) {
    if (is_payload_send(word)) {
      check(lay::send::control.get(word) == control, "send control of a payload word");
    }
  }
}

// Offsetting and patching a copy of `row`: exact shifts, or no change at all.
void edit_row(fuzz::Operands& in, const Row& row, bool sender) {
  // Edits go to a copy, so that `row` stays as the reference both for the expected shift and for
  // proving that a refused edit changed nothing.
  Row edited = row;
  const std::uint32_t cycles = in.one_of<std::uint32_t>({0, 1, 524288, 524289, 1572864, 2621441});
  const auto result = offset_plan(edited, cycles);
  const auto end = std::ranges::find(row, RETURN_INSTRUCTION) - row.begin();
  // Counts nine words to a row; those after the return are free, and each can absorb up to 524288
  // cycles. A return at index 6 leaves two, so the limit is 1048576: an offset of 524289 fits and
  // 1572864 must be refused.
  const std::uint64_t maximum = std::uint64_t{9 - static_cast<std::uint32_t>(end) - 1} * 524288;
  if (cycles > maximum) {
    check(!result &&
              result.error() ==
                  ExchangeError::PlanOffsetRange(cycles, static_cast<std::uint32_t>(maximum)) &&
              edited == row,
          "offset_plan beyond the free words");
  } else if (sender) {
    // The horizon must move by the full offset even where the floor of 6 applies: a one-word send
    // from cycle 0, offset by 1, has horizon 7, so the new value cannot be recomputed with
    // check_sender's formula.
    const auto before = sender_row_timing(row, 0);
    const auto after = sender_row_timing(edited, 0);
    check(result && after && after->start_cycles == before->start_cycles + cycles &&
              after->end_cycles == before->end_cycles + cycles &&
              after->horizon_cycles == before->horizon_cycles + cycles,
          "offset_plan shifts a sender row exactly");
  } else {
    // Analysing the untouched row from base cycle `cycles` gives the expected result, so the whole
    // timing can be compared at once instead of field by field.
    const auto before = receive_row_timing(row, cycles);
    const auto after = receive_row_timing(edited, 0);
    check(result && after && before && *after == *before,
          "offset_plan shifts a receiver row exactly");
  }
  // Starts again from the original row, so that the patch is judged on its own and not on top of
  // the offset.
  edited = row;
  // 0xffffc is the last aligned address below the limit, 0x100000 is the first one past it, and
  // 0x60006 fails on alignment alone.
  const std::uint32_t address =
      in.one_of<std::uint32_t>({0x50000, 0x60004, 0x60006, 0xffffc, 0x100000, 0x8f000});
  if (sender) {
    const auto patched = patch_sender_address(edited, address);
    if (address % 4 != 0 || address >= 0x100000) {
      check(!patched && patched.error() == ExchangeError::Address(address) && edited == row,
            "patch_sender_address rejects");
    } else {
      check(patched && sender_row_timing(edited, 0) == sender_row_timing(row, 0),
            "patch_sender_address");
      const auto first =
          std::ranges::find_if(edited, [](std::uint32_t w) { return lay::send::form.is(w); });
      // The field holds a word index, not a byte address: 0x60004 is stored as 0x18001.
      check(lay::send::base_word.get(*first) * 4 == address, "patched SEND address");
    }
  } else {
    const auto patched = patch_receiver_address(edited, address);
    if (address % 4 != 0 || address >= 0x100000) {
      check(!patched && patched.error() == ExchangeError::Address(address) && edited == row,
            "patch_receiver_address rejects");
    } else {
      auto before = receive_row_timing(row, 0);
      const auto after = receive_row_timing(edited, 0);
      check(patched && before && after && after->pointer_address == address,
            "patch_receiver_address");
      before->pointer_address = address;
      check(after->horizon_cycles == before->horizon_cycles &&
                after->pointer_cycles == before->pointer_cycles &&
                after->source_cycles == before->source_cycles,
            "patching moves no control");
    }
  }
}

// Predicts the error first, in the planner's order of precedence, then checks the rows. The count
// comes before the tiles, and equal tiles before their range, so 1472 sent to itself is a
// duplicate rather than a bad tile.
void point_to_point(fuzz::Operands& in) {
  const std::uint16_t s = random_tile(in), r = random_tile(in);
  const std::uint32_t count = random_count(in);
  const auto plan = kelvo().point_to_point(s, r, count);
  std::optional<ExchangeError> expected;
  if (count == 0 || count > MAX_TRANSFER_WORDS) {
    expected = ExchangeError::Count(count);
  } else if (s == r) {
    expected = ExchangeError::DuplicateTile();
  } else if (s >= KELVO_TILE_COUNT || r >= KELVO_TILE_COUNT) {
    // When both tiles are out of range, the error names the source.
    expected = ExchangeError::Tile(s >= KELVO_TILE_COUNT ? s : r);
  }
  if (!outcome(plan, expected, "point_to_point error")) {
    return;
  }
  // These lookups are dereferenced unchecked, which holds because a plan that passed outcome() has
  // both tiles on the board.
  const std::uint32_t ps = *kelvo().physical(s), pr = *kelvo().physical(r);
  const std::int32_t mux = time_to_mux(ps, pr);
  check(plan->receivers.size() == 1, "one receiver row");
  // The sender starts early enough for data to reach the receiver's mux at cycle 112 whatever the
  // distance: a mux time of 20 means a start at 92. That is why the receiver is checked against a
  // constant 112.
  check_sender(plan->sender, static_cast<std::uint32_t>(112 - mux), count);
  check_send_controls(plan->sender, direction(ps, pr));
  // The planned receiver row still needs the source's physical number, which this step supplies.
  // No address has been patched in, so the pointer is expected to be 0.
  const auto row = finalize_point_receiver(plan->receivers[0], static_cast<std::uint16_t>(ps));
  check(row.has_value(), "finalize_point_receiver");
  check_ordinary_receiver(*row, 112, count, pr, ps, 0);
  edit_row(in, plan->sender, true);
  edit_row(in, *row, false);
  FUZZ_REACHED("point-to-point plan");
}

void multicast(fuzz::Operands& in) {
  const std::uint16_t s = random_tile(in);
  std::vector<std::uint16_t> receivers(in.one_of<unsigned>({1, 2, 4, 0}) % 6);
  for (auto& r : receivers) {
    // Now and then the source is listed among its own receivers, to provoke the receiver-set
    // error.
    r = in.pick(8) == 0 ? s : random_tile(in);
  }
  const std::uint32_t count = random_count(in);
  const std::uint32_t offset = in.one_of<std::uint32_t>({0, 1, 4000, 4095, 0xffffffff});
  const auto plan = kelvo().multicast(s, receivers, count, offset);
  std::optional<ExchangeError> expected;
  // Seeding the set with the source makes a receiver equal to it count as a repeat, so one
  // insertion test covers both cases.
  std::set<std::uint16_t> seen{s};
  const bool bad_set = receivers.empty() || std::ranges::any_of(receivers, [&](auto r) {
                         return r >= KELVO_TILE_COUNT || !seen.insert(r).second;
                       });
  if (count == 0 || count > MAX_TRANSFER_WORDS) {
    expected = ExchangeError::Count(count);
  } else if (s >= KELVO_TILE_COUNT) {
    expected = ExchangeError::Tile(s);
  } else if (bad_set) {
    expected = ExchangeError::ReceiverSet();
  }
  std::int64_t start = 0;
  // Physical numbers are looked up only once the tiles and the set are known to be valid;
  // otherwise the dereferences below would have no value to read.
  if (!expected) {
    const std::uint32_t ps = *kelvo().physical(s);
    std::int32_t minimum = time_to_mux(ps, *kelvo().physical(receivers[0]));
    for (auto r : receivers) {
      minimum = std::min(minimum, time_to_mux(ps, *kelvo().physical(r)));
    }
    // The start is delayed so that no receive cycle is negative: a smallest mux time of -3 gives a
    // start of 3 before the offset is added. The sum is 64-bit because 5 + 0xffffffff would wrap
    // to 4 in 32 bits and look like a valid start.
    start = std::int64_t{std::max(-minimum, 0)} + offset;
    if (start > 4095) {
      expected = ExchangeError::Schedule("multicast start cycle");
    }
    // A start beyond 4095 takes precedence; this loop matters when the start fits but a distant
    // receiver's cycle does not.
    for (auto r : receivers) {
      if (!expected && start + time_to_mux(ps, *kelvo().physical(r)) > 4095) {
        expected = ExchangeError::Schedule("multicast receive cycle");
      }
    }
  }
  if (!outcome(plan, expected, "multicast error")) {
    return;
  }
  const std::uint32_t ps = *kelvo().physical(s);
  check(plan->receivers.size() == receivers.size(), "one row per receiver");
  check_sender(plan->sender, static_cast<std::uint32_t>(start), count);
  // A single receiver gets its own direction as the control; several share the value 3.
  check_send_controls(plan->sender,
                      receivers.size() == 1 ? direction(ps, *kelvo().physical(receivers[0])) : 3);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t pr = *kelvo().physical(receivers[i]);
    // Unlike point-to-point rows, these are checked as planned: they already select the source and
    // carry the pointer address 0x50000.
    check_ordinary_receiver(plan->receivers[i], start + time_to_mux(ps, pr), count, pr, ps,
                            0x50000);
  }
  edit_row(in, plan->sender, true);
  edit_row(in, plan->receivers[in.pick(static_cast<unsigned>(receivers.size()))], false);
  FUZZ_REACHED("multicast plan");
}

void paired(fuzz::Operands& in) {
  const std::uint16_t s = random_tile(in);
  std::vector<std::uint16_t> receivers;
  for (unsigned pairs = 1 + in.pick(3); pairs > 0; --pairs) {
    const std::uint16_t r = random_tile(in);
    receivers.insert(receivers.end(), {r, static_cast<std::uint16_t>(r ^ 1)});
  }
  // The three cases give an odd number of receivers, a set containing the source, and a repeated
  // pair.
  switch (in.pick(6)) {  // sometimes break the receiver set
    case 0:
      receivers.pop_back();
      break;
    case 1:
      receivers.push_back(static_cast<std::uint16_t>(s ^ 1));
      receivers.push_back(s);
      break;
    case 2:
      receivers.insert(receivers.end(), {receivers[0], receivers[1]});
      break;
    default:
      break;
  }
  const std::uint32_t count = random_count(in);
  const auto plan = kelvo().paired_multicast(s, receivers, count);
  std::optional<ExchangeError> expected;
  std::set<std::uint16_t> set(receivers.begin(), receivers.end());
  const bool repeated = set.size() != receivers.size() || set.contains(s);
  // The order differs from multicast: a repeated or odd set is reported before a source beyond the
  // board, so source 1472 in its own set gives the receiver-set error.
  if (count < 64 || count > MAX_TRANSFER_WORDS) {
    expected = ExchangeError::Count(count);
  } else if (receivers.empty() || receivers.size() % 2 != 0 || repeated) {
    expected = ExchangeError::ReceiverSet();
  } else if (s >= KELVO_TILE_COUNT) {
    expected = ExchangeError::Tile(s);
  } else if (std::ranges::any_of(receivers, [&](auto r) {
               // The range test must come first, as it keeps paired_logical from being
               // dereferenced for a tile beyond the board; the branch above has already ruled that
               // out for the source.
               return r >= KELVO_TILE_COUNT || set.contains(*kelvo().paired_logical(s)) ||
                      !set.contains(*kelvo().paired_logical(r));
             })) {
    expected = ExchangeError::ReceiverSet();
  }
  std::int32_t epoch_shift = 0, start = 0;
  if (!expected) {
    const std::uint32_t ps = *kelvo().physical(s);
    std::int32_t minimum_double = paired_time_to_mux(ps, *kelvo().physical(receivers[0]));
    std::int32_t minimum = time_to_mux(ps, *kelvo().physical(receivers[0]));
    for (auto r : receivers) {
      const std::uint32_t pr = *kelvo().physical(r);
      minimum_double = std::min(minimum_double, paired_time_to_mux(ps, pr));
      minimum = std::min(minimum, time_to_mux(ps, pr));
      const bool early = time_to_mux(ps, pr) < time_to_mux(ps, pr ^ 2);
      const std::uint32_t phase = (pr >> 6) * 2;
      // The early tile's teardown falls at source + count, its format start at source + 51 + phase
      // and its pointer two cycles later, so these counts would put two controls on one cycle. For
      // a physical number from 384 to 447 phase is 12, and a count of 65 meets the pointer.
      if (early && (count == 51 + phase || count == 53 + phase)) {
        expected = ExchangeError::Schedule("paired receive coincident controls");
      }
    }
    // Receivers and sender are shifted separately: the receivers so that the earliest paired mux
    // cycle is at least 1 (a minimum of -4 gives a shift of 5), the sender so that no ordinary mux
    // cycle is negative.
    epoch_shift = std::max(1 - minimum_double, 0);
    start = std::max(-minimum, 0);
  }
  if (!outcome(plan, expected, "paired_multicast error")) {
    return;
  }
  const std::uint32_t ps = *kelvo().physical(s);
  check_sender(plan->sender, static_cast<std::uint32_t>(start), count);
  // Bit 2 is set on top of the controls multicast uses: direction | 4 for one pair, and 3 | 4 = 7
  // for more.
  check_send_controls(plan->sender, receivers.size() == 2
                                        ? (direction(ps, *kelvo().physical(receivers[0])) | 4)
                                        : 7);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t pr = *kelvo().physical(receivers[i]);
    const auto t = receive_row_timing(plan->receivers[i], 0);
    check(t && t->mode == ReceiveMode::Paired64, "paired receiver row analyses as Paired64");
    const std::uint32_t source =
        static_cast<std::uint32_t>(paired_time_to_mux(ps, pr) + epoch_shift);
    // For source cycle 1, receiver 130 and 64 words, the format starts at 1 + 51 + 4 = 56, the
    // pointer is at 58, the format ends at 120 and the horizon is 127.
    const std::uint32_t format_start = source + 51 + (pr >> 6) * 2;
    // Early means that data reaches this tile before the one whose physical number differs in bit
    // 1; on a tie neither counts as early.
    const bool early = time_to_mux(ps, pr) < time_to_mux(ps, pr ^ 2);
    check(t->format_start_cycles == format_start && t->pointer_cycles == format_start + 2 &&
              t->format_end_cycles == format_start + count &&
              t->horizon_cycles == format_start + count + 7,
          "paired format, pointer and horizon");
    check(early ? t->source_cycles == source && t->neutral_cycles == source + count
                : !t->source_cycles && !t->neutral_cycles,
          "only the early tile switches the mux");
  }
  FUZZ_REACHED("paired plan");
}

}  // namespace

// One input runs a chain of cases until its operands are used up. The cases share nothing but the
// constant board, so a failure does not depend on the cases before it, except through the bytes
// they consumed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Operands in(data, size);
  while (in.more()) {
    switch (in.pick(3)) {
      case 0:
        point_to_point(in);
        break;
      case 1:
        multicast(in);
        break;
      default:
        paired(in);
        break;
    }
  }
  return 0;
}
