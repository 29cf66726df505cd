#!/usr/bin/env bash
# Builds one csmith program for the differential, with the guest fixture's toolchain and scripts:
#   build-program.sh SEED int|float OPT OUT_DIR        (OPT: -O0, -O2 or -Os)
# OUT_DIR receives program.c (csmith's output), guest.dol, guest.map, guest.syms (the translated
# side), guest-linux.elf (the same code and data at the same addresses, for qemu-ppc), recomp.yml
# (the kavrel project) and expected.txt (what qemu-ppc printed).
set -euo pipefail
export LC_ALL=C SOURCE_DATE_EPOCH=0 PYTHONDONTWRITEBYTECODE=1

if [ $# -ne 4 ]; then
  echo "usage: build-program.sh SEED int|float -O0|-O2|-Os OUT_DIR" >&2
  exit 2
fi
seed="$1" kind="$2" opt="$3"
case "$seed" in ''|*[!0-9]*) echo "build-program.sh: seed '$seed' is not a number" >&2; exit 2 ;; esac
case "$kind" in int) float=--no-float ;; float) float=--float ;; *) echo "build-program.sh: kind '$kind' is not int or float" >&2; exit 2 ;; esac
case "$opt" in -O0|-O2|-Os) ;; *) echo "build-program.sh: optimisation '$opt' is not -O0, -O2 or -Os" >&2; exit 2 ;; esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$(cd "$here/../fixtures/guest" && pwd)"
mkdir -p "$4"
out="$(cd "$4" && pwd)"
cross=powerpc-linux-gnu
csmith_include=/usr/include/csmith

# Small programs: the differential is about many shapes, not long ones. (csmith writes a
# platform.info into its working folder.)
cd "$out"
csmith --seed "$seed" $float --max-funcs 5 --max-block-depth 3 --max-expr-complexity 6 --max-array-dim 2 \
  --no-volatile-pointers -o "$out/program.c"

# No identical-code folding: the function map gives every address one name.
common=(-mcpu=750 -meabi -msdata=eabi -ffreestanding -nostdlib -fno-pic -fno-PIE -fno-common -g0 -fno-ident -fno-ipa-icf
        -fno-asynchronous-unwind-tables -std=gnu11 -w)
"$cross-gcc" "${common[@]}" "$opt" -I"$here/include" -I"$csmith_include" -c "$out/program.c" -o "$out/program.o"
"$cross-gcc" "${common[@]}" -O2 -fno-tree-loop-distribute-patterns -I"$here" -c "$here/csmith_runtime.c" -o "$out/runtime.o"
"$fixture/package-program.sh" "$out" "csmith_$seed" \
  "csmith seed $seed ($kind, $opt), built by tests/csmith/build-program.sh" "$out/program.o" "$out/runtime.o"

# A program that runs long under QEMU is not a useful case (exit 3, so callers can skip it);
# $CSMITH_QEMU_TIMEOUT (seconds, default 10) moves the limit.
limit="${CSMITH_QEMU_TIMEOUT:-10}"
status=0
timeout "$limit" qemu-ppc "$out/guest-linux.elf" > "$out/expected.txt" || status=$?
if [ "$status" -eq 124 ]; then
  echo "build-program.sh: seed $seed ($kind, $opt) runs longer than $limit s under qemu-ppc" >&2
  exit 3
elif [ "$status" -ne 0 ]; then
  echo "build-program.sh: qemu-ppc failed on seed $seed ($kind, $opt) (exit $status)" >&2
  exit 1
fi
