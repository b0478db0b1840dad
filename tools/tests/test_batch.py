"""Checks of roedp-batch on a few small generated events, with the real roedp-event.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
The build is found through ROEDP_BUILD_DIR (default: <repo>/build/release).
"""

import csv
import glob
import os
import pty
import select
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
import plot_profile  # noqa: E402

BUILD = os.environ.get("ROEDP_BUILD_DIR", os.path.join(REPO, "build", "release"))
EVENT = os.path.join(BUILD, "run", "roedp-event")
BATCH = os.path.join(BUILD, "run", "roedp-batch")  # beside roedp-books, which it runs


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def wait_for(cond, what, timeout=120):
    """Polls cond() until true; fails after timeout seconds."""
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def records(out):
    """Names of the events with a record of their run."""
    return {os.path.basename(os.path.dirname(p))
            for p in glob.glob(os.path.join(out, "events", "*", "batch_job.txt"))}


def mtimes(root):
    """Modification time of every event's summary.csv, by event name."""
    ev = os.path.join(root, "events")
    return {n: os.stat(os.path.join(ev, n, "summary.csv")).st_mtime_ns for n in os.listdir(ev)}


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class Batch(unittest.TestCase):
    # (event name, ti file relative to the input dir, expected exit status)
    EVENTS = [("ev_a.ti", "ev_a.ti", "0"),
              ("ev_b.ti", "ev_b.ti", "0"),
              ("ev_a.ti.2", "with space/ev_a.ti", "0"),  # same base name, a blank in the path
              ("bad.ti", "bad.ti", "1"),  # a delay that is not a number
              ("missing.ti", "missing.ti", "1")]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.inp = os.path.join(cls.tmp.name, "in")
        os.makedirs(os.path.join(cls.inp, "with space"))
        for seed, rel in enumerate(["ev_a.ti", "ev_b.ti", "with space/ev_a.ti", "bad.ti"], 1):
            assert make_ti.main([os.path.join(cls.inp, rel), "--epochs", "50",
                                 "--seed", str(seed), "--noise", "0.002"]) == 0
        bad = os.path.join(cls.inp, "bad.ti")
        with open(bad) as f:
            lines = f.read().splitlines()
        fields = lines[5].split()
        lines[5] = " ".join(fields[:12] + ["abc"])
        with open(bad, "w") as f:
            f.write("\n".join(lines) + "\n")
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.first = cls.run_batch("--jobs", "2", *[rel for _, rel, _ in cls.EVENTS])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def run_batch(cls, *args, stdin=None, batch=BATCH, event=True):
        cmd = [batch, "--output", cls.out] + (["--roedp-event", EVENT] if event else [])
        return subprocess.run(cmd + list(args), cwd=cls.inp, input=stdin, capture_output=True,
                              text=True, timeout=300)

    def test_1_summary_and_failures(self):
        self.assertEqual(self.first.returncode, 1, self.first.stderr)
        self.assertEqual(self.first.stdout, "")
        rows = read_csv(os.path.join(self.out, "summary.csv"))
        self.assertEqual([(r["event"], r["ti_file"], r["exit_status"]) for r in rows],
                         [(n, os.path.join(self.inp, rel), st) for n, rel, st in self.EVENTS])
        version = subprocess.run([EVENT, "--version"], capture_output=True, text=True).stdout
        for r in rows:
            self.assertGreater(float(r["wall_time_s"]), 0.0)
            self.assertIn(r["quality"], ["good", "suspect", "bad"] if r["exit_status"] == "0"
                          else [""])
            self.assertEqual(r["roedp_version"], version.split()[1])
            if r["exit_status"] == "0":
                self.assertGreater(float(r["nmf2"]), 1e10)
                self.assertTrue(100.0 < float(r["hmf2"]) < 500.0, r)
                self.assertEqual(r["message"], "")
            else:
                self.assertNotEqual(r["message"], "")
        with open(os.path.join(self.out, "failed.txt")) as f:
            failed = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual([(x[0], x[1], x[2]) for x in failed],
                         [(n, st, os.path.join(self.inp, rel))
                          for n, rel, st in self.EVENTS if st != "0"])
        for name, _, _, message, reason in failed:
            self.assertEqual(reason, "input")  # a value that is not a number; a missing file
            self.assertIn(f"  {name}: exit 1 ({reason}): {message}", self.first.stderr)
        q = [r["quality"] for r in rows]
        self.assertIn(f"3 of 5 events succeeded ({q.count('suspect')} suspect, "
                      f"{q.count('bad')} bad), 2 failed, 0 not run", self.first.stderr)
        for name, _, st in self.EVENTS:
            d = os.path.join(self.out, "events", name)
            self.assertTrue(os.path.isfile(os.path.join(d, "summary.csv")))
            self.assertFalse(os.path.exists(os.path.join(d, "ti4vtecs.tmp")))
            if st == "0":
                self.assertGreater(os.path.getsize(os.path.join(d, "stdout.txt")), 0)
                self.assertTrue(os.path.isfile(os.path.join(d, "neprof_iter9.test")))

    def test_2_resume(self):
        before = mtimes(self.out)
        # Without --resume the batch directory is refused.
        self.assertEqual(self.run_batch("ev_a.ti").returncode, 2)
        # Nothing is redone, failed or not; the stored list is used when none is given.
        r = self.run_batch("--resume")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(mtimes(self.out), before)
        self.assertEqual(len(read_csv(os.path.join(self.out, "summary.csv"))), 5)
        # A list that does not start with the stored one is refused.
        self.assertEqual(self.run_batch("--resume", "ev_b.ti").returncode, 2)

        # An event without its record has not run: it runs again, and only that one.
        os.remove(os.path.join(self.out, "events", "ev_b.ti", "batch_job.txt"))
        r = self.run_batch("--resume")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("resuming " + self.out + ": 1 of 5 events to run (those without a record of "
                      "their run)", r.stderr)
        after = mtimes(self.out)
        self.assertEqual({n for n in before if after[n] != before[n]}, {"ev_b.ti"})
        rows = read_csv(os.path.join(self.out, "summary.csv"))
        self.assertEqual([x["exit_status"] for x in rows], [st for _, _, st in self.EVENTS])

        # --resume-failed runs the failed events again; appended files join the batch.
        with open(os.path.join(self.inp, "ev_b.ti")) as f:
            with open(os.path.join(self.inp, "ev_c.ti"), "w") as g:
                g.write(f.read())
        listing = "\n".join(rel for _, rel, _ in self.EVENTS) + "\nev_c.ti\n"
        r = self.run_batch("--resume-failed", "--files-from", "-", stdin=listing)
        self.assertEqual(r.returncode, 1, r.stderr)
        again = mtimes(self.out)
        self.assertEqual({n for n in after if again[n] != after[n]}, {"bad.ti", "missing.ti"})
        rows = read_csv(os.path.join(self.out, "summary.csv"))
        self.assertEqual([x["event"] for x in rows][-1], "ev_c.ti")
        self.assertEqual(rows[-1]["exit_status"], "0")
        with open(os.path.join(self.out, "failed.txt")) as f:
            self.assertEqual(len(f.readlines()), 2)

    def test_4_lost_record(self):
        """An event whose record cannot be written is not run, with the reason; its group
        stops there; --resume runs both."""
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            event = os.path.join(d, "event")
            with open(event, "w") as f:  # the record's name taken by a directory on ev_a.ti
                f.write(f'#!/bin/sh\ncase "$*" in --help) exit 0 ;; *ev_a.ti) mkdir batch_job.txt ;; esac\n'
                        f'exec "{EVENT}" "$@"\n')
            os.chmod(event, 0o755)
            files = [os.path.join(self.inp, n) for n in ("ev_a.ti", "ev_b.ti")]
            r = subprocess.run([BATCH, "-o", out, "--roedp-event", event, "--events-per-job", "2",
                                *files], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 1, r.stderr)
            rows = read_csv(os.path.join(out, "summary.csv"))
            self.assertEqual([x["exit_status"] for x in rows], ["", ""])
            self.assertIn("not run: no record of its run", rows[0]["message"])
            with open(os.path.join(out, "not_run.txt")) as f:
                self.assertEqual([x.split("\t")[0] for x in f], ["ev_a.ti", "ev_b.ti"])
            r = subprocess.run([BATCH, "-o", out, "--roedp-event", EVENT, "--resume"],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(records(out), {"ev_a.ti", "ev_b.ti"})

    def test_3_overview_plot(self):
        png = os.path.join(self.tmp.name, "overview.png")
        self.assertEqual(plot_profile.main(["batch", self.out, "-o", png]), 0)
        rows, events = plot_profile.read_batch(self.out)
        self.assertEqual(len(events), sum(r["exit_status"] == "0" for r in rows))
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_events_per_job(self):
        """Groups of events per job: the same summary; a resumed group keeps its finished events."""
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            files = [rel for _, rel, _ in self.EVENTS]

            def batch(*args):
                return subprocess.run([BATCH, "-o", out, "--roedp-event", EVENT] + list(args),
                                      cwd=self.inp, capture_output=True, text=True, timeout=300)

            r = batch("--events-per-job", "2", *files)
            self.assertEqual(r.returncode, 1, r.stderr)
            rows = read_csv(os.path.join(out, "summary.csv"))
            self.assertEqual([(x["event"], x["exit_status"]) for x in rows],
                             [(n, st) for n, _, st in self.EVENTS])
            for x in rows:
                self.assertGreater(float(x["wall_time_s"]), 0.0)
                self.assertEqual(x["message"] == "", x["exit_status"] == "0")
            with open(os.path.join(out, "run.tsv")) as f:
                self.assertEqual([x.split("\t")[0] for x in f], [n for n, _, _ in self.EVENTS])
            # Group 2 (ev_a.ti.2, bad.ti) interrupted while bad.ti ran: bad.ti without its
            # record. Only bad.ti runs again, whatever the grouping of the resume.
            os.remove(os.path.join(out, "events", "bad.ti", "batch_job.txt"))
            before = mtimes(out)
            r = batch("--resume", "--events-per-job", "1")
            self.assertEqual(r.returncode, 1, r.stderr)
            after = mtimes(out)
            self.assertEqual({n for n in before if after[n] != before[n]}, {"bad.ti"})
            rows = read_csv(os.path.join(out, "summary.csv"))
            self.assertEqual([(x["event"], x["exit_status"]) for x in rows],
                             [(n, st) for n, _, st in self.EVENTS])
            # --resume-failed runs the failed events again, and only those.
            r = batch("--resume-failed")
            self.assertEqual(r.returncode, 1, r.stderr)
            again = mtimes(out)
            self.assertEqual({n for n in after if again[n] != after[n]}, {"bad.ti", "missing.ti"})

    def test_found_beside_itself_side_files_stdin_list(self):
        """A copy of the script beside roedp-event finds it; the list comes on stdin."""
        with tempfile.TemporaryDirectory() as d:
            shutil.copy(BATCH, os.path.join(d, "roedp-batch"))
            os.symlink(EVENT, os.path.join(d, "roedp-event"))
            out = os.path.join(d, "out")
            r = subprocess.run([os.path.join(d, "roedp-batch"), "-o", out, "-j", "1",
                                "--keep-side-files"], cwd=self.inp, input="ev_a.ti\n",
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            ev = os.path.join(out, "events", "ev_a.ti")
            self.assertGreater(os.path.getsize(os.path.join(ev, "ti4vtecs.tmp")), 0)
            self.assertEqual(os.listdir(os.path.join(out, "events")), ["ev_a.ti"])
            with open(os.path.join(out, "failed.txt")) as f:
                self.assertEqual(f.read(), "")

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "o")
            cases = [([], "--output DIR is required"),
                     (["-o", out], "no ti files given"),
                     (["-o", out, "--jobs", "many", "ev_a.ti"], "--jobs"),
                     (["-o", out, "--frobnicate", "ev_a.ti"], "unknown option"),
                     (["-o", out, "--roedp-event", os.path.join(d, "none"), "ev_a.ti"],
                      "not an executable"),
                     (["-o", out, "ev_a.ti", "tab\there.ti"], "tab or a newline"),
                     (["-o", out, "--min-quality", "best", "ev_a.ti"], "good or suspect")]
            for args, message in cases:
                with self.subTest(args=args):
                    if "--roedp-event" not in args:
                        args = ["--roedp-event", EVENT] + args
                    r = subprocess.run([BATCH] + args, cwd=self.inp, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "joblog")))
            r = subprocess.run([BATCH, "--help"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0)
            self.assertIn("--resume-failed", r.stdout)
            r = subprocess.run([BATCH, "--roedp-event", EVENT, "--version"], capture_output=True,
                               text=True)
            self.assertEqual((r.returncode, r.stdout.split()[0]), (0, "roedp-batch"))
            self.assertEqual(r.stdout.split()[1:], subprocess.run(
                [EVENT, "--version"], capture_output=True, text=True).stdout.split()[1:])



# The real roedp-event, then a pause: an interruption finds events running, some with their
# outputs written but not yet their record.
SLOW_EVENT = """#!/bin/sh
"{event}" "$@"; s=$?
sleep {pause}
exit $s
"""


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class Interrupted(unittest.TestCase):
    """A batch stopped midway keeps right books: every finished event is counted once, the
    others are listed as not run, and a resume runs exactly those."""

    NAMES = ["ev%02d.ti" % i for i in range(1, 13)]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        ti = os.path.join(d, "one.ti")
        assert make_ti.main([ti, "--epochs", "50", "--seed", "1", "--noise", "0.002"]) == 0
        cls.files = []
        for n in cls.NAMES:
            cls.files.append(os.path.join(d, n))
            shutil.copy(ti, cls.files[-1])
        cls.slow = os.path.join(d, "slow-event")
        with open(cls.slow, "w") as f:
            f.write(SLOW_EVENT.format(event=EVENT, pause="0.3"))
        os.chmod(cls.slow, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def cmd(self, out, *args):
        return [BATCH, "-o", out, "--roedp-event", self.slow, "--jobs", "2"] + list(args)

    def check_books(self, out, stderr):
        """The summary, failed.txt and not_run.txt against the events' records: an event
        with a record is finished, one without is not run."""
        rows = read_csv(os.path.join(out, "summary.csv"))
        done = {r["event"] for r in rows if r["exit_status"]}
        self.assertEqual(done, records(out))
        self.assertEqual([r["event"] for r in rows], self.NAMES)
        for r in rows:
            if r["event"] in done:
                self.assertEqual(r["exit_status"], "0", r)
                self.assertGreater(float(r["nmf2"]), 1e10)
                self.assertNotEqual(r["roedp_version"], "")
            else:  # nothing but the event, its file and "not run"
                self.assertEqual({k for k, v in r.items() if v}, {"event", "ti_file", "message"})
                self.assertEqual(r["message"], "not run")
        with open(os.path.join(out, "not_run.txt")) as f:
            not_run = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual([x[0] for x in not_run], [n for n in self.NAMES if n not in done])
        self.assertEqual([x[2] for x in not_run],
                         [f for n, f in zip(self.NAMES, self.files) if n not in done])
        with open(os.path.join(out, "failed.txt")) as f:
            self.assertEqual(f.read(), "")
        q = {r["event"]: r["quality"] for r in rows}
        sus = sum(q[n] == "suspect" for n in done)
        bad = sum(q[n] == "bad" for n in done)
        self.assertIn(f"{len(done)} of {len(self.NAMES)} events succeeded ({sus} suspect, "
                      f"{bad} bad), 0 failed, {len(self.NAMES) - len(done)} not run", stderr)
        return done

    def resume_runs_the_rest(self, out, done):
        def stamps():
            return {n: os.stat(os.path.join(out, "events", n, "summary.csv")).st_mtime_ns
                    for n in done}
        finished = stamps()
        r = subprocess.run(self.cmd(out, "--resume"), capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        q = [x["quality"] for x in read_csv(os.path.join(out, "summary.csv"))]
        self.assertIn(f"12 of 12 events succeeded ({q.count('suspect')} suspect, "
                      f"{q.count('bad')} bad), 0 failed, 0 not run", r.stderr)
        self.assertEqual(stamps(), finished)  # not run again
        self.assertEqual(records(out), set(self.NAMES))

    def test_signal_to_the_pid(self):
        for sig, status, per_job in [(signal.SIGINT, 130, "3"), (signal.SIGTERM, 143, "3"),
                                     (signal.SIGTERM, 143, "1")]:
            with self.subTest(signal=sig.name, events_per_job=per_job), \
                    tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "out")
                p = subprocess.Popen(self.cmd(out, "--events-per-job", per_job, *self.files),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
                try:
                    wait_for(lambda: len(records(out)) >= 2, "two finished events")
                    p.send_signal(sig)
                    _, err = p.communicate(timeout=60)
                finally:
                    p.kill()
                    p.wait()
                self.assertEqual(p.returncode, status, err)
                done = self.check_books(out, err)
                self.assertGreaterEqual(len(done), 2)
                self.assertLess(len(done), len(self.NAMES))
                self.resume_runs_the_rest(out, done)

    def test_ctrl_c_in_a_terminal(self):
        """Ctrl-C on the terminal the batch runs in; the progress line counts events."""
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            try:
                pid, fd = pty.fork()
            except OSError as e:  # a chroot or container without /dev/pts
                self.skipTest(f"no pseudo-terminal can be opened here: {e}")
            if pid == 0:  # the child: a new session with the pty as its terminal
                try:
                    os.execv(BATCH, self.cmd(out, "--events-per-job", "3", *self.files))
                finally:
                    os._exit(127)
            text = b""
            sent = False
            end = time.monotonic() + 120
            while time.monotonic() < end:
                if not sent and len(records(out)) >= 2:
                    os.write(fd, b"\x03")
                    sent = True
                if select.select([fd], [], [], 0.05)[0]:
                    try:
                        chunk = os.read(fd, 4096)
                    except OSError:  # EIO: the terminal closed, the batch ended
                        break
                    if not chunk:
                        break
                    text += chunk
            else:
                os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            os.close(fd)
            text = text.decode(errors="replace")
            self.assertTrue(sent, text)
            self.assertEqual(os.waitstatus_to_exitcode(status), 130, text)
            self.assertRegex(text, r"roedp-batch: \d+ of 12 events done \(\d+%\)")
            self.assertNotIn("roedp-books", text)
            done = self.check_books(out, text)
            self.assertLess(len(done), len(self.NAMES))
            self.resume_runs_the_rest(out, done)


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class MethodKept(unittest.TestCase):
    def test_a_resume_keeps_the_method_of_the_batch(self):
        with tempfile.TemporaryDirectory() as tmp:
            a, b = os.path.join(tmp, "a.ti"), os.path.join(tmp, "b.ti")
            for seed, path in enumerate((a, b), 1):
                assert make_ti.main([path, "--epochs", "400", "--seed", str(seed)]) == 0
            out = os.path.join(tmp, "out")

            def run(*args):
                return subprocess.run([BATCH, "--output", out, "--roedp-event", EVENT, *args],
                                      capture_output=True, text=True, timeout=300)

            r = run("--method", "joint", a)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run("--resume", "--method", "classic", a, b)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("runs the joint method", r.stderr)
            # Without --method the appended event runs with the batch's own method.
            r = run("--resume", a, b)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = read_csv(os.path.join(out, "summary.csv"))
            self.assertEqual([x["method"] for x in rows], ["joint", "joint"])


@unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class FullDisk(unittest.TestCase):
    """A batch on a small file system that fills up; then a resume with room."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.mnt = os.path.join(self.tmp.name, "mnt")
        os.mkdir(self.mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", self.mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {r.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt], capture_output=True)
        ti = os.path.join(self.tmp.name, "one.ti")
        assert make_ti.main([ti, "--epochs", "50", "--seed", "1", "--noise", "0.002"]) == 0
        self.files = []
        for i in range(60):
            self.files.append(os.path.join(self.tmp.name, f"ev{i:02d}.ti"))
            shutil.copy(ti, self.files[-1])

    def test_full_then_resume(self):
        for per_job in ["4", "1"]:
            with self.subTest(events_per_job=per_job):
                try:
                    self.full_then_resume(os.path.join(self.mnt, "b" + per_job), per_job)
                finally:
                    shutil.rmtree(os.path.join(self.mnt, "b" + per_job), ignore_errors=True)
                    subprocess.run(["mount", "-o", "remount,size=3m", self.mnt], check=True)

    def full_then_resume(self, out, per_job):
        cmd = [BATCH, "-o", out, "--roedp-event", EVENT, "--jobs", "2"]
        r = subprocess.run(cmd + ["--events-per-job", per_job] + self.files,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"roedp-batch: {out}: no space left on device", r.stderr)
        self.assertIn("continue with --resume", r.stderr)
        self.assertEqual(r.stderr.count("no space left"), 1, r.stderr)
        for line in r.stderr.splitlines():  # its own messages only
            self.assertRegex(line, r"^(roedp-batch: |  )", r.stderr)
        self.assertLess(len(records(out)), 60)

        subprocess.run(["mount", "-o", "remount,size=64m", self.mnt], check=True)
        r = subprocess.run(cmd + ["--resume"], capture_output=True, text=True, timeout=300)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        r = subprocess.run(cmd + ["--resume-failed"], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("60 of 60 events succeeded", r.stderr)
        self.assertEqual(len(records(out)), 60)

    def test_no_room_to_start(self):
        out = os.path.join(self.mnt, "b")
        with open(os.path.join(self.mnt, "filler"), "wb") as f:
            try:
                f.write(b"x" * (3 << 20))
            except OSError:
                pass
        r = subprocess.run([BATCH, "-o", out, "--roedp-event", EVENT] + self.files,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines(),
                         [line for line in r.stderr.splitlines() if "no event started" in line])

if __name__ == "__main__":
    unittest.main()
