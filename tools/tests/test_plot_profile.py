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
          "message,quality,quality_reasons,wall_time_s,host\n")


def write_profile(path, alt, ne, sig):
    with open(path, "w") as f:
        for a, n, s in zip(alt, ne, sig):
            f.write(f"{a:12.6f} {n:16.8E} {s:12.4E}\n")


def chapman(alt, nmf2=1e12, hmf2=300.0):
    z = (np.asarray(alt, dtype=float) - hmf2) / 50.0
    return nmf2 * np.exp(0.5 * (1.0 - z - np.exp(-z)))


def write_product(path, alt, ne, sig, time=None, profile_id=None, quality=None, extra=None):
    """A small product: the levels, the scalars given, model levels from 440 km."""
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.createDimension("altitude", alt.size)
        for name, values in [("altitude", alt), ("electron_density", ne),
                             ("electron_density_sigma", sig)]:
            v = ds.createVariable(name, "f8", ("altitude",), fill_value=-999.0)
            v[:] = values
        ds.createVariable("is_model_level", "i1", ("altitude",))[:] = alt >= 440.0
        for name, value in (extra or {}).items():
            ds.createVariable(name, "f8", (), fill_value=-999.0)[...] = value
        if time is not None:
            ds.createVariable("time", "f8", ())[...] = time
        if profile_id is not None:
            ds.createVariable("profile_id", str, ())[...] = np.array(profile_id, dtype=object)
        ds.label_1, ds.label_2, ds.label_3 = 26, 100, 12.5
        ds.label_4, ds.label_5 = "L001", 7
        if quality:
            ds.quality, ds.quality_reasons = quality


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
                ds.label_1, ds.label_2, ds.label_3 = 26, 100, 12.5
                ds.label_4, ds.label_5 = "L001", 7
                ds.quality, ds.quality_reasons = "suspect", "topside_fallback"
            write_profile(os.path.join(d, "neprof_iter9.test"), alt[:3], ne[:3], ne[:3])
            for path in (d, nc):
                with self.subTest(path=path):
                    ev = plot_profile.read_event(path)
                    np.testing.assert_array_equal(ev.alt, alt)
                    np.testing.assert_array_equal(ev.model, alt >= 400.0)
                    self.assertEqual((ev.nmf2, ev.hmf2), (1.5e12, 305.0))
                    self.assertAlmostEqual(ev.lat, 30.0 + 2.0 * 4 / 14)  # the 300 km level
                    self.assertEqual(plot_profile.event_heading(ev),
                                     "2026-04-10 12:30:00 UTC, LEO L001, PRN 7")
                    self.assertEqual((ev.quality, ev.quality_reasons),
                                     ("suspect", "topside_fallback"))
                    title = plot_profile.make_figure(ev).texts[0].get_text()
                    self.assertIn("2026-04-10 12:30:00 UTC, LEO L001, PRN 7", title)
                    self.assertIn("quality: suspect (topside_fallback)", title)
            self.assertEqual(plot_profile.main([d, "-o", os.path.join(d, "p.png")]), 0)
            self.assertTrue(is_png(os.path.join(d, "p.png")))
            # An unreadable product: the directory's text profile is used.
            with open(nc, "wb") as f:
                f.write(b"CDF\x01 broken")
            self.assertEqual(plot_profile.read_event(d).alt.size, 3)


    @unittest.skipIf(netCDF4 is None, "python3-netcdf4 is not installed")
    def test_product_time_name_e_peak_sporadic_e_and_sigma_as_given(self):
        # A rising event: its labels hold the time of the first kept ray (12:30:00), the
        # product the start of the occultation (12:22:39): the title gives the product's.
        alt = np.arange(90.0, 801.0, 3.0)
        ne = chapman(alt)
        sig = np.where(alt > 600, np.nan, 0.05 * ne)  # no sigma on the highest levels
        es = (np.abs(alt - 105) <= 10).astype(float)
        with tempfile.TemporaryDirectory() as d:
            nc = os.path.join(d, "profile.nc")
            write_product(nc, alt, ne, sig, time=1775822400.0 + 22 * 60 + 39,
                          profile_id="L001_G07_2026-100T122239",
                          extra={"NmE": 2e11, "hmE": 105.0, "es_altitude_km": 105.2})
            with netCDF4.Dataset(nc, "a") as ds:
                ds.createVariable("sporadic_e_level", "i1", ("altitude",))[:] = es
            ev = plot_profile.read_event(nc)
            self.assertEqual(ev.alt.size, alt.size)  # levels without sigma are kept
            self.assertTrue(np.isnan(ev.sig[-1]))
            self.assertEqual(plot_profile.event_heading(ev),
                             "2026-04-10 12:22:39 UTC, LEO L001, PRN 7")
            self.assertEqual(ev.profile_id, "L001_G07_2026-100T122239")
            self.assertEqual((ev.nme, ev.hme, ev.es_altitude), (2e11, 105.0, 105.2))
            np.testing.assert_array_equal(ev.es_level, es != 0)
            labels = [ln.get_label() for ln in plot_profile.make_figure(ev).axes[0].lines]
            self.assertIn("E peak 2e+11 m⁻³ at 105.0 km", labels)
            self.assertIn("sporadic E at 105.2 km", labels)
            self.assertIn("spoilt by sporadic E", labels)
            # The comparison is titled with the event's name and time.
            fig = plot_profile.make_comparison([ev, ev], ["classic", "joint"], title="x")
            self.assertEqual(fig.texts[0].get_text(),
                             "x\nL001_G07_2026-100T122239, 2026-04-10 12:22:39 UTC, LEO L001, "
                             "PRN 7")

    def test_heading_of_odd_labels(self):
        ev = plot_profile.Event(np.array([300.0]), np.array([1e12]), np.array([1e11]))
        for labels, heading in [
                ({}, ""),
                ({"label_1": 24, "label_2": 366, "label_3": 23.99999}, "2024-12-31 23:59:59 UTC"),
                # Not a day of that year, an hour past midnight: the labels as they are.
                ({"label_1": 25, "label_2": 366, "label_3": 1.0}, "year 2025 day 366 hour 1"),
                ({"label_1": 2026, "label_2": 1, "label_3": 25.0}, "year 2026 day 1 hour 25"),
                ({"label_1": 26, "label_2": 1, "label_3": float("nan"), "label_5": 3}, "PRN 3"),
                ({"label_4": b"L2  "}, "LEO L2")]:
            with self.subTest(labels=labels):
                ev.labels = labels
                self.assertEqual(plot_profile.event_heading(ev), heading)

    def test_uncertainty_band_only_where_it_can_be_drawn(self):
        # sigma larger than ne below 250 km: no band there, the upper bound drawn instead.
        alt = np.arange(150.0, 440.0, 10.0)
        ne = chapman(alt)
        sig = np.where(alt < 250.0, 3.0 * ne, 0.2 * ne)
        fig = plot_profile.make_figure((alt, ne, sig))
        ax, sx = fig.axes
        band = ax.collections[0].get_paths()[0].vertices
        self.assertGreaterEqual(band[:, 1].min(), 250.0)
        upper = {ln.get_label(): ln for ln in ax.lines}["ne + sigma (where ne - sigma ≤ 0)"]
        np.testing.assert_allclose(upper.get_xdata()[alt < 250.0], 4.0 * ne[alt < 250.0])
        self.assertTrue(np.isnan(upper.get_xdata()[alt >= 250.0]).all())
        self.assertEqual([ln.get_label() for ln in sx.lines], ["sigma", "|ne|"])


class BatchPlot(unittest.TestCase):
    def test_overview(self):
        # (status, quality, profile): e5 succeeded but lost its profile, e7's profile is all
        # NaN, e6 was never run.
        cases = [("0", "good", True), ("0", "suspect", True), ("0", "good", True),
                 ("0", "bad", True), ("1", "", False), ("0", "good", False), ("", "", False),
                 ("0", "bad", "nan")]
        with tempfile.TemporaryDirectory() as root:
            rows = []
            for i, (status, quality, profile) in enumerate(cases):
                name = f"e{i}.ti"
                hmf2 = 280.0 + 10 * i
                if profile:
                    ev = os.path.join(root, "events", name)
                    os.makedirs(ev)
                    alt = np.arange(100.0, 800.0, 3.0)
                    ne = chapman(alt, hmf2=hmf2) if profile is True else np.full(alt.size, np.nan)
                    write_profile(os.path.join(ev, "neprof_iter9.test"), alt, ne, 0.02 * ne)
                plaus = "0" if i == 3 else "1"
                vals = ("1e12", str(hmf2), plaus) if status == "0" else ("", "", "")
                msg = {"1": '"bad, value"', "": "not run"}.get(status, "")
                rows.append(f"{name},/x/{name},{status},{','.join(vals)},0,,,,,,{msg},{quality},,"
                            "1.5,:\n")
            with open(os.path.join(root, "summary.csv"), "w") as f:
                f.write(HEADER + "".join(rows))

            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                summary, events = plot_profile.read_batch(root)
                self.assertEqual(len(summary), 8)
                self.assertEqual([(n, ev.quality) for n, ev in events],
                                 [("e0.ti", "good"), ("e1.ti", "suspect"), ("e2.ti", "good"),
                                  ("e3.ti", "bad")])
                self.assertIn("skipped e5.ti", err.getvalue())
                self.assertIn("skipped e7.ti: no finite level", err.getvalue())
                self.assertEqual(plot_profile.batch_counts(summary),
                                 "8 events: 6 succeeded (3 good, 1 suspect, 2 bad), 1 failed, "
                                 "1 not run")
                _, some = plot_profile.read_batch(root, max_profiles=2)
                self.assertEqual([n for n, _ in some], ["e0.ti", "e3.ti"])
                for min_quality, names in [("good", ["e0.ti", "e2.ti"]),
                                           ("suspect", ["e0.ti", "e1.ti", "e2.ti"])]:
                    with self.subTest(min_quality=min_quality):
                        _, sel = plot_profile.read_batch(root, min_quality=min_quality)
                        self.assertEqual([n for n, _ in sel], names)
                        png = os.path.join(root, f"{min_quality}.png")
                        self.assertEqual(plot_profile.main(["batch", root, "-o", png,
                                                            "--min-quality", min_quality]), 0)
                        self.assertTrue(is_png(png))
                png = os.path.join(root, "ov.png")
                self.assertEqual(plot_profile.main(["batch", root, "-o", png]), 0)
                self.assertTrue(is_png(png))
                self.assertEqual(plot_profile.main(["batch", os.path.join(root, "events")]), 1)
                with self.assertRaises(SystemExit):
                    plot_profile.main(["batch", root, "--min-quality", "bad"])

    def test_no_profile_to_draw_is_said_in_words(self):
        rows = [{"event": "a", "exit_status": "1"}, {"event": "b", "exit_status": "0",
                                                     "quality": "bad"}]
        for min_quality, why in [(None, "no readable profile among the succeeded events"),
                                 ("good", "none of quality good or better")]:
            with self.subTest(min_quality=min_quality):
                fig = plot_profile.make_overview(rows, [], min_quality=min_quality)
                self.assertEqual(len(fig.axes), 1)
                self.assertEqual(fig.axes[0].texts[0].get_text(), "no profiles to draw: " + why)
        fig = plot_profile.make_overview(rows[:1], [])
        self.assertEqual(fig.axes[0].texts[0].get_text(), "no profiles to draw: no event succeeded")

    @unittest.skipIf(netCDF4 is None, "python3-netcdf4 is not installed")
    def test_overview_of_products_has_nmf2_against_time_and_a_map(self):
        with tempfile.TemporaryDirectory() as root:
            rows = []
            for i in range(3):
                ev = os.path.join(root, "events", f"e{i}")
                os.makedirs(ev)
                alt = np.arange(100.0, 800.0, 3.0)
                ne = chapman(alt, nmf2=1e12 * (1 + i))
                write_product(os.path.join(ev, "profile.nc"), alt, ne, 0.02 * ne,
                              time=1775822400.0 + 600 * i, quality=("good", ""),
                              extra={"NmF2": 1e12 * (1 + i), "hmF2": 300.0,
                                     "latitude": 10.0 * i, "longitude": -20.0 * i})
                rows.append({"event": f"e{i}", "exit_status": "0", "quality": "good",
                             "nmf2": str(1e12 * (1 + i)), "hmf2": "300"})
            with open(os.path.join(root, "summary.csv"), "w") as f:
                f.write("event,exit_status,nmf2,hmf2,quality\n")
                f.write("".join(f"{r['event']},0,{r['nmf2']},300,good\n" for r in rows))
            _, events = plot_profile.read_batch(root)
            self.assertEqual([ev.time for _, ev in events],
                             [1775822400.0, 1775823000.0, 1775823600.0])
            self.assertEqual([(ev.lat, ev.lon) for _, ev in events],
                             [(0.0, 0.0), (10.0, -20.0), (20.0, -40.0)])
            fig = plot_profile.make_overview(rows, events)
            titles = [ax.get_title() for ax in fig.axes]
            self.assertIn("NmF2 against time", titles)
            self.assertIn("NmF2 at the events' places", titles)
            png = os.path.join(root, "ov.png")
            self.assertEqual(plot_profile.main(["batch", root, "-o", png]), 0)
            self.assertTrue(is_png(png))

    def test_counts_of_a_summary_without_verdicts(self):
        rows = [{"exit_status": "0"}, {"exit_status": "0"}, {"exit_status": "2"},
                {"exit_status": ""}]
        self.assertEqual(plot_profile.batch_counts(rows),
                         "4 events: 2 succeeded, 1 failed, 1 not run")
        rows[0]["quality"] = "good"
        self.assertEqual(plot_profile.batch_counts(rows),
                         "4 events: 2 succeeded (1 good, 0 suspect, 0 bad, 1 without a verdict), "
                         "1 failed, 1 not run")


class ComparePlot(unittest.TestCase):
    def test_two_profiles_with_the_truth(self):
        alt = np.arange(100.0, 500.0, 4.0)
        fine = np.arange(0.0, 1000.0, 1.0)
        with tempfile.TemporaryDirectory() as d:
            a, b = os.path.join(d, "a.test"), os.path.join(d, "b.test")
            write_profile(a, alt, chapman(alt, nmf2=1.05e12, hmf2=305.0), 1e10 + 0 * alt)
            write_profile(b, alt, chapman(alt), 1e9 + 0 * alt)
            truth = os.path.join(d, "t.truth")
            np.savetxt(truth, np.column_stack([fine, chapman(fine)]), header="altitude ne")
            out = os.path.join(d, "c.png")
            self.assertEqual(plot_profile.main(["compare", a, b, "--labels", "classic", "joint",
                                                "--truth", truth, "-o", out]), 0)
            self.assertTrue(is_png(out))
            peak = plot_profile.truth_peak(fine, chapman(fine))
            self.assertAlmostEqual(peak[1], 300.0, delta=0.05)
            # A missing profile is an error that names it, and no picture.
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                self.assertEqual(plot_profile.main(["compare", a, os.path.join(d, "none"),
                                                    "-o", os.path.join(d, "x.png")]), 1)
            self.assertIn("none", err.getvalue())
            self.assertFalse(os.path.exists(os.path.join(d, "x.png")))


if __name__ == "__main__":
    unittest.main()
