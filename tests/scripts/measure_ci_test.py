#!/usr/bin/env python3
"""scripts/measure-ci ends with the exit status of .ci/run (ctest MeasureCiStatus, label scripts).

  measure_ci_test.py

measure-ci clones the repository its script lies in, so each row makes a small repository of its
own holding a copy of the script and a stand-in .ci/run, which writes a ctest cost file of many
tests (the table of the slowest twelve is then cut from a list far longer than a pipe holds) and
exits with the row's status. measure-ci must print the twelve slowest and exit with that status.

measure-ci and git run in an environment of their own, with only what they need: the variables of
the shell that runs the test (measure-ci's KEEP, a hook's GIT_DIR) change nothing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS = 20000
CI_RUN = """#!/usr/bin/env bash
mkdir -p build/Testing/Temporary
awk -v count={tests} 'BEGIN {{ for (i = 0; i < count; i++) printf "Test%05d 1 %d.5\\n", i, i; print "---" }}' \\
  > build/Testing/Temporary/CTestCostData.txt
echo "[ci] stand-in phase"
exit {status}
"""


def environment(home, **variables):
    """A clean environment: the caller's PATH to find the tools, a home of the test's own (no user
    configuration of git), the C locale, and VARIABLES."""
    return dict(PATH=os.environ.get("PATH", os.defpath), HOME=home, LC_ALL="C", **variables)


def git(folder, home, *arguments):
    subprocess.run(["git", "-C", folder, "-c", "user.name=measure-ci test", "-c", "user.email=test@localhost",
                    *arguments], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=environment(home))


def main():
    failures = 0
    core = str(min(os.sched_getaffinity(0)))
    for status in (0, 3):
        with tempfile.TemporaryDirectory(prefix="measure-ci-test-") as work:
            repo = os.path.join(work, "repo")
            os.makedirs(os.path.join(repo, "scripts"))
            os.makedirs(os.path.join(repo, ".ci"))
            shutil.copy(os.path.join(ROOT, "scripts", "measure-ci"), os.path.join(repo, "scripts", "measure-ci"))
            with open(os.path.join(repo, ".ci", "run"), "w", encoding="utf-8") as stream:
                stream.write(CI_RUN.format(tests=TESTS, status=status))
            home = os.path.join(work, "home")
            os.makedirs(home)
            git(repo, home, "init", "-q")
            git(repo, home, "add", "-A")
            git(repo, home, "commit", "-q", "-m", "stand-in")
            result = subprocess.run(["bash", os.path.join(repo, "scripts", "measure-ci")], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120,
                                    env=environment(home, CORES=core, LOG=os.path.join(work, "ci.log")))
            slowest = result.stdout.split("Slowest tests (build):\n", 1)[-1].splitlines()[:12]
            expected = [f"  {TESTS - 1 - i + 0.5:8.1f} s  Test{TESTS - 1 - i:05d}" for i in range(12)]
            if result.returncode != status or slowest != expected or "[ci] stand-in phase" not in result.stdout:
                failures += 1
                print(f"FAIL: measure-ci after .ci/run exited {status}: exit {result.returncode}, printed\n"
                      f"{result.stdout[-3000:]}")
    print("ok" if not failures else f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
