#!/usr/bin/env python3
"""scripts/retry-report's verdicts on a first run and its retry, from JUnit files like CTest's."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../scripts/retry-report")

LABELS = {
    "app.Plain.Case": ["app"],
    "app.Desktop.Case": ["app", "desktop"],
    'tabs.Tabs/Chromium.Scenario/"a"': ["tabs", "desktop"],
    'tabs.Tabs/Chromium.Scenario/"b"': ["tabs", "desktop"],
    "journey.Help.Feedback": ["journey"],
    "app.whole": ["app", "whole"],
    "tabs.whole": ["tabs", "whole"],
}


def junit(cases):
    """cases: name -> (status, output)."""
    body = "".join(
        f'<testcase name="{name}" status="{status}"><system-out><![CDATA[{output}]]></system-out>'
        + ("<failure/>" if status == "fail" else "")
        + "</testcase>"
        for name, (status, output) in cases.items()
    )
    return f'<?xml version="1.0"?><testsuite>{body}</testsuite>'


def verdict(first, retry):
    return report(first, retry).returncode


def report(first, retry):
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("first.xml", "retry.xml", "tests.json")]
        with open(paths[0], "w") as file:
            file.write(junit(first))
        if retry is not None:
            with open(paths[1], "w") as file:
                file.write(junit(retry))
        tests = [{"name": name, "properties": [{"name": "LABELS", "value": labels}]} for name, labels in LABELS.items()]
        with open(paths[2], "w") as file:
            json.dump({"tests": tests}, file)
        return subprocess.run([sys.executable, REPORT, *paths], capture_output=True, text=True)


PASSED = ("run", "")


class RetryReport(unittest.TestCase):
    def test_verdicts(self):
        whole_failure = "[  FAILED  ] {case} (60452 ms)\n[==========] 83 tests ran.\n[  PASSED  ] 82 tests.\n"
        table = [
            ("nothing failed", {"app.Plain.Case": PASSED}, None, 0),
            ("a plain case that passes only on a retry", {"app.Plain.Case": ("fail", "")}, {"app.Plain.Case": PASSED}, 1),
            ("a desktop case that passes on a retry", {"app.Desktop.Case": ("fail", "")}, {"app.Desktop.Case": PASSED}, 0),
            ("a journey that passes on a retry", {"journey.Help.Feedback": ("fail", "")},
             {"journey.Help.Feedback": PASSED}, 0),
            ("a desktop case that fails again", {"app.Desktop.Case": ("fail", "")}, {"app.Desktop.Case": ("fail", "")}, 1),
            ("a whole run whose failed case is a desktop case",
             {"app.whole": ("fail", whole_failure.format(case="Desktop.Case"))}, {"app.whole": PASSED}, 0),
            ("a whole run whose failed case is a plain case",
             {"app.whole": ("fail", whole_failure.format(case="Plain.Case"))}, {"app.whole": PASSED}, 1),
            ("a whole run with a desktop and a plain case failed",
             {"app.whole": ("fail", whole_failure.format(case="Desktop.Case") + "[  FAILED  ] Plain.Case (3 ms)\n")},
             {"app.whole": PASSED}, 1),
            ("a whole run whose failed case is a parameterised desktop case",
             {"tabs.whole": ("fail", '[  FAILED  ] Tabs/Chromium.Scenario/1, where GetParam() = "b" (92954 ms)\n')},
             {"tabs.whole": PASSED}, 0),
            ("a whole run whose failed case no test names",
             {"app.whole": ("fail", whole_failure.format(case="Unknown.Case"))}, {"app.whole": PASSED}, 1),
            ("a whole run that crashed without naming a case",
             {"app.whole": ("fail", "Segmentation fault\n")}, {"app.whole": PASSED}, 1),
        ]
        for name, first, retry, expected in table:
            with self.subTest(name):
                self.assertEqual(verdict(first, retry), expected)

    def test_a_sanitizer_report_far_from_the_end_is_printed_whole(self):
        race = ["==================", "WARNING: ThreadSanitizer: data race (pid=7)",
                "  Write of size 8 at 0x7b0400000010 by thread T2:", "    #0 worker() a.cpp:12",
                "SUMMARY: ThreadSanitizer: data race a.cpp:12 in worker()"]
        output = "\n".join(race + [f"line {n}" for n in range(500)] + ["ThreadSanitizer: reported 1 warnings"])
        printed = report({"app.whole": ("fail", output)}, {"app.whole": PASSED}).stdout
        self.assertIn("\n".join(f"    {line}" for line in race[1:]), printed)
        self.assertIn("    ThreadSanitizer: reported 1 warnings", printed)
        self.assertNotIn("line 100\n", printed)


if __name__ == "__main__":
    unittest.main()
