#!/usr/bin/env bash
# Runs one end-to-end case of the tool and compares stdout, stderr and the exit status with the
# case's golden files. With --rebase, rewrites the golden files from what the tool printed.
#
#   run_case.sh TOOL CASE_DIR [--rebase]
#
# A case directory holds `args` (the command line, one argument per line; @CASE@ stands for the
# case directory), optional `stdin`, and the golden `stdout`, `stderr` and `status`.
set -euo pipefail
tool=$1
case_dir=$2
rebase=${3:-}
mapfile -t args < <(sed "s|@CASE@|$case_dir|g" "$case_dir/args")
input=/dev/null
[[ -f "$case_dir/stdin" ]] && input="$case_dir/stdin"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
set +e
(cd "$case_dir" && "$tool" "${args[@]}" <"$input" >"$out" 2>"$err")
status=$?
set -e
# Paths of the case directory are machine-specific: show them as @CASE@.
sed -i "s|$case_dir|@CASE@|g" "$out" "$err"
if [[ "$rebase" == --rebase ]]; then
  cp "$out" "$case_dir/stdout"
  cp "$err" "$case_dir/stderr"
  echo "$status" >"$case_dir/status"
  exit 0
fi
failed=0
if [[ "$status" != "$(cat "$case_dir/status")" ]]; then
  echo "exit status $status, expected $(cat "$case_dir/status")"
  failed=1
fi
diff -u "$case_dir/stdout" "$out" || failed=1
diff -u "$case_dir/stderr" "$err" || failed=1
exit $failed
