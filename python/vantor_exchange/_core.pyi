# Type stubs of the vantor_exchange extension module.
from array import array
from collections.abc import Callable, Iterable, Iterator, Sequence
from enum import Enum
from typing import Any, ClassVar, Optional, SupportsIndex, Union, overload

__version__: str

# Any 1-D buffer of unsigned 32-bit items is read in place; other iterables of ints are converted.
WordsLike = Union[Words, memoryview, array[int], Iterable[int]]
Row = tuple[int, int, int, int, int, int, int, int, int]
RowLike = Union[Words, memoryview, array[int], Sequence[int]]

OPCODE_MASK: int
LONG_OPCODE_MASK: int
SEND_OPCODE: int
DELAY_XPIC_OPCODE: int
SYNC_ALL_INSTRUCTION: int
SYNC_HOST_INSTRUCTION: int
ROW_ENTRY_SYNC_INSTRUCTION: int
RETURN_INSTRUCTION: int
TILE_MUX_EXCHANGE: int
KELVO_TILE_COUNT: int
MAX_TRANSFER_WORDS: int
HOST_PAGE_BYTES: int
TILE_TO_HOST_MAX_BYTES: int
HOST_TO_TILE_MAX_BYTES: int
HOST_TO_TILE_STREAM_END_BITS: int

# ---- Errors ----

class ErrorKind(Enum):
    Tile = 0
    DuplicateTile = 1
    Count = 2
    ReceiverSet = 3
    Schedule = 4
    PlanOffsetRange = 5
    Address = 6
    HostPacket = 7

class ExchangeError(Exception):
    kind: ErrorKind

class TileError(ExchangeError):
    tile: int

class DuplicateTileError(ExchangeError): ...

class CountError(ExchangeError):
    count: int

class ReceiverSetError(ExchangeError): ...

class ScheduleError(ExchangeError):
    message: str

class PlanOffsetRangeError(ExchangeError):
    cycles: int
    maximum: int

class AddressError(ExchangeError):
    address: int

class HostPacketError(ExchangeError): ...

# ---- Words ----

class Words:
    def __init__(self, words: WordsLike = ()) -> None: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: SupportsIndex) -> int: ...
    @overload
    def __getitem__(self, index: slice) -> Words: ...
    def __iter__(self) -> Iterator[int]: ...
    def __eq__(self, other: object) -> bool: ...
    def tolist(self) -> list[int]: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

# ---- Topology and plans ----

class MulticastPlan:
    sender: Row
    receivers: tuple[Row, ...]
    def __init__(self, sender: Optional[RowLike] = None,
                 receivers: Iterable[RowLike] = ()) -> None: ...
    def __eq__(self, other: object) -> bool: ...

class Topology:
    def __init__(self, logical_to_physical: Sequence[int]) -> None: ...
    @staticmethod
    def kelvo() -> Topology: ...
    @property
    def logical_to_physical(self) -> tuple[int, ...]: ...
    def tile_count(self) -> int: ...
    def __len__(self) -> int: ...
    def physical(self, logical: int) -> int: ...
    def paired_logical(self, logical: int) -> int: ...
    def point_to_point(self, sender_logical: int, receiver_logical: int,
                       count: int) -> MulticastPlan: ...
    def multicast(self, sender_logical: int, receiver_logical: Sequence[int], count: int,
                  schedule_offset: int = 0) -> MulticastPlan: ...
    def paired_multicast(self, sender_logical: int, receivers: Sequence[int],
                         count: int) -> MulticastPlan: ...
    def paired_receiver_row(self, sender_logical: int, receiver_logical: int, count: int,
                            minimum_double_mux: int) -> Row: ...
    def paired_receiver_is_early(self, receiver_logical: int, sender_logical: int) -> bool: ...
    def __eq__(self, other: object) -> bool: ...

def kelvo_logical_to_physical(logical: int) -> int: ...
def validate_count(count: int) -> None: ...
def route_displacement(source: int, destination: int) -> int: ...
def direction(source: int, destination: int) -> int: ...
def time_to_mux(source: int, destination: int) -> int: ...
def paired_time_to_mux(source: int, destination: int) -> int: ...

def set_sender_control(row: RowLike, send_control: int) -> Row: ...
def patch_sender_address(row: RowLike, byte_address: int) -> Row: ...
def patch_sender_instruction(instruction: int, byte_address: int) -> int: ...
def patch_receiver_address(row: RowLike, byte_address: int) -> Row: ...
def offset_plan(row: RowLike, cycles: int) -> Row: ...
def finalize_point_receiver(row: RowLike, source_physical: int) -> Row: ...
def normalized_exchange_address_words(words: WordsLike) -> Words: ...

# ---- Schedules and the phase builder ----

class ReceiveEventKind(Enum):
    OrdinarySource = 0
    OrdinaryNeutral = 1
    PairedSource = 2
    PairedNeutral = 3
    Pointer = 4
    Format = 5

class ReceiveMode(Enum):
    Ordinary = 0
    Paired64 = 1

class PhaseSearch(Enum):
    Reference = 0
    Fast = 1

class ReceiveEvent:
    cycles: int
    instruction: int
    kind: ReceiveEventKind
    def __init__(self, cycles: int = 0, instruction: int = 0,
                 kind: ReceiveEventKind = ReceiveEventKind.OrdinarySource) -> None: ...

class ScheduledSenderRow:
    row: Row
    start_cycles: int
    end_cycles: int
    def __init__(self, row: Optional[RowLike] = None, start_cycles: int = 0,
                 end_cycles: int = 0) -> None: ...

class ReceiveStream:
    next_address: Optional[int]
    source_end_cycles: int
    pointer_end_cycles: int
    mode: ReceiveMode
    def __init__(self, next_address: Optional[int] = None, source_end_cycles: int = 0,
                 pointer_end_cycles: int = 0, mode: ReceiveMode = ReceiveMode.Ordinary) -> None: ...

class ScheduledReceiverWindow:
    events: tuple[ReceiveEvent, ...]
    pointer_address: Optional[int]
    source_start: int
    source_end: int
    payload_start: int
    payload_end: int
    horizon: int
    def __init__(self, events: Sequence[ReceiveEvent] = (), pointer_address: Optional[int] = None,
                 source_start: int = 0, source_end: int = 0, payload_start: int = 0,
                 payload_end: int = 0, horizon: int = 0) -> None: ...

class PhaseTransferTiming:
    payload_start: int
    payload_end: int
    sender_horizon: int
    receiver_payload_starts: tuple[int, ...]
    receiver_payload_ends: tuple[int, ...]
    receiver_horizons: tuple[int, ...]
    horizon: int
    def __init__(self, payload_start: int = 0, payload_end: int = 0, sender_horizon: int = 0,
                 receiver_payload_starts: Sequence[int] = (),
                 receiver_payload_ends: Sequence[int] = (),
                 receiver_horizons: Sequence[int] = (), horizon: int = 0) -> None: ...

class TileProgramSchedule:
    def __init__(self) -> None: ...
    @property
    def senders(self) -> tuple[ScheduledSenderRow, ...]: ...
    @property
    def receive_events(self) -> tuple[ReceiveEvent, ...]: ...
    @property
    def receive_stream(self) -> Optional[ReceiveStream]: ...
    @property
    def event_cycles(self) -> int: ...
    def reserve(self, start_cycles: int, end_cycles: int) -> None: ...
    @property
    def reservations(self) -> tuple[tuple[int, int], ...]: ...
    def earliest_sender_offset(self, row: RowLike, requested: int) -> int: ...
    def append_sender_at(self, row: RowLike, schedule_offset: int) -> None: ...
    def earliest_receiver_offset(self, row: RowLike, received_words: int, requested: int) -> int: ...
    def append_receiver_at(self, row: RowLike, schedule_offset: int,
                           received_words: int) -> ScheduledReceiverWindow: ...
    def finish(self) -> Words: ...

class PhasePrograms:
    @property
    def programs(self) -> list[Optional[Words]]: ...
    @property
    def tile_event_cycles(self) -> tuple[int, ...]: ...
    @property
    def event_cycles(self) -> int: ...
    def program(self, tile: int) -> Optional[Words]: ...

class PhaseProgramBuilder:
    def __init__(self, tile_count: int, search: PhaseSearch = PhaseSearch.Reference) -> None: ...
    def __copy__(self) -> PhaseProgramBuilder: ...
    def search(self) -> PhaseSearch: ...
    def tile_states(self) -> tuple[TileProgramSchedule, ...]: ...
    def earliest_transfer_offset(self, source: int, reserved_tiles: Sequence[int],
                                 receivers: Sequence[int], plan: MulticastPlan, words: int,
                                 requested: int = 0) -> int: ...
    def append_transfer_at(self, source: int, reserved_tiles: Sequence[int],
                           receivers: Sequence[int], plan: MulticastPlan, schedule_offset: int,
                           words: int) -> PhaseTransferTiming: ...
    def transfer_timing_at(self, source: int, receivers: Sequence[int], plan: MulticastPlan,
                           schedule_offset: int, words: int) -> PhaseTransferTiming: ...
    def transfer_is_encodable_at(self, source: int, receivers: Sequence[int],
                                 plan: MulticastPlan, schedule_offset: int, words: int) -> None: ...
    def finish(self) -> PhasePrograms: ...

# ---- Decoding and validation ----

class IncomingControlStream(Enum):
    Pic = 0
    Xpic = 1

class SendEncoding(Enum):
    Explicit = 0
    Offset = 1
    Pic = 2
    PicPair = 3

class IncomingControl:
    stream: IncomingControlStream
    value: int
    def __init__(self, stream: IncomingControlStream = IncomingControlStream.Pic,
                 value: int = 0) -> None: ...

class PlanOperation:
    class Delay:
        def __init__(self) -> None: ...
    class Return:
        def __init__(self) -> None: ...
    class Send:
        controls: tuple[IncomingControl, ...]
        words: int
        raw_operand: int
        send_control: Optional[int]
        encoding: SendEncoding
        def __init__(self, controls: Sequence[IncomingControl] = (), words: int = 0,
                     raw_operand: int = 0, send_control: Optional[int] = None,
                     encoding: SendEncoding = SendEncoding.Explicit) -> None: ...
    class Sync:
        operand: int
        def __init__(self, operand: int = 0) -> None: ...
    class Unknown:
        word: int
        def __init__(self, word: int = 0) -> None: ...
    value: Union[PlanOperation.Delay, IncomingControl, PlanOperation.Send, PlanOperation.Sync,
                 PlanOperation.Return, PlanOperation.Unknown]
    def __init__(self, value: Union[PlanOperation.Delay, IncomingControl, PlanOperation.Send,
                                    PlanOperation.Sync, PlanOperation.Return,
                                    PlanOperation.Unknown] = ...) -> None: ...

class DecodedOperation:
    operation: PlanOperation
    advance: int
    width: int
    def __init__(self, operation: PlanOperation = ..., advance: int = 0, width: int = 1) -> None: ...

class DecodedPlanInstruction:
    operation: PlanOperation
    address: Optional[int]
    word_offset: int
    start_cycle: int
    end_cycle: int
    def __init__(self, operation: PlanOperation = ..., address: Optional[int] = None,
                 word_offset: int = 0, start_cycle: int = 0, end_cycle: int = 0) -> None: ...

class PlanProgramDiagnostic:
    instructions: tuple[DecodedPlanInstruction, ...]
    event_cycles: int
    row_words: int
    def __init__(self, instructions: Sequence[DecodedPlanInstruction] = (),
                 event_cycles: int = 0, row_words: int = 0) -> None: ...

def decode_operation(words: WordsLike, offset: int = 0) -> DecodedOperation: ...
def diagnose_plan_program(words: WordsLike,
                          base_address: Optional[int] = None) -> PlanProgramDiagnostic: ...
def validate_tile_program(tile: int, schedule: TileProgramSchedule,
                          words: WordsLike) -> PlanProgramDiagnostic: ...

# ---- Host transfers ----

class HostPacketSize(Enum):
    Short = 0
    Long = 1

class HostPacketHeader:
    word0: int
    word1: int
    def __init__(self, word0: int = 0, word1: int = 0) -> None: ...

class HostTransferChunk:
    tile_address: int
    host_offset: int
    bytes: int
    header: HostPacketHeader
    def __init__(self, tile_address: int = 0, host_offset: int = 0, bytes: int = 0,
                 header: HostPacketHeader = ...) -> None: ...

class TileToHostProgram:
    @property
    def instructions(self) -> Words: ...
    @property
    def packet_words(self) -> Words: ...
    def __init__(self, instructions: WordsLike = (), packet_words: WordsLike = ()) -> None: ...

class HostHierarchy:
    xreq_physical_tile: int
    target_physical_tile: int
    def __init__(self, xreq_physical_tile: int = 0, target_physical_tile: int = 0) -> None: ...

def validate_host_tile(physical_tile: int) -> None: ...
def host_packet_size(host_offset: int, bytes: int) -> HostPacketSize: ...
def host_route_word0(physical_tile: int) -> int: ...
def host_route_word1(physical_tile: int) -> int: ...
def host_address_length(host_offset: int, bytes: int, size: HostPacketSize) -> int: ...
def tile_to_host_packet(physical_tile: int, host_offset: int, bytes: int) -> HostPacketHeader: ...
def host_to_tile_packet(physical_tile: int, tile_address: int, host_offset: int,
                        bytes: int) -> HostPacketHeader: ...
def zero_byte_read_packet(physical_tile: int, dummy_tile_address: int) -> HostPacketHeader: ...
def plan_host_to_tile(physical_tile: int, tile_address: int, host_offset: int,
                      bytes: int) -> tuple[HostTransferChunk, ...]: ...
def plan_tile_to_host(physical_tile: int, tile_address: int, host_offset: int,
                      bytes: int) -> tuple[HostTransferChunk, ...]: ...
def plan_host_transfer(tile_address: int, host_offset: int, bytes: int, long_max_bytes: int,
                       packet: Callable[[int, int, int], HostPacketHeader]
                       ) -> tuple[HostTransferChunk, ...]: ...
def assemble_host_to_tile_target_program(physical_tile: int, tile_address: int,
                                         host_offset: int, bytes: int,
                                         packet_address: int) -> TileToHostProgram: ...
def assemble_tile_to_host_target_program(physical_tile: int, tile_address: int,
                                         host_offset: int, bytes: int, packet_address: int,
                                         command_address: int) -> TileToHostProgram: ...
def tile_to_host_target_instructions(chunks: Sequence[HostTransferChunk], packet_address: int,
                                     close_address: int) -> Words: ...
def host_hierarchy(target_physical_tile: int) -> HostHierarchy: ...
def host_mux_for_tile(physical_tile: int) -> int: ...
def assemble_host_xreq_program_for_targets(target_physical_tiles: Sequence[int],
                                           packet_address: int) -> TileToHostProgram: ...
def assemble_host_xreq_program(target_physical_tile: int,
                               packet_address: int) -> TileToHostProgram: ...
def wrap_host_operation(physical_tile: int, operation: WordsLike, entry_sync: int) -> Words: ...
def wrap_host_xreq_operation(physical_tile: int, operation: WordsLike) -> Words: ...
def wrap_host_target_operation(physical_tile: int, operation: WordsLike) -> Words: ...
def wrap_combined_host_operation(physical_tile: int, operation: WordsLike,
                                 xreq_packet_address: int) -> Words: ...
def append_local_host_completion(instructions: WordsLike) -> Words: ...
def assemble_host_command_read_program(packet_address: int, destination_address: int,
                                       host_offset: int) -> TileToHostProgram: ...

# ---- Transfers ----

class TransferKind(Enum):
    Multicast = 0
    PointToPoint = 1
    Paired = 2

class Transfer:
    kind: TransferKind
    source: int
    receivers: tuple[int, ...]
    words: int
    source_address: int
    receiver_addresses: tuple[int, ...]
    not_before: int
    name: Optional[str]
    after: tuple[int, ...]
    def __init__(self, kind: TransferKind = TransferKind.Multicast, source: int = 0,
                 receivers: Sequence[int] = (), words: int = 0, source_address: int = 0,
                 receiver_addresses: Sequence[int] = (), not_before: int = 0,
                 name: Optional[str] = None, after: Sequence[int] = ()) -> None: ...

# ---- Phase compiler ----

class CompileOrder(Enum):
    Given = 0
    Optimized = 1

class DataOrderKind(Enum):
    ReadBeforeWrite = 0
    WriteBeforeRead = 1

class DataOrder:
    @property
    def kind(self) -> DataOrderKind: ...
    @property
    def first(self) -> int: ...
    @property
    def second(self) -> int: ...
    @property
    def tile(self) -> int: ...
    @property
    def first_byte(self) -> int: ...
    @property
    def end_byte(self) -> int: ...
    def __init__(self, kind: DataOrderKind = DataOrderKind.ReadBeforeWrite, first: int = 0,
                 second: int = 0, tile: int = 0, first_byte: int = 0,
                 end_byte: int = 0) -> None: ...

class DataConflict:
    @property
    def other(self) -> int: ...
    @property
    def tile(self) -> int: ...
    @property
    def first_byte(self) -> int: ...
    @property
    def end_byte(self) -> int: ...
    def __init__(self, other: int = 0, tile: int = 0, first_byte: int = 0,
                 end_byte: int = 0) -> None: ...

class CompileError(ExchangeError):
    transfer: Optional[int]
    name: Optional[str]
    error: ExchangeError
    buffer: Optional[TransferBufferProblem]
    other_name: Optional[str]
    conflict: Optional[DataConflict]

class PlacementRule(Enum):
    Start = 0
    NotBefore = 1
    DataOrder = 2
    OutgoingPort = 3
    ReceiveControl = 4
    TileReserved = 5
    PairTileBusy = 6
    IncomingStream = 7
    Alignment = 8

class PlacementCause:
    rule: PlacementRule
    tile: Optional[int]
    transfer: Optional[int]
    until: int
    def __init__(self, rule: PlacementRule = PlacementRule.Start, tile: Optional[int] = None,
                 transfer: Optional[int] = None, until: int = 0) -> None: ...

class TransferPlacement:
    offset: int
    timing: PhaseTransferTiming
    cause: PlacementCause
    def __init__(self, offset: int = 0, timing: PhaseTransferTiming = ...,
                 cause: PlacementCause = ...) -> None: ...

class WordRole(Enum):
    Send = 0
    SendWithControl = 1
    ReceiveControl = 2
    Delay = 3
    Sync = 4
    Return = 5

class WordOrigin:
    transfer: Optional[int]
    role: WordRole
    def __init__(self, transfer: Optional[int] = None, role: WordRole = WordRole.Delay) -> None: ...

class CompiledPhase:
    @property
    def programs(self) -> PhasePrograms: ...
    @property
    def placements(self) -> tuple[TransferPlacement, ...]: ...
    @property
    def order(self) -> tuple[int, ...]: ...
    @property
    def order_used(self) -> CompileOrder: ...
    @property
    def horizon(self) -> int: ...
    @property
    def lower_bound(self) -> int: ...
    @property
    def provenance(self) -> tuple[tuple[WordOrigin, ...], ...]: ...
    @property
    def data_orders(self) -> tuple[DataOrder, ...]: ...
    @property
    def critical_path(self) -> tuple[int, ...]: ...
    @property
    def transfers(self) -> Optional[tuple[Transfer, ...]]: ...

def compile_phase(topology: Topology, transfers: Iterable[Transfer], *,
                  order: CompileOrder = CompileOrder.Optimized,
                  search: PhaseSearch = PhaseSearch.Fast,
                  progress: Optional[Callable[[int, int], None]] = None,
                  effort: int = 2) -> CompiledPhase: ...
def plan_transfer(topology: Topology, transfer: Transfer) -> MulticastPlan: ...
def reserved_tiles(topology: Topology, transfer: Transfer) -> tuple[int, ...]: ...
def phase_lower_bound(topology: Topology, transfers: Iterable[Transfer]) -> int: ...
def phase_data_orders(transfers: Iterable[Transfer]) -> tuple[DataOrder, ...]: ...

# ---- Phase files ----

class PhaseFileError(ValueError): ...

def load_phase(path: Union[str, bytes, Any], *, check_buffers: bool = True) -> list[Transfer]: ...
def parse_phase(text: str, file: str = "<string>", *,
                check_buffers: bool = True) -> list[Transfer]: ...

def write_phase(transfers: Iterable[Transfer]) -> str: ...
def example_patterns() -> tuple[str, ...]: ...
def example(pattern: str, *, words: int = 64, senders: int = 256, tiles: int = 8, group: int = 8,
            source_address: int = 0x40000, receive_address: int = 0x60000) -> list[Transfer]: ...
def render_phase(phase: CompiledPhase, format: str = "text") -> str: ...

# ---- Replay ----

class ReplayAnomalyKind(Enum):
    WrongAddress = 0
    ItemNotTaken = 1
    ItemLost = 2
    WriteCollision = 3
    UnplannedItem = 4
    FormatMismatch = 5
    BusyPairLane = 6
    UnplaceableWord = 7
    TransferIncomplete = 8
    OverwrittenRead = 9
    EarlyForward = 10
    MissingReturn = 11
    ReceiveAfterReturn = 12
    MuxNotNeutral = 13
    UntouchedTile = 14

class ReplayAnomaly:
    kind: ReplayAnomalyKind
    tile: int
    transfer: Optional[int]
    first_item: int
    item_count: int
    cycle: int
    expected_address: Optional[int]
    actual_address: Optional[int]
    other_transfer: Optional[int]
    def __init__(self, kind: ReplayAnomalyKind = ReplayAnomalyKind.WrongAddress, tile: int = 0,
                 transfer: Optional[int] = None, first_item: int = 0, item_count: int = 0,
                 cycle: int = 0, expected_address: Optional[int] = None,
                 actual_address: Optional[int] = None,
                 other_transfer: Optional[int] = None) -> None: ...
    def describe(self) -> str: ...

class ReplayTransferVerdict:
    items_expected: int
    items_correct: int
    complete: bool
    def __init__(self, items_expected: int = 0, items_correct: int = 0,
                 complete: bool = False) -> None: ...

class ReplayReport:
    def __init__(self, transfers: Sequence[ReplayTransferVerdict] = (),
                 anomalies: Sequence[ReplayAnomaly] = (), event_cycles: int = 0) -> None: ...
    @property
    def transfers(self) -> tuple[ReplayTransferVerdict, ...]: ...
    @property
    def anomalies(self) -> tuple[ReplayAnomaly, ...]: ...
    @property
    def event_cycles(self) -> int: ...
    def clean(self) -> bool: ...

def replay_phase(topology: Topology, transfers: Sequence[Transfer],
                 programs: Union[PhasePrograms, Sequence[Optional[WordsLike]]]) -> ReplayReport: ...

# ---- Listing ----

class ListedInstruction:
    @property
    def text(self) -> str: ...
    @property
    def controls_cycle(self) -> Optional[int]: ...
    def __init__(self, text: str = "", controls_cycle: Optional[int] = None) -> None: ...

def control_text(control: IncomingControl) -> str: ...
def operation_text(operation: PlanOperation) -> str: ...
def listed_instruction(instruction: DecodedPlanInstruction) -> ListedInstruction: ...
def listing(diagnostic: PlanProgramDiagnostic, words: WordsLike) -> str: ...

# ---- Buffer checks ----

TILE_MEMORY_BYTES: int

class TransferBuffer:
    @property
    def transfer(self) -> int: ...
    @property
    def receiver(self) -> Optional[int]: ...
    @property
    def tile(self) -> int: ...
    @property
    def start(self) -> int: ...
    @property
    def end(self) -> int: ...
    def __init__(self, transfer: int = 0, receiver: Optional[int] = None, tile: int = 0,
                 start: int = 0, end: int = 0) -> None: ...

class TransferBufferProblem:
    class Kind(Enum):
        PastMemoryEnd = 0
        OverlappingReceive = 1
    @property
    def kind(self) -> TransferBufferProblem.Kind: ...
    @property
    def buffer(self) -> TransferBuffer: ...
    @property
    def other(self) -> Optional[TransferBuffer]: ...
    def __init__(self, kind: TransferBufferProblem.Kind = ...,
                 buffer: TransferBuffer = ..., other: Optional[TransferBuffer] = None) -> None: ...

def transfer_item_bytes(transfer: Transfer) -> int: ...
def check_transfer_memory(transfer: Transfer, index: int = 0) -> Optional[TransferBufferProblem]: ...
def check_transfer_buffers(transfers: Sequence[Transfer]) -> Optional[TransferBufferProblem]: ...
