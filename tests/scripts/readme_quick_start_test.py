#!/usr/bin/env python3
"""The README's porting walk-through, run as a user runs it (ctest ReadmeQuickStart, label oracle).

  readme_quick_start_test.py KAVREL_BUILD_DIR WORK_DIR

The README marks two shell blocks of its quick start with HTML comments: "quick-start: facts" (the
values that belong to the ported program: the kavrel clone, the small-data bases, the console
buffer) and "quick-start: commands" (everything else: the manifest, each kavrel command, the build
against the test runtime and the run). The test builds a program that is not the example project
into WORK_DIR/port with the README's `build.sh DIR` of tests/fixtures/park_inside (game.dol and
game.map, and no recomp.yml), writes that program's own facts in the variables the README's facts
block sets, runs the commands block unchanged with
KAVREL_BUILD_DIR on PATH, and requires the run to print what qemu-ppc printed for the same program
and the build to print no compiler warning; then it runs the README's run-guest line that does the
same in one command, which must print the same, and the examples of the README's table of
run-guest's and guest-program's exit codes, each of which must end with its row's code. A copy of
that project folder, given a build tree
of its own by the README's "quick-start: copy" block, builds and prints the same without touching
the original's tree; a copy of that copy, once the copy was moved away, stops its build as the
README quotes, and the same block configures it. The README's example of the runtime's sources
("quick-start: runtime source") is read by emit-native-index, every registration, and compiles as
it is against the test runtime.

The port's runtime sources replace leaves of the program as the README's recipe shows, one row each
(REPLACEMENTS): a native function (REGISTER_NATIVE_FUNCTION), a hand-written translation
(REGISTER_TRANSLATED_FUNCTION), a wrapper that runs the translation and changes its result
(REGISTER_NATIVE_WRAPPER_AS) and an override with C++ parameters (PPC_NATIVE_OVERRIDE); each line
they print is what the replacement computes from qemu-ppc's value or the leaf's arguments, and so
through run-guest. An edited runtime source without a new native index stops the next build in one
line, and once indexed goes on (a comment changes no registration or effect); a body that reads
another register, a registration removed and a native function added, each followed by
emit-native-index alone, stop the next build in one line naming what to run (the translation was
made with the earlier index), also from a graph that names no index file; then a registration the
compiler never sees (inside #if 0) is none of the native index either: one warning of
emit-native-index names it, and both ways run the guest's own function; registrations the
compiler never sees in a group of another platform's flag, which the scan cannot decide, leave
addresses of the native index unregistered, and both ways stop at start, before the guest's first
line, in one line naming each, instead of giving the function-map advice; a registration made
through a macro of the port's own is one warning of emit-native-index and stops the run in one line
saying to write it out, and written out (Troubleshooting's mend, as it reads) the program runs the
native function; a native function whose effects the index misreads as writing no register (the
index edited so, as a scan that misread the body would write it) still prints what its body
computes, since its callers take back every register; and a runtime function at the address of a
park loop is one run-guest error.

Then native bodies of every kind the scan once read precisely and wrong (check_native_body_rows: another
definition of the name, a cast, a helper taking a reference, an #include in the body, a digraph, a
line splice, a character literal) and a hygienic macro's "(ctx)" each print what the body computes,
the index calling the effect complete or precise as the row says; so do bodies that write through a
route the scan once misread (check_native_write_routes: a macro defined after the body, an operator of
the port's), one after a lone quote in a group #if 0 skips, an override taking the context, and a
body naming the context type.

Then native functions that read a register the caller holds and has handed to no call yet, by a route
the scan of their body does not follow (check_native_read_rows: a macro defined after the body, pushed
and popped by #pragma or _Pragma, a function-like macro defined after a constexpr function of its
name, a register passed by const& to an operator of the file's, overload resolution picking a
declaration taking a reference, a compound assignment used as an lvalue, the test runtime's
CurrentContext in an override's arguments, a context another native kept in a void* global and read
back through memcpy), each print what the plain read of that register prints: callers hand a native
function every register they hold, whatever the native index says it reads.

Then the native index (check_native_index_rows): registrations at addresses that cannot start a
function, and ones the scan cannot read, are one line each; a native function reading r31 through
an index written in hexadecimal (or through a macro of a header included from outside the sources,
whose edit stops the next build, or writing r3 through an alias of a reference) prints what the
decimal form prints; and the runtime's sources with odd names or special files are taken alike by
emit-native-index and by the build (a .Cpp source compiled; a name the build cannot carry, a dollar
sign's included, refused by both in one line; a dangling link, a FIFO and a linked folder skipped
by both, with one warning, and no hang; any name of a file neither reads).

Last, the README's Troubleshooting recipe after a function-map change ("troubleshooting: after a map
change") runs as written on a program that needs it: the same folder ported anew, as the commands
block ports it, to a program whose switch the walk does not read (tests/fixtures/relative_switch)
stops at its first case; the README's two blocks for a switch ("troubleshooting: switch
disassembly" and "switch cases"), run as written with the values of the warning and of the
disassembly they print, add to the map exactly the cases objdump's reading of the ELF gives (and
nothing when run again), and the recipe's commands alone then make it print what qemu-ppc printed.
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

from machine_load import limit

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
BLOCK = re.compile(r"^<!-- quick-start: ([a-z ]+) -->\n```(?:sh|cpp)\n(.*?)^```$", re.M | re.S)
KINDS = ("facts", "commands", "copy", "runtime source", "include folder")
RUN_GUEST = re.compile(r"`(\$KAVREL_ROOT/scripts/run-guest [^`]*)`\s+does steps 3-5 at once")
FACT = re.compile(r"([A-Z][A-Z0-9_]*)=")


def readme_blocks():
    """The marked blocks by kind (KINDS) and the run-guest command line that does steps 3-5."""
    with open(README, encoding="utf-8") as stream:
        text = stream.read()
    blocks = {}
    for kind, body in BLOCK.findall(text):
        if kind in blocks:
            raise SystemExit(f"{README}: two blocks marked quick-start: {kind}")
        blocks[kind] = body
    for kind in KINDS:
        if kind not in blocks:
            raise SystemExit(f"{README}: no block after <!-- quick-start: {kind} -->")
    run_guest = RUN_GUEST.findall(text)
    if len(run_guest) != 1:
        raise SystemExit(f"{README}: expected one `$KAVREL_ROOT/scripts/run-guest ...` that does steps 3-5 at once")
    return blocks, run_guest[0]


def symbols(path):
    """name -> (address, size) from the fixture's symbol list."""
    table = {}
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            parts = line.split()
            if len(parts) == 4 and not line.startswith("#"):
                table[parts[3]] = (int(parts[0], 16), int(parts[1]))
    return table


# The port's runtime sources, one per row: the leaf it replaces (a function of park_inside.c), the
# source (ADDRESS is the leaf's address as eight hex digits), and the line the program then prints,
# from the line qemu-ppc printed for the leaf and the leaf's arguments (collatz's steps, 111).
REPLACEMENTS = [
    ("bits", "bit_count", """#include "guest_abi/guest_abi.h"

// The clear bits instead of the set ones.
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]); }
REGISTER_NATIVE_FUNCTION(0xADDRESS, CountClearBits);
""", lambda value, steps: 32 - bin(FNV).count("1")),
    ("mix", "mix", """#include "guest_abi/guest_abi.h"

extern "C" void mix_by_hand(CpuContext* ZUL_RESTRICT ctx) { ctx->gpr[3] = ctx->gpr[3] * 33u - ctx->gpr[4]; }
REGISTER_TRANSLATED_FUNCTION(0xADDRESS, mix_by_hand);
""", lambda value, steps: (FNV * 33 - steps) & 0xFFFFFFFF),
    ("scale", "scale", """#include "guest_abi/guest_abi.h"

extern "C" void func_ADDRESS(CpuContext* ctx);
// The translation, then 0x10000 more.
void ScaleAndMark(CpuContext* ctx) {
    func_ADDRESS(ctx);
    ctx->gpr[3] += 0x10000;
}
REGISTER_NATIVE_WRAPPER_AS(0xADDRESS, ScaleAndMark);
""", lambda value, steps: value + 0x10000),
    ("blend", "blend", """#include "guest_abi/guest_abi.h"

uint32_t Blend(uint32_t a, double f) { return a * 100 + static_cast<uint32_t>(f * 8); }
PPC_NATIVE_OVERRIDE(ADDRESS, Blend, uint32_t, (uint32_t a, double f), (a, f));
""", lambda value, steps: steps * 100 + int(2.75 * 8)),
]
# park_inside.c's fnv hash, the argument of bit_count and mix.
FNV = 0xA06AE7FD
ADDED = """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { ctx->gpr[3] *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
"""
# Left out of the build, as a registration for another platform would be, and of the native index.
SKIPPED = """// Left out of the build, as a registration for another platform would be.
#if 0
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
#endif
"""
# Left out by the compiler in a group the scan cannot decide (a flag of another platform's build):
# the native index lists both registrations, the program registers neither.
UNREGISTERED = """// Compiled for another platform only, whose build defines the flag.
#if defined(PORT_OTHER_PLATFORM)
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
REGISTER_NATIVE_FUNCTION(0xWAIT, Wait);
#endif
"""


REGISTRATION = re.compile(r"^(REGISTER_[A-Z_]+|PPC_NATIVE_OVERRIDE(?:_VOID)?|GX_FATAL_STUB)\(", re.M)


def check_runtime_source_example(source, build_dir, work):
    """The README's example of the runtime's sources, pasted as it is into a port's runtime sources:
    kavrel emit-native-index reads each registration without a warning, and it compiles against the
    test runtime without one. None when it does, else the failure."""
    folder = os.path.join(work, "example", "src")
    os.makedirs(folder)
    with open(os.path.join(folder, "os.cpp"), "w", encoding="utf-8") as stream:
        stream.write(source)
    index = os.path.join(work, "example", "native-index.json")
    result = subprocess.run([os.path.join(build_dir, "kavrel"), "emit-native-index", "--native-source-dir", folder,
                             "--out", index], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace", timeout=limit(120))
    if result.returncode != 0 or result.stderr:
        return f"emit-native-index over the README's example source exited {result.returncode}:\n{result.stderr}"
    with open(index, encoding="utf-8") as stream:
        found = len(json.load(stream)["registrations"])
    written = len(REGISTRATION.findall(source))
    if found != written:
        return f"the README's example source registers {written} functions; emit-native-index read {found}"
    compiler = os.environ.get("CXX") or "c++"
    result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                             "-I", os.path.join(ROOT, "tests"), "-I", os.path.join(ROOT, "tests", "runtime"), "-I", ROOT,
                             os.path.join(folder, "os.cpp")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
    if result.returncode != 0:
        return f"the README's example source does not compile against the test runtime:\n{result.stdout[-6000:]}"
    return None


def replaced_output(expected):
    """The lines qemu-ppc printed with each replaced leaf's line as its replacement computes it."""
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    lines = []
    for line in expected.splitlines():
        name, _, value = line.partition(" ")
        for row in REPLACEMENTS:
            if row[0] == name:
                line = f"{name} {row[3](int(value, 16), steps):08x}"
        lines.append(line)
    return "\n".join(lines) + "\n"


# A native replacement of twice that also reads r31 (READ: its index as written), which the caller
# holds a value in at the call: the program prints that value only when the caller's translation
# hands r31 over, which it does only when emit-native-index read the index right.
TWICE_R31 = """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[3] * 3 + ((ctx->gpr[READ] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
"""
# The same, writing r3 through an alias of a reference, which binds to the register where no "&"
# stands before the name: the index must say the body writes r3, or the caller keeps its own r3.
TWICE_ALIAS = """#include "guest_abi/guest_abi.h"

using Register = uint32_t&;
void Twice(CpuContext* ctx) { Register value = ctx->gpr[3]; value = value * 3 + ((ctx->gpr[31] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
"""
# A registration made through a macro of the port's own, which the scan does not expand: the
# compiler registers it, the native index does not list it.
THROUGH_MACRO = """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { ctx->gpr[3] *= 3; }
#define REPLACE(address, function) REGISTER_NATIVE_FUNCTION(address, function)
REPLACE(0xADDRESS, Twice);
"""
# Registrations that cannot replace anything and registrations the scan cannot read: each row the
# registration, the words of its line and how many lines say it. An impossible address is said by
# emit-native-index with the project and by translate-recursive, but for one inside a function, which
# only the translation's walk sees; an unreadable registration by emit-native-index (the translation
# reads the index it wrote), quoted whole.
IMPOSSIBLE = [
    ("misaligned", "REGISTER_NATIVE_FUNCTION(0x{twice2:08X}, Nothing);", "is not 4-byte aligned", 2),
    ("inside a function", "REGISTER_NATIVE_FUNCTION(0x{main4:08X}, Nothing);", "is inside func_{main:08X}, not the start", 1),
    ("in .bss", "REGISTER_NATIVE_FUNCTION(0x{bss:08X}, Nothing);", "is in .bss, not in a text section", 2),
    ("outside memory", "REGISTER_NATIVE_FUNCTION(0x10000000, Nothing);", "is not in a text section", 2),
    ("no 0x", "REGISTER_NATIVE_FUNCTION({main:08X}, Nothing);", "is written without 0x; write 0x and eight hex digits", 1),
    ("seven digits", "REGISTER_NATIVE_FUNCTION(0x{seven:07X}, Nothing);", "has 7 hex digits; write all eight", 1),
    ("0x in an override", "PPC_NATIVE_OVERRIDE(0x{main:08X}, Isqrt, uint32_t, (uint32_t value), (value));",
     "is written with 0x; write its eight hex digits without 0x", 1),
]


def check_native_index_rows(port, runtime, syms, env, assignments, script, expected):
    """The native index tells the truth and the build agrees with it on the runtime's sources. None
    when every row holds, else the failure."""
    def run(command, timeout=300):
        try:
            result = subprocess.run(["bash", "-c", command], cwd=port, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, errors="replace", timeout=limit(timeout))
        except subprocess.TimeoutExpired:
            return None
        return result

    emit = "kavrel emit-native-index --project recomp.yml --out runtime/native-index.json"

    # Registrations that cannot work, and those the scan cannot read: one line each, from
    # emit-native-index with the project and from translate-recursive (which alone knows where the
    # functions are).
    values = {"twice2": syms["twice"][0] + 2, "main": syms["guest_main"][0], "main4": syms["guest_main"][0] + 4,
              "bss": syms["console_buffer"][0], "seven": syms["guest_main"][0] >> 4}
    source = "#include \"guest_abi/guest_abi.h\"\n\nvoid Nothing(CpuContext* ctx) { ctx->gpr[3] = 0; }\n" \
             "uint32_t Isqrt(uint32_t value) { return value; }\n"
    source += "".join(registration.format(**values) + "\n" for _, registration, _, _ in IMPOSSIBLE)
    impossible = os.path.join(runtime, "impossible.cpp")
    with open(impossible, "w", encoding="utf-8") as stream:
        stream.write(source)
    result = run(f"{assignments}{emit} && kavrel translate-recursive 0x$(od -An -tx1 -j224 -N4 game.dol | tr -d ' \\n') "
                 "--project recomp.yml --output-metadata generated/base_translation_output.json > /dev/null")
    os.remove(impossible)
    if result is None or result.returncode != 0:
        return f"emit-native-index and translate-recursive over impossible registrations: {result and result.stderr}"
    lines = result.stderr.splitlines()
    for what, registration, said, count in IMPOSSIBLE:
        text = registration.format(**values)
        address = re.search(r"\(0x([0-9A-F]{8})\b", text)
        named = f"native registration 0x{address.group(1)} (Nothing in impossible.cpp)" if address else None
        mine = [line for line in lines if said.format(**values) in line and
                (f"registration {text.rstrip(';')} at impossible.cpp:" in line or (named and named in line))]
        if len(mine) != count:
            return (f"a registration {what} ({text}) should be {count} line(s) saying '{said.format(**values)}'; "
                    f"standard error:\n{result.stderr[-6000:]}")
    if len(lines) != sum(row[3] for row in IMPOSSIBLE):
        return f"emit-native-index and translate-recursive should say only the registrations above:\n{result.stderr}"

    # The same native function, reading r31 through an index written in decimal and in hexadecimal:
    # both print what the caller holds in r31, through the quick start's commands.
    twice = os.path.join(runtime, "twice.cpp")
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    printed = {}
    for form in ("31", "0x1F"):
        with open(twice, "w", encoding="utf-8") as stream:
            stream.write(TWICE_R31.replace("READ", form).replace("ADDRESS", f"{syms['twice'][0]:08X}"))
        result = run(script, 800)
        line = result and re.search(r"^twice ([0-9a-f]{8})$", result.stdout, re.M)
        if result is None or result.returncode != 0 or not line:
            return f"the quick start's commands with Twice reading ctx->gpr[{form}]:\n{result and result.stdout[-6000:]}"
        printed[form] = int(line.group(1), 16)
    if printed["31"] & 0xFFFFF != 3 * steps or printed["31"] >> 20 == 0:
        return (f"Twice reading ctx->gpr[31] printed {printed['31']:08x}: the caller no longer holds a value in r31 "
                "at the call, so the row cannot tell the forms apart")
    if printed["0x1F"] != printed["31"]:
        return (f"Twice reading ctx->gpr[0x1F] printed {printed['0x1F']:08x}, with ctx->gpr[31] "
                f"{printed['31']:08x}: the caller did not hand r31 over")
    want = f"twice {printed['31']:08x}\n"

    # The runtime's sources, odd names and special files: emit-native-index and the build agree. A
    # source named .Cpp is read by the one and compiled by the other (the program prints as before);
    # its body writes r3 through an alias of a reference, which the index must see.
    os.remove(twice)
    with open(os.path.join(runtime, "Twice.Cpp"), "w", encoding="utf-8") as stream:
        stream.write(TWICE_ALIAS.replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    result = run(script, 800)
    if result is None or result.returncode != 0 or want not in result.stdout:
        return (f"Twice in Twice.Cpp, writing r3 through an alias of a reference: the quick start's commands should "
                f"print {want!r}:\n{result and result.stdout[-6000:]}")
    # A header the source includes from outside the runtime's sources: its macro is read where the body
    # uses it, and an edit of it stops the next build as an edit of a source does.
    header = os.path.join(port, "runtime", "regs.h")
    with open(header, "w", encoding="utf-8") as stream:
        stream.write("#pragma once\n// The context's registers by number.\n#define R(n) ctx->gpr[n]\n")
    with open(os.path.join(runtime, "Twice.Cpp"), "w", encoding="utf-8") as stream:
        stream.write("#include \"../regs.h\"\n" + TWICE_R31.replace("ctx->gpr[READ]", "R(0x1F)")
                     .replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    result = run(script, 800)
    if result is None or result.returncode != 0 or want not in result.stdout:
        return (f"Twice reading R(0x1F) of runtime/regs.h: the quick start's commands should print {want!r}:\n"
                f"{result and result.stdout[-6000:]}")
    with open(header, "a", encoding="utf-8") as stream:
        stream.write("// edited\n")
    result = run("cmake --build build", 300)
    stop = [line for line in (result.stdout + result.stderr).splitlines() if "changed after the native index" in line] \
        if result else []
    if result is None or result.returncode == 0 or len(stop) != 1 or "run kavrel emit-native-index" not in stop[0]:
        return (f"a build after runtime/regs.h changed should stop in one line saying to run kavrel emit-native-index:"
                f"\n{result and (result.stdout + result.stderr)[-6000:]}")
    result = run(script, 800)
    if result is None or result.returncode != 0 or want not in result.stdout:
        return f"the quick start's commands after runtime/regs.h changed:\n{result and result.stdout[-6000:]}"
    shared = os.path.join(port, "shared")
    os.makedirs(shared)
    with open(os.path.join(shared, "again.cpp"), "w", encoding="utf-8") as stream:
        stream.write(TWICE_R31.replace("READ", "3").replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    refused = [("a semicolon", "semi;colon.cpp", "semi;colon.cpp"),
               ("a backslash", "back\\slash.cpp", "back/slash.cpp"),
               ("a double quote", 'quote".cpp', 'quote".cpp'),
               ("a line break", "new\nline.cpp", "new\\nline.cpp"),
               # CMake reads $(...) as a make variable and leaves it in Ninja's build file, which no
               # later build could read.
               ("a dollar sign", "make$(var).cpp", "make$(var).cpp")]
    for what, name, shown in refused:
        path = os.path.join(runtime, name)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write("// " + what + "\n")
        indexed = run(emit, 120)
        built = run("cmake --build build", 120)
        os.remove(path)
        if indexed is None or built is None:
            return f"a runtime source with {what} in its name: a command did not end within two minutes"
        said = [line for line in indexed.stderr.splitlines() if line.strip()]
        stop = [line for line in (built.stdout + built.stderr).splitlines() if shown in line]
        if indexed.returncode != 1 or len(said) != 1 or name.replace("\n", "\\n") not in said[0] or \
                "rename it" not in said[0]:
            return f"emit-native-index with a source named {name!r} should stop in one line naming it:\n{indexed.stderr}"
        if built.returncode == 0 or len(stop) != 1 or "rename it" not in stop[0] or \
                "changed after the native index" in built.stdout + built.stderr:
            return (f"the build with a source named {name!r} should stop in one line naming it:\n"
                    f"{(built.stdout + built.stderr)[-6000:]}")
    skipped = [("a link whose target is gone (an editor's lock file)", ".#Twice.Cpp",
                lambda path: os.symlink("gone.cpp", path), "skipped the native source .#Twice.Cpp: not a regular file"),
               ("a FIFO", "pipe.cpp", os.mkfifo, "skipped the native source pipe.cpp: not a regular file"),
               ("a linked folder", "shared", lambda path: os.symlink(shared, path), "skipped the linked folder shared"),
               # A file neither reads may have any name, a double quote or a line break included.
               ("a notes file with a double quote and a line break in its name", 'notes"\nold.txt',
                lambda path: open(path, "w", encoding="utf-8").close(), None)]
    for what, name, make, said in skipped:
        path = os.path.join(runtime, name)
        make(path)
        indexed = run(emit, 120)
        built = run("cmake --build build && ./guest-program", 120)
        os.remove(path)
        if indexed is None or built is None:
            return f"{what} in the runtime's sources: a command did not end within two minutes"
        warnings = [line for line in indexed.stderr.splitlines() if line.startswith("[kavrel] Warning:")]
        if indexed.returncode != 0 or len(warnings) != (1 if said else 0) or (said and said not in warnings[0]):
            return f"emit-native-index with {what} should go on with one warning:\n{indexed.stderr}"
        if built.returncode != 0 or not built.stdout.endswith(want):
            return f"the build with {what} should skip it and print {want!r}:\n{(built.stdout + built.stderr)[-6000:]}"
    return None


def content_digest(index):
    """The content digest kavrel records in a native index: the SHA-256 of its registrations, void-stub
    ABIs and effects written compactly, in its own order (plain ASCII names and paths)."""
    entries = {key: index[key] for key in ("registrations", "voidStubAbis", "effects")}
    return hashlib.sha256(json.dumps(entries, separators=(",", ":")).encode("utf-8")).hexdigest()


def check_misread_index(port, syms, env, assignments, commands, expected):
    """A call of a native function takes back every register its caller holds, whatever the native
    index says the body writes. The scan is made to misread Twice (which writes r3): its index entry
    is edited to say it writes no register, with the content digest the build checks made anew, and
    the translation and the build are made from that index, as from a real misread. The program
    still prints what Twice computes (a caller that trusted the entry would keep its own r3 and
    print twice 0000006f). The controls, a precise native function (bits) and one with the complete
    effect (scale's wrapper), ran through the README's commands before. None when the row holds,
    else the failure."""
    emit = "kavrel emit-native-index --project recomp.yml\n"
    if commands.count(emit) != 1:
        return f"the README's commands should run `{emit.strip()}` once"
    runtime = os.path.join(port, "runtime", "src")
    index_path = os.path.join(port, "runtime", "native-index.json")
    twice = os.path.join(runtime, "twice.cpp")
    with open(twice, "w", encoding="utf-8") as stream:
        stream.write(ADDED.replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    try:
        result = subprocess.run(["bash", "-c", assignments + emit], cwd=port, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
        if result.returncode != 0:
            return f"emit-native-index with twice.cpp exited {result.returncode}:\n{result.stdout}"
        with open(index_path, encoding="utf-8") as stream:
            index = json.load(stream)
        if content_digest(index) != index["contentDigest"]:
            return "the test's content digest of an unedited native index is not the one emit-native-index wrote"
        effects = {int(effect["address"], 16): effect for effect in index["effects"]}
        controls = [("bits", "bit_count", True), ("scale", "scale", False), ("twice", "twice", True)]
        for name, leaf, precise in controls:
            effect = effects.get(syms[leaf][0])
            if effect is None or effect["isPrecise"] != precise:
                return (f"the native index should give {name}'s replacement {'precise' if precise else 'complete'} "
                        f"effects, so that the runs of the README's commands are the row's controls: {effect}")
        contract = effects[syms["twice"][0]]["contract"]
        if contract["gprPossibleWriteMask"] != 0x8:
            return f"the native index should say Twice writes r3: {contract}"
        contract["gprPossibleWriteMask"] = contract["gprReturnMask"] = 0
        index["contentDigest"] = content_digest(index)
        with open(index_path, "w", encoding="utf-8") as stream:
            stream.write(json.dumps(index, indent=2) + "\n")
        result = subprocess.run(["bash", "-c", assignments + commands.replace(emit, "")], cwd=port, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                                timeout=limit(800))
    finally:
        os.remove(twice)
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    computed = re.sub(r"^twice [0-9a-f]{8}$", f"twice {steps * 3 & 0xFFFFFFFF:08x}", expected, flags=re.M)
    if result.returncode != 0 or not result.stdout.endswith(computed):
        return (f"with Twice's effects misread as writing no register, the program exited {result.returncode}; "
                f"expected what Twice computes:\n{computed}\n---- output ----\n{result.stdout[-6000:]}")
    return None


# Native bodies whose effects the scan once read precisely and wrong (the caller kept its r3, 0x6f,
# and the program printed it): each row a kind, the body computing three times r3 in that kind's
# form, so the program prints "twice 0000014d" only when the index gives the effect right (the
# complete one, or precise as the compiler reads the file). The last row was once complete and is
# now read precisely.
TWICE_KINDS = [
    ("another definition of the name read", """#include "guest_abi/guest_abi.h"

struct Old { void Twice(CpuContext* ctx) { (void)ctx; } };
void Twice(CpuContext* ctx) { ctx->gpr[3] *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, False),
    ("a register reached through a cast", """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { (&reinterpret_cast<uint32_t&>(ctx->gpr[2]))[1] *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, False),
    ("a register passed to a helper taking a reference", """#include "guest_abi/guest_abi.h"

static void Bump(uint32_t& base) { (&base)[1] *= 3; }
void Twice(CpuContext* ctx) { Bump(ctx->gpr[2]); }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, False),
    ("an #include inside the body", """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) {
#include "body.inc"
}
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {"body.inc": "ctx->gpr[3] *= 3;\n"}, False),
    ("a macro defined with a digraph", """#include "guest_abi/guest_abi.h"

%:define W ctx->gpr[3]
void Twice(CpuContext* ctx) { W *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, True),
    ("an operator split by a line splice", """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { ctx->gpr[3] *\\
= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, True),
    ("a character literal in the index", """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { ctx->gpr['\\x02' + 1] *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, True),
    ("a hygienic macro's (ctx)", """#include "guest_abi/guest_abi.h"

#define R(c, n) ((c)->gpr[n])
void Twice(CpuContext* ctx) { R(ctx, 3) *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, True),
]


# Bodies that write a register through a route a text scan once misread (the index said precise
# and left the write out, and a porter's runtime kept the stale r3): each prints what it computes,
# the index calling it complete, or precise with its write. Then a lone quote in a group #if 0
# skips (it once hid the registration after it, and the program was refused at start), an override
# taking the context (its entry writes the result to r3 whatever the body does), and a body naming
# the context type, which the index calls complete.
TWICE_WRITE_ROUTES = [
    ("a macro defined after the body", """#include "guest_abi/guest_abi.h"

constexpr int IDX = 3;
void Twice(CpuContext* ctx) { ctx->gpr[IDX] *= 3; }
#define IDX 31
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, False),
    ("an operator of the port's taking the register", """#include "guest_abi/guest_abi.h"

struct Tripler {};
static Tripler operator+(Tripler t, const uint32_t& r) { const_cast<uint32_t&>(r) *= 3; return t; }
void Twice(CpuContext* ctx) { Tripler{} + ctx->gpr[3]; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, False),
    ("a lone quote in a group #if 0 skips", """#include "guest_abi/guest_abi.h"

#if 0
It's the old body, kept for reference.
#endif
void Twice(CpuContext* ctx) { ctx->gpr[3] *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, True),
    ("an override taking the context", """#include "guest_abi/guest_abi.h"

uint32_t Twice(CpuContext* ctx, uint32_t value) { return value * 3 + (ctx->gpr[31] & 0); }
PPC_NATIVE_OVERRIDE(ADDRESS, Twice, uint32_t, (CpuContext* ctx, uint32_t value), (ctx, value));
""", {}, True),
    ("a body naming the context type", """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { (void)sizeof(CpuContext); ctx->gpr[3] *= 3; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
""", {}, False),
]


def run_with_sources(port, runtime, env, script, files):
    """The quick start's commands SCRIPT run in PORT with FILES (name: text) written into the runtime
    sources, each put back as it was afterwards (or removed, when it was not there). The result, or
    None when the commands did not end in time."""
    kept = {}
    for name, content in files.items():
        path = os.path.join(runtime, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as stream:
                kept[name] = stream.read()
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(content)
    try:
        return subprocess.run(["bash", "-c", script], cwd=port, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    except subprocess.TimeoutExpired:
        return None
    finally:
        for name in files:
            path = os.path.join(runtime, name)
            if name in kept:
                with open(path, "w", encoding="utf-8") as stream:
                    stream.write(kept[name])
            else:
                os.remove(path)


def check_native_write_routes(port, runtime, syms, env, script, expected):
    """The rows of TWICE_WRITE_ROUTES through the quick start's commands (as check_native_body_rows
    runs its own). None when every row holds, else the failure."""
    return check_native_body_rows(port, runtime, syms, env, script, expected, TWICE_WRITE_ROUTES)


def check_native_body_rows(port, runtime, syms, env, script, expected, kinds=None):
    """Each native body of TWICE_KINDS (or `kinds`), through the quick start's commands, prints what it
    computes, and the native index calls its effect precise exactly where the row says. None when
    every row holds, else the failure."""
    kinds = TWICE_KINDS if kinds is None else kinds
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    want = re.sub(r"^twice [0-9a-f]{8}$", f"twice {steps * 3 & 0xFFFFFFFF:08x}", expected, flags=re.M)
    address = syms["twice"][0]
    for what, text, beside, precise in kinds:
        result = run_with_sources(port, runtime, env, script,
                                  {"twice.cpp": text.replace("ADDRESS", f"{address:08X}"), **beside})
        if result is None or result.returncode != 0 or not result.stdout.endswith(want):
            return (f"Twice with {what}: the quick start's commands should print what the body computes:\n{want}\n"
                    f"---- output ----\n{result and result.stdout[-6000:]}")
        with open(os.path.join(port, "runtime", "native-index.json"), encoding="utf-8") as stream:
            effects = [entry for entry in json.load(stream)["effects"] if int(entry["address"], 16) == address]
        if len(effects) != 1 or effects[0]["isPrecise"] != precise or \
                (precise and effects[0]["contract"]["gprPossibleWriteMask"] != 8):
            return f"Twice with {what}: the native index should call its effect {'precise' if precise else 'complete'}" \
                   f" (writing r3): {effects}"
    return None


# Native functions that read a register the caller holds a value in at the call and has handed to no
# call before, by a route a reading of the body's text does not follow: the program prints what the
# body computes only when the caller hands every register it holds to a native function, whatever the
# native index says the body reads. At bit_count's call guest_main holds the FNV hash in r31, which
# no earlier call reads; each body of bits.cpp (BITS: bit_count's address) adds r31's low byte,
# shifted, to what the README's replacement computes, as CLEAR_BITS_R31 does reading it plainly. At
# twice's call (the scale wrapper's complete effect has handed every register over before it) only
# the link register is not yet in the context: the row of a context kept by another native reads it
# there (TWICE: twice's address), as TWICE_LR does plainly.
CLEAR_BITS_R31 = """#include "guest_abi/guest_abi.h"

void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + ((ctx->gpr[31] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
"""
TWICE_LR = """#include "guest_abi/guest_abi.h"

void Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[3] * 3 + ((ctx->lr & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xTWICE, Twice);
"""
# Each row: the cause, the line the program prints it in, the runtime sources written for it (replacing
# the port's own of the same name for the row).
READ_KINDS = [
    ("a macro defined after the body", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

constexpr unsigned IDX = 31;
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + ((ctx->gpr[IDX] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
#define IDX 3
"""}),
    ("a macro pushed and popped", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

constexpr unsigned IDX = 31;
#pragma push_macro("IDX")
#define IDX 3
#pragma pop_macro("IDX")
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + ((ctx->gpr[IDX] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
"""}),
    ("a macro pushed and popped by _Pragma", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

constexpr unsigned IDX = 31;
_Pragma("push_macro(\\"IDX\\")")
#define IDX 3
_Pragma("pop_macro(\\"IDX\\")")
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + ((ctx->gpr[IDX] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
"""}),
    ("a function-like macro defined after a constexpr function of its name", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

constexpr unsigned Index() { return 31; }
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + ((ctx->gpr[Index()] & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
#define Index() 3
"""}),
    ("a register passed by const& to an operator of the file's", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

struct W { uint32_t v; };
static W operator+(W, const uint32_t& r) { return W{(&r)[1]}; }
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + (((W{} + ctx->gpr[30]).v & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
"""}),
    ("overload resolution picking a declaration taking a reference", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"
#include "peek.h"

static uint32_t Peek(uint64_t value) { return static_cast<uint32_t>(value); }
void CountClearBits(CpuContext* ctx) { ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + ((Peek(ctx->gpr[30]) & 0xff) << 20); }
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
""", "peek.h": """#pragma once
#include <cstdint>

// The register after the one given.
inline uint32_t Peek(const uint32_t& r) { return (&r)[1]; }
"""}),
    ("a compound assignment used as an lvalue", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

void CountClearBits(CpuContext* ctx) {
    uint32_t& r = (ctx->gpr[30] |= 0);
    ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]) + (((&r)[1] & 0xff) << 20);
}
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
"""}),
    ("the test runtime's CurrentContext in an override's arguments", "bits", {"bits.cpp": """#include "guest_abi/guest_abi.h"

uint32_t CountClearBits(uint32_t value, uint32_t r31) { return 32 - __builtin_popcount(value) + ((r31 & 0xff) << 20); }
PPC_NATIVE_OVERRIDE(BITS, CountClearBits, uint32_t, (uint32_t value),
                    (value, kavrel::guest_abi::CurrentContext("CountClearBits")->gpr[31]));
"""}),
    ("a context another native kept in a void* global, read back through memcpy", "twice", {"bits.cpp": """#include "guest_abi/guest_abi.h"

#include <cstring>

void* savedContext;
// The clear bits instead of the set ones; the context kept for Twice.
void CountClearBits(CpuContext* ctx) {
    std::memcpy(&savedContext, &ctx, sizeof ctx);
    ctx->gpr[3] = 32 - __builtin_popcount(ctx->gpr[3]);
}
REGISTER_NATIVE_FUNCTION(0xBITS, CountClearBits);
""", "twice.cpp": """#include "guest_abi/guest_abi.h"

#include <cstddef>
#include <cstring>

extern void* savedContext;
static const std::size_t linkOffset = offsetof(CpuContext, lr);
void Twice(CpuContext* ctx) {
    const unsigned char* saved;
    std::memcpy(&saved, &savedContext, sizeof saved);
    uint32_t link;
    std::memcpy(&link, saved + linkOffset, sizeof link);
    ctx->gpr[3] = ctx->gpr[3] * 3 + ((link & 0xff) << 20);
}
REGISTER_NATIVE_FUNCTION(0xTWICE, Twice);
"""}),
]


def check_native_read_rows(port, runtime, syms, env, script, expected):
    """Each row of READ_KINDS, through the quick start's commands, prints in its line what the plain read
    of the same register (CLEAR_BITS_R31, TWICE_LR) prints. None when every row holds, else the
    failures, one per row."""
    places = {"BITS": f"{syms['bit_count'][0]:08X}", "TWICE": f"{syms['twice'][0]:08X}"}

    def run(what, files, line):
        for place, value in places.items():
            files = {name: content.replace(place, value) for name, content in files.items()}
        result = run_with_sources(port, runtime, env, script, files)
        found = result and re.search(rf"^{line} ([0-9a-f]{{8}})$", result.stdout, re.M)
        if result is None or result.returncode != 0 or not found:
            return None, f"the quick start's commands with {what}:\n{result and result.stdout[-6000:]}"
        return int(found.group(1), 16), None

    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    plain = {}
    for line, name, text, computed in (("bits", "bits.cpp", CLEAR_BITS_R31, 32 - bin(FNV).count("1")),
                                       ("twice", "twice.cpp", TWICE_LR, steps * 3)):
        plain[line], failure = run(f"{text.splitlines()[2][:60]}...", {name: text}, line)
        if failure:
            return failure
        if plain[line] & 0xFFFFF != computed or plain[line] >> 20 == 0:
            return (f"{name} reading the register plainly printed {line} {plain[line]:08x}: the caller no longer "
                    "holds a value there at the call, so the rows cannot tell a register handed over from one left "
                    "behind")
    failures = []
    for what, line, files in READ_KINDS:
        printed, failure = run(f"a native function reading a register through {what}", files, line)
        if failure:
            failures.append(failure)
        elif printed != plain[line]:
            failures.append(f"a native function reading a register through {what} printed {line} {printed:08x}, "
                            f"read plainly {plain[line]:08x}: the caller did not hand the register over")
    return "\n".join(failures) or None


# A native function of the port whose value comes from its source and from a header it includes.
RESTORED_SOURCE = """#include "guest_abi/guest_abi.h"
#include "restored.h"

void Twice(CpuContext* ctx) { ctx->gpr[3] = ctx->gpr[3] * FACTOR + RESTORED_ADDEND; }
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
"""


def check_restored_files(port, runtime, syms, env, script, expected):
    """Files put back with an older time than the build's (a backup restored with cp -a, or the old
    bytes given their old time with touch -d): the program prints what the restored files say, after
    the README's commands, and after a build alone once a whole earlier state of the port (its
    translation with its metadata, build graph, runtime sources and native index) is put back. None
    when it does, else the failure."""
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    source, header = os.path.join(runtime, "restored.cpp"), os.path.join(runtime, "restored.h")
    backup = os.path.join(os.path.dirname(port), "backup")
    os.makedirs(backup)
    text = RESTORED_SOURCE.replace("ADDRESS", f"{syms['twice'][0]:08X}")

    def write(path, content):
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(content)

    def run(what, command, factor, addend):
        result = subprocess.run(["bash", "-c", command], cwd=port, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
        printed = re.sub(r"^twice [0-9a-f]{8}$", f"twice {(steps * factor + addend) & 0xFFFFFFFF:08x}", expected,
                         flags=re.M)
        if result.returncode != 0 or not result.stdout.endswith(printed):
            return (f"{what}: exited {result.returncode}; expected what the restored files say:\n{printed}\n"
                    f"---- output ----\n{result.stdout[-6000:]}")
        return None

    def restore_time(path, saved):
        # The old bytes given their old time, as touch -d does.
        os.utime(path, ns=(saved.st_atime_ns, saved.st_mtime_ns))

    write(source, text.replace("FACTOR", "3u"))
    write(header, "#define RESTORED_ADDEND 0u\n")
    failure = run("the README's commands with a native function of the port", script, 3, 0)
    if failure:
        return failure
    shutil.copy2(source, backup)
    saved_header = os.stat(header)
    rows = [
        # (what is put back, the change and what the program then prints (factor, addend), the putting back)
        ("a runtime source put back with cp -a", lambda: write(source, text.replace("FACTOR", "5u")), (5, 0),
         lambda: shutil.copy2(os.path.join(backup, "restored.cpp"), source)),
        ("a header it includes put back with its old time (touch -d)",
         lambda: write(header, "#define RESTORED_ADDEND 1u\n"), (3, 1),
         lambda: (write(header, "#define RESTORED_ADDEND 0u\n"), restore_time(header, saved_header))),
    ]
    for what, change, (factor, addend), put_back in rows:
        change()
        failure = run(f"the README's commands after the change before {what}", script, factor, addend)
        if failure:
            return failure
        put_back()
        failure = run(f"the README's commands after {what}", script, 3, 0)
        if failure:
            return failure
    # A whole earlier state: a translation in which the function is native, with its metadata, build
    # graph, runtime sources and index, put back (cp -a) after the function was translated instead.
    state = os.path.join(backup, "state")
    for name in ("generated", "runtime"):
        shutil.copytree(os.path.join(port, name), os.path.join(state, name), symlinks=True)
    # After each putting back: a build alone, and the README's commands, which write those files again
    # only where their bytes differ (so the function files keep their older times).
    for then, command in (("a build", "cmake --build build && ./guest-program"), ("the README's commands", script)):
        for path in (source, header):
            os.remove(path)
        failure = run("the README's commands after the native function was removed", script, 2, 0)
        if failure:
            return failure
        for name in ("generated", "runtime"):
            shutil.rmtree(os.path.join(port, name))
            shutil.copytree(os.path.join(state, name), os.path.join(port, name), symlinks=True)
        failure = run(f"an earlier translation with its metadata, build graph and runtime sources put back with "
                      f"cp -a, then {then}", command, 3, 0)
        if failure:
            return failure
    for path in (source, header):
        os.remove(path)
    shutil.rmtree(backup)
    return run("the README's commands after the native function was removed again", script, 2, 0)


# A native function of the port whose value comes from headers found along the include path: one
# its source includes, two that header includes (in double quotes and in angle brackets), SHADOW_PCH
# when a header of the precompiled runtime header defines it, and SHADOW_API when a header the port's
# include/api.h includes, by a relative path, defines it.
SHADOWED_SOURCE = """#include "guest_abi/guest_abi.h"
#include "shadow_k.h"
#include "sub/shadow_outer.h"
#include "../../include/api.h"

#ifndef SHADOW_PCH
#define SHADOW_PCH 0u
#endif
void Twice(CpuContext* ctx) {
    ctx->gpr[3] = ctx->gpr[3] * 3u + SHADOW_K + SHADOW_INNER + SHADOW_ANGLE + SHADOW_PCH + SHADOW_API;
}
REGISTER_NATIVE_FUNCTION(0xADDRESS, Twice);
"""
# What the build says to run after a runtime source changed: the later steps only when the index did.
INDEX_RUN = ("run kavrel emit-native-index, then build; that build stops again, naming kavrel translate-recursive "
             "and kavrel emit-build-shards, only when a registration or a function's effects changed.")


def ccache_loosened(log, trees):
    """From ccache's log (CCACHE_LOGFILE) of builds in the folders TREES (the README's build and
    run-guest's, below its temporary folder): None when no compile
    turned off ccache's check that the headers it reads were not written while it ran (the
    include_file_mtime and include_file_ctime sloppiness, with which a header edited during a compile
    stores the object or precompiled header of one text under the other's key, for every later build
    of that text) and each tree's compile that makes the precompiled runtime header ran through ccache
    with the pch_defines sloppiness, with which ccache may cache it, else what is wrong."""
    compiles, current = [], {}
    with open(log, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            match = re.match(r"\[\S+ +(\d+)\s*\] (.*)", line)
            if not match:
                continue
            pid, text = match.groups()
            if text.startswith("=== CCACHE "):
                current[pid] = {"command": "", "sloppiness": ""}
                compiles.append(current[pid])
            elif pid in current and text.startswith("Command line: "):
                current[pid]["command"] = text[len("Command line: "):]
            elif pid in current and re.match(r"Config: \(.*\) sloppiness = ", text):
                current[pid]["sloppiness"] = text.split(" = ", 1)[1]
    loosened = [c for c in compiles if "include_file_mtime" in c["sloppiness"] or "include_file_ctime" in c["sloppiness"]]
    if loosened:
        return (f"{len(loosened)} of {len(compiles)} compiles ran with ccache's sloppiness "
                f"{loosened[0]['sloppiness']!r}, which lets a header written during the compile store its result "
                f"under the key of the header's other text; the first:\n{loosened[0]['command']}")
    makers = [c for c in compiles if "-x c++-header" in c["command"]]
    for tree in trees:
        named = (f" {tree}/", f" {os.path.realpath(tree)}/")
        if not any(any(name in m["command"] for name in named) and "pch_defines" in m["sloppiness"] for m in makers):
            return (f"the build in {tree} should make the precompiled runtime header through ccache with the "
                    f"pch_defines sloppiness, with which ccache may cache it; the compiles making one:\n" +
                    "\n".join(f"{m['sloppiness']!r}: {m['command']}" for m in makers))
    return None


def mirror(folder, real):
    """FOLDER made to read as this checkout through symbolic links, except the checkout's folders
    REAL (paths below it, with their parents), which are folders of FOLDER's own holding links: a file
    created in one of them is no file of the checkout."""
    kept = {""}
    for path in real:
        while path:
            kept.add(path)
            path = os.path.dirname(path)
    for path in sorted(kept):
        os.makedirs(os.path.join(folder, path), exist_ok=True)
        for name in os.listdir(os.path.join(ROOT, path)):
            if os.path.join(path, name) not in kept:
                os.symlink(os.path.join(ROOT, path, name), os.path.join(folder, path, name))


def check_shadowed_headers(work, port, syms, env, assignments, commands, run_guest, expected):
    """A header created where the compiler would find it before the one the program was compiled
    with (a pull of the checkout bringing one into a folder earlier on the include path, or beside the
    header that includes it): the next build compiles again and the program prints what the new header
    says, and the build after it has nothing to do; one created among the runtime's sources stops the
    build in one line until emit-native-index read it. A copy of the port folder builds against a
    mirror of this checkout (KAVREL_SOURCE_DIR), so that no file is created in the checkout. The
    README's run-guest line, run from the mirror as the clone, prints what the headers say too, before
    a header came and after one came in the first -I folder, each run in a new temporary folder with
    the compiler cache the run before it filled. None when every row holds, else the failures."""
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    copy, farm = os.path.join(work, "shadowed"), os.path.join(work, "mirror")
    configure = "-B build -G Ninja"
    if commands.count(configure) != 1 or commands.count("\ncmake -S ") != 1:
        return f"the README's commands should configure the build once with `cmake -S ... {configure}`"
    # The port's own include folder, added to program.cmake as the README shows, before the configure.
    script = assignments + commands.replace(configure, f"{configure} -DKAVREL_SOURCE_DIR={shlex.quote(farm)}").replace(
        "\ncmake -S ", "\n" + readme_blocks()[0]["include folder"] + "cmake -S ")
    shutil.copytree(port, copy, symlinks=True, ignore=lambda folder, names: ["build"] if folder == port else [])
    # run-guest builds against the clone it lies in.
    mirror(farm, ["tests/runtime/guest_abi", "scripts"])
    # Its temporary folders lie in ccache's base_dir, with the mirror, as they do in a base_dir of the
    # user's holding both: the compiles of two runs are then keyed alike, so a lookup by the files a
    # compile read before (ccache's direct mode) would find the object of the header that a new one
    # now hides.
    temporary = os.path.join(work, "shadowed-tmp")
    os.makedirs(temporary)
    guest_env = dict(env, TMPDIR=temporary, CCACHE_BASEDIR=work)
    guest_script = assignments + f"KAVREL_ROOT={shlex.quote(farm)}\n" + run_guest
    runtime = os.path.join(copy, "runtime", "src")
    headers = {
        os.path.join(farm, "shadow_k.h"): "#define SHADOW_K 0u\n",
        os.path.join(farm, "sub", "shadow_outer.h"): '#include "shadow_inner.h"\n#include <shadow_angle.h>\n',
        os.path.join(farm, "shadow_inner.h"): "#define SHADOW_INNER 0u\n",
        os.path.join(farm, "shadow_angle.h"): "#define SHADOW_ANGLE 0u\n",
        os.path.join(runtime, "shadowed.cpp"): SHADOWED_SOURCE.replace("ADDRESS", f"{syms['twice'][0]:08X}"),
        # Includes a header of the precompiled runtime header again, by the name the include path
        # gives it: the compiler skips it (#pragma once), but looks beside api.h first.
        os.path.join(copy, "include", "api.h"):
            '#pragma once\n#include "PpcFloatHelpers.h"\n#ifndef SHADOW_API\n#define SHADOW_API 0u\n#endif\n',
        # Found through the port's include folder alone, once a source includes it.
        os.path.join(copy, "include", "port_value.h"): "#define SHADOW_PORT 256u\n",
    }
    with open(os.path.join(ROOT, "tests", "runtime", "PpcIntegerHelpers.h"), encoding="utf-8") as stream:
        helpers = stream.read()
    # Another header of the precompiled runtime header, which no row below shadows for the runtime.
    with open(os.path.join(ROOT, "tests", "runtime", "PpcFloatHelpers.h"), encoding="utf-8") as stream:
        float_helpers = stream.read()
    real = os.path.realpath(copy)
    stop = (f" The runtime's sources in '{real}/runtime/src' changed after the native index "
            f"'{real}/runtime/native-index.json' was written from them; {INDEX_RUN}")
    index = "kavrel emit-native-index --project recomp.yml --out runtime/native-index.json && "
    beside_api = os.path.join(copy, "include", "PpcFloatHelpers.h")
    # (what, the header created, its text, what the program then adds to three times its argument, or
    # None when the compile must fail naming the header; the line the build first stops with, or none;
    # whether run-guest runs the program too)
    rows = [
        ("a header of the port's source, new in the first -I folder", os.path.join(farm, "tests", "shadow_k.h"),
         "#define SHADOW_K 1u\n", 1, None, True),
        ("a header a header includes in double quotes, new in the including header's folder",
         os.path.join(farm, "sub", "shadow_inner.h"), "#define SHADOW_INNER 2u\n", 3, None, False),
        ("a header a header includes in angle brackets, new in an -I folder before the one that held it",
         os.path.join(farm, "tests", "runtime", "shadow_angle.h"), "#define SHADOW_ANGLE 4u\n", 7, None, False),
        ("a header of the precompiled runtime header, new in the folder of the header including it",
         os.path.join(farm, "tests", "runtime", "guest_abi", "runtime", "PpcIntegerHelpers.h"),
         helpers + "#define SHADOW_PCH 8u\n", 15, None, False),
        ("a header of the port's source, new among the runtime's sources", os.path.join(runtime, "shadow_k.h"),
         "#define SHADOW_K 16u\n", 30, stop, False),
        ("a header of the precompiled runtime header, new beside a port's header that includes it by another "
         "path", beside_api, "#define SHADOW_API 32u\n", 62, None, False),
    ]
    # GCC takes a #pragma once header whose bytes are those of one in the precompiled header for that
    # one, and does not read it: a porter's copy of the runtime's header, edited after.
    if "Free Software Foundation" in subprocess.run([os.environ.get("CXX") or "c++", "--version"],
                                                    stdout=subprocess.PIPE, text=True).stdout:
        rows += [("that header replaced by a copy of the runtime's, which GCC does not read", beside_api,
                  float_helpers, 30, None, False),
                 ("that copy, which the compile did not read, edited", beside_api, "#define SHADOW_API 64u\n", 94,
                  None, False)]
    with_port = headers[os.path.join(runtime, "shadowed.cpp")].replace(
        '#include "../../include/api.h"\n', '#include "../../include/api.h"\n#include "port_value.h"\n').replace(
        "+ SHADOW_API;", "+ SHADOW_API + SHADOW_PORT;")
    before = rows[-1][3]
    rows += [("a runtime source including a header of the port's include folder", os.path.join(runtime, "shadowed.cpp"),
              with_port, before + 256, stop, False),
             ("a header of the port's include folder, new in an -I folder before it",
              os.path.join(farm, "tests", "port_value.h"), "#define SHADOW_PORT 512u\n", before + 512, None, False)]
    # emit-native-index read it beside api.h for the row before: an edit stops the build first.
    rows.append(("that header made to define what the runtime's does", beside_api,
                 float_helpers.replace("#pragma once", "#pragma once\n// the port's edition"), None, stop, False))

    def run(command):
        return subprocess.run(["bash", "-c", command], cwd=copy, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))

    def printed(addend):
        return re.sub(r"^twice [0-9a-f]{8}$", f"twice {(steps * 3 + addend) & 0xFFFFFFFF:08x}", expected, flags=re.M)

    def guest_failure(what, addend):
        """None when the README's run-guest line prints what the headers say and leaves no temporary
        folder, else the failure."""
        result = subprocess.run(["bash", "-c", guest_script], cwd=copy, env=guest_env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace", timeout=limit(800))
        if result.returncode != 0 or result.stdout != printed(addend) or os.listdir(temporary):
            return (f"{what}, the README's run-guest line exited {result.returncode} and left "
                    f"{os.listdir(temporary)}; expected what the headers say:\n{printed(addend)}\n---- output "
                    f"----\n{result.stdout[-3000:]}\n---- standard error ----\n{result.stderr[-3000:]}")
        return None

    try:
        for path, text in headers.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as stream:
                stream.write(text)
        result = run(script)
        if result.returncode != 0 or not result.stdout.endswith(printed(0)):
            return (f"the README's commands with headers along the include path exited {result.returncode}; "
                    f"expected:\n{printed(0)}\n---- output ----\n{result.stdout[-6000:]}")
        failure = guest_failure("with headers along the include path", 0)
        if failure:
            return failure
        failures = []
        for what, path, text, addend, stopped, guest in rows:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as stream:
                stream.write(text)
            result = run("cmake --build build && ./guest-program")
            if stopped is not None:
                lines = [line.strip() for line in result.stdout.splitlines() if "changed after the native index" in line]
                if result.returncode == 0 or lines != [stopped.strip()]:
                    failures.append(f"after {what}, the build exited {result.returncode}; expected it to stop with "
                                    f"{stopped!r}:\n{result.stdout[-3000:]}")
                    continue
                result = run(index + "cmake --build build && ./guest-program")
            if addend is None:
                if result.returncode == 0 or "/include/PpcFloatHelpers.h:" not in result.stdout or \
                        "redefinition" not in result.stdout:
                    failures.append(f"after {what}, the build exited {result.returncode}; expected it to fail "
                                    f"naming {path}:\n{result.stdout[-3000:]}")
                continue
            if result.returncode != 0 or not result.stdout.endswith(printed(addend)):
                failures.append(f"after {what}, the build and the program exited {result.returncode}; expected what "
                                f"the headers say:\n{printed(addend)}\n---- output ----\n{result.stdout[-3000:]}")
                continue
            again = run("cmake --build build")
            if again.returncode != 0 or "Building CXX" in again.stdout:
                failures.append(f"after {what}, a second build should have nothing to compile:\n{again.stdout[-3000:]}")
            failure = guest_failure(f"after {what}", addend) if guest else None
            if failure:
                failures.append(failure)
        return "\n".join(failures) or None
    finally:
        shutil.rmtree(copy, ignore_errors=True)
        shutil.rmtree(farm, ignore_errors=True)
        shutil.rmtree(temporary, ignore_errors=True)


def check_missing_graph(port, env, assignments, commands):
    """The graph program.cmake includes, not written yet or gone: a configure as the README's step 5
    (before step 4), and a build of the tree configured before, each stop in one line saying to run
    kavrel emit-build-shards, instead of CMake's error naming the file it could not find. None when
    both do, else the failures."""
    configure = [line for line in commands.splitlines() if line.startswith("cmake -S ")]
    if len(configure) != 1 or " -B build " not in configure[0]:
        return "the README's commands should configure once with `cmake -S ... -B build ...`"
    real = os.path.realpath(port)
    graph = os.path.join(port, "generated", "build_shards", "shards.cmake")
    line = (f" The build graph '{real}/generated/build_shards/shards.cmake' that '{real}/program.cmake' includes does "
            "not exist; run kavrel emit-build-shards (step 4 of the README's quick start: kavrel emit-build-shards "
            "--project recomp.yml, after kavrel translate-recursive with --output-metadata), then configure again.")
    rows = [("a configure before emit-build-shards", assignments + configure[0].replace(" -B build ", " -B build-early ")),
            ("a build after the graph went", "cmake --build build")]
    failures = []
    os.rename(graph, graph + ".away")
    try:
        for what, command in rows:
            result = subprocess.run(["bash", "-c", command], cwd=port, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
            lines = [text.strip() for text in result.stdout.splitlines() if "shards.cmake" in text and "Error" not in text]
            if result.returncode == 0 or lines != [line.strip()] or "could not find" in result.stdout:
                failures.append(f"{what} exited {result.returncode}; expected one line {line!r}:\n{result.stdout[-3000:]}")
    finally:
        os.rename(graph + ".away", graph)
        shutil.rmtree(os.path.join(port, "build-early"), ignore_errors=True)
    return "\n".join(failures) or None


QUOTED_PATH = re.compile(r"`path: ('%([A-Z_]+)%/game\.map')`")


def check_pasted_lines(facts_text, build_dir, port, env):
    """Lines of the README a porter pastes as they stand: the facts block's KAVREL_ROOT, pasted
    anywhere with build/ of the clone on PATH, is the clone; the manifest's quoted `%NAME%` path is
    read. None when both work, else the failure."""
    if os.path.dirname(build_dir) == ROOT:
        folder = os.path.join(os.path.dirname(port), "elsewhere")
        os.makedirs(folder, exist_ok=True)
        check = 'test -f "$KAVREL_ROOT/tests/runtime/guest_program/CMakeLists.txt" && echo "$KAVREL_ROOT"'
        result = subprocess.run(["bash", "-c", facts_text + check], cwd=folder, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(60))
        if result.returncode != 0 or result.stdout.strip() != ROOT:
            return (f"the README's facts block, pasted with {build_dir} on PATH, sets KAVREL_ROOT to "
                    f"{result.stdout.strip()!r}, not this clone {ROOT}")
    with open(README, encoding="utf-8") as stream:
        quoted = QUOTED_PATH.findall(stream.read())
    if len(quoted) != 1:
        return f"{README}: expected one `path: '%NAME%/game.map'` showing a manifest path's quoting"
    path, name = quoted[0]
    with open(os.path.join(port, "recomp.yml"), encoding="utf-8") as stream:
        manifest = stream.read()
    with open(os.path.join(port, "quoted.yml"), "w", encoding="utf-8") as stream:
        stream.write(manifest.replace("    path: game.map", f"    path: {path}"))
    result = subprocess.run(["kavrel", "info", "--project", "quoted.yml"], cwd=port, env=dict(env, **{name: port}),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(60))
    os.remove(os.path.join(port, "quoted.yml"))
    if result.returncode != 0:
        return f"the README's manifest path {path} with {name} set: kavrel info exited {result.returncode}:\n{result.stdout}"
    return None


SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)


def check_refused_build_blocks(port, runtime, env, assignments, expected):
    """Every shell block of the README that builds and runs the program, pasted into a shell (no
    `set -e`) after a change the build refuses (a runtime source that does not compile): the block
    does not run the program the last good build left, and its exit status is the build's failure.
    None when each block stops so, else the failure."""
    with open(README, encoding="utf-8") as stream:
        blocks = [block for block in SHELL_BLOCK.findall(stream.read()) if re.search(r"^[^#]*\./guest-program", block, re.M)]
    if len(blocks) < 2:
        return f"{README}: expected the quick start's and Troubleshooting's blocks that build and run ./guest-program"
    broken = os.path.join(runtime, "broken.cpp")
    with open(broken, "w", encoding="utf-8") as stream:
        stream.write("// Does not compile: the build refuses.\nint Broken() { return \"text\"; }\n")
    try:
        first = expected.splitlines()[0]
        for block in blocks:
            result = subprocess.run(["bash", "-c", assignments.replace("set -euo pipefail\n", "") + block], cwd=port,
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    errors="replace", timeout=limit(800))
            if result.returncode == 0 or first in result.stdout or "broken.cpp" not in result.stdout:
                return (f"the README's block\n{block}\npasted after a change the build refuses exited "
                        f"{result.returncode}; it should stop at the build without running the program:\n"
                        f"{result.stdout[-6000:]}")
    finally:
        os.remove(broken)
    return None


EXIT_CODES = re.compile(r"^<!-- exit codes: run-guest and guest-program -->\n\| program \| code \| when \| example \|\n"
                        r"\|---\|---\|---\|---\|\n((?:\|.*\|\n)+)", re.M)
EXIT_CODE_ROW = re.compile(r"\| (run-guest|guest-program) \| ([0-9]+) \| .* \| `([^`]+)` \|")
# The codes the table gives at least, by program.
EXIT_CODES_LISTED = {"run-guest": {0, 1, 2, 130, 143, 129}, "guest-program": {0, 1, 2}}


def check_exit_code_examples(port, env, assignments):
    """The examples of the README's table of run-guest's and guest-program's exit codes, each pasted
    into a shell in the quick start's folder PORT (its facts set by ASSIGNMENTS, the signals' own
    actions restored, whatever the test inherited), end with their row's code; the table gives each
    code of EXIT_CODES_LISTED. None when they do, else the failure."""
    with open(README, encoding="utf-8") as stream:
        tables = EXIT_CODES.findall(stream.read())
    if len(tables) != 1:
        return f"{README}: expected one table of run-guest's and guest-program's exit codes with examples"
    rows = [EXIT_CODE_ROW.fullmatch(line) for line in tables[0].splitlines()]
    if not all(rows):
        return f"{README}: a row of the exit code table is not | program | code | when | `example` |:\n{tables[0]}"
    listed = {program: {int(code) for name, code, _ in (row.groups() for row in rows) if name == program}
              for program in EXIT_CODES_LISTED}
    if any(not codes <= listed[program] for program, codes in EXIT_CODES_LISTED.items()):
        return f"the README's exit code table gives {listed}; expected at least {EXIT_CODES_LISTED}"

    def default_signals():
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)
    for program, code, example in (row.groups() for row in rows):
        if ("scripts/run-guest " if program == "run-guest" else "./guest-program") not in example:
            return f"the README's exit code example `{example}` does not run {program}"
        result = subprocess.run(["bash", "-c", assignments + example], cwd=port, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(600),
                                preexec_fn=default_signals)
        if result.returncode != int(code):
            return (f"the README's exit code example `{example}` of {program} ended with {result.returncode}, not "
                    f"{code}:\n{result.stdout[-3000:]}")
    return None


RECIPE = re.compile(r"^<!-- troubleshooting: after a map change -->\n```sh\n(.*?)^```$", re.M | re.S)
SWITCH = re.compile(r"^<!-- troubleshooting: switch (disassembly|cases) -->\n```sh\n(.*?)^```$", re.M | re.S)
WARNED_JUMP = re.compile(r"could not determine: func_([0-9A-F]{8}) at 0x([0-9A-F]{8})\.")


def check_switch_blocks(port, env, warning_text, cases):
    """The README's two blocks that read a switch's cases, run as written in PORT (the switch program,
    after a run that stopped at its first case): their values are the warning's and the
    disassembly's, the first shows the instructions the README reads them from, the second adds
    exactly CASES (objdump's reading of the ELF) to game.map, and again adds none. None when they
    do, else the failure."""
    with open(README, encoding="utf-8") as stream:
        blocks = dict(SWITCH.findall(stream.read()))
    if sorted(blocks) != ["cases", "disassembly"]:
        return f"{README}: expected one block after each of <!-- troubleshooting: switch disassembly|cases -->"
    warned = WARNED_JUMP.findall(warning_text)
    if len(warned) != 1:
        return f"translate-recursive should warn of one jump the walk could not determine:\n{warning_text[-3000:]}"
    function, jump = warned[0]
    if not blocks["disassembly"].startswith(f"F=0x{function} J=0x{jump} "):
        return f"the README's disassembly block should start with the warned jump, F=0x{function} J=0x{jump}"
    result = subprocess.run(["bash", "-c", "set -euo pipefail\n" + blocks["disassembly"]], cwd=port, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(60))
    listing = {}
    for line in result.stdout.splitlines():
        instruction = re.match(r"\s*([0-9a-f]{8}):\s+(?:[0-9a-f]{2} ){4}\s*(\S+)\s*(\S*)", line)
        if instruction:
            listing[instruction.group(2)] = instruction.group(3).split(",")
    if result.returncode != 0 or listing.get("bctr") != [""] or not {"lis", "addi", "cmplwi", "add"} <= set(listing):
        return (f"the README's disassembly block exited {result.returncode}; expected the function's lis, addi, "
                f"cmplwi and add up to its bctr:\n{result.stdout[-3000:]}")
    # The values the README gives, as they read in this disassembly.
    values = (f"T=$(( (({listing['lis'][1]} << 16) + {listing['addi'][2]}) & 0xFFFFFFFF )) "
              f"B={listing['cmplwi'][-1]} ADD=1 ")
    if not blocks["cases"].startswith(values):
        return f"the README's cases block should start with the values of the disassembly:\n{values}"
    with open(os.path.join(port, "game.map"), encoding="utf-8") as stream:
        before = stream.read()
    both = "set -euo pipefail\n" + blocks["disassembly"] + blocks["cases"]
    for run, added in (("first", list(dict.fromkeys(f"{case:08x}" for case in cases))), ("second", [])):
        result = subprocess.run(["bash", "-c", both], cwd=port, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(60))
        printed = [line for line in result.stdout.splitlines() if re.fullmatch(r"[0-9a-f]{8}", line)]
        with open(os.path.join(port, "game.map"), encoding="utf-8") as stream:
            after = stream.read()
        if result.returncode != 0 or printed != added or after != before + "".join(f"{case}\n" for case in added):
            return (f"the README's cases block, run a {run} time, exited {result.returncode}, printed {printed} and "
                    f"added {after[len(before):]!r} to game.map; expected the cases {added}:\n{result.stdout[-3000:]}")
        before = after
    return None


def check_map_recipe(work, port, env, commands):
    """The README's recipe after a function-map change, run as written in the port folder PORT, which
    the commands block (COMMANDS) ports anew to tests/fixtures/relative_switch; None when it makes the
    program print what qemu-ppc printed, else the failure."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from run_guest_oracle_test import switch_cases
    with open(README, encoding="utf-8") as stream:
        recipe = RECIPE.findall(stream.read())
    if len(recipe) != 1:
        return f"{README}: expected one block after <!-- troubleshooting: after a map change -->"
    program = os.path.join(work, "switch")
    built = subprocess.run(["bash", os.path.join(ROOT, "tests", "fixtures", "relative_switch", "build.sh"), program],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if built.returncode != 0:
        return f"building the switch program (tests/fixtures/relative_switch/build.sh):\n{built.stdout}"
    with open(os.path.join(program, "expected.txt"), encoding="utf-8") as stream:
        expected = stream.read()
    function, _, cases = switch_cases(os.path.join(program, "guest.elf"))
    # The port's files of the earlier program go; its build tree stays, as a port's would.
    for name in ("generated", os.path.join("runtime", "src")):
        shutil.rmtree(os.path.join(port, name))
    os.makedirs(os.path.join(port, "runtime", "src"))
    shutil.copy(os.path.join(program, "guest.dol"), os.path.join(port, "game.dol"))
    shutil.copy(os.path.join(program, "guest.map"), os.path.join(port, "game.map"))
    syms = symbols(os.path.join(program, "guest.syms"))
    assignments = "set -euo pipefail\n" + "".join(f"{name}={shlex.quote(value)}\n" for name, value in {
        "KAVREL_ROOT": ROOT, "SDA_BASE": f"0x{syms['_SDA_BASE_'][0]:08X}", "SDA2_BASE": f"0x{syms['_SDA2_BASE_'][0]:08X}",
        "CONSOLE_BUFFER": f"0x{syms['console_buffer'][0]:08X}", "CONSOLE_LENGTH": f"0x{syms['console_length'][0]:08X}",
        "CONSOLE_CAPACITY": str(syms["console_buffer"][1])}.items())
    stop = (f"No translated function is registered for guest address 0x{cases[0]:08X} (the target of an indirect jump "
            f"in func_{function:08X})")
    result = subprocess.run(["bash", "-c", assignments + commands], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    if result.returncode == 0 or stop not in result.stdout:
        return (f"the README's commands for the switch program exited {result.returncode}; expected it to stop with "
                f"{stop!r}:\n{result.stdout[-6000:]}")
    failure = check_switch_blocks(port, env, result.stdout, cases)
    if failure:
        return failure
    result = subprocess.run(["bash", "-c", "set -euo pipefail\n" + recipe[0]], cwd=port, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    if result.returncode != 0 or not result.stdout.endswith(expected):
        return (f"the README's recipe after adding the switch's cases to the map exited {result.returncode}; the "
                f"program should end its output with what qemu-ppc printed:\n{expected}\n---- output ----\n"
                f"{result.stdout[-6000:]}")
    return None


def main(argv):
    if len(argv) != 2:
        print("usage: readme_quick_start_test.py KAVREL_BUILD_DIR WORK_DIR", file=sys.stderr)
        return 2
    build_dir, work = (os.path.abspath(a) for a in argv)
    blocks, run_guest = readme_blocks()
    facts_text, commands = blocks["facts"], blocks["commands"]

    shutil.rmtree(work, ignore_errors=True)
    failure = check_runtime_source_example(blocks["runtime source"], build_dir, work)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    # The README's program to try, written by `build.sh DIR` into the folder the commands run in,
    # under the names they read.
    port = os.path.join(work, "port")
    built = subprocess.run(["bash", os.path.join(ROOT, "tests", "fixtures", "park_inside", "build.sh"), port],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if built.returncode != 0:
        print(f"FAIL: building the program (tests/fixtures/park_inside/build.sh):\n{built.stdout}")
        return 1
    if sorted(os.listdir(port)) != ["expected.txt", "game.dol", "game.map", "game.syms"]:
        print(f"FAIL: tests/fixtures/park_inside/build.sh DIR wrote {sorted(os.listdir(port))}; the README says "
              "game.dol and game.map (and no recomp.yml that step 1 would replace)")
        return 1
    with open(os.path.join(port, "expected.txt"), encoding="utf-8") as stream:
        expected = stream.read()
    if not expected:
        print("FAIL: qemu-ppc printed nothing for the program")
        return 1

    syms = symbols(os.path.join(port, "game.syms"))
    facts = {
        "KAVREL_ROOT": ROOT,
        "SDA_BASE": f"0x{syms['_SDA_BASE_'][0]:08X}",
        "SDA2_BASE": f"0x{syms['_SDA2_BASE_'][0]:08X}",
        "CONSOLE_BUFFER": f"0x{syms['console_buffer'][0]:08X}",
        "CONSOLE_LENGTH": f"0x{syms['console_length'][0]:08X}",
        "CONSOLE_CAPACITY": str(syms["console_buffer"][1]),
    }
    named = [name for line in facts_text.splitlines() for name in FACT.findall(line.split("#", 1)[0])]
    if sorted(named) != sorted(facts):
        print(f"FAIL: the README's facts block sets {sorted(named)}; this test knows {sorted(facts)}")
        return 1

    runtime = os.path.join(port, "runtime", "src")
    os.makedirs(runtime)
    for name, leaf, source, _ in REPLACEMENTS:
        with open(os.path.join(runtime, f"{name}.cpp"), "w", encoding="utf-8") as stream:
            stream.write(source.replace("ADDRESS", f"{syms[leaf][0]:08X}"))
    if FNV != int(re.search(r"^fnv ([0-9a-f]{8})$", expected, re.M).group(1), 16):
        print(f"FAIL: park_inside.c's fnv hash is no longer {FNV:08x}:\n{expected}")
        return 1
    expected = replaced_output(expected)
    assignments = "set -euo pipefail\n" + "".join(f"{name}={shlex.quote(value)}\n" for name, value in facts.items())
    script = assignments + commands

    env = dict(os.environ)
    env["PATH"] = build_dir + os.pathsep + env.get("PATH", "")
    # The compiler cache, as run-guest uses it. The build tells it where it may cache the compiles of
    # the precompiled runtime header; its log of the first builds tells what each compile was allowed.
    cached = shutil.which("ccache") is not None
    log_env = dict(env)
    if cached:
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CCACHE_BASEDIR", ROOT)
        env.setdefault("CCACHE_NOHASHDIR", "true")
        log_env = dict(env, CCACHE_LOGFILE=os.path.join(work, "ccache.log"))
    jobs = os.environ.get("KAVREL_JOBS", "")
    if re.fullmatch(r"[1-9][0-9]*", jobs):
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = jobs
        log_env["CMAKE_BUILD_PARALLEL_LEVEL"] = jobs
    result = subprocess.run(["bash", "-c", script], cwd=port, env=log_env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    if result.returncode != 0 or not result.stdout.endswith(expected):
        print(f"FAIL: the README's commands exited {result.returncode}; the program should end its output with "
              f"what qemu-ppc printed:\n{expected}\n---- output ----\n{result.stdout[-6000:]}")
        return 1
    # A newcomer reads a compiler warning in the port's build as a failure.
    warnings = [line for line in result.stdout.splitlines() if "warning:" in line]
    if warnings:
        print("FAIL: the README's build printed warnings:\n" + "\n".join(warnings[:20]) +
              f"\n---- output ----\n{result.stdout[-6000:]}")
        return 1

    # The README's one-line alternative to steps 3-5, in the same folder: the same output, and its
    # temporary folder gone afterwards. Its kavrel is the one under test, not build/ of the checkout.
    temporary = os.path.join(work, "tmp")
    os.makedirs(temporary)
    env["KAVREL_BUILD_DIR"] = build_dir
    env["TMPDIR"] = temporary
    result = subprocess.run(["bash", "-c", assignments + run_guest], cwd=port,
                            env=dict(log_env, KAVREL_BUILD_DIR=build_dir, TMPDIR=temporary), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", timeout=limit(800))
    if result.returncode != 0 or result.stdout != expected:
        print(f"FAIL: the README's `{run_guest}` exited {result.returncode} and printed {result.stdout!r}; qemu-ppc "
              f"printed {expected!r}\n---- standard error ----\n{result.stderr[-6000:]}")
        return 1
    if os.listdir(temporary):
        print(f"FAIL: run-guest left {os.listdir(temporary)} in its temporary folder")
        return 1
    failure = cached and ccache_loosened(log_env["CCACHE_LOGFILE"], [os.path.join(port, "build"), temporary])
    if failure:
        print(f"FAIL: {failure}")
        return 1
    # The exit code table's examples, there too; those that stop run-guest leave nothing behind.
    failure = check_exit_code_examples(port, env, assignments)
    if failure or os.listdir(temporary):
        print(f"FAIL: {failure or f'the exit code examples left {os.listdir(temporary)} in the temporary folder'}")
        return 1

    # A copy of the project folder, built as the README says: a fresh tree in the copy, then the
    # build as before; the copy prints the same, and the original's tree is left as it was.
    copy = os.path.join(work, "port-copy")
    shutil.copytree(port, copy, symlinks=True)
    original_ninja = os.path.join(port, "build", "build.ninja")
    before = os.stat(original_ninja).st_mtime_ns
    result = subprocess.run(["bash", "-c", assignments + blocks["copy"] + "cmake --build build\n./guest-program\n"],
                            cwd=copy, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", timeout=limit(800))
    if result.returncode != 0 or not result.stdout.endswith(expected):
        print(f"FAIL: a copy of the project folder built as the README says exited {result.returncode}; it should "
              f"print what qemu-ppc printed:\n{expected}\n---- output ----\n{result.stdout[-6000:]}")
        return 1
    if os.stat(original_ninja).st_mtime_ns != before:
        print("FAIL: building the copy of the project folder rewrote the original's build tree")
        return 1
    # A copy whose original was moved away: the build stops at once as the README quotes it, and the
    # README's fresh tree configures in the copy.
    moved, second = copy + "-moved", copy + "-second"
    shutil.copytree(copy, second, symlinks=True)
    os.rename(copy, moved)
    result = subprocess.run(["bash", "-c", "cmake --build build"], cwd=second, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
    quoted = [f"CMake Error: The current CMakeCache.txt directory {second}/build/CMakeCache.txt is different than the "
              f"directory {copy}/build where CMakeCache.txt was created",
              f"CMake Error: Error processing file: {copy}/build/CMakeFiles/VerifyGlobs.cmake",
              "ninja: error: rebuilding 'build.ninja': subcommand failed"]
    fresh = subprocess.run(["bash", "-c", assignments + blocks["copy"]], cwd=second, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
    if result.returncode == 0 or any(line not in result.stdout for line in quoted) or fresh.returncode != 0 or \
            f"Build files have been written to: {second}/build" not in fresh.stdout:
        print(f"FAIL: a copy whose original was moved away: the build exited {result.returncode}, expected "
              f"{quoted}:\n{result.stdout[-3000:]}\n---- the README's fresh tree exited {fresh.returncode} ----\n"
              f"{fresh.stdout[-3000:]}")
        return 1
    for folder in (moved, second, copy):
        shutil.rmtree(folder, ignore_errors=True)

    failure = check_pasted_lines(facts_text, build_dir, port, env)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_restored_files(port, runtime, syms, env, script, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_refused_build_blocks(port, runtime, env, assignments, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_shadowed_headers(work, port, syms, env, assignments, commands, run_guest, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_missing_graph(port, env, assignments, commands)
    if failure:
        print(f"FAIL: {failure}")
        return 1

    # A runtime source edited without a new index: the next build stops in one line naming
    # emit-native-index, and the later steps only for a change of the index.
    real = os.path.realpath(port)
    sources_changed = (f" The runtime's sources in '{real}/runtime/src' changed after the native index "
                       f"'{real}/runtime/native-index.json' was written from them; {INDEX_RUN}")
    with open(os.path.join(runtime, "bits.cpp"), "a", encoding="utf-8") as stream:
        stream.write("// edited\n")
    result = subprocess.run(["cmake", "--build", "build"], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
    stop = [line.strip() for line in result.stdout.splitlines() if "changed after the native index" in line]
    if result.returncode == 0 or stop != [sources_changed.strip()]:
        print(f"FAIL: a build after a runtime source changed exited {result.returncode}; expected one line "
              f"{sources_changed!r}:\n{result.stdout[-6000:]}")
        return 1

    # The same edit indexed, and nothing else run: a comment changes no registration and no effect, so
    # the translation still holds and the build goes on.
    emit_index = "kavrel emit-native-index --project recomp.yml --out runtime/native-index.json"
    result = subprocess.run(["bash", "-c", f"{emit_index} && cmake --build build && ./guest-program"], cwd=port,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            timeout=limit(300))
    if result.returncode != 0 or not result.stdout.endswith(expected):
        print(f"FAIL: after a comment added to a runtime source and emit-native-index, the build exited "
              f"{result.returncode}; it should go on and print what qemu-ppc printed:\n{expected}\n---- output ----\n"
              f"{result.stdout[-6000:]}")
        return 1

    # A change of what the translation was made with, then emit-native-index alone (as the stop above
    # asks): the next build stops in one line naming what to run, instead of building a translation
    # made for the earlier index.
    bits = os.path.join(runtime, "bits.cpp")
    with open(bits, encoding="utf-8") as stream:
        bits_text = stream.read()
    twice = os.path.join(runtime, "twice.cpp")
    index_changes = [
        ("a body that reads another register", bits,
         bits_text.replace("__builtin_popcount(ctx->gpr[3])", "__builtin_popcount(ctx->gpr[3] | (ctx->gpr[31] & 1))")),
        ("a registration removed", bits, bits_text.replace("REGISTER_NATIVE_FUNCTION(", "// REGISTER_NATIVE_FUNCTION(")),
        ("a native function added", twice, ADDED.replace("ADDRESS", f"{syms['twice'][0]:08X}")),
    ]
    metadata = os.path.join(os.path.realpath(port), "generated", "base_translation_output.json")
    stop = (f"is not the one the translation metadata '{metadata}' was made with: a registration was added, removed "
            f"or changed, or a function's effects changed, since; run kavrel translate-recursive with --output-metadata '{metadata}', then kavrel "
            "emit-build-shards, then build.")
    for change, path, text in index_changes:
        if path == bits and text == bits_text:
            print(f"FAIL: the row '{change}' does not change bits.cpp")
            return 1
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
        result = subprocess.run(["bash", "-c", f"{emit_index} && cmake --build build"], cwd=port, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                                timeout=limit(300))
        lines = [line for line in result.stdout.splitlines() if stop in line]
        if result.returncode == 0 or len(lines) != 1 or "Native index" not in lines[0]:
            print(f"FAIL: a build after {change} and emit-native-index alone exited {result.returncode}; expected one "
                  f"line ...{stop!r}:\n{result.stdout[-6000:]}")
            return 1
        if path == bits:
            with open(bits, "w", encoding="utf-8") as stream:
                stream.write(bits_text)
        else:
            os.remove(path)
    # A graph that names no index file (emitted from a scan of the sources: no file at its
    # --native-index): kavrel_guest_program compares its NATIVE_INDEX with the translation's index.
    result = subprocess.run(["bash", "-c", "kavrel emit-build-shards --project recomp.yml --native-index runtime/none.json"],
                            cwd=port, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", timeout=limit(300))
    if result.returncode != 0:
        print(f"FAIL: emit-build-shards from a scan of the sources exited {result.returncode}:\n{result.stdout}")
        return 1
    with open(bits, "w", encoding="utf-8") as stream:
        stream.write(index_changes[0][2])
    # kavrel_guest_program's own comparison of the sources with the index says the same.
    result = subprocess.run(["cmake", "--build", "build"], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
    lines = [line.strip() for line in result.stdout.splitlines() if "changed after the native index" in line]
    if result.returncode == 0 or lines != [sources_changed.strip()]:
        print(f"FAIL: a build from a graph without an index file, after a body edit, exited {result.returncode}; "
              f"expected one line {sources_changed!r}:\n{result.stdout[-6000:]}")
        return 1
    result = subprocess.run(["bash", "-c", f"{emit_index} && cmake --build build"], cwd=port, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(300))
    lines = [line for line in result.stdout.splitlines() if stop in line]
    if result.returncode == 0 or len(lines) != 1 or "(NATIVE_INDEX of kavrel_guest_program)" not in lines[0]:
        print(f"FAIL: a build from a graph without an index file, after a body edit and emit-native-index alone, "
              f"exited {result.returncode}; expected one line ...{stop!r}:\n{result.stdout[-6000:]}")
        return 1
    with open(bits, "w", encoding="utf-8") as stream:
        stream.write(bits_text)

    # A registration the compiler never sees (inside #if 0) is no registration of the scan either:
    # emit-native-index says so in one line, and both ways run the guest's own function.
    with open(os.path.join(runtime, "unregistered.cpp"), "w", encoding="utf-8") as stream:
        stream.write(SKIPPED.replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    result = subprocess.run(["bash", "-c", script], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    warned = [line for line in result.stdout.splitlines() if line.startswith("[kavrel] Warning:") and
              "at unregistered.cpp:3 is in a group of #if that the compiler skips" in line]
    if result.returncode != 0 or not result.stdout.endswith(expected) or len(warned) != 1:
        print(f"FAIL: the README's commands with a registration inside #if 0 exited {result.returncode}; expected "
              f"one warning naming it and what qemu-ppc printed:\n{expected}\n---- output ----\n"
              f"{result.stdout[-6000:]}")
        return 1
    result = subprocess.run(["bash", "-c", assignments + run_guest], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", timeout=limit(800))
    if result.returncode != 0 or result.stdout != expected:
        print(f"FAIL: the README's `{run_guest}` with a registration inside #if 0 exited {result.returncode} "
              f"and printed {result.stdout!r}; expected {expected!r}\n---- standard error ----\n"
              f"{result.stderr[-6000:]}")
        return 1
    # Addresses of the native index that no registration of the program answers: both ways stop at
    # start, before the guest prints its first line, in one line naming each.
    with open(os.path.join(runtime, "unregistered.cpp"), "w", encoding="utf-8") as stream:
        stream.write(UNREGISTERED.replace("ADDRESS", f"{syms['twice'][0]:08X}")
                     .replace("WAIT", f"{syms['wait_for_host'][0]:08X}"))
    message = (f"guest-program: No function is registered for guest addresses 0x{syms['twice'][0]:08X} and "
               f"0x{syms['wait_for_host'][0]:08X}, native functions of the runtime's sources (Twice in "
               "unregistered.cpp and Wait in unregistered.cpp, listed by the native index ")
    found = "that this program does not register, found at start, before the guest ran: build the runtime's sources"
    first = expected.splitlines()[0]
    result = subprocess.run(["bash", "-c", script], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    stopped = [line for line in result.stdout.splitlines() if line.startswith("guest-program: ")]
    if result.returncode == 0 or len(stopped) != 1 or message not in stopped[0] or found not in stopped[0] \
            or first in result.stdout:
        print(f"FAIL: the README's commands with unregistered native functions exited {result.returncode}; "
              f"expected one line {message!r}...{found!r} before the guest's first line:\n{result.stdout[-6000:]}")
        return 1
    result = subprocess.run(["bash", "-c", assignments + run_guest], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", timeout=limit(800))
    stopped = [line for line in result.stderr.splitlines() if line.startswith("guest-program: ")]
    if result.returncode == 0 or len(stopped) != 1 or message not in stopped[0] or found not in stopped[0] \
            or result.stdout:
        print(f"FAIL: the README's `{run_guest}` with unregistered native functions exited {result.returncode} "
              f"and printed {result.stdout!r}; expected nothing and one line {message!r}...{found!r}\n"
              f"---- standard error ----\n{result.stderr[-6000:]}")
        return 1
    # The other way round: a registration the compiler sees and the scan does not (made through a
    # macro of the port's own). emit-native-index says so, and the run stops in one line saying what
    # mends it, not asking for the commands that would list it no more than before.
    os.remove(os.path.join(runtime, "unregistered.cpp"))
    with open(os.path.join(runtime, "macro.cpp"), "w", encoding="utf-8") as stream:
        stream.write(THROUGH_MACRO.replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    result = subprocess.run(["bash", "-c", script], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    os.remove(os.path.join(runtime, "macro.cpp"))
    warned = [line for line in result.stdout.splitlines() if line.startswith("[kavrel] Warning:") and
              "in the definition of the macro REPLACE" in line]
    stopped = [line for line in result.stdout.splitlines() if line.startswith("guest-program: ")]
    if result.returncode == 0 or len(warned) != 1 or len(stopped) != 1 or \
            f"0x{syms['twice'][0]:08X} is replaced by Twice" not in stopped[0] or \
            "does not list" not in stopped[0] or "write it out in one of the runtime's sources" not in stopped[0]:
        print(f"FAIL: the README's commands with a registration made through a macro exited {result.returncode}; "
              f"expected one warning naming the macro and one line saying to write the registration out:\n"
              f"{result.stdout[-6000:]}")
        return 1
    # Troubleshooting's mend, as it reads: the registration written out in a runtime source, then
    # emit-native-index, steps 3-4 and the build; the program then runs the native twice.
    with open(os.path.join(runtime, "macro.cpp"), "w", encoding="utf-8") as stream:
        stream.write(ADDED.replace("ADDRESS", f"{syms['twice'][0]:08X}"))
    result = subprocess.run(["bash", "-c", script], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit(800))
    os.remove(os.path.join(runtime, "macro.cpp"))
    steps = int(re.search(r"^collatz ([0-9a-f]{8})$", expected, re.M).group(1), 16)
    written_out = re.sub(r"^twice [0-9a-f]{8}$", f"twice {steps * 3 & 0xFFFFFFFF:08x}", expected, flags=re.M)
    if result.returncode != 0 or not result.stdout.endswith(written_out):
        print(f"FAIL: the README's commands after the registration was written out exited {result.returncode}; "
              f"expected what qemu-ppc printed with the native twice:\n{written_out}\n---- output ----\n"
              f"{result.stdout[-6000:]}")
        return 1
    failure = check_misread_index(port, syms, env, assignments, commands, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    # A function of the runtime's sources where run-guest ends the run (guest_park, a branch to
    # itself): one error naming both, before anything is built.
    with open(os.path.join(runtime, "park.cpp"), "w", encoding="utf-8") as stream:
        stream.write(ADDED.replace("Twice", "Park").replace("ADDRESS", f"{syms['guest_park'][0]:08X}"))
    result = subprocess.run(["bash", "-c", assignments + run_guest], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", timeout=limit(300))
    clash = [line for line in result.stderr.splitlines() if line.startswith("run-guest: ") and "(t=" not in line]
    if result.returncode != 1 or result.stdout or len(clash) != 1 or \
            f"0x{syms['guest_park'][0]:08X} is a park loop of the program" not in clash[0] or "Park" not in clash[0] \
            or "building" in result.stderr:
        print(f"FAIL: run-guest with a runtime function at a park address exited {result.returncode}; expected one "
              f"error naming both before building:\n{result.stderr[-6000:]}")
        return 1
    os.remove(os.path.join(runtime, "park.cpp"))
    failure = check_native_body_rows(port, runtime, syms, env, script, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_native_write_routes(port, runtime, syms, env, script, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_native_read_rows(port, runtime, syms, env, script, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_native_index_rows(port, runtime, syms, env, assignments, script, expected)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    failure = check_map_recipe(work, port, env, commands)
    if failure:
        print(f"FAIL: {failure}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
