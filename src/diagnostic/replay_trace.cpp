// Reading a tile program into the sends and control changes the fabric replay works on.
#include "diagnostic/replay_trace.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "vantor/exchange/diagnostic.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange::replay_detail {

namespace {

// The XPIC value of a control (paired flag above the mux value) and the PIC selector bit.
constexpr std::uint32_t PIC_FORMAT_SELECTOR = 1u << 18;
// The 18 bits below the selector bit, so the selector never leaks into a recorded pointer or
// format value.
constexpr std::uint32_t PIC_VALUE_MASK = (1u << 18) - 1;
// Send controls with this bit move 8-byte items.
constexpr auto PAIRED_CONTROL = static_cast<std::uint8_t>(layout::send_control::wide_items.mask());

// Where the next continuing send of a tile starts: after its previous send.
struct SendCursor {
  std::uint64_t next_address = 0;
  // Kept because a Pic send takes its control from the send before it.
  std::uint8_t control = 0;
};

// Builds one tile's trace from operations fed in program order. The cursor links each continuing
// send to the one before, so skipping or reordering calls would shift later addresses. finish
// moves the trace out and must come last.
class Tracer {
 public:
  Tracer(std::uint16_t tile, std::vector<ReplayAnomaly>& anomalies)
      : tile_(tile), anomalies_(anomalies) {}

  // Appends without sorting, so the lists stay in cycle order only if calls arrive with
  // non-decreasing effect cycles.
  void control(const IncomingControl& c, std::int64_t effect) {
    if (c.stream == IncomingControlStream::Xpic) {
      trace_.mux.push_back({effect, c.value});
    } else if ((c.value & PIC_FORMAT_SELECTOR) != 0) {
      trace_.format.push_back({effect, c.value & PIC_VALUE_MASK});
    } else {
      // The pointer field counts 4-byte words while the trace holds byte addresses: 0x14000
      // becomes 0x50000.
      trace_.pointer.push_back({effect, (c.value & PIC_VALUE_MASK) * 4});
    }
  }

  void send(const PlanOperation::Send& s, std::int64_t cycle) {
    // Controls are recorded before any early return below, so they count even when the send moves
    // nothing or cannot be placed.
    for (const IncomingControl& c : s.controls) {
      control(c, cycle + 1);
    }
    std::uint8_t control_value = s.send_control.value_or(0);
    std::uint64_t address = 0;
    switch (s.encoding) {
      case SendEncoding::Explicit:
      case SendEncoding::PicPair:
        if (s.encoding == SendEncoding::PicPair && control_value == 0) {
          // The cursor stays as it was, so a later continuing send still follows the last send
          // that moved data.
          return;  // carries controls only
        }
        address = std::uint64_t{s.raw_operand} * unit(control_value);
        break;
      case SendEncoding::Offset:
      case SendEncoding::Pic:
        // A continuing send needs an earlier placed send to start from; without one it has no
        // address.
        if (!cursor_) {
          unplaceable(cycle, s.words);
          return;
        }
        if (s.encoding == SendEncoding::Pic) {
          control_value = cursor_->control;
          address = cursor_->next_address;
        } else {
          // The operand is scaled by this send's own unit, not the previous one's: from 0x100,
          // operand 3 gives 0x10c for 4-byte items and 0x118 for 8-byte items.
          address = cursor_->next_address + std::uint64_t{s.raw_operand} * unit(control_value);
        }
        break;
    }
    const std::uint8_t bytes = unit(control_value);
    trace_.paired_sends = trace_.paired_sends || (control_value & PAIRED_CONTROL) != 0;
    cursor_ = SendCursor{address + std::uint64_t{s.words} * bytes, control_value};
    if (!trace_.sends.empty()) {
      SendRun& last = trace_.sends.back();
      // Extends the run only if there is no gap in time or address: 4 items of 4 bytes from cycle
      // 10 at 0x100 are continued by a send at cycle 14 from 0x110 with the same control.
      if (last.control == control_value && last.cycle + last.items == cycle &&
          last.address + std::uint64_t{last.items} * last.unit == address) {
        last.items += s.words;
        return;
      }
    }
    trace_.sends.push_back({.cycle = cycle,
                            .address = address,
                            .items = s.words,
                            .control = control_value,
                            .unit = bytes});
  }

  void unplaceable(std::int64_t cycle, std::uint32_t items) {
    anomalies_.push_back(
        {.kind = ReplayAnomalyKind::UnplaceableWord,
         .tile = tile_,
         .transfer = std::nullopt,
         .first_item = 0,
         .item_count = items,
         .cycle = static_cast<std::uint32_t>(std::clamp<std::int64_t>(cycle, 0, UINT32_MAX)),
         .expected_address = std::nullopt,
         .actual_address = std::nullopt});
  }

  TileTrace finish(std::int64_t horizon, bool returns) {
    trace_.horizon = horizon;
    trace_.returns = returns;
    return std::move(trace_);
  }

 private:
  static std::uint8_t unit(std::uint8_t control) { return (control & PAIRED_CONTROL) != 0 ? 8 : 4; }

  std::uint16_t tile_;
  std::vector<ReplayAnomaly>& anomalies_;
  TileTrace trace_;
  std::optional<SendCursor> cursor_;
};

}  // namespace

TileTrace trace_program(std::uint16_t tile, std::span<const std::uint32_t> words,
                        std::vector<ReplayAnomaly>& anomalies) {
  Tracer tracer(tile, anomalies);
  std::int64_t cycle = 0;
  std::size_t offset = 0;
  bool returns = false;
  while (offset < words.size()) {
    auto decoded = decode_operation(words, offset);
    if (!decoded) {
      // Without a decoded operation there is no width to step over, so the walk ends here.
      tracer.unplaceable(cycle, 0);  // a SENDPICP without its payload word
      break;
    }
    const PlanOperation& op = decoded->operation;
    if (const auto* c = std::get_if<IncomingControl>(&op.value)) {
      tracer.control(*c, cycle + decoded->advance);
    } else if (const auto* s = std::get_if<PlanOperation::Send>(&op.value)) {
      tracer.send(*s, cycle);
    } else if (std::holds_alternative<PlanOperation::Unknown>(op.value)) {
      tracer.unplaceable(cycle, 0);
    } else if (std::holds_alternative<PlanOperation::Return>(op.value)) {
      // True only if nothing follows the return. The break skips the advance below, which leaves
      // the horizon at the return's own cycle.
      returns = offset + decoded->width == words.size();
      break;
    }
    cycle += decoded->advance;
    offset += decoded->width;
  }
  return tracer.finish(cycle, returns);
}

std::ptrdiff_t change_in_force(std::span<const ControlChange> changes, std::int64_t cycle) {
  // Needs changes sorted by cycle. With cycles 5, 9, 9, a query for 9 gives index 2, the later of
  // the equals, and a query for 4 gives -1.
  auto after = std::upper_bound(
      changes.begin(), changes.end(), cycle,
      [](std::int64_t c, const ControlChange& change) { return c < change.cycle; });
  return (after - changes.begin()) - 1;
}

}  // namespace vantor::exchange::replay_detail
