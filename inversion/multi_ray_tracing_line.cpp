#include "inversion/multi_ray_tracing_line.hpp"

#include <array>
#include <cassert>
#include <cmath>

#include "common/Mod_Const.hpp"
#include "common/f_array.hpp"

namespace roedp {

void multi_ray_tracing_line(std::span<const double, 3> xa,
                            std::span<const double, 3> xb,
                            std::span<const double> r_in,
                            int n,
                            RayCrossings& out) {
  assert(n >= 1 && static_cast<std::size_t>(n) <= out.ele_geom.size());
  assert(static_cast<int>(r_in.size()) > n);
  const std::span<double> x_out_s(out.x_out), ra_out_s(out.ra_out), dec_out_s(out.dec_out),
      ele_geom_s(out.ele_geom);
  const F1<const double, 0> r(r_in);
  const F3<double> x_out(x_out_s, 3, 2);
  const F2<double> ra_out(ra_out_s, 2);
  const F2<double> dec_out(dec_out_s, 2);
  const F1<double> ele_geom(ele_geom_s);
  const F1<const double> A(xa), B(xb);
  std::array<double, 3> d_store;
  const F1<double> d(d_store);

  // Line X(t) = A + t d, d = B - A: t = 0 at the LEO, t = 1 at the GPS satellite. The three
  // sums are formed in one pass over the coordinates.
  double sdd = 0;
  double sda = 0;
  double saa = 0;
  for (int i = 1; i <= 3; ++i) {
    d(i) = B(i) - A(i);
    sdd += d(i) * d(i);
    sda += d(i) * A(i);
    saa += A(i) * A(i);
  }
  ele_geom(n) = 90.0 - std::acos(sda / std::sqrt(saa * sdd)) / deg;

  const double a = sdd;
  const double a2 = 2.0 * sdd;
  const double b = 2.0 * sda;

  const auto point = [&](int k, int j, double t) {
    for (int i = 1; i <= 3; ++i) x_out(i, k, j) = A(i) + t * d(i);
    // The latitude divides by the shell's radius, not by the point's computed distance.
    ra_out(k, j) = std::atan2(x_out(2, k, j), x_out(1, k, j)) / deg;
    dec_out(k, j) = std::asin(x_out(3, k, j) / r(j)) / deg;
  };

  // No discriminant test: a shell below the ray's tangent radius yields NaN points.
  for (int j = 1; j <= n - 1; ++j) {
    const double c = saa - r(j) * r(j);
    const double disc = b * b - (4.0 * a) * c;
    const double s = std::sqrt(disc);
    point(1, j, (-b - s) / a2);  // LEO side of the tangent point
    point(2, j, (s - b) / a2);   // GPS side
  }

  point(1, n, -(b / a2));  // nearest point of the line to the Earth's centre
  for (int i = 1; i <= 3; ++i) x_out(i, 2, n) = -999.9;
  ra_out(2, n) = -999.9;
  dec_out(2, n) = -99.9;
}

}  // namespace roedp
