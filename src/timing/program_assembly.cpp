// Assembly of one tile's program from its scheduled messages and receive controls.
#include <algorithm>
#include <cassert>
#include <ostream>

#include "timing/event_groups.hpp"
#include "timing/sorted_program.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "words/checked.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace lay = layout;
using detail::checked_add;

namespace {

// Payload words per plain send: a SEND carries at most 64, a SENDOFF at most 4096.
constexpr std::uint32_t MAXIMUM_SEND_WORDS = lay::send::count_minus_one.max() + 1;
constexpr std::uint32_t MAXIMUM_SEND_OFF_WORDS = lay::send_off::count_minus_one.max() + 1;
// Pins the limits that the comment above states, so that a layout change stops the build.
static_assert(MAXIMUM_SEND_WORDS == 64 && MAXIMUM_SEND_OFF_WORDS == 4096);
// Payload words that a SENDPIC or SENDPICP carries at most.
constexpr std::uint32_t MAXIMUM_SEND_CONTROL_WORDS = lay::send_pic::count_minus_one.max() + 1;
// One constant serves both instructions in append_message_controls, which holds only while their
// count fields have the same range.
static_assert(MAXIMUM_SEND_CONTROL_WORDS == lay::send_pic_pair::count_minus_one.max() + 1);
static_assert(MAXIMUM_SEND_WORDS == 64);

// The message cursor while one message is emitted.
struct MessageCursor {
  // Serves as the template of the first SEND; resize_send puts the actual count into it.
  std::uint32_t initial_instruction;
  // Taken from the SEND's control field and repeated in each SENDOFF and SENDPICP, which would
  // otherwise lose it.
  std::uint32_t direction;
  // Together with `sent` it gives the source of a SENDPICP in the middle of a message.
  std::uint32_t initial_source;
  // `remaining` plus `sent` equals the payload size throughout the message.
  std::uint32_t remaining;
  std::uint32_t sent = 0;
  // Set once the initial SEND is out. Until then no control can be carried and no SENDOFF may be
  // used.
  bool started = false;

  // One payload word takes one cycle, so the clock and both counters move by the same amount.
  // `chunk` must not exceed `remaining`, or the subtraction wraps.
  void account(std::uint32_t& event_cycles, std::uint32_t chunk) {
    event_cycles += chunk;
    sent += chunk;
    remaining -= chunk;
  }
};

// Emits the control instruction of one group (a SENDPIC, or a SENDPICP for a pair) carrying
// `chunk` payload words.
Result<void> append_control_send(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                 MessageCursor& cursor, std::span<const ReceiveEvent> group,
                                 std::uint32_t chunk) {
  if (group.size() == 2) {
    // Only the pair form is given its source explicitly: with base word 1000 and 64 words sent, it
    // reads from 1064.
    const auto source = checked_add(cursor.initial_source, cursor.sent);
    if (!source) {
      return fail(ExchangeError::Schedule(ScheduleReason::SendpicpSourceOverflow));
    }
    // The count is stored minus one; the caller has already refused a chunk of zero.
    const auto pair = encode_send_control_pair(chunk - 1, *source, cursor.direction, group);
    if (!pair) {
      return fail(pair.error());
    }
    words.push_back((*pair)[0]);
    words.push_back((*pair)[1]);
  } else {
    const auto control = encode_send_control(chunk - 1, group.front());
    if (!control) {
      return fail(control.error());
    }
    words.push_back(*control);
  }
  // Follows the push, so a failed encoding leaves the cursor and the clock where they were.
  cursor.account(event_cycles, chunk);
  return {};
}

// Emits `controls` on the message, each group riding on a send that issues one cycle before
// the group's cycle.
Result<void> append_message_controls(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                     const ScheduledSenderRow& sender, MessageCursor& cursor,
                                     std::span<const ReceiveEvent> controls) {
  // Each round sends plain payload up to the group's issue cycle, then a control send that carries
  // payload towards the next group. Payload left after the last control is sent by
  // append_sender_message.
  std::size_t index = 0;
  while (index < controls.size()) {
    const auto group = detail::event_group(controls, index);
    if (group.size() > 2) {
      return fail(ExchangeError::Schedule(ScheduleReason::IncompatibleSimultaneousReceiveControls));
    }
    const std::size_t next = index + group.size();
    if (group.front().cycles == 0) {
      return fail(ExchangeError::Schedule(ScheduleReason::SendControlAtPhaseEntry));
    }
    // A control on the message's start cycle should already have been issued, so it fails the
    // order test below. This is one of the two cycles that the schedule's searches keep clear.
    const std::uint32_t control_start = group.front().cycles - 1;
    if (control_start < event_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::SendControlOrder));
    }
    const std::uint32_t distance = control_start - event_cycles;
    // At least one payload word must be left for the control send: with 10 words remaining, a
    // distance of 9 is accepted and 10 is refused.
    if (distance >= cursor.remaining) {
      return fail(ExchangeError::Schedule(ScheduleReason::SendControlBeyondPayload));
    }
    const bool pair = group.size() == 2;
    // Brings the clock to the issue cycle and, for a pair, the word index to an even value. A
    // distance of 0 fails here if the SEND is not out yet, which is the case for a control one
    // cycle after the start.
    const auto sent =
        emit_sender_words(words, event_cycles, cursor.initial_instruction, cursor.direction,
                          cursor.remaining, cursor.sent, cursor.started, distance,
                          pair ? std::optional<std::uint32_t>(0) : std::nullopt);
    if (!sent) {
      return sent;
    }
    // After the last group the control send may run up to the end of the message.
    std::uint32_t next_boundary = sender.end_cycles;
    bool next_is_pair = false;
    if (next < controls.size()) {
      // The boundary is the next group's issue cycle, one before its event cycle. Cycle 0 is kept
      // at 0 to avoid a wrap and is then refused.
      next_boundary = controls[next].cycles == 0 ? 0 : controls[next].cycles - 1;
      next_is_pair = detail::event_group(controls, next).size() == 2;
    }
    if (next_boundary < event_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::SendControlOrder));
    }
    std::uint32_t available = next_boundary - event_cycles;
    // Keep one plain payload word before the next pair, so that its SENDPICP can be brought
    // onto an even word index.
    const std::size_t words_after_control = words.size() + (pair ? 2 : 1);
    // If the vector holds 4 words and a single control follows, its length becomes 5. Shortening a
    // stretch of 20 to 19 leaves one word for a SENDOFF, and the pair then starts at index 6. A
    // stretch of 1 cannot be shortened, since the control send itself needs a word.
    if (next_is_pair && words_after_control % 2 == 1 && available > 1) {
      available -= 1;
    }
    // With 200 cycles available the control carries 64 words, and the rest goes out as plain sends
    // in the next round or after the loop.
    const std::uint32_t chunk = std::min({available, MAXIMUM_SEND_CONTROL_WORDS, cursor.remaining});
    if (chunk == 0) {
      return fail(ExchangeError::Schedule(ScheduleReason::EmptyReceiveControlContinuation));
    }
    if (auto carried = append_control_send(words, event_cycles, cursor, group, chunk); !carried) {
      return carried;
    }
    index = next;
  }
  return {};
}

}  // namespace

// Accepts only a SEND and 1 to 64 words, so a message without payload is refused here too.
Result<std::uint32_t> resize_send(std::uint32_t instruction, std::uint32_t words) {
  if (!lay::send::form.is(instruction) || words < 1 || words > MAXIMUM_SEND_WORDS) {
    return fail(ExchangeError::Schedule(ScheduleReason::InitialSendSize));
  }
  return lay::send::count_minus_one.set(instruction, words - 1);
}

// Adds up the payload of a row and finds its single SEND. Other instructions are skipped, and a
// row that has only SENDOFF words still fails, because there is no template to start the message
// from.
Result<SenderPayload> sender_payload(const Row& row) {
  std::optional<std::uint32_t> initial;
  std::uint32_t payload_words = 0;
  for (std::uint32_t word : row) {
    const bool is_send = lay::send::form.is(word);
    if (is_send) {
      if (initial) {
        return fail(ExchangeError::Schedule(ScheduleReason::MultipleInitialSends));
      }
      initial = word;
    }
    if (is_send || is_send_off(word)) {
      // The advance of a send equals its number of payload words: a SEND of 64 and a SENDOFF of
      // 100 give 164.
      const auto sum = checked_add(payload_words, instruction_advance(word));
      if (!sum) {
        return fail(ExchangeError::Schedule(ScheduleReason::SenderPayloadOverflow));
      }
      payload_words = *sum;
    }
  }
  if (!initial) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderPayload));
  }
  return SenderPayload{*initial, payload_words};
}

// Sends exactly `count` payload words and updates the clock, `remaining`, `sent` and `started` in
// place, so that calls can follow one another within a message. With a parity given, the vector
// must end at a length of that parity, or the call fails.
Result<void> emit_sender_words(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                               std::uint32_t initial_instruction, std::uint32_t direction,
                               std::uint32_t& remaining, std::uint32_t& sent, bool& started,
                               std::uint32_t count,
                               std::optional<std::uint32_t> final_word_parity) {
  const auto misaligned =
      fail(ExchangeError::Schedule(ScheduleReason::SendpicpInstructionAlignment));
  // Checked before anything is written; it keeps `remaining` from wrapping and the clock within 32
  // bits.
  if (count > remaining || !checked_add(event_cycles, count)) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderPayloadOverflow));
  }
  if (final_word_parity && *final_word_parity > 1) {
    return misaligned;
  }
  const auto has_parity = [&](std::size_t length) {
    return !final_word_parity || length % 2 == *final_word_parity;
  };
  // Zero words cannot begin a message, because its first instruction has to be a SEND. Once it has
  // begun, all that can be done is to test the parity.
  if (count == 0) {
    if (!started) {
      return fail(ExchangeError::Schedule(ScheduleReason::UnencodableInitialSendControl));
    }
    return has_parity(words.size()) ? Result<void>{} : misaligned;
  }
  std::vector<std::uint32_t> chunks;
  // The first chunk of a new message has to fit a SEND; later ones use the larger SENDOFF limit.
  const std::uint32_t first_limit = started ? MAXIMUM_SEND_OFF_WORDS : MAXIMUM_SEND_WORDS;
  chunks.push_back(std::min(count, first_limit));
  // A count of 5000 at the start of a message gives 64, 4096 and 840.
  for (std::uint32_t left = count - chunks.front(); left > 0;) {
    chunks.push_back(std::min(left, MAXIMUM_SEND_OFF_WORDS));
    left -= chunks.back();
  }
  if (!has_parity(words.size() + chunks.size())) {
    // One more send: split the last chunk of at least two words into 1 + the rest.
    const auto split = std::find_if(chunks.rbegin(), chunks.rend(),
                                    [](std::uint32_t chunk) { return chunk >= 2; });
    // Happens only for a count of 1, since the first chunk of any larger count has at least two
    // words.
    if (split == chunks.rend()) {
      return misaligned;
    }
    // Splitting keeps the sum and changes the number of sends by one: 64, 840 becomes 64, 1, 839,
    // while 64, 1 becomes 1, 63, 1. The tail is saved here because the chunk is overwritten next.
    const std::uint32_t tail = *split - 1;
    *split = 1;
    // The base of a reverse iterator points just behind its element, so the tail lands directly
    // after the 1. The insert may move the storage, so `split` must not be used afterwards.
    chunks.insert(split.base(), tail);
  }
  for (std::uint32_t chunk : chunks) {
    if (!started) {
      // A chunk of at most 64 is certain here, as the first limit was chosen by `started` and a
      // split only makes chunks smaller.
      const auto send = resize_send(initial_instruction, chunk);
      if (!send) {
        return fail(send.error());
      }
      words.push_back(*send);
      started = true;
    } else {
      words.push_back(send_off(chunk - 1, direction, 0));
    }
    event_cycles += chunk;
    sent += chunk;
    remaining -= chunk;
  }
  return has_parity(words.size()) ? Result<void>{} : misaligned;
}

Result<void> append_sender_message(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                   const ScheduledSenderRow& sender,
                                   std::span<const ReceiveEvent> controls) {
  // The null pointer makes the shared function work out the payload from the row.
  return detail::append_sender_message(words, event_cycles, sender, controls, nullptr);
}

// Waits for the start cycle, sends the part of the payload that controls ride on, then the rest as
// plain sends, and finally compares the clock with the scheduled end. An error can leave part of
// the message in `words`.
Result<void> detail::append_sender_message(std::vector<std::uint32_t>& words,
                                           std::uint32_t& event_cycles,
                                           const ScheduledSenderRow& sender,
                                           std::span<const ReceiveEvent> controls,
                                           const SenderPayload* known_payload) {
  if (auto waited = append_plain_delay(words, event_cycles, sender.start_cycles); !waited) {
    return waited;
  }
  // A payload that is already known spares a second walk through the row; it must belong to this
  // same row.
  const auto payload =
      known_payload != nullptr ? Result<SenderPayload>(*known_payload) : sender_payload(sender.row);
  if (!payload) {
    return fail(payload.error());
  }
  MessageCursor cursor{
      payload->initial_instruction, lay::send::control.get(payload->initial_instruction),
      lay::send::base_word.get(payload->initial_instruction), payload->payload_words};
  if (auto carried = append_message_controls(words, event_cycles, sender, cursor, controls);
      !carried) {
    return carried;
  }
  const auto horizon = fail(ExchangeError::Schedule(ScheduleReason::SenderPayloadHorizon));
  // True only when there were no controls, because a group cannot be emitted before the SEND is
  // out.
  if (!cursor.started) {
    // An empty payload gives a chunk of 0, which resize_send refuses.
    const std::uint32_t chunk = std::min(cursor.remaining, MAXIMUM_SEND_WORDS);
    const auto send = resize_send(cursor.initial_instruction, chunk);
    if (!send) {
      return fail(send.error());
    }
    if (!checked_add(event_cycles, chunk)) {
      return horizon;
    }
    words.push_back(*send);
    cursor.started = true;
    cursor.account(event_cycles, chunk);
  }
  // The SEND covers at most 64 words, so longer payloads continue here in steps of up to 4096.
  while (cursor.remaining > 0) {
    const std::uint32_t chunk = std::min(cursor.remaining, MAXIMUM_SEND_OFF_WORDS);
    if (!checked_add(event_cycles, chunk)) {
      return horizon;
    }
    words.push_back(send_off(chunk - 1, cursor.direction, 0));
    cursor.account(event_cycles, chunk);
  }
  // Ties the payload count to the scheduled interval: 164 words from cycle 100 must end at 264, or
  // later messages and controls would be timed wrongly.
  if (event_cycles != sender.end_cycles) {
    return horizon;
  }
  return {};
}

// Sorts copies of both lists, so callers may pass them in recording order, and checks what
// emit_sorted_program takes for granted.
Result<std::vector<std::uint32_t>> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon_cycles) {
  std::vector<ScheduledSenderRow> messages(senders.begin(), senders.end());
  std::stable_sort(messages.begin(), messages.end(),
                   [](const auto& a, const auto& b) { return a.start_cycles < b.start_cycles; });
  for (std::size_t i = 1; i < messages.size(); ++i) {
    // Once sorted by start, comparing neighbours is enough. Messages may touch: 100 to 200
    // followed by 200 to 300 is accepted.
    if (messages[i - 1].end_cycles > messages[i].start_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::OverlappingOutgoingMessages));
    }
  }
  std::vector<ReceiveEvent> events(receive_events.begin(), receive_events.end());
  // Stable, so the two controls of a pair reach the encoder in the order they were recorded.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.cycles < b.cycles; });
  if (auto valid = validate_receive_events(events); !valid) {
    return fail(valid.error());
  }
  // The empty payload list makes each message derive its payload from its own row.
  return detail::emit_sorted_program(messages, events, horizon_cycles, {});
}

// Expects sorted messages that do not overlap and sorted, validated events; neither is checked
// again here. `payloads` is either empty or holds one entry per message in the same order.
Result<std::vector<std::uint32_t>> detail::emit_sorted_program(
    std::span<const ScheduledSenderRow> messages, std::span<const ReceiveEvent> events,
    std::uint32_t horizon_cycles, std::span<const SenderPayload> payloads) {
  std::vector<std::uint32_t> words;
  std::uint32_t event_cycles = 0;
  // A shrinking view: each event is taken off the front once, either in a gap or within a message.
  std::span<const ReceiveEvent> rest(events);
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const ScheduledSenderRow& message = messages[m];
    const auto before_start = std::partition_point(
        rest.begin(), rest.end(), [&](const auto& e) { return e.cycles < message.start_cycles; });
    const auto gap = rest.first(static_cast<std::size_t>(before_start - rest.begin()));
    // Controls before the message go out as idle-time instructions. The call also fills up to the
    // start cycle, so the message itself has no wait left to add.
    if (auto emitted = append_receive_events(words, event_cycles, gap, message.start_cycles, true);
        !emitted) {
      return fail(emitted.error());
    }
    rest = rest.subspan(gap.size());
    // The end cycle is included because a control issues one cycle earlier. For a message from 100
    // to 164, a control at 164 rides on the last payload word, while one at 165 issues at 164 and
    // belongs to the next gap.
    const auto through_end = std::partition_point(
        rest.begin(), rest.end(), [&](const auto& e) { return e.cycles <= message.end_cycles; });
    const auto controls = rest.first(static_cast<std::size_t>(through_end - rest.begin()));
    if (auto sent = append_sender_message(words, event_cycles, message, controls,
                                          payloads.empty() ? nullptr : &payloads[m]);
        !sent) {
      return fail(sent.error());
    }
    rest = rest.subspan(controls.size());
  }
  // Handles the controls behind the last message, or all of them if there are no messages, and
  // pads to the horizon. A horizon before the end of the last message is an error.
  if (auto emitted = append_receive_events(words, event_cycles, rest, horizon_cycles, true);
      !emitted) {
    return fail(emitted.error());
  }
  words.push_back(RETURN_INSTRUCTION);
  // Counts the cycles again from the finished words as a cross-check on the running clock. It
  // drops out when NDEBUG is defined.
  assert(plan_event_cycles(words) == horizon_cycles);
  return words;
}

std::string to_string(const SenderPayload& payload) {
  // The instruction is written as a hex word and the payload size in decimal.
  return "SenderPayload { initial_instruction: " + detail::hex_word(payload.initial_instruction) +
         ", payload_words: " + std::to_string(payload.payload_words) + " }";
}

std::ostream& operator<<(std::ostream& out, const SenderPayload& payload) {
  return out << to_string(payload);
}

}  // namespace vantor::exchange
