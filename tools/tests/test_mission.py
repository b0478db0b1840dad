"""Mission NetCDF input (TEC along the link) through roedp-event, roedp-convert and roedp-batch.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
The build is found through ROEDP_BUILD_DIR (default: <repo>/build/release).
"""

import contextlib
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
REPO = os.path.normpath(os.path.join(TOOLS, ".."))
sys.path.insert(0, TOOLS)
import make_ti  # noqa: E402

BUILD = os.environ.get("ROEDP_BUILD_DIR", os.path.join(REPO, "build", "release"))
RUN = os.path.join(BUILD, "run")
NAME = "podTec_L001.2026.100.12.00.0000.G07.01_0001.0001_nc"
GEN = ["--epochs", "120", "--noise", "0.003", "--seed", "4"]


def run(tool, *args, cwd):
    return subprocess.run([os.path.join(RUN, tool)] + list(args), cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def profile(path):
    return np.loadtxt(path).reshape(-1, 3)


def read(path):
    with open(path) as f:
        return f.read()


def summary(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@unittest.skipUnless(all(os.access(os.path.join(RUN, t), os.X_OK)
                         for t in ("roedp", "roedp-event", "roedp-convert")),
                     f"no roedp, roedp-event and roedp-convert in {RUN}")
class MissionInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        assert make_ti.main([cls.path("a.ti")] + GEN) == 0
        variants = {NAME: [], "rising_nc": ["--rising", "--nc-format", "netcdf4"],
                    "fill_nc": ["--fill", "TEC:10,11", "--nan", "x_GPS:50", "--fill",
                                "time:11"],
                    "missing_nc": ["--drop", "z_GPS"]}
        # Delays beyond the reader's 158 m window: the first kept delay decides which stay.
        for name, opts in {"deep_nc": [], "deep_rising_nc": ["--rising"]}.items():
            with contextlib.redirect_stderr(io.StringIO()):
                assert make_ti.main([cls.path(name), "--format", "netcdf", "--epochs", "120",
                                     "--nmf2", "1e13"] + opts) == 0
        for name, opts in variants.items():
            assert make_ti.main([cls.path(name), "--format", "netcdf"] + GEN + opts) == 0
        cls.ti_profile = cls.event("a.ti")[1]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def event(cls, name, tool="roedp-event"):
        """Runs tool on the file in a fresh directory: (result, profile or None, directory)."""
        out = tempfile.mkdtemp(dir=cls.dir)
        args = ["--output-dir", out] if tool == "roedp-event" else []
        r = run(tool, *args, cls.path(name), cwd=out)
        prof = os.path.join(out, "neprof_iter9.test")
        return r, profile(prof) if os.path.exists(prof) else None, out

    def assertSameProfile(self, got, want, rtol):
        self.assertEqual(got.shape, want.shape)
        np.testing.assert_allclose(got[:, 0], want[:, 0], rtol=rtol)
        for c in (1, 2):  # density and sigma, relative to their largest value
            scale = float(np.abs(want[:, c]).max())
            np.testing.assert_allclose(got[:, c], want[:, c], rtol=rtol, atol=rtol * scale)

    def test_same_event_as_ti_and_netcdf_in_either_order(self):
        # A pipe is read as a ti file, whole: looking for a signature must not eat its start.
        out = tempfile.mkdtemp(dir=self.dir)
        r = subprocess.run(["bash", "-c", f'"$0" --output-dir "$1" <(cat "$2")',
                            os.path.join(RUN, "roedp-event"), out, self.path("a.ti")],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(profile(os.path.join(out, "neprof_iter9.test")).tolist(),
                         self.ti_profile.tolist())
        r, setting, out = self.event(NAME)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("dropped", r.stderr)
        self.assertSameProfile(setting, self.ti_profile, 1e-6)
        for s, r in (("", "rising_nc"), ("deep_nc", "deep_rising_nc")):
            with self.subTest(r):
                want = self.event(s)[1] if s else setting
                r, rising, _ = self.event(r)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertSameProfile(rising, want, 1e-12)
        row = summary(os.path.join(out, "summary.csv"))[0]
        self.assertEqual((row["exit_status"], row["dropped_epochs"]), ("0", "0"))

        import xarray as xr
        with xr.open_dataset(os.path.join(out, "profile.nc")) as ds:
            a = ds.attrs
            self.assertEqual((a["event_time"], a["prn"], a["leo"], a["gnss"], a["input_file"]),
                             ("2026-04-10T12:00:00Z", 7, "L001", "G", NAME))
            self.assertEqual((a["input_year"], a["input_leo_id"]), (2026, "L001"))
            self.assertEqual(a["label_4"], "L001")
            self.assertEqual(a["label_5"], 7)

    def test_fill_values_are_dropped_and_counted(self):
        r, got, out = self.event("fill_nc")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("dropped 3 of 120 epochs with a fill, missing or not-a-number value "
                      "(time at epoch 11; TEC at epochs 10, 11; x_GPS at epoch 50)", r.stderr)
        self.assertEqual(summary(os.path.join(out, "summary.csv"))[0]["dropped_epochs"], "3")
        # The same as the ti file without those three records.
        with open(self.path("a.ti")) as f:
            lines = f.readlines()
        with open(self.path("a_less.ti"), "w") as f:
            f.writelines(ln for i, ln in enumerate(lines) if i not in (10, 11, 50))
        self.assertSameProfile(got, self.event("a_less.ti")[1], 1e-6)

    def test_large_and_many_input_attributes_are_bounded(self):
        # An attribute over the 64 KiB an HDF5 attribute can hold, and thousands of others:
        # the product keeps the identifying ones and says what it cut.
        import netCDF4
        shutil.copy(self.path(NAME), self.path("attrs_nc"))
        with netCDF4.Dataset(self.path("attrs_nc"), "a") as d:
            d.setncattr("history", "h" * 100_000)
            for i in range(3000):
                d.setncattr(f"extra_{i}", i)
        r, got, out = self.event("attrs_nc")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNotNone(got)
        import xarray as xr
        with xr.open_dataset(os.path.join(out, "profile.nc")) as ds:
            a = ds.attrs
            self.assertEqual(len(a["input_history"]), 1024)
            self.assertEqual(a["input_leo_id"], "L001")
            self.assertIn("kept 100 of 3012 global attributes of the input", a["input_attributes_comment"])
            self.assertLess(sum(k.startswith("input_extra_") for k in a), 100)

    def test_refusals_write_the_summary_row(self):
        with open(self.path(NAME), "rb") as f:
            head = f.read(200)
        with open(self.path("cut_nc"), "wb") as f:
            f.write(head)
        with open(self.path("picture.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + bytes(40))
        cases = [  # file, message
            ("missing_nc", "no variable z_GPS"),
            ("cut_nc", "file is truncated: 200 of "),
            ("picture.png", "neither a NetCDF file nor a ti file (binary content)"),
        ]
        for name, message in cases:
            with self.subTest(name):
                r, prof, out = self.event(name)
                self.assertEqual(r.returncode, 1)
                self.assertIsNone(prof)
                self.assertIn(f"ERROR: {self.path(name)}: {message}", r.stderr)
                row = summary(os.path.join(out, "summary.csv"))[0]
                self.assertEqual(row["exit_status"], "1")
                self.assertIn(message, row["message"])

    def test_converter_round_trip(self):
        want = self.event(NAME)[1]
        r = run("roedp-convert", self.path(NAME), self.path("conv.ti"), cwd=self.dir)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.event("conv.ti", tool="roedp")[1].tolist(), want.tolist())
        # A ti file is rewritten normalised: the same records, the same profile.
        r = run("roedp-convert", self.path("a.ti"), self.path("norm.ti"), cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.event("norm.ti", tool="roedp")[1].tolist(),
                         self.ti_profile.tolist())
        with open(self.path("norm.ti")) as f:
            first = f.readline().split()
        self.assertEqual(first[:6], ["26", "100", "12", "L001", "7", "-1"])
        # Dropped epochs are said; the input is never the output, by any name.
        r = run("roedp-convert", self.path("fill_nc"), self.path("fill.ti"), cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("dropped 3 of 120 epochs", r.stderr)
        with open(self.path("fill.ti")) as f:
            self.assertEqual(len(f.readlines()), 117)
        os.link(self.path("a.ti"), self.path("hard.ti"))
        os.symlink("a.ti", self.path("soft.ti"))
        before = read(self.path("a.ti"))
        for out in ("a.ti", "./a.ti", "hard.ti", "soft.ti", "../" + os.path.basename(self.dir)
                    + "/a.ti"):
            with self.subTest(out=out):
                r = run("roedp-convert", "a.ti", out, cwd=self.dir)
                self.assertEqual(r.returncode, 2)
                self.assertIn("is the input file", r.stderr)
        self.assertEqual(read(self.path("a.ti")), before)

    @unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed")
    def test_batch_of_both_kinds(self):
        out = self.path("batch")
        files = ["a.ti", NAME, "fill_nc", "missing_nc"]
        r = subprocess.run([os.path.join(TOOLS, "roedp-batch"), "--output", out, "--roedp-event",
                            os.path.join(RUN, "roedp-event"), "--jobs", "2"] + files,
                           cwd=self.dir, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 1, r.stderr)
        rows = summary(os.path.join(out, "summary.csv"))
        self.assertEqual([(x["event"], x["exit_status"], x["dropped_epochs"]) for x in rows],
                         [("a.ti", "0", ""), (NAME, "0", "0"), ("fill_nc", "0", "3"),
                          ("missing_nc", "1", "")])
        self.assertIn("no variable z_GPS", rows[3]["message"])
        self.assertEqual(float(rows[1]["nmf2"]), float(
            summary(os.path.join(self.event(NAME)[2], "summary.csv"))[0]["nmf2"]))


if __name__ == "__main__":
    unittest.main()
