#!/usr/bin/env python3
"""Keeps the README true to the tool: what it shows the tool printing is what the tool prints.

Checked: the example session (`$ vantor-exchange ...` followed by its output, `...` standing for
lines left out), the horizons and bounds quoted for the examples, the commands of the tool's
table (each answers --help), the exit statuses (the README's list is the one of --help), and the
phase schema against the bundled description (with jsonschema, when it is installed).
Benchmark timings are measured figures, not the tool's output, and are left alone.

Usage: readme_check.py TOOL
"""

import json
import os
import re
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True

failures = []


def fail(message):
    failures.append(message)


def run(tool, args, stdin=None):
    result = subprocess.run([tool, *args], input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=600)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def check_sessions(tool, readme):
    """Every fenced block that opens with `$ vantor-exchange ...`: its lines, in order, in the
    output of that command; `...` skips any number of lines."""
    blocks = re.findall(r"```\n(\$ vantor-exchange [^\n]*)\n(.*?)```", readme, re.S)
    if not blocks:
        fail("the README shows no `$ vantor-exchange ...` session")
    for command, shown in blocks:
        args = shlex.split(command[2:])[1:]
        status, out, err = run(tool, args)
        if status != 0:
            fail(f"`{command[2:]}` exits {status}: {err.strip()}")
            continue
        lines = out.split("\n")
        at = 0
        skipping = False
        for line in shown.rstrip("\n").split("\n"):
            if line == "...":
                skipping = True
                continue
            if skipping:
                while at < len(lines) and lines[at] != line:
                    at += 1
            if at >= len(lines) or lines[at] != line:
                fail(f"`{command[2:]}`: the README shows\n    {line!r}\n  but the tool prints "
                     f"{lines[at]!r}" if at < len(lines) else
                     f"`{command[2:]}`: the README shows {line!r}, which the tool never prints "
                     "there")
                break
            at += 1
            skipping = False


def number(text):
    return int(text.replace(",", ""))


def summary(tool, pattern_args, order):
    status, description, err = run(tool, ["example", *pattern_args])
    if status != 0:
        raise AssertionError(f"example {' '.join(pattern_args)}: {err}")
    status, out, err = run(tool, ["phase", "-", "--order", order, "--format", "json", "--no-verify"],
                           stdin=description.encode())
    if status != 0:
        raise AssertionError(f"phase {' '.join(pattern_args)} --order {order}: {err}")
    document = json.loads(out)
    return document["horizon"], document["lower_bound"]


def check_figures(tool, readme):
    """`halo from 643 cycles to 374 (bound 358)` and the same for all-to-all of 64 tiles."""
    prose = " ".join(readme.split())
    quoted = {
        "halo": (["halo"], r"halo from ([\d,]+) cycles to ([\d,]+) \(bound ([\d,]+)\)"),
        "all-to-all of 64 tiles": (["all-to-all", "--tiles", "64"],
                                   r"all-to-all of 64 tiles from ([\d,]+) to ([\d,]+) "
                                   r"\(bound ([\d,]+)\)"),
    }
    for name, (args, pattern) in quoted.items():
        match = re.search(pattern, prose)
        if not match:
            fail(f"the README no longer quotes the horizons of {name} (pattern {pattern!r})")
            continue
        given, optimized, bound = (number(g) for g in match.groups())
        actual_given, _ = summary(tool, args, "given")
        actual_optimized, actual_bound = summary(tool, args, "optimized")
        if (given, optimized, bound) != (actual_given, actual_optimized, actual_bound):
            fail(f"{name}: the README says {given} given, {optimized} optimized, bound {bound}; "
                 f"the tool gives {actual_given}, {actual_optimized}, bound {actual_bound}")


def check_commands(tool, readme):
    """Each command of the README's table answers --help (with its subcommands)."""
    rows = re.findall(r"^\| `([a-z-]+)( [a-z|\\-]+)?[^`]*` \|", readme, re.M)
    if len(rows) < 5:
        fail(f"the README's command table lists {len(rows)} commands")
    for command, rest in rows:
        subcommands = [None]
        if rest and "|" in rest:
            subcommands = [s for s in rest.strip().replace("\\", "").split("|") if s]
        for sub in subcommands:
            args = [command] + ([sub] if sub and command != "plan" else []) + ["--help"]
            status, _, err = run(tool, args)
            if status != 0:
                fail(f"`vantor-exchange {' '.join(args)}` exits {status}: {err.strip()}")


def statuses(text):
    return sorted(set(int(n) for n in re.findall(r"\b(\d{1,3})\b", text)))


def check_exit_statuses(tool, readme):
    """The README's exit statuses are those that --help lists."""
    _, help_text, _ = run(tool, ["--help"])
    help_match = re.search(r"Exit status:(.*?)\n\n", help_text + "\n\n", re.S)
    readme_match = re.search(r"Exit status:(.*?)(?:\n\n|\. The listing)", readme, re.S)
    if not help_match or not readme_match:
        fail("--help or the README lacks its `Exit status:` list")
        return
    in_help = statuses(help_match.group(1).replace("SIGINT/SIGTERM", ""))
    in_readme = statuses(readme_match.group(1))
    if in_help != in_readme:
        fail(f"exit statuses: --help lists {in_help}, the README {in_readme}")


def check_schema():
    try:
        import jsonschema
    except ImportError:
        print("readme check: jsonschema not installed, the schema is not tried")
        return
    with open(os.path.join(ROOT, "docs", "phase.schema.json")) as f:
        schema = json.load(f)
    with open(os.path.join(ROOT, "examples", "bundled-phase.json")) as f:
        phase = json.load(f)
    jsonschema.validate(phase, schema)
    phase["transfers"][0]["source"] = 1472
    try:
        jsonschema.validate(phase, schema)
        fail("the schema accepts tile 1472")
    except jsonschema.ValidationError:
        pass


def main():
    tool = sys.argv[1]
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    check_sessions(tool, readme)
    check_commands(tool, readme)
    check_exit_statuses(tool, readme)
    check_figures(tool, readme)
    check_schema()
    for message in failures:
        print("FAIL:", message)
    if failures:
        return 1
    print("readme check: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
