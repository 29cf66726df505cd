#!/usr/bin/env bash
# Builds the project manifest fuzzer with clang (libFuzzer, ASan, UBSan) straight from the sources
# and runs it for N seconds (default 60) on the available cores, seeded with the example project
# and the test manifests.
#   tests/fuzz/run-manifest-fuzzer.sh [SECONDS] [JOBS]
# Build output and the corpus go to build-fuzz/ at the repository root; crashes land there too.
# yaml-cpp is the system library (not instrumented): the fuzzer explores our reading of its nodes.
set -euo pipefail

seconds="${1:-60}"
jobs="${2:-1}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${root}/build-fuzz"
corpus="${out}/manifest-corpus"
mkdir -p "${corpus}" "${out}/manifest-artifacts"

# Every shared helper of core/ (a helper the readers start to use is then never missing here).
sources=(
  "${root}"/core/*.cpp
  "${root}"/core/image/*.cpp
  "${root}/cli/YamlSection.cpp"
  "${root}/cli/ProjectDto.cpp"
  "${root}/cli/TranslationProjectConfig.cpp"
)
# CLANGXX may carry a launcher ("ccache clang++").
read -r -a clangxx <<< "${CLANGXX:-clang++}"

"${clangxx[@]}" -std=c++20 -O1 -g -fno-omit-frame-pointer -I"${root}" \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" "${root}/tests/fuzz/ManifestFuzzer.cpp" -o "${out}/manifest-fuzzer" -lyaml-cpp -lfmt -lcrypto -lpcre2-8 -ltbb

cp "${root}/projects/dovra/recomp.yml" "${corpus}/example.yml"
for manifest in "${root}"/tests/fixtures/manifests/*.yml; do
  cp "${manifest}" "${corpus}/$(basename "${manifest}")"
done

# Several jobs share the corpus and log to fuzz-N.log; one job logs to the terminal.
parallel=()
if [ "${jobs}" -gt 1 ]; then
  parallel=(-jobs="${jobs}" -workers="${jobs}")
fi
cd "${out}"
exec ./manifest-fuzzer -max_total_time="${seconds}" -max_len=8192 -rss_limit_mb=1024 -malloc_limit_mb=256 \
  -timeout=5 -dict="${root}/tests/fuzz/manifest.dict" -artifact_prefix="${out}/manifest-artifacts/" \
  -print_final_stats=1 "${parallel[@]}" "${corpus}"
