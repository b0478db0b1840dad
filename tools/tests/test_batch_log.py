"""roedp-batch with its standard error in a log file (a Slurm job's output, a nohup log):
what the file held before the batch stays in it.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
REPO = os.path.normpath(os.path.join(TOOLS, ".."))
sys.path.insert(0, TOOLS)
import make_ti  # noqa: E402

BUILD = os.environ.get("ROEDP_BUILD_DIR", os.path.join(REPO, "build", "release"))
EVENT = os.path.join(BUILD, "run", "roedp-event")
BATCH = os.path.join(BUILD, "run", "roedp-batch")  # beside roedp-books, which it runs


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class LogFile(unittest.TestCase):
    def test_log_kept(self):
        with tempfile.TemporaryDirectory() as d:
            ti = os.path.join(d, "a.ti")
            assert make_ti.main([ti, "--epochs", "50", "--seed", "1", "--noise", "0.002"]) == 0
            log = os.path.join(d, "job.log")
            with open(log, "w") as f:
                f.write("line before the batch\n")
            for run in (["--output", os.path.join(d, "out"), ti],
                        ["--output", os.path.join(d, "out"), "--resume"]):
                with open(log, "a") as f:
                    r = subprocess.run([BATCH, "--roedp-event", EVENT, "--no-bar", *run],
                                       stdout=f, stderr=f, timeout=60)
                self.assertEqual(r.returncode, 0)
            with open(log, "rb") as f:
                text = f.read()
            self.assertNotIn(b"\0", text)
            lines = text.decode().splitlines()
            self.assertEqual(lines[0], "line before the batch")
            self.assertEqual(sum("events succeeded" in line for line in lines), 2, lines)


if __name__ == "__main__":
    unittest.main()
