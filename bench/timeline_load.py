#!/usr/bin/env python3
"""Measures how a timeline page loads in headless Chromium: its size, the wall time until the page
has drawn (`data-ready` on <body>) and the largest resident memory of any Chromium process.

Usage: timeline_load.py PAGE.html [PAGE.html ...]

The memory is the peak resident set of the largest single process of the tree (the renderer,
which holds the page's data), as GNU time's %M reports it.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def chromium():
    for candidate in (os.environ.get("CHROMIUM"), "/usr/bin/chromium", shutil.which("chromium")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("no Chromium found (VANTOR_WITH_BROWSER=1 scripts/install-deps installs it)")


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
    binary = chromium()
    print("| page | size (MB) | load wall time (s) | peak memory (MB) | drawn | script errors |")
    print("|---|---|---|---|---|---|")
    for page in sys.argv[1:]:
        wall, peak, ready, errors = load(binary, page)
        print(f"| {os.path.basename(page)} | {os.path.getsize(page) / 1e6:.1f} | {wall:.1f} | "
              f"{peak:.0f} | {'yes' if ready else 'no'} | {errors} |")


if __name__ == "__main__":
    main()
