#!/usr/bin/env bash
# `-o` never destroys what it names: /dev/stdout is the shell's own descriptor, a device, FIFO or
# symbolic link is not replaced by a regular file, an existing file keeps its mode, a file the
# user may not write is refused as by the shell, and no temporary file is left behind when the
# tool is killed while it writes.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail() { echo "FAIL: $*"; exit 1; }

# A character device is written through, never replaced (as root, -o /dev/null stays a device).
if mknod nulldev c 1 3 2>/dev/null; then
  "$tool" phase --example -o nulldev
  [[ -c nulldev ]] || fail "the device node became a regular file"
fi

# /dev/stdout, /dev/fd/1 and a link to one are the descriptor the shell opened, written as it
# is: `>>` appends after what the file holds, and a pipe gets the output.
for name in /dev/stdout /dev/fd/1 out-link; do
  ln -sfn /dev/stdout out-link
  echo HEADER >log.txt
  "$tool" phase --example -o "$name" >>log.txt
  [[ $(head -n 1 log.txt) == HEADER ]] || fail "-o $name >> log.txt lost the header"
  grep -q '^phase: 4 transfers' log.txt || fail "-o $name >> log.txt: no output appended"
  [[ -f log.txt && ! -L log.txt ]] || fail "-o $name replaced log.txt"
  lines=$("$tool" phase --example -o "$name" | grep -c '^phase: 4 transfers') ||
    fail "-o $name into a pipe failed"
  [[ $lines == 1 ]] || fail "-o $name into a pipe: $lines summaries"
done
rm -f out-link
"$tool" phase --example -o /dev/stderr 2>to-stderr >/dev/null
grep -q '^phase: 4 transfers' to-stderr || fail "-o /dev/stderr wrote nothing to stderr"

# A symbolic link is followed: its target is replaced, the link kept.
echo old >target
ln -s target link
"$tool" phase --example -o link
[[ -L link ]] || fail "the link became a file"
head -n 1 target | grep -q '^phase: 4 transfers' || fail "the link's target was not written"

# A FIFO is written through: its reader gets the output.
mkfifo fifo
cat fifo >from-fifo &
reader=$!
"$tool" phase --example -o fifo
wait "$reader"
[[ -p fifo ]] || fail "the FIFO was replaced"
head -n 1 from-fifo | grep -q '^phase: 4 transfers' || fail "the FIFO's reader got nothing"

# An existing file keeps its mode; a new one gets the mode of a new file under the umask.
echo old >kept && chmod 640 kept
"$tool" phase --example -o kept
[[ $(stat -c %a kept) == 640 ]] || fail "mode 640 became $(stat -c %a kept)"
(umask 027 && "$tool" phase --example -o fresh)
[[ $(stat -c %a fresh) == 640 ]] || fail "a new file under umask 027 got $(stat -c %a fresh)"

# A read-only file: refused as by the shell. Root may write it there too (and it stays 0444);
# another user is refused and the file is left as it was.
echo old >readonly && chmod 444 readonly
if [[ $(id -u) == 0 ]]; then
  "$tool" phase --example -o readonly
  [[ $(stat -c %a readonly) == 444 ]] || fail "the read-only file's mode changed"
  head -n 1 readonly | grep -q '^phase:' || fail "root could not write a read-only file"
  if command -v setpriv >/dev/null; then
    echo old >theirs && chmod 644 theirs && chmod 777 "$dir"
    set +e
    setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" phase --example -o theirs 2>err
    status=$?
    set -e
    [[ $status == 1 ]] || fail "another user's file: exit status $status"
    grep -q 'cannot write theirs: Permission denied' err || fail "message: $(cat err)"
    [[ $(cat theirs) == old ]] || fail "another user's file was replaced"
  fi
else
  set +e
  "$tool" phase --example -o readonly 2>err
  status=$?
  set -e
  [[ $status == 1 ]] || fail "a read-only file: exit status $status"
  [[ $(cat readonly) == old ]] || fail "the read-only file was replaced"
fi

# Killed while it writes (or at any moment before): nothing is left beside the output.
"$tool" example ring -o ring.json
for delay in 0.02 0.3 1; do
  for signal in TERM INT; do
    "$tool" phase ring.json -o out.txt &
    pid=$!
    sleep "$delay"
    kill -s "$signal" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    leftovers=$(find . -name '.out.txt.tmp-*' | wc -l)
    [[ $leftovers == 0 ]] || fail "SIG$signal after ${delay}s left a temporary file"
  done
done
echo "output safety: ok"
