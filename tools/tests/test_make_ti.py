"""Checks of the synthetic ti generator and the profile plot.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
"""

import contextlib
import datetime
import io
import math
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import make_ti  # noqa: E402
import plot_profile  # noqa: E402


def parse_ti(path):
    rows = []
    with open(path) as f:
        for line in f:
            v = line.split()
            rows.append({"fields": v, "ele": float(v[5]),
                         "leo": [float(x) for x in v[6:9]], "gps": [float(x) for x in v[9:12]],
                         "delay": float(v[12])})
    return rows


def tool_geometry(row):
    """Elevation and tangent radius the way the inversion rebuilds them from the record."""
    xleo, xgps = make_ti.cartesian(*row["leo"]), make_ti.cartesian(*row["gps"])
    d = xgps - xleo
    rleo = row["leo"][0]
    zeta = math.acos(float(np.dot(xleo, d)) / float(np.linalg.norm(d)) / rleo)
    return 90.0 - zeta / make_ti.DEG, rleo * math.sin(zeta), xleo, xgps


class GeneratedFile(unittest.TestCase):
    N = 40

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.ti = os.path.join(cls.dir.name, "x.ti")
        cls.truth = os.path.join(cls.dir.name, "x.truth")
        rc = make_ti.main([cls.ti, "--truth", cls.truth, "--epochs", str(cls.N), "--floor", "-2",
                           "--bias", "2.5"])
        assert rc == 0
        cls.rows = parse_ti(cls.ti)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_records_rebuild_the_written_geometry(self):
        self.assertEqual(len(self.rows), self.N)
        model = make_ti.IonoModel()
        ps = []
        for row in self.rows:
            self.assertEqual(len(row["fields"]), 13)
            ele, p, xleo, xgps = tool_geometry(row)
            self.assertAlmostEqual(row["ele"], ele, delta=6e-9)
            self.assertLess(row["ele"], 0.0)
            ps.append(p)
            # The delay was integrated over the rounded positions: recomputing it from the
            # record gives the written value up to its last printed digit.
            self.assertAlmostEqual(row["delay"], make_ti.slant_delay(xleo, xgps, model) + 2.5,
                                   delta=6e-7)
        ps = np.array(ps)
        self.assertTrue(np.all(np.diff(ps) < -1e-3), "tangent radii must fall in time order")
        self.assertTrue(np.all(ps < self.rows[-1]["leo"][0]))
        self.assertAlmostEqual(ps[-1] - make_ti.RE, -2.0, delta=1e-4)
        self.assertGreater(ps[0] - make_ti.RE, 795.0)

    def test_truth_file(self):
        with open(self.truth) as f:
            lines = f.read().splitlines()
        comments = [ln for ln in lines if ln.startswith("#")]
        data = np.loadtxt(self.truth)
        np.testing.assert_array_equal(data[:, 0], np.arange(0.0, 1001.0))
        peak = comments[1].split()
        nm, hm = float(peak[2]), float(peak[5])
        self.assertAlmostEqual(hm, 300.0, delta=0.1)
        self.assertGreaterEqual(nm, data[:, 1].max())
        model = make_ti.IonoModel()
        self.assertLess(float(model.density(hm + 0.01)), nm)
        self.assertLess(float(model.density(hm - 0.01)), nm)


class MissionNetCDF(unittest.TestCase):
    """--format netcdf: the same event in the mission layout, and the options for tests."""
    N = 30

    @classmethod
    def setUpClass(cls):
        import netCDF4
        cls.netCDF4 = netCDF4
        cls.dir = tempfile.TemporaryDirectory()
        cls.ti = os.path.join(cls.dir.name, "x.ti")
        assert make_ti.main([cls.ti, "--epochs", str(cls.N), "--hour", "23.99"]) == 0
        cls.rows = parse_ti(cls.ti)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def write(self, *opts):
        path = os.path.join(self.dir.name, "podTec_L001.nc")
        self.assertEqual(make_ti.main([path, "--format", "netcdf", "--epochs", str(self.N),
                                       "--hour", "23.99"] + list(opts)), 0)
        ds = self.netCDF4.Dataset(path)
        ds.set_auto_mask(False)
        self.addCleanup(ds.close)
        return ds

    def test_same_event_as_the_ti_file(self):
        ds = self.write()
        self.assertEqual(ds.data_model, "NETCDF3_CLASSIC")
        self.assertEqual(list(ds.dimensions), ["time"])
        for i, row in enumerate(self.rows):
            for side, cols in (("LEO", row["leo"]), ("GPS", row["gps"])):
                x = np.array([ds[c + "_" + side][i] for c in "xyz"])
                r = float(np.linalg.norm(x))
                got = (r, math.degrees(math.atan2(x[1], x[0])), math.degrees(math.asin(x[2] / r)))
                np.testing.assert_allclose(got, cols, rtol=1e-13, atol=1e-11)
            self.assertEqual(ds["elevation"][i], row["ele"])
            self.assertAlmostEqual(0.105 * ds["TEC"][i], row["delay"], delta=1e-12)
        # The start: 2026 day 100 at 23.99 h = 23:59:24; time in GPS seconds, 1 record per step.
        att = {k: ds.getncattr(k) for k in ("year", "month", "day", "hour", "minute", "second",
                                            "prn_id", "leo_id", "conid")}
        self.assertEqual(att, {"year": 2026, "month": 4, "day": 10, "hour": 23, "minute": 59,
                               "second": 24.0, "prn_id": 7, "leo_id": "L001", "conid": "G"})
        t = ds["time"][:]
        self.assertTrue(np.all(np.diff(t) > 0))
        self.assertEqual(t[0], (datetime.datetime(2026, 4, 10, 23, 59, 24)
                                - datetime.datetime(1980, 1, 6)).total_seconds())

    def test_rising_reverses_the_rays_not_the_time(self):
        setting, rising = self.write(), self.write("--rising", "--nc-format", "netcdf4")
        self.assertEqual(rising.data_model, "NETCDF4")
        for v in ("TEC", "elevation", "x_LEO", "z_GPS"):
            np.testing.assert_array_equal(rising[v][:], setting[v][::-1])
        ts, tr = setting["time"][:], rising["time"][:]
        np.testing.assert_allclose(tr - tr[0], (ts[-1] - ts)[::-1], atol=1e-6)

    def test_fill_nan_missing_and_dropped(self):
        ds = self.write("--fill", "TEC:2,5", "--nan", "x_GPS:7", "--drop", "z_LEO", "--drop",
                        "prn_id")
        self.assertEqual(ds["TEC"]._FillValue, -999.0)
        np.testing.assert_array_equal(ds["TEC"][[2, 5]], [-999.0, -999.0])
        self.assertTrue(math.isnan(ds["x_GPS"][7]))
        self.assertNotIn("z_LEO", ds.variables)
        self.assertNotIn("prn_id", ds.ncattrs())
        ds = self.write("--fill", "elevation:0", "--missing-value")
        self.assertEqual(ds["elevation"].missing_value, -999.0)
        self.assertNotIn("_FillValue", ds["elevation"].ncattrs())

    def test_drop_every_fills_the_tec_of_those_epochs(self):
        ds = self.write("--drop-every", "5")
        tec = ds["TEC"][:]
        self.assertEqual([i for i in range(self.N) if tec[i] == -999.0],
                         list(range(4, self.N, 5)))

    def test_options_that_cannot_be_met_name_what_to_change(self):
        out = os.path.join(self.dir.name, "never.ti")
        cases = [  # options, texts the message must hold
            (["--leo-lat", "-33"], ["--gps-inc", "70.7"]),
            (["--leo-lat", "80"], ["--leo-lat", "--leo-inc"]),
            (["--floor", "900"], ["--floor"]),
            (["--format", "netcdf", "--fill", "TEC:99"], ["--fill", "--epochs"]),
        ]
        for opts, texts in cases:
            with self.subTest(opts=opts):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertEqual(make_ti.main([out, "--epochs", "20"] + opts), 1)
                for t in texts:
                    self.assertIn(t, err.getvalue())
        self.assertFalse(os.path.exists(out))


class VerdictEvents(unittest.TestCase):
    """Sporadic-E layers, cycle slips and dropped epochs: changes of the plain event."""

    def test_layer_slip_and_drops(self):
        with tempfile.TemporaryDirectory() as d:
            def rows(*opts):
                path = os.path.join(d, "e.ti")
                self.assertEqual(make_ti.main([path, "--epochs", "300"] + list(opts)), 0)
                return parse_ti(path)

            plain = rows()
            alt = np.array([tool_geometry(r)[1] - make_ti.RE for r in plain])
            y = np.array([r["delay"] for r in plain])
            # The slip: 1 m on every ray below 300 km, nothing above.
            slip = np.array([r["delay"] for r in rows("--slip", "1@300", "--slip", "0.5@100")])
            np.testing.assert_allclose(slip - y, 1.0 * (alt < 300) + 0.5 * (alt < 100),
                                       atol=2e-6)
            # The layer (1e12 m-3, 104.5-105.5 km): nothing above it, most on the grazing
            # ray, less below; the path of a ray tangent at the bottom is 2 sqrt(R2^2 - R1^2).
            es = np.array([r["delay"] for r in rows("--nes", "1e12", "--hes", "105")]) - y
            self.assertTrue(np.all(np.abs(es[alt > 105.5]) < 2e-6))
            top = 1.05e-17 * 1e3 * 1e12 * 2 * math.sqrt((make_ti.RE + 105.5) ** 2
                                                        - (make_ti.RE + 104.5) ** 2)
            self.assertLess(es.max(), top * 1.001)
            self.assertGreater(es.max(), 0.2 * top)
            below = alt < 95
            self.assertTrue(np.all(es[below] < 0.3 * top) and np.all(es[below] > 0))
            # The layer itself: nes inside hes -+ wes/2, nothing outside.
            with_es = make_ti.IonoModel(nes=1e12, hes=105.0, wes=1.0)
            excess = with_es.density([104.4, 104.6, 105.4, 105.6]) - make_ti.IonoModel().density(
                [104.4, 104.6, 105.4, 105.6])
            np.testing.assert_allclose(excess, [0.0, 1e12, 1e12, 0.0], atol=1.0)
            # Dropped epochs: every 5th record left out, the others as they were.
            kept = rows("--drop-every", "5")
            self.assertEqual([r["fields"] for r in kept],
                             [r["fields"] for i, r in enumerate(plain) if i % 5 != 4])


class DelayIntegral(unittest.TestCase):
    def setUp(self):
        occ = make_ti.Occultation()
        t_end = occ.time_of_tangent_radius(make_ti.RE)
        # A ray with its tangent point near 250 km, below the F2 peak.
        self.xleo, self.xgps = occ.positions(0.7 * t_end)

    def test_matches_brute_force_and_refinement(self):
        model = make_ti.IonoModel()
        got = make_ti.slant_integral(self.xleo, self.xgps, model)
        finer = make_ti.slant_integral(self.xleo, self.xgps, model, refine=3, order=24)
        self.assertAlmostEqual(got / finer, 1.0, delta=1e-12)
        t = np.linspace(0.0, 1.0, 1_000_001)
        x = self.xleo[None, :] + t[:, None] * (self.xgps - self.xleo)[None, :]
        f = model.density(np.linalg.norm(x, axis=1) - make_ti.RE)
        brute = np.trapz(f, dx=float(np.linalg.norm(self.xgps - self.xleo)) / (t.size - 1))
        self.assertAlmostEqual(got / brute, 1.0, delta=1e-7)

    def test_constant_shell_gives_the_chord(self):
        ne = 2.0e11
        rleo = float(np.linalg.norm(self.xleo))
        _, p = make_ti.ray_geometry(self.xleo, self.xgps)
        cases = [  # shell top altitude, chord length inside it (km)
            (703.7, 2.0 * math.sqrt((make_ti.RE + 703.7) ** 2 - p ** 2)),
            (401.3, 2.0 * math.sqrt((make_ti.RE + 401.3) ** 2 - p ** 2)),
            # LEO inside the shell: from the LEO through the tangent point to the far side.
            (1504.9, math.sqrt((make_ti.RE + 1504.9) ** 2 - p ** 2) + math.sqrt(rleo ** 2 - p ** 2)),
        ]
        for top, chord in cases:
            with self.subTest(top=top):
                got = make_ti.slant_delay(self.xleo, self.xgps, make_ti.ShellModel(ne, top))
                self.assertAlmostEqual(got / (1.05e-17 * ne * chord * 1e3), 1.0, delta=1e-9)


class PlotProfile(unittest.TestCase):
    PROFILE = ("  100.000000   0.12345000E+12   0.3200E+10\n"
               "  200.000000   0.52000000E+12   0.1000E+11\n"
               "  250.000000   ****************   0.1000E+11\n"
               "  300.000000   0.98765432E+12   0.2000E+11\n"
               "  400.000000   0.12345678+101   0.1000-100\n")

    def test_reads_fortran_fields_and_writes_png(self):
        with tempfile.TemporaryDirectory() as d:
            prof = os.path.join(d, "neprof_iter9.test")
            with open(prof, "w") as f:
                f.write(self.PROFILE)
            alt, ne, sig = plot_profile.read_profile(prof)
            np.testing.assert_array_equal(alt, [100.0, 200.0, 300.0, 400.0])
            np.testing.assert_allclose(ne, [1.2345e11, 5.2e11, 9.8765432e11, 1.2345678e100])
            self.assertAlmostEqual(sig[3], 1e-101, delta=1e-115)
            with open(prof, "w") as f:  # a plottable file: the huge value would flatten it
                f.write("".join(self.PROFILE.splitlines(True)[:4]))
            truth = os.path.join(d, "t.truth")
            make_ti.write_truth(truth, make_ti.IonoModel())
            self.assertEqual(plot_profile.main([prof, "--truth", truth, "--title", "t"]), 0)
            png = os.path.join(d, "neprof_iter9.png")
            with open(png, "rb") as f:
                head = f.read(8)
            self.assertEqual(head, b"\x89PNG\r\n\x1a\n")
            self.assertGreater(os.path.getsize(png), 1000)


if __name__ == "__main__":
    unittest.main()
