#!/usr/bin/env python3
"""Runs scripts/check-layers on small trees: clean, an upward include, a cycle, a folder with no
rank, the program translator's place between the output writers and the command line, and includes
it must ignore (comments, system and test headers)."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as handle:
                handle.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run({
            "core/Text.h": "#pragma once\n",
            "core/ir/IrValue.h": '#include "core/Text.h"\n',
            "core/analysis/abi/A.h": '#include "core/analysis/ssa/S.h"\n#include "core/ir/IrValue.h"\n',
            "core/analysis/ssa/S.h": '#include <vector>\n#include "support/Helper.h"\n',
            "cli/main.cpp": '#include "core/analysis/abi/A.h"\n',
        })
        self.assertEqual(code, 0, out)

    def test_upward_include_fails_naming_file_line_and_layers(self):
        code, out = run({
            "core/ir/IrValue.h": "#pragma once\n\n#include \"core/analysis/ssa/S.h\"\n",
            "core/analysis/ssa/S.h": "#pragma once\n",
        })
        self.assertEqual(code, 1, out)
        self.assertIn("core/ir/IrValue.h:3: includes core/analysis/ssa/S.h, a higher layer", out)

    def test_upward_include_between_analysis_folders_fails(self):
        code, out = run({
            "core/analysis/ssa/S.h": '#include "core/analysis/abi/A.h"\n',
            "core/analysis/abi/A.h": "#pragma once\n",
        })
        self.assertEqual(code, 1, out)

    def test_program_translator_sits_between_output_and_the_command_line(self):
        code, out = run({
            "core/output/W.h": "#pragma once\n",
            "core/program/P.h": '#include "core/output/W.h"\n',
            "cli/main.cpp": '#include "core/program/P.h"\n',
        })
        self.assertEqual(code, 0, out)
        code, out = run({
            "core/output/W.h": '#include "core/program/P.h"\n',
            "core/program/P.h": "#pragma once\n",
        })
        self.assertEqual(code, 1, out)
        self.assertIn("core/output/W.h:1: includes core/program/P.h, a higher layer ('core/program' is above "
                      "'core/output')", out)

    def test_cycle_inside_one_folder_fails(self):
        code, out = run({
            "core/ir/A.h": '#include "core/ir/B.h"\n',
            "core/ir/B.h": '#include "core/ir/C.h"\n',
            "core/ir/C.h": '#include "core/ir/A.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("include cycle: core/ir/A.h -> core/ir/B.h -> core/ir/C.h -> core/ir/A.h", out)

    def test_folder_without_a_rank_fails(self):
        code, out = run({"core/newthing/X.h": "#pragma once\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("folder 'core/newthing' has no place in the layer list", out)

    def test_commented_out_include_is_ignored(self):
        code, out = run({
            "core/ir/A.h": '// #include "core/driver/D.h"\n/*\n#include "core/driver/D.h"\n*/\n',
            "core/driver/D.h": "#pragma once\n",
        })
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
