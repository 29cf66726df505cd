#!/usr/bin/env bash
# Runs one libFuzzer target of tests/fuzz with its options, dictionary and seed corpus.
#   tests/fuzz/run-fuzzer.sh [--build DIR] TARGET [LIBFUZZER_OPTION...]
# TARGET is an executable of tests/fuzz/CMakeLists.txt (manifest-fuzzer, dol-reader-fuzzer, ...).
# Without --build it configures build-fuzz/ at the repository root (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer, every library instrumented for coverage) and builds TARGET there;
# with --build it runs TARGET as built in DIR (a build with KAVREL_BUILD_FUZZERS=ON, as CI's).
# The corpus grows in DIR/fuzz/TARGET-corpus; a crash lands in DIR/fuzz/artifacts/TARGET-*.
# Options given after TARGET come after the defaults below and override them (-max_total_time=60,
# -runs=200000, -jobs=4 -workers=4).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=""
if [ "${1:-}" = "--build" ]; then
  build="$(cd "$2" && pwd)"
  shift 2
fi
target="${1:?usage: run-fuzzer.sh [--build DIR] TARGET [LIBFUZZER_OPTION...]}"
shift

# What seeds the target, and its input limits (bytes, MiB).
case "${target}" in
  manifest-fuzzer) seeds=manifest-fuzzer max_len=8192 malloc_limit=256 ;;
  dol-reader-fuzzer | function-map-reader-fuzzer) seeds=guest-file max_len=8192 malloc_limit=256 ;;
  bundle-reader-fuzzer | metadata-reader-fuzzer) seeds=output-fuzz-seeds max_len=4096 malloc_limit=64 ;;
  native-index-reader-fuzzer) seeds=native-index max_len=4096 malloc_limit=64 ;;
  ssa-codec-fuzzer) seeds=ssa-fuzz-seeds max_len=4096 malloc_limit=256 ;;
  *) echo "run-fuzzer.sh: unknown fuzz target '${target}'" >&2; exit 2 ;;
esac

if [ -z "${build}" ]; then
  build="${root}/build-fuzz"
  if [ ! -f "${build}/CMakeCache.txt" ]; then
    # -O1: a fuzz run is long, and -O0 code is several times slower.
    cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKAVREL_SANITIZE=ON \
      -DKAVREL_BUILD_FUZZERS=ON -DKAVREL_FUZZ_COVERAGE=ON -DKAVREL_BUILD_BENCH=OFF -DKAVREL_BUILD_ORACLE_TESTS=OFF
  fi
  seed_program=()
  case "${seeds}" in output-fuzz-seeds | ssa-fuzz-seeds) seed_program=("${seeds}") ;; esac
  cmake --build "${build}" --target "${target}" "${seed_program[@]}"
fi

work="${build}/fuzz"
corpus="${work}/${target}-corpus"
mkdir -p "${corpus}" "${work}/artifacts"
dict=()
case "${seeds}" in
  manifest-fuzzer)
    cp "${root}/projects/dovra/recomp.yml" "${corpus}/example.yml"
    cp "${root}"/tests/fixtures/manifests/*.yml "${corpus}/"
    dict=(-dict="${root}/tests/fuzz/manifest.dict")
    ;;
  guest-file)
    # The guest fixture's DOL or map, and the regression inputs of the format.
    format="${target%-reader-fuzzer}"
    extension=dol
    [ "${format}" = dol ] || extension=map
    cp "${root}/tests/fixtures/guest/guest.${extension}" "${corpus}/"
    cp "${root}/tests/fuzz/regressions/${format}"/* "${corpus}/"
    ;;
  output-fuzz-seeds)
    # The writer makes both formats' seeds; into a folder of this target's own, because the other
    # output fuzzer may be seeding at the same time (ctest -j) and the writers clear stale temporaries.
    seeds_out="${work}/${target}-seeds"
    rm -rf "${seeds_out}"
    mkdir -p "${seeds_out}/bundle" "${seeds_out}/metadata"
    "${build}/tests/fuzz/output-fuzz-seeds" "${seeds_out}/bundle" "${seeds_out}/metadata"
    cp "${seeds_out}/${target%-reader-fuzzer}"/* "${corpus}/"
    ;;
  ssa-fuzz-seeds)
    "${build}/tests/fuzz/ssa-fuzz-seeds" "${corpus}"
    ;;
  native-index)
    # The committed index, an empty one, and one entry of each list in compact form.
    cp "${root}/tests/fixtures/native_runtime/native-index.json" "${corpus}/fixture.json"
    printf '%s' '{"format":"dovra-runtime-native-index","formatVersion":4,"extractorVersion":6,"sourceDigest":"00","includedFiles":[],"registrations":[],"voidStubAbis":[],"effects":[]}' \
      > "${corpus}/empty.json"
    printf '%s' '{"format":"dovra-runtime-native-index","formatVersion":4,"extractorVersion":6,"includedFiles":["../include/a.h"],"registrations":[{"address":"80000010","symbol":"A","sourceFile":"a.cpp","isTranslatedOverride":true}],"voidStubAbis":[{"address":"0x80000010","argumentRegisters":["r3","f1"],"scalarFloatArgumentRegisters":["f1"]}],"effects":[{"address":"0x80000010","isPrecise":true,"contract":{"gprReadBeforeWriteMask":8,"crPossibleWriteMask":255,"mayWriteLr":true,"boundaryFlags":15}}]}' \
      > "${corpus}/entries.json"
    ;;
esac

# Several jobs (-jobs=N) log to fuzz-N.log in the working folder.
cd "${work}"
exec "${build}/tests/fuzz/${target}" -max_len="${max_len}" -rss_limit_mb=1024 -malloc_limit_mb="${malloc_limit}" \
  -timeout=5 "${dict[@]}" -artifact_prefix="${work}/artifacts/${target}-" -print_final_stats=1 "$@" "${corpus}"
