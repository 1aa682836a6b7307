#!/usr/bin/env python3
"""Measures how a timeline page loads in headless Chromium: its size, the wall time from starting
the browser until the page has drawn its first frame, and the peak resident memory of the
largest Chromium process up to then.

Usage: timeline_load.py PAGE.html [PAGE.html ...]
       timeline_load.py --tool VANTOR_EXCHANGE --work DIR

With --tool, the tool writes the page of all-to-all among 512 tiles (261,632 transfers, the given
order) into DIR and that page is measured; without Chromium this form prints a notice and exits
0, so that `make bench` runs it wherever it runs.

The browser is driven over its DevTools pipe (--remote-debugging-pipe, no other package needed):
the page is opened, and once its load event has fired and two animation frames have passed (the
page draws in its load script, the frames show it on screen), its <body> attributes are read
(`data-ready`, `data-errors`). The memory is the kernel's high-water mark (VmHWM) of each process
of the browser's tree, read before the browser is closed; the largest is reported (the renderer,
which holds the page's data).
"""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


NO_CHROMIUM = "no Chromium found (VANTOR_WITH_BROWSER=1 scripts/install-deps installs it)"
TIMEOUT = 1800  # seconds for one page, from the browser's start

# Resolves, two frames after the page's load, to what the page says on <body>.
DRAWN = """new Promise(function (resolve) {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      var b = document.body;
      resolve({ready: b ? b.getAttribute("data-ready") : null,
               errors: b ? b.getAttribute("data-errors") : null});
    });
  });
})"""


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


class DevTools:
    """The browser's DevTools protocol over the pipe it reads on fd 3 and writes on fd 4: one JSON
    message each, ended by a NUL byte."""

    def __init__(self, to_browser, from_browser, deadline):
        self.to_browser, self.from_browser, self.deadline = to_browser, from_browser, deadline
        self.buffer, self.events, self.next_id = b"", [], 0

    def _message(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError(f"no answer from the browser within {TIMEOUT} s")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise ConnectionError("the browser closed its DevTools pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._message()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise ConnectionError(f"{method}: {answer['error'].get('message')}")
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for(self, method, session):
        while True:
            for n, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    del self.events[n]
                    return event
            self.events.append(self._message())


def tree_peak_kb(root):
    """The largest VmHWM (kB) of `root` and every process descended from it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # the parent's pid follows the command's closing parenthesis and the state
                    parents[int(entry)] = int(f.read().rpartition(")")[2].split()[1])
            except OSError:
                continue
    peak = 0
    for pid in parents:
        ancestor = pid
        while ancestor not in (root, 0, 1) and ancestor in parents:
            ancestor = parents[ancestor]
        if ancestor != root:
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            continue
    return peak


def load(binary, page):
    """Wall seconds until the page has drawn, peak MB of the largest process, whether the page
    said it was ready and its script errors."""
    commands_read, commands_write = os.pipe()
    answers_read, answers_write = os.pipe()

    def pipe_fds():  # in the browser, before it starts: the pipe's ends on fds 3 and 4
        high_in, high_out = os.dup(commands_read), os.dup(answers_write)
        os.dup2(high_in, 3)
        os.dup2(high_out, 4)

    with tempfile.TemporaryDirectory(prefix="vantor-load-") as profile:
        start = time.monotonic()
        browser = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--remote-debugging-pipe", f"--user-data-dir={profile}", "--window-size=1400,900",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=pipe_fds, pass_fds=(3, 4))
        os.close(commands_read)
        os.close(answers_write)
        try:
            tools = DevTools(commands_write, answers_read, start + TIMEOUT)
            target = tools.call("Target.createTarget", url="about:blank")["targetId"]
            session = tools.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
            tools.call("Page.enable", session)
            tools.call("Page.navigate", session, url="file://" + os.path.abspath(page))
            tools.wait_for("Page.loadEventFired", session)
            said = tools.call("Runtime.evaluate", session, expression=DRAWN, awaitPromise=True,
                              returnByValue=True)["result"].get("value") or {}
            wall = time.monotonic() - start
            peak = tree_peak_kb(browser.pid)
            try:
                tools.call("Browser.close")
            except ConnectionError:
                pass  # it closed while answering
            browser.wait(timeout=60)
        finally:
            if browser.poll() is None:
                browser.kill()
                browser.wait()
            os.close(commands_write)
            os.close(answers_read)
    return wall, peak / 1024, said.get("ready") == "1", said.get("errors") or "?"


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
    missing = [page for page in args.pages if not os.path.isfile(page)]
    if missing:
        sys.exit(f"timeline_load: no such page: {', '.join(missing)}")
    try:
        pages = args.pages + ([all_to_all_page(args.tool, args.work)] if args.tool else [])
    except (OSError, subprocess.CalledProcessError) as error:
        sys.exit(f"timeline_load: the page could not be written: {error}")
    print("| page | size (MB) | load wall time (s) | peak memory (MB) | drawn | script errors |")
    print("|---|---|---|---|---|---|")
    failed = False
    for page in pages:
        try:
            wall, peak, ready, errors = load(binary, page)
        except (OSError, ConnectionError, TimeoutError, subprocess.TimeoutExpired) as error:
            print(f"| {os.path.basename(page)} | {os.path.getsize(page) / 1e6:.1f} | failed: "
                  f"{error} | | no | ? |")
            failed = True
            continue
        print(f"| {os.path.basename(page)} | {os.path.getsize(page) / 1e6:.1f} | {wall:.1f} | "
              f"{peak:.0f} | {'yes' if ready else 'no'} | {errors} |", flush=True)
        failed = failed or not ready or errors != "0"
    # A page that never drew, or raised script errors, is a failure, not a figure.
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
