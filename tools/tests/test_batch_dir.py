"""roedp-batch and what it does not own: links planted in the batch directory are never
followed, a directory name with a backslash is taken as it is, and the batch's helper
processes end with it, however it ends.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
"""

import csv
import glob
import os
import shutil
import signal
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
BATCH = os.path.join(BUILD, "run", "roedp-batch")


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def records(out):
    return {os.path.basename(os.path.dirname(p))
            for p in glob.glob(os.path.join(out, "events", "*", "batch_job.txt"))}


def alive(pid, start):
    """Whether process pid still exists and is the one that started at `start` (not a
    zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return False
    return fields[0] != "Z" and fields[19] == start


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


def children(pid):
    """(pid, start time) of the children of pid."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        kids = f.read().split()
    out = []
    for k in kids:
        try:
            with open(f"/proc/{k}/stat") as f:
                out.append((k, f.read().rsplit(")", 1)[1].split()[19]))
        except FileNotFoundError:
            pass
    return out


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK) and os.access(BATCH, os.X_OK),
                     f"no roedp-event and roedp-batch in {BUILD}/run")
class BatchDirectory(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.files = []
        for seed in (1, 2):
            ti = os.path.join(self.tmp.name, f"ev{seed}.ti")
            assert make_ti.main([ti, "--epochs", "50", "--seed", str(seed), "--noise", "0.002"]) == 0
            self.files.append(ti)
        # What a planted link points at: a file and a directory outside the batch.
        self.victim = os.path.join(self.tmp.name, "victim.txt")
        with open(self.victim, "w") as f:
            f.write("keep\n")
        self.victim_dir = os.path.join(self.tmp.name, "victim_dir")
        os.mkdir(self.victim_dir)
        with open(os.path.join(self.victim_dir, "batch_job.txt"), "w") as f:
            f.write("0\t1.0\tforged\n")

    def batch(self, out, *args, event=EVENT):
        return subprocess.run([BATCH, "--output", out, "--roedp-event", event, "--no-bar", *args],
                              capture_output=True, text=True, timeout=120)

    def assert_victims_untouched(self):
        with open(self.victim) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertEqual(os.listdir(self.victim_dir), ["batch_job.txt"])

    def test_links_planted_in_the_directory_are_not_followed(self):
        out = os.path.join(self.tmp.name, "out")
        os.mkdir(out)
        names = ["method", "run.tsv", "summary.csv", "failed.txt", "not_run.txt", ".lock",
                 ".events.tsv.new", ".summary.csv.new", ".failed.txt.new", ".not_run.txt.new"]
        for n in names:
            os.symlink(self.victim, os.path.join(out, n))
        r = self.batch(out, *self.files)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_victims_untouched()
        for n in ["method", "run.tsv", "summary.csv", "failed.txt", "not_run.txt"]:
            self.assertFalse(os.path.islink(os.path.join(out, n)), n)
        self.assertEqual(len(read_csv(os.path.join(out, "summary.csv"))), 2)

        # On resume: links at the job log and at an event's directory.
        os.symlink(self.victim, os.path.join(out, "joblog.new"))
        os.remove(os.path.join(out, "joblog"))
        os.symlink(self.victim, os.path.join(out, "joblog"))
        shutil.rmtree(os.path.join(out, "events", "ev2.ti"))
        os.symlink(self.victim_dir, os.path.join(out, "events", "ev2.ti"))
        # The forged record behind the link is not read: ev2.ti has not run.
        rows = None
        r = self.batch(out, "--resume")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_victims_untouched()
        self.assertTrue(os.path.isdir(os.path.join(out, "events", "ev2.ti")))
        self.assertFalse(os.path.islink(os.path.join(out, "events", "ev2.ti")))
        rows = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([x["exit_status"] for x in rows], ["0", "0"])
        self.assertNotEqual(rows[1]["roedp_version"], "forged")

    def test_events_directory_a_link_refused(self):
        out = os.path.join(self.tmp.name, "out")
        os.mkdir(out)
        os.symlink(self.victim_dir, os.path.join(out, "events"))
        r = self.batch(out, *self.files)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("events is not a directory", r.stderr)
        self.assert_victims_untouched()

    def test_directory_with_a_backslash(self):
        out = os.path.join(self.tmp.name, r"day\100\n")
        r = self.batch(out, *self.files)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([(x["event"], x["exit_status"]) for x in rows],
                         [("ev1.ti", "0"), ("ev2.ti", "0")])
        self.assertTrue(os.path.isfile(os.path.join(out, "profiles.nc")))

    def test_helpers_end_with_a_killed_batch(self):
        """kill -9 of the batch: its progress monitor ends at once, and parallel starts no
        more events and ends when the running ones have."""
        slow = os.path.join(self.tmp.name, "slow")
        with open(slow, "w") as f:
            f.write(f'#!/bin/sh\ncase "$*" in *k00.ti) ;; *) sleep 3 ;; esac\nexec "{EVENT}" "$@"\n')
        os.chmod(slow, 0o755)
        files = []
        for i in range(12):
            files.append(os.path.join(self.tmp.name, f"k{i:02d}.ti"))
            shutil.copy(self.files[0], files[-1])
        out = os.path.join(self.tmp.name, "out")
        p = subprocess.Popen([BATCH, "-o", out, "--roedp-event", slow, "--jobs", "2", "--bar",
                              "--events-per-job", "1", *files],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 60
            while len(records(out)) < 1 and time.monotonic() < end:
                time.sleep(0.05)
            kids = children(p.pid)
            monitor = [k for k in kids if b"roedp-batch" in cmdline(k[0])]
            self.assertEqual(len(monitor), 1, kids)
            self.assertGreaterEqual(len(kids), 2, kids)  # the monitor and parallel
            p.send_signal(signal.SIGKILL)
            p.wait()
            # The monitor at once, while the events parallel runs still have seconds to go.
            end = time.monotonic() + 1.5
            while alive(*monitor[0]) and time.monotonic() < end:
                time.sleep(0.05)
            self.assertFalse(alive(*monitor[0]))
            end = time.monotonic() + 15
            while any(alive(*k) for k in kids) and time.monotonic() < end:
                time.sleep(0.05)
            self.assertEqual([k for k in kids if alive(*k)], [])
            self.assertLess(len(records(out)), len(files))
        finally:
            p.kill()
            p.wait()


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK) and os.access(BATCH, os.X_OK),
                     f"no roedp-event and roedp-batch in {BUILD}/run")
class Shares(unittest.TestCase):
    """The tasks of a job array: a share of the list each, merged into one summary and one
    day file."""

    def test_shares_merged(self):
        with tempfile.TemporaryDirectory() as d:
            files = []
            for i, name in enumerate(["x.ti", "ev1.ti", "x.ti", "ev0.ti", "x.ti"]):
                os.makedirs(os.path.join(d, str(i)))  # one base name thrice
                files.append(os.path.join(d, str(i), name))
                assert make_ti.main([files[-1], "--epochs", "50", "--seed", str(i + 1),
                                     "--noise", "0.002"]) == 0
            files.append(os.path.join(d, "missing.ti"))
            listing = os.path.join(d, "list.txt")
            with open(listing, "w") as f:
                f.write("\n".join(files) + "\n")
            tasks = []
            for i in (1, 2, 3):
                tasks.append(os.path.join(d, "out", f"task-{i}"))
                r = subprocess.run([BATCH, "-o", tasks[-1], "--roedp-event", EVENT, "--no-bar",
                                    "--share", f"{i}/3", "--files-from", listing],
                                   capture_output=True, text=True, timeout=120)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                self.assertEqual(len(read_csv(os.path.join(tasks[-1], "summary.csv"))), 2, r.stderr)
            out = os.path.join(d, "out")
            r = subprocess.run([BATCH, "--roedp-event", EVENT, "--merge", "--output", out, *tasks],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 1, r.stderr)  # missing.ti failed
            self.assertIn("3 batches merged: 5 of 6 events succeeded", r.stderr)
            rows = read_csv(os.path.join(out, "summary.csv"))
            # The names of the whole list: x.ti thrice is x.ti, x.ti.2, x.ti.3 across tasks.
            self.assertEqual([x["event"] for x in rows],
                             ["x.ti", "ev1.ti", "x.ti.2", "ev0.ti", "x.ti.3", "missing.ti"])
            self.assertEqual([x["ti_file"] for x in rows], files)
            with open(os.path.join(out, "failed.txt")) as f:
                self.assertEqual([x.split("\t")[0] for x in f], ["missing.ti"])
            dump = subprocess.run(["ncdump", "-v", "event_name", os.path.join(out, "profiles.nc")],
                                  capture_output=True, text=True, check=True).stdout
            names = dump.split("event_name =", 1)[1].split(";", 1)[0].split('"')[1::2]
            self.assertEqual(sorted(names), sorted(x["event"] for x in rows[:5]))
            # A directory given twice: its events would be in the day file twice.
            r = subprocess.run([BATCH, "--roedp-event", EVENT, "--merge", "--output",
                                os.path.join(d, "twice"), tasks[0], tasks[0]],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("is in both", r.stderr)


if __name__ == "__main__":
    unittest.main()
