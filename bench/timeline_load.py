#!/usr/bin/env python3
"""Measures how a timeline page loads in headless Chromium: its size, the wall time until the page
has drawn (`data-ready` on <body>) and the largest resident memory of any Chromium process.

Usage: timeline_load.py PAGE.html [PAGE.html ...]
       timeline_load.py --tool VANTOR_EXCHANGE --work DIR

With --tool, the tool writes the page of all-to-all among 512 tiles (261,632 transfers, the given
order) into DIR and that page is measured; without Chromium this form prints a notice and exits
0, so that `make bench` runs it wherever it runs.

The memory is the peak resident set of the largest single process of the tree (the renderer,
which holds the page's data), as GNU time's %M reports it.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


NO_CHROMIUM = "no Chromium found (VANTOR_WITH_BROWSER=1 scripts/install-deps installs it)"


def chromium():
    for candidate in (os.environ.get("CHROMIUM"), "/usr/bin/chromium", shutil.which("chromium")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def all_to_all_page(tool, work, tiles=512):
    """The tool's timeline page of all-to-all among `tiles` tiles, written into `work` (again on
    every run: the page is the tool's of this build)."""
    os.makedirs(work, exist_ok=True)
    description = os.path.join(work, f"all-to-all-{tiles}.json")
    page = os.path.join(work, f"all-to-all-{tiles}.html")
    print(f"writing {page}", flush=True)
    subprocess.run([tool, "example", "all-to-all", "--tiles", str(tiles), "-o", description],
                   check=True)
    subprocess.run([tool, "phase", description, "--order", "given", "--format", "html", "-o", page],
                   check=True)
    return page


def load(binary, page):
    with tempfile.TemporaryDirectory(prefix="vantor-load-") as profile:
        start = time.monotonic()
        run = subprocess.run(
            ["/usr/bin/time", "-f", "%M", "-o", os.path.join(profile, "peak"), binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             f"--user-data-dir={profile}", "--window-size=1400,900", "--dump-dom",
             "file://" + os.path.abspath(page)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=1800)
        wall = time.monotonic() - start
        with open(os.path.join(profile, "peak")) as f:
            peak = int(f.read().split()[-1])
    body = re.search(rb"<body([^>]*)>", run.stdout)
    attributes = body.group(1).decode() if body else ""
    ready = 'data-ready="1"' in attributes
    errors = re.search(r'data-errors="(\d+)"', attributes)
    return wall, peak / 1024, ready, errors.group(1) if errors else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pages", nargs="*", metavar="PAGE.html")
    parser.add_argument("--tool", help="write and measure the page of all-to-all-512")
    parser.add_argument("--work", default="build/timeline-load")
    args = parser.parse_args()
    if not args.pages and not args.tool:
        parser.error("give pages to measure, or --tool")
    binary = chromium()
    if binary is None:
        if args.tool:
            print(f"timeline_load: {NO_CHROMIUM}; the page load is not measured")
            return 0
        sys.exit(NO_CHROMIUM)
    try:
        pages = args.pages + ([all_to_all_page(args.tool, args.work)] if args.tool else [])
    except (OSError, subprocess.CalledProcessError) as error:
        sys.exit(f"timeline_load: the page could not be written: {error}")
    print("| page | size (MB) | load wall time (s) | peak memory (MB) | drawn | script errors |")
    print("|---|---|---|---|---|---|")
    failed = False
    for page in pages:
        wall, peak, ready, errors = load(binary, page)
        print(f"| {os.path.basename(page)} | {os.path.getsize(page) / 1e6:.1f} | {wall:.1f} | "
              f"{peak:.0f} | {'yes' if ready else 'no'} | {errors} |")
        failed = failed or not ready or errors != "0"
    # A page that never drew, or raised script errors, is a failure, not a figure.
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
