"""Records compare by value, print as the call that builds them, pickle, take keyword arguments
and match."""

import copy
import pathlib
import pickle

import pytest

import vantor_exchange as vx

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_transfer_record():
    t = vx.Transfer(kind=vx.TransferKind.Multicast, source=0, receivers=[736, 1286], words=64,
                    source_address=327680, receiver_addresses=[393216, 393216])
    assert repr(t) == ("Transfer(kind=TransferKind.Multicast, source=0, receivers=[736, 1286], "
                       "words=64, source_address=0x50000, receiver_addresses=[0x60000, 0x60000], "
                       "not_before=0, name=None, after=[])")
    same = vx.Transfer(kind=vx.TransferKind.Multicast, source=0, receivers=(736, 1286), words=64,
                       source_address=327680, receiver_addresses=[393216] * 2)
    assert t == same and t != vx.Transfer() and t != "Transfer"
    same.name = "scatter"
    assert t != same and repr(same).endswith(", name='scatter', after=[])")
    assert t.receivers == (736, 1286)  # a tuple: edits go through assignment
    match t:
        case vx.Transfer(vx.TransferKind.Multicast, 0, (736, 1286), words):
            assert words == 64
        case _:
            pytest.fail("no match")
    with pytest.raises(TypeError):
        hash(t)


def test_plan_rows_are_tuples_of_nine_words(kelvo):
    plan = kelvo.multicast(sender_logical=0, receiver_logical=[736, 1286], count=64)
    assert plan == kelvo.multicast(0, [736, 1286], 64, 0)
    assert len(plan.sender) == 9 and plan.sender[0] == vx.ROW_ENTRY_SYNC_INSTRUCTION
    assert repr(plan).startswith("MulticastPlan(sender=[1098907651, ")
    patched = vx.patch_sender_address(plan.sender, 0x50000)
    assert patched != plan.sender and plan.sender == kelvo.multicast(0, [736, 1286], 64).sender
    copy_plan = vx.MulticastPlan(sender=patched, receivers=plan.receivers)
    assert copy_plan != plan
    copy_plan.sender = plan.sender
    assert copy_plan == plan


def test_decoded_operations(kelvo):
    plan = kelvo.multicast(0, [736, 1286], 64)
    decoded = vx.decode_operation(words=plan.sender, offset=2)
    send = decoded.operation.value
    assert isinstance(send, vx.PlanOperation.Send)
    assert (send.words, send.encoding, send.send_control, send.controls) == (
        64, vx.SendEncoding.Explicit, 3, ())
    assert decoded == vx.DecodedOperation(
        operation=vx.PlanOperation(vx.PlanOperation.Send(words=64, send_control=3)),
        advance=64, width=1)
    assert repr(decoded) == ("DecodedOperation(operation=PlanOperation(value=PlanOperation.Send("
                             "controls=[], words=64, raw_operand=0, send_control=3, "
                             "encoding=SendEncoding.Explicit)), advance=64, width=1)")
    kinds = [type(i.operation.value).__name__
             for i in vx.diagnose_plan_program(plan.receivers[0], base_address=0).instructions]
    # The row's words after its return are zero and decode as Unknown(0).
    assert kinds[0] == "Sync" and "Return" in kinds and "IncomingControl" in kinds
    match vx.decode_operation([vx.RETURN_INSTRUCTION]).operation.value:
        case vx.PlanOperation.Return():
            pass
        case _:
            pytest.fail("no match")
    assert repr(vx.PlanOperation.Return()) == "PlanOperation.Return()"
    assert vx.PlanOperation.Delay() == vx.PlanOperation.Delay()
    assert vx.PlanOperation(vx.PlanOperation.Delay()) != vx.PlanOperation(vx.PlanOperation.Return())


def test_words_behave_as_a_sequence_of_ints():
    w = vx.Words([1, 2, 0xFFFFFFFF])
    assert len(w) == 3 and w[-1] == 0xFFFFFFFF and list(w) == [1, 2, 0xFFFFFFFF]
    assert w == [1, 2, 0xFFFFFFFF] and w == (1, 2, 0xFFFFFFFF) and w != [1, 2] and w != "x"
    assert w[1:] == [2, 0xFFFFFFFF] and isinstance(w[1:], vx.Words)
    assert repr(w) == "Words([0x00000001, 0x00000002, 0xffffffff])"
    assert vx.Words(memoryview(w)) == w
    with pytest.raises(IndexError):
        w[3]
    with pytest.raises(TypeError):
        memoryview(w)[0] = 5  # read-only


def test_schedule_validation_from_python(kelvo):
    plan = kelvo.multicast(0, [736], 64)
    schedule = vx.TileProgramSchedule()
    schedule.append_sender_at(plan.sender, schedule.earliest_sender_offset(plan.sender, 0))
    program = schedule.finish()
    diagnostic = vx.validate_tile_program(0, schedule, program)
    assert diagnostic.event_cycles == schedule.event_cycles == schedule.senders[0].end_cycles
    with pytest.raises(vx.ScheduleError) as caught:
        vx.validate_tile_program(0, schedule, program[1:])  # without its opening delay
    assert caught.value.message == "encoded tile horizon mismatch"
    assert copy.copy(schedule) == schedule and schedule != vx.TileProgramSchedule()


def test_host_programs(kelvo):
    chunks = vx.plan_host_to_tile(physical_tile=4, tile_address=0x50000, host_offset=0,
                                  bytes=2048)
    assert [c.bytes for c in chunks] == [1024, 1024]
    assert chunks[0] == vx.HostTransferChunk(tile_address=0x50000, host_offset=0, bytes=1024,
                                             header=chunks[0].header)
    own = vx.plan_host_transfer(0x50000, 0, 2048, 1024,
                                lambda t, h, b: vx.host_to_tile_packet(4, t, h, b))
    assert own == chunks
    program = vx.assemble_host_to_tile_target_program(4, 0x50000, 0, 2048, 0x60000)
    assert program.instructions[-1] == vx.RETURN_INSTRUCTION
    assert memoryview(program.packet_words).format == "I"
    wrapped = vx.wrap_host_target_operation(4, program.instructions)
    assert wrapped[0] != program.instructions[0] and wrapped[-1] == vx.RETURN_INSTRUCTION
    assert repr(vx.host_hierarchy(260)) == ("HostHierarchy(xreq_physical_tile=4, "
                                            "target_physical_tile=260)")


# (keyword arguments, exception class, message): a bad number names its argument.
BAD_TRANSFER_ARGUMENTS = [
    ({"source": -1}, OverflowError, "Transfer.source: -1 is out of range (0..65535)"),
    ({"source": 1 << 16}, OverflowError, "Transfer.source: 65536 is out of range (0..65535)"),
    ({"words": 1 << 70}, OverflowError,
     f"Transfer.words: {1 << 70} is out of range (0..4294967295)"),
    ({"not_before": -5}, OverflowError, "Transfer.not_before: -5 is out of range (0..4294967295)"),
    ({"source_address": 1.5}, TypeError, "Transfer.source_address: expected an int, found float"),
    ({"receivers": [736, -2]}, OverflowError,
     "Transfer.receivers[1]: -2 is out of range (0..65535)"),
    ({"receivers": [736, "5"]}, TypeError, "Transfer.receivers[1]: expected an int, found str"),
    ({"receivers": "736"}, TypeError, "Transfer.receivers: expected a list of ints, found str"),
    ({"receiver_addresses": 5}, TypeError,
     "Transfer.receiver_addresses: expected a list of ints, found int"),
]


@pytest.mark.parametrize("fields, cls, message", BAD_TRANSFER_ARGUMENTS,
                         ids=[next(iter(case[0])) for case in BAD_TRANSFER_ARGUMENTS])
def test_a_bad_transfer_field_is_named(fields, cls, message):
    with pytest.raises(cls) as caught:
        vx.Transfer(**fields)
    assert str(caught.value) == message
    # Assigning the field checks it the same way, and leaves the record as it was.
    t = vx.Transfer(source=3, receivers=[4], receiver_addresses=[0x60000])
    name, value = next(iter(fields.items()))
    with pytest.raises(cls) as caught:
        setattr(t, name, value)
    assert str(caught.value) == message
    assert t == vx.Transfer(source=3, receivers=[4], receiver_addresses=[0x60000])


def record_samples(kelvo):
    transfer = vx.Transfer(kind=vx.TransferKind.Paired, source=0, receivers=[736, 737], words=64,
                           source_address=0x40000, receiver_addresses=[0x60000, 0x61000],
                           not_before=7, name="scatter \u00e9'\"")
    plan = kelvo.multicast(0, [736, 1286], 64)
    compiled = vx.compile_phase(kelvo, [vx.Transfer(source=0, receivers=[736], words=16,
                                                    source_address=0x40000,
                                                    receiver_addresses=[0x60000])])
    schedule = vx.TileProgramSchedule()
    schedule.append_sender_at(plan.sender, 0)
    return [
        transfer,
        vx.Transfer(),
        plan,
        compiled.placements[0],
        compiled.placements[0].timing,
        vx.PlacementCause(rule=vx.PlacementRule.OutgoingPort, tile=5, transfer=2, until=1144),
        compiled.provenance[0][0],
        vx.WordOrigin(transfer=None, role=vx.WordRole.Sync),
        vx.decode_operation(plan.sender, 2),
        vx.decode_operation([vx.RETURN_INSTRUCTION]),
        vx.diagnose_plan_program(plan.receivers[0], base_address=0),
        vx.PlanOperation.Sync(operand=3),
        vx.IncomingControl(stream=vx.IncomingControlStream.Xpic, value=9),
        vx.host_hierarchy(260),
        vx.plan_host_to_tile(physical_tile=4, tile_address=0x50000, host_offset=0, bytes=2048)[0],
        vx.ReplayAnomaly(kind=vx.ReplayAnomalyKind.ItemLost, tile=5, transfer=1, first_item=2,
                         item_count=3, cycle=40, expected_address=0x60000, actual_address=None),
        vx.ReplayTransferVerdict(items_expected=10, items_correct=9, complete=False),
        schedule.senders[0],
        vx.DataOrder(kind=vx.DataOrderKind.WriteBeforeRead, first=0, second=2, tile=1286,
                     first_byte=0x60000, end_byte=0x60100),
        vx.DataConflict(other=2, tile=3, first_byte=0x60000, end_byte=0x60400),
        vx.TransferBuffer(transfer=1, receiver=0, tile=5, start=0x60020, end=0x60060),
        vx.check_transfer_buffers([
            vx.Transfer(source=0, receivers=[5], words=16, receiver_addresses=[0x60000]),
            vx.Transfer(source=1, receivers=[5], words=16, receiver_addresses=[0x60020])]),
        vx.TransferBufferProblem(kind=vx.TransferBufferProblem.Kind.PastMemoryEnd,
                                 buffer=vx.TransferBuffer(tile=5, start=0xFFFF0, end=0x100010)),
        vx.listed_instruction(vx.diagnose_plan_program(plan.receivers[0]).instructions[1]),
    ]


def test_records_repr_as_their_call_and_pickle(kelvo):
    namespace = vars(vx)
    for record in record_samples(kelvo):
        text = repr(record)
        assert text.startswith(type(record).__qualname__ + "(") and "{" not in text, text
        assert "Some(" not in text and "<" not in text, text
        assert eval(text, namespace) == record, text
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(record, protocol))
            assert type(again) is type(record) and again == record, text
        assert copy.deepcopy(record) == record


# The module's classes whose objects are not values to pickle: builders that the caller owns
# and fills (copy them with copy.copy).
NOT_PICKLED = {"PhaseProgramBuilder", "TileProgramSchedule"}


def test_every_value_the_module_returns_pickles(kelvo):
    transfers = vx.load_phase(ROOT / "examples/bundled-phase.json")
    compiled = vx.compile_phase(kelvo, transfers)
    report = vx.replay_phase(kelvo, transfers, compiled.programs)
    anomaly = vx.ReplayAnomaly(kind=vx.ReplayAnomalyKind.OverwrittenRead, tile=5, transfer=2,
                               first_item=0, item_count=64, cycle=169, other_transfer=1)
    exported = {name: cls for name, cls in vars(vx).items()
                if isinstance(cls, type) and not issubclass(cls, BaseException)
                and not name.startswith("_")}
    enums = [member for cls in exported.values() if hasattr(cls, "__members__")
             for member in cls.__members__.values()]
    plan = kelvo.multicast(0, [736], 64)
    schedule = vx.TileProgramSchedule()
    window = schedule.append_receiver_at(plan.receivers[0], 0, 64)
    chunk = vx.plan_host_to_tile(physical_tile=4, tile_address=0x50000, host_offset=0,
                                 bytes=1024)[0]
    samples = record_samples(kelvo) + enums + [
        window, window.events[0], schedule.receive_stream, chunk.header,
        vx.diagnose_plan_program(plan.receivers[0]).instructions[1],
        vx.decode_operation(plan.sender, 2).operation,
        vx.assemble_host_to_tile_target_program(4, 0x50000, 0, 2048, 0x60000),
        compiled, compiled.programs, report, vx.Words([1, 0xFFFFFFFF]), kelvo,
        vx.Topology([3, 1, 2]),
        vx.ReplayReport(transfers=[vx.ReplayTransferVerdict(items_expected=64, items_correct=0)],
                        anomalies=[anomaly], event_cycles=400),
    ]
    missing = set(exported) - NOT_PICKLED - {type(sample).__name__ for sample in samples}
    assert not missing, f"no sample of {sorted(missing)}"
    for sample in samples:
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(sample, protocol))
            assert type(again) is type(sample) and again == sample, repr(sample)
    again = pickle.loads(pickle.dumps(report))
    assert again.transfers == report.transfers and again.clean() and repr(again) == repr(report)
    assert repr(report) == f"ReplayReport(transfers=4, anomalies=0, event_cycles={report.event_cycles})"
    assert again.event_cycles == compiled.horizon
    assert pickle.loads(pickle.dumps(compiled)).data_orders == compiled.data_orders
    assert compiled.data_orders == vx.phase_data_orders(transfers) != ()
    # A phase pickled without its data orderings (8 items) gets them again from its transfers.
    older = vx.CompiledPhase.__new__(vx.CompiledPhase)
    older.__setstate__(compiled.__getstate__()[:8])
    assert older == compiled


def test_words_programs_and_compiled_phases_pickle(kelvo):
    transfers = vx.example("ring", words=16)
    compiled = vx.compile_phase(kelvo, transfers)
    again = pickle.loads(pickle.dumps(compiled))
    assert again == compiled and again.transfers == tuple(transfers)
    assert again.provenance == compiled.provenance and again.placements == compiled.placements
    assert again.critical_path == compiled.critical_path
    assert again.programs == compiled.programs
    assert repr(compiled.programs) == ("PhasePrograms(tiles=1472, tiles_with_programs="
                                       f"{sum(p is not None for p in compiled.programs.programs)}, "
                                       f"event_cycles={compiled.horizon})")
    words = vx.Words([0, 1, 0xDEADBEEF, 0xFFFFFFFF])
    assert pickle.loads(pickle.dumps(words)) == words
    assert pickle.loads(pickle.dumps(vx.Words())) == vx.Words()
    # A damaged state is refused with ValueError, not read past its end.
    with pytest.raises(ValueError, match="whole 4-byte words"):
        vx.Words.__new__(vx.Words).__setstate__((b"abc",))
    for enum in (vx.TransferKind.Paired, vx.CompileOrder.Optimized, vx.WordRole.Return):
        assert pickle.loads(pickle.dumps(enum)) == enum


def test_module_reports_its_version():
    assert isinstance(vx.__version__, str) and vx.__version__.count(".") == 2
