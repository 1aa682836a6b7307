#!/usr/bin/env bash
# Ctrl-C (SIGINT) or SIGTERM during a long compile: the tool stops promptly, ends with status
# 130 or 143, writes nothing (an existing output file keeps its content) and leaves no temporary
# file behind. A signal the tool was started with ignored stays ignored.
set -euo pipefail
set -m  # background jobs get SIGINT as they would from a terminal (a script ignores it in them)
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail() { echo "FAIL: $*"; exit 1; }

# Long enough to be stopped mid-compile: the optimized order of an all-to-all among 192 tiles
# with the reference search (seconds even in a release build; the fast search's rounds place it
# in a few hundred milliseconds, which a signal sent once placing is seen may miss).
"$tool" example all-to-all --tiles 192 -o phase.json
echo old >kept.hex

now() { date +%s%N; }  # nanoseconds

# Starts a compile writing to $1, waits until it is placing, sends $2, and checks what is left.
interrupt() {
  local output=$1 signal=$2 expected=$3
  "$tool" phase phase.json --order optimized --reference-search --format hex -o "$output" \
    --progress 2>err &
  local pid=$!
  for _ in $(seq 600); do
    grep -q 'placing transfers' err && break
    kill -0 "$pid" 2>/dev/null || fail "the compile ended before it could be interrupted"
    sleep 0.1
  done
  grep -q 'placing transfers' err || fail "no progress within a minute: $(cat err)"
  local start
  start=$(now)
  kill -s "$signal" "$pid"
  set +e
  wait "$pid"
  local status=$?
  set -e
  local took=$((($(now) - start) / 1000000))  # milliseconds
  [[ $status == "$expected" ]] || fail "SIG$signal: exit status $status, expected $expected"
  # A sanitizer build is slow; the release tool stops within half a second.
  ((took < 5000)) || fail "SIG$signal: took ${took} ms to stop"
  grep -q 'compile cancelled' err && fail "SIG$signal: reported as an error: $(cat err)"
  local left
  left=$(find . -mindepth 1 -not -name phase.json -not -name kept.hex -not -name err | sort)
  [[ -z $left ]] || fail "SIG$signal left behind: $left"
}

interrupt new.hex INT 130
interrupt new.hex TERM 143
interrupt kept.hex INT 130
[[ $(cat kept.hex) == old ]] || fail "the existing output file was changed"

# Started with SIGINT ignored (as `nohup` or a script's background job would), it runs on.
set +m
"$tool" phase phase.json --order given --format hex -o ignored.hex 2>err &
pid=$!
sleep 0.2
kill -s INT "$pid" 2>/dev/null || true
wait "$pid" || fail "an ignored SIGINT stopped the tool: $(cat err)"
[[ -s ignored.hex ]] || fail "an ignored SIGINT left no output"
echo "interrupt: ok"
