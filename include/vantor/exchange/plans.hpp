// Transfer plans: the plan builders (members of Topology), the editing of plan rows (address
// patching, offsetting, finalization, normalization) and the plan of a described transfer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/multicast_plan.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

// Writes `send_control` (1..7) into bits 0..2 of every SEND, SENDOFF and SENDPICP (with a
// non-zero control in bits 0..1) of `row`. Fails with Schedule("send control") for another
// value and Schedule("sender payload") when the row has no such word.
Result<void> set_sender_control(Row& row, std::uint8_t send_control);

// Writes `byte_address` into the first SEND of `row` (later SENDOFFs carry no address). Fails
// with Address(byte_address) when the row has no SEND or the SEND cannot carry the address.
Result<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes `byte_address` into a SEND or into a SENDPICP first word with a non-zero send control,
// in 4-byte units (8-byte units when bit 2 of its control is set). Fails with
// Address(byte_address) for another word, a misaligned address or an address beyond the field.
Result<void> patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address);

// Writes `byte_address` into the first incoming pointer of `row` (a DELAY PIC with selector 0
// or the payload word of a pointer-carrying SENDPICP). Fails with Address(byte_address) for a
// misaligned address, an address of 0x100000 or more, or a row without a pointer, and with
// Schedule("truncated SENDPICP payload") when that SENDPICP is the row's last word.
Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Delays everything after the entry sync by exactly `cycles` cycles, inserting DELAY words
// after word 0. Fails with Schedule("plan offset entry"), Schedule("plan offset return") or
// PlanOffsetRange when the free words after the return cannot hold the delays.
Result<void> offset_plan(Row& row, std::uint32_t cycles);

// The executable form of a preliminary point-to-point receiver row: its words 1..8 with the
// sender's physical tile in bits 0..12 of the word that word 0 names. Fails with
// Schedule("point receiver patch index") for an index of 8 or more or a tile above 0x1fff.
Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

// The rows of `transfer` as its kind's builder writes them, before any address is patched: the
// multicast rows delayed by `multicast_offset` cycles, the point-to-point receiver row finalized
// with the sender's physical tile. Fails like plan_transfer, without its patching errors.
Result<MulticastPlan> plan_transfer_rows(const Topology& topology, const TransferView& transfer,
                                         std::uint32_t multicast_offset = 0);

// The plan of one transfer as it is placed: planned by its kind, the point-to-point receiver row
// finalized with the sender's physical tile, the source and receiver addresses patched. Fails
// with the plan builder's or the patching error, or ReceiverSet when the receiver and address
// lists differ in length (or a point-to-point transfer has other than one receiver).
Result<MulticastPlan> plan_transfer(const Topology& topology, const TransferView& transfer);

// The tiles that must stay idle while the transfer's source sends: the source's pair tile for a
// paired transfer, none otherwise. Fails with Tile(source) when the topology lacks the source.
Result<std::vector<std::uint16_t>> reserved_tiles(const Topology& topology,
                                                  const TransferView& transfer);

// A copy of `words` with every address field of its sends and incoming pointers cleared.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

}  // namespace vantor::exchange
