#!/usr/bin/env bash
# Builds the runtime native index reader fuzzer with clang (libFuzzer, ASan, UBSan) straight from
# the sources and runs it for a fixed number of inputs (default 200000), starting from the committed
# index of tests/fixtures/native_runtime and a few hand-made variants.
#   tests/fuzz/run-native-index-fuzzer.sh [RUNS]
# Build output and the corpus go to build-fuzz/ at the repository root; crashes land there too.
set -euo pipefail

runs="${1:-200000}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${root}/build-fuzz"
corpus="${out}/native-index-corpus"
mkdir -p "${corpus}" "${out}/artifacts"

# Every shared helper of core/ (a helper the readers start to use is then never missing here).
sources=(
  "${root}"/core/*.cpp
  "${root}/core/image/InputFile.cpp"
  "${root}/core/ir/GuestTargetParser.cpp"
  "${root}/core/analysis/contracts/GuestAbiContract.cpp"
  "${root}/core/analysis/contracts/GuestCallBoundaryFlags.cpp"
  "${root}/core/analysis/native/NativeSourceParsing.cpp"
  "${root}/core/output/JsonReader.cpp"
  "${root}/core/output/JsonWriter.cpp"
  "${root}/core/output/RuntimeNativeIndexFile.cpp"
)
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"${root}" -I"${root}/tests")
# CLANGXX may carry a launcher ("ccache clang++").
read -r -a clangxx <<< "${CLANGXX:-clang++}"

"${clangxx[@]}" "${common[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" "${root}/tests/fuzz/NativeIndexReaderFuzzer.cpp" -o "${out}/native-index-reader-fuzzer" \
  -lfmt -lcrypto -lpcre2-8 -ltbb

# Seeds: the committed index, an empty one, and one entry of each list in compact form.
cp "${root}/tests/fixtures/native_runtime/native-index.json" "${corpus}/fixture.json"
printf '%s' '{"format":"dovra-runtime-native-index","formatVersion":3,"extractorVersion":2,"sourceDigest":"00","registrations":[],"voidStubAbis":[],"effects":[]}' \
  > "${corpus}/empty.json"
printf '%s' '{"format":"dovra-runtime-native-index","formatVersion":3,"extractorVersion":2,"registrations":[{"address":"80000010","symbol":"A","sourceFile":"a.cpp","isTranslatedOverride":true}],"voidStubAbis":[{"address":"0x80000010","argumentRegisters":["r3","f1"],"scalarFloatArgumentRegisters":["f1"]}],"effects":[{"address":"0x80000010","isPrecise":true,"contract":{"gprReadBeforeWriteMask":8,"crPossibleWriteMask":255,"mayWriteLr":true,"boundaryFlags":15}}]}' \
  > "${corpus}/entries.json"

cd "${out}"
./native-index-reader-fuzzer -runs="${runs}" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=64 -timeout=5 \
  -artifact_prefix="${out}/artifacts/native-index-reader-" -print_final_stats=1 "${corpus}"
