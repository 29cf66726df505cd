#!/usr/bin/env python3
"""scripts/run-guest and make demo end to end (ctest RunGuestOracle, label oracle).

  run_guest_oracle_test.py KAVREL_BUILD_DIR WORK_DIR

- the demo: the example project translated, built from its shards and run prints what qemu-ppc
  prints for the same program (then the paired-single model's lines);
- hand-assembled DOLs: a park reached through a tail branch ends the run and --dump-memory shows
  what the guest stored, with one progress line per phase, built in an existing empty folder that
  run-guest takes; a rebuild there under a one-processor CPU affinity builds with one job, compiles
  nothing again, removes its copy of a runtime source the project no longer has and keeps the files
  it did not write; a guest jump to an address without translation fails naming it; a
  program that returns from its entry ends normally, its console cut to the capacity with a warning
  when its length word is larger (these two built in temporary folders, removed after); no run
  writes into its read-only project folder;
- a program that parks in a branch to itself inside a function (tests/fixtures/park_inside) stops
  there and prints what qemu-ppc prints for its Linux build, which returns instead;
- a program whose leaves move registers with stswi and lswi (tests/fixtures/string_leaves) translates
  and prints what qemu-ppc prints;
- a program whose switch jumps through GCC's table of offsets (tests/fixtures/relative_switch, its
  committed files what its build.sh makes): translate-recursive warns naming the jump, the built
  program stops at the first case naming the function that jumped, and with the cases the README's
  advice reads from objdump's disassembly added to the map it prints what qemu-ppc prints;
- branches and links to the next instruction, with mflr at once, later or never, conditional, in a
  stack frame, and before a map entry (tests/fixtures/link_next, committed files what its build.sh
  makes): the code after each runs once, and the program prints what qemu-ppc prints;
- branches and links past an instruction or inline data that the code there reads through the link
  (by bl, by beql, by bcl 20,31 over a word that decodes as a branch; past a call, with LR reloaded
  through a frame pointer or the back chain), and calls of local subroutines (leaf, with a frame, by
  bl and by beql) (tests/fixtures/link_read, committed files what its build.sh makes): no function
  starts where the link is read, one starts at each local subroutine, and the program prints what
  qemu-ppc prints;
- functions that read or save their own return address and return through it (tests/fixtures/link_return,
  committed files what its build.sh makes: GCC's code at -O0 to -Os, a frame over 32 KiB and
  __builtin_return_address(0) in several shapes, and hand-written ones): each is called, and the
  program prints what qemu-ppc prints;
- functions that return elsewhere than after their call, and controls (tests/fixtures/nonlocal_return,
  committed files what its build.sh makes), each shape run alone by clearing the other bits of the
  program's run_shapes word: GCC's code at -O0 to -Os, tail calls through CTR, a leaf keeping its link
  in a register and returns through CTR holding the link print what qemu-ppc prints; setjmp/longjmp by
  hand (out of a recursion too), GCC's __builtin_longjmp, a callee popping its caller's frame, a saved
  link overwritten through memory (stwx through r1, a helper given its address, a rlwinm copy of r1),
  a longjmp through a restore run and returns into a label of the caller through CTR stop in one line
  naming the function and the non-local return, having printed only what qemu-ppc prints;
- compiled code that returns as called and code that returns elsewhere (tests/fixtures/return_checks,
  committed files what its build.sh makes), each shape run alone as above: a formatter's local buffer
  written with an index, GCC's code at -O0 to -Os, and leaves called by bl whose returns are checked
  (one keeping its link in r0 over a call of its own subroutine, which is a function of its own, one
  whose link comes back from memory through an index) print what qemu-ppc prints and
  translate-recursive warns of no return; a saved link written three frames down through its address handed in a struct
  (-O0 to -Os), the link plus 4 stored over the saved link through copies of r1 that are no plain move
  (xori 0, rotlw by 0, neg twice, and with -1, subf of 0, rlwinm of the low bits, a global, a function
  returning its argument), the saved link's address kept in r31 across a call whose callee adds 8 to
  it, a callee popping its caller's frame by a size it knows, a return through CTR to a label the
  caller built and handed in r3, code that makes no frame and calls nothing freeing more than it was
  handed (called, and reached by a jump made with the jumper's frame in use), under a caller that
  returns and one that ends the run, and a leaf returning through LR as it came reached by a jump made
  with the frame in use (LR as it came, or pointed at a label) stop in one line naming the function
  and the non-local return, having printed the shape's first line and nothing qemu-ppc does not print;
- switches whose tables GCC compiles into offsets (tests/fixtures/switch_cases, committed files what
  its build.sh makes: -O0 to -Os, cases that call and break to the shared exit, fall through, return
  early or tail-call, a nested switch, a switch in a recursive function, in a function with a
  variable-length array, on a character in a loop, and constants): translate-recursive names jumps
  among objdump's bctrs, the README's switch blocks, run as written with each bctr's values, add every
  case to the map, and the program prints what qemu-ppc prints, whole and each level's kind alone;
- a loop whose rare paths GCC moved to work.cold (tests/fixtures/cold_parts, -O2
  -freorder-blocks-and-partition with the profile of a run that never took them; committed files what
  its build.sh makes): work.cold is in the map, and the program prints what qemu-ppc prints;
- a position-independent program (tests/fixtures/position_independent, GCC -fPIC, committed files
  what its build.sh makes): no function starts after any of its `bcl 20,31` to the next instruction,
  translate-recursive names its switch's jump once, and with the cases (read from objdump through
  the global offset table) in the map it prints what qemu-ppc prints;
- bad options exit 2 (the console facts go together, as numbers), a manifest that does not load exits 1
  naming the failing step;
- a --build-dir that is, holds or lies inside the project's runtime sources or outputs, whatever the
  manifest's layout, or that is a file, exits 2 in one line before anything is made; one apart from
  them inside the project folder is taken;
- a --build-dir run-guest did not make (another port's folder, a folder holding one file, a link to
  one, one whose marker was edited) or a link to nothing exits 2 in one line, every file kept;
- in run-guest's own folder, a link where a copy of a runtime source, the copies' folder, the staged
  marker or a folder of the translation should be, or a folder where a copy should be, and folders
  of the user's holding a marker copied from it, an earlier run-guest's marker with its SHA-256
  recomputed by hand, or one in the present form signed with a guessed key: each exits 2 in one
  line before anything is written, every file outside the folder (and in it) kept byte for byte; a
  runtime source's scan warning is shown once; two runs at once on the folder both run the program,
  three times over;
- run-guest's key and its folder, and a build folder, another user's or open to others (the key
  readable, a folder writable by its group or others): each exits in one line naming what mends it,
  before anything is written, and that mends it; a key whose place lies inside the build folder exits
  2 before the key or the folder is made; a new build folder made under a umask of 002 is writable by
  the user alone; a folder of run-guest's that was moved exits 2 naming the `rm -r` that mends it;
- run-guest killed (SIGKILL) during its build: a second run on its folder waits until every process
  the first started has ended, then runs the program;
- SIGINT or SIGTERM as run-guest starts (loading its modules, reading its options, beginning its
  work) ends it in one line with 128 plus the signal's number, leaving nothing behind;
- SIGTERM, Ctrl-C (SIGINT to the process group) or SIGHUP during the build stops every process of the
  run, removes its temporary folder (a --build-dir stays) and ends it in one line with 128 plus the
  signal's number.
"""

import hashlib
import hmac
import itertools
import json
import os
import pwd
import queue
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

from machine_load import limit

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_GUEST = os.path.join(ROOT, "scripts", "run-guest")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}")


def run_guest(arguments, timeout=None, env=None, processors=None, umask=None):
    """run-guest in its own process group, so that a run that never ends is stopped with its program;
    PROCESSORS, when given, is its CPU affinity, UMASK its umask."""
    def start():
        if processors:
            os.sched_setaffinity(0, processors)
        if umask is not None:
            os.umask(umask)
    process = subprocess.Popen([sys.executable, RUN_GUEST] + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace", start_new_session=True, env=env,
                               preexec_fn=start if processors or umask is not None else None)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        return subprocess.CompletedProcess(process.args, None, stdout, stderr + f"\n(stopped after {timeout:.0f} s)")
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def check_error_once(work):
    """A translation that fails: run-guest shows kavrel's output, its error line once (translate-recursive
    writes it after what it did on standard output, and run-guest drops a line that repeats it), and
    exits 1."""
    folder = os.path.join(work, "walk-budget")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(ROOT, "tests", "fixtures", "manifests", "tiny-walk-budget.yml"), encoding="utf-8") as stream:
        manifest = stream.read().replace("path: ../guest/", f"path: {ROOT}/tests/fixtures/guest/")
    project = os.path.join(folder, "recomp.yml")
    with open(project, "w", encoding="utf-8") as stream:
        stream.write(manifest + "  entry_points: [0x80003100]\n")
    result = run_guest(["--project", project], timeout=600)
    errors = [line for line in result.stderr.splitlines() if line.startswith("[kavrel] Error: ")]
    check(result.returncode == 1 and len(errors) == 1 and "Disassembly budget exhausted" in errors[0]
          and "run-guest: translation (kavrel translate-recursive) failed (exit 3):" in result.stderr,
          f"a translation that fails: run-guest exited {result.returncode} and printed kavrel's error "
          f"{len(errors)} times, expected once:\n{result.stderr[-3000:]}")


def build_fixture_program(name, directory):
    """tests/fixtures/NAME/build.sh into DIRECTORY; what qemu-ppc printed, or None when the build failed."""
    built = subprocess.run(["bash", os.path.join(ROOT, "tests", "fixtures", name, "build.sh"), directory],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    check(built.returncode == 0, f"{name} program: build.sh failed\n{built.stdout}")
    if built.returncode != 0:
        return None
    with open(os.path.join(directory, "expected.txt"), encoding="utf-8") as stream:
        return stream.read()


def objdump(*arguments):
    return subprocess.run(["powerpc-linux-gnu-objdump", *arguments], stdout=subprocess.PIPE, text=True,
                          check=True).stdout


def first_bctr(elf):
    """The function of ELF's first bctr, from objdump's disassembly: its address, and its instructions
    (address, mnemonic, operands) up to the bctr."""
    function, body = None, []
    for line in objdump("-d", "--no-show-raw-insn", elf).splitlines():
        header = re.match(r"([0-9a-f]{8}) <[^>]*>:$", line)
        if header:
            function, body = int(header.group(1), 16), []
            continue
        instruction = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(\S*)", line)
        if not instruction:
            continue
        body.append((int(instruction.group(1), 16), instruction.group(2), instruction.group(3).split(",")))
        if instruction.group(2) == "bctr":
            break
    return function, body


def switch_cases(elf):
    """The README's reading of the one bctr of ELF, from objdump's disassembly: (its function's address,
    its address, the case addresses in table order). The lis/addi pair before it gives the table's
    address T, the cmplwi before it the last index B; the cases are the B + 1 words at T, each added to
    T when an add of T comes before the jump."""
    function, body = first_bctr(elf)
    jump = body[-1][0]
    high = {operands[0]: int(operands[1]) for _, mnemonic, operands in body if mnemonic == "lis"}
    table, register = next(((high[operands[0]] << 16) + int(operands[2]), operands[0])
                           for _, mnemonic, operands in body
                           if mnemonic == "addi" and operands[0] == operands[1] and operands[0] in high)
    table &= 0xFFFFFFFF
    bound = next(int(operands[-1]) for _, mnemonic, operands in reversed(body) if mnemonic == "cmplwi")
    relative = any(mnemonic == "add" and register in operands[1:] for _, mnemonic, operands in body)
    cases = [((table + word) & 0xFFFFFFFF) if relative else word for word in words_at(elf, table, bound + 1)]
    return function, jump, cases


def words_at(elf, address, count):
    """COUNT big-endian words of ELF from ADDRESS, from objdump's dump of its contents."""
    words = []
    for line in objdump("-s", f"--start-address=0x{address:x}", f"--stop-address=0x{address + 4 * count:x}",
                        elf).splitlines():
        row = re.match(r" ([0-9a-f]{8}) ((?:[0-9a-f]{8} ?)+)", line)
        if row:
            words += [int(word, 16) for word in row.group(2).split()]
    return words[:count]


def link_fall_throughs(elf):
    """The addresses right after a branch and link to its own next instruction (bl, bcl, bnel ...),
    from objdump's disassembly."""
    found = []
    for line in objdump("-d", "--no-show-raw-insn", elf).splitlines():
        link = re.match(r"\s*([0-9a-f]+):\s+b\w*l[+-]?\s+(?:\S+,)?([0-9a-f]{8}) <", line)
        if link and int(link.group(2), 16) == int(link.group(1), 16) + 4:
            found.append(int(link.group(2), 16))
    return found


def local_link_targets(elf):
    """The targets of the branches and links (bl, beql ...) of ELF that no symbol names and that are
    not the next instruction, from objdump's disassembly: (address, True when the instruction there is
    an mflr, which reads the link)."""
    lines = objdump("-d", "--no-show-raw-insn", elf).splitlines()
    mnemonics = {}
    for line in lines:
        instruction = re.match(r"\s*([0-9a-f]+):\s+(\S+)", line)
        if instruction:
            mnemonics[int(instruction.group(1), 16)] = instruction.group(2)
    found = set()
    for line in lines:
        link = re.match(r"\s*([0-9a-f]+):\s+b\w*l[+-]?\s+(?:\S+,)?([0-9a-f]{8}) <([^>]*)>", line)
        if link and "+" in link.group(3) and int(link.group(2), 16) != int(link.group(1), 16) + 4:
            target = int(link.group(2), 16)
            found.add((target, mnemonics.get(target) == "mflr"))
    return sorted(found)


def pic_switch_cases(elf):
    """The one bctr of ELF's position-independent code, as objdump shows it: (its function's address,
    its address, the case addresses in table order). GCC -fPIC reads the table's address from the
    global offset table, whose pointer rG comes from the link register after `bcl 20,31` to the next
    instruction (L, the bcl's address + 4), then `addis rG,rG,H` and `addi rG,rG,L2`: rG = L + (H << 16)
    + L2, the table's address T is the word at rG + D of `lwz rB,D(rG)` (rB the base of the lwzx), the
    compare before the jump gives the last index B, and each case is T plus the word at T + 4 i."""
    function, body = first_bctr(elf)
    jump = body[-1][0]
    base = next(operands[1] for _, mnemonic, operands in reversed(body) if mnemonic == "lwzx")
    load = next(re.match(r"(-?\d+)\((r\d+)\)", operands[1]) for _, mnemonic, operands in reversed(body)
                if mnemonic == "lwz" and operands[0] == base)
    got_register = load.group(2)
    link = next(address + 4 for address, mnemonic, _ in body if mnemonic == "bcl")
    high = next(int(operands[2]) for _, mnemonic, operands in body if mnemonic == "addis" and operands[0] == got_register)
    low = next(int(operands[2]) for _, mnemonic, operands in body if mnemonic == "addi" and operands[0] == got_register)
    got = (link + (high << 16) + low) & 0xFFFFFFFF
    table = words_at(elf, (got + int(load.group(1))) & 0xFFFFFFFF, 1)[0]
    bound = next(int(operands[-1]) for _, mnemonic, operands in reversed(body) if mnemonic == "cmplwi")
    cases = [(table + word) & 0xFFFFFFFF for word in words_at(elf, table, bound + 1)]
    return function, jump, cases


def each_bctr(elf):
    """Each bctr of ELF, from objdump's disassembly: (its function's address, its address)."""
    function, jumps = None, []
    for line in objdump("-d", "--no-show-raw-insn", elf).splitlines():
        header = re.match(r"([0-9a-f]{8}) <[^>]*>:$", line)
        if header:
            function = int(header.group(1), 16)
        instruction = re.match(r"\s*([0-9a-f]+):\s+bctr\s*$", line)
        if instruction:
            jumps.append((function, int(instruction.group(1), 16)))
    return jumps


# The README's values line of its switch-cases block: the table's address T from lis and addi, the
# last index B, and ADD.
README_SWITCH_VALUES = re.compile(r"^T=\$\(\( \(\((-?\d+) << 16\) \+ (-?\d+)\) & 0xFFFFFFFF \)\) B=(\d+) ADD=([01])")


def readme_switch_cases(project, jumps):
    """Adds the cases of each of JUMPS ((function, jump) pairs) to PROJECT's guest.map as the README says:
    its "switch disassembly" block, run as written with the jump's F and J, shows the function up to
    the jump; its "switch cases" block, run as written after it with the values that disassembly shows
    (T from the lis and addi of the register the add before the jump adds, B from the last cmplwi,
    ADD 1 when there is that add), adds the cases the map lacks. Both run in a copy of the project
    named as the README names it (PROJECT-readme: game.dol, game.map); guest.map then is its game.map.
    (the cases added in order, None) or (None, what failed)."""
    from readme_quick_start_test import README, SWITCH
    with open(README, encoding="utf-8") as stream:
        blocks = dict(SWITCH.findall(stream.read()))
    if sorted(blocks) != ["cases", "disassembly"] or not README_SWITCH_VALUES.match(blocks["cases"]) or \
            not re.match(r"F=0x[0-9A-F]+ J=0x[0-9A-F]+ ", blocks["disassembly"]):
        return None, f"{README} has no switch disassembly and cases blocks in the form this test reads"
    port = f"{project}-readme"
    shutil.rmtree(port, ignore_errors=True)
    os.makedirs(port)
    shutil.copy(os.path.join(project, "guest.dol"), os.path.join(port, "game.dol"))
    shutil.copy(os.path.join(project, "guest.map"), os.path.join(port, "game.map"))
    added = []
    for function, jump in jumps:
        disassembly = re.sub(r"^F=0x[0-9A-F]+ J=0x[0-9A-F]+", f"F=0x{function:08X} J=0x{jump:08X}",
                             blocks["disassembly"], count=1)
        shown = subprocess.run(["bash", "-c", "set -euo pipefail\n" + disassembly], cwd=port, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace", timeout=60)
        listing = []
        for line in shown.stdout.splitlines():
            instruction = re.match(r"\s*([0-9a-f]{8}):\s+(?:[0-9a-f]{2} ){4}\s*(\S+)\s*(\S*)", line)
            if instruction:
                listing.append((instruction.group(2), instruction.group(3).split(",")))
        adds = [operands[1:] for mnemonic, operands in listing if mnemonic == "add"]
        pairs = {}  # register -> (listing index of its addi, lis operand, addi operand)
        for index, (mnemonic, operands) in enumerate(listing):
            if mnemonic == "addi" and operands[0] == operands[1]:
                high = [int(o[1]) for m, o in listing[:index] if m == "lis" and o[0] == operands[0]]
                if high:
                    pairs[operands[0]] = (index, high[-1], int(operands[2]))
        table = max((pairs[register] for register in (adds[-1] if adds else []) if register in pairs), default=None)
        bounds = [operands[-1] for mnemonic, operands in listing if mnemonic == "cmplwi"]
        if shown.returncode != 0 or not listing or listing[-1][0] != "bctr" or table is None or not bounds:
            return None, (f"the README's disassembly block for F=0x{function:08X} J=0x{jump:08X} exited "
                          f"{shown.returncode}; expected lis, addi, cmplwi and add up to the bctr:\n{shown.stdout[-3000:]}")
        _, high, low = table
        cases = README_SWITCH_VALUES.sub(f"T=$(( (({high} << 16) + {low}) & 0xFFFFFFFF )) B={bounds[-1]} ADD=1",
                                         blocks["cases"], count=1)
        result = subprocess.run(["bash", "-c", "set -euo pipefail\n" + disassembly + cases], cwd=port,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                                timeout=60)
        if result.returncode != 0:
            return None, (f"the README's cases block for F=0x{function:08X} J=0x{jump:08X} exited {result.returncode}:"
                          f"\n{result.stdout[-3000:]}")
        added += [int(line, 16) for line in result.stdout.splitlines() if re.fullmatch(r"[0-9a-f]{8}", line)]
    shutil.copy(os.path.join(port, "game.map"), os.path.join(project, "guest.map"))
    return added, None


def symbol_spans(project):
    """The functions of PROJECT's guest.syms: name -> (address, size)."""
    with open(os.path.join(project, "guest.syms"), encoding="utf-8") as stream:
        return {fields[3]: (int(fields[0], 16), int(fields[1], 16)) for fields in
                (line.split() for line in stream if not line.startswith("#")) if len(fields) == 4}


def check_switch_cases(work):
    """tests/fixtures/switch_cases: translate-recursive names jumps of its switches, and with every case of
    every switch added to the map by the README's blocks, the program prints what qemu-ppc prints."""
    project = os.path.join(work, "switch-cases")
    expected = build_fixture_program("switch_cases", project)
    if expected is None:
        return
    check_committed("switch_cases", project)
    jumps = each_bctr(os.path.join(project, "guest.elf"))
    spans = symbol_spans(project)
    switching = sorted({name for name, (address, _) in spans.items() for function, _ in jumps if function == address})
    levels = ("O0", "O1", "O2", "O3", "Os")
    wanted = [f"{kind}_{level}" for kind in ("calls", "breaks", "nested", "walk", "vla", "scan", "tail")
              for level in levels] + ["constants_O0"]
    check(not set(wanted) - set(switching), f"switch_cases: objdump shows no bctr in {sorted(set(wanted) - set(switching))}")
    translated = subprocess.run([os.path.join(os.environ["KAVREL_BUILD_DIR"], "kavrel"), "translate-recursive",
                                 "0x80003100", "--project", os.path.join(project, "recomp.yml"), "--outdir",
                                 os.path.join(work, "switch-cases-functions")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    named = [(int(function, 16), int(jump, 16)) for function, jump in
             re.findall(r"func_([0-9A-F]{8}) at 0x([0-9A-F]{8})", translated.stderr)]
    check(translated.returncode == 0 and named and set(jump for _, jump in named) <= set(jump for _, jump in jumps),
          f"switch_cases: translate-recursive exit {translated.returncode}, naming jumps {named} (objdump's bctrs: "
          f"{jumps})\n{translated.stderr[-2000:]}")
    cases, problem = readme_switch_cases(project, jumps)
    check(problem is None, f"switch_cases: {problem}")
    if cases is None:
        return
    # Every case lies in its switch's function.
    outside = [f"0x{case:08X}" for case in cases
               if not any(address <= case < address + size for address, size in spans.values()
                          if any(function == address and address <= jump < address + size for function, jump in jumps))]
    check(not outside, f"switch_cases: the README's blocks added cases outside the switching functions: {outside}")
    check_runs_as_qemu("switch_cases with every case in the map", project, expected)
    # Each kind of switch at each level alone: its lines, as qemu-ppc printed them.
    kinds = ("constants", "calls", "breaks", "nested", "walk", "vla", "scan", "tail")
    with open(os.path.join(project, "guest.syms"), encoding="utf-8") as stream:
        symbols = {line.split()[3]: int(line.split()[0], 16) for line in stream if not line.startswith("#")}
    cells = [(level, kind) for level in range(len(levels)) for kind in range(len(kinds))]
    words = [(1 << level) | (1 << (5 + kind)) for level, kind in cells]
    wrong = []
    for (level, kind), word, (code, stdout, stderr) in zip(cells, words, each_shape_alone(project, symbols, words)):
        alone = "".join(line for line in expected.splitlines(True)
                        if line.startswith(f"{kinds[kind]}_{levels[level]} ")) + f"end 0x{word:08x}\n"
        if code != 0 or stdout != alone or stderr != "":
            wrong.append(f"{kinds[kind]}_{levels[level]}: exit {code}, {stdout!r} (qemu-ppc printed {alone!r}) "
                         f"{stderr[-500:]}")
    check(not wrong, "switch_cases alone:\n" + "\n".join(wrong))


def check_cold_parts(work):
    """tests/fixtures/cold_parts: GCC's work.cold, which work jumps into with its frame in use and which calls
    and jumps back into work's loop, is in the map as a function, and the program prints what qemu-ppc
    prints."""
    project = os.path.join(work, "cold-parts")
    expected = build_fixture_program("cold_parts", project)
    if expected is None:
        return
    check_committed("cold_parts", project)
    with open(os.path.join(project, "guest.map"), encoding="utf-8") as stream:
        cold = [line.split()[1] for line in stream if not line.startswith("#") and line.split()[1].endswith(".cold")]
    check(cold == ["work.cold"], f"cold_parts: the map's .cold functions are {cold}, not work.cold")
    check_runs_as_qemu("cold_parts", project, expected)


def translate_naming_one_jump(name, project, functions, function, jump):
    """translate-recursive of PROJECT's recomp.yml into FUNCTIONS succeeds and warns of exactly one jump
    the walk could not resolve, JUMP in FUNCTION; the warning's text."""
    translated = subprocess.run([os.path.join(os.environ["KAVREL_BUILD_DIR"], "kavrel"), "translate-recursive",
                                 "0x80003100", "--project", os.path.join(project, "recomp.yml"), "--outdir", functions],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    warning = (f"[kavrel] Warning: 1 indirect jump(s) through CTR with targets the walk could not determine: "
               f"func_{function:08X} at 0x{jump:08X}. A switch among them needs its cases in the function map "
               f"(see \"Troubleshooting\" in the README).\n")
    check(translated.returncode == 0 and translated.stderr == warning,
          f"{name}: translate-recursive exit {translated.returncode}, {translated.stderr!r}")
    return warning


def check_runs_as_qemu(name, project, expected):
    """run-guest of PROJECT's recomp.yml (built in PROJECT-build) exits 0 printing EXPECTED, what qemu-ppc
    printed."""
    result = run_guest(["--project", os.path.join(project, "recomp.yml"), "--build-dir", f"{project}-build"],
                       timeout=limit(300))
    check(result.returncode == 0 and result.stdout == expected,
          f"{name}: exit {result.returncode}, {result.stdout!r} (qemu-ppc printed {expected!r})\n"
          f"{result.stderr[-2000:]}")


def check_committed(name, built):
    """The fixture's committed files are what its build.sh made in BUILT."""
    fixture = os.path.join(ROOT, "tests", "fixtures", name)
    for file in ["guest.dol", "guest.map", "guest.syms", "recomp.yml", "expected.txt"]:
        with open(os.path.join(fixture, file), "rb") as committed, open(os.path.join(built, file), "rb") as rebuilt:
            check(committed.read() == rebuilt.read(), f"{name}: the committed {file} is not what build.sh makes")


# Each shape of tests/fixtures/nonlocal_return: its bit in the program's run_shapes word, the
# prefixes of the lines it prints, and what its translation does alone: print what qemu-ppc prints
# ("matches"), or stop in one line naming FUNCTION (whose non-local return it is) before printing
# anything qemu-ppc does not.
NONLOCAL_SHAPES = [
    # bit, line prefixes, outcome, function
    (0, ("O0_", "O1_", "O2_", "O3_", "Os_"), "matches", None),  # compiled code at every level
    (1, ("tail_ctr", "leaf_link"), "matches", None),  # tail calls through CTR, a link kept in r10
    (2, ("ret_ctr",), "matches", None),  # returns through CTR holding the link
    (3, ("hand_jump_",), "stops", "hand_longjmp"),
    (4, ("jump_out_",), "stops", "hand_longjmp"),  # out of ten nested calls
    # __builtin_longjmp (lwz r1, mtctr, bctr) from a thrower its setjmp's function called, whose stack
    # pointer and link are then those it was called with: the receiver (GCC's label in run_builtin_jump,
    # 0x204 into it, a function of its own since its address is stored) runs as its tail call and
    # branches back into run_builtin_jump (0x144 into it, a function of its own too), handing on what
    # the thrower was handed; that code's return, with run_builtin_jump's frame, is the one that stops.
    (5, ("builtin_jump_",), "stops", "run_builtin_jump+0x144"),
    (6, ("outer_pop",), "stops", "pop_caller"),  # lwz r1,0(r1); lwz r0,4(r1); mtlr r0; blr
    # The link plus 4 stored over the saved link, which is then reloaded: through r1 plus an offset
    # read from memory, by a helper given the save word's address, through a rlwinm copy of r1.
    (7, ("save_word_stwx",), "stops", "save_word_stwx"),
    (8, ("save_word_helper",), "stops", "save_word_helper"),
    (9, ("save_word_rlwinm",), "stops", "save_word_rlwinm"),
    # mr r11,r3; b rest_r31_x with r3 an earlier caller's frame: checked with r11 and its saved link.
    (10, ("restore_jump",), "stops", "restore_jump"),
    # A return to 8 past the link through CTR, checked with CTR for LR.
    (11, ("return_past",), "stops", "return_past"),
    # A jump through CTR to a label of the caller read from memory: the label, a function since its
    # address is built (0x24 into call_return_by_slot), pops the caller's frame and returns with it,
    # not with what the jump handed on: it stops there.
    (12, ("return_by_slot",), "stops", "call_return_by_slot+0x24"),
]


def dol_offset(dol, address):
    """The file offset of guest ADDRESS in the DOL bytes DOL (7 text and 11 data sections)."""
    for section in range(18):
        offset, start, size = (struct.unpack_from(">I", dol, base + 4 * section)[0] for base in (0, 0x48, 0x90))
        if start <= address < start + size:
            return offset + address - start
    raise ValueError(f"0x{address:08X} is in no section of the DOL")


def each_shape_alone(project, symbols, words):
    """Runs the guest program built in PROJECT-build once for each of `words`, the DOL's run_shapes
    word set to it (the program reads the DOL's bytes when it starts): yields the exit code (None
    when stopped after 60 s), standard output and standard error of each run. Yields nothing when
    the build made no program (the whole run's check already failed)."""
    program = os.path.join(f"{project}-build", "guest-program")
    if not os.path.exists(program):
        return
    dol_path = os.path.join(project, "guest.dol")
    with open(dol_path, "rb") as stream:
        dol = bytearray(stream.read())
    selector = dol_offset(dol, symbols["run_shapes"])
    for word in words:
        struct.pack_into(">I", dol, selector, word)
        with open(dol_path, "wb") as stream:
            stream.write(dol)
        try:
            run = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 errors="replace", timeout=60)
            code, stdout, stderr = run.returncode, run.stdout, run.stderr
        except subprocess.TimeoutExpired:
            code, stdout, stderr = None, "", "(stopped after 60 s)"
        yield code, stdout, stderr


def check_nonlocal_returns(work):
    """tests/fixtures/nonlocal_return built and run whole, then each shape alone (NONLOCAL_SHAPES)."""
    project = os.path.join(work, "nonlocal-return")
    expected = build_fixture_program("nonlocal_return", project)
    if expected is None:
        return
    check_committed("nonlocal_return", project)
    with open(os.path.join(project, "guest.syms"), encoding="utf-8") as stream:
        symbols = {line.split()[3]: int(line.split()[0], 16) for line in stream if not line.startswith("#")}
    # Whole, the shapes that match come first: they print what qemu-ppc prints up to the first stop.
    result = run_guest(["--project", os.path.join(project, "recomp.yml"), "--build-dir", f"{project}-build"],
                       timeout=limit(300))
    matching = [line for line in expected.splitlines(True)
                if line.startswith(tuple(p for _, prefixes, outcome, _ in NONLOCAL_SHAPES if outcome == "matches"
                                         for p in prefixes))]
    check(result.returncode is not None and expected.startswith(result.stdout) and
          result.stdout.startswith("".join(matching)),
          f"nonlocal_return whole: exit {result.returncode}, {result.stdout!r} (qemu-ppc printed {expected!r})\n"
          f"{result.stderr[-2000:]}")
    # A return through CTR is no jump whose targets the walk could not determine; a tail call through it is.
    named = {name: f"func_{symbols[name]:08X} at " in result.stderr
             for name in ["tail_ctr", "tail_ctr_after_link", "ret_ctr", "ret_ctr_frame", "ret_ctr_cond"]}
    check(named == {"tail_ctr": True, "tail_ctr_after_link": True, "ret_ctr": False, "ret_ctr_frame": False,
                    "ret_ctr_cond": False},
          f"nonlocal_return: the unresolved jumps' warning names {named}\n{result.stderr[-2000:]}")
    runs = each_shape_alone(project, symbols, [1 << bit for bit, _, _, _ in NONLOCAL_SHAPES])
    for (bit, prefixes, outcome, function), (code, stdout, stderr) in zip(NONLOCAL_SHAPES, runs):
        alone = "".join(line for line in expected.splitlines(True) if line.startswith(prefixes))
        alone += f"end 0x{1 << bit:08x}\n"
        if outcome == "matches":
            check(code == 0 and stdout == alone and stderr == "",
                  f"nonlocal_return {prefixes[0]}: exit {code}, {stdout!r} (qemu-ppc printed {alone!r})\n{stderr[-2000:]}")
            continue
        stops = [line for line in stderr.splitlines() if line.startswith("guest-program: the guest stopped: ")]
        name, _, offset = function.partition("+")
        named = f"func_{symbols[name] + int(offset or '0', 16):08X}"
        # (The program's own last line is "end ..."; a shape's lines may hold "_end " in their names.)
        reached_end = any(line.startswith("end ") for line in stdout.splitlines())
        check(code == 1 and alone.startswith(stdout) and not reached_end and len(stops) == 1 and
              named in stops[0] and "non-local return" in stops[0],
              f"nonlocal_return {prefixes[0]}: exit {code}, {stdout!r} (qemu-ppc printed {alone!r}); expected one stop "
              f"naming {named} ({function}) and the non-local return\n{stderr[-2000:]}")


# Each shape of tests/fixtures/return_checks: its bit in the program's run_shapes word, its name
# (it prints NAME_start before it runs and its result as NAME, the ctr_label shape NAME_landed between
# them on the CPU), and what its translation does alone: print what qemu-ppc prints, with
# translate-recursive naming none of its functions in a warning ("matches"), or stop in one line
# naming one of the functions given, whose return or jump leaves other than as called, having printed
# NAME_start and nothing qemu-ppc does not print. Functions are named by their symbols, a label
# (call_return_r3_label) standing for the function kavrel starts there since its address is built.
GCC_LEVELS = ("O0", "O1", "O2", "O3", "Os")
RETURN_CHECK_SHAPES = [
    # bit, name, outcome, functions
    # A formatter's local buffer written with an index, then a call: above -O0 GCC stores through r1
    # plus the index (add r9,r1,r9; stb r8,8(r9)); the saved link is reloaded after the call.
    *((bit, f"digits_{level}", "matches", (f"digits_{level}",)) for bit, level in enumerate(GCC_LEVELS)),
    # Leaves called by bl, whose returns are checked: one keeping its link in r0 over a call of its
    # own subroutine (a function of its own, called), one whose link comes back from memory through
    # an index that is 0.
    (21, "local_sub", "matches", ("local_sub",)),
    (22, "link_slot", "matches", ("link_slot",)),
    # A callee three frames down adds 8 to the saved link of deep, whose address (from its back
    # chain) it was handed in a struct: deep returns past call_past's two addi.
    *((5 + bit, f"deep_{level}", "stops", (f"deep_{level}",)) for bit, level in enumerate(GCC_LEVELS)),
    # The link plus 4 stored over the saved link through a copy of r1 that is no plain move.
    (10, "copy_xori", "stops", ("copy_xori",)),  # xori r9,r1,0
    (11, "copy_rotlw", "stops", ("copy_rotlw",)),  # rotlw r9,r1,r10 with r10 0
    (12, "copy_neg", "stops", ("copy_neg",)),  # neg r9,r1; neg r9,r9
    (13, "copy_and", "stops", ("copy_and",)),  # and r9,r1,r10 with r10 -1
    (14, "copy_subf", "stops", ("copy_subf",)),  # subf r9,r10,r1 with r10 0
    (15, "copy_rlwinm", "stops", ("copy_rlwinm",)),  # rlwinm r9,r1,0,0,29
    (16, "copy_global", "stops", ("copy_global",)),  # stored to a global and loaded back
    (17, "copy_identity", "stops", ("copy_identity",)),  # through a function that returns its argument
    # The saved link's address in r31 across a call whose callee adds 8 to the word at its r31.
    (18, "slot_r31", "stops", ("slot_r31",)),
    # addi r1,r1,16+32 past its own frame and its caller's, then the caller's saved link: returns to
    # its caller's caller.
    (19, "pop_known", "stops", ("pop_known",)),
    # mtctr r3; bctr to the label call_return_r3 built and handed in r3: return_to_r3 jumps to the
    # label's function, whose return pops call_return_r3's frame; either leaves other than as called.
    (20, "ctr_label", "stops", ("return_to_r3", "call_return_r3_label")),
    # Code handed a frame it frees with more, each under a caller that returns (reporting
    # caller_skipped after the call, which the CPU never runs) and under one that ends the run after
    # it: free_two, no frame and no call, reached by jump_frame's jump with its frame in use, frees
    # that frame and the caller's and returns through the caller's saved link; free_caller, no frame
    # and no call, called, does the same with its caller's frame alone.
    (23, "jump_frame_returns", "stops", ("free_two", "jump_frame")),
    (24, "jump_frame_exits", "stops", ("free_two", "jump_frame")),
    (25, "free_caller_returns", "stops", ("free_caller",)),
    (26, "free_caller_exits", "stops", ("free_caller",)),
    # A leaf returning through LR as it came (leaf_add), reached by a jump made with the jumping
    # function's frame in use, and by one made with the frame in use and LR pointed at a label of the
    # jumping function: it returns with a stack pointer 16 below the one its jumper was called with.
    (27, "jump_frame_leaf", "stops", ("leaf_add", "jump_frame_leaf")),
    (28, "jump_link_leaf", "stops", ("leaf_add", "jump_link_leaf")),
]


def check_return_checks(work):
    """tests/fixtures/return_checks built and run whole, then each shape alone (RETURN_CHECK_SHAPES)."""
    project = os.path.join(work, "return-checks")
    expected = build_fixture_program("return_checks", project)
    if expected is None:
        return
    check_committed("return_checks", project)
    with open(os.path.join(project, "guest.syms"), encoding="utf-8") as stream:
        symbols = {line.split()[3]: int(line.split()[0], 16) for line in stream if not line.startswith("#")}
    shape_lines = {name: [line for line in expected.splitlines(True)
                          if line.split(" ")[0] == name or line.startswith(f"{name}_")]
                   for _, name, _, _ in RETURN_CHECK_SHAPES}
    # Whole, the shapes that match come first: they print what qemu-ppc prints up to the first stop.
    result = run_guest(["--project", os.path.join(project, "recomp.yml"), "--build-dir", f"{project}-build"],
                       timeout=limit(300))
    matching = "".join(line for _, name, outcome, _ in RETURN_CHECK_SHAPES if outcome == "matches"
                       for line in shape_lines[name])
    check(result.returncode == 1 and expected.startswith(result.stdout) and result.stdout.startswith(matching),
          f"return_checks whole: exit {result.returncode}, {result.stdout!r} (qemu-ppc printed {expected!r})\n"
          f"{result.stderr[-2000:]}")
    warnings = [line for line in result.stderr.splitlines() if "return(s) or jump(s) that may leave" in line]
    check(not warnings, f"return_checks: translate-recursive warns of returns: {warnings}")
    # local_sub's subroutine (after its blr) is a function of its own, which local_sub calls.
    subroutine = symbols["local_sub"] + 0x28
    check(os.path.exists(os.path.join(f"{project}-build", "generated", "functions", f"func_{subroutine:08X}.cpp")),
          f"return_checks: no function starts at local_sub's subroutine, 0x{subroutine:08X}")
    runs = each_shape_alone(project, symbols, [1 << bit for bit, _, _, _ in RETURN_CHECK_SHAPES])
    for (bit, name, outcome, functions), (code, stdout, stderr) in zip(RETURN_CHECK_SHAPES, runs):
        alone = "".join(shape_lines[name]) + f"end 0x{1 << bit:08x}\n"
        named = [f"func_{symbols[function]:08X}" for function in functions]
        if outcome == "matches":
            warned = [function for function, func in zip(functions, named)
                      if any(f"{func} at " in warning for warning in warnings)]
            check(code == 0 and stdout == alone and stderr == "" and not warned,
                  f"return_checks {name}: exit {code}, {stdout!r} (qemu-ppc printed {alone!r}); the returns' warning "
                  f"names {warned}\n{stderr[-2000:]}")
            continue
        stops = [line for line in stderr.splitlines() if line.startswith("guest-program: the guest stopped: ")]
        check(code == 1 and alone.startswith(stdout) and stdout.startswith(f"{name}_start ") and len(stops) == 1 and
              any(func in stops[0] for func in named) and "non-local return" in stops[0],
              f"return_checks {name}: exit {code}, {stdout!r} (qemu-ppc printed {alone!r}); expected one stop naming "
              f"{' or '.join(f'{func} ({function})' for func, function in zip(named, functions))} and the non-local "
              f"return, after {name}_start\n{stderr[-2000:]}")


def write_dol(path, text_words, data_words):
    """A DOL with one text section at 0x80003100 and one data section at 0x80003200."""
    text = b"".join(struct.pack(">I", w) for w in text_words)
    data = b"".join(struct.pack(">I", w) for w in data_words)
    offsets = [0x100, 0, 0, 0, 0, 0, 0, 0x100 + len(text)] + [0] * 10
    addresses = [0x80003100, 0, 0, 0, 0, 0, 0, 0x80003200] + [0] * 10
    sizes = [len(text), 0, 0, 0, 0, 0, 0, len(data)] + [0] * 10
    header = struct.pack(">18I", *offsets) + struct.pack(">18I", *addresses) + struct.pack(">18I", *sizes)
    header += struct.pack(">III", 0, 0, 0x80003100)
    header += b"\0" * (0x100 - len(header))
    with open(path, "wb") as stream:
        stream.write(header + text + data)


def set_read_only(directory, read_only):
    """The folder and its files read-only, or writable again. Root writes them anyway, so the runs'
    rows compare the tree itself (project_tree) as well."""
    for folder, _, files in os.walk(directory):
        for name in files:
            os.chmod(os.path.join(folder, name), 0o444 if read_only else 0o644)
        os.chmod(folder, 0o555 if read_only else 0o755)


def project_tree(directory):
    """Every entry below DIRECTORY: its bytes for a file, None for a folder, ("link", its target) for
    a symbolic link."""
    tree = {}
    for folder, folders, files in os.walk(directory):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                tree[os.path.relpath(path, directory)] = ("link", os.readlink(path))
            elif name in folders:
                tree[os.path.relpath(path, directory)] = None
            else:
                with open(path, "rb") as stream:
                    tree[os.path.relpath(path, directory)] = stream.read()
    return tree


def write_project(directory, name, text_words, data_words, functions):
    """A project folder of its own, made anew: what an earlier run left in it goes."""
    if os.path.isdir(directory):
        set_read_only(directory, False)
        shutil.rmtree(directory)
    os.makedirs(directory)
    write_dol(os.path.join(directory, f"{name}.dol"), text_words, data_words)
    with open(os.path.join(directory, f"{name}.map"), "w") as stream:
        stream.writelines(f"{address:08x} {symbol}\n" for address, symbol in functions)
    manifest = os.path.join(directory, f"{name}.yml")
    with open(manifest, "w") as stream:
        stream.write(f"""schema_version: 1
workspace_root: .
project:
  id: {name}
memory:
  base: 0x80000000
  size: 0x10000
  sda_base: 0x80003200
  sda2_base: 0x80003200
inputs:
  dol:
    path: {name}.dol
translation:
  entry_points:
    - 0x80003100
  function_map:
    path: {name}.map
""")
    return manifest


NOP = 0x60000000


def process_children():
    """parent pid -> [(pid, command name)], from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as stream:
                    stat = stream.read()
            except OSError:
                continue
            command = stat[stat.index("(") + 1:stat.rindex(")")]
            children.setdefault(int(stat[stat.rindex(")") + 1:].split()[1]), []).append((int(name), command))
    return children


def has_descendant(pid, command):
    """Whether a process below PID runs COMMAND (its name as /proc gives it, or one it begins)."""
    children, queue = process_children(), [pid]
    while queue:
        for child, name in children.get(queue.pop(), []):
            if name.startswith(command):
                return True
            queue.append(child)
    return False


def processes_naming(text):
    """The processes whose command line or working folder names TEXT."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as stream:
                    command = stream.read().replace(b"\0", b" ").decode(errors="replace")
                folder = os.readlink(f"/proc/{name}/cwd")
            except OSError:
                continue
            if text in command or folder.startswith(text):
                found.append(f"{name}: {command[:200]}")
    return found


# A runtime source whose registration the compiler skips: the scans of the project's sources and of
# run-guest's copies of them both warn of it, and run-guest shows the warning once.
SKIPPED_SOURCE = "// The project's extra source.\n#if 0\nREGISTER_NATIVE_FUNCTION(0x80003100, Skipped);\n#endif\n"
SKIPPED_WARNING = ("[kavrel] Warning: the native registration REGISTER_NATIVE_FUNCTION(0x80003100, Skipped) at "
                   "extra.cpp:3 is in a group of #if that the compiler skips (its condition is 0): it registers "
                   "nothing and is not in the native index.")
OWN_ONLY = "where run-guest writes only its own files and folders; move it away, or choose another folder\n"


def check_links_and_markers(work):
    """run-guest's own folder (b1, marked by a first run) with a link or a folder where its own file or
    folder should be, and folders of the user's with a marker copied from b1 or written by hand: each
    refused in one line (exit 2), before anything is written, every file outside b1 kept byte for
    byte (and b1's own). Then two runs at once on b1, three times: the second waits for the first."""
    base = os.path.join(work, "links")
    shutil.rmtree(base, ignore_errors=True)
    # lis r4,0x8000; li r3,42; stw r3,0x3200(r4); b park ... park: b .
    project = write_project(os.path.join(base, "project"), "links",
                            [0x3C808000, 0x3860002A, 0x90643200, 0x48000014, NOP, NOP, NOP, NOP, 0x48000000],
                            [0x11111111, 0x22222222], [(0x80003100, "start"), (0x80003120, "park")])
    runtime = os.path.join(base, "project", "runtime", "src")
    os.makedirs(runtime)
    for name, text in [("extra.cpp", SKIPPED_SOURCE), ("old.cpp", "// The project's old source.\n")]:
        with open(os.path.join(runtime, name), "w", encoding="utf-8") as stream:
            stream.write(text)
    b1 = os.path.join(base, "b1")
    arguments = ["--project", project, "--dump-memory", "0x80003200", "4"]
    result = run_guest(arguments + ["--build-dir", b1], timeout=limit(600))
    warned = [line for line in result.stderr.splitlines() if line.startswith("[kavrel] Warning: ")]
    check(result.returncode == 0 and result.stdout == "80003200: 0000002A\n" and warned == [SKIPPED_WARNING],
          f"links project: exit {result.returncode}, {result.stdout!r}; warnings {warned} (expected one: "
          f"{SKIPPED_WARNING!r})\n{result.stderr[-2000:]}")
    marker = os.path.join(b1, "run-guest-folder.txt")
    if not os.path.isfile(marker):
        return
    # The project no longer has old.cpp: b1's marker lists the copy of it that a run would remove.
    os.remove(os.path.join(runtime, "old.cpp"))

    # The user's files outside b1: a file, a folder of sources, and folders holding b1's marker copied,
    # the earlier run-guest's form of a marker with its SHA-256 recomputed by hand, and the present
    # form written by hand for the folder itself, signed with a key of the writer's.
    outside = os.path.join(base, "outside")
    victim, sources = os.path.join(outside, "victim.txt"), os.path.join(outside, "sources")
    copied, old_form, forged = (os.path.join(outside, name) for name in ("copied", "old-form", "forged"))
    user_files = {victim: "the user's notes\n", os.path.join(sources, "extra.cpp"): "// the user's extra\n",
                  os.path.join(sources, "old.cpp"): "// the user's old\n"}
    for folder in (copied, old_form, forged):
        user_files[os.path.join(folder, "runtime", "src", "project", "extra.cpp")] = "// the user's extra\n"
        user_files[os.path.join(folder, "runtime", "src", "project", "old.cpp")] = "// the user's old\n"
    for path, text in user_files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
    shutil.copyfile(marker, os.path.join(copied, "run-guest-folder.txt"))
    entries = "".join(f"{entry}\n" for entry in ["run-guest.yml", "generated", "runtime", "cmake", "guest-program",
                                                 "runtime/src/project/extra.cpp", "runtime/src/project/old.cpp"])
    head = "# scripts/run-guest made this folder; it writes and removes only what is listed below.\n"
    with open(os.path.join(old_form, "run-guest-folder.txt"), "w", encoding="utf-8") as stream:
        stream.write(f"{head}{entries}# sha256 {hashlib.sha256((head + entries).encode()).hexdigest()}\n")
    body = f"{head}{entries}# folder {json.dumps(os.path.realpath(forged))} inode {os.stat(forged).st_ino}\n"
    with open(os.path.join(forged, "run-guest-folder.txt"), "w", encoding="utf-8") as stream:
        stream.write(f"{body}# hmac-sha256 {hmac.new(b'guessed', body.encode(), hashlib.sha256).hexdigest()}\n")

    def swap(path, replacement):
        """Puts REPLACEMENT (a function making it at PATH) where PATH is, keeping what was there beside
        b1; returns the undoing."""
        kept = os.path.join(base, "kept")
        os.rename(path, kept)
        replacement(path)

        def undo():
            if os.path.islink(path) or os.path.isfile(path):
                os.remove(path)
            elif os.path.isdir(path):
                shutil.rmtree(path)
            if os.path.lexists(kept):
                os.rename(kept, path)
        return undo

    def link_to(target):
        return lambda path: os.symlink(target, path)

    def folder_with_file(path):
        os.makedirs(path)
        with open(os.path.join(path, "notes.txt"), "w", encoding="utf-8") as stream:
            stream.write("the user's\n")

    def new_link(path, target):
        os.symlink(target, path)
        return lambda: os.path.lexists(path) and os.remove(path)

    copy = os.path.join(b1, "runtime", "src", "project")
    real_b1 = os.path.realpath(b1)
    for name, build_dir, change, message in [
        # A listed copy replaced by a link to a file of the user's.
        ("a link at a copy", b1, lambda: swap(os.path.join(copy, "extra.cpp"), link_to(victim)),
         f"holds runtime/src/project/extra.cpp, a symbolic link to {victim}, " + OWN_ONLY),
        # The copies' folder replaced by a link to a folder of the user's sources, where a run would
        # remove old.cpp (the marker lists its copy) and overwrite extra.cpp.
        ("a link at the copies' folder", b1, lambda: swap(copy, link_to(sources)),
         f"holds runtime/src/project, a symbolic link to {sources}, " + OWN_ONLY),
        # run-guest's staged marker as a link to a file of the user's.
        ("a link at the staged marker", b1,
         lambda: new_link(os.path.join(b1, "run-guest-folder.txt.new"), victim),
         f"holds run-guest-folder.txt.new, a symbolic link to {victim}, " + OWN_ONLY),
        # A folder kavrel writes into (and prunes) as a link to the user's sources.
        ("a link at a folder of the translation", b1,
         lambda: swap(os.path.join(b1, "generated", "functions"), link_to(sources)),
         f"holds generated/functions, a symbolic link to {sources}, " + OWN_ONLY),
        # A folder of the user's where a listed copy should be.
        ("a folder at a copy", b1, lambda: swap(os.path.join(copy, "extra.cpp"), folder_with_file),
         "holds runtime/src/project/extra.cpp, a folder, " + OWN_ONLY),
        # Folders of the user's with a marker that is not their own.
        ("b1's marker copied", copied, lambda: (lambda: None),
         f"holds a run-guest-folder.txt that run-guest wrote for the folder {real_b1} (inode {os.stat(b1).st_ino}), "
         "not this one: a marker copied from another folder, or a copied or moved folder, marks nothing; if run-guest "
         f"made this folder, remove it (rm -r {copied}) and run again; otherwise choose a path where nothing is yet, "
         "or an empty folder\n"),
        ("an earlier run-guest's marker written by hand", old_form, lambda: (lambda: None),
         "holds a run-guest-folder.txt in the form of an earlier run-guest, which anyone could have copied or "
         "written: if an earlier run-guest made this folder, remove it (rm -r) and run again; otherwise choose "
         "another folder\n"),
        ("a marker written by hand", forged, lambda: (lambda: None),
         "holds a run-guest-folder.txt that run-guest did not write (its signature is not made with this user's key, "
         f"{os.path.join(os.environ['XDG_STATE_HOME'], 'kavrel', 'run-guest.key')}): run-guest takes only a folder "
         "it marked itself; choose a path where nothing is yet, or an empty folder\n"),
    ]:
        undo = change()
        before = {folder: project_tree(folder) for folder in (os.path.dirname(project), outside, b1)}
        result = run_guest(arguments + ["--build-dir", build_dir], timeout=limit(600))
        changed = [f"{os.path.relpath(folder, base)}/{path}" for folder, tree in before.items()
                   for path in sorted({path for path, _ in set(tree.items()) ^ set(project_tree(folder).items())})]
        check(result.returncode == 2 and result.stderr == f"run-guest: --build-dir {build_dir} {message}" and
              result.stdout == "" and not changed,
              f"run-guest with {name}: exit {result.returncode}, {result.stderr[-2000:]!r}; changed {changed[:10]}")
        undo()

    # Two runs at once on b1, three times over: both run the program, the second once the first has
    # ended (no "Text file busy", no failed translation); the copy of old.cpp is gone afterwards.
    for round_number in range(3):
        started = [subprocess.Popen([sys.executable, RUN_GUEST] + arguments + ["--build-dir", b1],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
                   for _ in range(2)]
        ended = [(process.communicate(timeout=limit(600)), process.returncode) for process in started]
        check(all(code == 0 and stdout == "80003200: 0000002A\n" for (stdout, _), code in ended),
              f"two runs at once on b1, round {round_number + 1}: "
              + "; ".join(f"exit {code}, {stdout!r}, {stderr[-1500:]!r}" for (stdout, stderr), code in ended))
    check(not os.path.lexists(os.path.join(copy, "old.cpp")) and os.path.isfile(os.path.join(copy, "extra.cpp")),
          f"b1 after its runs: its copies are {sorted(os.listdir(copy)) if os.path.isdir(copy) else None}")

    # The refusal's mend for a folder an earlier run-guest made, as the README gives it: `rm -r DIR`,
    # then the same run, which makes the folder anew.
    removed = subprocess.run(["rm", "-r", old_form], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    result = run_guest(arguments + ["--build-dir", old_form], timeout=limit(600))
    check(removed.returncode == 0 and result.returncode == 0 and result.stdout == "80003200: 0000002A\n" and
          os.path.isfile(os.path.join(old_form, "run-guest-folder.txt")),
          f"rm -r of the earlier run-guest's folder ({removed.stdout!r}), then run-guest with it: exit "
          f"{result.returncode}, {result.stdout!r}\n{result.stderr[-2000:]}")


# A user id that no account here has: root gives a file or folder to it to make it another user's.
OTHER_UID = 54321
TRANSLATION_FAILED = "run-guest: translation (kavrel translate-recursive) failed"


def check_private_folders(work):
    """run-guest's key, the key's folder and a build folder that another user owns, or that others
    may use (read or write the key, write a folder): each refused in one line naming it, its mode or
    owner and the command that mends it, before anything is written (the key and its folder stay as
    they are, a new build folder is not made, an existing one gains no file); the command the line
    gives then mends it. The key's folder readable by others, and a new build folder made under a
    umask of 002, are taken, nothing in the latter writable by its group. A key whose place lies
    inside the build folder (by XDG_STATE_HOME or by HOME) is refused before the key or the folder
    is written; a folder run-guest made and that was then moved is refused with the `rm -r` that
    mends it. Owners are changed only when the test runs as root (root is held to its own files
    too); the other rows run as any user."""
    base = os.path.join(work, "private")
    shutil.rmtree(base, ignore_errors=True)
    # Its code is an invalid word: a folder that is taken ends at the translation, quickly.
    project = write_project(os.path.join(base, "project"), "private", [0], [0], [(0x80003100, "start")])
    key_folder = os.path.join(os.environ["XDG_STATE_HOME"], "kavrel")
    key = os.path.join(key_folder, "run-guest.key")
    root, uid = os.geteuid() == 0, os.geteuid()
    try:
        name = pwd.getpwuid(uid).pw_name
        me = f"{name}, uid {uid}"
    except KeyError:
        name, me = str(uid), f"uid {uid}"
    marker = "run-guest-folder.txt"
    made = itertools.count()

    def fresh():
        """A path where nothing is yet."""
        return os.path.join(base, f"new-{next(made)}")

    def taken(what, folder, **options):
        """run-guest with FOLDER takes it: the run ends at the translation, the folder marked."""
        result = run_guest(["--project", project, "--build-dir", folder], timeout=limit(600), **options)
        check(result.returncode == 1 and TRANSLATION_FAILED in result.stderr and
              os.path.isfile(os.path.join(folder, marker)),
              f"{what}: exit {result.returncode}, expected the folder {folder} taken\n{result.stderr[-2000:]}")

    def mend(what, command):
        done = subprocess.run(["sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(done.returncode == 0, f"{what}: the mend `{command}` failed: {done.stdout}")

    # The key made (or found), then its folder readable by others, which may be.
    taken("the key made or found", fresh())
    os.chmod(key_folder, 0o755)
    taken("the key's folder readable by others", fresh())
    os.chmod(key_folder, 0o700)
    q = shlex.quote
    key_line = (f"run-guest's key {key} can be read or written by {{}}, who could sign markers with it; run chmod 600 "
                f"{q(key)} (or, if someone else may have read it, rm {q(key)}: run-guest makes a new one)\n")
    folder_line = (f"the folder of run-guest's key, {key_folder}, can be written by {{}}, who could replace the key; "
                   f"run chmod go-w {q(key_folder)}\n")
    key_rows = [
        # what, the change, the line (after "run-guest: "), what mends it (a command of the line's, or a
        # function when the line's would make a new key)
        ("the key readable by others", lambda: os.chmod(key, 0o644),
         key_line.format("its group and others (mode 0644)"), f"chmod 600 {q(key)}"),
        ("the key readable by its group", lambda: os.chmod(key, 0o640), key_line.format("its group (mode 0640)"),
         f"chmod 600 {q(key)}"),
        ("the key's folder open to all", lambda: os.chmod(key_folder, 0o777),
         folder_line.format("its group and others (mode 0777)"), f"chmod go-w {q(key_folder)}"),
        ("the key's folder writable by its group", lambda: os.chmod(key_folder, 0o730),
         folder_line.format("its group (mode 0730)"), f"chmod go-w {q(key_folder)}"),
    ]
    if root:
        key_rows += [
            ("the key another user's", lambda: os.chown(key, OTHER_UID, -1),
             f"run-guest's key {key} belongs to uid {OTHER_UID}, not to you ({me}), and its owner can read it and sign "
             f"markers with it; remove it (rm {q(key)}), and run-guest makes a new one (the folders the old key marked "
             "are then refused)\n", lambda: os.chown(key, uid, -1)),
            ("the key's folder another user's", lambda: os.chown(key_folder, OTHER_UID, -1),
             f"the folder of run-guest's key, {key_folder}, belongs to uid {OTHER_UID}, not to you ({me}): its owner "
             f"can replace the key; set XDG_STATE_HOME to a folder of yours, or make this one yours (chown -R {name} "
             f"{q(key_folder)})\n", f"chown -R {name} {q(key_folder)}"),
        ]
    else:
        print(f"note: the rows of a key and a folder of another user's need root to give them away; skipped as "
              f"uid {uid}")
    for what, change, line, mended in key_rows:
        with open(key, "rb") as stream:
            before = stream.read()
        change()
        state = [(os.stat(path).st_mode, os.stat(path).st_uid) for path in (key_folder, key)]
        folder = fresh()
        result = run_guest(["--project", project, "--build-dir", folder], timeout=limit(600))
        with open(key, "rb") as stream:
            after = stream.read()
        check(result.returncode == 1 and result.stderr == f"run-guest: {line}" and result.stdout == "" and
              not os.path.lexists(folder) and after == before and os.listdir(key_folder) == ["run-guest.key"] and
              [(os.stat(path).st_mode, os.stat(path).st_uid) for path in (key_folder, key)] == state,
              f"run-guest with {what}: exit {result.returncode}, {result.stderr[-2000:]!r}; the build folder "
              f"{'was made' if os.path.lexists(folder) else 'was not made'}; the key's folder holds "
              f"{os.listdir(key_folder)}, the key {'changed' if after != before else 'kept'}")
        if callable(mended):
            mended()
        else:
            mend(what, mended)
        taken(f"{what}, mended", fresh())

    # A key whose place is inside the build folder: refused before the key or the folder is made.
    inside_new, inside_empty, inside_home = (os.path.join(base, name) for name in ("inside-new", "inside-empty",
                                                                                   "inside-home"))
    os.makedirs(inside_empty)
    without_state = {name: value for name, value in os.environ.items() if name != "XDG_STATE_HOME"}
    for what, folder, env, place in [
        ("XDG_STATE_HOME inside a new folder", inside_new,
         dict(os.environ, XDG_STATE_HOME=os.path.join(inside_new, "state")), "state/kavrel/run-guest.key"),
        ("XDG_STATE_HOME at an empty folder", inside_empty, dict(os.environ, XDG_STATE_HOME=inside_empty),
         "kavrel/run-guest.key"),
        ("HOME at a new folder, without XDG_STATE_HOME", inside_home, dict(without_state, HOME=inside_home),
         ".local/state/kavrel/run-guest.key"),
    ]:
        existed = os.path.isdir(folder)
        result = run_guest(["--project", project, "--build-dir", folder], timeout=limit(600), env=env)
        line = (f"run-guest: --build-dir {folder} holds the place of run-guest's key, {folder}/{place}; set "
                f"XDG_STATE_HOME to a folder outside {folder} (the key goes in $XDG_STATE_HOME/kavrel), or choose "
                "another --build-dir\n")
        check(result.returncode == 2 and result.stderr == line and result.stdout == "" and
              (os.listdir(folder) == [] if existed else not os.path.lexists(folder)),
              f"run-guest with {what}: exit {result.returncode}, {result.stderr[-2000:]!r}; the folder holds "
              f"{sorted(project_tree(folder)) if os.path.isdir(folder) else None}")

    # Build folders others can write in, or another user's: refused before anything is written
    # (no lock file either), mended by the line's command.
    opened = fresh()
    taken("a folder of run-guest's own", opened)
    folder_rows = [
        # what, the folder (None: a new empty one), its mode, its owner
        ("an empty folder writable by its group", None, 0o775, None),
        ("an empty folder writable by others", None, 0o757, None),
        ("an empty folder open to all, sticky", None, 0o1777, None),
        ("run-guest's own folder made writable by its group", opened, 0o775, None),
    ]
    if root:
        folder_rows.append(("an empty folder of another user's", None, 0o755, OTHER_UID))
    for what, folder, mode, owner in folder_rows:
        if folder is None:
            folder = fresh()
            os.makedirs(folder)
        os.chmod(folder, mode)
        if owner is not None:
            os.chown(folder, owner, -1)
        tree = project_tree(folder)
        result = run_guest(["--project", project, "--build-dir", folder], timeout=limit(600))
        if owner is None:
            whom = {0o020: "its group", 0o002: "others", 0o022: "its group and others"}[mode & 0o022]
            line = (f"can be written by {whom} (mode {mode:04o}), who could change what run-guest builds and removes "
                    f"there; run chmod go-w {q(folder)}, or choose another folder\n")
            mended = f"chmod go-w {q(folder)}"
        else:
            line = (f"belongs to uid {owner}, not to you ({me}), and its owner can write in it; choose a folder of "
                    f"yours, or make this one yours (chown -R {name} {q(folder)})\n")
            mended = f"chown -R {name} {q(folder)}"
        check(result.returncode == 2 and result.stderr == f"run-guest: --build-dir {folder} {line}" and
              result.stdout == "" and project_tree(folder) == tree,
              f"run-guest with {what}: exit {result.returncode}, {result.stderr[-2000:]!r}; changed "
              f"{sorted({path for path, _ in set(tree.items()) ^ set(project_tree(folder).items())})[:10]}")
        mend(what, mended)
        taken(f"{what}, mended", folder)

    # A user whose umask is 002: the folder run-guest makes, and all it writes there, is writable by
    # the user alone, so a later run takes it.
    folder = fresh()
    taken("a new folder under a umask of 002", folder, umask=0o002)
    opened = [f"{os.path.relpath(path, folder)} {os.lstat(path).st_mode & 0o7777:04o}"
              for path in [folder] + [os.path.join(parent, entry) for parent, folders, files in os.walk(folder)
                                      for entry in folders + files]
              if not os.path.islink(path) and os.lstat(path).st_mode & 0o022]
    check(not opened, f"run-guest under a umask of 002 made what its group can write: {opened[:10]}")
    taken("a folder made under a umask of 002, again", folder, umask=0o002)

    # A folder of run-guest's that was moved: its marker names the old place; the line's `rm -r` mends it.
    moved = os.path.join(base, "moved")
    os.rename(folder, moved)
    result = run_guest(["--project", project, "--build-dir", moved], timeout=limit(600))
    line = (f"run-guest: --build-dir {moved} holds a run-guest-folder.txt that run-guest wrote for the folder "
            f"{os.path.realpath(folder)} (inode {os.stat(moved).st_ino}), not this one: a marker copied from another "
            f"folder, or a copied or moved folder, marks nothing; if run-guest made this folder, remove it (rm -r "
            f"{q(moved)}) and run again; otherwise choose a path where nothing is yet, or an empty folder\n")
    check(result.returncode == 2 and result.stderr == line,
          f"run-guest with a moved folder: exit {result.returncode}, {result.stderr[-2000:]!r}")
    mend("a moved folder", f"rm -r {q(moved)}")
    taken("a moved folder, removed", moved)


def process_starts():
    """pid -> (parent pid, start time) of every process that has not ended (zombies aside), from /proc."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as stream:
                    fields = stream.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != "Z":
                table[int(name)] = (int(fields[1]), fields[19])
    return table


def descendants(pid):
    """The processes below PID: pid -> start time."""
    table, found, pending = process_starts(), {}, [pid]
    while pending:
        parent = pending.pop()
        for child, (up, start) in table.items():
            if up == parent and child not in found:
                found[child] = start
                pending.append(child)
    return found


def still_running(processes):
    """Those of PROCESSES (pid -> start time) that have not ended."""
    table = process_starts()
    return {pid: start for pid, start in processes.items() if pid in table and table[pid][1] == start}


def holding(path):
    """The processes that have the file PATH open."""
    found = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if any(os.readlink(f"/proc/{name}/fd/{fd}") == path for fd in os.listdir(f"/proc/{name}/fd")):
                    found.add(int(name))
            except OSError:
                continue
    return found


def signal_each(processes, number):
    for pid, start in still_running(processes).items():
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def check_lock_outlives_kill(work):
    """run-guest killed (SIGKILL) while the processes it started build in its folder: a second run on
    the folder waits, saying so, until the last of them has ended, then runs the program. They are
    held stopped for a while first, so that the wait is seen whatever the build's speed."""
    base = os.path.join(work, "killed")
    shutil.rmtree(base, ignore_errors=True)
    # lis r4,0x8000; li r3,42; stw r3,0x3200(r4); b park ... park: b .
    project = write_project(os.path.join(base, "project"), "killed",
                            [0x3C808000, 0x3860002A, 0x90643200, 0x48000014, NOP, NOP, NOP, NOP, 0x48000000],
                            [0x11111111, 0x22222222], [(0x80003100, "start"), (0x80003120, "park")])
    folder = os.path.join(base, "build")
    lock = os.path.join(os.path.realpath(base), "build", "run-guest.lock")
    arguments = [sys.executable, RUN_GUEST, "--project", project, "--build-dir", folder, "--dump-memory",
                 "0x80003200", "4"]
    first = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             errors="replace", start_new_session=True)
    building = False
    for line in first.stderr:
        if line.startswith("run-guest: building the translated program"):
            deadline = time.monotonic() + limit(120)
            while first.poll() is None and time.monotonic() < deadline and not has_descendant(first.pid, "ninja"):
                time.sleep(0.01)
            building = first.poll() is None and has_descendant(first.pid, "ninja")
            break
    stopped = {}
    if building:
        # Everything below run-guest stopped, found again until no new process appears, then run-guest
        # killed: what it started is left holding whatever it holds.
        while True:
            found = {pid: start for pid, start in descendants(first.pid).items() if pid not in stopped}
            if not found:
                break
            signal_each(found, signal.SIGSTOP)
            stopped.update(found)
    os.kill(first.pid, signal.SIGKILL)
    first.wait()
    first.stderr.close()
    check(building, "run-guest killed during its build: the build never got under way")
    if not building:
        return
    second = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                              start_new_session=True)
    lines = queue.Queue()

    def read():
        for line in second.stderr:
            lines.put(line)
        lines.put(None)
    reader = threading.Thread(target=read)
    reader.start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout)
        except queue.Empty:
            return None

    first_line = next_line(600)
    waited = (first_line or "").startswith(f"run-guest: waiting for the other run-guest that is using {folder}, and "
                                           "the processes it started, to end")
    # Still waiting a while later, the killed run's processes held stopped.
    time.sleep(3)
    still = lines.empty() and second.poll() is None
    signal_each(stopped, signal.SIGCONT)
    following = next_line(900)
    # Read as the second run goes on: none of the first run's processes runs, and only the second run
    # and what it started hold the lock file open.
    left = still_running(stopped)
    others = holding(lock) - {second.pid} - set(descendants(second.pid))
    try:
        stdout, _ = second.communicate(timeout=limit(900))
    except subprocess.TimeoutExpired:
        os.killpg(second.pid, signal.SIGKILL)
        stdout, _ = second.communicate()
    reader.join()
    rest = []
    while not lines.empty():
        rest.append(lines.get() or "")
    check(waited and still and (following or "").startswith("run-guest: translating from") and not left and
          not others and second.returncode == 0 and stdout == "80003200: 0000002A\n",
          f"a run after run-guest was killed during its build: its first line {first_line!r} (expected the waiting "
          f"line), {'still waiting' if still else 'went on'} while the killed run's processes were stopped; its next "
          f"line {following!r} came with {sorted(left)} of them running and {sorted(others)} others holding the "
          f"lock; exit {second.returncode}, {stdout!r}\n{''.join(rest)[-2000:]}")
    # None of them is left behind, whatever happened.
    signal_each(stopped, signal.SIGCONT)
    signal_each(stopped, signal.SIGKILL)


# run-guest (argv[3], its options after it) run as `python3 run-guest` runs it, sent the signal
# argv[1] by itself the moment argv[2] begins: the loading of a module it imports (by the module's
# name), or a function of its own (by the function's name).
SIGNAL_AT_START = """
import os, runpy, sys
number, point, script = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def profile(frame, event, argument):
    code = frame.f_code
    if event == "call" and (code.co_filename == script and code.co_name == point or
                            code.co_name == "<module>" and code.co_filename.endswith(os.sep + point + ".py")):
        sys.setprofile(None)
        os.kill(os.getpid(), number)
sys.argv = sys.argv[3:]
sys.setprofile(profile)
runpy.run_path(script, run_name="__main__")
"""


def stop_during_build(arguments, number, to_group, temporary):
    """run-guest ARGUMENTS with TMPDIR at TEMPORARY, sent signal NUMBER (to its process group with
    TO_GROUP, as a terminal's Ctrl-C, else to it alone, as a CI timeout may) once its build is under
    way (ninja runs); (exit code, standard error), or None when the build never got under way."""
    process = subprocess.Popen([sys.executable, RUN_GUEST] + arguments, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, errors="replace", start_new_session=True,
                               env=dict(os.environ, TMPDIR=temporary))
    lines, signalled = [], False
    for line in process.stderr:
        lines.append(line)
        if line.startswith("run-guest: building the translated program"):
            deadline = time.monotonic() + limit(120)
            while process.poll() is None and time.monotonic() < deadline and not has_descendant(process.pid, "ninja"):
                time.sleep(0.01)
            if process.poll() is None and has_descendant(process.pid, "ninja"):
                (os.killpg if to_group else os.kill)(process.pid, number)
                signalled = True
            break
    lines.append(process.stderr.read())
    try:
        process.wait(timeout=limit(120))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    return (process.returncode, "".join(lines)) if signalled else None


def main(argv):
    os.environ["KAVREL_BUILD_DIR"] = os.path.abspath(argv[0])
    os.environ.setdefault("KAVREL_JOBS", "2")
    work = os.path.abspath(argv[1])
    os.makedirs(work, exist_ok=True)
    # Every run-guest tree of this test sits at WORK/<name>/cmake, the temporary ones too (run-guest
    # makes them in TMPDIR): ccache keys on paths relative to the tree, so the host's sources compile
    # once for all of them.
    os.environ["TMPDIR"] = work
    # run-guest's key, which signs the markers of its folders, is the test's own, and the user's alone
    # as run-guest requires (a row stopped half-way may have left it open to others or another user's).
    state = os.path.join(work, "state")
    os.environ["XDG_STATE_HOME"] = state
    for path, mode in [(os.path.join(state, "kavrel"), 0o700), (os.path.join(state, "kavrel", "run-guest.key"), 0o600)]:
        if os.path.lexists(path) and not os.path.islink(path):
            os.chown(path, os.geteuid(), -1)
            os.chmod(path, mode)
    # The folders the test makes are the user's alone, whatever the umask it was started with: run-guest
    # refuses a build folder its group can write.
    os.umask(0o022)
    # The build folders of an earlier run of this test that an earlier run-guest made (without a
    # marker, or with one in its earlier form), or that the key now in WORK did not sign: run-guest
    # now refuses them, as folders it did not make.
    signed = os.path.exists(os.path.join(state, "kavrel", "run-guest.key"))
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if (name.endswith("-build") or name == "demo") and not os.path.islink(path) and os.path.isdir(path):
            marker, text = os.path.join(path, "run-guest-folder.txt"), ""
            if os.path.isfile(marker):
                with open(marker, encoding="utf-8", errors="replace") as stream:
                    text = stream.read()
            if not signed or "\n# hmac-sha256 " not in text:
                shutil.rmtree(path)

    check_error_once(work)
    # The demo compares with qemu-ppc itself.
    demo = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo"), os.path.join(work, "demo")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    check(demo.returncode == 0 and "demo: MATCH" in demo.stdout, f"the demo does not match QEMU:\n{demo.stdout[-3000:]}")

    # lis r4,0x8000; li r3,42; stw r3,0x3200(r4); b park ... park: b .
    parked = write_project(os.path.join(work, "park"), "park",
                           [0x3C808000, 0x3860002A, 0x90643200, 0x48000014, NOP, NOP, NOP, NOP, 0x48000000],
                           [0x11111111, 0x22222222], [(0x80003100, "start"), (0x80003120, "park")])
    # Its runtime sources are one header, which run-guest copies into its build folder.
    park_folder, park_build = os.path.dirname(parked), os.path.join(work, "park-build")
    os.makedirs(os.path.join(park_folder, "runtime", "src"))
    with open(os.path.join(park_folder, "runtime", "src", "notes.h"), "w", encoding="utf-8") as stream:
        stream.write("// The park program's notes.\n")
    # Its project folder is read-only: every file of the run goes in the build folder, an existing
    # empty folder, which run-guest takes as its own.
    park_tree = project_tree(park_folder)
    set_read_only(park_folder, True)
    shutil.rmtree(park_build, ignore_errors=True)
    os.makedirs(park_build)
    park_arguments = ["--project", parked, "--build-dir", park_build,
                      "--dump-memory", "0x80003200", "8", "--dump-memory", "0x80003120", "4"]
    result = run_guest(park_arguments)
    check(result.returncode == 0, f"park program: exit {result.returncode}\n{result.stderr}")
    copied = os.path.join(park_build, "runtime", "src", "project", "notes.h")
    check(os.path.isfile(os.path.join(park_build, "run-guest-folder.txt")) and os.path.isfile(copied),
          f"park program: the empty build folder was not taken: it holds {sorted(project_tree(park_build))[:20]}")
    check(result.stdout == "80003200: 0000002A22222222\n80003120: 48000000\n",
          f"park program printed {result.stdout!r}")
    # One line as each phase starts, with the time since the start; the build takes $KAVREL_JOBS jobs.
    phases = re.findall(r"^run-guest: (translating from 0x80003100|writing the build graph|configuring the "
                        r"translated program in .+|building the translated program with \d+ jobs?|running from "
                        r"0x80003100) \(t=(\d+\.\d)s\)$", result.stderr, re.M)
    jobs = int(os.environ["KAVREL_JOBS"])
    check([phase.split(" ")[0] for phase, _ in phases] == ["translating", "writing", "configuring", "building",
                                                           "running"]
          and f"with {jobs} job{'s' if jobs != 1 else ''}" in phases[3][0]
          and [float(t) for _, t in phases] == sorted(float(t) for _, t in phases),
          f"park program's progress lines: {phases}\n{result.stderr}")
    # The same build again in its own folder under a CPU affinity of one processor, without
    # $KAVREL_JOBS: one job, as kavrel --threads counts the processors it may use. It builds only what
    # changed (no object again), removes the copy of the header the project no longer has, and keeps
    # every file it did not write, in its copy of the runtime sources too.
    set_read_only(park_folder, False)
    os.remove(os.path.join(park_folder, "runtime", "src", "notes.h"))
    park_tree = project_tree(park_folder)
    set_read_only(park_folder, True)
    for mine in ["notes.txt", os.path.join("runtime", "src", "project", "mine.h")]:
        with open(os.path.join(park_build, mine), "w", encoding="utf-8") as stream:
            stream.write("// the porter's own\n")
    objects = {path: os.stat(path).st_mtime_ns for path in
               (os.path.join(folder, name) for folder, _, names in os.walk(os.path.join(park_build, "cmake"))
                for name in names if name.endswith(".o"))}
    jobs_unset = {name: value for name, value in os.environ.items() if name != "KAVREL_JOBS"}
    result = run_guest(park_arguments, env=jobs_unset, processors={min(os.sched_getaffinity(0))})
    check(result.returncode == 0 and result.stdout == "80003200: 0000002A22222222\n80003120: 48000000\n"
          and re.search(r"^run-guest: building the translated program with 1 job \(t=", result.stderr, re.M),
          f"park program on one processor: exit {result.returncode}, {result.stdout!r}\n{result.stderr}")
    rebuilt = [path for path, time_ns in objects.items()
               if not os.path.exists(path) or os.stat(path).st_mtime_ns != time_ns]
    check(objects and not rebuilt, f"park program in its own folder: {len(objects)} objects, built again: {rebuilt}")
    kept = {mine: project_tree(park_build).get(mine) for mine in ["notes.txt", "runtime/src/project/mine.h"]}
    check(set(kept.values()) == {b"// the porter's own\n"} and not os.path.exists(copied),
          f"park program in its own folder: the porter's files {kept}; the copy of a header gone from the project "
          f"{'stays' if os.path.exists(copied) else 'went'}")
    set_read_only(park_folder, False)
    check(project_tree(park_folder) == park_tree,
          f"run-guest changed the park project's folder: {sorted(project_tree(park_folder))}")
    # The built program runs alone with the same options; a dump outside guest memory fails.
    program = os.path.join(park_build, "guest-program")
    if not os.path.exists(program):
        print(f"{len(failures)} failure(s)")
        return 1
    alone = subprocess.run([program, "--dump-memory", "0x80003204", "4"], stdout=subprocess.PIPE, text=True)
    check(alone.returncode == 0 and alone.stdout == "80003204: 22222222\n", f"guest-program alone: {alone.stdout!r}")
    outside = subprocess.run([program, "--dump-memory", "0x90000000", "4"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    check(outside.returncode == 1 and outside.stdout == "" and "0x90000000" in outside.stderr.upper().replace("0X", "0x"),
          f"dump outside memory: exit {outside.returncode}, {outside.stderr!r}")

    # A park loop inside a function: without a way out the run would never end, so it has a deadline.
    inside = os.path.join(work, "park-inside")
    expected = build_fixture_program("park_inside", inside)
    if expected is not None:
        # The quick start's program: game.dol and game.map, with the manifest its step 1 writes.
        with open(os.path.join(inside, "game.syms"), encoding="utf-8") as stream:
            address = {line.split()[3]: line.split()[0] for line in stream if len(line.split()) == 4}
        reached = address["park_reached"]
        with open(os.path.join(inside, "recomp.yml"), "w", encoding="utf-8") as stream:
            stream.write(f"schema_version: 1\nproject:\n  id: park_inside\nmemory:\n"
                         f"  sda_base: 0x{address['_SDA_BASE_']}\n  sda2_base: 0x{address['_SDA2_BASE_']}\n"
                         f"inputs:\n  dol:\n    path: game.dol\ntranslation:\n  entry_points: [0x{address['_start']}]\n"
                         f"  function_map:\n    path: game.map\n")
        result = run_guest(["--project", os.path.join(inside, "recomp.yml"), "--build-dir", f"{inside}-build",
                            "--dump-memory", f"0x{reached}", "4"], timeout=limit(300))
        check(result.returncode == 0 and result.stdout == f"{expected}{reached.upper()}: 00000001\n",
              f"park inside a function: exit {result.returncode}, {result.stdout!r} (qemu-ppc printed {expected!r})\n"
              f"{result.stderr[-2000:]}")

    # Leaves whose string instructions reach registers through the context, called directly: the
    # whole-program translation must neither stop on them nor give them a register interface.
    strings = os.path.join(work, "string-leaves")
    expected = build_fixture_program("string_leaves", strings)
    if expected is not None:
        check_runs_as_qemu("string leaves", strings, expected)

    # A switch the walk does not read: its program stops at the first case it reaches (selector 0's),
    # until the cases found as the README says are in the map.
    switch = os.path.join(work, "relative-switch")
    expected = build_fixture_program("relative_switch", switch)
    if expected is not None:
        check_committed("relative_switch", switch)
        function, jump, cases = switch_cases(os.path.join(switch, "guest.elf"))
        check(len(cases) == 9, f"relative switch: objdump shows {len(cases)} cases, not 9: {cases}")
        warning = translate_naming_one_jump("relative switch", switch, os.path.join(work, "relative-switch-functions"),
                                            function, jump)
        arguments = ["--project", os.path.join(switch, "recomp.yml"), "--build-dir", f"{switch}-build"]
        result = run_guest(arguments, timeout=limit(300))
        stop = (f"guest-program: the guest stopped: No translated function is registered for guest address "
                f"0x{cases[0]:08X} (the target of an indirect jump in func_{function:08X})\n")
        # run-guest passes kavrel's warnings on, before the stop they explain.
        check(result.returncode == 1 and warning in result.stderr and stop in result.stderr and
              result.stderr.index(warning) < result.stderr.index(stop),
              f"relative switch without its cases: exit {result.returncode}, {result.stderr[-2000:]!r}")
        with open(os.path.join(switch, "guest.map"), "a", encoding="utf-8") as stream:
            stream.writelines(f"{case:08x} mix_case_{index}\n" for index, case in enumerate(cases))
        result = run_guest(arguments, timeout=limit(300))
        check(result.returncode == 0 and result.stdout == expected,
              f"relative switch with its cases in the map: exit {result.returncode}, {result.stdout!r} (qemu-ppc "
              f"printed {expected!r})\n{result.stderr[-2000:]}")

    # Links to the next instruction: the code after each runs once, as on the CPU.
    links = os.path.join(work, "link-next")
    expected = build_fixture_program("link_next", links)
    if expected is not None:
        check_committed("link_next", links)
        fall_throughs = link_fall_throughs(os.path.join(links, "guest.elf"))
        check(len(fall_throughs) == 7, f"link_next: objdump shows the links {fall_throughs}, not 7")
        check_runs_as_qemu("links to the next instruction", links, expected)

    # Links past code and data that read them only set LR; links to local subroutines stay calls.
    reads = os.path.join(work, "link-read")
    expected = build_fixture_program("link_read", reads)
    if expected is not None:
        check_committed("link_read", reads)
        targets = local_link_targets(os.path.join(reads, "guest.elf"))
        read = [address for address, mflr in targets if mflr]
        called = [address for address, mflr in targets if not mflr]
        check(len(read) == 7 and len(called) == 3,
              f"link_read: objdump shows the links read at {read} and the local calls to {called}, not 7 and 3")
        functions = os.path.join(work, "link-read-functions")
        translated = subprocess.run([os.path.join(os.environ["KAVREL_BUILD_DIR"], "kavrel"), "translate-recursive",
                                     "0x80003100", "--project", os.path.join(reads, "recomp.yml"), "--outdir",
                                     functions], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    errors="replace")
        check(translated.returncode == 0, f"link_read: translate-recursive exit {translated.returncode}, "
                                          f"{translated.stderr[-2000:]!r}")
        starts = {address for address, _ in targets
                  if os.path.exists(os.path.join(functions, f"func_{address:08X}.cpp"))}
        check(starts == set(called), f"link_read: functions start at {sorted(f'0x{a:08X}' for a in starts)}, "
                                     f"the local calls are {[f'0x{a:08X}' for a in called]}")
        check_runs_as_qemu("links that are read, and local calls", reads, expected)

    # Functions that read their return address and return through it are called, at every level.
    return_address = os.path.join(work, "link-return")
    expected = build_fixture_program("link_return", return_address)
    if expected is not None:
        check_committed("link_return", return_address)
        check_runs_as_qemu("functions that read their return address", return_address, expected)

    # Code that returns elsewhere than after its call runs as on the CPU, or stops before it goes wrong.
    check_nonlocal_returns(work)
    # Compiled code returns as called without a warning; code that returns elsewhere stops first.
    check_return_checks(work)

    # Switches whose cases the README's blocks add to the map run as under qemu-ppc.
    check_switch_cases(work)
    # GCC's cold part of a function, entered by jumps with the function's frame in use, runs as under qemu-ppc.
    check_cold_parts(work)

    # Position-independent code: no function starts after its links, its switch's jump is named once,
    # and with the switch's cases in the map it runs as under qemu-ppc.
    pic = os.path.join(work, "position-independent")
    expected = build_fixture_program("position_independent", pic)
    if expected is not None:
        check_committed("position_independent", pic)
        elf = os.path.join(pic, "guest.elf")
        function, jump, cases = pic_switch_cases(elf)
        check(len(cases) == 9, f"position-independent switch: objdump shows {len(cases)} cases, not 9: {cases}")
        fall_throughs = link_fall_throughs(elf)
        check(len(fall_throughs) == 7, f"position-independent: objdump shows the links {fall_throughs}, not 7")
        functions = os.path.join(work, "position-independent-functions")
        translate_naming_one_jump("position-independent", pic, functions, function, jump)
        started = [address for address in fall_throughs
                   if os.path.exists(os.path.join(functions, f"func_{address:08X}.cpp"))]
        check(not started and os.path.exists(os.path.join(functions, f"func_{function:08X}.cpp")),
              f"position-independent: functions start after links to the next instruction: "
              f"{[f'0x{address:08X}' for address in started]}")
        with open(os.path.join(pic, "guest.map"), "a", encoding="utf-8") as stream:
            stream.writelines(f"{case:08x} select_step_case_{index}\n" for index, case in enumerate(cases))
        check_runs_as_qemu("position-independent with its cases in the map", pic, expected)

    # lis r3,0x8000; lwz r3,0x3200(r3); mtctr r3; bctrl; b park ... park: b .   (0x80003300 is data)
    missing = write_project(os.path.join(work, "missing"), "missing",
                            [0x3C608000, 0x80633200, 0x7C6903A6, 0x4E800421, 0x48000010, NOP, NOP, NOP, 0x48000000],
                            [0x80003300], [(0x80003100, "start"), (0x80003120, "park")])
    result = run_guest(["--project", missing])
    check(result.returncode == 1 and "0x80003300" in result.stderr,
          f"jump without translation: exit {result.returncode}\n{result.stderr}")

    # li r3,7; stw r3,0x3204(r0)... returns from the entry: lis r4,0x8000; li r3,7; stw r3,0x3204(r4); blr
    # Its console is "ok\n!" at 0x80003200 with a capacity of 3 bytes, and the length word it stores is
    # 7: the text is cut to 3 bytes, with a warning. Its project folder is read-only too.
    returns = write_project(os.path.join(work, "returns"), "returns", [0x3C808000, 0x38600007, 0x90643204, 0x4E800020],
                            [0x6F6B0A21, 0], [(0x80003100, "start")])
    returns_tree = project_tree(os.path.dirname(returns))
    set_read_only(os.path.dirname(returns), True)
    result = run_guest(["--project", returns, "--dump-memory", "0x80003204", "4", "--console-buffer", "0x80003200",
                        "--console-length", "0x80003204", "--console-capacity", "3"])
    set_read_only(os.path.dirname(returns), False)
    check(result.returncode == 0 and result.stdout == "ok\n80003204: 00000007\n",
          f"returning program: exit {result.returncode}, {result.stdout!r}\n{result.stderr}")
    check("\nguest-program: warning: the console length word at 0x80003204 is 7, above the console capacity of 3 "
          "bytes; the console text is cut to 3 bytes\n" in result.stderr,
          f"returning program's console: no warning of its length\n{result.stderr}")
    check(project_tree(os.path.dirname(returns)) == returns_tree,
          f"run-guest changed the returning program's folder: {sorted(project_tree(os.path.dirname(returns)))}")
    # Both runs without --build-dir built in a temporary folder, removed afterwards.
    left = [name for name in os.listdir(work) if name.startswith("run-guest-")]
    check(not left, f"run-guest left its temporary folders: {left}")

    for arguments, code, text in [
        (["--dump-memory", "0x10", "4"], 2, "--project is required"),
        (["--project", parked, "--dump-memory", "80003200", "4"], 2, "expected an address in hex with 0x"),
        (["--project", parked, "--dump-memory", "0x80003200", "0"], 2, "expected an address in hex with 0x"),
        (["--project", parked, "--dump-memory", "0xFFFFFFFF", "2"], 2, "inside the 32-bit address space"),
        (["--project", parked, "--bogus"], 2, "unknown option '--bogus'"),
        (["--project", parked, "--console-buffer", "0x80003200", "--console-length", "0x80003204"], 2,
         "--console-buffer, --console-length and --console-capacity go together"),
        (["--project", parked, "--console-buffer", "0x80003200", "--console-length", "0x80003204",
          "--console-capacity", "0x1_0"], 2, "--console-capacity 0x1_0: expected a number"),
        (["--project", os.path.join(work, "absent.yml")], 1, "kavrel info --project"),
    ]:
        result = run_guest(arguments)
        check(result.returncode == code and text in result.stderr,
              f"run-guest {' '.join(arguments)}: exit {result.returncode}, {result.stderr!r}")

    # Build folders that would write into the project's own files, refused in one line before
    # anything is made (none of these rows builds): the default layout, and one whose runtime sources
    # are in native/. Its code is an invalid word, so a folder that is taken ends at the translation.
    layout = write_project(os.path.join(work, "layout"), "layout", [0], [0], [(0x80003100, "start")])
    with open(layout, "a", encoding="utf-8") as stream:
        stream.write("runtime:\n  native_registration_root: native\n")
    folder, park = os.path.dirname(layout), os.path.dirname(parked)
    os.makedirs(os.path.join(folder, "native"))
    with open(os.path.join(folder, "notes.txt"), "w", encoding="utf-8") as stream:
        stream.write("not a build folder\n")
    refusal = "; choose a build folder that neither is, holds nor lies inside the project's runtime sources, " \
              "outputs or inputs\n"
    for project, build_dir, code, message in [
        (parked, os.path.join(park, "runtime", "src", "x"), 2,
         f"lies inside {park}/runtime/src, the project's runtime.native_registration_root" + refusal),
        (layout, folder, 2, f"holds {folder}/native, the project's runtime.native_registration_root" + refusal),
        (layout, os.path.join(folder, "native", "x"), 2,
         f"lies inside {folder}/native, the project's runtime.native_registration_root" + refusal),
        (layout, os.path.join(folder, "generated"), 2,
         f"holds {folder}/generated/functions, the project's output.functions" + refusal),
        (layout, os.path.join(folder, "runtime", "src", "x"), 2,
         f"lies inside {folder}/runtime/src, the project's runtime sources emit-build-shards reads by default" +
         refusal),
        (layout, os.path.join(folder, "generated", "build_shards", "x"), 2,
         f"lies inside {folder}/generated/build_shards, the project's build graph folder emit-build-shards writes "
         "by default" + refusal),
        # A file of the porter's: no folder can be made there.
        (layout, os.path.join(folder, "notes.txt"), 2,
         "is a file, not a folder; choose a folder, or a path where nothing is yet\n"),
        # Control: a folder of the project apart from its files is taken.
        (layout, os.path.join(folder, "run"), 1, "run-guest: translation (kavrel translate-recursive) failed"),
    ]:
        tree = project_tree(os.path.dirname(project))
        result = run_guest(["--project", project, "--build-dir", build_dir])
        refused = code == 2
        if refused:
            message = f"run-guest: --build-dir {build_dir} {message}"
        check(result.returncode == code and (result.stderr == message if refused else message in result.stderr) and
              result.stdout == "" and (project_tree(os.path.dirname(project)) == tree) == refused,
              f"run-guest --build-dir {build_dir}: exit {result.returncode}, {result.stderr[-2000:]!r}; the project's "
              f"folder now holds {sorted(set(project_tree(os.path.dirname(project))) - set(tree))}")

    # Nor may the temporary folder lie in them.
    tree = project_tree(folder)
    native = os.path.join(folder, "native")
    result = run_guest(["--project", layout], env=dict(os.environ, TMPDIR=native))
    check(result.returncode == 1 and result.stderr == f"run-guest: the temporary directory {native} is {native}, the "
          "project's runtime.native_registration_root; set TMPDIR to another folder, or give --build-dir\n"
          and project_tree(folder) == tree, f"run-guest with TMPDIR={native}: exit {result.returncode}, "
          f"{result.stderr[-2000:]!r}")

    # Folders run-guest did not make, refused in one line before anything is made, every file in them
    # kept byte for byte: another port's folder (its runtime sources, its own run-guest.yml), a folder
    # holding one file of the porter's, a link to such a folder, a folder whose marker was edited, a
    # link to nothing.
    port = os.path.join(work, "another-port")
    shutil.rmtree(port, ignore_errors=True)
    for name, text in [("recomp.yml", "schema_version: 1\n"), ("run-guest.yml", "# the port's own notes\n"),
                       ("runtime/src/park.cpp", "// the port's park\n"),
                       ("runtime/src/project/keep.cpp", "// the port's project\n"), ("generated/functions/f.cpp", "")]:
        os.makedirs(os.path.dirname(os.path.join(port, name)), exist_ok=True)
        with open(os.path.join(port, name), "w", encoding="utf-8") as stream:
            stream.write(text)
    one_file, linked, edited, nowhere = (os.path.join(work, name)
                                         for name in ("one-file", "linked", "edited", "nowhere"))
    for folder_made in (one_file, edited):
        shutil.rmtree(folder_made, ignore_errors=True)
        os.makedirs(folder_made)
    with open(os.path.join(one_file, "notes.txt"), "w", encoding="utf-8") as stream:
        stream.write("not a build folder\n")
    marker = ""
    if os.path.exists(os.path.join(park_build, "run-guest-folder.txt")):
        with open(os.path.join(park_build, "run-guest-folder.txt"), encoding="utf-8") as stream:
            marker = stream.read()
    with open(os.path.join(edited, "run-guest-folder.txt"), "w", encoding="utf-8") as stream:
        stream.write(marker.replace("\ncmake\n", "\n../cmake\n"))
    with open(os.path.join(edited, "notes.txt"), "w", encoding="utf-8") as stream:
        stream.write("kept\n")
    for link, target in [(linked, port), (nowhere, os.path.join(work, "absent"))]:
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
    not_made = ("is neither empty nor a folder run-guest made (it holds no intact run-guest-folder.txt); choose a path "
                "where nothing is yet, an empty folder or a folder of an earlier run-guest\n")
    not_signed = ("holds a run-guest-folder.txt that run-guest did not write (its signature is not made with this "
                  f"user's key, {os.path.join(state, 'kavrel', 'run-guest.key')}): run-guest takes only a folder it "
                  "marked itself; choose a path where nothing is yet, or an empty folder\n")
    layout_tree = project_tree(folder)
    for build_dir, message in [
        (port, not_made), (one_file, not_made), (linked, not_made), (edited, not_signed),
        (nowhere, f"is a symbolic link to {os.path.join(work, 'absent')}, where nothing is; choose a folder, or a "
                  "path where nothing is yet\n"),
    ]:
        tree = project_tree(build_dir)
        result = run_guest(["--project", layout, "--build-dir", build_dir])
        check(result.returncode == 2 and result.stderr == f"run-guest: --build-dir {build_dir} {message}" and
              result.stdout == "" and project_tree(build_dir) == tree and project_tree(folder) == layout_tree and
              not os.path.lexists(os.path.join(work, "absent")),
              f"run-guest --build-dir {build_dir}: exit {result.returncode}, {result.stderr[-2000:]!r}; it now holds "
              f"{sorted(set(project_tree(build_dir).items()) ^ set(tree.items()))[:10]}")

    # Links and folders in the way of run-guest's own files, markers that are not a folder's own, and
    # two runs at once.
    check_links_and_markers(work)

    # Keys and build folders that are not the user's alone, a key inside the build folder, a moved
    # folder; a second run after run-guest was killed during its build.
    check_private_folders(work)
    check_lock_outlives_kill(work)

    # A signal as run-guest starts: while it loads its modules or reads its options, before any
    # handler of its own was installed until now, and as it begins its work (a control: the handlers
    # were installed by then): the same one line and exit code as later, and nothing left behind.
    for point in ("subprocess", "parse_arguments", "kavrel_build"):
        for name, number in [("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM)]:
            temporary = os.path.join(work, "signals", f"start-{point}-{name}")
            shutil.rmtree(temporary, ignore_errors=True)
            os.makedirs(temporary)
            result = subprocess.run([sys.executable, "-c", SIGNAL_AT_START, str(int(number)), point, RUN_GUEST,
                                     "--project", returns], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    errors="replace", timeout=limit(300), start_new_session=True,
                                    env=dict(os.environ, TMPDIR=temporary))
            check(result.returncode == 128 + number and result.stderr == f"run-guest: stopped by {name}\n" and
                  result.stdout == "" and os.listdir(temporary) == [],
                  f"run-guest sent {name} as {point} begins: exit {result.returncode}; {temporary} holds "
                  f"{os.listdir(temporary)}\n{result.stderr[-2000:]}")

    # A signal during the build: every process of the run ends, the temporary folder goes (with the
    # compilers' own temporaries in TMPDIR), one line says so, and the exit code is the shell's.
    for name, number, to_group, kept in [("SIGTERM", signal.SIGTERM, False, False),
                                         ("SIGINT", signal.SIGINT, True, False),
                                         ("SIGHUP", signal.SIGHUP, False, False),
                                         ("SIGTERM", signal.SIGTERM, False, True)]:
        temporary = os.path.join(work, "signals", f"{name}{'-kept' if kept else ''}")
        shutil.rmtree(temporary, ignore_errors=True)
        os.makedirs(temporary)
        build_dir = os.path.join(temporary, "kept")
        stopped = stop_during_build(["--project", returns] + (["--build-dir", build_dir] if kept else []), number,
                                    to_group, temporary)
        check(stopped is not None, f"run-guest {name}: its build never got under way")
        if stopped is None:
            continue
        code, stderr = stopped
        last = stderr.rstrip("\n").rsplit("\n", 1)[-1]
        line = (rf"run-guest: stopped by {name}; the build folder {re.escape(build_dir)} is kept" if kept else
                rf"run-guest: stopped by {name}; removed its temporary folder {re.escape(temporary)}/run-guest-\w+")
        check(code == 128 + number and re.fullmatch(line, last) and "Traceback" not in stderr and
              os.listdir(temporary) == (["kept"] if kept else []) and not processes_naming(temporary),
              f"run-guest {name}{' with --build-dir' if kept else ''}: exit {code}; {temporary} holds "
              f"{os.listdir(temporary)}; processes {processes_naming(temporary)}\n{stderr[-2000:]}")

    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
