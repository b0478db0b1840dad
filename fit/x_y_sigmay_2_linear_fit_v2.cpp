/*
 * Fits a weighted straight line through the normal equations and repeats the fit while dropping
 * points with large residuals. Each pass rebuilds the 2 x 2 system from the points currently kept,
 * factorises and inverts it in place, and takes residuals for all points, rejected ones included.
 * Those residuals then reset every kept flag for the following pass, so the flags are the only fit
 * state carried from one pass to the next. The arrays are vectors seen through 1-based views.
 */
#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "common/Mod_Par.hpp"
#include "common/f_array.hpp"
#include "common/fixed_width.hpp"
#include "common/free_form.hpp"
#include "common/lapack.hpp"
#include "common/stop_run.hpp"

namespace roedp {

LineFit x_y_sigmay_2_linear_fit_v2(std::span<const double> x_in,
                                   std::span<const double> y_in,
                                   std::span<const double> sigma_y_in,
                                   const LineFitSettings& settings,
                                   Io& io) {
  const double res_max_sigmas = settings.res_max_sigmas;
  const int max_iter_outliers = settings.max_iter_outliers;
  LineFit fit;
  constexpr int nunk = 2;
  io.fit_log();
  io.log.line(free_line("res_max_sigmas = ", res_max_sigmas));
  io.log.line(free_line("max_iter_outliers = ", max_iter_outliers));

  const int n = static_cast<int>(x_in.size());
  // The length is clamped to 0..maxobs, so an oversized input cannot enlarge the buffers; the loop
  // below stops the run at i = maxobs + 1, before that index is written.
  const auto size = static_cast<std::size_t>(n > 0 ? (n < maxobs ? n : maxobs) : 0);
  std::vector<double> y_buf(size), var_buf(size), f_buf(size), res_buf(size);
  std::vector<double> a_buf(size * nunk);
  std::vector<char> kept_buf(size, 1);
  const F1<double> y(y_buf), var(var_buf), f(f_buf), res(res_buf);
  const F1<char> kept(kept_buf);
  const F2<double> a(a_buf, static_cast<int>(size));

  {
    const F1<const double> x_v(x_in), y_v(y_in), sigma_y(sigma_y_in);
    for (int i = 1; i <= n; ++i) {
      if (i > maxobs) {
        io.log.line(free_line("ERROR: nobs>maxobs, please increase maxobs & recom."));
        stop("ERROR: nobs.gt.maxobs, please increase maxobs & recom.");
      }
      y(i) = y_v(i);
      // The squared sigma divides each term of the sums below, so a point with sigma 2 counts a
      // quarter as much as one with sigma 1.
      var(i) = sigma_y(i) * sigma_y(i);
      a(i, 1) = x_v(i);
      // The constant column makes c(2) the intercept, while c(1) multiplies x and is the slope.
      a(i, 2) = 1.0;
    }
  }

  std::array<double, 3> ata_buf{};  // packed upper N, then its factor, then N^-1
  std::array<double, nunk> b_buf{}, c_buf{}, d_buf{};
  const F1<double> ata(ata_buf), b(b_buf), c(c_buf), d(d_buf);
  // Only i <= j may be asked for, as one triangle is stored: ata(1), ata(2), ata(3) hold N(1,1),
  // N(1,2), N(2,2).
  const auto nn = [&](int i, int j) -> double& { return ata(static_cast<int>(packed(i, j))); };
  Line line;

  int iter_outliers = 0;
  while (true) {
    ++iter_outliers;
    // With a limit below 1 this is never true, yet the test at the foot of the loop still ends the
    // run of passes after the first.
    const bool last = iter_outliers == max_iter_outliers;
    io.log.line(free_line("nobs,nunk=", n, nunk));

    // The previous pass left the inverse in ata_buf, so both sums must restart from zero.
    ata_buf.fill(0.0);
    b_buf.fill(0.0);
    int nobs_sel = 0;
    for (int i = 1; i <= n; ++i) {
      if (kept(i)) {
        ++nobs_sel;
        for (int j = 1; j <= nunk; ++j) {
          b(j) = b(j) + (y(i) * a(i, j)) / var(i);
          // For x = 0, 1, 2 and y = 1, 3, 5 with sigma 1, the packed matrix becomes 5, 3, 3 and b
          // becomes 13, 9; solving gives slope 2 and intercept 1.
          for (int k = 1; k <= j; ++k) nn(k, j) = nn(k, j) + (a(i, j) * a(i, k)) / var(i);
        }
      } else {
        io.log.line(free_line("Warning: iter_outliers,rejected obs. # ", iter_outliers, i));
      }
    }
    io.log.line(free_line("iter_outliers,nobs_sel=", iter_outliers, nobs_sel));
    io.log.line(free_line("(At.A) =", ata(1), ata(2), ata(3)));
    io.log.line("");
    io.log.line(free_line(" INVERTING At.A"));
    io.log.line("");
    io.log.line(free_line(" Cholesky decomposition..."));

    // A singular normal matrix (fewer than two distinct x among the kept points) leaves no
    // usable inverse: stop rather than carry its remains into the coefficients.
    const int info_trf = pptrf_upper(nunk, ata_buf);
    io.log.line(free_line("Error status dpptrf=", info_trf));
    if (info_trf != 0)
      stop("ERROR: fit normal matrix is singular, dpptrf status = " + std::to_string(info_trf));
    io.log.line(free_line(" Inversion..."));
    // Needs the factor that pptrf_upper left in ata_buf and replaces it with the inverse, which
    // the product below and the coefficient sigmas then read.
    const int info_tri = pptri_upper(nunk, ata_buf);
    io.log.line(free_line("Error status dpptri=", info_tri));
    if (info_tri != 0)
      stop("ERROR: fit normal matrix is singular, dpptri status = " + std::to_string(info_tri));

    io.log.line(free_line("(At.A)**-1 =", ata(1), ata(2), ata(3)));
    io.log.line("");
    io.log.line(free_line(" COMPUTING x=(At.A)^-1 * (At.y)"));
    io.log.line("");
    spmv_upper(nunk, ata_buf, b_buf, c_buf);
    io.log.line(free_line("x=(At.A)^-1 * (At.y)=", c(1), c(2)));
    io.log.line("");
    io.log.line(free_line(" COMPUTING residuals: (y-A.x) and X**2"));
    io.log.line("");

    double s_all = 0;
    double s_kept = 0;
    double chi2_sum = 0;
    int m = 0;
    for (int i = 1; i <= n; ++i) {
      double fi = 0;
      for (int j = 1; j <= nunk; ++j) fi = fi + c(j) * a(i, j);
      f(i) = fi;
      res(i) = y(i) - f(i);
      if (last) {
        line.clear();
        line.E(23, 15, a(i, 1)).X().E(23, 15, y(i)).X().E(23, 15, f(i)).X();
        line.E(23, 15, res(i)).X().I(2, iter_outliers).X().L(kept(i) != 0).X().A("FITTED");
        io.out_line(line.str());
      }
      s_all = s_all + res(i) * res(i);
      if (kept(i)) {
        s_kept = s_kept + res(i) * res(i);
        chi2_sum = chi2_sum + res(i) * res(i) / var(i);
      } else {
        ++m;
      }
    }
    // Rejected points still count in n; the divisors are integers converted to real.
    const double chi2 = chi2_sum / static_cast<double>(n - nunk + 1);
    const double sigma_all = std::sqrt(s_all / static_cast<double>(n - nunk));
    // The divisor is the number of kept points less the two unknowns: with n = 10 and m = 3 it is
    // 5, against 8 for sigma_all. With just two kept points it is 0, sigma_kept is NaN or
    // infinite, and the outlier test then keeps every point.
    const double sigma_kept = std::sqrt(s_kept / static_cast<double>(n - nunk - m));
    fit.sigma_fit = sigma_kept;
    io.log.line(free_line("Chi**2 = ", chi2));

    if (last) {
      io.log.line(free_line("Final SIGMA,nobs, iter_outliers=", sigma_all, n, iter_outliers));
      io.log.line(free_line("Final filtered SIGMA & nobs=", sigma_kept, n - m));
      line.clear();
      line.F(9, 3, sigma_kept).X().I(7, n - m).F(9, 3, sigma_all).X().I(7, n).X();
      line.I(2, iter_outliers).X().A("SIGMA");
      io.out_line(line.str());
      for (int j = 1; j <= nunk; ++j) {
        // The diagonal of the inverse, scaled by sigma_kept, gives the coefficient's standard
        // deviation. d is filled in order of j, so d(1) is ready when the correlation is formed at
        // j = 2.
        d(j) = std::sqrt(nn(j, j));
        const double s = sigma_kept * d(j);
        line.clear();
        line.I(2, j).X().E(23, 13, c(j)).X().E(18, 8, s).X().A("COEF");
        io.out_line(line.str());
        if (j == 1) {
          fit.slope = c(1);
          fit.slope_sigma = s;
        } else {
          fit.intercept = c(2);
          fit.intercept_sigma = s;
        }
        for (int k = 1; k <= j - 1; ++k) {
          const double rho = (nn(k, j) / d(k)) / d(j);
          line.clear();
          line.I(2, k).I(2, j).X().E(18, 8, rho).X().A("CORR");
          io.out_line(line.str());
        }
      }
    }

    io.log.line(free_line("iter_outliers, Std.Dev.=", iter_outliers, sigma_all));
    io.log.line(free_line("iter_outliers, Std.Dev.Sel.=", iter_outliers, sigma_kept));
    const double t = res_max_sigmas * sigma_kept;
    int noutliers = 0;
    for (int i = 1; i <= n; ++i) {
      // Strictly outside the band; a NaN comparison is false and keeps the point, and a point
      // rejected before comes back when it lies inside the newer band.
      if (res(i) * res(i) > t * t) {
        kept(i) = 0;
        ++noutliers;
        io.log.line(free_line(a(i, 1), y(i), f(i), res(i), iter_outliers, "outlier"));
      } else {
        kept(i) = 1;
      }
    }
    io.log.line(free_line("iter_outliers,noutliers=", iter_outliers, noutliers));

    // The flags were updated just above, so fit.kept can differ from the set of points that the
    // returned coefficients were fitted to.
    if (!(max_iter_outliers > iter_outliers)) {
      fit.kept.resize(size);
      for (int i = 1; i <= n; ++i) fit.kept[static_cast<std::size_t>(i - 1)] = kept(i) != 0;
      return fit;
    }
  }
}

}  // namespace roedp
