"""A phase built from Python is the phase the C++ tool builds, word for word; programs cross
as buffers; builders run side by side in threads."""

import json
import os
import pathlib
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

import vantor_exchange as vx

ROOT = pathlib.Path(__file__).resolve().parents[2]
KINDS = {"multicast": vx.TransferKind.Multicast, "point_to_point": vx.TransferKind.PointToPoint,
         "paired": vx.TransferKind.Paired}


def number(value):
    return int(value, 0) if isinstance(value, str) else value


def load_transfers(path):
    """The transfers of a phase description, as the tool reads them."""
    transfers = []
    described = json.loads(pathlib.Path(path).read_text())["transfers"]
    index = {t["name"]: i for i, t in enumerate(described) if "name" in t}
    for t in described:
        receivers = t["receivers"]
        addresses = t.get("receiver_addresses") or [t["receiver_address"]] * len(receivers)
        after = [a if isinstance(a, int) else index[a] for a in t.get("after", [])]
        transfers.append(vx.Transfer(kind=KINDS[t["kind"]], source=t["source"],
                                     receivers=receivers, words=t["words"],
                                     source_address=number(t["source_address"]),
                                     receiver_addresses=[number(a) for a in addresses],
                                     not_before=t.get("not_before", 0), name=t.get("name"),
                                     after=after))
    return transfers


def plan_transfer(topology, t):
    """The plan of `t` with its addresses patched, as the tool places it."""
    if t.kind == vx.TransferKind.Multicast:
        plan = topology.multicast(t.source, t.receivers, t.words, 0)
    elif t.kind == vx.TransferKind.Paired:
        plan = topology.paired_multicast(t.source, t.receivers, t.words)
    else:
        plan = topology.point_to_point(t.source, t.receivers[0], t.words)
        plan.receivers = [vx.finalize_point_receiver(plan.receivers[0],
                                                     topology.physical(t.source))]
    plan.sender = vx.patch_sender_address(plan.sender, t.source_address)
    plan.receivers = [vx.patch_receiver_address(row, address)
                      for row, address in zip(plan.receivers, t.receiver_addresses)]
    return plan


def run_phase(transfers, search=vx.PhaseSearch.Fast):
    topology = vx.Topology.kelvo()
    builder = vx.PhaseProgramBuilder(tile_count=len(topology), search=search)
    placed = []
    for t in transfers:
        plan = plan_transfer(topology, t)
        reserved = [topology.paired_logical(t.source)] if t.kind == vx.TransferKind.Paired else []
        requested = t.not_before
        while True:
            offset = builder.earliest_transfer_offset(source=t.source, reserved_tiles=reserved,
                                                      receivers=t.receivers, plan=plan,
                                                      words=t.words, requested=requested)
            # A forward (placed after what it forwards) reads each byte that a transfer it
            # names writes on its source tile from that transfer's receive horizon there on.
            timing = builder.transfer_timing_at(t.source, t.receivers, plan, offset, t.words)
            late = 0
            for w in t.after:
                written = transfers[w]
                r = list(written.receivers).index(t.source)
                unit = 8 if t.kind == vx.TransferKind.Paired else 4
                item = max(0, written.receiver_addresses[r] - t.source_address) // unit
                late = max(late, placed[w][1].receiver_horizons[r] - timing.payload_start - item)
            if late <= 0:
                break
            requested = offset + late
        timing = builder.append_transfer_at(t.source, reserved, t.receivers, plan, offset,
                                            t.words)
        placed.append((offset, timing))
    return placed, builder.finish()


def tool_phase(arguments):
    """The tool's JSON result: run the tool when the build names it, else its golden output."""
    tool = os.environ.get("VANTOR_EXCHANGE_TOOL")
    if tool:
        return json.loads(subprocess.run([tool, *arguments, "--order", "given", "--format", "json"], check=True,
                                         capture_output=True, text=True).stdout)
    if arguments == ["phase", "--example"]:
        return json.loads((ROOT / "tests/tool/cases/bundled-phase-json/stdout").read_text())
    pytest.skip("the vantor-exchange tool is not built")


def first_difference(a, b):
    for index, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"word {index}: {x:#010x} != {y:#010x}"
    return f"lengths {len(a)} != {len(b)}"


def assert_same_as_tool(expected, placed, phase):
    assert phase.event_cycles == expected["horizon"]
    for record, (offset, timing) in zip(expected["transfers"], placed, strict=True):
        assert offset == record["offset"], record.get("name")
        assert timing == vx.PhaseTransferTiming(**record["timing"]), record.get("name")
    tiles = {tile["tile"]: tile for tile in expected["tiles"]}
    for index, program in enumerate(phase.programs):
        if index not in tiles:
            assert program is None, f"tile {index}"
            continue
        assert program is not None, f"tile {index}"
        words = tiles[index]["words"]
        assert program == words, f"tile {index}: {first_difference(program, words)}"
        assert phase.tile_event_cycles[index] == tiles[index]["horizon"]


@pytest.mark.parametrize("search", [vx.PhaseSearch.Fast, vx.PhaseSearch.Reference])
def test_bundled_phase_equals_the_tool_word_for_word(search):
    placed, phase = run_phase(load_transfers(ROOT / "examples/bundled-phase.json"), search)
    assert_same_as_tool(tool_phase(["phase", "--example"]), placed, phase)
    # Every program passes the decoder back to the same horizon.
    for index, program in enumerate(phase.programs):
        if program is not None:
            assert vx.diagnose_plan_program(program).event_cycles == phase.tile_event_cycles[index]


def test_example_halo_phase_equals_the_tool(tmp_path):
    tool = os.environ.get("VANTOR_EXCHANGE_TOOL")
    if not tool:
        pytest.skip("the vantor-exchange tool is not built")
    description = tmp_path / "ring.json"
    description.write_text(subprocess.run([tool, "example", "ring", "--words", "16"], check=True,
                                          capture_output=True, text=True).stdout)
    placed, phase = run_phase(load_transfers(description))
    assert_same_as_tool(tool_phase(["phase", str(description)]), placed, phase)


def test_programs_cross_as_buffers_without_copies():
    _, phase = run_phase(load_transfers(ROOT / "examples/bundled-phase.json"))
    program = phase.program(736)
    view = memoryview(program)
    assert view.format == "I" and view.itemsize == 4 and view.readonly
    assert view.tolist() == list(program) == program.tolist()
    # Each access reads the same words in place.
    again = memoryview(phase.program(736))
    assert view.tobytes() == again.tobytes()
    # Buffers go back in without conversion, and the library reads them in place.
    assert vx.diagnose_plan_program(view) == vx.diagnose_plan_program(program.tolist())
    # The program outlives its phase.
    del phase
    assert view.tolist() == list(program)


def test_a_finished_builder_cannot_be_used_again():
    builder = vx.PhaseProgramBuilder(3)
    phase = builder.finish()
    assert phase.programs == [None, None, None] and phase.event_cycles == 0
    for call in (builder.finish, builder.tile_states,
                 lambda: builder.earliest_transfer_offset(0, [], [1], vx.MulticastPlan(), 1)):
        with pytest.raises(ValueError, match="finished"):
            call()


def test_builders_in_a_thread_pool_give_the_phases_of_one_thread():
    transfers = load_transfers(ROOT / "examples/bundled-phase.json")
    shifted = [[vx.Transfer(kind=t.kind, source=t.source, receivers=t.receivers, words=t.words,
                            source_address=t.source_address,
                            receiver_addresses=t.receiver_addresses, not_before=t.not_before + k)
                for t in transfers] for k in range(8)]
    alone = [run_phase(phase) for phase in shifted]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(run_phase, shifted))
    assert together == alone


def test_one_builder_shared_by_threads_takes_turns():
    topology = vx.Topology.kelvo()
    sources = range(0, 64, 2)

    def place(builder, source):
        plan = topology.multicast(source, [source + 1], 32, 0)
        offset = builder.earliest_transfer_offset(source, [], [source + 1], plan, 32, 0)
        return builder.append_transfer_at(source, [], [source + 1], plan, offset, 32)

    shared = vx.PhaseProgramBuilder(1472, vx.PhaseSearch.Fast)
    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(lambda source: place(shared, source), sources))
    alone = vx.PhaseProgramBuilder(1472, vx.PhaseSearch.Fast)
    for source in sources:
        place(alone, source)
    assert shared == alone
    assert shared.finish() == alone.finish()
