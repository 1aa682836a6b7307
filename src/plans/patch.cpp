// Address patching of plan rows and the normal form that compares rows without addresses.
#include <cstddef>

#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

namespace lay = layout;

namespace {

// SENDPIC selector whose operand is the incoming pointer.
constexpr std::uint32_t SEND_PIC_POINTER_SELECTOR =
    lay::send_pic::PIC_SELECTOR_BASE + lay::delay_pic::POINTER_SELECTOR;

bool is_send(std::uint32_t word) {
  return lay::send::form.is(word);
}

// A SENDPICP first word whose control sends payload (and so carries a source address).
bool is_addressed_pair(std::uint32_t word) {
  return lay::send_pic_pair::form.is(word) && lay::send_pic_pair::control.get(word) != 0;
}

// A SENDPICP first word whose payload word carries the incoming pointer (not a format value).
bool pair_carries_pointer(std::uint32_t word) {
  // Looks at the selector bits only, so callers must first know that the word has the SENDPICP
  // form.
  return lay::send_pic_pair::pic_selector.get(word) == lay::delay_pic::POINTER_SELECTOR;
}

bool is_pointer_delay_pic(std::uint32_t word) {
  return lay::delay_pic::form.is(word) &&
         lay::delay_pic::selector.get(word) == lay::delay_pic::POINTER_SELECTOR;
}

// The selector here is offset by PIC_SELECTOR_BASE, so it can't be compared with the plain
// DELAYPIC pointer selector.
bool is_pointer_send_pic(std::uint32_t word) {
  return lay::send_pic::form.is(word) &&
         lay::send_pic::selector.get(word) == SEND_PIC_POINTER_SELECTOR;
}

}  // namespace

// Patches the first word of SEND form and stops there; later words keep their contents. A row
// without one fails with the address error.
Result<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  for (std::uint32_t& word : row) {
    if (is_send(word)) {
      return patch_sender_instruction(word, byte_address);
    }
  }
  return fail(ExchangeError::Address(byte_address));
}

Result<void> patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address) {
  const bool send = is_send(instruction);
  if (!send && !is_addressed_pair(instruction)) {
    return fail(ExchangeError::Address(byte_address));
  }
  // The control must already be final here, because its wide bit sets the unit of the address: 8
  // bytes per item when set, otherwise 4. Byte address 4096 is stored as 512 or 1024, and 4100 is
  // valid only for 4-byte items, as 1025.
  const std::uint32_t control =
      send ? lay::send::control.get(instruction) : lay::send_pic_pair::control.get(instruction);
  const unsigned item_shift = lay::send_control::wide_items.get(control) != 0 ? 3 : 2;
  if (byte_address % (1u << item_shift) != 0) {
    return fail(ExchangeError::Address(byte_address));
  }
  const std::uint32_t item_address = byte_address >> item_shift;
  // Both forms keep the address in the same bits, which lets the single set() below serve a SEND
  // and a pair alike.
  static_assert(lay::send::base_word.lsb == lay::send_pic_pair::source_word.lsb &&
                lay::send::base_word.width == lay::send_pic_pair::source_word.width);
  if (!lay::send::base_word.fits(item_address)) {
    return fail(ExchangeError::Address(byte_address));
  }
  instruction = lay::send::base_word.set(instruction, item_address);
  return {};
}

// Stores the address in 4-byte words (4096 becomes 1024) in the first pointer found, and leaves
// any later pointers alone. Alignment and range are checked before the row is touched.
Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address % 4 != 0 || !lay::delay_pic::value.fits(byte_address / 4)) {
    return fail(ExchangeError::Address(byte_address));
  }
  const std::uint32_t word_address = byte_address / 4;
  std::size_t cursor = 0;
  while (cursor < row.size()) {
    const std::uint32_t word = row[cursor];
    if (lay::send_pic_pair::form.is(word)) {
      if (pair_carries_pointer(word)) {
        if (cursor + 1 >= row.size()) {
          return fail(ExchangeError::Schedule(ScheduleReason::TruncatedSendpicpPayload));
        }
        // The pointer sits in the payload word after the pair's first word, hence the bounds check
        // before it.
        row[cursor + 1] = lay::send_pic_pair::payload_pic.set(row[cursor + 1], word_address);
        return {};
      }
      // Steps over the payload word too, since its bits could otherwise be read as a pointer
      // instruction.
      cursor += 2;
    } else if (is_pointer_delay_pic(word)) {
      row[cursor] = lay::delay_pic::value.set(word, word_address);
      return {};
    } else {
      ++cursor;
    }
  }
  return fail(ExchangeError::Address(byte_address));
}

// Returns a copy with the address fields set to 0, so that rows differing only in those addresses
// compare equal. Delays, controls and format values stay and still tell rows apart.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> normal(words.begin(), words.end());
  std::size_t cursor = 0;
  while (cursor < normal.size()) {
    std::uint32_t& word = normal[cursor];
    if (lay::send_pic_pair::form.is(word)) {
      // The next word is this pair's payload word, whatever its own bits say.
      if (lay::send_pic_pair::control.get(word) != 0) {
        // A pair with control 0 carries no source address, so its field is kept as it is and still
        // counts in a comparison.
        word = lay::send_pic_pair::source_word.set(word, 0);
      }
      // A pair cut off at the end of the span is accepted here: the bounds test skips its absent
      // payload, and the step of two then ends the loop.
      if (pair_carries_pointer(word) && cursor + 1 < normal.size()) {
        normal[cursor + 1] = lay::send_pic_pair::payload_pic.set(normal[cursor + 1], 0);
      }
      cursor += 2;
      continue;
    }
    if (is_send(word)) {
      word = lay::send::base_word.set(word, 0);
    } else if (is_pointer_send_pic(word)) {
      word = lay::send_pic::operand.set(word, 0);
    } else if (is_pointer_delay_pic(word)) {
      word = lay::delay_pic::value.set(word, 0);
    }
    ++cursor;
  }
  return normal;
}

}  // namespace vantor::exchange
