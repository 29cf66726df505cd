#!/usr/bin/env bash
# The hot loop of native calls: the compute program's wide kernel (build.sh OUT_DIR 16 wide) with
# libgcc's __udivdi3 and __umoddi3 replaced by native functions (192,000 calls; the native index
# calls their effects precise), built by scripts/run-guest against the test runtime twice, as it
# builds by default and with -DNDEBUG (as a port's release build), and run under callgrind:
#   native-loop.sh OUT_DIR [KAVREL_CHECKOUT]   (default: the checkout of this script)
# KAVREL_CHECKOUT is the kavrel checkout whose run-guest and test runtime build the program (another
# worktree, to measure it before a change: one whose build graph checked each call of a precise
# native function without NDEBUG has that check in its default build, one whose test runtime's host
# checked them has it in both); kavrel comes from $KAVREL_BUILD_DIR or that checkout's build/. Prints,
# for each build, the instructions of the guest's run (func_80003100 inclusive), of the whole
# process, of the native functions' entries (and of a host's checks) per call, and what the default
# build costs a call over the NDEBUG one; the callgrind output stays in OUT_DIR.
set -euo pipefail
export LC_ALL=C
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: native-loop.sh OUT_DIR [KAVREL_CHECKOUT]" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
checkout="$(cd "${2:-$here/../..}" && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"

bash "$here/build.sh" "$out/program" 16 wide > /dev/null
symbol() { awk -v name="$1" '$2 == name { print $1 }' "$out/program/guest.map"; }
mkdir -p "$out/program/runtime/src"
cat > "$out/program/runtime/src/divide.cpp" <<CPP
// libgcc's unsigned 64-bit division and remainder: the dividend in r3:r4, the divisor in r5:r6, the
// result in r3:r4.
#include "guest_abi/guest_abi.h"

void UnsignedDivide64(CpuContext* ctx) {
    const uint64_t dividend = (static_cast<uint64_t>(ctx->gpr[3]) << 32) | ctx->gpr[4];
    const uint64_t divisor = (static_cast<uint64_t>(ctx->gpr[5]) << 32) | ctx->gpr[6];
    const uint64_t quotient = dividend / divisor;
    ctx->gpr[3] = static_cast<uint32_t>(quotient >> 32);
    ctx->gpr[4] = static_cast<uint32_t>(quotient);
}
REGISTER_NATIVE_FUNCTION(0x$(symbol __udivdi3), UnsignedDivide64);

void UnsignedRemainder64(CpuContext* ctx) {
    const uint64_t dividend = (static_cast<uint64_t>(ctx->gpr[3]) << 32) | ctx->gpr[4];
    const uint64_t divisor = (static_cast<uint64_t>(ctx->gpr[5]) << 32) | ctx->gpr[6];
    const uint64_t remainder = dividend % divisor;
    ctx->gpr[3] = static_cast<uint32_t>(remainder >> 32);
    ctx->gpr[4] = static_cast<uint32_t>(remainder);
}
REGISTER_NATIVE_FUNCTION(0x$(symbol __umoddi3), UnsignedRemainder64);
CPP

for build in build release; do
  flags=""
  [ "$build" = release ] && flags="-DNDEBUG"
  rm -rf "$out/$build"
  CXXFLAGS="$flags" python3 "$checkout/scripts/run-guest" --project "$out/program/recomp.yml" --build-dir "$out/$build" \
    > "$out/translated-$build.txt"
  if ! cmp -s "$out/program/expected.txt" "$out/translated-$build.txt"; then
    echo "native-loop: the translated program ($build) printed something else than qemu-ppc:" >&2
    diff "$out/program/expected.txt" "$out/translated-$build.txt" >&2 || true
    exit 1
  fi
  (cd "$out/$build" && valgrind --tool=callgrind --callgrind-out-file="$out/callgrind-$build.out" ./guest-program \
    > /dev/null 2> "$out/callgrind-$build.log")
  callgrind_annotate --inclusive=yes --threshold=100 "$out/callgrind-$build.out" > "$out/inclusive-$build.txt"
done
python3 - "$out/inclusive-build.txt" "$out/inclusive-release.txt" <<'PY'
import re
import sys

calls = 192000
runs = {}
for name, path in (("default", sys.argv[1]), ("NDEBUG", sys.argv[2])):
    counts = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        found = re.match(r"\s*([0-9,]+) .*?(PROGRAM TOTALS|\?\?\?:(.*) \[)", line)
        if found:
            counts.setdefault(found.group(3) or found.group(2), int(found.group(1).replace(",", "")))

    def total(pattern):
        return sum(count for name, count in counts.items() if re.search(pattern, name))

    runs[name] = total(r"^func_80003100$")
    print(f"{name}: guest run (func_80003100 inclusive): {runs[name]:,} instructions; "
          f"whole process: {counts['PROGRAM TOTALS']:,}")
    # What each native call runs: the registered entry (the body inlined into it, or the body alone),
    # and the check of precise native functions around it when the host installed one.
    entries = total(r"NativeEntry<") or total(r"^Unsigned(Divide|Remainder)64\(")
    print(f"  native functions as registered: {entries:,} ({entries / calls:.1f} a call)")
    checked = total(r"RunCheckedNative\(")
    if checked:
        print(f"  the host's checked calls, entries included: {checked:,} ({checked / calls:.1f} a call)")
print(f"native calls: {calls:,}; the default build's run over the NDEBUG one: "
      f"{(runs['default'] - runs['NDEBUG']) / calls:.1f} instructions a call")
PY
