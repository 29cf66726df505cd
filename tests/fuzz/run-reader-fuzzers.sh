#!/usr/bin/env bash
# Runs the fuzzers of the input readers (the DOL reader with the RAM image built from it, the
# function map reader with its text decoding) for a fixed number of inputs each (default 200000),
# seeded with the guest fixture's files and the regression inputs (run-fuzzer.sh: build, corpus).
#   tests/fuzz/run-reader-fuzzers.sh [RUNS]
# A crash lands in build-fuzz/fuzz/artifacts/: copy it into tests/fuzz/regressions/<dol|function-map>/
# (the unit test ReaderFuzzRegression replays every file there) and fix the reader.
set -euo pipefail
for target in dol-reader-fuzzer function-map-reader-fuzzer; do
  "$(dirname "${BASH_SOURCE[0]}")/run-fuzzer.sh" "${target}" -runs="${1:-200000}"
done
