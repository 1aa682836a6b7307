#!/usr/bin/env python3
"""Guards the timeline page in a real browser: it must draw every tile row and every bar of its
data, find the critical path by the documented rule, raise no script error, survive hostile
transfer names, and paint a screenshot that is not blank.

Usage: check_timeline.py --tool VANTOR_EXCHANGE --work DIR [--screenshot-out PNG]
Exit status 77 (a skip for CTest) when no Chromium is installed.
"""

import argparse
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SKIP = 77
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)


def find_chromium():
    for candidate in (os.environ.get("CHROMIUM"), "/usr/bin/chromium", shutil.which("chromium"),
                      shutil.which("chromium-browser")):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def chromium(binary, page, *args, fragment=""):
    """Runs headless Chromium on the page with a fresh profile; returns its stdout."""
    with tempfile.TemporaryDirectory(prefix="vantor-chromium-") as profile:
        cmd = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--hide-scrollbars", f"--user-data-dir={profile}",
               "--virtual-time-budget=5000", *args, "file://" + os.path.abspath(page) + fragment]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
        if run.returncode != 0:
            raise AssertionError(f"chromium failed ({run.returncode}): {run.stderr.decode()[-2000:]}")
        return run.stdout.decode("utf-8", "replace")


class BodyAttributes(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.attributes = None

    def handle_starttag(self, tag, attrs):
        if tag == "body" and self.attributes is None:
            self.attributes = dict(attrs)


def body_attributes(dom):
    parser = BodyAttributes()
    parser.feed(dom)
    if parser.attributes is None:
        raise AssertionError("the dumped DOM has no <body>")
    return parser.attributes


def png_pixels(path):
    """Width, height and rows of RGB(A) pixels of an 8-bit truecolour PNG (what Chromium writes)."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    pos, idat, width = 8, b"", None
    while pos < len(blob):
        length, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        chunk = blob[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise AssertionError(f"{path}: unexpected PNG form (depth {depth}, colour {colour})")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 255
            elif kind == 4:
                corner = previous[i - channels] if i >= channels else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def check_screenshot(path):
    width, height, channels, rows = png_pixels(path)
    colours, painted = set(), 0
    background = rows[height // 2][(width - 2) * channels:(width - 1) * channels]
    for y in range(0, height, 3):
        row = rows[y]
        for x in range(0, width, 3):
            pixel = row[x * channels:x * channels + 3]
            colours.add(pixel)
            if pixel != background[:3]:
                painted += 1
    if len(colours) < 16:
        raise AssertionError(f"{path}: only {len(colours)} colours; the page looks blank")
    if painted < (width // 3) * (height // 3) // 100:
        raise AssertionError(f"{path}: almost nothing painted ({painted} sampled pixels)")
    return len(colours)


def critical_path(data):
    """The chain the data carries, checked against the placement causes it follows: it starts at
    the transfer that ends last (the lowest index at the horizon), each link is the transfer the
    previous one's cause names, and it stops at a cause that names none. Returns the transfers,
    latest first, and the tiles that link them."""
    chain = data.get("critical_path", [])
    by_index = {t["index"]: t for t in data["transfers"]}
    ends = [t["index"] for t in data["transfers"] if t["horizon"] == data["summary"]["horizon"]]
    if chain[:1] != ([min(ends)] if ends else []):
        raise AssertionError(f"critical path {chain} does not start at the last transfer {ends}")
    tiles = []
    for n, index in enumerate(chain):
        cause = by_index[index]["cause"]
        following = chain[n + 1] if n + 1 < len(chain) else None
        if cause["transfer"] != following:
            raise AssertionError(f"critical path {chain}: #{index} names {cause['transfer']}")
        if following is not None:
            tiles.append(cause["tile"])
    return chain, tiles


def check_page(binary, page, data, label, fragment=""):
    """Checks what the page reports on <body> against its data; returns all the attributes."""
    attrs = body_attributes(chromium(binary, page, "--dump-dom", fragment=fragment))
    tiles = {t["tile"] for t in data["tiles"]}
    for t in data["transfers"]:
        tiles.add(t["send"]["tile"])
        tiles.update(r["tile"] for r in t["receive"])
        tiles.update(r["tile"] for r in t["reserved"])
    bars = sum(1 + len(t["receive"]) + len(t["reserved"]) for t in data["transfers"])
    expected = {"data-ready": "1", "data-errors": "0", "data-rows": str(len(tiles)),
                "data-bars": str(bars), "data-critical": ",".join(map(str, critical_path(data)[0]))}
    for key, value in expected.items():
        if attrs.get(key) != value:
            raise AssertionError(f"{label}: {key} is {attrs.get(key)!r}, expected {value!r}")
    print(f"{label}: {len(tiles)} rows, {bars} bars, critical path {expected['data-critical']}")
    return attrs


def running(steps, start=0):
    """The numbers of a column written as steps from the previous one."""
    out, value = [], start
    for step in steps:
        value += step
        out.append(value)
    return out


def unfolded(columns, count):
    """A group of columns with each column of equal numbers (written as that number) spelled out:
    `count` entries, three for `send` and `window`, four for `cause`."""
    width = {"send": 3, "window": 3, "cause": 4}
    return {key: [value] * (count * width.get(key, 1)) if isinstance(value, int) and key != "count"
            else value for key, value in columns.items()}


def expand(data):
    """The columns of the timeline data (docs/timeline.md) as records, read independently of the
    page's script."""
    if data.get("format") != "vantor-exchange.timeline" or data.get("version") != 4:
        raise AssertionError(f"timeline data of format {data.get('format')} {data.get('version')}")
    kinds, mark_kinds = data["kinds"], data["mark_kinds"]
    texts, names = data["texts"], data["names"]
    n = data["transfers"]["count"]
    t = unfolded(data["transfers"], n)
    receivers = unfolded(data["receivers"], sum(t["receivers"]))
    reserved = unfolded(data["reserved"], sum(t["reserved"]))
    for key in ("index", "name", "kind", "words", "offset", "source", "source_address", "horizon",
                "receivers", "reserved"):
        if len(t[key]) != n:
            raise AssertionError(f"transfers.{key} holds {len(t[key])} numbers for {n} transfers")
    indices, offsets = running(t["index"]), running(t["offset"])
    sources, source_addresses = running(t["source"]), running(t["source_address"])
    transfers, r, s, tile, address = [], 0, 0, 0, 0
    for p in range(n):
        send, cause = t["send"][3 * p:3 * p + 3], t["cause"][4 * p:4 * p + 4]
        start = offsets[p] + send[0]
        end = start + send[1]
        send_horizon = end + send[2]
        record = {
            "index": indices[p], "name": names[t["name"][p] - 1] if t["name"][p] else None,
            "kind": kinds[t["kind"][p]], "words": t["words"][p], "offset": offsets[p],
            "source": sources[p], "source_address": source_addresses[p],
            "send": {"tile": sources[p], "start": start, "end": end, "horizon": send_horizon},
            "receivers": [], "receiver_addresses": [], "receive": [], "reserved": [],
            "cause": {"rule": data["cause_rules"][cause[0]],
                      "tile": None if cause[1] < 0 else cause[1],
                      "transfer": None if cause[2] == 0 else indices[p] - cause[2],
                      "until": offsets[p] + cause[3]}}
        for _ in range(t["receivers"][p]):
            tile += receivers["tile"][r]
            address += receivers["address"][r]
            w_start = start + receivers["window"][3 * r]
            w_end = w_start + receivers["window"][3 * r + 1]
            record["receivers"].append(tile)
            record["receiver_addresses"].append(address)
            record["receive"].append({"tile": tile, "start": w_start, "end": w_end,
                                      "horizon": w_end + receivers["window"][3 * r + 2]})
            r += 1
        record["horizon"] = max([send_horizon] + [w["horizon"] for w in record["receive"]]) + \
            t["horizon"][p]
        for _ in range(t["reserved"][p]):
            record["reserved"].append({"tile": sources[p] + reserved["tile"][s],
                                       "start": offsets[p], "end": send_horizon})
            s += 1
        transfers.append(record)
    if r != len(receivers["tile"]) or s != len(reserved["tile"]):
        raise AssertionError(f"{len(receivers['tile'])} receivers and {len(reserved['tile'])} "
                             f"reservations for counts adding up to {r} and {s}")
    tiles = []
    for tile, horizon, words, marks in zip(data["tiles"]["tile"], data["tiles"]["horizon"],
                                           data["tiles"]["words"], data["tiles"]["marks"]):
        cycles, owners = running(marks[0::3]), running(marks[1::3])
        tiles.append({"tile": tile, "horizon": horizon, "words": words, "marks": [
            {"cycle": cycles[m], "kind": mark_kinds[data["text_kinds"][marks[3 * m + 2]]],
             "transfer": None if owners[m] == 0 else owners[m] - 1,
             "text": texts[marks[3 * m + 2]]} for m in range(len(marks) // 3)]})
    flat = data["data_orders"]
    orders = [{"kind": data["order_kinds"][flat[o]], "first": flat[o + 1], "second": flat[o + 2],
               "tile": flat[o + 3], "first_byte": flat[o + 4], "end_byte": flat[o + 5]}
              for o in range(0, len(flat), 6)]
    return {"summary": data["summary"], "transfers": transfers, "tiles": tiles,
            "data_orders": orders, "critical_path": data.get("critical_path", [])}


# Appended to a page: what the page read from its data, every transfer and every tile's marks, as
# JSON in an element of its own.
READBACK = """<script>
(function () {
  var page = window.timelinePage, out = {transfers: [], marks: {}};
  (window.testIndices || []).forEach(function (index) { out.transfers.push(page.transfer(index)); });
  (window.testTiles || []).forEach(function (tile) { out.marks[tile] = page.marks(tile); });
  var pre = document.createElement("pre");
  pre.id = "test-readback";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>
"""


class Readback(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.inside, self.text = False, []

    def handle_starttag(self, tag, attrs):
        self.inside = self.inside or (tag == "pre" and ("id", "test-readback") in attrs)

    def handle_endtag(self, tag):
        if tag == "pre":
            self.inside = False

    def handle_data(self, data):
        if self.inside:
            self.text.append(data)


def check_readback(binary, page, data, phase_json, label):
    """The page's own reading of its data (its records of every transfer and every tile's marks)
    must be the test's, and the placements in it those of `phase --format json`."""
    indices = sorted(t["index"] for t in data["transfers"])
    tiles = [t["tile"] for t in data["tiles"]]
    with open(page, encoding="utf-8") as f:
        head, end, tail = f.read().rpartition("</body>")
    probe = (f"<script>window.testIndices = {json.dumps(indices)}; "
             f"window.testTiles = {json.dumps(tiles)};</script>")
    copy = page[:-len(".html")] + "-readback.html"
    with open(copy, "w", encoding="utf-8") as f:
        f.write(head + probe + READBACK + end + tail)
    parser = Readback()
    parser.feed(chromium(binary, copy, "--dump-dom"))
    if not parser.text:
        raise AssertionError(f"{label}: the page wrote no readback")
    seen = json.loads("".join(parser.text))
    by_index = {t["index"]: t for t in data["transfers"]}
    for record in seen["transfers"]:
        if record != by_index[record["index"]]:
            raise AssertionError(f"{label}: the page reads transfer {record['index']} as {record}, "
                                 f"the data holds {by_index[record['index']]}")
    for tile in data["tiles"]:
        if seen["marks"][str(tile["tile"])] != tile["marks"]:
            raise AssertionError(f"{label}: the page reads other marks on tile {tile['tile']}")
    for t in phase_json["transfers"]:
        mine, timing = by_index[t["index"]], t["timing"]
        expected = {
            "offset": t["offset"], "words": t["words"], "source": t["source"],
            "receivers": t["receivers"], "kind": t["kind"], "name": t.get("name"),
            "send": [timing["payload_start"], timing["payload_end"], timing["sender_horizon"]],
            "horizon": timing["horizon"],
            "receive": [[s, e, h] for s, e, h in zip(timing["receiver_payload_starts"],
                                                      timing["receiver_payload_ends"],
                                                      timing["receiver_horizons"])],
            "cause": {"rule": t["cause"]["rule"], "tile": t["cause"].get("tile"),
                      "transfer": t["cause"].get("transfer"), "until": t["cause"]["until"]}}
        got = {
            "offset": mine["offset"], "words": mine["words"], "source": mine["source"],
            "receivers": mine["receivers"], "kind": mine["kind"], "name": mine["name"],
            "send": [mine["send"]["start"], mine["send"]["end"], mine["send"]["horizon"]],
            "horizon": mine["horizon"],
            "receive": [[r["start"], r["end"], r["horizon"]] for r in mine["receive"]],
            "cause": mine["cause"]}
        if got != expected:
            raise AssertionError(f"{label}: transfer {t['index']} is {got} on the page, "
                                 f"{expected} in the phase JSON")
    print(f"{label}: the page reads {len(seen['transfers'])} transfers and the marks of "
          f"{len(seen['marks'])} tiles as the phase JSON gives them")


class Message(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.inside, self.text = False, ""

    def handle_starttag(self, tag, attrs):
        self.inside = ("id", "message") in attrs

    def handle_endtag(self, tag):
        self.inside = False

    def handle_data(self, data):
        if self.inside:
            self.text += data


def check_damaged(binary, page, work):
    """Data whose columns do not fit together is refused with a message that names the column,
    and no script error."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    cases = [('"offset":[0,0,44,-27]', '"offset":[0,0,44]',
              "transfers.offset holds 3 numbers, not 4"),
             ('"receivers":[2,2,1,1]', '"receivers":[2,2,1,9]',
              "receivers.tile holds 6 numbers, not 14"),
             ('"reserved":{"tile":[1]}', '"reserved":{"tile":[-47]}',
              "transfer 3 names a tile below 0"),
             ('"version":4', '"version":3', "not a version 4 vantor-exchange timeline")]
    for n, (good, bad, said) in enumerate(cases):
        if good not in text:
            raise AssertionError(f"damaged data: the bundled page's data has no {good}")
        damaged = os.path.join(work, f"damaged-{n}.html")
        with open(damaged, "w", encoding="utf-8") as f:
            f.write(text.replace(good, bad, 1))
        dom = chromium(binary, damaged, "--dump-dom")
        attrs, message = body_attributes(dom), Message()
        message.feed(dom)
        if said not in message.text or attrs.get("data-errors") != "0" or \
                attrs.get("data-ready") != "1" or attrs.get("data-rows") != "0":
            raise AssertionError(f"damaged data ({bad}): message {message.text!r}, {attrs}")
    print(f"damaged data: {len(cases)} pages refused with their message")


def page_data(page):
    """The timeline data the tool put into the page's data element, expanded into records."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    opening = '<script type="application/json" id="phase-data">'
    start = text.index(opening) + len(opening)
    end = text.index("</script>", start)
    if "<" in text[start:end]:
        raise AssertionError(f"{page}: a '<' left unescaped in the page's data")
    return expand(json.loads(text[start:end]))


def make_page(tool, description, work, name, edit=None):
    """The tool's own page of a description (edited first by `edit`, when given)."""
    if edit:
        with open(description) as f:
            desc = json.load(f)
        edit(desc)
        description = os.path.join(work, name + ".json")
        with open(description, "w") as f:
            json.dump(desc, f)
    page = os.path.join(work, name + ".html")
    subprocess.run([tool, "phase", description, "--format", "html", "-o", page], check=True)
    data = page_data(page)
    marks = sum(len(t["marks"]) for t in data["tiles"])
    if data["tiles"] and marks == 0:
        raise AssertionError(f"{name}: the page has no marks")
    for tile in data["tiles"]:
        for mark in tile["marks"]:
            if mark["kind"] == "send" and mark["transfer"] is None:
                raise AssertionError(f"{name}: a send on tile {tile['tile']} without a transfer")
    return page, data


def hostile_names(desc):
    # Names that would end the data element or open a comment in it if written unescaped.
    desc["transfers"][0]["name"] = "</script><script>window.onerror()</script>"
    desc["transfers"][1]["name"] = "<!--<script>"
    desc["transfers"][3]["name"] = "x</SCRIPT >\u2028y"
    # reply names what it forwards by the transfers' places, which the renaming keeps.
    if "after" in desc["transfers"][2]:
        desc["transfers"][2]["after"] = [0, 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot-out")
    args = parser.parse_args()
    binary = find_chromium()
    if binary is None:
        print("SKIP: no Chromium found (install it with VANTOR_WITH_BROWSER=1 scripts/install-deps,"
              " or set CHROMIUM); the timeline page is not tested in a browser")
        return SKIP
    os.makedirs(args.work, exist_ok=True)

    bundled = os.path.join(ROOT, "examples", "bundled-phase.json")
    page, data = make_page(args.tool, bundled, args.work, "bundled")
    bundled_page, bundled_data = page, data
    # The paired send (46 to 2, 3) reserves its pair tile 47 from its offset to its horizon.
    wide = [t for t in data["transfers"] if t["kind"] == "paired"]
    if [t["reserved"] for t in wide] != [[{"tile": 47, "start": 0, "end": 64}]]:
        raise AssertionError(f"bundled: the paired send reserves {[t['reserved'] for t in wide]}")
    # reply forwards what scatter and forward delivered to tile 1286: the page holds the
    # orderings the tool writes in its JSON output.
    phase_json = json.loads(subprocess.run([args.tool, "phase", bundled, "--format", "json"],
                                           capture_output=True, check=True).stdout)
    if data["data_orders"] != phase_json["data_orders"]:
        raise AssertionError(f"bundled: data orderings {data['data_orders']}, expected "
                             f"{phase_json['data_orders']}")
    # reply waits on tile 1286 for scatter's data; the page holds the tool's path and causes.
    if critical_path(data) != ([2, 0], [1286]):
        raise AssertionError(
            f"bundled: critical path {critical_path(data)}, expected [2, 0] via 1286")
    if data["critical_path"] != phase_json["critical_path"] or [
            t["cause"]["rule"] for t in sorted(data["transfers"], key=lambda t: t["index"])] != [
            t["cause"]["rule"] for t in phase_json["transfers"]]:
        raise AssertionError("bundled: the page's causes differ from the JSON output's")

    # The same page with a script appended that hovers, clicks, zooms with the wheel and drags,
    # opened with a search in its URL fragment (a transfer found by name is selected).
    with open(page, encoding="utf-8") as f, open(os.path.join(HERE, "interact.js")) as js:
        head, end, tail = f.read().rpartition("</body>")
        played = head + "<script>" + js.read() + "</script>\n" + end + tail
    interactive = os.path.join(args.work, "bundled-interactive.html")
    with open(interactive, "w", encoding="utf-8") as f:
        f.write(played)
    attrs = check_page(binary, interactive, data, "bundled", fragment="#rep")
    results = {k: v for k, v in attrs.items() if k.startswith("data-test-")}
    wanted = {"data-test-fragment": "2", "data-test-hover": "ok", "data-test-send-hover": "ok",
              "data-test-reserved": "ok", "data-test-orders": "ok", "data-test-cause": "ok",
              "data-test-order-arrows": "2,1",
              "data-test-click": "0", "data-test-zoom": "ok", "data-test-drag": "ok"}
    if results != wanted:
        raise AssertionError(f"bundled: interaction gave {results}, expected {wanted}")
    print("bundled: the fragment search, hover, orderings, click, wheel zoom and drag behave")
    check_readback(binary, bundled_page, bundled_data, phase_json, "bundled")

    check_damaged(binary, bundled_page, args.work)

    page, data = make_page(args.tool, bundled, args.work, "hostile", edit=hostile_names)
    check_page(binary, page, data, "hostile names")

    halo_json = os.path.join(args.work, "halo.json")
    with open(halo_json, "w") as out:
        subprocess.run([args.tool, "example", "halo"], stdout=out, check=True)
    page, data = make_page(args.tool, halo_json, args.work, "halo")
    size = os.path.getsize(page)
    if size >= 5 * 1024 * 1024:
        raise AssertionError(f"halo: the page is {size} bytes, not below 5 MB")
    check_page(binary, page, data, "halo")
    print(f"halo: page of {size} bytes")
    halo_phase = json.loads(subprocess.run([args.tool, "phase", halo_json, "--format", "json"],
                                           capture_output=True, check=True).stdout)
    check_readback(binary, page, data, halo_phase, "halo")

    for name in ("bundled", "halo"):
        png = os.path.join(args.work, name + ".png")
        if os.path.exists(png):
            os.unlink(png)
        chromium(binary, os.path.join(args.work, name + ".html"), f"--screenshot={png}",
                 "--window-size=1400,900")
        print(f"{name}: screenshot with {check_screenshot(png)} colours")
    if args.screenshot_out:
        # Opened at the first tile of the critical path, whose outlined bars then show.
        tiles = critical_path(data)[1]
        chromium(binary, page, f"--screenshot={os.path.abspath(args.screenshot_out)}",
                 "--window-size=1400,900", fragment=f"#{tiles[0]}" if tiles else "")
        check_screenshot(args.screenshot_out)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
