#!/usr/bin/env bash
# Builds the compute benchmark program (compute.c) with the guest fixture's toolchain and scripts:
#   build.sh OUT_DIR [ROUNDS [KERNEL]]
# ROUNDS scales the work (the default, 16, runs about a second under qemu-ppc); KERNEL (crc32, sort,
# strings, machine, wide, matrix, particles or mandelbrot) builds a program that runs that kernel alone.
# OUT_DIR receives guest.dol, guest.map, guest.syms (the translated side), guest-linux.elf (the same
# code and data at the same addresses, for qemu-ppc), recomp.yml (the kavrel project) and
# expected.txt (what qemu-ppc printed).
set -euo pipefail
export LC_ALL=C SOURCE_DATE_EPOCH=0 PYTHONDONTWRITEBYTECODE=1

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: build.sh OUT_DIR [ROUNDS [KERNEL]]" >&2
  exit 2
fi
rounds="${2:-16}"
case "$rounds" in ''|*[!0-9]*|0*) echo "build.sh: ROUNDS '$rounds' is not a positive number" >&2; exit 2 ;; esac
kernel=0
if [ $# -eq 3 ]; then
  kernels=(crc32 sort strings machine wide matrix particles mandelbrot)
  for i in "${!kernels[@]}"; do
    [ "${kernels[$i]}" = "$3" ] && kernel=$((i + 1))
  done
  if [ "$kernel" = 0 ]; then
    echo "build.sh: no kernel '$3' (one of: ${kernels[*]})" >&2
    exit 2
  fi
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$(cd "$here/../../tests/fixtures/guest" && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
cross=powerpc-linux-gnu

common=(-mcpu=750 -meabi -msdata=eabi -ffreestanding -nostdlib -fno-pic -fno-PIE -fno-common -g0 -fno-ident -fno-ipa-icf
        -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns -std=gnu11 -Wall -Wextra -Werror -O2)
cd "$here"
"$cross-gcc" "${common[@]}" -DROUNDS="$rounds" -DKERNEL="$kernel" -c compute.c -o "$out/compute.o"
"$fixture/package-program.sh" "$out" compute_bench \
  "The compute benchmark program (ROUNDS $rounds${3:+, kernel $3 alone}), built by bench/guest/build.sh" "$out/compute.o"

qemu-ppc "$out/guest-linux.elf" > "$out/expected.txt"
