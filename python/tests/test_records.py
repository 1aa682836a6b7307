"""Records compare by value, print their debug forms, take keyword arguments and match."""

import copy

import pytest

import vantor_exchange as vx


def test_transfer_record():
    t = vx.Transfer(kind=vx.TransferKind.Multicast, source=0, receivers=[736, 1286], words=64,
                    source_address=327680, receiver_addresses=[393216, 393216])
    assert repr(t) == ("Transfer { kind: Multicast, source: 0, receivers: [736, 1286], words: 64, "
                       "source_address: 327680, receiver_addresses: [393216, 393216], "
                       "not_before: 0, name: None }")
    same = vx.Transfer(kind=vx.TransferKind.Multicast, source=0, receivers=(736, 1286), words=64,
                       source_address=327680, receiver_addresses=[393216] * 2)
    assert t == same and t != vx.Transfer() and t != "Transfer"
    same.name = "scatter"
    assert t != same and 'name: Some("scatter")' in repr(same)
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
    assert repr(plan).startswith("MulticastPlan { sender: [1098907651, ")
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
    assert repr(decoded) == ("DecodedOperation { operation: Send { controls: [], words: 64, "
                             "raw_operand: 0, send_control: Some(3), encoding: Explicit }, "
                             "advance: 64, width: 1 }")
    kinds = [type(i.operation.value).__name__
             for i in vx.diagnose_plan_program(plan.receivers[0], base_address=0).instructions]
    # The row's words after its return are zero and decode as Unknown(0).
    assert kinds[0] == "Sync" and "Return" in kinds and "IncomingControl" in kinds
    match vx.decode_operation([vx.RETURN_INSTRUCTION]).operation.value:
        case vx.PlanOperation.Return():
            pass
        case _:
            pytest.fail("no match")
    assert repr(vx.PlanOperation.Return()) == "Return"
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
    assert repr(vx.host_hierarchy(260)) == ("HostHierarchy { xreq_physical_tile: 4, "
                                            "target_physical_tile: 260 }")
