#!/usr/bin/env bash
# Runs the canonical SSA decoder fuzzer for N seconds (default 60) on JOBS cores (default 1), seeded
# with encoded generated functions (run-fuzzer.sh: build, corpus, crashes).
#   tests/fuzz/run-ssa-fuzzer.sh [SECONDS] [JOBS]
set -euo pipefail
seconds="${1:-60}"
jobs="${2:-1}"
parallel=()
if [ "${jobs}" -gt 1 ]; then
  parallel=(-jobs="${jobs}" -workers="${jobs}")
fi
exec "$(dirname "${BASH_SOURCE[0]}")/run-fuzzer.sh" ssa-codec-fuzzer -max_total_time="${seconds}" "${parallel[@]}"
