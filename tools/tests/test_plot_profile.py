"""Checks of the event and batch plots of plot_profile.py.

Run from the repository root: /usr/bin/python3 -m unittest discover -s tools/tests
"""

import contextlib
import io
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import plot_profile  # noqa: E402

try:
    import netCDF4
except ImportError:
    netCDF4 = None

PNG = b"\x89PNG\r\n\x1a\n"
HEADER = ("event,ti_file,exit_status,nmf2,hmf2,hmf2_plausible,n_negative,lowest_negative_alt_km,"
          "max_rel_gradient_per_km,fit_outliers_last,convergence_max_rel_change,reduced_residual,"
          "message,wall_time_s,host\n")


def write_profile(path, alt, ne, sig):
    with open(path, "w") as f:
        for a, n, s in zip(alt, ne, sig):
            f.write(f"{a:12.6f} {n:16.8E} {s:12.4E}\n")


def chapman(alt, nmf2=1e12, hmf2=300.0):
    z = (np.asarray(alt, dtype=float) - hmf2) / 50.0
    return nmf2 * np.exp(0.5 * (1.0 - z - np.exp(-z)))


def is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == PNG


class EventPlot(unittest.TestCase):
    def test_model_levels_and_peak_from_the_text_profile(self):
        # The model levels start at 440 km; the peak is the largest retrieved density, even
        # when a model level (here a spike) or a level that did not fit is larger.
        alt = np.array([100.0, 200.0, 300.0, 400.0, 440.0, 500.0])
        ne = np.array([-1e9, 5e11, 9e11, 2e11, 2e12, 1e11])
        with tempfile.TemporaryDirectory() as d:
            prof = os.path.join(d, "neprof_iter9.test")
            write_profile(prof, alt, ne, 0.05 * np.abs(ne))
            ev = plot_profile.read_event(d)
            np.testing.assert_array_equal(ev.model, alt >= 440.0)
            self.assertEqual((ev.nmf2, ev.hmf2), (9e11, 300.0))
            # A negative level cannot be drawn on the log axis; the plot is made all the same.
            self.assertEqual(plot_profile.main(["event", d]), 0)
            self.assertTrue(is_png(os.path.join(d, "profile.png")))

    @unittest.skipIf(netCDF4 is None, "python3-netcdf4 is not installed")
    def test_netcdf_product(self):
        alt = np.arange(100.0, 801.0, 50.0)
        ne = chapman(alt)
        with tempfile.TemporaryDirectory() as d:
            nc = os.path.join(d, "profile.nc")
            with netCDF4.Dataset(nc, "w", format="NETCDF4") as ds:
                ds.createDimension("level", alt.size)
                for name, values in [("altitude", alt), ("electron_density", ne),
                                     ("electron_density_sigma", 0.02 * ne),
                                     ("latitude", np.linspace(30.0, 32.0, alt.size)),
                                     ("longitude", np.linspace(10.0, 11.0, alt.size))]:
                    ds.createVariable(name, "f8", ("level",))[:] = values
                # The product's own flags and peak win over the 440 km rule and the maximum.
                ds.createVariable("is_model_level", "i1", ("level",))[:] = alt >= 400.0
                ds.NmF2, ds.hmF2 = 1.5e12, 305.0
            write_profile(os.path.join(d, "neprof_iter9.test"), alt[:3], ne[:3], ne[:3])
            for path in (d, nc):
                with self.subTest(path=path):
                    ev = plot_profile.read_event(path)
                    np.testing.assert_array_equal(ev.alt, alt)
                    np.testing.assert_array_equal(ev.model, alt >= 400.0)
                    self.assertEqual((ev.nmf2, ev.hmf2), (1.5e12, 305.0))
                    self.assertAlmostEqual(ev.lat, 30.0 + 2.0 * 4 / 14)  # the 300 km level
            self.assertEqual(plot_profile.main([d, "-o", os.path.join(d, "p.png")]), 0)
            self.assertTrue(is_png(os.path.join(d, "p.png")))
            # An unreadable product: the directory's text profile is used.
            with open(nc, "wb") as f:
                f.write(b"CDF\x01 broken")
            self.assertEqual(plot_profile.read_event(d).alt.size, 3)


class BatchPlot(unittest.TestCase):
    def test_overview(self):
        with tempfile.TemporaryDirectory() as root:
            rows = []
            for i in range(6):
                name = f"e{i}.ti"
                status = "1" if i == 4 else "0"
                hmf2 = 280.0 + 10 * i
                if status == "0" and i != 5:  # e5 succeeded but lost its profile
                    ev = os.path.join(root, "events", name)
                    os.makedirs(ev)
                    alt = np.arange(100.0, 800.0, 3.0)
                    ne = chapman(alt, hmf2=hmf2)
                    write_profile(os.path.join(ev, "neprof_iter9.test"), alt, ne, 0.02 * ne)
                plaus = "F" if i == 3 else "T"
                vals = ("1e12", str(hmf2), plaus) if status == "0" else ("", "", "")
                msg = "" if status == "0" else '"bad, value"'
                rows.append(f"{name},/x/{name},{status},{','.join(vals)},0,,,,,,{msg},1.5,:\n")
            rows.append("e6.ti,/x/e6.ti,,,,,,,,,,,not run,,\n")
            with open(os.path.join(root, "summary.csv"), "w") as f:
                f.write(HEADER + "".join(rows))

            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                summary, events = plot_profile.read_batch(root)
                self.assertEqual(len(summary), 7)
                self.assertEqual([n for n, _ in events], ["e0.ti", "e1.ti", "e2.ti", "e3.ti"])
                self.assertIn("skipped e5.ti", err.getvalue())
                _, some = plot_profile.read_batch(root, max_profiles=2)
                self.assertEqual([n for n, _ in some], ["e0.ti", "e2.ti"])
                png = os.path.join(root, "ov.png")
                self.assertEqual(plot_profile.main(["batch", root, "-o", png]), 0)
                self.assertTrue(is_png(png))
                self.assertEqual(plot_profile.main(["batch", os.path.join(root, "events")]), 1)


if __name__ == "__main__":
    unittest.main()
