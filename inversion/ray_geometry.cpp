/*
 * Builds the straight-line geometry of a set of rays and reports the first ray that breaks its
 * rules. One loop turns each observation's coordinates into Cartesian positions, derives the
 * tangent radius and tangent point from them, and ends at the first failed check, leaving the
 * reason in the result instead of stopping. A separate step turns that record into log lines and a
 * stop, so it must be given the same observations the geometry was built from.
 */
#include "inversion/ray_geometry.hpp"

#include <cmath>

#include "common/Mod_Const.hpp"
#include "common/free_form.hpp"
#include "common/stop_run.hpp"

namespace roedp {

namespace {

using Vec = std::array<double, 3>;

Vec position(double r, double lon, double lat) {
  const double lambda = deg * lon;
  const double phi = deg * lat;
  return {r * (std::cos(phi) * std::cos(lambda)),
          r * (std::cos(phi) * std::sin(lambda)),
          r * std::sin(phi)};
}

std::string observation_values(const Observation& o) {
  return free_line(o.lab1,
                   o.lab2,
                   o.lab3,
                   o.lab4,
                   o.lab5,
                   o.ele,
                   o.rleo,
                   o.lonleo,
                   o.latleo,
                   o.rgps,
                   o.longps,
                   o.latgps,
                   o.delay);
}

}  // namespace

RayGeometry ray_geometry(std::span<const Observation> obs) {
  RayGeometry g;
  const std::size_t n = obs.size();
  g.xleo.reserve(n);
  g.xgps.reserve(n);
  g.tangent_radius_km.reserve(n);
  g.tangent_point.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Observation& o = obs[k];
    const int i = static_cast<int>(k) + 1;
    // Tested before anything is stored, so a rejected ray leaves the lists and count at i - 1
    // entries. An ele of -0.001 passes, -0.0005 does not.
    if (o.ele > -tolele) {
      g.bad_elevation = i;
      break;
    }
    const Vec& a = g.xleo.emplace_back(position(o.rleo, o.lonleo, o.latleo));
    const Vec& b = g.xgps.emplace_back(position(o.rgps, o.longps, o.latgps));

    // The line A + t d, d = B - A: t = 0 at the LEO, t = 1 at the GPS satellite.
    Vec d{};
    double dot = 0;  // A.d
    double dd = 0;   // d.d
    for (std::size_t c = 0; c < 3; ++c) {
      d[c] = b[c] - a[c];
      dot += a[c] * d[c];
      dd += d[c] * d[c];
    }
    // Angle at the LEO between its position vector and the ray, with rleo serving as |A|. The
    // line's distance from the centre is then |A| sin(zeta): rleo = 7000 and zeta = 120 deg give
    // 6062.2 km.
    const double zeta = std::acos(dot / std::sqrt(dd) / o.rleo);
    const double r = o.rleo * std::sin(zeta);
    g.tangent_radius_km.push_back(r);

    // The nearest point to the centre, t = -b / 2a with a = d.d, b = 2 A.d; its latitude
    // divides by the tangent radius, not by the point's computed distance.
    const double t = -((2.0 * dot) / (2.0 * dd));
    Vec x{};
    for (std::size_t c = 0; c < 3; ++c) x[c] = a[c] + t * d[c];
    g.tangent_point.push_back({std::atan2(x[1], x[0]) / deg, std::asin(x[2] / r) / deg});
    // Set before the order check, so a ray that fails it is still counted and its radius can be
    // reported.
    g.count = i;

    if (i >= 2) {
      // Negative for a good ray: 6800 then 6799 gives -1, while two equal radii give 0 and fail.
      const double dp = r - g.tangent_radius_km[k - 1];
      if (dp > -tolp) {
        g.bad_order = i;
        g.bad_dp = dp;
        break;
      }
    }
  }
  return g;
}

void check_ray_geometry(const RayGeometry& g, std::span<const Observation> obs, Io& io) {
  if (g.bad_elevation != 0) {
    const int i = g.bad_elevation;
    // The failing ray never entered the lists of g, so its elevation comes from obs.
    io.log.line(free_line("ERROR: ele(nobs) = ",
                          obs[static_cast<std::size_t>(i - 1)].ele,
                          "> tol = tolele = ",
                          tolele,
                          " for nobs = ",
                          i));
    stop("ERROR: ele(nobs) > 0");
  }
  if (g.bad_order != 0) {
    const int i = g.bad_order;
    // bad_order is at least 2, so entry k - 1 exists.
    const auto k = static_cast<std::size_t>(i - 1);
    io.log.line(free_line("ERROR @ nobs = ", i, ": dp= ", g.bad_dp, " .lt. tolp = ", tolp));
    io.log.line(
        free_line("p(nobs-1),p(nobs)= ", g.tangent_radius_km[k - 1], g.tangent_radius_km[k]));
    io.log.line(free_line("BEFORE, nobs-1 = ", i - 1, " : "));
    io.log.line(observation_values(obs[k - 1]));
    io.log.line(free_line("NOW, nobs = ", i, " : "));
    io.log.line(observation_values(obs[k]));
    stop("ERROR: dp .lt. tolp");
  }
}

}  // namespace roedp
