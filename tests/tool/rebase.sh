#!/usr/bin/env bash
# Rewrites every golden file of the tool's end-to-end cases: review the diff like code.
#   tests/tool/rebase.sh path/to/vantor-exchange
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for case_dir in "$here"/cases/*/; do
  "$here/run_case.sh" "$1" "${case_dir%/}" --rebase
done
