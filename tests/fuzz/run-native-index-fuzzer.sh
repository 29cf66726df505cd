#!/usr/bin/env bash
# Runs the runtime native index reader fuzzer for a fixed number of inputs (default 200000), starting
# from the committed index of tests/fixtures/native_runtime and a few hand-made variants
# (run-fuzzer.sh: build, corpus, crashes).
#   tests/fuzz/run-native-index-fuzzer.sh [RUNS]
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/run-fuzzer.sh" native-index-reader-fuzzer -runs="${1:-200000}"
