"""The tool's outputs from Python: the example patterns, phase descriptions and every format of
a compiled phase, byte for byte what the command line writes."""

import os
import pathlib
import subprocess

import pytest

import vantor_exchange as vx

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ.get("VANTOR_EXCHANGE_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="the vantor-exchange tool is not built")


def run_tool(*arguments):
    return subprocess.run([TOOL, *arguments], check=True, capture_output=True, text=True).stdout


@needs_tool
@pytest.mark.parametrize("pattern", vx.example_patterns())
def test_examples_are_the_tools_descriptions(pattern):
    transfers = vx.example(pattern)
    text = vx.write_phase(transfers)
    assert text == run_tool("example", pattern)
    assert vx.parse_phase(text) == transfers


def test_example_options_and_errors():
    assert len(vx.example("all-to-all", tiles=4)) == 4 * 3
    assert len(vx.example("gather", senders=10)) == 10
    assert all(t.source_address == 0x48000 for t in vx.example("ring", source_address=0x48000))
    with pytest.raises(ValueError, match='^unknown pattern "no-such-pattern" \\(one of ring, '):
        vx.example("no-such-pattern")
    with pytest.raises(ValueError, match=r"^words: 0 is outside 1\.\.4148$"):
        vx.example("ring", words=0)
    with pytest.raises(ValueError, match=r"^tiles: 1 is outside 2\.\.1472$"):
        vx.example("all-to-all", tiles=1)
    with pytest.raises(TypeError):
        vx.example("ring", words=-1)


def test_a_written_description_reads_back_as_the_same_transfers():
    transfers = [
        vx.Transfer(source=0, receivers=[736, 1286], words=64, source_address=0x40000,
                    receiver_addresses=[0x60000, 0x61000], name="two \u00e9"),
        vx.Transfer(kind=vx.TransferKind.PointToPoint, source=3, receivers=[4], words=8,
                    source_address=0x40000, receiver_addresses=[0x60000], not_before=100),
    ]
    assert vx.parse_phase(vx.write_phase(transfers)) == transfers
    with pytest.raises(TypeError, match=r"transfers\[0\] is not a Transfer"):
        vx.write_phase([1])


@needs_tool
@pytest.mark.parametrize("format", ["text", "json", "hex", "html", "trace"])
@pytest.mark.parametrize("phase", ["ring", "bundled"])
def test_a_compiled_phase_renders_as_the_tool_writes_it(kelvo, tmp_path, format, phase):
    # The bundled example's reply forwards what two transfers deliver: its JSON and its page
    # carry the data orderings.
    description = tmp_path / "phase.json"
    if phase == "ring":
        description.write_text(run_tool("example", "ring", "--words", "16"))
    else:
        description.write_text((ROOT / "examples" / "bundled-phase.json").read_text())
    # Both compile in the optimized order unless told otherwise.
    compiled = vx.compile_phase(kelvo, vx.load_phase(description))
    assert vx.render_phase(compiled, format) == run_tool(
        "phase", str(description), "--format", format)


def test_render_refuses_what_it_cannot_write(kelvo):
    compiled = vx.compile_phase(kelvo, vx.example("ring", words=16))
    with pytest.raises(ValueError, match='unknown format "pdf"'):
        vx.render_phase(compiled, "pdf")
    small = vx.Topology(list(range(4)))
    tiny = vx.compile_phase(small, [vx.Transfer(source=0, receivers=[1], words=4,
                                                source_address=0x40000,
                                                receiver_addresses=[0x60000])])
    with pytest.raises(ValueError, match="compiled for 4 tiles"):
        vx.render_phase(tiny, "json")
