"""Phases compiled from Python are the tool's phases word for word; phase files read the same
from both; replay, listing and buffer checks; every failure arrives as a Python exception."""

import json
import os
import pathlib
import pickle
import random
import signal
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import vantor_exchange as vx

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ.get("VANTOR_EXCHANGE_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="the vantor-exchange tool is not built")


def run_tool(*arguments, check=True):
    return subprocess.run([TOOL, *arguments], check=check, capture_output=True, text=True)


@pytest.fixture(scope="module")
def halo_file(tmp_path_factory):
    if not TOOL:
        pytest.skip("the vantor-exchange tool is not built")
    path = tmp_path_factory.mktemp("halo") / "halo.json"
    path.write_text(run_tool("example", "halo").stdout)
    return path


# The tool's spelling of every WordRole.
ROLE_NAMES = {vx.WordRole.Send: "send", vx.WordRole.SendWithControl: "send_control",
              vx.WordRole.ReceiveControl: "receive_control", vx.WordRole.Delay: "delay",
              vx.WordRole.Sync: "sync", vx.WordRole.Return: "return"}


def assert_same_as_tool(compiled, expected):
    assert compiled.horizon == expected["horizon"] == compiled.programs.event_cycles
    assert compiled.lower_bound == expected["lower_bound"]
    assert vx.CompileOrder.__members__[expected["order_used"].capitalize()] == compiled.order_used
    assert list(compiled.order) == expected["order"]
    for placement, record in zip(compiled.placements, expected["transfers"], strict=True):
        assert placement.offset == record["offset"], record.get("name")
        assert placement.timing == vx.PhaseTransferTiming(**record["timing"]), record.get("name")
        # What set the offset, as the tool writes it.
        cause = record["cause"]
        rule = "".join(part.capitalize() for part in cause["rule"].split("_"))
        assert placement.cause == vx.PlacementCause(
            rule=vx.PlacementRule.__members__[rule], tile=cause.get("tile"),
            transfer=cause.get("transfer"), until=cause["until"]), record.get("name")
    assert list(compiled.critical_path) == expected["critical_path"]
    tiles = {tile["tile"]: tile for tile in expected["tiles"]}
    for index, program in enumerate(compiled.programs.programs):
        if index not in tiles:
            assert program is None, f"tile {index}"
            continue
        assert program is not None and list(program) == tiles[index]["words"], f"tile {index}"
        assert compiled.programs.tile_event_cycles[index] == tiles[index]["horizon"]
    # Every word's origin is the one the tool writes.
    for index, origins in enumerate(compiled.provenance):
        if index not in tiles:
            assert origins == (), f"tile {index}"
            continue
        assert [o.transfer for o in origins] == tiles[index]["word_transfers"], f"tile {index}"
        assert [ROLE_NAMES[o.role] for o in origins] == tiles[index]["word_roles"], f"tile {index}"


@needs_tool
@pytest.mark.parametrize("order", [vx.CompileOrder.Given, vx.CompileOrder.Optimized])
def test_halo_compiles_to_the_tools_words(kelvo, halo_file, order):
    name = "given" if order == vx.CompileOrder.Given else "optimized"
    expected = json.loads(run_tool("phase", str(halo_file), "--order", name, "--format",
                                   "json").stdout)
    compiled = vx.compile_phase(kelvo, vx.load_phase(halo_file), order=order)
    assert_same_as_tool(compiled, expected)
    # Both searches give the same phase; the result is a value.
    again = vx.compile_phase(kelvo, vx.load_phase(str(halo_file)), order=order,
                             search=vx.PhaseSearch.Reference)
    assert again == compiled and "CompiledPhase(" in repr(compiled)


@needs_tool
def test_effort_gives_the_tools_words_and_more_is_never_longer(kelvo, halo_file):
    expected = json.loads(run_tool("phase", str(halo_file), "--effort", "0", "--format",
                                   "json").stdout)
    transfers = vx.load_phase(halo_file)
    least = vx.compile_phase(kelvo, transfers, order=vx.CompileOrder.Optimized, effort=0)
    assert_same_as_tool(least, expected)
    default = vx.compile_phase(kelvo, transfers, order=vx.CompileOrder.Optimized)
    assert default.horizon <= least.horizon
    with pytest.raises(TypeError):
        vx.compile_phase(kelvo, transfers, effort=-1)


@needs_tool
def test_compiled_halo_replays_clean_and_a_changed_word_is_caught(kelvo, halo_file):
    transfers = vx.load_phase(halo_file)
    compiled = vx.compile_phase(kelvo, transfers)
    report = vx.replay_phase(kelvo, transfers, compiled.programs)
    assert report.clean() and report.anomalies == ()
    assert all(v.complete and v.items_correct == v.items_expected > 0 for v in report.transfers)
    assert report.event_cycles == compiled.horizon
    assert repr(report.transfers[0]).startswith("ReplayTransferVerdict(items_expected=")

    # A receiver whose program is missing takes none of its items.
    tile = transfers[0].receivers[0]
    programs = list(compiled.programs.programs)
    programs[tile] = None
    report = vx.replay_phase(kelvo, transfers, programs)
    assert not report.clean()
    assert not report.transfers[0].complete
    assert report.transfers[0].items_correct < report.transfers[0].items_expected
    assert any(a.tile == tile and a.transfer == 0 for a in report.anomalies)
    anomaly = report.anomalies[0]
    assert isinstance(anomaly.kind, vx.ReplayAnomalyKind)
    assert repr(anomaly).startswith("ReplayAnomaly(kind=ReplayAnomalyKind.") and anomaly.describe().startswith("tile ")


@needs_tool
def test_listing_is_the_tools_mnemonics(kelvo, halo_file):
    compiled = vx.compile_phase(kelvo, vx.load_phase(halo_file))
    tile = next(i for i, p in enumerate(compiled.programs.programs) if p is not None)
    program = compiled.programs.program(tile)
    diagnostic = vx.diagnose_plan_program(program)
    text = vx.listing(diagnostic, program)
    lines = text.splitlines()
    assert len(lines) >= len(diagnostic.instructions)
    for instruction in diagnostic.instructions:
        listed = vx.listed_instruction(instruction)
        line = next(line for line in lines if listed.text in line)
        assert f"{program[instruction.word_offset]:08x}" in line.lower()
        assert vx.operation_text(instruction.operation)
    for stream, prefix in ((vx.IncomingControlStream.Pic, "pic "),
                           (vx.IncomingControlStream.Xpic, "xpic ")):
        for value in (0, 5, 0x3fff):
            assert vx.control_text(vx.IncomingControl(stream, value)).startswith(prefix)


def test_compile_errors_name_the_transfer_and_carry_the_error(kelvo):
    good = vx.Transfer(source=0, receivers=[736], words=16, source_address=0x40000,
                       receiver_addresses=[0x60000], name="good")
    def multicast(receivers, addresses=None, **fields):
        return vx.Transfer(**{"source": 0, "words": 16, "source_address": 0x40000, **fields},
                           receivers=receivers,
                           receiver_addresses=addresses or [0x70000 + 0x1000 * i
                                                            for i in range(len(receivers))])
    pair = kelvo.paired_logical(736)
    # (transfer, error class, message): what is wrong with tiles or addresses is said as the
    # tool's reader says it for a phase file; other errors are the library's form.
    cases = [
        (multicast([], name="empty"), vx.ReceiverSetError, "transfers[1] (empty).receivers: no receivers"),
        (multicast([1], source=5000), vx.TileError,
         "transfers[1].source: the source tile 5000 is outside the kelvo board (0..1471)"),
        (multicast([1], words=0, name="zero"), vx.CountError, "transfers[1] (zero): Count(0)"),
        (multicast([1, 2], [0x70000], name="short"), vx.ReceiverSetError,
         "transfers[1] (short).receiver_addresses: expected one address per receiver (2), found 1"),
        (multicast([736, 1472]), vx.ReceiverSetError,
         "transfers[1].receivers[1]: tile 1472 is outside the kelvo board (0..1471)"),
        (multicast([736, 0], name="self"), vx.ReceiverSetError,
         "transfers[1] (self).receivers[1]: tile 0 is the source"),
        (multicast([736, 5, 736]), vx.ReceiverSetError,
         "transfers[1].receivers[2]: tile 736 is given twice (also receivers[0])"),
        (multicast([736], kind=vx.TransferKind.Paired, words=64), vx.ReceiverSetError,
         f"transfers[1].receivers[0]: tile 736 comes without its pair tile {pair} "
         "(paired receivers are whole pairs)"),
        (multicast([5, 6], kind=vx.TransferKind.PointToPoint), vx.ReceiverSetError,
         "transfers[1].receivers: a point-to-point transfer takes exactly one receiver, found 2"),
    ]
    for bad, kind, message in cases:
        for function in (lambda t: vx.compile_phase(kelvo, t),
                         lambda t: vx.compile_phase(kelvo, t, order=vx.CompileOrder.Optimized),
                         lambda t: vx.phase_lower_bound(kelvo, t)):
            with pytest.raises(vx.CompileError) as caught:
                function([good, bad])
            error = caught.value
            assert isinstance(error, vx.ExchangeError)
            assert error.transfer == 1 and error.name == bad.name
            assert isinstance(error.error, kind) and error.__cause__ is error.error
            assert error.kind == error.error.kind
            assert str(error) == message
    # On another topology the reader's account of the kelvo board does not apply.
    small = vx.Topology(list(range(4)))
    with pytest.raises(vx.CompileError) as caught:
        vx.compile_phase(small, [multicast([1, 1])])
    assert str(caught.value) == f"transfers[0]: {caught.value.error}"
    with pytest.raises(vx.ReceiverSetError):
        vx.plan_transfer(kelvo, cases[0][0])
    for kind in (vx.TransferKind.Paired, vx.TransferKind.Multicast):
        with pytest.raises(vx.TileError):
            vx.reserved_tiles(kelvo, vx.Transfer(kind=kind, source=5000, receivers=[2], words=64))

    # A refused buffer: the problem and the earlier transfer's name come along, and the message
    # is the library's line for it.
    first = vx.Transfer(source=0, receivers=[5], words=16, source_address=0x40000,
                        receiver_addresses=[0x60000], name="a")
    second = vx.Transfer(source=1, receivers=[5], words=16, source_address=0x40000,
                         receiver_addresses=[0x60020], name="b")
    with pytest.raises(vx.CompileError) as caught:
        vx.compile_phase(kelvo, [first, second])
    error = caught.value
    assert (error.transfer, error.name, error.other_name) == (1, "b", "a")
    assert error.buffer == vx.check_transfer_buffers([first, second])
    assert isinstance(error.error, vx.ScheduleError)
    assert error.error.message == "overlapping receive buffers"
    assert str(error) == f"transfers[1] (b): {error.buffer} (a)"
    late = vx.Transfer(source=0, receivers=[5], words=16, source_address=0x40000,
                       receiver_addresses=[vx.TILE_MEMORY_BYTES - 4])
    with pytest.raises(vx.CompileError) as caught:
        vx.compile_phase(kelvo, [late])
    assert caught.value.other_name is None and caught.value.buffer.buffer.receiver == 0
    assert caught.value.error.message == "buffer past the end of tile memory"
    good_only = vx.compile_phase(kelvo, [first])
    assert good_only.provenance[0] and all(isinstance(o, vx.WordOrigin)
                                           for o in good_only.provenance[0])


def test_progress_is_reported_and_its_exception_raised_after_the_compile(kelvo):
    transfers = [vx.Transfer(source=s, receivers=[s + 1], words=16, source_address=0x40000,
                             receiver_addresses=[0x60000]) for s in range(0, 8, 2)]
    seen = []
    vx.compile_phase(kelvo, transfers, progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1] and [d for d, _ in seen] == sorted(d for d, _ in seen)

    def fail(done, total):
        raise KeyError("stop")
    with pytest.raises(KeyError):
        vx.compile_phase(kelvo, transfers, progress=fail)


@pytest.fixture(scope="module")
def big_phase():
    # 261,632 transfers: a second of work and more in any build.
    return vx.example("all-to-all", tiles=512, words=1)


@pytest.mark.parametrize("with_progress", [False, True], ids=["checked", "progress"])
def test_ctrl_c_stops_a_long_compile_with_keyboard_interrupt(kelvo, big_phase, with_progress):
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(0.2, interrupt)
    progress = None
    if with_progress:
        # The signal arrives while transfers are placed; the compile stops at its next check
        # or in the callback, whichever runs first.
        timer = threading.Timer(0.05, interrupt)

        def progress(done, total):
            if done == 1:
                timer.start()
    else:
        timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vx.compile_phase(kelvo, big_phase, progress=progress)
        stopped = time.monotonic()
    finally:
        timer.cancel()
    assert sent
    if with_progress:
        # Stopped at once rather than after the whole compile. The bound is loose: after the
        # stop, a quarter of a million planned transfers are freed, which under the sanitizers
        # on a busy machine takes seconds by itself. (Without a callback the signal may land in
        # the buffer check, which runs to its end before the first check for signals.)
        assert stopped - sent[0] < 5
    # The module is usable afterwards.
    assert vx.compile_phase(kelvo, big_phase[:10]).horizon > 0


@needs_tool
def test_phase_file_errors_are_the_tools_messages(tmp_path):
    good = json.loads(run_tool("example", "ring", "--words", "16").stdout)
    overlap = json.loads(json.dumps(good))
    # Transfer 2 (from tile 2) writes where transfer 0 writes on tile 1; named, as names are
    # part of the message.
    overlap["transfers"][0]["name"] = "first"
    overlap["transfers"][2]["name"] = "third"
    overlap["transfers"][2]["receivers"] = good["transfers"][0]["receivers"]
    overlap["transfers"][2]["receiver_address"] = good["transfers"][0]["receiver_address"]
    past_end = json.loads(json.dumps(good))
    past_end["transfers"][0]["receiver_address"] = "0xffff0"
    bad_field = json.loads(json.dumps(good))
    bad_field["transfers"][2]["words"] = "many"
    cases = {
        "syntax": "{\"board\": \"kelvo\", \"transfers\": [\n  {\"kind\": }\n]}",
        "field": json.dumps(bad_field),
        "board": json.dumps({**good, "board": "other"}),
        "overlap": json.dumps(overlap),
        "past-end": json.dumps(past_end),
        "control": "{\"board\": \"kelvo\x01\"}",
    }
    for name, text in cases.items():
        path = tmp_path / f"{name}.json"
        path.write_text(text)
        with pytest.raises(vx.PhaseFileError) as caught:
            vx.load_phase(path)
        message = str(caught.value)
        assert "\n" not in message and message.startswith(str(path)), name
        result = run_tool("phase", str(path), check=False)
        assert result.returncode != 0 and message in result.stderr, name
        with pytest.raises(vx.PhaseFileError, match="^<string>"):
            vx.parse_phase(text)
    # The buffer checks are the tool's; without them the transfers come back as they are.
    assert len(vx.load_phase(tmp_path / "overlap.json", check_buffers=False)) == len(
        overlap["transfers"])
    with pytest.raises(OSError, match="^cannot read .*missing.json: No such file"):
        vx.load_phase(tmp_path / "missing.json")
    with pytest.raises(OSError, match="^cannot read"):
        vx.load_phase(tmp_path)
    with pytest.raises(ValueError, match="null byte"):
        vx.load_phase(str(tmp_path / "overlap.json") + "\0.txt")
    # A message quoting broken UTF-8 of the input keeps its bytes as escapes.
    broken = tmp_path / "broken.json"
    broken.write_bytes(b'{"board": "kelvo", "transfers": [\xc3]}')
    with pytest.raises(vx.PhaseFileError, match=r"\\xc3"):
        vx.load_phase(broken)


def test_buffer_checks(kelvo):
    first = vx.Transfer(source=0, receivers=[5], words=16, source_address=0x40000,
                        receiver_addresses=[0x60000])
    second = vx.Transfer(source=1, receivers=[5], words=16, source_address=0x40000,
                         receiver_addresses=[0x60020])
    paired = vx.Transfer(kind=vx.TransferKind.Paired, source=0, receivers=[2], words=64)
    assert vx.transfer_item_bytes(first) == 4 and vx.transfer_item_bytes(paired) == 8
    assert vx.check_transfer_buffers([first]) is None
    problem = vx.check_transfer_buffers([first, second])
    assert problem.kind == vx.TransferBufferProblem.Kind.OverlappingReceive
    assert (problem.buffer.transfer, problem.buffer.tile, problem.other.transfer) == (1, 5, 0)
    assert (problem.buffer.start, problem.buffer.end) == (0x60020, 0x60060)
    assert "receivers[0] (tile 5)" in str(problem) and "TransferBuffer(" in repr(problem)
    late = vx.Transfer(source=0, receivers=[5], words=16, source_address=vx.TILE_MEMORY_BYTES - 8,
                       receiver_addresses=[0x60000])
    problem = vx.check_transfer_memory(late, 3)
    assert problem.kind == vx.TransferBufferProblem.Kind.PastMemoryEnd
    assert problem.buffer.receiver is None and problem.buffer.transfer == 3
    assert problem.buffer.end == vx.TILE_MEMORY_BYTES + 56 and problem.other is None


def test_fuzzed_phase_files_and_bad_arguments_raise_python_exceptions(kelvo):
    text = (ROOT / "examples/bundled-phase.json").read_text()
    generator = random.Random(20261215)
    alphabet = "{}[]\",:0123456789-x.e \n\x00\x7fé"
    outcomes = {"parsed": 0, "refused": 0, "compile error": 0}
    for _ in range(300):
        mutated = list(text)
        for _ in range(generator.randint(1, 4)):
            position = generator.randrange(len(mutated))
            action = generator.randrange(3)
            if action == 0:
                del mutated[position]
            elif action == 1:
                mutated.insert(position, generator.choice(alphabet))
            else:
                mutated[position] = generator.choice(alphabet)
        try:
            transfers = vx.parse_phase("".join(mutated), "fuzz.json")
        except vx.PhaseFileError as error:
            assert str(error).startswith("fuzz.json") and "\n" not in str(error)
            outcomes["refused"] += 1
            continue
        try:
            vx.compile_phase(kelvo, transfers)
            outcomes["parsed"] += 1
        except vx.CompileError:
            outcomes["compile error"] += 1
    assert outcomes["refused"] and outcomes["parsed"]

    transfer = vx.Transfer(source=0, receivers=[1], words=16, source_address=0x40000,
                           receiver_addresses=[0x60000])
    bad_calls = [
        (lambda: vx.compile_phase(kelvo, [1, 2]), TypeError),
        (lambda: vx.compile_phase(kelvo, [transfer], order="fast"), TypeError),
        (lambda: vx.compile_phase(kelvo, [transfer], vx.CompileOrder.Given), TypeError),
        (lambda: vx.compile_phase(kelvo, [transfer], progress=5), TypeError),
        (lambda: vx.replay_phase(kelvo, [transfer], [None] * 3), vx.ScheduleError),
        (lambda: vx.replay_phase(kelvo, [transfer], "words"), TypeError),
        (lambda: vx.replay_phase(kelvo, [transfer], [[-1]] * vx.KELVO_TILE_COUNT), OverflowError),
        (lambda: vx.replay_phase(kelvo, [vx.Transfer(source=0, receivers=[1], words=0,
                                                     receiver_addresses=[0])],
                                 [None] * vx.KELVO_TILE_COUNT), vx.CountError),
        (lambda: vx.listing(vx.PlanProgramDiagnostic(), "x"), TypeError),
        (lambda: vx.load_phase(12), TypeError),
        (lambda: vx.parse_phase(b"{}"), TypeError),
        (lambda: vx.check_transfer_memory(transfer, -1), TypeError),
        (lambda: vx.compile_phase(kelvo, [transfer], order=vx.CompileOrder.Given, search=2**70),
         TypeError),
        # A method called on None instead of its object.
        (lambda: vx.ReplayReport.clean(None), TypeError),
        (lambda: vx.Topology.logical_to_physical.fget(None), TypeError),
    ]
    for call, kind in bad_calls:
        with pytest.raises(kind):
            call()
    with pytest.raises(TypeError, match=r"^transfers\[1\] is not a Transfer but str$"):
        vx.compile_phase(kelvo, [transfer, "x"])
    with pytest.raises(TypeError, match="not str"):
        vx.phase_lower_bound(kelvo, "transfers")
    # Any iterable of transfers is taken.
    assert vx.compile_phase(kelvo, (t for t in [transfer])) == vx.compile_phase(kelvo, [transfer])


def test_phases_compile_side_by_side_in_threads(kelvo):
    phases = [[vx.Transfer(source=s, receivers=[s + 1, s + 2, s + 3], words=words,
                           source_address=0x40000,
                           receiver_addresses=[0x60000 + 0x4000 * k for k in range(3)])
               for s in range(32)] for words in (16, 32, 48, 64)]
    alone = [vx.compile_phase(kelvo, p, order=vx.CompileOrder.Optimized) for p in phases]
    with ThreadPoolExecutor(2) as pool:
        together = list(pool.map(
            lambda p: vx.compile_phase(kelvo, p, order=vx.CompileOrder.Optimized), phases))
    assert together == alone


def point(name, source, receiver, words, source_address, receiver_address, after=(),
          not_before=0):
    return vx.Transfer(kind=vx.TransferKind.PointToPoint, source=source, receivers=[receiver],
                       words=words, source_address=source_address,
                       receiver_addresses=[receiver_address], name=name, after=list(after),
                       not_before=not_before)


# A relay 0 -> 5 -> 9 -> 13: each hop forwards what the one before delivered to its source.
RELAY = [point("hop-3", 9, 13, 300, 0x60000, 0x60000, after=[1]),
         point("hop-2", 5, 9, 300, 0x60000, 0x60000, after=[2]),
         point("hop-1", 0, 5, 300, 0x50000, 0x60000)]
# A ring of in-place shifts: each tile sends its 0x60000 on and receives the previous tile's
# there, so each send must read its tile before the previous one writes it.
RING = [point(None, i, (i + 1) % 4, 256, 0x60000, 0x60000) for i in range(4)]


def test_data_orders_are_the_tools_and_survive_the_compile(kelvo):
    bundled = vx.load_phase(ROOT / "examples/bundled-phase.json")
    # reply names scatter and forward in `after`: it forwards what each writes on tile 1286.
    expected = (
        vx.DataOrder(kind=vx.DataOrderKind.WriteBeforeRead, first=0, second=2, tile=1286,
                     first_byte=0x60000, end_byte=0x60100),
        vx.DataOrder(kind=vx.DataOrderKind.WriteBeforeRead, first=1, second=2, tile=1286,
                     first_byte=0x60100, end_byte=0x60190),
    )
    assert vx.phase_data_orders(bundled) == expected
    relay = vx.phase_data_orders(RELAY)
    assert [(o.kind, o.first, o.second, o.tile) for o in relay] == [
        (vx.DataOrderKind.WriteBeforeRead, 1, 0, 9), (vx.DataOrderKind.WriteBeforeRead, 2, 1, 5)]
    ring = vx.phase_data_orders(RING)
    assert {(o.kind, o.first, o.second, o.tile) for o in ring} == {
        (vx.DataOrderKind.ReadBeforeWrite, (i + 1) % 4, i, (i + 1) % 4) for i in range(4)}
    for transfers in (bundled, RELAY, RING):
        orders = vx.phase_data_orders(transfers)
        for order in vx.CompileOrder.__members__.values():
            compiled = vx.compile_phase(kelvo, transfers, order=order)
            assert compiled.data_orders == orders
            assert vx.replay_phase(kelvo, transfers, compiled.programs).clean()
    match expected[0]:
        case vx.DataOrder(vx.DataOrderKind.WriteBeforeRead, first, second, tile):
            assert (first, second, tile) == (0, 2, 1286)
        case _:
            pytest.fail("no match")
    assert vx.phase_data_orders([]) == ()


@needs_tool
def test_data_orders_match_the_tools_json(kelvo):
    written = json.loads(run_tool("phase", str(ROOT / "examples/bundled-phase.json"),
                                  "--format", "json").stdout)
    kinds = {"read_before_write": vx.DataOrderKind.ReadBeforeWrite,
             "write_before_read": vx.DataOrderKind.WriteBeforeRead}
    from_tool = tuple(vx.DataOrder(**{**o, "kind": kinds[o["kind"]]})
                      for o in written["data_orders"])
    bundled = vx.load_phase(ROOT / "examples/bundled-phase.json")
    compiled = vx.compile_phase(kelvo, bundled, order=vx.CompileOrder.Optimized)
    assert compiled.data_orders == from_tool and from_tool


def with_after(transfers, index, after):
    edited = list(transfers)
    edited[index] = vx.Transfer(**{**{name: getattr(transfers[index], name)
                                      for name in vx.Transfer.__match_args__}, "after": after})
    return edited


def late_ring():
    ring = list(RING)
    ring[3] = point(None, 3, 0, 256, 0x60000, 0x60000, not_before=1000)
    return ring


# (transfers, message, the transfer at fault, conflict, other_name, refused before placing):
# an ordering that fails carries the other transfer, the tile and the bytes.
ORDERING_ERRORS = [
    (with_after(RELAY, 1, [7]), 'transfers[1] (hop-2): Schedule("after names an unknown '
     'transfer")', 1, None, None, True),
    (with_after(RELAY, 1, [1]), 'transfers[1] (hop-2): Schedule("after names the transfer '
     'itself")', 1, None, None, True),
    (with_after(RELAY, 0, [2]), 'transfers[0] (hop-3): Schedule("after names a transfer that '
     'writes none of its source") with transfers[2] (hop-1) on tile 9, bytes 0x60000..0x604b0',
     0, vx.DataConflict(other=2, tile=9, first_byte=0x60000, end_byte=0x604b0), "hop-1", True),
    ([point("a", 5, 9, 64, 0x60000, 0x60000, after=[1]),
      point("b", 9, 5, 64, 0x60000, 0x60000, after=[0])],
     'transfers[0] (a): Schedule("cycle of after transfers") with transfers[1] (b) on tile 5, '
     'bytes 0x60000..0x60100', 0, vx.DataConflict(other=1, tile=5, first_byte=0x60000,
                                                  end_byte=0x60100), "b", True),
    (late_ring(), 'transfers[3]: Schedule("data ordering cannot be met") with transfers[2] on '
     'tile 3, bytes 0x60000..0x60400', 3, vx.DataConflict(other=2, tile=3, first_byte=0x60000,
                                                          end_byte=0x60400), None, False),
]


@pytest.mark.parametrize("transfers, message, transfer, conflict, other_name, early",
                         ORDERING_ERRORS, ids=[case[1].split('"')[1] for case in ORDERING_ERRORS])
def test_ordering_errors_carry_the_conflict(kelvo, transfers, message, transfer, conflict,
                                            other_name, early):
    calls = [lambda: vx.compile_phase(kelvo, transfers)]
    if early:
        calls.append(lambda: vx.phase_data_orders(transfers))
    else:
        assert vx.phase_data_orders(transfers)  # the orderings exist; placing them fails
    for call in calls:
        with pytest.raises(vx.CompileError) as caught:
            call()
        error = caught.value
        assert str(error) == message
        assert error.transfer == transfer and error.conflict == conflict
        assert error.other_name == other_name
        assert isinstance(error.error, vx.ScheduleError)
        # Sent back from a worker process, it keeps what it carries.
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is vx.CompileError and str(again) == message
        assert (again.transfer, again.conflict, again.other_name) == (transfer, conflict,
                                                                      other_name)
