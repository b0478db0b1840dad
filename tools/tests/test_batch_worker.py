"""roedp-batch with one roedp-event per job running its events in turn (--events-from).

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
"""

import csv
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

# A worker that crashes (SIGSEGV) on the event whose file name holds "crash", and hands the
# others to the real roedp-event one by one.
CRASHING_WORKER = """#!/bin/bash
case "$1" in --help | --version) exec "{event}" "$@" ;; esac
while IFS=$'\\t' read -r d f; do
  [ -f "$d/batch_job.txt" ] && continue
  case "$f" in *crash*) mkdir -p "$d"; echo started >"$d/stderr.txt"; kill -SEGV $$ ;; esac
  printf '%s\\t%s\\n' "$d" "$f" | "{event}" "$@"
done
"""


def rows(out):
    with open(os.path.join(out, "summary.csv"), newline="") as f:
        return {r["event"]: r for r in csv.DictReader(f)}


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class Worker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        d = self.tmp.name
        self.tis = []
        for name, seed in (("a.ti", 1), ("crash.ti", 2), ("b.ti", 3), ("c.ti", 4)):
            ti = os.path.join(d, name)
            assert make_ti.main([ti, "--epochs", "60", "--seed", str(seed), "--noise", "0.002"]) == 0
            self.tis.append(ti)

    def batch(self, out, *args, event=EVENT):
        return subprocess.run([BATCH, "--output", out, "--roedp-event", event, "--no-bar", *args],
                              capture_output=True, text=True, timeout=120)

    def test_crash_of_one_event_keeps_the_rest_of_its_group(self):
        worker = os.path.join(self.tmp.name, "worker")
        with open(worker, "w") as f:
            f.write(CRASHING_WORKER.format(event=EVENT))
        os.chmod(worker, 0o755)
        for per_job in ("4", "1"):
            with self.subTest(events_per_job=per_job):
                out = os.path.join(self.tmp.name, "out" + per_job)
                r = self.batch(out, "--events-per-job", per_job, *self.tis, event=worker)
                self.assertEqual(r.returncode, 1, r.stderr)
                s = rows(out)
                self.assertEqual({e: s[e]["exit_status"] for e in s},
                                 {"a.ti": "0", "crash.ti": "139", "b.ti": "0", "c.ti": "0"})
                self.assertIn("crash.ti: exit 139", r.stderr)
                self.assertIn("3 of 4 events succeeded", r.stderr)
                # Every event has its record; a resume runs nothing again.
                for e in s:
                    self.assertTrue(os.path.exists(os.path.join(out, "events", e, "batch_job.txt")))
                r = self.batch(out, "--resume")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(rows(out)["crash.ti"]["exit_status"], "139")

    def test_keep_products(self):
        out = os.path.join(self.tmp.name, "out")
        r = self.batch(out, "--keep", "products", "--events-per-job", "2", *self.tis)
        self.assertEqual(r.returncode, 0, r.stderr)
        for e in ("a.ti", "crash.ti", "b.ti", "c.ti"):
            self.assertEqual(sorted(os.listdir(os.path.join(out, "events", e))),
                             [".day_part", "batch_job.txt", "profile.nc", "stderr.txt", "summary.csv"])
        self.assertEqual({r["exit_status"] for r in rows(out).values()}, {"0"})
        self.assertEqual(self.batch(out + "2", "--keep", "some", *self.tis).returncode, 2)

    def test_max_failed_fraction_and_reason_class(self):
        out = os.path.join(self.tmp.name, "out")
        bad = os.path.join(self.tmp.name, "bad.ti")
        with open(bad, "w") as f:
            f.write("1 2 3\n")
        r = self.batch(out, "--max-failed-fraction", "0.2", *self.tis, bad)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("4 in the day file", r.stderr)
        self.assertIn("  bad.ti: exit 1 (input): ERROR: bad.ti:1: file is truncated", r.stderr)
        with open(os.path.join(out, "failed.txt")) as f:
            self.assertEqual(f.read().split("\t"),
                             ["bad.ti", "1", bad, "ERROR: bad.ti:1: file is truncated: its last "
                              "record ends after 3 of 13 values", "input\n"])
        for fraction, status in [("0.19", 1), ("1", 0), ("0", 1), ("1.5", 2), ("x", 2)]:
            with self.subTest(fraction=fraction):
                r = self.batch(out, "--resume", "--max-failed-fraction", fraction)
                self.assertEqual(r.returncode, status, r.stderr)


if __name__ == "__main__":
    unittest.main()
