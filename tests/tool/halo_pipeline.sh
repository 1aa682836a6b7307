#!/usr/bin/env bash
# The halo pattern, written by `example` and read by `phase` through a pipe, is placed in full.
set -euo pipefail
tool=$1
summary=$("$tool" example halo | "$tool" phase - | head -n 1 || true)
echo "$summary"
[[ "$summary" == "phase: 5888 transfers, 1472 tiles with programs"* ]]
