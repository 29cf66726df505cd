#!/usr/bin/env python3
"""The csmith differential: random C programs compiled for the guest, translated, built, run, and
compared with the QEMU run of the same program built for Linux.

  run-differential.py --seeds FILE [--work DIR]
      every "SEED int|float -O0|-O2|-Os" line of FILE (the fixed list CI runs: seeds.txt);
      exit 1 when any program's output differs or a step fails.
  run-differential.py --fresh N [--first-seed S] [--keep DIR] [--work DIR]
      N fresh seeds from S (default: from the clock), each in a random variant and level; every
      failing program is kept in DIR (default: csmith-failures/) with a file "repro" holding a
      one-line reproduction. A seed that runs longer than 10 s under QEMU is skipped.

Every program is built in WORK/programs and run through scripts/run-guest with one shared build
folder (WORK/guest-build), so the test runtime is compiled once and ccache serves unchanged shards.
kavrel comes from $KAVREL_BUILD_DIR as scripts/run-guest describes.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD_PROGRAM = os.path.join(HERE, "build-program.sh")
RUN_GUEST = os.path.join(ROOT, "scripts", "run-guest")
KINDS = ("int", "float")
LEVELS = ("-O0", "-O2", "-Os")


def read_seeds(path):
    cases = []
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, start=1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) != 3 or not fields[0].isdigit() or fields[1] not in KINDS or fields[2] not in LEVELS:
                raise SystemExit(f"{path}:{number}: expected 'SEED int|float -O0|-O2|-Os', got '{line.strip()}'")
            cases.append((int(fields[0]), fields[1], fields[2]))
    return cases


def reproduction(seed, kind, level):
    folder = f"/tmp/csmith-{seed}{level}-{kind}"
    return (f"tests/csmith/build-program.sh {seed} {kind} {level} {folder} && "
            f"scripts/run-guest --project {folder}/recomp.yml | diff {folder}/expected.txt -")


def run_case(seed, kind, level, work):
    """('pass' | 'skip' | 'fail', detail)."""
    name = f"{seed}{level}-{kind}"
    program = os.path.join(work, "programs", name)
    shutil.rmtree(program, ignore_errors=True)
    built = subprocess.run(["bash", BUILD_PROGRAM, str(seed), kind, level, program], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace")
    if built.returncode == 3:
        return "skip", built.stdout.strip()
    if built.returncode != 0:
        return "fail", "building the program failed:\n" + built.stdout[-2000:]
    guest_build = os.path.join(work, "guest-build")
    # Each program gets its own translation and build graph; the CMake tree and its runtime
    # objects are shared.
    shutil.rmtree(os.path.join(guest_build, "generated"), ignore_errors=True)
    shutil.rmtree(os.path.join(guest_build, "runtime"), ignore_errors=True)
    try:
        ran = subprocess.run([sys.executable, RUN_GUEST, "--project", os.path.join(program, "recomp.yml"),
                              "--build-dir", guest_build], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, errors="replace", timeout=900)
    except subprocess.TimeoutExpired:
        return "fail", "the translated program did not finish within 900 s (translation, build and run)"
    with open(os.path.join(program, "expected.txt"), encoding="utf-8", errors="replace") as stream:
        expected = stream.read()
    if ran.returncode != 0:
        return "fail", f"run-guest failed (exit {ran.returncode}):\n{ran.stderr[-3000:]}"
    if ran.stdout != expected:
        return "fail", f"output differs: translated {ran.stdout.strip()!r}, QEMU {expected.strip()!r}"
    return "pass", expected.strip()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--seeds", help="file of 'SEED int|float -O0|-O2|-Os' lines")
    mode.add_argument("--fresh", type=int, help="number of fresh seeds to run")
    parser.add_argument("--first-seed", type=int, default=None)
    parser.add_argument("--keep", default="csmith-failures")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "csmith"))
    options = parser.parse_args(argv)
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)

    if options.seeds:
        cases = read_seeds(options.seeds)
    else:
        first = options.first_seed if options.first_seed is not None else int(time.time()) % 1000000000
        chooser = random.Random(first)
        cases = [(first + i, chooser.choice(KINDS), chooser.choice(LEVELS)) for i in range(max(options.fresh, 0))]

    counts = {"pass": 0, "skip": 0, "fail": 0}
    start = time.time()
    for seed, kind, level in cases:
        began = time.time()
        outcome, detail = run_case(seed, kind, level, work)
        counts[outcome] += 1
        print(f"[csmith] {outcome.upper():4} seed {seed} {kind} {level} ({time.time() - began:.0f}s): "
              f"{detail.splitlines()[0] if detail else ''}", flush=True)
        if outcome == "fail":
            print(detail, flush=True)
            print(f"[csmith]      reproduce: {reproduction(seed, kind, level)}", flush=True)
            if options.fresh is not None:
                kept = os.path.join(os.path.abspath(options.keep), f"{seed}{level}-{kind}")
                shutil.rmtree(kept, ignore_errors=True)
                shutil.copytree(os.path.join(work, "programs", f"{seed}{level}-{kind}"), kept)
                with open(os.path.join(kept, "repro"), "w", encoding="utf-8") as stream:
                    stream.write(reproduction(seed, kind, level) + "\n")
                with open(os.path.join(kept, "failure.txt"), "w", encoding="utf-8") as stream:
                    stream.write(detail + "\n")
    print(f"[csmith] {counts['pass']} passed, {counts['fail']} failed, {counts['skip']} skipped "
          f"in {time.time() - start:.0f}s", flush=True)
    if options.seeds and counts["skip"]:
        print("[csmith] a fixed seed was skipped: replace it in the seed list", flush=True)
        return 1
    return 0 if counts["fail"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
