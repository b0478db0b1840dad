#!/usr/bin/python3
"""Plot an electron density profile (neprof_iter9.test) against altitude, optionally with the
model truth written by make_ti.py --truth."""

import argparse
import math
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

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
    return data[:, 0], data[:, 1]


def draw_profile(ax, alt, ne, sig, label="retrieved"):
    order = np.argsort(alt)
    alt, ne, sig = alt[order], ne[order], sig[order]
    ax.fill_betweenx(alt, ne - sig, ne + sig, color="tab:blue", alpha=0.3, linewidth=0,
                     label="±1 sigma")
    ax.plot(ne, alt, color="tab:blue", linewidth=1.2, label=label)


def draw_truth(ax, alt, ne, alt_range=None, label="truth"):
    if alt_range is not None:
        keep = (alt >= alt_range[0]) & (alt <= alt_range[1])
        alt, ne = alt[keep], ne[keep]
    ax.plot(ne, alt, color="k", linestyle="--", linewidth=1.0, label=label)


def make_figure(profile, truth=None, title=None):
    alt, ne, sig = profile
    fig, ax = plt.subplots(figsize=(6, 7))
    draw_profile(ax, alt, ne, sig)
    if truth is not None:
        rng = (alt.min() - 10.0, alt.max() + 10.0) if alt.size else None
        draw_truth(ax, *truth, alt_range=rng)
    ax.set_xlabel("electron density (el/m³)")
    ax.set_ylabel("altitude (km)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right")
    if title:
        ax.set_title(title)
    fig.tight_layout()
    return fig


def main(argv=None):
    ap = argparse.ArgumentParser(description="Plot a retrieved electron density profile.")
    ap.add_argument("profile", metavar="PROFILE", help="profile file (e.g. neprof_iter9.test)")
    ap.add_argument("--truth", metavar="TRUTH", help="model truth file from make_ti.py")
    ap.add_argument("-o", "--output", metavar="OUT.png",
                    help="PNG to write (default: PROFILE with the extension .png)")
    ap.add_argument("--title", help="plot title (default: the profile file name)")
    args = ap.parse_args(argv)
    try:
        profile = read_profile(args.profile)
        truth = read_truth(args.truth) if args.truth else None
    except (OSError, ValueError) as e:
        print(f"plot_profile: {e}", file=sys.stderr)
        return 1
    if profile[0].size == 0:
        print(f"plot_profile: {args.profile}: no usable levels", file=sys.stderr)
        return 1
    out = args.output or os.path.splitext(args.profile)[0] + ".png"
    fig = make_figure(profile, truth, args.title or os.path.basename(args.profile))
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return 0


if __name__ == "__main__":
    sys.exit(main())
