#!/usr/bin/python3
"""check_layout.py on small trees: each crossing kind is found, a clean tree passes."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layout.py")

# A clean tree: the store's header, the shared layer, two programs each with a header of
# the same name, and a CMake file that names a path of its own part.
CLEAN = {
    "platform/q7/include/q7lib.h": "",
    "platform/q7/src/store.cpp": '#include "q7lib.h"\n',
    "platform/cli/include/kivcli/manual.h": "",
    "platform/q7/src/q7ctl.cpp": '#include "kivcli/manual.h"\n#include "q7lib.h"\n',
    "tools/lib/include/kivtools/report.h": '#include "q7lib.h"\n',
    "tools/lib/report.cpp": '#include "kivtools/report.h"\n',
    "tools/kivctl/kivctl.h": '#include "kivtools/report.h"\n',
    "tools/kivctl/devices.h": "",
    "tools/kivctl/main.cpp": '#include "kivctl.h"\n#include "devices.h"\n#include "kivcli/manual.h"\n',
    "tools/kivweb/devices.h": "",
    "tools/kivweb/server.cpp": '#include "devices.h"\n#include "kivtools/report.h"\n',
    "tools/kivweb/CMakeLists.txt": "add_executable(kivweb server.cpp ${PROJECT_SOURCE_DIR}/tools/kivweb/www)\n",
}
CLEAN_GRAPH = "kivtools\ttools/lib\tkivlib;q7lib\nkivctl\ttools/kivctl\tkivtools;kivcli\nkivcli\tplatform/cli\t\nq7ctl\tplatform/q7\tq7lib;kivcli\n"

# (what, files added to the clean tree, link graph lines added, the crossing expected)
CASES = [
    ("platform includes a tools header", {"platform/q7/src/extra.cpp": '#include "kivtools/report.h"\n'}, "",
     'platform/q7/src/extra.cpp: includes "kivtools/report.h" of tools/lib'),
    ("program includes a sibling's header", {"tools/kivweb/main.cpp": '#include "kivctl.h"\n'}, "",
     'tools/kivweb/main.cpp: includes "kivctl.h" of tools/kivctl'),
    ("program includes a sibling's file by path", {"tools/kivweb/main.cpp": '#include "../kivctl/kivctl.h"\n'}, "",
     'includes "../kivctl/kivctl.h" of tools/kivctl'),
    ("shared layer includes a program header", {"tools/lib/input.cpp": '#include "kivctl.h"\n'}, "",
     'tools/lib/input.cpp: includes "kivctl.h" of tools/kivctl'),
    ("program builds a sibling's source", {"tools/kivweb/CMakeLists.txt": "add_executable(kivweb ../kivctl/input.cpp)\n"}, "",
     "tools/kivweb/CMakeLists.txt:1: names tools/kivctl/input.cpp of tools/kivctl"),
    ("platform builds from tools", {"platform/q7/CMakeLists.txt": "target_include_directories(q7ctl PRIVATE ${PROJECT_SOURCE_DIR}/tools/lib/include)\n"}, "",
     "platform/q7/CMakeLists.txt:1: names tools/lib/include of tools/lib"),
    ("platform links a tools target", {}, "q7bad\tplatform/q7\tkivtools\n",
     "target q7bad (platform) links kivtools of tools/lib"),
    ("program links a sibling", {}, "kivweb\ttools/kivweb\tkivtools;kivctl\n",
     "target kivweb (tools/kivweb) links kivctl of tools/kivctl"),
    ("shared layer links a program, only for linking", {}, "kivtools2\ttools/lib\t$<LINK_ONLY:kivctl>\n",
     "target kivtools2 (tools/lib) links kivctl of tools/kivctl"),
]


def run_check(files, graph):
    with tempfile.TemporaryDirectory() as top:
        for rel, text in files.items():
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        graph_path = os.path.join(top, "link_graph.txt")
        with open(graph_path, "w") as f:
            f.write(graph)
        done = subprocess.run([sys.executable, CHECK, top, graph_path], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayout(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = run_check(CLEAN, CLEAN_GRAPH)
        self.assertEqual((rc, out), (0, ""))

    def test_each_crossing_is_found(self):
        for what, files, graph, expected in CASES:
            with self.subTest(what):
                rc, out = run_check({**CLEAN, **files}, CLEAN_GRAPH + graph)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)
                self.assertEqual(len(out.splitlines()), 1, out)  # the crossing alone, nothing of the clean tree


if __name__ == "__main__":
    unittest.main()
