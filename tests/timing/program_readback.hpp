// Test helper: reads the receive controls and sends back out of an emitted program, using only
// instruction_advance and the word layout, independently of the emitter's own bookkeeping.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange::testing {

// A control as the hardware sees it: the cycle it takes effect, PIC or XPIC, and its value
// (XPIC: paired flag and 13-bit mux value; PIC: selector and 18-bit value).
struct ReadControl {
  std::uint32_t cycles = 0;
  bool pic = false;
  std::uint32_t control = 0;
  friend bool operator==(const ReadControl&, const ReadControl&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ReadControl& c) {
    return out << "(" << c.cycles << (c.pic ? ", PIC, 0x" : ", XPIC, 0x") << std::hex << c.control
               << std::dec << ")";
  }
};

// What a program does, walked word by word.
struct Readback {
  std::vector<ReadControl> controls;  // in program order
  std::uint32_t total_cycles = 0;
  std::vector<std::size_t> pair_indices;  // word index of every SENDPICP first word
  std::uint32_t sends = 0;                // SEND words
  std::uint32_t send_controls = 0;        // SENDPIC and SENDPICP instructions
  std::uint32_t delay_pic_words = 0;
  std::uint32_t delay_xpic_words = 0;
  std::uint32_t neutral_teardowns = 0;  // DELAY XPIC words selecting the neutral mux
  // Payload words of sends issued within [payload_start, payload_end).
  std::uint32_t payload_words_in(std::uint32_t start, std::uint32_t end) const {
    std::uint32_t total = 0;
    for (const auto& [issue, words] : send_issues) {
      if (issue >= start && issue < end) {
        total += words;
      }
    }
    return total;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> send_issues;  // (issue cycle, words)
};

inline ReadControl expected_control(const ReceiveEvent& e) {
  if (is_pic(e.kind)) {
    return {e.cycles, true, layout::delay_pic::control.get(e.instruction)};
  }
  return {e.cycles, false, layout::delay_xpic::control.get(e.instruction)};
}

inline std::vector<ReadControl> expected_controls(std::span<const ReceiveEvent> events) {
  std::vector<ReadControl> out;
  for (const ReceiveEvent& e : events) {
    out.push_back(expected_control(e));
  }
  return out;
}

inline Readback read_back(std::span<const std::uint32_t> words) {
  namespace lay = layout;
  Readback r;
  std::uint32_t cycles = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t w = words[i];
    const std::uint32_t advance = instruction_advance(w);
    if (lay::delay_pic::form.is(w)) {
      r.controls.push_back({cycles + advance, true, lay::delay_pic::control.get(w)});
      ++r.delay_pic_words;
    } else if (lay::delay_xpic::form.is(w)) {
      r.controls.push_back({cycles + advance, false, lay::delay_xpic::control.get(w)});
      ++r.delay_xpic_words;
      if (lay::delay_xpic::value.get(w) == TILE_MUX_EXCHANGE) {
        ++r.neutral_teardowns;
      }
    } else if (is_send_control_pair(w)) {
      const std::uint32_t payload = words[i + 1];
      const std::uint32_t xpic = lay::send_pic_pair::payload_xpic.get(payload);
      r.controls.push_back({cycles + 1, false, xpic});
      r.controls.push_back({cycles + 1, true,
                            (lay::send_pic_pair::pic_selector.get(w) << 18) |
                                lay::send_pic_pair::payload_pic.get(payload)});
      r.pair_indices.push_back(i);
      ++r.send_controls;
      r.send_issues.emplace_back(cycles, advance);
      ++i;
    } else if (is_send_control(w)) {
      const std::uint32_t selector = lay::send_pic::selector.get(w);
      const std::uint32_t operand = lay::send_pic::operand.get(w);
      if (selector >= 2) {
        r.controls.push_back({cycles + 1, true, ((selector - 2) << 18) | operand});
      } else {
        r.controls.push_back({cycles + 1, false, (selector << 13) | operand});
      }
      ++r.send_controls;
      r.send_issues.emplace_back(cycles, advance);
    } else if (is_payload_send(w)) {
      if (lay::send::form.is(w)) {
        ++r.sends;
      }
      r.send_issues.emplace_back(cycles, advance);
    }
    cycles += advance;
  }
  r.total_cycles = cycles;
  return r;
}

}  // namespace vantor::exchange::testing
