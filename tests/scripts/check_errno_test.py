#!/usr/bin/env python3
"""scripts/check-errno's verdicts on small source trees."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts/check-errno")

CLEAN = (
    "#include <cerrno>\n"
    "// errno is read in base only\n"
    "auto made = sys::checked(::mkdir(path, 0700));  // no errno here\n"
    "if (code == fs::errno_code(ENOENT)) return;\n"
)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as file:
                file.write(text)
        done = subprocess.run(["bash", CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckErrno(unittest.TestCase):
    def test_verdicts(self):
        table = [
            ("includes, names and comments pass", {"video/scrub.cpp": CLEAN}, 0, ""),
            ("base may read errno and stream", {"base/system_call.h": "if (errno == EINTR) continue;\n"
                                                                      "std::ofstream out(path);\n"}, 0, ""),
            ("an errno read fails and names its line", {"video/scrub.cpp": CLEAN + "if (errno == EINTR) continue;\n"},
             1, "errno: src/video/scrub.cpp:5:"),
            ("a stream write fails", {"session/marker.cpp": "std::ofstream out(path, std::ios::trunc);\n"}, 1,
             "file write: src/session/marker.cpp:1:"),
        ]
        for name, files, code, message in table:
            with self.subTest(name):
                returncode, stderr = run(files)
                self.assertEqual(returncode, code, stderr)
                self.assertIn(message, stderr)


if __name__ == "__main__":
    unittest.main()
