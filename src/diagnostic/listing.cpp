// The mnemonic listing (syntax: docs/listing.md). Every number a user compares with memory maps
// or tile numbers is shown the way they are written elsewhere: addresses and words in hex,
// tiles, counts and cycles in decimal.
#include "vantor/exchange/listing.hpp"

#include <cstdio>
#include <variant>

#include "vantor/exchange/word_layout.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

using detail::hex_value;

namespace {

// Joins the lambdas' call operators in one object, so that std::visit picks one by the
// alternative's type. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string reg(std::uint32_t r) {
  return "m" + std::to_string(r);
}

// Words outside the exchange instruction set that host programs use; anything else is data.
std::string other_instruction_text(std::uint32_t word) {
  namespace l = layout;
  // The forms are tried in turn and the first match decides the text.
  if (l::setzi::form.is(word)) {
    return "setzi " + reg(l::setzi::reg.get(word)) + ", " +
           hex_value(l::setzi::immediate.get(word));
  }
  if (l::put::form.is(word)) {
    return "put " + hex_value(l::put::special.get(word)) + ", " + reg(l::put::reg.get(word));
  }
  if (l::br::form.is(word)) {
    return "br " + reg(l::br::reg.get(word));
  }
  // The immediate is shown as signed: 0xfffc prints as -4. The other immediates stay unsigned, in
  // hex for masks and in decimal for shift counts.
  if (l::add::form.is(word)) {
    return "add " + reg(l::add::destination.get(word)) + ", " + reg(l::add::source.get(word)) +
           ", " + std::to_string(static_cast<std::int16_t>(l::add::immediate.get(word)));
  }
  if (l::and_imm::form.is(word)) {
    return "and " + reg(l::and_imm::destination.get(word)) + ", " +
           reg(l::and_imm::source.get(word)) + ", " + hex_value(l::and_imm::immediate.get(word));
  }
  if (l::shl::form.is(word)) {
    return "shl " + reg(l::shl::destination.get(word)) + ", " + reg(l::shl::source.get(word)) +
           ", " + std::to_string(l::shl::immediate.get(word));
  }
  // Branch and call targets are stored as word indices and shown as byte addresses: target word
  // 0x100 prints as 0x400.
  if (l::brz::form.is(word)) {
    return "brz " + reg(l::brz::reg.get(word)) + ", " +
           hex_value(l::brz::target_word.get(word) * 4);
  }
  if (l::call::form.is(word)) {
    return "call " + reg(l::call::reg.get(word)) + ", " +
           hex_value(l::call::target_word.get(word) * 4);
  }
  // The offset is printed as stored, without scaling to bytes.
  if (l::ld32::form.is(word)) {
    return "ld32 " + reg(l::ld32::destination.get(word)) + ", " + reg(l::ld32::base.get(word)) +
           ", " + reg(l::ld32::delta.get(word)) + ", " + std::to_string(l::ld32::offset.get(word));
  }
  if (l::st32::form.is(word)) {
    return "st32 " + reg(l::st32::source.get(word)) + ", " + reg(l::st32::base.get(word)) + ", " +
           reg(l::st32::delta.get(word)) + ", " + std::to_string(l::st32::offset.get(word));
  }
  return ".word " + hex_value(word);
}

}  // namespace

// Serves both delays and sends, whose control values share one layout. Each form it returns has a
// space after the stream name, and listed_instruction relies on that to insert the cycle count.
std::string control_text(const IncomingControl& control) {
  if (control.stream == IncomingControlStream::Xpic) {
    const bool paired =
        layout::delay_xpic::selector.get(control.value) == layout::delay_xpic::PAIRED_SELECTOR;
    const std::uint32_t mux = layout::delay_xpic::value.get(control.value);
    // This mux value selects no sender, so it must be caught before the value is printed as a tile
    // number.
    if (mux == TILE_MUX_EXCHANGE) {
      return paired ? "xpic pneutral" : "xpic neutral";
    }
    return std::string(paired ? "xpic psrc " : "xpic src ") + std::to_string(mux);
  }
  const bool format =
      layout::delay_pic::selector.get(control.value) == layout::delay_pic::FORMAT_SELECTOR;
  const std::uint32_t value = layout::delay_pic::value.get(control.value);
  if (format) {
    return "pic fmt " + std::to_string(value);
  }
  // The pointer field counts 4-byte words: a value of 0x100 is shown as 0x400.
  return "pic ptr " + hex_value(value * 4);
}

// Gives the text without timing, since a PlanOperation does not hold its cycles;
// listed_instruction adds them for delays and timed controls.
std::string operation_text(const PlanOperation& operation) {
  return std::visit(
      Overloaded{
          [](const PlanOperation::Delay&) { return std::string("delay"); },
          [](const IncomingControl& c) {
            // "xpic src 32" becomes "delay.xpic src 32"; the cycles are added by the listing.
            return "delay." + control_text(c);
          },
          [](const PlanOperation::Send& s) {
            std::string text;
            // A SENDPIC word has no send control, so it counts as 0 here.
            const std::uint8_t control = s.send_control.value_or(0);
            // The source operand counts items, not bytes: 0x100 is address 0x800 when the control
            // marks 8-byte items and 0x400 otherwise.
            const std::uint32_t unit = layout::send_control::wide_items.get(control) != 0 ? 8 : 4;
            switch (s.encoding) {
              case SendEncoding::Explicit:
                text = "send " + std::to_string(s.words) + ", " + hex_value(s.raw_operand * unit) +
                       ", ctl " + std::to_string(control);
                break;
              case SendEncoding::Offset:
                // The operand is relative, so it is printed with a plus sign in its stored units
                // and is not turned into an address.
                text = "sendoff " + std::to_string(s.words) + ", +" +
                       std::to_string(s.raw_operand) + ", ctl " + std::to_string(control);
                break;
              case SendEncoding::Pic:
                // The operand is left out because the control in the braces below already shows
                // what it carries.
                text = "sendpic " + std::to_string(s.words);
                break;
              case SendEncoding::PicPair:
                text = "sendpicp " + std::to_string(s.words);
                // With a zero control, neither the source operand nor the control is printed.
                if (control != 0) {
                  text +=
                      ", " + hex_value(s.raw_operand * unit) + ", ctl " + std::to_string(control);
                }
                break;
            }
            // The first control opens the brace and later ones follow a comma, as in "sendpicp 4
            // {xpic src 32, pic fmt 1}". A send without controls gets no braces.
            for (std::size_t i = 0; i < s.controls.size(); ++i) {
              text += i == 0 ? " {" : ", ";
              text += control_text(s.controls[i]);
            }
            if (!s.controls.empty()) {
              text += "}";
            }
            return text;
          },
          [](const PlanOperation::Sync& s) { return "sync " + std::to_string(s.operand); },
          [](const PlanOperation::Return&) { return std::string("return"); },
          [](const PlanOperation::Unknown& u) { return other_instruction_text(u.word); },
      },
      operation.value);
}

// Adds what depends on the instruction's place in the program: the length of a delay and the cycle
// at which its controls take effect. That cycle stays empty for operations that carry no control.
ListedInstruction listed_instruction(const DecodedPlanInstruction& instruction) {
  ListedInstruction listed{operation_text(instruction.operation), std::nullopt};
  std::string& text = listed.text;
  // Cannot wrap for rows from diagnose_plan_program, where the end is never below the start.
  const std::uint32_t advance = instruction.end_cycle - instruction.start_cycle;
  // Timed controls take effect when their delay ends; controls on a send one cycle after it
  // issues.
  if (std::holds_alternative<PlanOperation::Delay>(instruction.operation.value)) {
    text += " " + std::to_string(advance);
  } else if (std::holds_alternative<IncomingControl>(instruction.operation.value)) {
    // "delay.xpic src 32" -> "delay.xpic 52, src 32"
    const auto space = text.find(' ');
    // The tail keeps its leading space, so "delay.xpic" + " " + "52" + "," + " src 32" needs no
    // further separator.
    text = text.substr(0, space) + " " + std::to_string(advance) + "," + text.substr(space);
  }
  if (std::holds_alternative<IncomingControl>(instruction.operation.value)) {
    // A timed control running from cycle 10 to 62 is reported at 62, while a send starting at 10
    // reports its controls at 11.
    listed.controls_cycle = instruction.end_cycle;
  } else if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value);
             send != nullptr && !send->controls.empty()) {
    listed.controls_cycle = instruction.start_cycle + 1;
  }
  return listed;
}

// The words should be those the diagnostic was made from, as rows find theirs by word_offset. A
// shorter span is tolerated: the rows past its end show dashes.
std::string listing(const PlanProgramDiagnostic& diagnostic, std::span<const std::uint32_t> words) {
  std::string out;
  // Holds only the fixed-width columns. The instruction text has no set length and goes straight
  // to the output, so it cannot be cut off here.
  char line[96];
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    const ListedInstruction listed = listed_instruction(instruction);
    const std::string& text = listed.text;
    std::string effect;
    if (listed.controls_cycle) {
      effect = "@" + std::to_string(*listed.controls_cycle);
    }
    // Without a base address the column is dropped from the row, and from the payload row below as
    // well.
    if (instruction.address) {
      std::snprintf(line, sizeof line, "%08x  ", *instruction.address);
      out += line;
    }
    std::snprintf(line, sizeof line, "%5u %7u  ", instruction.word_offset, instruction.start_cycle);
    out += line;
    if (instruction.word_offset < words.size()) {
      std::snprintf(line, sizeof line, "%08x  ", words[instruction.word_offset]);
    } else {
      std::snprintf(line, sizeof line, "--------  ");
    }
    out += line;
    out += text;
    if (!effect.empty()) {
      out += "  ; controls " + effect;
    }
    out += '\n';
    // The payload of a SENDPICP has no decoded instruction, so its row is added here; without it
    // the word offsets would show a gap.
    if (std::holds_alternative<PlanOperation::Send>(instruction.operation.value) &&
        std::get<PlanOperation::Send>(instruction.operation.value).encoding ==
            SendEncoding::PicPair &&
        std::size_t{instruction.word_offset} + 1 < words.size()) {
      if (instruction.address) {
        std::snprintf(line, sizeof line, "%08x  ", *instruction.address + 4);
        out += line;
      }
      // The empty string padded to seven places fills the cycle column, keeping the payload word
      // aligned with the words above.
      std::snprintf(line, sizeof line, "%5zu %7s  %08x    .payload\n",
                    std::size_t{instruction.word_offset} + 1, "",
                    words[std::size_t{instruction.word_offset} + 1]);
      out += line;
    }
  }
  return out;
}

}  // namespace vantor::exchange
