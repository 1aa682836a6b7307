#!/usr/bin/env bash
# One exit-status rule for every command: 1 for an input file that cannot be used (or an output
# that cannot be written), 2 for a command line that cannot be run, whichever command refuses
# it. Every refusal is one line on stderr and writes nothing on stdout.
#
#   exit_status.sh TOOL
set -uo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$tool" example ring --words 4 -o ring.json
"$tool" phase ring.json --format json -o programs.json
echo '41800003 43a00000' >words.hex
printf '%s' '{"board":"kelvo","transfers":[{"kind":"multicast","source":0,"receivers":[1],"words":0,"source_address":0,"receiver_address":0}]}' >zero.json
sed 's/"version": 3/"version": 2/' programs.json >programs-v2.json

failed=0
# expected status | command line (words split on spaces)
while IFS='|' read -r expected args; do
  [[ -z "$expected" || "$expected" == \#* ]] && continue
  expected=${expected// /}
  read -r -a argv <<<"$args"
  "$tool" "${argv[@]}" </dev/null >out 2>err
  status=$?
  lines=$(wc -l <err)
  if [[ "$status" != "$expected" || -s out || "$lines" -lt 1 ]]; then
    echo "FAIL: vantor-exchange $args: exit $status (expected $expected), $(wc -c <out) bytes" \
         "on stdout, stderr: $(cat err)"
    failed=1
  fi
done <<'EOF'
# bad usage: the command line names something its command refuses
2 | example ring --words 0
2 | example paired --words 87
2 | example ring --tiles 4
2 | decode words.hex --base-address 2
2 | plan multicast --source 0 --receivers 1 --words 0
2 | plan multicast --source 0 --receivers 5 --words 4148 --source-address 0xff000 --receiver-address 0xffffc
2 | plan multicast --source 0 --receivers 1 --words 8 --source-address 0x50002
2 | plan multicast --source 0 --receivers 1472 --words 8
2 | plan point-to-point --source 0 --receivers 1,2 --words 8
2 | host to-tile --tile 1472 --tile-address 0x50000 --host-offset 0 --bytes 64 --packet-address 0x50400
2 | host xreq --targets 1,1 --packet-address 0x50400
2 | phase ring.json -o
2 | verify ring.json programs.json --format hex
2 | phase ring.json --tiles 0..3
2 | phase ring.json --format html --tiles 5..2
2 | phase ring.json --format html --tiles 0..1472
2 | phase ring.json --format html --cycles 10
2 | nonsense
# bad input: a file that cannot be read or used, an output that cannot be written
1 | phase zero.json
1 | phase missing.json
1 | verify ring.json programs-v2.json
1 | decode ring.json
1 | phase ring.json -o no-such-directory/out.txt
EOF
# The empty -o is refused before anything runs (the line above splits '' literally).
"$tool" phase ring.json -o '' >out 2>err
status=$?
if [[ $status != 2 ]] || ! grep -q -- "-o: the file name is empty" err; then
  echo "FAIL: -o '': exit $status, stderr: $(cat err)"
  failed=1
fi
[[ $failed == 0 ]] && echo "exit status: ok"
exit $failed
