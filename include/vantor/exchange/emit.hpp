// Program emission: turns one tile's messages and receive controls into its timed instruction
// stream, fusing controls into sends where the tile is busy sending.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

// ---- Delays and timed receive controls. Each operation appends to `words` and advances
// `event_cycles` by exactly the advance of what it appends. On failure the words appended
// before the failing step stay; callers discard the stream. ----

// DELAY words (each at most 0x80000 cycles) until the counter reaches `target_cycles`; fails
// with "plan delay order" when the counter is already past it.
Result<void> append_plain_delay(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                std::uint32_t target_cycles);

// As append_plain_delay, but leaves the stream length with parity `word_parity` (0 or 1);
// fails with "plan delay order" or "SENDPICP instruction alignment".
Result<void> append_plain_delay_aligned(std::vector<std::uint32_t>& words,
                                        std::uint32_t& event_cycles, std::uint32_t target_cycles,
                                        std::uint32_t word_parity);

// Emits each event (sorted, validated) so that its control takes effect at its cycle: a single
// control as a timed DELAY PIC/XPIC, a same-cycle PIC/XPIC pair as one SENDPICP (at an even word
// index when `align_control_pairs`); then DELAY words up to `horizon_cycles`.
// Fails with the first broken timing rule ("receive event order", ...).
Result<void> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                   std::span<const ReceiveEvent> events,
                                   std::uint32_t horizon_cycles, bool align_control_pairs);

// True for a DELAY XPIC word whose mux value is TILE_MUX_EXCHANGE, whatever its delay.
bool is_neutral_mux_teardown(std::uint32_t instruction);

// ---- Scheduled tile program assembly. ----

// The payload of a sender row: its single SEND word and the words that all its sends carry.
struct SenderPayload {
  std::uint32_t initial_instruction = 0;
  std::uint32_t payload_words = 0;
  friend bool operator==(const SenderPayload&, const SenderPayload&) = default;
};

// The tile program of one schedule: messages and controls in cycle order, controls inside a
// message fused into its sends, ending with RETURN_INSTRUCTION at `horizon_cycles`.
// Fails with the first broken rule ("overlapping outgoing messages", ...); no partial program.
Result<std::vector<std::uint32_t>> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon_cycles);

// Emits one message from its start cycle, carrying `controls` (sorted, cycles from the message's
// start to its end inclusive) on SENDPIC/SENDPICP words; fails when a control cannot ride on the
// message ("send control order", ...) or the row disagrees with its interval.
Result<void> append_sender_message(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                   const ScheduledSenderRow& sender,
                                   std::span<const ReceiveEvent> controls);

// Emits `count` payload words as plain sends (the message's first as the resized initial SEND,
// then SENDOFFs), advancing the message cursor; with `final_word_parity` the stream length ends
// with that parity. Fails with "sender payload overflow", "unencodable initial send control" or
// "SENDPICP instruction alignment".
Result<void> emit_sender_words(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                               std::uint32_t initial_instruction, std::uint32_t direction,
                               std::uint32_t& remaining, std::uint32_t& sent, bool& started,
                               std::uint32_t count, std::optional<std::uint32_t> final_word_parity);

// The SEND word of `row` and the payload words of all its sends; fails with "multiple initial
// sends", "sender payload" (no SEND) or "sender payload overflow".
Result<SenderPayload> sender_payload(const Row& row);

// `instruction` (a SEND) resized to carry `words` (1..64) payload words, all other fields kept;
// fails with "initial send size".
Result<std::uint32_t> resize_send(std::uint32_t instruction, std::uint32_t words);

// `SenderPayload { initial_instruction: 0x78400003, payload_words: 3 }`.
std::string to_string(const SenderPayload& payload);
// Writes the debug form of `payload`.
std::ostream& operator<<(std::ostream& out, const SenderPayload& payload);

}  // namespace vantor::exchange
