"""Opens the products of roedp-event with xarray, as a user would.

Needs the built tool in the environment variable ROEDP_EVENT; skipped without it or without
xarray. From the repository root:
  ROEDP_EVENT=build/release/run/roedp-event /usr/bin/python3 -m unittest \
      discover -s tools/tests -p test_product_xarray.py
"""

import os
import subprocess
import tempfile
import unittest

try:
    import numpy as np
    import xarray as xr
except ImportError:  # pragma: no cover - depends on the machine
    xr = None

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EVENT = os.environ.get("ROEDP_EVENT", "")


@unittest.skipIf(xr is None, "xarray is not installed")
@unittest.skipUnless(EVENT and os.access(EVENT, os.X_OK), "ROEDP_EVENT names no executable")
class Product(unittest.TestCase):
    def temp_dir(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name

    def run_event(self, ti):
        out = self.temp_dir()
        rc = subprocess.run([EVENT, "--output-dir", out, ti], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
        return rc, os.path.join(out, "profile.nc")

    def test_complete_event(self):
        rc, path = self.run_event(os.path.join(ROOT, "examples", "ti_small.txt"))
        self.assertEqual(rc, 0)
        with xr.open_dataset(path) as ds:
            alt = ds["altitude"].values
            ne = ds["electron_density"].values
            self.assertGreater(alt.size, 10)
            self.assertTrue(np.all(np.diff(alt) > 0), "levels ascend")
            self.assertTrue(np.all(np.isfinite(ne)))
            self.assertEqual(ds["altitude"].attrs["units"], "km")
            self.assertEqual(ds["electron_density"].attrs["units"], "m-3")
            retrieved = ds["is_model_level"].values == 0
            self.assertTrue(retrieved.any() and not retrieved.all())
            # NmF2/hmF2: the peak of the retrieved levels; the fill decodes to NaN on model levels.
            self.assertEqual(ds.attrs["NmF2"], ne[retrieved].max())
            self.assertEqual(ds.attrs["hmF2"], alt[retrieved][ne[retrieved].argmax()])
            self.assertTrue(np.all(np.isfinite(ds["latitude"].values[retrieved])))
            self.assertTrue(np.all(np.isnan(ds["longitude"].values[~retrieved])))
            self.assertEqual(ds.attrs["Conventions"], "CF-1.8")
            self.assertEqual(ds.attrs["retrieval_complete"], 1)

    def test_failed_event(self):
        rc, path = self.run_event(os.path.join(self.temp_dir(), "missing.ti"))
        self.assertEqual(rc, 1)
        with xr.open_dataset(path) as ds:
            self.assertEqual(ds.sizes["level"], 0)
            self.assertEqual(ds.attrs["NmF2"], -999.0)
            self.assertEqual(ds.attrs["retrieval_complete"], 0)


if __name__ == "__main__":
    unittest.main()
