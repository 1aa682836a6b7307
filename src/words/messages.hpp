// The Schedule messages that more than one place of the library raises or recognises, each
// written once. Every one is a single object, so a message raised from here is this object.
#pragma once

namespace vantor::exchange::messages {

inline constexpr char ENCODED_SENDER_INTERVAL_MISMATCH[] = "encoded sender interval mismatch";
inline constexpr char INCOMPATIBLE_SIMULTANEOUS_RECEIVE_CONTROLS[] =
    "incompatible simultaneous receive controls";
inline constexpr char MULTICAST_SOURCE_TILE[] = "multicast source tile";
inline constexpr char OVERLAPPING_OUTGOING_MESSAGES[] = "overlapping outgoing messages";
inline constexpr char OVERLAPPING_RECEIVE_STREAMS[] = "overlapping receive streams";
inline constexpr char OVERLAPPING_TILE_RESERVATION[] = "overlapping tile reservation";
inline constexpr char PLAN_DELAY_ORDER[] = "plan delay order";
inline constexpr char RECEIVE_ADDRESS_OVERFLOW[] = "receive address overflow";
inline constexpr char RECEIVE_OFFSET_OVERFLOW[] = "receive offset overflow";
inline constexpr char RECEIVE_POINTER_EVENT[] = "receive pointer event";
inline constexpr char RECEIVE_SOURCE_TIMING[] = "receive source timing";
inline constexpr char RECEIVER_PHASE[] = "receiver phase";
inline constexpr char RECEIVER_ROW_COUNT[] = "receiver row count";
inline constexpr char SEND_CONTROL_ORDER[] = "send control order";
inline constexpr char SEND_OFFSET_OVERFLOW[] = "send offset overflow";
inline constexpr char SENDER_EVENT_HORIZON_OVERFLOW[] = "sender event horizon overflow";
inline constexpr char SENDER_PAYLOAD[] = "sender payload";
inline constexpr char SENDER_PAYLOAD_OVERFLOW[] = "sender payload overflow";
// Raised where a SENDPICP cannot start on an even word; the phase searches retry one cycle
// later on it (is_alignment_failure).
inline constexpr char SENDPICP_INSTRUCTION_ALIGNMENT[] = "SENDPICP instruction alignment";
inline constexpr char TRANSFER_WORDS_DO_NOT_MATCH_THE_PLAN[] =
    "transfer words do not match the plan";
inline constexpr char TRUNCATED_SENDPICP_PAYLOAD[] = "truncated SENDPICP payload";
inline constexpr char UNENCODABLE_INITIAL_SEND_CONTROL[] = "unencodable initial send control";

}  // namespace vantor::exchange::messages
