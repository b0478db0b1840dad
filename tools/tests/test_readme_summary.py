"""The summary header and row the README shows are those roedp-event writes for its sample.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
The build is found through ROEDP_BUILD_DIR (default: <repo>/build/release).
"""

import os
import subprocess
import tempfile
import unittest

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("ROEDP_BUILD_DIR", os.path.join(REPO, "build", "release"))
EVENT = os.path.join(BUILD, "run", "roedp-event")


@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no {EVENT}")
class ReadmeSummary(unittest.TestCase):
    def test_the_example_rows_are_current(self):
        with open(os.path.join(REPO, "README.md")) as f:
            lines = f.read().splitlines()
        at = next(i for i, line in enumerate(lines) if line.startswith("ti_file,exit_status,"))
        shown = lines[at:at + 2]
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([EVENT, "--output-dir", d, "examples/ti_typical.txt"], cwd=REPO,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(d, "summary.csv")) as f:
                written = f.read().splitlines()
        self.assertEqual(shown[0], written[0], "the README's summary header")
        self.assertEqual(shown[1], written[1], "the README's summary row of ti_typical.txt")


if __name__ == "__main__":
    unittest.main()
