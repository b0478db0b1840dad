#!/usr/bin/python3
"""Plots of retrieved electron density profiles.

  plot_profile.py [event] PATH [--truth TRUTH] [-o OUT.png] [--title TITLE]
      one event: PATH is a profile file (neprof_iter9.test), a NetCDF product (profile.nc)
      or an event directory (its profile.nc when readable, else its neprof_iter9.test)
  plot_profile.py batch OUTPUT_ROOT [-o overview.png] [--title TITLE] [--max-profiles N]
                        [--min-quality good|suspect]
      a batch of roedp-batch: all profiles in one panel, the NmF2/hmF2 scatter, NmF2 against
      the events' time and (when the products give positions) a map of NmF2, coloured by the
      events' quality verdict
  plot_profile.py compare PATH_A PATH_B [--labels A B] [--truth TRUTH] [-o OUT.png]
      two profiles of one event side by side (for example the classic and the joint method),
      each PATH as for one event; with the truth, each panel's peak error is in its title
"""

import argparse
import csv
import datetime
import math
import os
import re
import sys

import matplotlib
import matplotlib.colors

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

PROFILE_NAME = "neprof_iter9.test"
PRODUCT_NAME = "profile.nc"
# Levels from this altitude up are modelled (topside extrapolation), not retrieved.
MODEL_FROM_KM = 440.0
# Value of a real attribute of the product that has none (e.g. NmF2 of a failed run).
ATTRIBUTE_FILL = -999.0

# Fortran E output drops the letter E for three-digit exponents: 0.12345678+101.
_NO_LETTER_EXP = re.compile(r"^([-+]?(?:\d+\.?\d*|\.\d+))([-+]\d{3})$")


def parse_fortran_real(text):
    """Value of one Fortran F or E field; None when it is asterisks, NaN or infinite."""
    t = text.strip()
    if not t or "*" in t:
        return None
    m = _NO_LETTER_EXP.match(t)
    if m:
        t = m.group(1) + "E" + m.group(2)
    v = float(t.replace("D", "E").replace("d", "e"))
    return v if math.isfinite(v) else None


def read_profile(path):
    """(altitude km, density el/m^3, sigma el/m^3) arrays of a profile file; lines with a
    field that did not fit (asterisks) or is not finite are skipped."""
    alt, ne, sig = [], [], []
    with open(path) as f:
        for num, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 3:
                raise ValueError(f"{path}:{num}: expected 3 fields, got {len(fields)}")
            try:
                vals = [parse_fortran_real(x) for x in fields]
            except ValueError:
                raise ValueError(f"{path}:{num}: unreadable number in {line.rstrip()!r}") from None
            if None in vals:
                continue
            alt.append(vals[0])
            ne.append(vals[1])
            sig.append(vals[2])
    return np.array(alt), np.array(ne), np.array(sig)


def read_truth(path):
    """(altitude km, density el/m^3) of a truth file; '#' lines are comments."""
    data = np.loadtxt(path, comments="#", ndmin=2)
    if data.shape[0] == 0 or data.shape[1] < 2:
        raise ValueError(f"{path}: expected lines of altitude and density")
    return data[:, 0], data[:, 1]


class Event:
    """One retrieved profile, lowest level first, with its model-level mask and peak."""

    def __init__(self, alt, ne, sig, model=None, nmf2=None, hmf2=None, lat=None, lon=None):
        order = np.argsort(alt, kind="stable")
        self.alt, self.ne, self.sig = alt[order], ne[order], sig[order]
        if model is None:
            model = alt >= MODEL_FROM_KM
        self.model = np.asarray(model, dtype=bool)[order]
        if nmf2 is None or hmf2 is None or not (math.isfinite(nmf2) and math.isfinite(hmf2)):
            nmf2, hmf2 = peak_of(self.alt, self.ne, self.model)
        self.nmf2, self.hmf2 = nmf2, hmf2
        self.lat, self.lon = lat, lon
        # From a product: label_1 .. label_5 (year, day, hour, LEO, PRN), the event's time
        # (s since 1970, UTC) and name, the verdict, the E peak and the sporadic-E levels.
        self.labels = {}
        self.time = self.profile_id = None
        self.quality = self.quality_reasons = None
        self.nme = self.hme = None
        self.es_altitude = None
        self.es_level = np.zeros(self.alt.size, dtype=bool)


def peak_of(alt, ne, model):
    """(NmF2, hmF2): the largest retrieved density and its altitude; None, None if none."""
    keep = ~model & np.isfinite(ne)
    if not keep.any():
        keep = np.isfinite(ne)
    if not keep.any():
        return None, None
    i = int(np.argmax(np.where(keep, ne, -np.inf)))
    return float(ne[i]), float(alt[i])


def is_netcdf(path):
    with open(path, "rb") as f:
        head = f.read(8)
    return head[:3] == b"CDF" or head == b"\x89HDF\r\n\x1a\n"


def read_product(path):
    """An Event from a NetCDF product (python3-netcdf4, else scipy for the classic format)."""
    try:
        import netCDF4

        ds = netCDF4.Dataset(path)
        ds.set_auto_mask(False)
        attrs = {k: ds.getncattr(k) for k in ds.ncattrs()}
    except ImportError:
        try:
            from scipy.io import netcdf_file
        except ImportError:
            raise ValueError(f"{path}: reading NetCDF needs python3-netcdf4") from None
        ds = netcdf_file(path, "r", mmap=False)
        attrs = dict(ds._attributes)
    try:
        var = ds.variables

        def get(name, required=True):
            """The values of a variable, its fill values as NaN."""
            if name not in var:
                if required:
                    raise ValueError(f"{path}: no variable {name}")
                return None
            v = np.array(var[name][:], dtype=float).ravel()
            fill = getattr(var[name], "_FillValue", None)
            if fill is not None:
                v[v == float(np.ravel(fill)[0])] = np.nan
            return v

        alt, ne, sig = get("altitude"), get("electron_density"), get("electron_density_sigma")
        model = get("is_model_level", required=False)
        lat, lon = get("latitude", required=False), get("longitude", required=False)
        es_level = get("sporadic_e_level", required=False)
        time = get("time", required=False)
        scalars = {}
        for name in ("NmE", "hmE", "es_altitude_km"):
            v = get(name, required=False)
            if v is not None and v.size == 1:
                scalars[name] = v[0]
        profile_id = None
        if "profile_id" in var:
            try:
                profile_id = text_value(var["profile_id"][...])
            except (TypeError, ValueError, IndexError):
                profile_id = None
    finally:
        ds.close()
    if not (alt.size == ne.size == sig.size):
        raise ValueError(f"{path}: altitude, density and sigma differ in length")
    # Levels without a standard deviation (fill) are kept: sigma is drawn as the product
    # gives it, where it gives one.
    keep = np.isfinite(alt) & np.isfinite(ne)
    by_alt = alt >= MODEL_FROM_KM
    if model is not None and model.size == alt.size:
        model = np.where(np.isnan(model), by_alt, model != 0)
    else:
        model = by_alt

    def scalar(name):
        v = attrs.get(name)
        try:
            v = float(np.ravel(v)[0])
        except (TypeError, ValueError, IndexError):
            return None
        return v if math.isfinite(v) and v != ATTRIBUTE_FILL else None

    ev = Event(alt[keep], ne[keep], sig[keep], model[keep], scalar("NmF2"), scalar("hmF2"))

    def position(v):
        """The tangent-point coordinate: of the level nearest the peak when given per level."""
        if v is None or v.size == 0:
            return None
        if v.size == alt.size and ev.hmf2 is not None:
            v = v[np.argsort(np.abs(alt - ev.hmf2), kind="stable")]
        v = v[np.isfinite(v)]
        return float(v[0]) if v.size else None

    ev.lat, ev.lon = position(lat), position(lon)
    ev.labels = {k: attrs[k] for k in ("label_1", "label_2", "label_3", "label_4", "label_5")
                 if k in attrs}
    if time is not None and time.size == 1 and math.isfinite(time[0]):
        ev.time = float(time[0])
    ev.profile_id = profile_id or None

    def known(name):
        v = scalars.get(name, scalar(name))
        return float(v) if v is not None and math.isfinite(v) and v != ATTRIBUTE_FILL else None

    ev.nme, ev.hme, ev.es_altitude = known("NmE"), known("hmE"), known("es_altitude_km")
    if es_level is not None and es_level.size == alt.size:
        order = np.argsort(alt[keep], kind="stable")
        ev.es_level = (np.nan_to_num(es_level[keep]) != 0)[order]
    ev.quality = text_attr(attrs.get("quality"))
    ev.quality_reasons = text_attr(attrs.get("quality_reasons"))
    return ev


def text_value(v):
    """A scalar text variable (a string, or characters in the classic format) as str."""
    a = np.asarray(v)
    if a.dtype.kind in ("S", "U") and a.ndim == 1 and a.dtype.itemsize == 1:
        return b"".join(a.tolist()).decode("utf-8", "replace") if a.dtype.kind == "S" \
            else "".join(a.tolist())
    item = a.item() if a.size == 1 else a.tolist()
    return text_attr(item)


def text_attr(v):
    """A text attribute as str (the classic reader gives bytes); None when absent."""
    if v is None:
        return None
    if isinstance(v, bytes):
        v = v.decode("utf-8", "replace")
    return str(v)


def utc_text(t):
    """'2026-04-10 12:00:00 UTC' of seconds since 1970-01-01T00:00:00Z."""
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=math.floor(t))
    return d.strftime("%Y-%m-%d %H:%M:%S UTC")


def labels_time_text(lab):
    """The time of the labels (year, day of year, hour; a two-digit year taken as 20yy) as
    text, the labels as they are when they make no time; None without them."""
    try:
        year, doy, hour = int(lab["label_1"]), int(lab["label_2"]), float(lab["label_3"])
    except (KeyError, TypeError, ValueError, OverflowError):
        return None
    if not math.isfinite(hour):
        return None
    if 0 <= year < 100:
        year += 2000
    try:
        secs = math.floor(hour * 3600.0)
        clock = f"{secs // 3600:02d}:{secs % 3600 // 60:02d}:{secs % 60:02d}"
        day = datetime.date(year, 1, 1) + datetime.timedelta(days=doy - 1)
        if day.year != year or not 0 <= secs < 86400:
            raise ValueError
        return f"{day.isoformat()} {clock} UTC"
    except (ValueError, OverflowError):
        return f"year {year} day {doy} hour {hour:g}"


def event_heading(ev):
    """'2026-04-10 12:00:00 UTC, LEO L001, PRN 7': the product's time (else the time of its
    labels), LEO and PRN; '' without any."""
    lab = ev.labels
    parts = []
    when = None
    if ev.time is not None:
        try:
            when = utc_text(ev.time)
        except (OverflowError, ValueError):
            when = None
    when = when or labels_time_text(lab)
    if when:
        parts.append(when)
    if "label_4" in lab:
        parts.append(f"LEO {text_attr(lab['label_4']).strip()}")
    if "label_5" in lab:
        try:
            parts.append(f"PRN {int(lab['label_5'])}")
        except (TypeError, ValueError):
            pass
    return ", ".join(parts)


def read_event(path):
    """An Event from a profile file, a NetCDF product or an event directory."""
    if os.path.isdir(path):
        product = os.path.join(path, PRODUCT_NAME)
        if os.path.isfile(product):
            try:
                return read_product(product)
            except (OSError, ValueError, RuntimeError, KeyError):
                pass  # the text profile holds the same levels
        path = os.path.join(path, PROFILE_NAME)
    if is_netcdf(path):
        return read_product(path)
    return Event(*read_profile(path))


def positive(v):
    """v with the non-positive values (not drawable on a log axis) set to NaN."""
    return np.where(v > 0, v, np.nan)


def density_limits(values, peak=None):
    """Log-axis limits holding the densities: down to 1e-5 of the largest at most."""
    v = np.concatenate([np.ravel(x) for x in values]) if values else np.array([])
    v = v[np.isfinite(v) & (v > 0)]
    if v.size == 0:
        return None
    hi = float(v.max())
    if peak:
        hi = max(hi, peak)
    lo = max(float(v.min()), hi * 1e-5)
    return lo / 2.0, hi * 2.0


def draw_event(ax, ev, label="retrieved"):
    lim = density_limits([ev.ne, ev.ne + ev.sig], ev.nmf2)
    # On a log axis the band ne ± sigma can only be drawn where ne - sigma > 0; elsewhere the
    # upper bound ne + sigma is drawn alone (the sigma panel shows sigma itself).
    lower = ev.ne - ev.sig
    banded = lower > 0
    ax.fill_betweenx(ev.alt, np.where(banded, lower, np.nan),
                     np.where(banded, ev.ne + ev.sig, np.nan), color="tab:blue", alpha=0.25,
                     linewidth=0, label="±1 sigma")
    if (~banded & np.isfinite(ev.sig)).any():
        ax.plot(positive(np.where(banded, np.nan, ev.ne + ev.sig)), ev.alt, color="tab:blue",
                linestyle=":", linewidth=0.8, alpha=0.7,
                label="ne + sigma (where ne - sigma ≤ 0)")
    ne = positive(ev.ne)
    ret = ~ev.model
    ax.plot(np.where(ret, ne, np.nan), ev.alt, color="tab:blue", linewidth=1.3, label=label)
    if ev.model.any():
        # Join the model levels to the retrieved level just below them.
        m = ev.model.copy()
        first = int(np.argmax(m))
        if first > 0:
            m[first - 1] = True
        ax.plot(np.where(m, ne, np.nan), ev.alt, color="tab:orange", linestyle="--",
                linewidth=1.3, label="model levels")
    if ev.nmf2 and ev.nmf2 > 0 and ev.hmf2 is not None:
        ax.plot([ev.nmf2], [ev.hmf2], marker="o", color="tab:red", linestyle="none",
                label=f"peak {ev.nmf2:.3g} m⁻³ at {ev.hmf2:.1f} km")
    if ev.nme and ev.nme > 0 and ev.hme is not None:
        ax.plot([ev.nme], [ev.hme], marker="s", color="tab:green", linestyle="none",
                label=f"E peak {ev.nme:.3g} m⁻³ at {ev.hme:.1f} km")
    if ev.es_level.any():
        ax.plot(np.where(ev.es_level, ne, np.nan), ev.alt, color="tab:red", linewidth=3,
                alpha=0.5, label="spoilt by sporadic E")
    if ev.es_altitude is not None:
        ax.axhline(ev.es_altitude, color="tab:red", linestyle=":", linewidth=0.8,
                   label=f"sporadic E at {ev.es_altitude:.1f} km")
    n_bad = int(np.count_nonzero(~(ev.ne > 0)))
    if n_bad:
        ax.text(0.02, 0.02, f"{n_bad} level(s) ≤ 0 not shown", transform=ax.transAxes,
                fontsize=8, color="tab:red")
    return lim


def draw_truth(ax, alt, ne, alt_range=None, label="truth"):
    if alt_range is not None:
        keep = (alt >= alt_range[0]) & (alt <= alt_range[1])
        alt, ne = alt[keep], ne[keep]
    ax.plot(positive(ne), alt, color="k", linestyle="--", linewidth=1.0, label=label)
    return ne


def draw_sigma(ax, ev, truth=None):
    """The standard deviation per level beside |ne| and, with a truth, the actual error."""
    ax.plot(positive(ev.sig), ev.alt, color="tab:purple", linewidth=1.2, label="sigma")
    ax.plot(positive(np.abs(ev.ne)), ev.alt, color="tab:blue", linewidth=0.8, alpha=0.6,
            label="|ne|")
    values = [ev.sig, np.abs(ev.ne)]
    if truth is not None:
        err = np.abs(ev.ne - np.interp(ev.alt, truth[0], truth[1]))
        ax.plot(positive(err), ev.alt, color="k", linewidth=0.8, linestyle="--",
                label="|ne - truth|")
        values.append(err)
    ax.set_xscale("log")
    lim = density_limits(values)
    if lim:
        ax.set_xlim(*lim)
    ax.set_xlabel("el/m³")
    ax.set_title("standard deviation", fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best", fontsize=7)


def make_figure(profile, truth=None, title=None):
    """Figure of one event; profile is an Event or an (alt, ne, sigma) triple."""
    ev = profile if isinstance(profile, Event) else Event(*profile)
    fig, (ax, sx) = plt.subplots(1, 2, figsize=(9, 7), sharey=True,
                                 gridspec_kw={"width_ratios": [2, 1]})
    lim = draw_event(ax, ev)
    if truth is not None:
        rng = (ev.alt.min() - 10.0, ev.alt.max() + 10.0) if ev.alt.size else None
        tne = draw_truth(ax, *truth, alt_range=rng)
        lim = density_limits([ev.ne, ev.ne + ev.sig, tne], ev.nmf2)
    draw_sigma(sx, ev, truth)
    ax.set_xscale("log")
    if lim:
        ax.set_xlim(*lim)
    ax.set_xlabel("electron density (el/m³)")
    ax.set_ylabel("altitude (km)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    lines = [title] if title else []
    where = event_heading(ev)
    if ev.lat is not None and ev.lon is not None:
        where = (where + ", " if where else "") + f"lat {ev.lat:.2f}°, lon {ev.lon:.2f}°"
    if where:
        lines.append(where)
    if ev.quality:
        lines.append(f"quality: {ev.quality}" +
                     (f" ({ev.quality_reasons})" if ev.quality_reasons else ""))
    if lines:
        fig.suptitle("\n".join(lines), fontsize=10)
    fig.tight_layout()
    return fig


def truth_peak(alt, ne):
    """(NmF2, hmF2) of a truth profile: the vertex of the parabola through its largest
    sample and the two beside it."""
    i = int(np.argmax(ne))
    if 0 < i < len(ne) - 1:
        a, b, c = np.polyfit(alt[i - 1:i + 2], ne[i - 1:i + 2], 2)
        if a < 0:
            z = -b / (2 * a)
            return float(np.polyval([a, b, c], z)), float(z)
    return float(ne[i]), float(alt[i])


def make_comparison(events, labels, truth=None, title=None):
    """Figure of two (or more) profiles of one event, one panel each, on common axes."""
    fig, axes = plt.subplots(1, len(events), figsize=(5.5 * len(events), 7), sharex=True,
                             sharey=True, squeeze=False)
    axes = axes[0]
    values, peak = [], None
    tpeak = truth_peak(*truth) if truth is not None else None
    for ax, ev, label in zip(axes, events, labels):
        draw_event(ax, ev, label=label)
        values += [ev.ne, ev.ne + ev.sig]
        if ev.nmf2:
            peak = max(peak or 0.0, ev.nmf2)
        head = label
        if truth is not None:
            rng = (ev.alt.min() - 10.0, ev.alt.max() + 10.0) if ev.alt.size else None
            values.append(draw_truth(ax, *truth, alt_range=rng))
            if ev.nmf2 and ev.hmf2 is not None:
                head += (f": NmF2 {100.0 * (ev.nmf2 / tpeak[0] - 1.0):+.2f} %, "
                         f"hmF2 {ev.hmf2 - tpeak[1]:+.2f} km")
        ax.set_title(head, fontsize=10)
        ax.set_xscale("log")
        ax.set_xlabel("electron density (el/m³)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="best", fontsize=8)
    lim = density_limits(values, peak)
    if lim:
        axes[0].set_xlim(*lim)
    axes[0].set_ylabel("altitude (km)")
    lines = [title] if title else []
    lines += [t for t in (comparison_heading(events),) if t]
    if lines:
        fig.suptitle("\n".join(lines), fontsize=11)
    fig.tight_layout()
    return fig


def comparison_heading(events):
    """The event's name and time, from the first profile that has them (the products of one
    event share both); '' from text profiles."""
    for ev in events:
        head = event_heading(ev)
        if ev.profile_id or head:
            return ", ".join(x for x in (ev.profile_id, head) if x)
    return ""


# ---- batch overview ---------------------------------------------------------------------

# Verdicts of roedp-event, best first; rows without one (an older summary) have none.
QUALITIES = ("good", "suspect", "bad")
QUALITY_COLOURS = {"good": "tab:green", "suspect": "tab:orange", "bad": "tab:red",
                   None: "tab:gray"}


def row_state(row):
    """'ok', 'failed' or 'not run' of a batch summary row."""
    st = (row.get("exit_status") or "").strip()
    if st == "":
        return "not run"
    return "ok" if st == "0" else "failed"


def row_quality(row):
    q = (row.get("quality") or "").strip()
    return q if q in QUALITIES else None


def keep_quality(row, min_quality):
    """Whether a succeeded event passes --min-quality (None: every event)."""
    if min_quality is None:
        return True
    q = row_quality(row)
    return q is not None and QUALITIES.index(q) <= QUALITIES.index(min_quality)


def read_batch(root, max_profiles=None, min_quality=None):
    """(summary rows, [(event name, Event)]) of a roedp-batch output directory, each Event
    with the quality verdict of its row;
    profiles of the succeeded events of at least min_quality only, evenly thinned to
    max_profiles. An event whose profile cannot be read or has no finite level is left out
    with a message on standard error."""
    path = os.path.join(root, "summary.csv")
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if rows and not {"event", "exit_status"} <= set(rows[0]):
        raise ValueError(f"{path}: not a batch summary (no event, exit_status columns)")
    ok = [r for r in rows if row_state(r) == "ok" and keep_quality(r, min_quality)]
    if max_profiles and len(ok) > max_profiles:
        step = len(ok) / max_profiles
        ok = [ok[int(i * step)] for i in range(max_profiles)]
    events = []
    for r in ok:
        # The product when it is there (time, place, verdict), else the text profile.
        prof = os.path.join(root, "events", r["event"])
        if not os.path.isfile(os.path.join(prof, PRODUCT_NAME)):
            prof = os.path.join(prof, PROFILE_NAME)
        try:
            ev = read_event(prof)
        except (OSError, ValueError, RuntimeError) as e:
            print(f"plot_profile: skipped {r['event']}: {e}", file=sys.stderr)
            continue
        if ev.alt.size == 0:
            print(f"plot_profile: skipped {r['event']}: no finite level in {prof}",
                  file=sys.stderr)
            continue
        ev.quality = row_quality(r)
        events.append((r["event"], ev))
    return rows, events


def to_float(text):
    """A CSV number; NaN when empty or unreadable."""
    try:
        return float(text)
    except (TypeError, ValueError):
        return math.nan


def batch_counts(rows):
    """The closing line of the overview: every event counted once by how it ended, the
    succeeded ones also by verdict."""
    states = [row_state(r) for r in rows]
    n_ok = states.count("ok")
    text = f"{len(rows)} events: {n_ok} succeeded"
    qual = [row_quality(r) for r, st in zip(rows, states) if st == "ok"]
    if any(q is not None for q in qual):
        parts = [f"{qual.count(q)} {q}" for q in QUALITIES]
        if qual.count(None):
            parts.append(f"{qual.count(None)} without a verdict")
        text += " (" + ", ".join(parts) + ")"
    text += f", {states.count('failed')} failed"
    if states.count("not run"):
        text += f", {states.count('not run')} not run"
    return text


def make_overview(rows, events, title=None, min_quality=None):
    ok = [r for r in rows if row_state(r) == "ok"]
    shown_rows = [r for r in ok if keep_quality(r, min_quality)]
    heading = (title + "\n" if title else "") + batch_counts(rows)
    if not events:
        # Nothing to draw: say so instead of empty axes.
        fig, ax = plt.subplots(figsize=(8, 3))
        ax.set_axis_off()
        why = "no profiles to draw"
        if min_quality is not None:
            why += f": none of quality {min_quality} or better"
        elif not ok:
            why += ": no event succeeded"
        else:
            why += ": no readable profile among the succeeded events"
        ax.text(0.5, 0.5, why, ha="center", va="center", fontsize=12, transform=ax.transAxes)
        fig.suptitle(heading, fontsize=11)
        return fig
    timed = [ev for _, ev in events if ev.time is not None and ev.nmf2]
    placed = [ev for _, ev in events
              if ev.lat is not None and ev.lon is not None and ev.nmf2]
    if timed or placed:
        fig = plt.figure(figsize=(12, 12))
        grid = fig.add_gridspec(2, 2)
        ax = fig.add_subplot(grid[0, 0])
        bx = fig.add_subplot(grid[0, 1], sharey=ax)
        draw_nmf2_time(fig.add_subplot(grid[1, 0]), timed)
        if placed:
            draw_nmf2_map(fig, fig.add_subplot(grid[1, 1]), placed)
    else:
        fig, (ax, bx) = plt.subplots(1, 2, figsize=(12, 7), sharey=True)

    alpha = min(0.8, max(0.05, 20.0 / max(1, len(events))))
    dens = []
    # Worst verdict drawn last, so that a few bad events stay visible over many good ones.
    for q in (None,) + QUALITIES:
        ret_lines, mod_lines = [], []
        for _, ev in events:
            if ev.quality != q:
                continue
            ne = positive(ev.ne)
            dens.append(ne)
            m = ev.model.copy()
            first = int(np.argmax(m)) if m.any() else 0
            if m.any() and first > 0:
                m[first - 1] = True
            ret_lines.append(np.column_stack([np.where(~ev.model, ne, np.nan), ev.alt]))
            mod_lines.append(np.column_stack([np.where(m, ne, np.nan), ev.alt]))
        if not ret_lines:
            continue
        name = q or "no verdict"
        ax.add_collection(LineCollection(ret_lines, colors=QUALITY_COLOURS[q], alpha=alpha,
                                         linewidths=0.8, label=f"{name} ({len(ret_lines)})"))
        ax.add_collection(LineCollection(mod_lines, colors=QUALITY_COLOURS[q], alpha=alpha,
                                         linewidths=0.6, linestyles="--"))
    if events:
        ax.plot([], [], color="k", linestyle="--", linewidth=0.6, label="model levels")

    nm = np.array([to_float(r.get("nmf2")) for r in shown_rows], dtype=float)
    hm = np.array([to_float(r.get("hmf2")) for r in shown_rows], dtype=float)
    qual = [row_quality(r) for r in shown_rows]
    plaus = np.array([r.get("hmf2_plausible", "T") not in ("F", "0", "false", "False")
                      for r in shown_rows], dtype=bool)
    for axis in (ax, bx):
        axis.set_xscale("log")
        axis.grid(True, which="both", alpha=0.3)
        axis.set_xlabel("electron density (el/m³)")
    lim = density_limits(dens + [nm[np.isfinite(nm)]])
    if lim:
        ax.set_xlim(*lim)
    alts = [ev.alt for _, ev in events] + [hm[np.isfinite(hm)]]
    alts = np.concatenate(alts) if alts else np.array([])
    if alts.size:
        ax.set_ylim(float(alts.min()) - 10.0, float(alts.max()) + 10.0)
    ax.set_ylabel("altitude (km)")
    n_sel = len(shown_rows)
    shown = f"{len(events)} profiles" + (f" of {n_sel}" if len(events) < n_sel else "")
    if min_quality is not None:
        shown += f" (quality {min_quality} or better: {n_sel} of {len(ok)} succeeded)"
    ax.set_title(shown, fontsize=10)
    if events:
        ax.legend(loc="best", fontsize=8)

    peak = np.isfinite(nm) & np.isfinite(hm) & (nm > 0)
    for q in (None,) + QUALITIES:
        sel = peak & np.array([x == q for x in qual], dtype=bool)
        if sel.any():
            bx.scatter(nm[sel & plaus], hm[sel & plaus], s=12, color=QUALITY_COLOURS[q],
                       alpha=0.7, label=q or "peak")
            if (sel & ~plaus).any():
                bx.scatter(nm[sel & ~plaus], hm[sel & ~plaus], s=20, marker="x",
                           color=QUALITY_COLOURS[q])
    if (peak & ~plaus).any():
        bx.scatter([], [], s=20, marker="x", color="k", label="hmF2 not plausible")
    nlim = density_limits([nm[peak]])
    if nlim:
        bx.set_xlim(nlim[0], nlim[1])
    bx.set_xlabel("NmF2 (el/m³)")
    bx.set_title("NmF2 and hmF2", fontsize=10)
    if peak.any():
        bx.legend(loc="upper right", fontsize=8)

    fig.suptitle(heading, fontsize=11)
    fig.tight_layout()
    return fig


def draw_nmf2_time(ax, events):
    """NmF2 of the drawn events against their time, coloured by verdict."""
    for q in (None,) + QUALITIES:
        sel = [ev for ev in events if ev.quality == q]
        if sel:
            when = [datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ev.time)
                    for ev in sel]
            ax.scatter(when, [ev.nmf2 for ev in sel], s=12, color=QUALITY_COLOURS[q],
                       alpha=0.7, label=q or "no verdict")
    ax.set_yscale("log")
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel("NmF2 (el/m³)")
    ax.set_title("NmF2 against time", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    if events:
        ax.legend(loc="best", fontsize=8)
        for label in ax.get_xticklabels():
            label.set_rotation(30)
            label.set_horizontalalignment("right")
    else:
        ax.text(0.5, 0.5, "no event time in the products", ha="center", va="center",
                transform=ax.transAxes)


def draw_nmf2_map(fig, ax, events):
    """The events' places coloured by NmF2 (log scale)."""
    nm = np.array([ev.nmf2 for ev in events], dtype=float)
    points = ax.scatter([ev.lon for ev in events], [ev.lat for ev in events], c=nm, s=16,
                        cmap="viridis", norm=matplotlib.colors.LogNorm())
    fig.colorbar(points, ax=ax, label="NmF2 (el/m³)")
    ax.set(xlabel="longitude (deg)", ylabel="latitude (deg)", xlim=(-180, 180), ylim=(-90, 90))
    ax.set_title("NmF2 at the events' places", fontsize=10)
    ax.grid(True, alpha=0.3)


# ---- command line -----------------------------------------------------------------------

def event_main(argv, prog):
    ap = argparse.ArgumentParser(prog=prog, description="Plot one retrieved profile.")
    ap.add_argument("profile", metavar="PATH",
                    help=f"profile file ({PROFILE_NAME}), NetCDF product ({PRODUCT_NAME}) "
                         "or event directory")
    ap.add_argument("--truth", metavar="TRUTH", help="model truth file from make_ti.py")
    ap.add_argument("-o", "--output", metavar="OUT.png",
                    help="PNG to write (default: PATH with the extension .png; "
                         "DIR/profile.png for a directory)")
    ap.add_argument("--title", help="plot title (default: the file or directory name)")
    args = ap.parse_args(argv)
    try:
        ev = read_event(args.profile)
        truth = read_truth(args.truth) if args.truth else None
    except (OSError, ValueError, RuntimeError) as e:
        print(f"plot_profile: {e}", file=sys.stderr)
        return 1
    if ev.alt.size == 0:
        print(f"plot_profile: {args.profile}: no usable levels", file=sys.stderr)
        return 1
    if os.path.isdir(args.profile):
        out = args.output or os.path.join(args.profile, "profile.png")
        name = os.path.basename(os.path.normpath(args.profile))
    else:
        out = args.output or os.path.splitext(args.profile)[0] + ".png"
        name = os.path.basename(args.profile)
    fig = make_figure(ev, truth, args.title or name)
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return 0


def batch_main(argv, prog):
    ap = argparse.ArgumentParser(prog=prog, description="Overview plot of a roedp-batch run.")
    ap.add_argument("root", metavar="OUTPUT_ROOT", help="the --output directory of roedp-batch")
    ap.add_argument("-o", "--output", metavar="OUT.png",
                    help="PNG to write (default: OUTPUT_ROOT/overview.png)")
    ap.add_argument("--title", help="plot title")
    ap.add_argument("--max-profiles", type=int, default=5000, metavar="N",
                    help="draw at most N profiles, evenly chosen (default 5000; 0: all)")
    ap.add_argument("--min-quality", choices=("good", "suspect"),
                    help="draw only the events of this quality verdict or better (good: "
                         "good only; suspect: good and suspect); the counts cover all events")
    args = ap.parse_args(argv)
    try:
        rows, events = read_batch(args.root, args.max_profiles, args.min_quality)
    except (OSError, ValueError, csv.Error) as e:
        print(f"plot_profile: {e}", file=sys.stderr)
        return 1
    if not rows:
        print(f"plot_profile: {args.root}: no events in summary.csv", file=sys.stderr)
        return 1
    fig = make_overview(rows, events, args.title, args.min_quality)
    fig.savefig(args.output or os.path.join(args.root, "overview.png"), dpi=100)
    plt.close(fig)
    return 0


def compare_main(argv, prog):
    ap = argparse.ArgumentParser(prog=prog,
                                 description="Two profiles of one event side by side.")
    ap.add_argument("profiles", metavar="PATH", nargs=2,
                    help=f"profile file ({PROFILE_NAME}), NetCDF product ({PRODUCT_NAME}) "
                         "or event directory")
    ap.add_argument("--labels", nargs=2, metavar=("A", "B"),
                    help="panel names (default: the paths' names)")
    ap.add_argument("--truth", metavar="TRUTH", help="model truth file from make_ti.py")
    ap.add_argument("-o", "--output", metavar="OUT.png", default="comparison.png",
                    help="PNG to write (default comparison.png)")
    ap.add_argument("--title", help="figure title")
    args = ap.parse_args(argv)
    try:
        events = [read_event(p) for p in args.profiles]
        truth = read_truth(args.truth) if args.truth else None
    except (OSError, ValueError, RuntimeError) as e:
        print(f"plot_profile: {e}", file=sys.stderr)
        return 1
    for p, ev in zip(args.profiles, events):
        if ev.alt.size == 0:
            print(f"plot_profile: {p}: no usable levels", file=sys.stderr)
            return 1
    labels = args.labels or [os.path.basename(os.path.normpath(p)) for p in args.profiles]
    fig = make_comparison(events, labels, truth, args.title)
    fig.savefig(args.output, dpi=100)
    plt.close(fig)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "plot_profile.py"
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if argv and argv[0] == "batch":
        return batch_main(argv[1:], prog + " batch")
    if argv and argv[0] == "compare":
        return compare_main(argv[1:], prog + " compare")
    if argv and argv[0] == "event":
        return event_main(argv[1:], prog + " event")
    return event_main(argv, prog)  # the plain form: plot_profile.py PROFILE ...


if __name__ == "__main__":
    sys.exit(main())
