#!/usr/bin/env python3
"""A call of a native function is a barrier for what the translation knew (ctest NativeBarrier, label oracle).

  native_barrier_test.py KAVREL_BUILD_DIR WORK_DIR

tests/fixtures/native_barrier (its committed files what its build.sh makes) holds callers that set a
GQR or FPSCR[RN] themselves, call a function that changes it, and use it: a quantised load through
gqr0, a double and a single add. Each change is made once by guest code and once by a native function
of the fixture's runtime sources (runtime/src) at an address whose guest code changes nothing. Built
and run by scripts/run-guest with those sources, every native row prints what the same change made
by guest code prints: the guest code's loads as the paired-single model gives them, its adds as
qemu-ppc prints them (expected_gekko.txt). The rows:

- gqr0 set to u8 loads by a native function (REGISTER_NATIVE_FUNCTION), by a wrapper registered
  beside the translation (REGISTER_NATIVE_WRAPPER_AS) that then runs it, by an override that reaches
  the context through the test runtime's CurrentContext, and by the first one called through a
  translated function between the caller and it; then by the first one in a caller that knows nothing
  of gqr0 at its entry, which keeps gqr0 in a local;
- FPSCR[RN] set toward zero by a native function writing ctx->fpscr, and the host's rounding mode set
  toward zero by a native function that leaves the FPSCR alone: the caller's next fadd and fadds round
  as FPSCR[RN] says.

Then the same program with the bodies of the fixture's bodies/ as its runtime's sources, built with
NDEBUG as a port's release build: each body_ caller holds r3, r4, r31, XER, CTR, cr7, LR and f5
across a call whose target a body replaces, and prints the register its body changes. Every body
prints what its C++ computes from the value qemu-ppc printed for the caller (BODIES): a cast before a
post-increment or decrement of a GPR, XER, CR, LR, CTR or an FPR's double, r31 written through a
context another native function kept as an integer (reinterpret_cast, std::bit_cast) or through
__builtin_addressof; r4 changed by a native function its caller reaches through a translated function;
and the same registers changed in forms the native index reads whole. A call
of a native function takes back every register its caller holds, whatever the index says the body
writes.
"""

import os
import re
import shutil
import struct
import sys

import run_guest_oracle_test as oracle
from machine_load import limit

FIXTURE = os.path.join(oracle.ROOT, "tests", "fixtures", "native_barrier")
# Each runtime source of the fixture and the guest function whose address it registers.
REGISTERED = {
    "plain.cpp": ["set_gqr0_plain"],
    "wrapper.cpp": ["set_gqr0_wrapper"],
    "accessor.cpp": ["set_gqr0_accessor"],
    "rounding.cpp": ["set_rn_native", "keep_rn_native"],
}
# Each native row: the line of the same change made by guest code, and what makes the change.
ROWS = {
    "gqr_plain": ("gqr_guest", "a native function (REGISTER_NATIVE_FUNCTION) writing ctx->gqr[0]"),
    "gqr_wrapper": ("gqr_guest", "a wrapper beside the translation (REGISTER_NATIVE_WRAPPER_AS) writing ctx->gqr[0]"),
    "gqr_accessor": ("gqr_guest", "an override writing gqr0 through CurrentContext"),
    "gqr_translated": ("gqr_guest", "a native function called through a translated function"),
    "gqr_entry": ("gqr_guest", "a native function called where gqr0 is kept in a local"),
    "add_native": ("add_guest", "a native function writing FPSCR[RN] in the context (fadd)"),
    "adds_native": ("adds_guest", "a native function writing FPSCR[RN] in the context (fadds)"),
    "add_keep_native": ("add_keep_guest", "a native function setting the host's rounding mode (fadd)"),
    "adds_keep_native": ("adds_keep_guest", "a native function setting the host's rounding mode (fadds)"),
}

# Each body_ row: what its body computes from the register's value before the call.
PLUS_ONE = lambda value: (value + 1) & 0xFFFFFFFF


def double_plus_one(high):
    """The high word of the double whose high word is HIGH (low word 0), plus 1.0."""
    value = struct.unpack(">d", struct.pack(">II", high, 0))[0] + 1.0
    return struct.unpack(">II", struct.pack(">d", value))[0]


BODIES = {
    "body_cast_gpr3": ("(void)ctx->gpr[3]++;", PLUS_ONE),
    "body_cast_gpr4": ("uint32_t a = (uint32_t)ctx->gpr[4]++;", PLUS_ONE),
    "body_cast_xer": ("(void)ctx->xer++;", PLUS_ONE),
    "body_cast_cr": ("(void)ctx->cr++; (cr7)", PLUS_ONE),
    "body_cast_lr": ("(void)ctx->lr++; (LR less the return address)", PLUS_ONE),
    "body_cast_ctr": ("(void)ctx->ctr--;", lambda value: (value - 1) & 0xFFFFFFFF),
    "body_cast_fpr": ("(void)ctx->fpr[5].d++; (f5's high word)", double_plus_one),
    "body_cast_gpr4_through": ("uint32_t a = (uint32_t)ctx->gpr[4]++; called through a translated function",
                               PLUS_ONE),
    "body_kept_int": ("r31 through a context kept by reinterpret_cast<uintptr_t>", PLUS_ONE),
    "body_kept_bit_cast": ("r31 through a context kept by std::bit_cast<uintptr_t>", PLUS_ONE),
    "body_kept_addressof": ("r31 through __builtin_addressof(ctx->gpr[31]) kept", PLUS_ONE),
    "body_plain_gpr3": ("ctx->gpr[3] += 1;", PLUS_ONE),
    "body_plain_gpr4": ("ctx->gpr[4] = ctx->gpr[4] + 1;", PLUS_ONE),
    "body_plain_xer": ("ctx->xer += 1;", PLUS_ONE),
    "body_plain_cr": ("ctx->cr = ctx->cr + 1; (cr7)", PLUS_ONE),
    "body_plain_lr": ("ctx->lr += 1; (LR less the return address)", PLUS_ONE),
    "body_plain_ctr": ("ctx->ctr -= 1;", lambda value: (value - 1) & 0xFFFFFFFF),
    "body_plain_fpr": ("ctx->fpr[5].d += 1.0; (f5's high word)", double_plus_one),
}


def registered_addresses(path):
    """The addresses a runtime source registers, as eight hex digits."""
    with open(path, encoding="utf-8") as stream:
        return [int(address, 16) for address in re.findall(r"\b(?:0x)?([0-9A-F]{8})\b", stream.read())]


def check_bodies(project, work, symbols, qemu):
    """The program with the bodies of bodies/ as its runtime's sources, built with NDEBUG: each body_
    line is what the row's body computes from qemu-ppc's value of the caller's register."""
    bodies = os.path.join(work, "native-bodies")
    shutil.rmtree(bodies, ignore_errors=True)
    shutil.copytree(project, bodies, ignore=shutil.ignore_patterns("runtime"))
    shutil.copytree(os.path.join(FIXTURE, "bodies"), os.path.join(bodies, "runtime", "src"))
    registered = registered_addresses(os.path.join(bodies, "runtime", "src", "bodies.cpp"))
    wanted = [symbols[f"set_{name[len('body_'):]}"] for name in BODIES] + \
        [symbols[name] for name in ("keep_int", "keep_bit_cast", "keep_addressof")]
    oracle.check(sorted(registered) == sorted(wanted),
                 f"native_barrier: bodies/bodies.cpp registers {[f'{a:08X}' for a in registered]}, not the addresses "
                 f"of the set_ and keep_ functions ({[f'{a:08X}' for a in wanted]}): write those after a rebuild")
    if oracle.failures:
        return
    env = dict(os.environ, CXXFLAGS="-DNDEBUG")
    result = oracle.run_guest(["--project", os.path.join(bodies, "recomp.yml"), "--build-dir",
                               os.path.join(work, "native-bodies-build")], timeout=800, env=env)
    oracle.check(result.returncode == 0, f"native_barrier: run-guest with bodies/ exit {result.returncode}\n"
                                         f"{result.stderr[-3000:]}")
    printed = lines_of(result.stdout)
    for name, (body, computed) in BODIES.items():
        want = f"0x{computed(int(qemu[name], 16)):08x}"
        oracle.check(printed.get(name) == want,
                     f"native_barrier: {name} printed {printed.get(name)} after {body}, which computes {want} from "
                     f"the caller's {qemu[name]}")


def lines_of(text):
    """name -> value of the program's result lines."""
    return dict(line.split(" ", 1) for line in text.splitlines() if " " in line)


def main(argv):
    os.environ["KAVREL_BUILD_DIR"] = os.path.abspath(argv[0])
    os.environ.setdefault("KAVREL_JOBS", "2")
    work = os.path.abspath(argv[1])
    os.makedirs(work, exist_ok=True)
    os.environ["TMPDIR"] = work
    # run-guest's key, which signs the marker of its folder, is the test's own; a folder an earlier
    # run made under a key since removed is made again.
    state = os.path.join(work, "state")
    os.environ["XDG_STATE_HOME"] = state
    project, build = os.path.join(work, "native-barrier"), os.path.join(work, "native-barrier-build")
    if not os.path.exists(os.path.join(state, "kavrel", "run-guest.key")):
        shutil.rmtree(build, ignore_errors=True)

    oracle.build_fixture_program("native_barrier", project)
    if oracle.failures:
        return 1
    oracle.check_committed("native_barrier", project)
    with open(os.path.join(FIXTURE, "expected_gekko.txt"), encoding="utf-8") as committed, \
            open(os.path.join(project, "expected_gekko.txt"), encoding="utf-8") as rebuilt:
        expected = committed.read()
        oracle.check(expected == rebuilt.read(), "native_barrier: the committed expected_gekko.txt is not what build.sh makes")

    # The runtime's sources register the addresses of the functions they replace.
    symbols = {}
    with open(os.path.join(project, "guest.syms"), encoding="utf-8") as stream:
        for line in stream:
            parts = line.split()
            if len(parts) == 4 and not line.startswith("#"):
                symbols[parts[3]] = int(parts[0], 16)
    sources = os.path.join(project, "runtime", "src")
    shutil.rmtree(sources, ignore_errors=True)
    shutil.copytree(os.path.join(FIXTURE, "runtime", "src"), sources)
    for name, functions in REGISTERED.items():
        registered = registered_addresses(os.path.join(sources, name))
        wanted = [symbols[function] for function in functions]
        oracle.check(all(address in registered for address in wanted),
                     f"native_barrier: runtime/src/{name} registers {[f'{a:08X}' for a in registered]}, not the "
                     f"addresses of {functions} ({[f'{a:08X}' for a in wanted]}): write those after a rebuild")
    if oracle.failures:
        return 1

    result = oracle.run_guest(["--project", os.path.join(project, "recomp.yml"), "--build-dir", build], timeout=limit(800))
    oracle.check(result.returncode == 0, f"native_barrier: run-guest exit {result.returncode}\n{result.stderr[-3000:]}")
    printed, wanted = lines_of(result.stdout), lines_of(expected)
    # The guest code's own changes first: each native row is compared with them.
    for name in sorted({guest for guest, _ in ROWS.values()}):
        oracle.check(printed.get(name) == wanted[name],
                     f"native_barrier: {name} printed {printed.get(name)}, the guest code's change gives {wanted[name]}")
    for name, (guest, what) in ROWS.items():
        oracle.check(printed.get(name) == wanted[guest],
                     f"native_barrier: {name} printed {printed.get(name)} after {what}, where the same change made "
                     f"by guest code gives {wanted[guest]}")
    oracle.check(result.stdout == expected,
                 f"native_barrier: the program printed\n{result.stdout}\nnot\n{expected}")
    with open(os.path.join(project, "expected.txt"), encoding="utf-8") as stream:
        qemu = lines_of(stream.read())
    check_bodies(project, work, symbols, qemu)
    print("ok" if not oracle.failures else f"{len(oracle.failures)} failure(s)")
    return 0 if not oracle.failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
