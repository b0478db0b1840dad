"""The quality verdict of roedp-event on small generated events of each kind.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
The build is found through ROEDP_BUILD_DIR (default: <repo>/build/release).
"""

import csv
import os
import random
import re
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
TYPICAL = os.path.join(REPO, "examples", "ti_typical.txt")


def edit_delays(src, dst, change):
    """Copies a ti file with delay = change(delay, elevation) on every record."""
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            v = line.split()
            v[12] = f"{change(float(v[12]), float(v[5])):.6f}"
            out.write(" ".join(v) + "\n")


@unittest.skipUnless(os.access(EVENT, os.X_OK), f"no roedp-event at {EVENT}")
class Verdict(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        rng = random.Random(5)
        cls.ti = {
            "good": TYPICAL,
            # 5 m added below 250 km tangent altitude, as a cycle slip would.
            "slip": (os.path.join(d, "slip.ti"), lambda y, ele: y + 5.0 if ele < -22.6 else y),
            "constant": (os.path.join(d, "constant.ti"), lambda y, ele: 10.0),
            "noisy": (os.path.join(d, "noisy.ti"), lambda y, ele: y + rng.gauss(0.0, 0.3)),
            # About 4 km between rays: one ray per 3 km layer.
            "short": ["--epochs", "300"],
            # Night: the scale heights of 380-440 km fall with altitude.
            "night": ["--epochs", "500", "--nmf2", "2e11", "--hmf2", "340", "--h0", "60",
                      "--nme", "5e9"],
        }
        for kind, recipe in cls.ti.items():
            if isinstance(recipe, tuple):
                edit_delays(TYPICAL, *recipe)
                cls.ti[kind] = recipe[0]
            elif isinstance(recipe, list):
                path = os.path.join(d, kind + ".ti")
                assert make_ti.main([path] + recipe) == 0
                cls.ti[kind] = path
        cls.runs = {}
        for kind, ti in cls.ti.items():
            out = os.path.join(d, "out", kind)
            r = subprocess.run([EVENT, "--output-dir", out, ti], capture_output=True, text=True,
                               timeout=120)
            with open(os.path.join(out, "summary.csv"), newline="") as f:
                cls.runs[kind] = (r, next(csv.DictReader(f)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_verdicts(self):
        # (kind, quality, reasons that must be there)
        cases = [("good", "good", []),
                 ("slip", "bad", ["delay_jump"]),
                 ("short", "bad", ["zigzag", "topside_scale_height"]),
                 ("constant", "bad", ["constant_delays"]),
                 ("noisy", "bad", ["delay_noise"]),
                 ("night", "suspect", ["topside_fallback"])]
        for kind, quality, reasons in cases:
            with self.subTest(kind=kind):
                r, row = self.runs[kind]
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(row["quality"], quality, row["quality_reasons"])
                got = [re.sub(r"@.*", "", x) for x in row["quality_reasons"].split(";") if x]
                for reason in reasons:
                    self.assertIn(reason, got)
                if quality == "good":
                    self.assertEqual(row["quality_reasons"], "")

    def test_slip_is_placed_at_its_altitude(self):
        _, row = self.runs["slip"]
        km = float(re.search(r"delay_jump@(\d+)km", row["quality_reasons"]).group(1))
        self.assertLess(abs(km - 250.0), 5.0)

    def test_fallback_warning_on_standard_error_and_in_the_message(self):
        r, row = self.runs["night"]
        self.assertTrue(row["message"].startswith("WARNING: negative scale height gradient in "),
                        row["message"])
        self.assertIn("roedp-event: " + row["message"] + "\n", r.stderr)
        # Standard output keeps the extrapolation's own lines.
        self.assertIn("WARNING: negative scale height gradient;", r.stdout)
        _, good = self.runs["good"]
        self.assertEqual(good["message"], "")
        self.assertEqual(self.runs["good"][0].stderr, "")

    def test_warning_of_a_run_that_fails_follows_the_reason(self):
        out = os.path.join(self.tmp.name, "out", "fail")
        ti = os.path.join(REPO, "tests", "golden", "correction_fail.ti")
        r = subprocess.run([EVENT, "--output-dir", out, ti], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 1)
        with open(os.path.join(out, "summary.csv"), newline="") as f:
            row = next(csv.DictReader(f))
        reason, warning = row["message"].split("; ", 1)
        self.assertTrue(reason.startswith("topside delay correction failed in iteration "))
        self.assertTrue(warning.startswith("WARNING: negative scale height gradient in "))
        self.assertEqual((row["quality"], row["quality_reasons"]), ("", ""))


if __name__ == "__main__":
    unittest.main()
