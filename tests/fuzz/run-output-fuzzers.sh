#!/usr/bin/env bash
# Runs the fuzzers of the output files (translation source bundle reader, translation output
# metadata reader) for a fixed number of inputs each (default 200000), seeded with files the writers
# made (run-fuzzer.sh: build, corpus, crashes).
#   tests/fuzz/run-output-fuzzers.sh [RUNS]
set -euo pipefail
for target in bundle-reader-fuzzer metadata-reader-fuzzer; do
  "$(dirname "${BASH_SOURCE[0]}")/run-fuzzer.sh" "${target}" -runs="${1:-200000}"
done
