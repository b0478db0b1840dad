"""The products of roedp-event and the day file of roedp-batch, opened as a user would.

Needs the built roedp-event in the environment variable ROEDP_EVENT (roedp-collect and
roedp-batch are found beside it); skipped without it or without xarray. From the root:
  ROEDP_EVENT=build/release/run/roedp-event /usr/bin/python3 -m unittest \
      discover -s tools/tests -p test_product_xarray.py
"""

import csv
import ctypes
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import netCDF4
    import numpy as np
    import xarray as xr
except ImportError:  # pragma: no cover - depends on the machine
    xr = None

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ROOT = os.path.normpath(os.path.join(TOOLS, ".."))
EVENT = os.environ.get("ROEDP_EVENT", "")
BIN = os.path.dirname(os.path.abspath(EVENT)) if EVENT else ""
sys.path.insert(0, TOOLS)
import make_ti  # noqa: E402

# The names a CF profile feature needs, and the per-event values that must survive combining.
SCALARS = ["NmF2", "hmF2", "hmF2_plausible", "n_negative_density", "lowest_negative_altitude_km",
           "max_relative_gradient_per_km", "fit_outliers_last_iteration",
           "convergence_max_relative_change", "reduced_residual", "method", "exit_status",
           "retrieval_complete", "n_retrieved_levels", "n_observations_truncated", "quality",
           "quality_reasons", "delay_noise_m", "zigzag_index", "NmE", "hmE", "vtec",
           "vtec_topside_model", "local_time", "sporadic_e", "es_altitude_km"]


def geodetic_latitude(geocentric_deg, radius_km):
    """WGS84 geodetic latitude (deg) of a point at a geocentric latitude and radius, by the
    fixed-point iteration of tan(lat) = (z + e2 N sin(lat)) / p."""
    a, f = 6378.137, 1 / 298.257223563
    e2 = f * (2 - f)
    phi = np.radians(geocentric_deg)
    p, z = radius_km * np.cos(phi), radius_km * np.sin(phi)
    lat = phi
    for _ in range(50):
        n = a / np.sqrt(1 - e2 * np.sin(lat) ** 2)
        lat = np.arctan2(z + e2 * n * np.sin(lat), p)
    return float(np.degrees(lat))

def rewritten(source, target, **values):
    """A copy of the NetCDF file source at target, some variables given other values."""
    with netCDF4.Dataset(source) as a, netCDF4.Dataset(target, "w") as b:
        b.setncatts({k: a.getncattr(k) for k in a.ncattrs()})
        for d in a.dimensions.values():
            b.createDimension(d.name, None if d.isunlimited() else len(d))
        for v in a.variables.values():
            atts = {k: v.getncattr(k) for k in v.ncattrs()}
            w = b.createVariable(v.name, v.datatype, v.dimensions,
                                 fill_value=atts.pop("_FillValue", None))
            w.setncatts(atts)
            v.set_auto_maskandscale(False)
            w.set_auto_maskandscale(False)
            w[...] = values.get(v.name, v[...])


class Udunits:
    """Parses unit strings with the UDUNITS-2 library (Debian's libudunits2-0)."""

    def __init__(self):
        lib = ctypes.CDLL("libudunits2.so.0")
        lib.ut_set_error_message_handler.restype = ctypes.c_void_p
        lib.ut_set_error_message_handler.argtypes = [ctypes.c_void_p]
        lib.ut_set_error_message_handler(lib.ut_ignore)
        lib.ut_read_xml.restype = ctypes.c_void_p
        lib.ut_read_xml.argtypes = [ctypes.c_char_p]
        lib.ut_parse.restype = ctypes.c_void_p
        lib.ut_parse.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.ut_free.argtypes = [ctypes.c_void_p]
        self.lib, self.system = lib, lib.ut_read_xml(None)
        if not self.system:
            raise OSError("UDUNITS-2 has no unit database")

    def parses(self, units):
        unit = self.lib.ut_parse(self.system, units.encode(), 0)  # UT_ASCII
        self.lib.ut_free(unit)
        return bool(unit)


def python_blocks(readme, section):
    """The ```python blocks of a README section (from its heading to the next of its level)."""
    level = section.split()[0]
    start = readme.index(section + "\n")
    end = readme.find("\n" + level + " ", start + len(section))
    text = readme[start:end if end >= 0 else None]
    return re.findall(r"```python\n(.*?)```", text, re.S)


@unittest.skipIf(xr is None, "xarray is not installed")
@unittest.skipUnless(EVENT and os.access(EVENT, os.X_OK), "ROEDP_EVENT names no executable")
class Products(unittest.TestCase):
    """One event from the shipped sample, and a batch of three generated events and a broken
    file, laid out as the README's Python section expects them (out/ev1, out/batch)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cwd = cls.tmp.name
        out = os.path.join(cls.cwd, "out")
        cls.ev1 = os.path.join(out, "ev1", "profile.nc")
        cls.ev1_joint = os.path.join(out, "ev1_joint", "profile.nc")
        for path, method in [(cls.ev1, "classic"), (cls.ev1_joint, "joint")]:
            subprocess.run([EVENT, "--method", method, "--output-dir", os.path.dirname(path),
                            os.path.join(ROOT, "examples", "ti_typical.txt")], check=True,
                           stdout=subprocess.DEVNULL)
        ti = os.path.join(cls.cwd, "ti")
        os.makedirs(ti)
        # Three events at different places and with different numbers of levels; in time
        # e2, e3, e1.
        for seed, args in enumerate([["--epochs", "120", "--leo-lat", "-61", "--leo-lon", "30", "--gps-inc", "70"],
                                     ["--epochs", "150", "--leo-lat", "10", "--leo-lon", "-120", "--azimuth", "-15"],
                                     ["--epochs", "200", "--leo-lat", "45", "--leo-lon", "100"]],
                                    1):
            assert make_ti.main([os.path.join(ti, f"e{seed}.ti"), "--seed", str(seed), "--noise",
                                 "0.002", "--prn", str(seed + 10), "--hour", str((seed + 1) % 3 + 1.5)]
                                + args) == 0
        with open(os.path.join(ti, "broken.ti"), "w") as f:
            f.write("1 2 3\n")
        cls.batch = os.path.join(out, "batch")
        cls.batch_run = subprocess.run(
            [os.path.join(BIN, "roedp-batch"), "--output", cls.batch, "--roedp-event", EVENT,
             "--jobs", "2"] + sorted(glob.glob(os.path.join(ti, "*.ti"))),
            capture_output=True, text=True, timeout=300)
        cls.events = ["e1.ti", "e2.ti", "e3.ti"]
        # A second batch, of the other method, for the README's combined day files.
        subprocess.run([os.path.join(BIN, "roedp-batch"), "--output", os.path.join(out, "batch2"),
                        "--roedp-event", EVENT, "--method", "joint",
                        os.path.join(ti, "e1.ti")], check=True, capture_output=True, timeout=300)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def product(self, event):
        return os.path.join(self.batch, "events", event, "profile.nc")

    def temp_dir(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name

    def test_cf_profile_feature(self):
        """What CF-1.8 asks of a profile feature, on the raw file, of either method."""
        try:
            udunits = Udunits()
        except OSError as e:
            self.skipTest(f"UDUNITS-2 is not installed ({e})")
        for path, own in [(self.ev1, ["topside_iterations_run", "topside_scale_height_slope"]),
                          (self.ev1_joint, ["bias_m", "scale_height_evaluations"])]:
            with self.subTest(path=path):
                self.check_cf_profile(path, udunits, SCALARS + own)

    def check_cf_profile(self, path, udunits, scalars):
        with netCDF4.Dataset(path) as nc:
            g = {a: nc.getncattr(a) for a in nc.ncattrs()}
            self.assertEqual(g["Conventions"], "CF-1.8")
            self.assertEqual(g["featureType"], "profile")
            self.assertEqual((g["prn"], g["leo"], g["gnss"]), (7, "L001", "G"))
            for name in ["NmF2", "hmF2", "hmF2_plausible", "reduced_residual"]:
                self.assertIn(name, g, "global attributes stay for ncdump readers")
            v = nc.variables
            self.assertEqual(list(nc.dimensions), ["altitude"])
            for name in ["time", "latitude", "longitude", "profile_id"] + scalars:
                self.assertIn(name, v)
                self.assertEqual(v[name].dimensions, (), name)
            self.assertEqual(v["profile_id"].cf_role, "profile_id")
            self.assertEqual(v["time"].standard_name, "time")
            self.assertEqual(v["time"].units, "seconds since 1970-01-01T00:00:00Z")
            self.assertEqual((v["latitude"].standard_name, v["latitude"].units),
                             ("latitude", "degrees_north"))
            self.assertEqual((v["longitude"].standard_name, v["longitude"].units),
                             ("longitude", "degrees_east"))
            # The vertical coordinate: a coordinate variable, up, radius minus 6370 km, not
            # CF's altitude (above the geoid).
            alt = v["altitude"]
            self.assertEqual(alt.dimensions, ("altitude",))
            self.assertEqual((alt.units, alt.positive, alt.axis), ("km", "up", "Z"))
            self.assertNotIn("standard_name", alt.ncattrs())
            self.assertNotIn("_FillValue", alt.ncattrs())
            self.assertIn("6370", alt.long_name)
            self.assertTrue(np.all(np.diff(alt[:]) > 0))
            h = v["height_above_reference_ellipsoid"]
            self.assertEqual((h.standard_name, h.units), ("height_above_reference_ellipsoid", "km"))
            ne = v["electron_density"]
            coords = ne.coordinates.split()
            for c in ["time", "latitude", "longitude", "height_above_reference_ellipsoid"]:
                self.assertIn(c, coords)
            self.assertEqual(ne.ancillary_variables.split(),
                             ["electron_density_sigma", "is_model_level", "sporadic_e_level"])
            for c in coords + ne.ancillary_variables.split():
                self.assertIn(c, v, "coordinates and ancillary variables name variables")
            flag = v["is_model_level"]
            self.assertEqual(flag.dtype, np.int8)
            self.assertEqual(len(flag.flag_values), len(flag.flag_meanings.split()))
            for var in v.values():
                attrs = var.ncattrs()
                self.assertIn("long_name", attrs, var.name)
                if "flag_values" in attrs:
                    self.assertNotIn("units", attrs, f"{var.name}: a flag has no units")
                    self.assertEqual(np.asarray(var.flag_values).dtype, var.dtype, var.name)
                elif var.dtype != str:
                    self.assertIn("units", attrs, var.name)
                if "units" in attrs:
                    self.assertTrue(udunits.parses(var.units), f"{var.name}: units {var.units!r}")
                if var.name in ("n_negative_density", "exit_status", "n_retrieved_levels"):
                    self.assertTrue(np.issubdtype(var.dtype, np.integer), var.name)

    def test_one_event_in_xarray(self):
        with xr.open_dataset(self.ev1) as ds:
            # The event's time from the labels of its first observation: 26 100 12.02...:
            # day 100 of 2026, 12.02... h.
            self.assertEqual((ds.attrs["label_1"], ds.attrs["label_2"]), (26, 100))
            want = np.datetime64("2026-04-10T00:00:00") + np.timedelta64(
                round(ds.attrs["label_3"] * 3600e6), "us")
            self.assertLess(abs(ds.time.values - want), np.timedelta64(1, "us"))
            self.assertEqual(ds.is_model_level.dtype, np.int8, "the flag decodes as an integer")
            near = ds.sel(altitude=300, method="nearest")
            self.assertLess(abs(float(near.altitude) - 300), 3)
            retrieved = ds.where(ds.is_model_level == 0, drop=True)
            self.assertEqual(float(retrieved.electron_density.max()), float(ds.NmF2))
            self.assertEqual(float(ds.hmF2), float(retrieved.electron_density.idxmax()))
            # The event's position: the tangent point at the peak level, its latitude WGS84
            # geodetic (about 0.17 degrees poleward of the geocentric one at 30 degrees).
            peak = retrieved.sel(altitude=float(ds.hmF2))
            gc = float(peak.tangent_geocentric_latitude)
            self.assertAlmostEqual(float(ds.latitude),
                                   geodetic_latitude(gc, 6370 + float(ds.hmF2)), places=8)
            self.assertGreater(float(ds.latitude) - gc, 0.1)
            self.assertEqual(float(ds.longitude), float(peak.tangent_geocentric_longitude))
            self.assertEqual(str(ds.profile_id.values), "L001_G07_2026-100T120118")
            self.assertEqual(int(ds.exit_status), 0)
        # The joint method's peak lies between levels: the event is at the level nearest it.
        with xr.open_dataset(self.ev1_joint) as ds:
            retrieved = ds.where(ds.is_model_level == 0, drop=True)
            k = int(abs(retrieved.altitude - ds.hmF2).argmin())
            self.assertNotEqual(float(ds.hmF2), float(retrieved.altitude[k]))
            self.assertAlmostEqual(
                float(ds.latitude),
                geodetic_latitude(float(retrieved.tangent_geocentric_latitude[k]),
                                  6370 + float(retrieved.altitude[k])), places=8)
            self.assertEqual(str(ds.method.values), "joint")

    def test_height_above_ellipsoid(self):
        """Beside the sphere's altitude, the height above WGS84 at the tangent points: at -61
        degrees about 8 km more (the ellipsoid's radius there is 6361.8 km)."""
        with xr.open_dataset(self.product("e1.ti")) as ds:
            a, f = 6378.137, 1 / 298.257223563
            b = a * (1 - f)
            lat = np.radians(ds.tangent_geocentric_latitude.values)
            r_ell = a * b / np.sqrt((b * np.cos(lat)) ** 2 + (a * np.sin(lat)) ** 2)
            diff = ds.height_above_reference_ellipsoid.values - ds.altitude.values
            ok = np.isfinite(lat)
            self.assertTrue(ok.sum() > 10)
            np.testing.assert_allclose(diff[ok], 6370 - r_ell[ok], atol=0.3)
            self.assertTrue(np.all(np.isfinite(ds.height_above_reference_ellipsoid.values)))

    def test_failed_event(self):
        out = self.temp_dir()
        rc = subprocess.run([EVENT, "--output-dir", out, os.path.join(out, "missing.ti")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        self.assertEqual(rc, 1)
        with xr.open_dataset(os.path.join(out, "profile.nc")) as ds:
            self.assertEqual(ds.sizes["altitude"], 0)
            self.assertTrue(np.isnan(ds.NmF2.values))
            self.assertEqual(int(ds.exit_status), 1)
            self.assertEqual(int(ds.retrieval_complete), 0)
            self.assertEqual(ds.attrs["NmF2"], -999.0)
            self.assertEqual(ds.attrs["retrieval_complete"], 0)

    def test_combine_three_products(self):
        files = [self.product(e) for e in self.events]
        singles = [xr.open_dataset(f) for f in files]
        for s in singles:
            self.addCleanup(s.close)
        self.assertEqual(len({s.sizes["altitude"] for s in singles}), 3, "level counts differ")
        with xr.open_mfdataset(files, combine="nested", concat_dim="event") as ds:
            self.assertEqual(ds.sizes["event"], 3)
            self.assertEqual(ds.NmF2.dims, ("event",))
            np.testing.assert_array_equal(ds.NmF2.values, [float(s.NmF2) for s in singles])
            np.testing.assert_array_equal(ds.time.values, [s.time.values for s in singles])
            np.testing.assert_array_equal(ds.latitude.values, [float(s.latitude) for s in singles])
            for i, s in enumerate(singles):
                one = ds.isel(event=i).sel(altitude=s.altitude)
                np.testing.assert_array_equal(one.electron_density.values,
                                              s.electron_density.values)

    def test_day_file(self):
        """One layout whatever the day holds: every value of an event a variable along
        event, in time order; the levels padded to a fixed length; the density on the fixed
        altitude grid, linear between the event's levels."""
        self.assertEqual(self.batch_run.returncode, 1, self.batch_run.stderr)
        self.assertIn("3 in the day file", self.batch_run.stderr)
        with xr.open_dataset(os.path.join(self.batch, "profiles.nc")) as ds:
            self.assertEqual(ds.attrs["featureType"], "profile")
            order = ["e2.ti", "e3.ti", "e1.ti"]
            self.assertEqual(list(ds.event_name.values), order)
            self.assertTrue(np.all(np.diff(ds.time.values) > np.timedelta64(0)))
            self.assertEqual(dict(ds.sizes), {"event": 3, "level": 768, "altitude": 361})
            np.testing.assert_array_equal(ds.altitude.values, np.arange(80, 801, 2))
            self.assertEqual(len(set(ds.profile_id.values)), 3)
            self.assertEqual(ds.prn.dtype, np.int32)
            self.assertEqual(list(ds.prn.values), [12, 13, 11])
            self.assertIn("method_layer_spacing_pass2_km", ds.attrs)
            at300 = ds.sel(altitude=300).electron_density.values
            for i, e in enumerate(order):
                with xr.open_dataset(self.product(e)) as one:
                    n = one.sizes["altitude"]
                    ev = ds.isel(event=i)
                    self.assertEqual(int(ev.n_levels), n)
                    for name in ["electron_density", "altitude", "height_above_reference_ellipsoid"]:
                        level = ev["level_" + name].values
                        np.testing.assert_array_equal(level[:n], one[name].values)
                        self.assertTrue(np.all(np.isnan(level[n:])), "padded with fill")
                    alt, ne = one.altitude.values, one.electron_density.values
                    grid = np.interp(ds.altitude.values, alt, ne, left=np.nan, right=np.nan)
                    np.testing.assert_allclose(ev.electron_density.values, grid, rtol=1e-12)
                    self.assertEqual(at300[i], grid[110])
                    model = ev.is_model_level.values[np.isfinite(grid)]
                    self.assertEqual(model.min(), 0)
                    self.assertEqual(model.max(), 1)
                    for name in SCALARS + ["time", "latitude", "longitude", "profile_id"]:
                        if one[name].dtype.kind == "f":
                            np.testing.assert_equal(ev[name].values, one[name].values)
                        else:
                            self.assertEqual(ev[name].values, one[name].values, name)
                    for att, var in [("ti_file", "ti_file"), ("history", "product_history"),
                                     ("roedp_version", "product_roedp_version"),
                                     ("leo", "leo")]:
                        self.assertEqual(str(ev[var].values), one.attrs[att], var)
            df = ds[["NmF2", "hmF2", "time", "latitude", "longitude"]].to_dataframe()
            self.assertEqual(len(df), 3)
        with xr.open_dataset(os.path.join(self.batch, "profiles.nc"), group="omitted") as om:
            self.assertEqual(list(om.event_name.values), ["broken.ti"])
            self.assertEqual(list(om.exit_status.values), [1])
            self.assertIn("file is truncated", str(om.reason.values[0]))

    def test_day_files_combine(self):
        """A day file of one event and one of the others, of another method, combine along
        event; an empty one has the same layout."""
        batch = os.path.join(self.temp_dir(), "b")
        shutil.copytree(self.batch, batch)
        collect = os.path.join(BIN, "roedp-collect")
        with open(os.path.join(batch, "summary.csv")) as f:
            lines = f.readlines()
        days = []
        for keep in (["e1.ti"], ["e2.ti", "e3.ti"], []):
            with open(os.path.join(batch, "summary.csv"), "w") as f:
                f.writelines([lines[0]] + [x for x in lines[1:] if x.split(",")[0] in keep])
            days.append(os.path.join(batch, f"day{len(days)}.nc"))
            r = subprocess.run([collect, "--output", days[-1], batch], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        joint = os.path.join(self.temp_dir(), "joint.nc")
        jb = os.path.join(self.temp_dir(), "jb")
        subprocess.run([os.path.join(BIN, "roedp-batch"), "--output", jb, "--method", "joint",
                        os.path.join(ROOT, "examples", "ti_typical.txt")], check=True,
                       capture_output=True)
        subprocess.run([collect, "--output", joint, jb], check=True)
        sets = [xr.open_dataset(d) for d in days + [joint]]
        for d in sets:
            self.addCleanup(d.close)
        both = xr.concat(sets, dim="event")
        self.assertEqual(list(both.event_name.values), ["e1.ti", "e2.ti", "e3.ti", "ti_typical.txt"])
        self.assertEqual(list(both.method.values), ["classic"] * 3 + ["joint"])
        with xr.open_mfdataset(days, combine="nested", concat_dim="event") as mf:
            self.assertEqual(mf.sizes["event"], 3)
            np.testing.assert_array_equal(mf.sel(altitude=300).electron_density.values,
                                          both.sel(altitude=300).electron_density.values[:3])

    def test_day_of_many_blocks(self):
        """A day written in several blocks of events: every event's values, its name and its
        profile in its own row (copies of the three events, each given a time, an NmF2 and a
        profile_id of its own)."""
        batch = os.path.join(self.temp_dir(), "b")
        os.makedirs(os.path.join(batch, "events"))
        with open(os.path.join(self.batch, "summary.csv")) as f:
            head, *rows = f.readlines()
        row_of = {r.split(",")[0]: r for r in rows}
        copies, times = {}, {}
        for i in range(70):  # blocks of 64 events
            source, name = self.events[i % 3], f"x{i:03d}"
            shutil.copytree(os.path.join(self.batch, "events", source),
                            os.path.join(batch, "events", name))
            product = os.path.join(batch, "events", name, "profile.nc")
            with netCDF4.Dataset(self.product(source)) as one:
                times[name] = float(one["time"][...]) + (i * 37) % 70
            os.remove(product)
            rewritten(self.product(source), product,
                      time=times[name], NmF2=1e11 + i, profile_id=name)
            copies[name] = source
        with open(os.path.join(batch, "summary.csv"), "w") as f:
            f.writelines([head] + [name + row_of[s][len(s):] for name, s in copies.items()])
        r = subprocess.run([os.path.join(BIN, "roedp-collect"), batch], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        order = sorted(copies, key=lambda n: (times[n], n))
        with xr.open_dataset(os.path.join(batch, "profiles.nc"), decode_times=False) as ds:
            self.assertEqual(list(ds.event_name.values), order)
            self.assertEqual(list(ds.profile_id.values), order)
            np.testing.assert_array_equal(ds.time.values, [times[n] for n in order])
            np.testing.assert_array_equal(ds.NmF2.values, [1e11 + int(n[1:]) for n in order])
            for e in self.events:
                rows = [i for i, n in enumerate(order) if copies[n] == e]
                with xr.open_dataset(self.product(e)) as one:
                    n = one.sizes["altitude"]
                    np.testing.assert_array_equal(ds.n_levels.values[rows], n)
                    np.testing.assert_array_equal(
                        ds.level_electron_density.values[rows, :n],
                        np.tile(one.electron_density.values, (len(rows), 1)))
                    self.assertEqual(set(ds.prn.values[rows]), {one.attrs["prn"]})

    def test_min_quality(self):
        """--min-quality keeps the events of that verdict or better, from the summary's
        quality column; the others are listed with their verdict."""
        collect = os.path.join(BIN, "roedp-collect")
        # The batch's own verdicts: its short generated events are all bad.
        day = os.path.join(self.temp_dir(), "good.nc")
        subprocess.run([collect, "--min-quality", "good", "--output", day, self.batch], check=True)
        with open(os.path.join(self.batch, "summary.csv"), newline="") as f:
            verdicts = {r["event"]: r["quality"] for r in csv.DictReader(f)}
        with xr.open_dataset(day) as ds:
            self.assertEqual(sorted(ds.event_name.values),
                             [e for e in self.events if verdicts[e] == "good"])
        with xr.open_dataset(day, group="omitted") as om:
            for name, reason in zip(om.event_name.values, om.reason.values):
                if verdicts[name]:
                    self.assertEqual(reason.split(" (")[0], f"quality {verdicts[name]}")
        # Verdicts of each kind, written into a copy of the summary.
        batch = os.path.join(self.temp_dir(), "b")
        shutil.copytree(self.batch, batch)
        with open(os.path.join(batch, "summary.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        verdicts = {"e1.ti": "good", "e2.ti": "bad", "e3.ti": "suspect", "broken.ti": ""}
        for row in rows:
            row["quality"] = verdicts[row["event"]]
        with open(os.path.join(batch, "summary.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]))
            w.writeheader()
            w.writerows(rows)
        for level, kept in [("good", ["e1.ti"]), ("suspect", ["e1.ti", "e3.ti"])]:
            day = os.path.join(batch, f"{level}.nc")
            subprocess.run([collect, "--min-quality", level, "--output", day, batch], check=True)
            with xr.open_dataset(day) as ds, xr.open_dataset(day, group="omitted") as om:
                self.assertEqual(sorted(ds.event_name.values), kept)
                omitted = dict(zip(om.event_name.values, om.reason.values))
                self.assertEqual(sorted(omitted), sorted({"e1.ti", "e2.ti", "e3.ti", "broken.ti"}
                                                         - set(kept)))
                self.assertIn("quality bad", omitted["e2.ti"])
                self.assertEqual(ds.attrs["min_quality"], level)
        r = subprocess.run([collect, "--min-quality", "best", batch], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("good or suspect", r.stderr)
        # Only a plain file is replaced; nothing is left beside it.
        before = sorted(os.listdir(batch))
        r = subprocess.run([collect, "--output", os.path.join(batch, "events"), batch],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not a regular file", r.stderr)
        self.assertEqual(sorted(os.listdir(batch)), before)
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(os.path.join(batch, "good.nc")).st_mode & 0o777,
                         0o666 & ~mask, "a plain file's mode")

    def test_unusable_or_hostile_products(self):
        """A product the day file cannot use is left out with its reason, one that brings
        more than it takes is cut to its bounds, and either way the collector says so and
        fails; the other events are all there."""
        def junk(path):
            with open(path, "w") as f:
                f.write("not netcdf")

        def latitude_per_level(path):  # as earlier versions wrote it
            with xr.open_dataset(path) as ds:
                alt = ds.altitude.values
            with netCDF4.Dataset(path, "w") as nc:
                nc.createDimension("altitude", alt.size)
                for name in ["altitude", "electron_density", "latitude"]:
                    nc.createVariable(name, "f8", ("altitude",))[:] = alt

        def huge_level_count(path):  # 134 million levels in a small file
            with netCDF4.Dataset(path, "w") as nc:
                nc.createDimension("altitude", 134_000_000)
                for name in ["altitude", "electron_density", "electron_density_sigma"]:
                    nc.createVariable(name, "f8", ("altitude",), chunksizes=(1 << 20,))

        def many_attributes(path):
            with xr.open_dataset(path) as ds:
                ds = ds.load()
            ds.attrs.update({f"extra_{i}": f"value {i}" for i in range(1100)})
            ds.attrs.update({f"input_x{i}": i for i in range(100)})
            ds.to_netcdf(path)

        cases = [(junk, "cannot open"),
                 (latitude_per_level, "variable latitude is not one value"),
                 (huge_level_count, "134000000 levels, more than the 768"),
                 (many_attributes, None)]
        collect = os.path.join(BIN, "roedp-collect")
        for mutate, reason in cases:
            with self.subTest(mutate.__name__):
                batch = os.path.join(self.temp_dir(), "b")
                shutil.copytree(self.batch, batch)
                mutate(os.path.join(batch, "events", "e2.ti", "profile.nc"))
                r = subprocess.run([collect, batch], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                day = os.path.join(batch, "profiles.nc")
                with xr.open_dataset(day) as ds, xr.open_dataset(day, group="omitted") as om:
                    omitted = dict(zip(om.event_name.values, om.reason.values))
                    if reason is None:
                        self.assertEqual(sorted(ds.event_name.values), self.events)
                        self.assertIn("left out of the day file: e2.ti: attribute", r.stderr)
                        self.assertLess(len(ds.variables), 150)
                        self.assertLess(len(ds.attrs), 400)
                        self.assertLess(os.path.getsize(day), 2 << 20)
                    else:
                        self.assertEqual(sorted(ds.event_name.values), ["e1.ti", "e3.ti"])
                        self.assertIn(reason, omitted["e2.ti"])
                        self.assertIn("event e2.ti: product not usable", r.stderr)
                        self.assertEqual(om.exit_status.values[list(omitted).index("e2.ti")], 0)

    def test_stopped_collector_keeps_the_day_file(self):
        """Ctrl-C while the parts are made: the earlier day file stays as it was, the
        collector says what is left, and a run after it finishes the day file."""
        batch = os.path.join(self.temp_dir(), "b")
        shutil.copytree(self.batch, batch)
        with open(os.path.join(batch, "summary.csv")) as f:
            lines = f.readlines()
        e1 = next(x for x in lines if x.startswith("e1.ti,"))
        with open(os.path.join(batch, "summary.csv"), "a") as f:
            for i in range(600):
                shutil.copytree(os.path.join(batch, "events", "e1.ti"),
                                os.path.join(batch, "events", f"c{i}"))
                os.remove(os.path.join(batch, "events", f"c{i}", ".day_part"))
                f.write(f"c{i}" + e1[len("e1.ti"):])
        day = os.path.join(batch, "profiles.nc")
        with open(day, "rb") as f:
            before = f.read()
        p = subprocess.Popen([os.path.join(BIN, "roedp-collect"), "--jobs", "1", "--progress",
                              batch], stderr=subprocess.PIPE, text=True)
        seen = ""
        while "event parts made" not in seen:
            seen += p.stderr.read(1)
        p.send_signal(2)
        err = seen + p.stderr.read()
        self.assertEqual(p.wait(timeout=60), 130, err)
        self.assertIn("stopped by SIGINT with", err)
        self.assertIn("event parts left to make", err)
        with open(day, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual([f for f in os.listdir(batch) if f.startswith(".profiles.nc.")],
                         [".profiles.nc.inputs"])
        r = subprocess.run([os.path.join(BIN, "roedp-collect"), batch], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with xr.open_dataset(day) as ds:
            self.assertEqual(ds.sizes["event"], 603)
        # Nothing new: the day file is kept as it is.
        mtime = os.stat(day).st_mtime_ns
        r = subprocess.run([os.path.join(BIN, "roedp-collect"), batch], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("is up to date (603 events)", r.stderr)
        self.assertEqual(os.stat(day).st_mtime_ns, mtime)
        # Another message of a failed event in the summary: a new day file, from the parts.
        with open(os.path.join(batch, "summary.csv")) as f:
            text = f.read()
        with open(os.path.join(batch, "summary.csv"), "w") as f:
            f.write(text.replace("file is truncated", "file is cut short"))
        r = subprocess.run([os.path.join(BIN, "roedp-collect"), batch], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("up to date", r.stderr)
        with xr.open_dataset(day, group="omitted") as om:
            self.assertIn("file is cut short", str(om.reason.values[0]))

    def test_readme_python_section(self):
        """Every Python snippet of the README's Python section runs as written, from a
        directory holding out/ev1 and out/batch as the README makes them."""
        with open(os.path.join(ROOT, "README.md")) as f:
            blocks = python_blocks(f.read(), "### Loading it in Python")
        self.assertGreaterEqual(len(blocks), 3)
        env = dict(os.environ, MPLBACKEND="Agg")
        for code in blocks:
            r = subprocess.run([sys.executable, "-c", code], cwd=self.cwd, env=env,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, f"{code}\n{r.stderr}")


if __name__ == "__main__":
    unittest.main()
