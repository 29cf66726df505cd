#!/usr/bin/env bash
# Builds the libFuzzer targets of the output files (translation source bundle reader, translation
# output metadata reader) with clang (libFuzzer, ASan, UBSan) straight from the sources and runs
# each for a fixed number of inputs (default 200000).
#   tests/fuzz/run-output-fuzzers.sh [RUNS]
# Build output and the corpora go to build-fuzz/ at the repository root; crashes land there too.
set -euo pipefail

runs="${1:-200000}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${root}/build-fuzz"
mkdir -p "${out}/bundle-corpus" "${out}/metadata-corpus" "${out}/artifacts"

# Every shared helper of core/ (a helper the readers start to use is then never missing here).
common_sources=(
  "${root}"/core/*.cpp
  "${root}/core/output/OutputPaths.cpp"
  "${root}/core/output/TemporaryFiles.cpp"
)
bundle_sources=(
  "${root}/core/output/BundleDigest.cpp"
  "${root}/core/output/TranslationSourceBundle.cpp"
  "${root}/core/output/TranslationSourceBundleWriter.cpp"
)
metadata_sources=(
  "${root}/core/image/InputFile.cpp"
  "${root}/core/output/FileOutput.cpp"
  "${root}/core/output/JsonOutput.cpp"
  "${root}/core/output/JsonReader.cpp"
  "${root}/core/output/JsonWriter.cpp"
  "${root}/core/output/TranslationQualityMetadata.cpp"
  "${root}/core/output/BaseTranslationOutputMetadata.cpp"
  "${root}/core/output/BaseTranslationOutputMetadataFile.cpp"
)
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"${root}" -I"${root}/tests")
libs=(-lfmt -lcrypto -lpcre2-8 -ltbb)
# CLANGXX may carry a launcher ("ccache clang++").
read -r -a clangxx <<< "${CLANGXX:-clang++}"
fuzz_flags=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

"${clangxx[@]}" "${common[@]}" "${fuzz_flags[@]}" "${common_sources[@]}" "${bundle_sources[@]}" \
  "${root}/tests/fuzz/BundleReaderFuzzer.cpp" -o "${out}/bundle-reader-fuzzer" "${libs[@]}"
"${clangxx[@]}" "${common[@]}" "${fuzz_flags[@]}" "${common_sources[@]}" "${metadata_sources[@]}" \
  "${root}/tests/fuzz/MetadataReaderFuzzer.cpp" -o "${out}/metadata-reader-fuzzer" "${libs[@]}"
"${clangxx[@]}" "${common[@]}" -fsanitize=address,undefined "${common_sources[@]}" "${bundle_sources[@]}" \
  "${metadata_sources[@]}" "${root}/tests/fuzz/OutputFuzzSeeds.cpp" -o "${out}/output-fuzz-seeds" "${libs[@]}"
"${out}/output-fuzz-seeds" "${out}/bundle-corpus" "${out}/metadata-corpus"

cd "${out}"
for target in bundle-reader metadata-reader; do
  corpus="${out}/${target%-reader}-corpus"
  "./${target}-fuzzer" -runs="${runs}" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=64 -timeout=5 \
    -artifact_prefix="${out}/artifacts/${target}-" -print_final_stats=1 "${corpus}"
done
