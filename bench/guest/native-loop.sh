#!/usr/bin/env bash
# The hot native loop of docs/performance.md: the compute program's wide kernel with libgcc's
# __udivdi3 and __umoddi3 replaced by native functions whose effects the native index calls precise
# (192,000 calls), built by scripts/run-guest twice, with the build graph's check of those calls
# (the test runtime's program leaves NDEBUG undefined) and without it (-DNDEBUG, as a port's release
# build), then counted by callgrind:
#   native-loop.sh OUT_DIR
# Prints, for each build, the instructions of the guest's run (func_80003100 inclusive) and of the
# whole process. Needs what bench/guest/build.sh needs, kavrel's build folder on PATH or in build/
# of this clone, and valgrind.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
  echo "usage: native-loop.sh OUT_DIR" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"

"$here/build.sh" "$out/program" 16 wide > /dev/null
address() { awk -v name="$1" '$4 == name { print $1 }' "$out/program/guest.syms"; }
mkdir -p "$out/program/runtime/src"
cat > "$out/program/runtime/src/divisions.cpp" <<EOF
#include "guest_abi/guest_abi.h"

// libgcc's 64-bit divisions: a in r3:r4 and b in r5:r6, high words first; the result in r3:r4.
void UnsignedDivide64(CpuContext* ctx) {
    const uint64_t a = (uint64_t(ctx->gpr[3]) << 32) | ctx->gpr[4];
    const uint64_t b = (uint64_t(ctx->gpr[5]) << 32) | ctx->gpr[6];
    const uint64_t q = a / b;
    ctx->gpr[3] = uint32_t(q >> 32);
    ctx->gpr[4] = uint32_t(q);
}
REGISTER_NATIVE_FUNCTION(0x$(address __udivdi3), UnsignedDivide64);

void UnsignedModulo64(CpuContext* ctx) {
    const uint64_t a = (uint64_t(ctx->gpr[3]) << 32) | ctx->gpr[4];
    const uint64_t b = (uint64_t(ctx->gpr[5]) << 32) | ctx->gpr[6];
    const uint64_t r = a % b;
    ctx->gpr[3] = uint32_t(r >> 32);
    ctx->gpr[4] = uint32_t(r);
}
REGISTER_NATIVE_FUNCTION(0x$(address __umoddi3), UnsignedModulo64);
EOF
printf 'runtime:\n  native_registration_root: runtime/src\n' >> "$out/program/recomp.yml"

for build in checked release; do
  flags=""
  [ "$build" = release ] && flags="-DNDEBUG"
  rm -rf "$out/$build"
  if ! CXXFLAGS="$flags" "$root/scripts/run-guest" --project "$out/program/recomp.yml" --build-dir "$out/$build" \
      > "$out/$build.txt" 2> "$out/$build.log"; then
    cat "$out/$build.log" >&2
    exit 1
  fi
  cmp -s "$out/$build.txt" "$out/program/expected.txt" || { echo "native-loop.sh: the $build build printed other than qemu-ppc" >&2; exit 1; }
  valgrind --tool=callgrind --toggle-collect=func_80003100 --callgrind-out-file="$out/$build.guest.callgrind" \
    "$out/$build/guest-program" > /dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$out/$build.process.callgrind" "$out/$build/guest-program" > /dev/null 2>&1
  guest=$(awk '/^summary:/ { print $2; exit }' "$out/$build.guest.callgrind")
  process=$(awk '/^summary:/ { print $2; exit }' "$out/$build.process.callgrind")
  echo "$build: guest run $guest instructions, process $process"
done
