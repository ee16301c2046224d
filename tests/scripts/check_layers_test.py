#!/usr/bin/env python3
"""scripts/check-layers' verdicts on small source trees."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts/check-layers")

# Three folders in a line: base, then video, then bridge on top.
LAYERS = "public: video/video.h\nbase:\nvideo: base\nbridge: base video\nmain: bridge\n"
FILES = {
    "base/clock.h": "#pragma once\n",
    "video/video.h": '#include "base/clock.h"\n',
    "bridge/bridge.cpp": '#include "bridge/bridge.h"\n#include "video/video.h"\n#include "base/clock.h"\n',
    "bridge/bridge.h": "#pragma once\n",
    "main.cpp": '#include "bridge/bridge.h"\n#include "generated.js.h"\n',
    "bridge/CMakeLists.txt": "tessaran_module(tessaran_bridge DEPS tessaran_base tessaran_video)\n",
}


def run(layers=LAYERS, files=None):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {"LAYERS": layers, **FILES, **(files or {})}.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if text is not None:
                with open(full, "w") as file:
                    file.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_verdicts(self):
        table = [
            ("listed edges pass", {}, LAYERS, 0, ""),
            ("an unlisted edge fails and names its line", {"video/scrub.cpp": '#include "bridge/bridge.h"\n'},
             LAYERS, 1, "video includes bridge, which src/LAYERS does not allow:\n    src/video/scrub.cpp:1"),
            ("a cycle in the list fails", {"video/scrub.cpp": '#include "bridge/bridge.h"\n'},
             LAYERS.replace("video: base", "video: base bridge"), 1, "cycle: bridge -> video -> bridge"),
            ("a listed edge nothing uses fails", {}, LAYERS.replace("video: base", "video: base bridge"), 1,
             "nothing in src/video/ does"),
            ("a folder without a line fails", {"sync/sync.h": "#pragma once\n"}, LAYERS, 1,
             "src/sync/ has no line"),
            ("another header than the public one fails", {"video/scrub.h": "#pragma once\n",
                                                          "bridge/scrub.cpp": '#include "video/scrub.h"\n'},
             LAYERS, 1, "outside src/video/ include video/video.h only"),
            ("a link to a folder it may not include fails",
             {"video/CMakeLists.txt": "tessaran_module(tessaran_video DEPS tessaran_base_url tessaran_bridge)\n"},
             LAYERS, 1, "src/video/CMakeLists.txt links bridge"),
        ]
        for name, files, layers, code, message in table:
            with self.subTest(name):
                returncode, stderr = run(layers, files)
                self.assertEqual(returncode, code, stderr)
                self.assertIn(message, stderr)


if __name__ == "__main__":
    unittest.main()
