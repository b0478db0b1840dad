#!/usr/bin/python3
"""Write a synthetic ti file (or its NetCDF mission form): one setting GPS occultation
seen from a LEO.

Both satellites fly Keplerian circles; positions are given in an Earth-fixed
frame (the Earth turns under the inertial orbits). Each record's delay is
1.05e-17 m per electron/m^2 times the integral of a spherically symmetric
model electron density along the straight LEO-to-GPS segment, plus a
constant bias and optional Gaussian noise.

The ray geometry and the delay are computed from the positions as they are
written (rounded to the printed digits), so a reader that rebuilds the
Cartesian positions from the file sees exactly the rays that were integrated.

Shipped samples (no noise):
  tools/make_ti.py examples/ti_small.txt --truth examples/ti_small.truth --epochs 50 --seed 1
  tools/make_ti.py examples/ti_typical.txt --truth examples/ti_typical.truth --epochs 400 --seed 2
A noisy variant, on demand:
  tools/make_ti.py /tmp/ti_noisy.txt --epochs 400 --noise 0.01 --seed 3
The small sample in the mission layout (TEC along the link, NetCDF):
  tools/make_ti.py examples/podTec_L001.2026.100.12.00.0000.G07.01_0001.0001_nc \
      --format netcdf --epochs 50 --seed 1
"""

import argparse
import calendar
import dataclasses
import datetime
import math
import sys

import numpy as np

PI = 3.141592653589793
DEG = PI / 180.0
RE = 6370.0                    # km, Earth radius used for altitudes
GM = 398600.4418               # km^3/s^2
OMEGA_EARTH = 7.2921159e-5     # rad/s
GPS_RADIUS = 26560.0           # km
DELAY_PER_TEC = 1.05e-17       # m of L1-L2 delay per electron/m^2
ELE_KEEP = -5.0                # the tool keeps only ele below this (deg)
DELAY_WINDOW = 158.11          # and delays within this of the first kept one (m)


# ---------------------------------------------------------------------------
# Density model

@dataclasses.dataclass
class IonoModel:
    """Spherically symmetric electron density (el/m^3) as a function of altitude (km).

    F2: Chapman layer whose scale height is hbot below the peak and
    H(h) = h0 + k (h - hmF2) above it; the reduced height is then
    z = ln(1 + k x / h0) / k with x = h - hmF2. E: Chapman layer.
    Plasmasphere: nps exp(-(h - hps_ref) / hps), switched on smoothly
    around ps_onset with a tanh of width ps_width. Sporadic E: a layer of constant density
    nes, wes thick, centred at hes (none while nes is 0).
    """
    nmf2: float = 1.0e12
    hmf2: float = 300.0
    h0: float = 50.0
    k: float = 0.1
    hbot: float = 50.0
    nme: float = 1.5e11
    hme: float = 110.0
    hse: float = 10.0
    nps: float = 1.0e9
    hps_ref: float = 800.0
    hps: float = 2000.0
    ps_onset: float = 500.0
    ps_width: float = 100.0
    nes: float = 0.0
    hes: float = 105.0
    wes: float = 1.0

    @staticmethod
    def chapman(nm, z):
        return nm * np.exp(0.5 * (1.0 - z - np.exp(-z)))

    def density(self, h):
        h = np.asarray(h, dtype=float)
        with np.errstate(over="ignore", under="ignore"):
            x = h - self.hmf2
            if self.k > 0.0:
                ztop = np.log1p(self.k * np.maximum(x, 0.0) / self.h0) / self.k
            else:
                ztop = np.maximum(x, 0.0) / self.h0
            z = np.where(x > 0.0, ztop, x / self.hbot)
            f2 = self.chapman(self.nmf2, z)
            e = self.chapman(self.nme, (h - self.hme) / self.hse)
            ps = (self.nps * np.exp(-(h - self.hps_ref) / self.hps)
                  * 0.5 * (1.0 + np.tanh((h - self.ps_onset) / self.ps_width)))
            es = 0.0
            if self.nes != 0.0:
                es = np.where(np.abs(h - self.hes) < 0.5 * self.wes, self.nes, 0.0)
        return f2 + e + ps + es

    def breaks(self):
        """Altitudes where the density is not smooth: the F2 scale height has a kink, a
        sporadic-E layer two edges."""
        if self.nes == 0.0:
            return (self.hmf2,)
        return (self.hmf2, self.hes - 0.5 * self.wes, self.hes + 0.5 * self.wes)

    def peak(self, lo=150.0, hi=1000.0):
        """(NmF2, hmF2) of the total density: fine grid, then golden-section refinement."""
        h = np.arange(lo, hi, 0.001)
        i = int(np.argmax(self.density(h)))
        a, b = h[max(i - 1, 0)], h[min(i + 1, h.size - 1)]
        g = (math.sqrt(5.0) - 1.0) / 2.0
        for _ in range(60):
            c, d = b - g * (b - a), a + g * (b - a)
            if self.density(c) > self.density(d):
                b = d
            else:
                a = c
        hm = 0.5 * (a + b)
        return float(self.density(hm)), hm


class ShellModel:
    """Constant density ne inside the sphere of altitude top_km, zero outside."""

    def __init__(self, ne, top_km):
        self.ne, self.top = ne, top_km

    def density(self, h):
        return np.where(np.asarray(h) < self.top, self.ne, 0.0)

    def breaks(self):
        return (self.top,)


# ---------------------------------------------------------------------------
# Geometry

class VtecMap:
    """VTEC (TECU) of the 2-D maps of an IONEX 1.0 file at a time (s since 1970, UTC) and
    geocentric place: bilinear in space, linear in time between the maps, each rotated with
    the Sun (longitude + 360 (t - T) / 86400). The file is taken as valid (roedp reads it
    strictly)."""

    def __init__(self, path):
        lines = open(path).read().split("\n")
        i = 0
        exp = -1
        while lines[i][60:].strip() != "END OF HEADER":
            lab, d = lines[i][60:].strip(), lines[i]
            if lab == "LAT1 / LAT2 / DLAT":
                self.lat1, lat2, self.dlat = (float(d[2 + 6 * k:8 + 6 * k]) for k in range(3))
            elif lab == "LON1 / LON2 / DLON":
                self.lon1, lon2, self.dlon = (float(d[2 + 6 * k:8 + 6 * k]) for k in range(3))
            elif lab == "EXPONENT":
                exp = int(d[:6])
            i += 1
        self.nlat = round((lat2 - self.lat1) / self.dlat) + 1
        self.nlon = round((lon2 - self.lon1) / self.dlon) + 1
        self.epochs, self.maps = [], []
        while i < len(lines):
            lab, d = lines[i][60:].strip(), lines[i]
            if lab == "START OF TEC MAP":
                grid, e = [], exp
            elif lab == "EXPONENT":
                e = int(d[:6])
            elif lab == "EPOCH OF CURRENT MAP":
                y, mo, dd, h, mi, sec = (int(d[6 * k:6 * k + 6]) for k in range(6))
                self.epochs.append(calendar.timegm((y, mo, dd, h, mi, sec)))
            elif lab == "LAT/LON1/LON2/DLON/H":
                row = []
                while len(row) < self.nlon:
                    i += 1
                    row += [int(lines[i][5 * k:5 * k + 5])
                            for k in range(min(16, self.nlon - len(row)))]
                grid.append([np.nan if v == 9999 else v * 10.0 ** e for v in row])
            elif lab == "END OF TEC MAP":
                self.maps.append(np.array(grid))
            i += 1

    def _bilinear(self, m, lat, lon):
        r = np.clip((lat - self.lat1) / self.dlat, 0, self.nlat - 1)
        r0 = np.minimum(np.floor(r), self.nlat - 2).astype(int)
        p = r - r0
        lon = self.lon1 + np.mod(lon - self.lon1, 360.0)
        c = (lon - self.lon1) / self.dlon
        c0 = np.minimum(np.floor(c), self.nlon - 2).astype(int)
        q = c - c0
        a = m[r0, c0] + q * (m[r0, c0 + 1] - m[r0, c0])
        b = m[r0 + 1, c0] + q * (m[r0 + 1, c0 + 1] - m[r0 + 1, c0])
        return a + p * (b - a)

    def vtec(self, t, lat, lon):
        if not self.epochs[0] <= t <= self.epochs[-1]:
            raise ValueError(f"time {t} is outside the maps")
        i = min(int(np.searchsorted(self.epochs, t, side="right")) - 1, len(self.epochs) - 2)
        ta, tb = self.epochs[i], self.epochs[i + 1]
        w = (t - ta) / (tb - ta)
        ea = self._bilinear(self.maps[i], lat, lon + 360.0 * (t - ta) / 86400.0)
        eb = self._bilinear(self.maps[i + 1], lat, lon + 360.0 * (t - tb) / 86400.0)
        return ea + w * (eb - ea)


def lat_lon(x):
    """Geocentric latitude and longitude (deg) of points x (..., 3)."""
    r = np.linalg.norm(x, axis=-1)
    return np.degrees(np.arcsin(x[..., 2] / r)), np.degrees(np.arctan2(x[..., 1], x[..., 0]))


def cartesian(r, lon, lat):
    """Earth-centred position (km) from radius (km), longitude and latitude (deg)."""
    lam, phi = DEG * lon, DEG * lat
    return np.array([r * math.cos(phi) * math.cos(lam),
                     r * math.cos(phi) * math.sin(lam),
                     r * math.sin(phi)])


def spherical(x):
    """(radius km, longitude deg, latitude deg) of a position."""
    r = float(np.linalg.norm(x))
    return r, math.atan2(x[1], x[0]) / DEG, math.asin(x[2] / r) / DEG


def ray_geometry(xleo, xgps):
    """Elevation (deg) of the GPS seen from the LEO and tangent radius p (km) of the line."""
    d = xgps - xleo
    cosz = float(np.dot(xleo, d))
    sinz = float(np.linalg.norm(np.cross(xleo, d)))
    zenith = math.atan2(sinz, cosz)
    return 90.0 - zenith / DEG, float(np.linalg.norm(xleo)) * math.sin(zenith)


class Unreachable(ValueError):
    """A latitude that no circle of the given inclination reaches."""

    def __init__(self, lat, inc_deg):
        super().__init__(f"latitude {lat:.3f} deg unreachable with inclination {inc_deg} deg")
        self.lat, self.inc = lat, inc_deg


class CircularOrbit:
    def __init__(self, radius, inc_deg, raan, u0):
        self.radius, self.inc, self.raan, self.u0 = radius, inc_deg * DEG, raan, u0
        self.n = math.sqrt(GM / radius ** 3)

    @classmethod
    def through(cls, radius, inc_deg, pos, ascending=True):
        """The circle of given inclination through inertial position pos."""
        _, lon, lat = spherical(pos)
        inc = inc_deg * DEG
        s = math.sin(lat * DEG) / math.sin(inc)
        if abs(s) > 1.0:
            raise Unreachable(lat, inc_deg)
        u = math.asin(s) if ascending else PI - math.asin(s)
        raan = lon * DEG - math.atan2(math.cos(inc) * math.sin(u), math.cos(u))
        return cls(radius, inc_deg, raan, u)

    def position(self, t):
        u = self.u0 + self.n * t
        co, so, ci, si = math.cos(self.raan), math.sin(self.raan), math.cos(self.inc), math.sin(self.inc)
        cu, su = math.cos(u), math.sin(u)
        return self.radius * np.array([co * cu - so * su * ci, so * cu + co * su * ci, su * si])

    def velocity_direction(self, t):
        u = self.u0 + self.n * t
        co, so, ci, si = math.cos(self.raan), math.sin(self.raan), math.cos(self.inc), math.sin(self.inc)
        cu, su = math.cos(u), math.sin(u)
        return np.array([-co * su - so * cu * ci, -so * su + co * cu * ci, cu * si])


class Occultation:
    """LEO and GPS orbits arranged so that at t = 0 the GPS is seen at elevation start_ele,
    azimuth degrees off the LEO's anti-velocity direction, and then sets."""

    def __init__(self, leo_alt=800.0, leo_inc=72.0, leo_lat=30.0, leo_lon=10.0,
                 gps_inc=55.0, azimuth=15.0, start_ele=-1.0, gps_ascending=True):
        try:
            self.leo = CircularOrbit.through(RE + leo_alt, leo_inc, cartesian(1.0, leo_lon, leo_lat))
        except Unreachable as e:
            raise ValueError(f"--leo-lat {leo_lat:g} is unreachable with --leo-inc {leo_inc:g}: "
                             f"choose --leo-lat within +-{min(leo_inc, 180.0 - leo_inc):g}, or a "
                             f"--leo-inc between {abs(e.lat):.1f} and {180.0 - abs(e.lat):.1f}") from None
        a = self.leo.position(0.0)
        up = a / np.linalg.norm(a)
        back = -self.leo.velocity_direction(0.0)
        side = np.cross(up, back)
        e, az = start_ele * DEG, azimuth * DEG
        u = math.cos(e) * (math.cos(az) * back + math.sin(az) * side) + math.sin(e) * up
        ad = float(np.dot(a, u))
        dist = -ad + math.sqrt(ad * ad - float(np.dot(a, a)) + GPS_RADIUS ** 2)
        try:
            self.gps = CircularOrbit.through(GPS_RADIUS, gps_inc, a + dist * u, gps_ascending)
        except Unreachable as e:
            raise ValueError(
                f"the GPS satellite would start at latitude {e.lat:.3f} deg (set by --leo-lat, "
                f"--leo-lon, --azimuth and --start-ele), unreachable with --gps-inc {gps_inc:g}: "
                f"raise --gps-inc to at least {math.ceil(abs(e.lat) * 10.0) / 10.0:.1f}, or change "
                f"--leo-lat or --azimuth") from None

    def positions(self, t):
        """Earth-fixed LEO and GPS positions (km) at t seconds."""
        th = OMEGA_EARTH * t
        c, s = math.cos(th), math.sin(th)
        rot = np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])
        return rot @ self.leo.position(t), rot @ self.gps.position(t)

    def tangent_radius(self, t):
        return ray_geometry(*self.positions(t))[1]

    def time_of_tangent_radius(self, radius, step=1.0, t_max=7200.0):
        """First time the tangent radius falls to radius; the ray must set all the way."""
        t, p = 0.0, self.tangent_radius(0.0)
        if p <= radius:
            raise ValueError("the first ray is already below --floor; lower --floor or make "
                             "--start-ele less negative")
        while p > radius:
            t1 = t + step
            p1 = self.tangent_radius(t1)
            if p1 >= p:
                raise ValueError(f"the ray stops setting at t = {t1:.0f} s before reaching "
                                 f"--floor; raise --floor, or change --azimuth, --leo-inc, "
                                 f"--gps-inc or --gps-descending")
            if t1 > t_max:
                raise ValueError(f"--floor is not reached within {t_max:.0f} s; raise --floor "
                                 f"or change --azimuth")
            t, p = t1, p1
        lo, hi = t - step, t
        for _ in range(80):
            mid = 0.5 * (lo + hi)
            if self.tangent_radius(mid) > radius:
                lo = mid
            else:
                hi = mid
        return hi


# ---------------------------------------------------------------------------
# Delay integral

_GL = {}


def _gauss_legendre(n):
    if n not in _GL:
        _GL[n] = np.polynomial.legendre.leggauss(n)
    return _GL[n]


def _altitude_nodes(refine):
    """Piece boundaries in altitude: fine where the ionosphere varies, coarser above."""
    fine = np.arange(-100.0, 1200.0, 2.0 / refine)
    mid = np.arange(1200.0, 3000.0, 10.0 / refine)
    ratio = 1.05 ** (1.0 / refine)
    top = 3000.0 * ratio ** np.arange(0, int(math.log(20.0) / math.log(ratio)) + 2)
    return np.concatenate([fine, mid, top])


def slant_integral(xleo, xgps, model, refine=1, order=16, weight=None):
    """Integral of model.density along the segment xleo -> xgps, (el/m^3) km.

    The line is parametrised by the distance s from its tangent point, where
    r = sqrt(p^2 + s^2); pieces end where the line crosses the spheres of the
    altitude nodes and of the model's break altitudes, so each piece covers a
    small altitude range and is integrated by Gauss-Legendre of the given order.
    With weight, the density at each point x of the line is model.density(h) * weight(x)
    (a separable world).
    """
    d = xgps - xleo
    length = float(np.linalg.norm(d))
    u = d / length
    t_tan = -float(np.dot(xleo, u))
    s_a, s_b = -t_tan, length - t_tan
    p = float(np.linalg.norm(np.cross(xleo, u)))
    r = RE + np.concatenate([_altitude_nodes(refine), np.asarray(model.breaks(), float)])
    r = r[r > p]
    s = np.sqrt((r - p) * (r + p))
    edges = np.concatenate([-s, [0.0], s])
    edges = np.unique(np.concatenate([[s_a, s_b], edges[(edges > s_a) & (edges < s_b)]]))
    x, w = _gauss_legendre(order)
    half = 0.5 * np.diff(edges)
    mid = 0.5 * (edges[1:] + edges[:-1])
    sn = (mid[:, None] + half[:, None] * x[None, :]).ravel()
    wn = (half[:, None] * w[None, :]).ravel()
    h = np.sqrt(p * p + sn * sn) - RE
    if weight is None:
        return float(np.sum(wn * model.density(h)))
    x = xleo[None, :] + (t_tan + sn)[:, None] * u[None, :]
    return float(np.sum(wn * model.density(h) * weight(x)))


def slant_delay(xleo, xgps, model, **kw):
    """L1-L2 delay (m) of the straight ray: path in km turned into m."""
    return DELAY_PER_TEC * 1.0e3 * slant_integral(xleo, xgps, model, **kw)


# ---------------------------------------------------------------------------
# Records

def format_position(x):
    """Radius, longitude, latitude of x as written: %.6f km, %.8f deg."""
    r, lon, lat = spherical(x)
    return f"{r:.6f}", f"{lon:.8f}", f"{lat:.8f}"


def epoch_labels(year, doy, hour, t):
    """(year, doy, hour) labels of t seconds after (year, doy, hour); hour as written."""
    h, d, y = hour + t / 3600.0, doy, year
    while True:
        while h >= 24.0:
            h -= 24.0
            d += 1
        text = f"{h:.6f}"
        if not text.startswith("24."):
            break
        h = 24.0
    ndays = 366 if (2000 + y) % 4 == 0 else 365
    if d > ndays:
        d -= ndays
        y = (y + 1) % 100
    return y, d, text


@dataclasses.dataclass
class Epoch:
    """One record as written: the numbers of the ti line and the time since the start."""
    t: float            # s since the first record
    labels: tuple       # (year, doy, hour text)
    ele: float          # deg, as written (8 decimals)
    leo: tuple          # (radius, lon, lat) texts of the LEO
    gps: tuple          # the same of the GPS
    delay: float        # m, as written (6 decimals)
    p: float            # km, tangent radius of the written geometry

    def ti_line(self, args):
        y, d, hour = self.labels
        la, lb = self.leo, self.gps
        return (f"{y:02d} {d:3d} {hour:>10s} {args.leo_name:>4s} {args.prn:2d} {self.ele:13.8f} "
                f"{la[0]:>14s} {la[1]:>13s} {la[2]:>12s} {lb[0]:>15s} {lb[1]:>13s} {lb[2]:>12s} "
                f"{self.delay:12.6f}")


def separable_weights(args, rays):
    """With --vtec-map: for the ray at t s after the start, the weight VTEC(x) / V_ref of the
    points x of its line (density = model profile x weight), V_ref the VTEC at the tangent
    point of the ray whose tangent altitude is nearest 300 km, at its time. Without: None."""
    if not args.vtec_map:
        return lambda t: None
    vmap = VtecMap(args.vtec_map)
    t0 = calendar.timegm(start_time(args).timetuple())
    ref = min(rays, key=lambda r: abs(r[6] - RE - 300.0))
    xa, xb = ref[3], ref[4]
    u = (xb - xa) / np.linalg.norm(xb - xa)
    lat, lon = lat_lon(xa - np.dot(xa, u) * u)
    args.vtec_ref = float(vmap.vtec(t0 + ref[0], lat, lon))
    return lambda t: (lambda x: vmap.vtec(t0 + t, *lat_lon(x)) / args.vtec_ref)


def make_records(args, model):
    occ = Occultation(args.leo_alt, args.leo_inc, args.leo_lat, args.leo_lon, args.gps_inc,
                      args.azimuth, args.start_ele, not args.gps_descending)
    t_end = occ.time_of_tangent_radius(RE + args.floor)
    if args.epochs is not None:
        times = np.linspace(0.0, t_end, args.epochs)
    else:
        times = np.arange(0.0, t_end + 1e-9, 1.0 / args.rate)
    rng = np.random.default_rng(args.seed)
    noise = rng.normal(0.0, args.noise, times.size) if args.noise > 0.0 else np.zeros(times.size)
    rays = []
    for t in times:
        a, b = occ.positions(float(t))
        la, lb = format_position(a), format_position(b)
        # Everything below comes from the numbers as written.
        xa = cartesian(*(float(v) for v in la))
        xb = cartesian(*(float(v) for v in lb))
        rays.append((float(t), la, lb, xa, xb) + tuple(ray_geometry(xa, xb)))
    weight_of = separable_weights(args, rays)
    records = []
    for (t, la, lb, xa, xb, ele, p), dn in zip(rays, noise):
        delay = slant_delay(xa, xb, model, weight=weight_of(t)) + args.bias + dn
        # A cycle slip: a step that stays on every ray after the one that crossed its altitude.
        delay += sum(size for size, alt in args.slip if p - RE < alt)
        records.append(Epoch(t, epoch_labels(args.year, args.doy, args.hour, t),
                             float(f"{ele:.8f}"), la, lb, float(f"{delay:.6f}"), p))
    check_records(records)
    return records


def dropped_epochs(n, every):
    """File indices of every `every`-th epoch (the last of each group of `every`)."""
    return list(range(every - 1, n, every)) if every else []


def check_records(records):
    """Rays must set: tangent radii strictly falling both from the geometry and from the
    written elevation (the reader orders by rleo cos(ele)), and below the last LEO radius."""
    geo = np.array([r.p for r in records])
    rd = np.array([float(r.leo[0]) * math.cos(r.ele * 0.017453292519943295) for r in records])
    if np.any(np.diff(geo) >= -1e-6) or np.any(np.diff(rd) >= -1e-6):
        raise ValueError("tangent radii do not fall strictly from one record to the next; "
                         "lower --rate or --epochs, or change --azimuth or --start-ele")
    if np.any(geo >= float(records[-1].leo[0])):
        raise ValueError("a tangent radius is not below the LEO radius; "
                         "make --start-ele more negative or change --azimuth")
    kept = [r.delay for r in records if r.ele < ELE_KEEP]
    if kept and any(abs(dl - kept[0]) >= DELAY_WINDOW for dl in kept):
        print("make_ti: warning: some delays differ by more than 158 m from the first kept "
              "delay and will be dropped by the reader; lower --nmf2, --nps or --bias",
              file=sys.stderr)


# ---------------------------------------------------------------------------
# Mission layout: TEC along the link in NetCDF, as the data centres distribute it

NC_VARIABLES = ("time", "TEC", "elevation", "x_LEO", "y_LEO", "z_LEO", "x_GPS", "y_GPS", "z_GPS")
NC_FORMATS = {"classic": "NETCDF3_CLASSIC", "64bit": "NETCDF3_64BIT_OFFSET",
              "netcdf4": "NETCDF4"}
NC_FILL = -999.0
TECU_DELAY = 0.105  # m of L1-L2 delay per TECU (1e16 el/m^2), the retrieval's own factor
GPS_EPOCH = datetime.datetime(1980, 1, 6)


def start_time(args):
    """Start of the event as a datetime from the labels (two-digit year, doy, hour)."""
    return (datetime.datetime(2000 + args.year, 1, 1) + datetime.timedelta(days=args.doy - 1)
            + datetime.timedelta(hours=args.hour))


def parse_slip(text):
    """M@KM -> (M, KM)."""
    size, sep, alt = text.partition("@")
    try:
        return float(size), float(alt)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}': give the slip as M@KM, e.g. 1.0@300") from None


def parse_epoch_spec(text):
    """VAR:I,J,... -> (VAR, [I, J, ...])."""
    var, sep, idx = text.partition(":")
    try:
        epochs = [int(i) for i in idx.split(",")] if sep else []
    except ValueError:
        epochs = []
    if var not in NC_VARIABLES or not epochs:
        raise argparse.ArgumentTypeError(
            f"'{text}': give VAR:I[,J...] with VAR one of {', '.join(NC_VARIABLES)} and epoch "
            f"indices from 0")
    return var, epochs


def nc_columns(records, args):
    """The variables of the mission layout, one value per record, in file order."""
    start = start_time(args)
    t0 = (start - GPS_EPOCH).total_seconds()
    t = np.array([r.t for r in records])
    leo = np.array([cartesian(*(float(v) for v in r.leo)) for r in records])
    gps = np.array([cartesian(*(float(v) for v in r.gps)) for r in records])
    cols = {"time": t0 + t, "TEC": np.array([r.delay for r in records]) / TECU_DELAY,
            "elevation": np.array([r.ele for r in records]),
            "x_LEO": leo[:, 0], "y_LEO": leo[:, 1], "z_LEO": leo[:, 2],
            "x_GPS": gps[:, 0], "y_GPS": gps[:, 1], "z_GPS": gps[:, 2]}
    if args.rising:
        # The same rays seen in the opposite order: time runs on while the ray rises.
        cols = {k: v[::-1].copy() for k, v in cols.items()}
        cols["time"] = t0 + (t[-1] - t[::-1])
    return cols


def write_netcdf(path, records, args):
    import netCDF4  # only this format needs it

    cols = nc_columns(records, args)
    start = start_time(args)
    n = len(records)
    if args.drop_every:
        args.fill = args.fill + [("TEC", dropped_epochs(n, args.drop_every))]
    for var, epochs in args.fill + args.nan:
        bad = [i for i in epochs if not 0 <= i < n]
        if bad:
            raise ValueError(f"epoch {bad[0]} of {var} is outside 0..{n - 1}; "
                             f"change --fill/--nan or --epochs")
    units = {"time": "seconds since 1980-01-06 00:00:00", "TEC": "TECU", "elevation": "deg"}
    names = {"time": "GPS time", "TEC": "calibrated total electron content along the link",
             "elevation": "elevation of the GPS satellite seen from the LEO"}
    with netCDF4.Dataset(path, "w", format=NC_FORMATS[args.nc_format]) as ds:
        ds.createDimension("time", n)
        filled = {var for var, _ in args.fill}
        for var in NC_VARIABLES:
            if var in args.drop:
                continue
            fill = NC_FILL if var in filled and not args.missing_value else None
            v = ds.createVariable(var, "f8", ("time",), fill_value=fill)
            if var in filled and args.missing_value:
                v.missing_value = NC_FILL
            v.units = units.get(var, "km")
            v.long_name = names.get(var, f"{var[0]} of the {var[2:]} position, Earth-fixed")
            data = cols[var].copy()
            for fvar, epochs in args.fill:
                if fvar == var:
                    data[epochs] = NC_FILL
            for nvar, epochs in args.nan:
                if nvar == var:
                    data[epochs] = np.nan
            v.set_auto_mask(False)
            v[:] = data
        snr = ds.createVariable("caL1_SNR", "f4", ("time",))
        snr.units = "V/V"
        snr[:] = np.full(n, 500.0, dtype=np.float32)
        sec = start.second + start.microsecond * 1e-6
        attrs = {"year": np.int32(start.year), "month": np.int32(start.month),
                 "day": np.int32(start.day), "hour": np.int32(start.hour),
                 "minute": np.int32(start.minute), "second": np.float64(sec),
                 "prn_id": np.int32(args.prn), "leo_id": args.leo_name, "conid": "G",
                 "title": "Synthetic TEC along the LEO-GPS link",
                 "source": " ".join(["tools/make_ti.py"] + [a for a in args.argv if a != args.out])}
        for k, v in attrs.items():
            if k not in args.drop:
                ds.setncattr(k, v)


def write_truth(path, model, vtec_ref=None):
    nm, hm = model.peak()
    h = np.arange(0.0, 1000.5, 1.0)
    ne = model.density(h)
    with open(path, "w") as f:
        params = " ".join(f"{k}={v:g}" for k, v in dataclasses.asdict(model).items())
        f.write(f"# altitude_km ne_per_m3; model {params}\n")
        f.write(f"# NmF2 {nm:.10e} el/m^3 hmF2 {hm:.6f} km\n")
        if vtec_ref is not None:
            f.write(f"# separable: density = this profile x VTEC / vtec_ref, vtec_ref "
                    f"{vtec_ref:.10e} TECU\n")
        for hi, ni in zip(h, ne):
            f.write(f"{hi:7.1f} {ni:.10e}\n")
    return nm, hm


def model_from_args(args):
    return IonoModel(nmf2=args.nmf2, hmf2=args.hmf2, h0=args.h0, k=args.k, hbot=args.hbot,
                     nme=args.nme, hme=args.hme, hse=args.hse, nps=args.nps,
                     hps_ref=args.hps_ref, hps=args.hps, ps_onset=args.ps_onset,
                     ps_width=args.ps_width, nes=args.nes, hes=args.hes, wes=args.wes)


def parse_args(argv):
    ap = argparse.ArgumentParser(
        description="Write a synthetic ti file of one setting GPS radio occultation.",
        epilog=__doc__.split("\n\n", 2)[2], formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", metavar="OUT", help="file to write: a ti file, or with --format "
                    "netcdf a NetCDF file in the mission layout")
    ap.add_argument("--truth", metavar="OUT.truth", help="also write the model profile 0..1000 km")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--epochs", type=int, help="number of records from start to floor (exact)")
    g.add_argument("--rate", type=float, default=1.0, help="sampling rate, Hz (default 1)")
    geo = ap.add_argument_group("geometry")
    geo.add_argument("--leo-alt", type=float, default=800.0, help="LEO altitude, km (800)")
    geo.add_argument("--leo-inc", type=float, default=72.0, help="LEO inclination, deg (72)")
    geo.add_argument("--leo-lat", type=float, default=30.0, help="LEO latitude at start, deg (30)")
    geo.add_argument("--leo-lon", type=float, default=10.0, help="LEO longitude at start, deg (10)")
    geo.add_argument("--gps-inc", type=float, default=55.0, help="GPS inclination, deg (55)")
    geo.add_argument("--gps-descending", action="store_true", help="GPS on its descending arc")
    geo.add_argument("--azimuth", type=float, default=15.0,
                     help="ray azimuth off the LEO anti-velocity direction, deg (15)")
    geo.add_argument("--start-ele", type=float, default=-1.0, help="elevation of the first ray, deg (-1)")
    geo.add_argument("--floor", type=float, default=0.0, help="tangent altitude of the last ray, km (0)")
    obs = ap.add_argument_group("delays")
    obs.add_argument("--vtec-map", metavar="FILE",
                     help="a separable world: the density is the model profile times VTEC / "
                     "V_ref, VTEC from the IONEX maps of FILE at each point's ground location "
                     "and ray time, V_ref at the tangent point of the ray nearest 300 km (in "
                     "the truth file)")
    obs.add_argument("--bias", type=float, default=3.0, help="constant delay bias, m (3)")
    obs.add_argument("--noise", type=float, default=0.0, help="Gaussian noise sigma, m (0)")
    obs.add_argument("--slip", action="append", default=[], type=parse_slip, metavar="M@KM",
                     help="a cycle slip: add M metres to the delay of every ray whose tangent "
                     "altitude is below KM km (the rays after it); repeatable")
    obs.add_argument("--drop-every", type=int, default=0, metavar="N",
                     help="drop every N-th epoch: a ti file leaves the record out, a NetCDF "
                     "file writes the fill value into its TEC")
    obs.add_argument("--seed", type=int, default=0,
                     help="seed of the delay noise (0); it varies only the noise, so without "
                     "--noise every seed gives the same file: change the geometry, the model or "
                     "the labels for other events")
    mod = ap.add_argument_group("density model (el/m^3, km)")
    d = IonoModel()
    for name, hlp in [("nmf2", "F2 peak density"), ("hmf2", "F2 peak altitude"),
                      ("h0", "F2 topside scale height at the peak"),
                      ("k", "F2 topside scale height gradient, km/km"),
                      ("hbot", "F2 bottomside scale height"), ("nme", "E peak density"),
                      ("hme", "E peak altitude"), ("hse", "E scale height"),
                      ("nps", "plasmasphere density at hps_ref"), ("hps_ref", "plasmasphere reference altitude"),
                      ("hps", "plasmasphere scale height"), ("ps_onset", "plasmasphere onset altitude"),
                      ("ps_width", "plasmasphere onset width"),
                      ("nes", "sporadic-E layer peak density (0: none)"),
                      ("hes", "sporadic-E layer altitude (centre)"),
                      ("wes", "sporadic-E layer thickness")]:
        mod.add_argument("--" + name.replace("_", "-"), dest=name, type=float,
                         default=getattr(d, name), help=f"{hlp} ({getattr(d, name):g})")
    lab = ap.add_argument_group("labels")
    lab.add_argument("--year", type=int, default=26, help="two-digit year (26)")
    lab.add_argument("--doy", type=int, default=100, help="day of year (100)")
    lab.add_argument("--hour", type=float, default=12.0, help="hour of the first record (12)")
    lab.add_argument("--leo-name", default="L001", help="LEO name, 1 to 4 characters (L001)")
    lab.add_argument("--prn", type=int, default=7, help="GPS PRN (7)")
    nc = ap.add_argument_group("NetCDF (mission layout: dimension time; time, TEC, elevation, "
                               "x/y/z_LEO, x/y/z_GPS in km Earth-fixed; start attributes year.."
                               "second, prn_id, leo_id, conid)")
    nc.add_argument("--format", choices=("ti", "netcdf"), default="ti",
                    help="ti text (default) or NetCDF; name a NetCDF file like the centres' "
                    "(podTec_L001.2026.100.12.00.0000.G07.01_0001.0001_nc) to give the LEO name")
    nc.add_argument("--nc-format", choices=tuple(NC_FORMATS), default="classic",
                    help="NetCDF classic (default), 64-bit offset or NetCDF-4 (HDF5)")
    nc.add_argument("--rising", action="store_true",
                    help="epochs in rising order: the same rays, last ray first")
    nc.add_argument("--fill", action="append", default=[], type=parse_epoch_spec,
                    metavar="VAR:I,J", help=f"write the fill value {NC_FILL:g} into VAR at these "
                    "epochs (file indices from 0); repeatable")
    nc.add_argument("--missing-value", action="store_true",
                    help="mark those with a missing_value attribute instead of _FillValue")
    nc.add_argument("--nan", action="append", default=[], type=parse_epoch_spec,
                    metavar="VAR:I,J", help="write NaN into VAR at these epochs; repeatable")
    nc.add_argument("--drop", action="append", default=[], metavar="NAME",
                    help="leave out this variable or global attribute; repeatable")
    args = ap.parse_args(argv)
    args.argv = list(sys.argv[1:] if argv is None else argv)
    if args.format == "ti" and (args.rising or args.fill or args.nan or args.drop
                                or args.missing_value):
        ap.error("--rising, --fill, --nan, --drop and --missing-value need --format netcdf")
    if args.epochs is not None and args.epochs < 2:
        ap.error("--epochs must be at least 2")
    if args.rate <= 0.0:
        ap.error("--rate must be positive")
    if args.drop_every < 0 or args.drop_every == 1:
        ap.error("--drop-every must be 2 or more (0: none)")
    if args.wes <= 0.0:
        ap.error("--wes must be positive")
    if not (0 <= args.year <= 99 and 1 <= args.doy <= 366 and 0.0 <= args.hour < 24.0):
        ap.error("labels: year 0..99, doy 1..366, 0 <= hour < 24")
    if not (1 <= args.prn <= 32):
        ap.error("--prn must be 1..32")
    if not (1 <= len(args.leo_name) <= 4) or any(c in args.leo_name for c in " ,'\"/\t"):
        ap.error("--leo-name must be 1 to 4 characters without blanks, commas, quotes or slashes")
    if not (-60.0 < args.start_ele < 0.0):
        ap.error("--start-ele must be negative")
    return args


def main(argv=None):
    args = parse_args(argv)
    model = model_from_args(args)
    try:
        records = make_records(args, model)
    except ValueError as e:
        print(f"make_ti: {e}", file=sys.stderr)
        return 1
    if args.format == "netcdf":
        try:
            write_netcdf(args.out, records, args)
        except ValueError as e:
            print(f"make_ti: {e}", file=sys.stderr)
            return 1
    else:
        dropped = set(dropped_epochs(len(records), args.drop_every))
        with open(args.out, "w") as f:
            for i, r in enumerate(records):
                if i not in dropped:
                    f.write(r.ti_line(args) + "\n")
    if args.truth:
        write_truth(args.truth, model, getattr(args, "vtec_ref", None))
    return 0


if __name__ == "__main__":
    sys.exit(main())
