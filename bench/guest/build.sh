#!/usr/bin/env bash
# Builds the compute benchmark program (compute.c) with the guest fixture's toolchain and scripts:
#   build.sh OUT_DIR [ROUNDS]      (ROUNDS scales the work; the default runs about a second under qemu-ppc)
# OUT_DIR receives guest.dol, guest.map, guest.syms (the translated side), guest-linux.elf (the same
# code and data at the same addresses, for qemu-ppc), recomp.yml (the kavrel project) and
# expected.txt (what qemu-ppc printed).
set -euo pipefail
export LC_ALL=C SOURCE_DATE_EPOCH=0 PYTHONDONTWRITEBYTECODE=1

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: build.sh OUT_DIR [ROUNDS]" >&2
  exit 2
fi
rounds="${2:-16}"
case "$rounds" in ''|*[!0-9]*|0*) echo "build.sh: ROUNDS '$rounds' is not a positive number" >&2; exit 2 ;; esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$(cd "$here/../../tests/fixtures/guest" && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
cross=powerpc-linux-gnu

common=(-mcpu=750 -meabi -msdata=eabi -ffreestanding -nostdlib -fno-pic -fno-PIE -fno-common -g0 -fno-ident -fno-ipa-icf
        -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns -std=gnu11 -Wall -Wextra -Werror -O2)
cd "$here"
"$cross-gcc" "${common[@]}" -DROUNDS="$rounds" -c compute.c -o "$out/compute.o"
for f in start_dol start_linux; do
  "$cross-gcc" -mcpu=750 -Wa,-mregnames -c "$fixture/$f.S" -o "$out/$f.o"
done
libgcc="$("$cross-gcc" -print-libgcc-file-name)"
for variant in dol linux; do
  name=guest; [ "$variant" = linux ] && name=guest-linux
  "$cross-ld" -static --build-id=none -z noexecstack --no-warn-rwx-segments -T "$fixture/link.ld" \
    -o "$out/$name.elf" "$out/start_$variant.o" "$out/compute.o" "$libgcc"
done
python3 "$fixture/mkdol.py" "$out/guest.elf" "$out/guest.dol"
python3 "$fixture/mksyms.py" "$out/guest.elf" "$out/guest.map" "$out/guest.syms"

symbol() { awk -v name="$1" '$4 == name { print "0x" $1 }' "$out/guest.syms"; }
cat > "$out/recomp.yml" <<YAML
# The compute benchmark program (ROUNDS $rounds), built by bench/guest/build.sh
schema_version: 1
workspace_root: .
project:
  id: compute_bench
memory:
  base: 0x80000000
  size: 0x1800000
  sda_base: $(symbol _SDA_BASE_)
  sda2_base: $(symbol _SDA2_BASE_)
inputs:
  dol:
    path: guest.dol
translation:
  entry_points:
    - $(symbol _start)
  function_map:
    path: guest.map
YAML

qemu-ppc "$out/guest-linux.elf" > "$out/expected.txt"
