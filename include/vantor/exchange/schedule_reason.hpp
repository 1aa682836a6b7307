// The reasons of Schedule errors and their fixed messages, each message written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vantor::exchange {

// Why an encoding or scheduling rule failed. Code branches on the reason; its message
// (to_string) is the text that the error's debug form prints and callers may match.
enum class ScheduleReason : std::uint8_t {
  // No enumerator sets a value, so numbering starts at 0 here and rises by one per line. A reason
  // inserted in the middle renumbers those after it: one placed first would move
  // AddRegisterOperand from 1 to 2, so a stored number holds only as long as this list stays the
  // same.
  AddImmediateOperand,
  AddRegisterOperand,
  // `after` in this name and the two below is the list in which a transfer names the transfers it
  // depends on, the same one the replay consults for forwarded data.
  AfterNamesATransferThatWritesNoneOfItsSource,
  AfterNamesAnUnknownTransfer,
  AfterNamesTheTransferItself,
  AndOperand,
  BranchRegister,
  BrzOperand,
  // Also returned by replay_phase, which refuses such a transfer as malformed input instead of
  // reporting a ReplayAnomaly. The same holds for OverlappingReceiveBuffers.
  BufferPastTheEndOfTileMemory,
  CallOperand,
  CompileCancelled,
  CycleOfAfterTransfers,
  DataOrderingCannotBeMet,
  DelayAdvanceOverflow,
  DiagnosticEventHorizonOverflow,
  DiagnosticRowAddressOverflow,
  EmptyReceiveControlContinuation,
  EmptySendpicpInterval,
  EncodedIncomingControlMismatch,
  EncodedSenderIntervalMismatch,
  EncodedTileHorizonMismatch,
  FirstScheduledEventIsNotADelay,
  HostTargetOperationReturn,
  // Raised by validate_receive_events for controls on one cycle that no single SENDPICP can carry.
  // One PIC and one XPIC control at cycle 140 pass; two PIC controls at cycle 140, or three
  // controls of whatever mix, do not.
  IncompatibleSimultaneousReceiveControls,
  IncompleteOrdinaryReceiveMux,
  IncompletePairedReceiveFormat,
  InitialSendSize,
  Ld32Operand,
  LocalHostOperationPrefix,
  LocalHostOperationReturn,
  MulticastReceiveCycle,
  MulticastSourceTile,
  MulticastStartCycle,
  MultipleInitialSends,
  // ReceiveRowTiming keeps a single optional cycle for the format start, the format end, the
  // pointer and the source, so a row with two controls of one such kind has no representation
  // there. The neighbouring "multiple" reasons keep these cases apart.
  MultiplePairedFormatEnds,
  MultiplePairedFormatStarts,
  MultipleReceivePointers,
  MultipleReceiveSources,
  MultipleReceiveTeardowns,
  // Reported by append_sender_at, which leaves the schedule as it was, so a caller can try the
  // same row again at a later offset.
  OverlappingOutgoingMessages,
  OverlappingReceiveBuffers,
  // Reported by append_receiver_at when a receive does not fit behind the previous one, whose end
  // cycles are kept in ReceiveStream. earliest_receiver_offset searches for an offset that avoids
  // this.
  OverlappingReceiveStreams,
  // Comes from the two appends, not from reserve, which records its interval without comparing it
  // to anything. Intervals are half-open: with [10, 20) reserved, a payload in [20, 25) is clear,
  // while one in [19, 25) overlaps on cycle 19.
  OverlappingTileReservation,
  PairedReceiveCoincidentControls,
  PairedReceiveFormatEnd,
  PairedReceiveFormatStart,
  PairedReceiveFormatValue,
  PairedReceiveHorizonOverflow,
  PairedReceiveRowCapacity,
  PairedSourceTiming,
  PicDelayAdvanceOverflow,
  PlanDelayOrder,
  // Cycle totals are 32-bit, and plan_event_cycles fails with this instead of wrapping: 4294967290
  // cycles plus 10 more would otherwise read as 4.
  PlanEventHorizonOverflow,
  PlanOffsetEntry,
  PlanOffsetReturn,
  PointReceiverPatchIndex,
  PutSourceRegister,
  // Concerns the byte address that follows the last word of a receive, which the next receive may
  // continue from. Words are four bytes, so 64 words written from 0x60000 leave 0x60100.
  ReceiveAddressOverflow,
  ReceiveControlAtPhaseEntry,
  ReceiveControlIssueInterval,
  ReceiveControlOrder,
  ReceiveEventHorizonOverflow,
  ReceiveEventOrder,
  ReceiveHorizonOverflow,
  // Shared by receive_row_timing_from_base, which shifts every cycle of a row analysed at offset
  // 0, and by the search in earliest_receiver_offset. A control at cycle 10 moved by 4294967290
  // would land on 4294967300, past the 32-bit limit of 4294967295.
  ReceiveOffsetOverflow,
  ReceivePayloadTimingOverflow,
  // Returned by scheduled_receive_window when the row has no pointer control for a window that
  // needs one, that is, when pointer_cycles of its timing is absent.
  ReceivePointerEvent,
  ReceiveRowEntry,
  ReceiveRowReturn,
  ReceiveSourceTiming,
  ReceiveSourceTimingOverflow,
  ReceiveTimedEvent,
  ReceiverPhase,
  ReceiverRowCount,
  // The replay expects one entry per logical tile, and a tile without a program still takes an
  // empty optional. For a topology of 4 tiles with a single program the span therefore has 4
  // entries, not 1.
  ReplayProgramCount,
  ScheduledOffsetTruncatesASend,
  SendControl,
  SendControlAtPhaseEntry,
  SendControlBeyondPayload,
  SendControlOrder,
  SendInstructionOperand,
  SendOffsetOrder,
  SendOffsetOverflow,
  // The list is sorted by name with capitals before small letters, which is why SendOffsetOverflow
  // stands before SenderDelay and SendpicCount follows the Sender group. The switch in to_string
  // keeps the same order, so the two can be compared side by side.
  SenderDelay,
  SenderEventHorizonOverflow,
  SenderPayload,
  SenderPayloadHorizon,
  SenderPayloadOverflow,
  SenderRowEntry,
  SenderRowReturn,
  SendpicCount,
  SendpicpEventTime,
  SendpicpInstructionAlignment,
  SendpicpOperand,
  SendpicpPicControl,
  SendpicpSourceOverflow,
  SendpicpXpicControl,
  SetziOperand,
  ShiftLeftOperand,
  St32Operand,
  TransferKind,
  TransferPlacedBeforeItsPredecessors,
  TransferWordsDoNotMatchThePlan,
  TransfersWaitOnEachOther,
  // SENDPICP occupies two words, the instruction and its payload. A replayed program that ends
  // between them yields an UnplaceableWord anomaly in the report, not this error.
  TruncatedSendpicpPayload,
  // Reported by append_sender_at, so a row whose first send control cannot be encoded at the
  // chosen offset is turned away before finish builds the program.
  UnencodableInitialSendControl,
  UnexpectedEncodedOutgoingInterval,
  UnknownEncodedExchangeInstruction,
  XpicDelayAdvanceOverflow,
  // Must stay last, because SCHEDULE_REASON_COUNT is this value plus one: 109 + 1 = 110. A reason
  // added below it would fall outside the count. The 8-bit underlying type has room for values up
  // to 255.
  ZeroEventAdvance,
};

// The number of reasons; they are numbered 0 .. SCHEDULE_REASON_COUNT - 1.
inline constexpr std::size_t SCHEDULE_REASON_COUNT =
    static_cast<std::size_t>(ScheduleReason::ZeroEventAdvance) + 1;

// The fixed message of `reason` ("send offset overflow"), in static storage; empty for a
// value outside the enumeration.
constexpr std::string_view to_string(ScheduleReason reason) {
  // There is no default label, so compilers that check switches over enumerations can warn when a
  // new reason lacks its case. With a default, such a reason would silently get an empty message.
  switch (reason) {
    case ScheduleReason::AddImmediateOperand:
      return "add immediate operand";
    case ScheduleReason::AddRegisterOperand:
      return "add register operand";
    case ScheduleReason::AfterNamesATransferThatWritesNoneOfItsSource:
      return "after names a transfer that writes none of its source";
    case ScheduleReason::AfterNamesAnUnknownTransfer:
      return "after names an unknown transfer";
    case ScheduleReason::AfterNamesTheTransferItself:
      return "after names the transfer itself";
    case ScheduleReason::AndOperand:
      return "and operand";
    case ScheduleReason::BranchRegister:
      return "branch register";
    case ScheduleReason::BrzOperand:
      return "brz operand";
    case ScheduleReason::BufferPastTheEndOfTileMemory:
      return "buffer past the end of tile memory";
    case ScheduleReason::CallOperand:
      return "call operand";
    case ScheduleReason::CompileCancelled:
      return "compile cancelled";
    case ScheduleReason::CycleOfAfterTransfers:
      return "cycle of after transfers";
    case ScheduleReason::DataOrderingCannotBeMet:
      return "data ordering cannot be met";
    case ScheduleReason::DelayAdvanceOverflow:
      // This text is also the tail of the PIC and XPIC messages, and "PIC delay advance overflow"
      // is itself the tail of the XPIC one. Code that matches messages has to compare the whole
      // text, or better, the reason.
      return "delay advance overflow";
    case ScheduleReason::DiagnosticEventHorizonOverflow:
      return "diagnostic event horizon overflow";
    case ScheduleReason::DiagnosticRowAddressOverflow:
      return "diagnostic row address overflow";
    case ScheduleReason::EmptyReceiveControlContinuation:
      // The hyphen is part of the text and does not follow from the enumerator's name, as with
      // "incoming-control" and "shift-left". Messages are therefore spelled out by hand;
      // generating them from the names would change what callers match.
      return "empty receive-control continuation";
    case ScheduleReason::EmptySendpicpInterval:
      return "empty SENDPICP interval";
    case ScheduleReason::EncodedIncomingControlMismatch:
      return "encoded incoming-control mismatch";
    case ScheduleReason::EncodedSenderIntervalMismatch:
      return "encoded sender interval mismatch";
    case ScheduleReason::EncodedTileHorizonMismatch:
      return "encoded tile horizon mismatch";
    case ScheduleReason::FirstScheduledEventIsNotADelay:
      return "first scheduled event is not a delay";
    case ScheduleReason::HostTargetOperationReturn:
      return "host target operation return";
    case ScheduleReason::IncompatibleSimultaneousReceiveControls:
      return "incompatible simultaneous receive controls";
    case ScheduleReason::IncompleteOrdinaryReceiveMux:
      return "incomplete ordinary receive mux";
    case ScheduleReason::IncompletePairedReceiveFormat:
      return "incomplete paired receive format";
    case ScheduleReason::InitialSendSize:
      return "initial send size";
    case ScheduleReason::Ld32Operand:
      return "ld32 operand";
    case ScheduleReason::LocalHostOperationPrefix:
      return "local host operation prefix";
    case ScheduleReason::LocalHostOperationReturn:
      return "local host operation return";
    case ScheduleReason::MulticastReceiveCycle:
      return "multicast receive cycle";
    case ScheduleReason::MulticastSourceTile:
      return "multicast source tile";
    case ScheduleReason::MulticastStartCycle:
      return "multicast start cycle";
    case ScheduleReason::MultipleInitialSends:
      return "multiple initial sends";
    case ScheduleReason::MultiplePairedFormatEnds:
      return "multiple paired format ends";
    case ScheduleReason::MultiplePairedFormatStarts:
      return "multiple paired format starts";
    case ScheduleReason::MultipleReceivePointers:
      return "multiple receive pointers";
    case ScheduleReason::MultipleReceiveSources:
      return "multiple receive sources";
    case ScheduleReason::MultipleReceiveTeardowns:
      return "multiple receive teardowns";
    case ScheduleReason::OverlappingOutgoingMessages:
      return "overlapping outgoing messages";
    case ScheduleReason::OverlappingReceiveBuffers:
      return "overlapping receive buffers";
    case ScheduleReason::OverlappingReceiveStreams:
      return "overlapping receive streams";
    case ScheduleReason::OverlappingTileReservation:
      return "overlapping tile reservation";
    case ScheduleReason::PairedReceiveCoincidentControls:
      return "paired receive coincident controls";
    case ScheduleReason::PairedReceiveFormatEnd:
      return "paired receive format end";
    case ScheduleReason::PairedReceiveFormatStart:
      return "paired receive format start";
    case ScheduleReason::PairedReceiveFormatValue:
      return "paired receive format value";
    case ScheduleReason::PairedReceiveHorizonOverflow:
      return "paired receive horizon overflow";
    case ScheduleReason::PairedReceiveRowCapacity:
      return "paired receive row capacity";
    case ScheduleReason::PairedSourceTiming:
      return "paired source timing";
    case ScheduleReason::PicDelayAdvanceOverflow:
      return "PIC delay advance overflow";
    case ScheduleReason::PlanDelayOrder:
      return "plan delay order";
    case ScheduleReason::PlanEventHorizonOverflow:
      return "plan event horizon overflow";
    case ScheduleReason::PlanOffsetEntry:
      return "plan offset entry";
    case ScheduleReason::PlanOffsetReturn:
      return "plan offset return";
    case ScheduleReason::PointReceiverPatchIndex:
      return "point receiver patch index";
    case ScheduleReason::PutSourceRegister:
      return "put source register";
    case ScheduleReason::ReceiveAddressOverflow:
      return "receive address overflow";
    case ScheduleReason::ReceiveControlAtPhaseEntry:
      return "receive control at phase entry";
    case ScheduleReason::ReceiveControlIssueInterval:
      return "receive control issue interval";
    case ScheduleReason::ReceiveControlOrder:
      return "receive control order";
    case ScheduleReason::ReceiveEventHorizonOverflow:
      return "receive event horizon overflow";
    case ScheduleReason::ReceiveEventOrder:
      return "receive event order";
    case ScheduleReason::ReceiveHorizonOverflow:
      return "receive horizon overflow";
    case ScheduleReason::ReceiveOffsetOverflow:
      return "receive offset overflow";
    case ScheduleReason::ReceivePayloadTimingOverflow:
      return "receive payload timing overflow";
    case ScheduleReason::ReceivePointerEvent:
      return "receive pointer event";
    case ScheduleReason::ReceiveRowEntry:
      return "receive row entry";
    case ScheduleReason::ReceiveRowReturn:
      return "receive row return";
    case ScheduleReason::ReceiveSourceTiming:
      return "receive source timing";
    case ScheduleReason::ReceiveSourceTimingOverflow:
      return "receive source timing overflow";
    case ScheduleReason::ReceiveTimedEvent:
      return "receive timed event";
    case ScheduleReason::ReceiverPhase:
      return "receiver phase";
    case ScheduleReason::ReceiverRowCount:
      return "receiver row count";
    case ScheduleReason::ReplayProgramCount:
      return "replay program count";
    case ScheduleReason::ScheduledOffsetTruncatesASend:
      return "scheduled offset truncates a send";
    case ScheduleReason::SendControl:
      // Three longer messages begin with this one, such as "send control order", so a prefix test
      // would confuse them. "sender payload" and "receive source timing" are also prefixes of
      // other messages.
      return "send control";
    case ScheduleReason::SendControlAtPhaseEntry:
      return "send control at phase entry";
    case ScheduleReason::SendControlBeyondPayload:
      return "send control beyond payload";
    case ScheduleReason::SendControlOrder:
      return "send control order";
    case ScheduleReason::SendInstructionOperand:
      return "send instruction operand";
    case ScheduleReason::SendOffsetOrder:
      return "send offset order";
    case ScheduleReason::SendOffsetOverflow:
      return "send offset overflow";
    case ScheduleReason::SenderDelay:
      return "sender delay";
    case ScheduleReason::SenderEventHorizonOverflow:
      return "sender event horizon overflow";
    case ScheduleReason::SenderPayload:
      return "sender payload";
    case ScheduleReason::SenderPayloadHorizon:
      return "sender payload horizon";
    case ScheduleReason::SenderPayloadOverflow:
      return "sender payload overflow";
    case ScheduleReason::SenderRowEntry:
      return "sender row entry";
    case ScheduleReason::SenderRowReturn:
      return "sender row return";
    case ScheduleReason::SendpicCount:
      // SENDPIC and SENDPICP are different instructions whose messages differ by one letter, and
      // both keep their capitals, whereas ld32, st32, brz and setzi are written small.
      return "SENDPIC count";
    case ScheduleReason::SendpicpEventTime:
      return "SENDPICP event time";
    case ScheduleReason::SendpicpInstructionAlignment:
      return "SENDPICP instruction alignment";
    case ScheduleReason::SendpicpOperand:
      return "SENDPICP operand";
    case ScheduleReason::SendpicpPicControl:
      return "SENDPICP PIC control";
    case ScheduleReason::SendpicpSourceOverflow:
      return "SENDPICP source overflow";
    case ScheduleReason::SendpicpXpicControl:
      return "SENDPICP XPIC control";
    case ScheduleReason::SetziOperand:
      return "setzi operand";
    case ScheduleReason::ShiftLeftOperand:
      return "shift-left operand";
    case ScheduleReason::St32Operand:
      return "st32 operand";
    case ScheduleReason::TransferKind:
      return "transfer kind";
    case ScheduleReason::TransferPlacedBeforeItsPredecessors:
      return "transfer placed before its predecessors";
    case ScheduleReason::TransferWordsDoNotMatchThePlan:
      return "transfer words do not match the plan";
    case ScheduleReason::TransfersWaitOnEachOther:
      return "transfers wait on each other";
    case ScheduleReason::TruncatedSendpicpPayload:
      return "truncated SENDPICP payload";
    case ScheduleReason::UnencodableInitialSendControl:
      return "unencodable initial send control";
    case ScheduleReason::UnexpectedEncodedOutgoingInterval:
      return "unexpected encoded outgoing interval";
    case ScheduleReason::UnknownEncodedExchangeInstruction:
      return "unknown encoded exchange instruction";
    case ScheduleReason::XpicDelayAdvanceOverflow:
      return "XPIC delay advance overflow";
    case ScheduleReason::ZeroEventAdvance:
      return "zero event advance";
  }
  // Reached only for a value cast from a number without an enumerator, such as 200. The view has
  // size 0 and a null data pointer, unlike the literals above, so its data() must not be handed to
  // code that expects a C string.
  return {};
}

// Writes the message of `reason`.
std::ostream& operator<<(std::ostream& out, ScheduleReason reason);

}  // namespace vantor::exchange
