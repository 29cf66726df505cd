#!/usr/bin/env python3
"""The csmith differential: random C programs compiled for the guest, translated, built, run, and
compared with the QEMU run of the same program built for Linux.

  run-differential.py --seeds FILE [--per-core K] [--work DIR]
      every "SEED int|float -O0|-O2|-Os [shards] [KEY=N...]" line of FILE (the fixed list: seeds.txt),
      or the first K per job ($KAVREL_JOBS) with --per-core or $KAVREL_CSMITH_PER_CORE (CI sets it,
      so that a machine with few cores runs fewer programs); exit 1 when any program's output
      differs or a step fails. KEY is a walk budget of the manifest's translation section
      (max_function_instructions, max_function_bytes) that the program needs: its translation with
      the default budgets must then fail with the message that names the keys, and with the given
      ones translate and run.
  run-differential.py --fresh N [--first-seed S] [--keep DIR] [--work DIR] [--shards]
      N fresh seeds from S (default: from the clock), each in a random variant and level; every
      failing program is kept in DIR (default: csmith-failures/) with a file "repro" holding a
      one-line reproduction. A seed that runs longer than 10 s under QEMU is skipped.

Every program runs twice: as built, and with every case of every table its bctrs jump through
(objdump's, which takes in the jumps translate-recursive names and printf's own) added to its function
map by the README's switch blocks, run as written in a copy of it (WORK/programs/NAME-cases), so
that the cases are functions entered by jumps. Every program is built in WORK/programs and translated
by scripts/run-guest's own steps into WORK/guest-build/NAME (NAME-cases); all programs build in one CMake tree (WORK/guest-build/cmake), so the test
runtime and the precompiled runtime header are compiled once and the compiler runs in parallel over
every program's units. A program's generated units are built as one (run-guest's unity_source)
unless its line says "shards" (or --shards is given): then each shard is a unit, as the build graph
says. $KAVREL_JOBS sets the parallelism of every step (default: every processor). kavrel comes from
$KAVREL_BUILD_DIR as scripts/run-guest describes.
"""

import argparse
import concurrent.futures
import importlib.machinery
import importlib.util
import os
import random
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD_PROGRAM = os.path.join(HERE, "build-program.sh")
RUN_GUEST = os.path.join(ROOT, "scripts", "run-guest")
KINDS = ("int", "float")
LEVELS = ("-O0", "-O2", "-Os")
BUDGET_KEYS = ("max_function_instructions", "max_function_bytes")
BUDGET_ADVICE = "Raise translation.max_function_instructions / max_function_bytes in the manifest"
# A csmith program computes for well under a second; a translated one that runs this long hangs.
RUN_TIMEOUT = 120


def load_run_guest():
    loader = importlib.machinery.SourceFileLoader("run_guest", RUN_GUEST)
    spec = importlib.util.spec_from_loader("run_guest", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    module.QUIET = True
    return module


run_guest = load_run_guest()
sys.path.insert(0, os.path.join(ROOT, "tests", "scripts"))
from run_guest_oracle_test import each_bctr, readme_switch_cases  # noqa: E402 (after its folder is on the path)


class Case:
    def __init__(self, seed, kind, level, shards, budgets=()):
        self.seed, self.kind, self.level, self.shards = seed, kind, level, shards
        # (key, value) pairs of the manifest's translation section.
        self.budgets = tuple(budgets)
        self.name = f"{seed}{level}-{kind}"
        self.outcome, self.detail, self.program = None, "", None
        # The program with every case of its tables in the function map, translated.
        self.cases_program = None

    def describe(self):
        return (f"seed {self.seed} {self.kind} {self.level}" + (" (shards)" if self.shards else "") +
                "".join(f" {key}={value}" for key, value in self.budgets))

    def finish(self, outcome, detail):
        self.outcome, self.detail = outcome, detail


def read_seeds(path):
    cases = []
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, start=1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            extra = fields[3:]
            shards = extra[:1] == ["shards"]
            budgets = [tuple(word.split("=", 1)) for word in extra[1 if shards else 0:]]
            if len(fields) < 3 or not fields[0].isdigit() or fields[1] not in KINDS or fields[2] not in LEVELS or \
                    any(len(pair) != 2 or pair[0] not in BUDGET_KEYS or not pair[1].isdigit() for pair in budgets):
                raise SystemExit(f"{path}:{number}: expected 'SEED int|float -O0|-O2|-Os [shards] [KEY=N...]', "
                                 f"got '{line.strip()}'")
            cases.append(Case(int(fields[0]), fields[1], fields[2], shards, budgets))
    names = [case.name for case in cases]
    for name in names:
        if names.count(name) > 1:
            raise SystemExit(f"{path}: program {name} is listed twice")
    return cases


def budget_lines(case):
    return "".join(f"  {key}: {value}\n" for key, value in case.budgets)


def reproduction(case):
    folder = f"/tmp/csmith-{case.name}"
    budgets = "".join(f"\\n  {key}: {value}" for key, value in case.budgets)
    edit = f"sed -i 's/^translation:$/translation:{budgets}/' {folder}/recomp.yml && " if budgets else ""
    return (f"tests/csmith/build-program.sh {case.seed} {case.kind} {case.level} {folder} && {edit}"
            f"scripts/run-guest --project {folder}/recomp.yml | diff {folder}/expected.txt -")


def check_default_budgets(case, project, directory, kavrel, env):
    """The program's translation with the manifest's default budgets fails on the function the line's
    budgets are for, with the message that says how to raise them; an empty string when it does."""
    command = [kavrel, "translate-recursive", f"0x{run_guest.first_entry_point(project):08X}", "--project", project,
               "--outdir", os.path.join(directory, "default-budgets"), "--threads", run_guest.jobs()]
    ran = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                         env=env)
    if ran.returncode != 0 and f"). {BUDGET_ADVICE} before trusting the generated control flow." in ran.stdout:
        return ""
    return (f"with the default budgets the translation should stop with '{BUDGET_ADVICE}' (exit "
            f"{ran.returncode}):\n{ran.stdout[-2000:]}")


def with_budgets(case, project):
    """Adds the line's budgets to the manifest's translation section."""
    with open(project, encoding="utf-8") as stream:
        text = stream.read()
    if "\ntranslation:\n" not in text:
        raise run_guest.Failure(f"{project}: no translation section to add the walk budgets to")
    with open(project, "w", encoding="utf-8") as stream:
        stream.write(text.replace("\ntranslation:\n", "\ntranslation:\n" + budget_lines(case), 1))


def child_environment():
    env = run_guest.environment()
    # The fixture scripts run python3 from PATH; this interpreter starts it directly (a version
    # manager's shim can cost seconds per start).
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def prepare(case, work, kavrel, env):
    """Builds the csmith program (with its QEMU run) and translates it; sets case.program, or
    finishes the case."""
    program = os.path.join(work, "programs", case.name)
    shutil.rmtree(program, ignore_errors=True)
    built = subprocess.run(["bash", BUILD_PROGRAM, str(case.seed), case.kind, case.level, program],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", env=env)
    if built.returncode == 3:
        return case.finish("skip", built.stdout.strip())
    if built.returncode != 0:
        return case.finish("fail", "building the program failed:\n" + built.stdout[-2000:])
    directory = os.path.join(work, "guest-build", case.name)
    # A clean translation each time; ccache serves the units of an unchanged program.
    for stale in ("generated", "runtime", "unity", "default-budgets"):
        shutil.rmtree(os.path.join(directory, stale), ignore_errors=True)
    project = os.path.join(program, "recomp.yml")
    try:
        os.makedirs(directory, exist_ok=True)
        if case.budgets:
            problem = check_default_budgets(case, project, directory, kavrel, env)
            if problem:
                return case.finish("fail", problem)
            with_budgets(case, project)
        TRANSLATION_WARNINGS.lines = []
        try:
            case.program = run_guest.translate(kavrel, project, directory)
        finally:
            warned, TRANSLATION_WARNINGS.lines = TRANSLATION_WARNINGS.lines, None
        if warned:
            return case.finish("fail", "compiled C translated with a warning: " + " / ".join(warned))
        # The same program with its tables' cases in the map.
        variant = f"{program}-cases"
        shutil.rmtree(variant, ignore_errors=True)
        shutil.copytree(program, variant)
        _, problem = readme_switch_cases(variant, each_bctr(os.path.join(variant, "guest.elf")))
        if problem:
            return case.finish("fail", f"adding the cases of its tables to the map: {problem}")
        directory = f"{directory}-cases"
        for stale in ("generated", "runtime", "unity"):
            shutil.rmtree(os.path.join(directory, stale), ignore_errors=True)
        os.makedirs(directory, exist_ok=True)
        TRANSLATION_WARNINGS.lines = []
        try:
            case.cases_program = run_guest.translate(kavrel, os.path.join(variant, "recomp.yml"), directory)
        finally:
            warned, TRANSLATION_WARNINGS.lines = TRANSLATION_WARNINGS.lines, None
        # The jumps whose cases are all in the map stay named (a case that splits a function off takes
        # its jump with it, away from the instructions that load the table); nothing else is warned of.
        warned = [line for line in warned if " indirect jump(s) through CTR with targets the walk could not " not in line]
        if warned:
            case.finish("fail", "compiled C with its tables' cases in the map translated with a warning: " +
                        " / ".join(warned))
    except (run_guest.Failure, OSError) as failure:
        case.finish("fail", f"translating failed: {failure}")


# The warnings of the translation running on this thread (run-guest's steps are quiet here): compiled
# C translates with none.
TRANSLATION_WARNINGS = threading.local()


def collecting_warnings(run):
    def collecting(command, what, cwd=None, env=None, renamed=None):
        output = run(command, what, cwd=cwd, env=env, renamed=renamed)
        lines = getattr(TRANSLATION_WARNINGS, "lines", None)
        if lines is not None:
            lines += [line for line in output.splitlines() if line.startswith("[kavrel] Warning: ")]
        return output
    return collecting


run_guest.run = collecting_warnings(run_guest.run)


def failed_build_lines(output, directory):
    """The parts of a keep-going build's output about the units of one program."""
    blocks = output.split("\nFAILED: ")
    return "\n".join("FAILED: " + block for block in blocks[1:] if directory in block)[-3000:]


def build_all(cases, work, kavrel_build, env):
    ready = [case for case in cases if case.outcome is None]
    if not ready:
        return
    programs = [(f"guest-{case.name}{suffix}", program, not case.shards) for case in ready
                for suffix, program in (("", case.program), ("-cases", case.cases_program))]
    try:
        output = run_guest.build_programs(kavrel_build, os.path.join(work, "guest-build", "cmake"), programs, env,
                                          keep_going=True)
    except (run_guest.Failure, OSError) as failure:
        for case in ready:
            case.finish("fail", f"building failed: {failure}")
        return
    for case in ready:
        for what, program in (("", case.program), (" with its tables' cases in the map", case.cases_program)):
            if case.outcome is None and not os.path.exists(os.path.join(program["directory"], "guest-program")):
                case.finish("fail", f"building the translated program{what} failed:\n" +
                            (failed_build_lines(output, program["directory"]) or output[-3000:]))


def run_case(case, work):
    with open(os.path.join(work, "programs", case.name, "expected.txt"), encoding="utf-8", errors="replace") as stream:
        expected = stream.read()
    for what, program in (("", case.program), (" with its tables' cases in the map", case.cases_program)):
        executable = os.path.join(program["directory"], "guest-program")
        try:
            ran = subprocess.run([executable], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 errors="replace", timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            return case.finish("fail", f"the translated program{what} did not finish within {RUN_TIMEOUT} s")
        if ran.returncode != 0:
            return case.finish("fail", f"the translated program{what} failed (exit {ran.returncode}):\n"
                                       f"{ran.stderr[-3000:]}")
        if ran.stdout != expected:
            return case.finish("fail", f"output differs{what}: translated {ran.stdout.strip()!r}, QEMU "
                                       f"{expected.strip()!r}")
    case.finish("pass", expected.strip())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--seeds", help="file of 'SEED int|float -O0|-O2|-Os [shards]' lines")
    mode.add_argument("--fresh", type=int, help="number of fresh seeds to run")
    parser.add_argument("--first-seed", type=int, default=None)
    parser.add_argument("--keep", default="csmith-failures")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "csmith"))
    parser.add_argument("--shards", action="store_true", help="build fresh programs shard by shard")
    parser.add_argument("--per-core", type=int, default=None,
                        help="with --seeds: only the first K programs per job (default $KAVREL_CSMITH_PER_CORE, "
                             "or every program)")
    options = parser.parse_args(argv)
    per_core = options.per_core
    if per_core is None and os.environ.get("KAVREL_CSMITH_PER_CORE"):
        value = os.environ["KAVREL_CSMITH_PER_CORE"]
        if not value.isdigit():
            parser.error(f"KAVREL_CSMITH_PER_CORE={value}: expected a number of programs")
        per_core = int(value)
    if per_core is not None and per_core < 1:
        parser.error(f"--per-core {per_core}: expected at least one program per job")
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)

    workers = int(run_guest.jobs())
    if options.seeds:
        cases = read_seeds(options.seeds)
        if per_core is not None and per_core * workers < len(cases):
            print(f"[csmith] the first {per_core * workers} of {len(cases)} programs ({per_core} for each of "
                  f"{workers} jobs)", flush=True)
            cases = cases[:per_core * workers]
    else:
        first = options.first_seed if options.first_seed is not None else int(time.time()) % 1000000000
        chooser = random.Random(first)
        cases = [Case(first + i, chooser.choice(KINDS), chooser.choice(LEVELS), options.shards)
                 for i in range(max(options.fresh, 0))]

    env = child_environment()
    start = time.time()
    try:
        kavrel_build = run_guest.kavrel_build(env)
    except run_guest.Failure as failure:
        print(f"[csmith] {failure}", flush=True)
        return 1
    kavrel = os.path.join(kavrel_build, "kavrel")
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(lambda case: prepare(case, work, kavrel, env), cases))
    prepared = time.time()
    build_all(cases, work, kavrel_build, env)
    built = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(lambda case: run_case(case, work), [case for case in cases if case.outcome is None]))
    print(f"[csmith] {len(cases)} programs, {workers} jobs: csmith, guest builds, QEMU runs and translations "
          f"{prepared - start:.0f}s, host build {built - prepared:.0f}s, runs {time.time() - built:.0f}s", flush=True)

    counts = {"pass": 0, "skip": 0, "fail": 0}
    for case in cases:
        counts[case.outcome] += 1
        print(f"[csmith] {case.outcome.upper():4} {case.describe()}: "
              f"{case.detail.splitlines()[0] if case.detail else ''}", flush=True)
        if case.outcome == "fail":
            print(case.detail, flush=True)
            print(f"[csmith]      reproduce: {reproduction(case)}", flush=True)
            if options.fresh is not None:
                kept = os.path.join(os.path.abspath(options.keep), case.name)
                shutil.rmtree(kept, ignore_errors=True)
                shutil.copytree(os.path.join(work, "programs", case.name), kept)
                with open(os.path.join(kept, "repro"), "w", encoding="utf-8") as stream:
                    stream.write(reproduction(case) + "\n")
                with open(os.path.join(kept, "failure.txt"), "w", encoding="utf-8") as stream:
                    stream.write(case.detail + "\n")
    print(f"[csmith] {counts['pass']} passed, {counts['fail']} failed, {counts['skip']} skipped "
          f"in {time.time() - start:.0f}s", flush=True)
    if options.seeds and counts["skip"]:
        print("[csmith] a fixed seed was skipped: replace it in the seed list", flush=True)
        return 1
    return 0 if counts["fail"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
