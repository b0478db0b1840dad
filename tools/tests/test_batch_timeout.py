"""roedp-batch --timeout: a job that hangs is killed, its event failed with the reason, and
--resume-failed runs it again. Over real ssh hosts this is exercised by scripts/test-cluster.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
"""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
REPO = os.path.normpath(os.path.join(TOOLS, ".."))
sys.path.insert(0, TOOLS)
import make_ti  # noqa: E402

BUILD = os.environ.get("ROEDP_BUILD_DIR", os.path.join(REPO, "build", "release"))
EVENT = os.path.join(BUILD, "run", "roedp-event")
BATCH = os.path.join(BUILD, "run", "roedp-batch")  # beside roedp-books, which it runs


def rows(out):
    with open(os.path.join(out, "summary.csv"), newline="") as f:
        return {r["event"]: r for r in csv.DictReader(f)}


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class Timeout(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        d = self.tmp.name
        self.tis = []
        for seed in (1, 2, 3):
            ti = os.path.join(d, f"ev{seed}.ti")
            assert make_ti.main([ti, "--epochs", "50", "--seed", str(seed), "--noise", "0.002"]) == 0
            self.tis.append(ti)
        # roedp-event that hangs on ev2.ti while the file "hang" exists, given as its
        # argument or in the list of --events-from on standard input.
        self.hang = os.path.join(d, "hang")
        self.event = os.path.join(d, "event")
        with open(self.event, "w") as f:
            f.write(f'#!/bin/sh\nlist=""\ncase "$*" in *--events-from*) list=$(cat) ;; esac\n'
                    f'case "$* $list" in *ev2.ti*) [ -e "{self.hang}" ] && sleep 60 ;; esac\n'
                    f'if [ -n "$list" ]; then printf "%s\\n" "$list" | exec "{EVENT}" "$@"; fi\n'
                    f'exec "{EVENT}" "$@"\n')
        os.chmod(self.event, 0o755)
        self.out = os.path.join(d, "out")

    def batch(self, *args):
        return subprocess.run([BATCH, "--output", self.out, "--roedp-event", self.event,
                               "--no-bar", *args], capture_output=True, text=True, timeout=60)

    def test_hung_event_failed_then_resumed(self):
        open(self.hang, "w").close()
        t0 = time.monotonic()
        r = self.batch("--timeout", "2", "--events-per-job", "1", *self.tis)
        self.assertLess(time.monotonic() - t0, 30)
        self.assertEqual(r.returncode, 1, r.stderr)
        s = rows(self.out)
        self.assertEqual([s[e]["exit_status"] for e in ("ev1.ti", "ev2.ti", "ev3.ti")],
                         ["0", "143", "0"])
        self.assertIn("timed out (--timeout 2)", s["ev2.ti"]["message"])
        with open(os.path.join(self.out, "failed.txt")) as f:
            self.assertIn("timed out", f.read())
        before = {e: os.stat(os.path.join(self.out, "events", e, "summary.csv")).st_mtime_ns
                  for e in ("ev1.ti", "ev3.ti")}

        os.unlink(self.hang)
        r = self.batch("--timeout", "2", "--resume-failed")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = rows(self.out)
        self.assertEqual([x["exit_status"] for x in s.values()], ["0", "0", "0"])
        for e, t in before.items():  # the events that had finished are not run again
            self.assertEqual(os.stat(os.path.join(self.out, "events", e, "summary.csv")).st_mtime_ns, t)

    def test_bad_values(self):
        for value in ("0", "-1", "1x", "", "m", "0.0s"):
            with self.subTest(value=value):
                r = self.batch("--timeout", value, self.tis[0])
                self.assertEqual(r.returncode, 2)
                self.assertIn("--timeout", r.stderr)
                self.assertFalse(os.path.exists(self.out))
        for value in ("1", "0.5", "30s", "2m", "1h"):
            with self.subTest(value=value):
                out = os.path.join(self.tmp.name, "ok" + value)
                r = subprocess.run([BATCH, "--output", out, "--roedp-event", EVENT, "--timeout", value,
                                    "--no-bar", self.tis[0]], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
