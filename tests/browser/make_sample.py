#!/usr/bin/env python3
"""Builds a timeline page from the tool's `phase --format json` output, for development and tests.

Usage: make_sample.py PHASE_JSON [--description FILE] [--template FILE] [--derived-marks]
                      [--data-only] -o OUT

PHASE_JSON is what `vantor-exchange phase FILE --format json` prints; FILE (the phase
description) supplies the addresses, which that output does not carry. The page's data follows
the contract of docs/timeline.md, version 1. Marks (the program words on the cycle axis) are
empty unless --derived-marks asks for stand-ins made from the intervals, which exercise the
zoomed-in view until the tool writes the real ones.
"""

import argparse
import json
import os
import sys
import tempfile

PLACEHOLDER = "@VANTOR_TIMELINE_DATA@"
DEFAULT_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "vantor-exchange", "assets", "timeline.html")


def number(value, where):
    """A JSON integer or a hex string ("0x50000"), as the phase descriptions write them."""
    if isinstance(value, bool):
        raise ValueError(f"{where}: expected a number")
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            pass
    raise ValueError(f"{where}: expected a number, got {value!r}")


def addresses(description, count):
    """Source and per-receiver addresses of each transfer of the description, or None each."""
    if description is None:
        return [(None, None)] * count
    listed = description.get("transfers", [])
    if len(listed) != count:
        raise ValueError(f"the description lists {len(listed)} transfers, the phase {count}")
    out = []
    for i, t in enumerate(listed):
        source = number(t["source_address"], f"transfers[{i}].source_address")
        receiver = t["receiver_address"]
        if isinstance(receiver, list):
            receivers = [number(a, f"transfers[{i}].receiver_address") for a in receiver]
        else:
            receivers = [number(receiver, f"transfers[{i}].receiver_address")] * len(t["receivers"])
        out.append((source, receivers))
    return out


def convert(phase, description, derived_marks):
    if phase.get("format") != "vantor-exchange.phase":
        raise ValueError("the input is not the output of `vantor-exchange phase --format json`")
    transfers_in = phase["transfers"]
    addrs = addresses(description, len(transfers_in))
    transfers = []
    busy = {}  # cycles each tile spends sending: a tile sends one word per cycle
    lone = 0   # the latest horizon of any transfer placed alone at offset 0
    for t, (source_address, receiver_addresses) in zip(transfers_in, addrs):
        timing = t["timing"]
        receive = [
            {"tile": tile, "start": s, "end": e, "horizon": h}
            for tile, s, e, h in zip(t["receivers"], timing["receiver_payload_starts"],
                                     timing["receiver_payload_ends"], timing["receiver_horizons"])
        ]
        transfers.append({
            "index": t["index"], "name": t.get("name"), "kind": t["kind"], "words": t["words"],
            "offset": t["offset"], "source": t["source"], "receivers": t["receivers"],
            "source_address": source_address, "receiver_addresses": receiver_addresses,
            "send": {"tile": t["source"], "start": timing["payload_start"],
                     "end": timing["payload_end"], "horizon": timing["sender_horizon"]},
            "receive": receive, "horizon": timing["horizon"],
        })
        busy[t["source"]] = busy.get(t["source"], 0) + timing["payload_end"] - timing["payload_start"]
        lone = max(lone, timing["horizon"] - t["offset"])

    tiles = []
    for tile in phase["tiles"]:
        marks = []
        if derived_marks:
            for t in transfers:
                if t["send"]["tile"] == tile["tile"]:
                    marks.append({"cycle": t["send"]["start"], "kind": "send", "transfer": t["index"],
                                  "text": f"send {t['words']} (derived)"})
                for r in t["receive"]:
                    if r["tile"] == tile["tile"]:
                        marks.append({"cycle": r["start"], "kind": "control",
                                      "transfer": t["index"], "text": "receive starts (derived)"})
            marks.append({"cycle": tile["event_cycles"], "kind": "return", "transfer": None,
                          "text": "return (derived)"})
            marks.sort(key=lambda m: m["cycle"])
        tiles.append({"tile": tile["tile"], "horizon": tile["event_cycles"],
                      "words": len(tile["words"]), "marks": marks})

    return {
        "format": "vantor-exchange.timeline", "version": 1,
        "summary": {"transfers": len(transfers), "tiles": len(tiles),
                    "horizon": phase["event_cycles"],
                    "lower_bound": max([lone] + list(busy.values())), "order": "given"},
        "transfers": transfers, "tiles": tiles,
    }


def render(template, data_json):
    """The page: the template with the data in place of its placeholder. Every '<' of the JSON
    (only possible inside its strings) is written as \\u003c, so that no '</script' or '<!--'
    in a transfer name can end or disturb the data element."""
    if template.count(PLACEHOLDER) != 1:
        raise ValueError(f"the template must hold {PLACEHOLDER} exactly once")
    return template.replace(PLACEHOLDER, data_json.replace("<", "\\u003c"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("phase", help="output of `vantor-exchange phase FILE --format json`")
    parser.add_argument("--description", help="the phase description FILE (for addresses)")
    parser.add_argument("--template", default=DEFAULT_TEMPLATE)
    parser.add_argument("--derived-marks", action="store_true")
    parser.add_argument("--data-only", action="store_true", help="write the JSON data, no page")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    try:
        with open(args.phase, encoding="utf-8") as f:
            phase = json.load(f)
        description = None
        if args.description:
            with open(args.description, encoding="utf-8") as f:
                description = json.load(f)
        data = convert(phase, description, args.derived_marks)
        data_json = json.dumps(data, separators=(",", ":"), ensure_ascii=False)
        if args.data_only:
            out = data_json + "\n"
        else:
            with open(args.template, encoding="utf-8") as f:
                out = render(f.read(), data_json)
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"make_sample.py: {e}", file=sys.stderr)
        return 1
    # Written atomically: nothing is left behind on failure.
    directory = os.path.dirname(os.path.abspath(args.output))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".make_sample.")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(out)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, args.output)
    except OSError as e:
        os.unlink(tmp)
        print(f"make_sample.py: {args.output}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
