#!/usr/bin/env bash
# Runs the project manifest fuzzer for N seconds (default 60) on JOBS cores (default 1), seeded with
# the example project and the test manifests (run-fuzzer.sh: build, corpus, crashes).
#   tests/fuzz/run-manifest-fuzzer.sh [SECONDS] [JOBS]
# yaml-cpp is the system library (not instrumented): the fuzzer explores our reading of its nodes.
set -euo pipefail
seconds="${1:-60}"
jobs="${2:-1}"
parallel=()
if [ "${jobs}" -gt 1 ]; then
  parallel=(-jobs="${jobs}" -workers="${jobs}")
fi
exec "$(dirname "${BASH_SOURCE[0]}")/run-fuzzer.sh" manifest-fuzzer -max_total_time="${seconds}" "${parallel[@]}"
