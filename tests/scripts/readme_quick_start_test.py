#!/usr/bin/env python3
"""The README's porting walk-through, run as a user runs it (ctest ReadmeQuickStart, label oracle).

  readme_quick_start_test.py KAVREL_BUILD_DIR WORK_DIR

The README marks two shell blocks of its quick start with HTML comments: "quick-start: facts" (the
values that belong to the ported program: the kavrel clone, the small-data bases, the console
buffer) and "quick-start: commands" (everything else: the manifest, each kavrel command, the build
against the test runtime and the run). The test builds a program that is not the example project
(tests/fixtures/park_inside) into WORK_DIR/port as game.dol and game.map, writes that program's own
facts in the variables the README's facts block sets, runs the commands block unchanged with
KAVREL_BUILD_DIR on PATH, and requires the run to print what qemu-ppc printed for the same program
and the build to print no compiler warning; then it runs the README's run-guest line that does the
same in one command, which must print the same.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
BLOCK = re.compile(r"^<!-- quick-start: (facts|commands) -->\n```sh\n(.*?)^```$", re.M | re.S)
RUN_GUEST = re.compile(r"`(\$KAVREL_ROOT/scripts/run-guest [^`]*)`\s+does steps 3-5 at once")
FACT = re.compile(r"([A-Z][A-Z0-9_]*)=")


def readme_blocks():
    """The facts block, the commands block and the run-guest command line that does steps 3-5."""
    with open(README, encoding="utf-8") as stream:
        text = stream.read()
    blocks = {}
    for kind, body in BLOCK.findall(text):
        if kind in blocks:
            raise SystemExit(f"{README}: two blocks marked quick-start: {kind}")
        blocks[kind] = body
    for kind in ("facts", "commands"):
        if kind not in blocks:
            raise SystemExit(f"{README}: no sh block after <!-- quick-start: {kind} -->")
    run_guest = RUN_GUEST.findall(text)
    if len(run_guest) != 1:
        raise SystemExit(f"{README}: expected one `$KAVREL_ROOT/scripts/run-guest ...` that does steps 3-5 at once")
    return blocks["facts"], blocks["commands"], run_guest[0]


def symbols(path):
    """name -> (address, size) from the fixture's symbol list."""
    table = {}
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            parts = line.split()
            if len(parts) == 4 and not line.startswith("#"):
                table[parts[3]] = (int(parts[0], 16), int(parts[1]))
    return table


def main(argv):
    if len(argv) != 2:
        print("usage: readme_quick_start_test.py KAVREL_BUILD_DIR WORK_DIR", file=sys.stderr)
        return 2
    build_dir, work = (os.path.abspath(a) for a in argv)
    facts_text, commands, run_guest = readme_blocks()

    shutil.rmtree(work, ignore_errors=True)
    program = os.path.join(work, "program")
    built = subprocess.run(["bash", os.path.join(ROOT, "tests", "fixtures", "park_inside", "build.sh"), program],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if built.returncode != 0:
        print(f"FAIL: building the program (tests/fixtures/park_inside/build.sh):\n{built.stdout}")
        return 1
    with open(os.path.join(program, "expected.txt"), encoding="utf-8") as stream:
        expected = stream.read()
    if not expected:
        print("FAIL: qemu-ppc printed nothing for the program")
        return 1

    syms = symbols(os.path.join(program, "guest.syms"))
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

    port = os.path.join(work, "port")
    os.makedirs(port)
    shutil.copy(os.path.join(program, "guest.dol"), os.path.join(port, "game.dol"))
    shutil.copy(os.path.join(program, "guest.map"), os.path.join(port, "game.map"))
    assignments = "set -euo pipefail\n" + "".join(f"{name}={shlex.quote(value)}\n" for name, value in facts.items())
    script = assignments + commands

    env = dict(os.environ)
    env["PATH"] = build_dir + os.pathsep + env.get("PATH", "")
    # The compiler cache, as run-guest uses it: units that include the precompiled runtime header
    # are cached only with this sloppiness.
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CCACHE_BASEDIR", ROOT)
        env.setdefault("CCACHE_NOHASHDIR", "true")
        env.setdefault("CCACHE_SLOPPINESS", "pch_defines,time_macros,include_file_mtime,include_file_ctime")
    jobs = os.environ.get("KAVREL_JOBS", "")
    if re.fullmatch(r"[1-9][0-9]*", jobs):
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = jobs
    result = subprocess.run(["bash", "-c", script], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", timeout=800)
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
    result = subprocess.run(["bash", "-c", assignments + run_guest], cwd=port, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", timeout=800)
    if result.returncode != 0 or result.stdout != expected:
        print(f"FAIL: the README's `{run_guest}` exited {result.returncode} and printed {result.stdout!r}; qemu-ppc "
              f"printed {expected!r}\n---- standard error ----\n{result.stderr[-6000:]}")
        return 1
    if os.listdir(temporary):
        print(f"FAIL: run-guest left {os.listdir(temporary)} in its temporary folder")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
