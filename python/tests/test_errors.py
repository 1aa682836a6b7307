"""Every library error reaches Python as its own exception class with its payload, and no input
crosses the boundary as a crash or a C++ exception."""

from array import array

import pytest

import vantor_exchange as vx

KELVO = vx.Topology.kelvo()
PLAN = KELVO.multicast(0, [736, 1286], 64, 0)

# (call, class, kind, debug form, payload attributes)
ERROR_CASES = [
    (lambda: KELVO.physical(1472), vx.TileError, vx.ErrorKind.Tile, "Tile(1472)", {"tile": 1472}),
    (lambda: KELVO.point_to_point(5, 5, 64), vx.DuplicateTileError, vx.ErrorKind.DuplicateTile,
     "DuplicateTile", {}),
    (lambda: KELVO.multicast(0, [736], 4149), vx.CountError, vx.ErrorKind.Count, "Count(4149)",
     {"count": 4149}),
    (lambda: KELVO.multicast(0, [], 64), vx.ReceiverSetError, vx.ErrorKind.ReceiverSet,
     "ReceiverSet", {}),
    (lambda: vx.decode_operation([0xF0000000], 0), vx.ScheduleError, vx.ErrorKind.Schedule,
     'Schedule("truncated SENDPICP payload")', {"message": "truncated SENDPICP payload"}),
    (lambda: vx.offset_plan(PLAN.receivers[0], 0xFFFFFFFF), vx.PlanOffsetRangeError,
     vx.ErrorKind.PlanOffsetRange, "PlanOffsetRange { cycles: 4294967295, maximum: 1572864 }",
     {"cycles": 0xFFFFFFFF, "maximum": 1572864}),
    (lambda: vx.patch_sender_address(PLAN.sender, 3), vx.AddressError, vx.ErrorKind.Address,
     "Address(3)", {"address": 3}),
    (lambda: vx.validate_host_tile(4096), vx.HostPacketError, vx.ErrorKind.HostPacket,
     "HostPacket", {}),
]


@pytest.mark.parametrize("call, cls, kind, text, payload", ERROR_CASES,
                         ids=[case[2].name for case in ERROR_CASES])
def test_each_kind_arrives_as_its_class_with_payload(call, cls, kind, text, payload):
    with pytest.raises(cls) as caught:
        call()
    error = caught.value
    assert isinstance(error, vx.ExchangeError)
    assert type(error) is cls
    assert error.kind == kind
    assert str(error) == text
    for name, value in payload.items():
        assert getattr(error, name) == value
    # Only the attributes of its own kind.
    other = {"tile", "count", "message", "cycles", "maximum", "address"} - set(payload)
    assert not any(hasattr(error, name) for name in other)


def test_classes_are_distinct_and_named_in_the_package():
    classes = {case[1] for case in ERROR_CASES}
    assert len(classes) == 8
    for cls in classes:
        assert cls.__module__ == "vantor_exchange"
        assert issubclass(cls, vx.ExchangeError) and issubclass(cls, Exception)


def test_a_failed_schedule_rule_names_the_rule_exactly():
    builder = vx.PhaseProgramBuilder(4)
    with pytest.raises(vx.ScheduleError) as caught:
        builder.earliest_transfer_offset(0, [], [1], PLAN, 64, 0)  # 1 receiver, 2 rows
    assert caught.value.message == "receiver row count"


BAD_TILES = [-1, 1 << 16, 1 << 32, 1 << 64, 1.5, "3", None, 1j]


@pytest.mark.parametrize("bad", BAD_TILES, ids=repr)
def test_out_of_range_or_wrong_type_integers_raise_type_error(bad):
    with pytest.raises(TypeError):
        KELVO.physical(bad)
    with pytest.raises(TypeError):
        KELVO.multicast(0, [736, bad], 64, 0)
    with pytest.raises(TypeError):
        vx.PhaseProgramBuilder(bad)
    with pytest.raises(TypeError):
        vx.host_hierarchy(bad)


@pytest.mark.parametrize("bad", [-1, 1 << 32, 1 << 70])
def test_words_outside_32_bits_raise_overflow_error(bad):
    with pytest.raises(OverflowError):
        vx.diagnose_plan_program([0x43A00000, bad])
    with pytest.raises(OverflowError):
        vx.Words([bad])


@pytest.mark.parametrize("words", [array("i", [1]), array("Q", [1]), b"\x00\x00\x00\x00",
                                   "abcd", 5, [1.0], [None]], ids=repr)
def test_words_of_another_type_raise_type_error(words):
    with pytest.raises(TypeError):
        vx.diagnose_plan_program(words)


def test_preconditions_of_the_library_become_python_errors():
    with pytest.raises(IndexError):
        vx.decode_operation([vx.RETURN_INSTRUCTION], 1)
    with pytest.raises(IndexError):
        vx.decode_operation([], 0)
    with pytest.raises(IndexError):
        vx.decode_operation([vx.RETURN_INSTRUCTION], -1)
    with pytest.raises(ValueError):  # a send carries at most two controls
        vx.PlanOperation.Send(controls=[vx.IncomingControl()] * 3)
    with pytest.raises(ValueError):
        vx.patch_sender_address(PLAN.sender[:8], 0x50000)
    with pytest.raises(IndexError):
        vx.PhaseProgramBuilder(2).finish().program(2)


def test_a_failed_call_changes_nothing():
    builder = vx.PhaseProgramBuilder(1472, vx.PhaseSearch.Fast)
    builder.append_transfer_at(0, [], [736, 1286], PLAN, 0, 64)
    before = builder.tile_states()
    with pytest.raises(vx.ScheduleError):
        builder.append_transfer_at(0, [], [736, 1286], PLAN, 0, 64)  # overlaps the first
    assert builder.tile_states() == before


def test_errors_raised_by_a_packet_builder_callback_propagate():
    class Boom(Exception):
        pass

    def explode(tile_address, host_offset, bytes):
        raise Boom(tile_address)

    with pytest.raises(Boom):
        vx.plan_host_transfer(0x50000, 0, 128, 1024, explode)
    with pytest.raises(TypeError):
        vx.plan_host_transfer(0x50000, 0, 128, 1024, lambda *args: 42)

    def refuse(tile_address, host_offset, bytes):
        vx.validate_host_tile(5000)

    with pytest.raises(vx.HostPacketError):
        vx.plan_host_transfer(0x50000, 0, 128, 1024, refuse)
