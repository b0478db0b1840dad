#include "joint/joint_retrieval.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/Mod_Const.hpp"
#include "common/f_array.hpp"
#include "common/free_form.hpp"
#include "common/lapack.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "inversion/layer_grid.hpp"
#include "joint/joint_constants.hpp"
#include "joint/joint_sigma.hpp"
#include "joint/path_weights.hpp"
#include "obs/delay_noise.hpp"

namespace roedp::joint {

namespace {

using std::size_t;

// 0-based position of element (i, j), i <= j (1-based), of a packed upper triangle.
size_t at(int i, int j) { return packed(i, j) - 1; }

// The unknown nodes of a grid: the base (the first node strictly below z_base_km) and every
// node below it.
std::span<const double> unknown_nodes(std::span<const double> nodes) {
  size_t base = 0;
  while (base < nodes.size() && !(nodes[base] - RE < z_base_km)) ++base;
  return nodes.subspan(base);
}

// The shell weights of ray i (1-based), with the factors of the separable density when the
// input has them.
int observation_row(const JointInput& in,
                    int i,
                    std::span<const double> nodes,
                    std::span<double> row) {
  const auto ray = static_cast<size_t>(i - 1);
  if (!in.factors) return shell_weights(in.q[ray], nodes, row);
  const RayFactors& f = *in.factors;
  return shell_weights(
      in.q[ray], nodes, row, [&](double s) { return f.at(ray, -s) + f.at(ray, s); });
}

[[noreturn]] void joint_stop(Unit& log, const std::string& detail, std::string_view line) {
  log.line(free_line("ERROR: ", detail));
  stop(line);
}

// Four dot products at once, out[u] = the sum over rows i = start[u] .. m (1-based) of
// p[u][i-1] q[u][i-1], each in ascending rows: the four sums are independent, so they run
// side by side, and each is the sum a loop over its own rows gives.
void four_dots(const double* const (&p)[4],
               const double* const (&q)[4],
               const int (&start)[4],
               int m,
               double (&out)[4]) {
  const int common = std::max({start[0], start[1], start[2], start[3]});
  for (int u = 0; u < 4; ++u) {
    out[u] = 0;
    for (int i = start[u]; i < common && i <= m; ++i)
      out[u] += p[u][static_cast<size_t>(i - 1)] * q[u][static_cast<size_t>(i - 1)];
  }
  for (int i = common; i <= m; ++i) {
    const auto r = static_cast<size_t>(i - 1);
    out[0] += p[0][r] * q[0][r];
    out[1] += p[1][r] * q[1][r];
    out[2] += p[2][r] * q[2][r];
    out[3] += p[3][r] * q[3][r];
  }
}

// The least-squares system of one grid: observation rows (column-major, m x ncol; column 1
// holds the shell part plus the topside integral of the current scale height), optional
// pseudo-observations on the unknowns, optional bias column of ones (the last), and the
// normal matrix. Only column 1 depends on the scale height: the normal matrix of the other
// columns is formed once, and row and column 1 are replaced for each scale height.
class GridSystem {
 public:
  GridSystem(const JointInput& in, std::span<const double> nodes, bool bias, bool pseudo)
      : m_(static_cast<int>(in.q.size())),
        K_(static_cast<int>(nodes.size())),
        ncol_(bias ? K_ + 1 : K_),
        nodes_(nodes),
        a_(static_cast<size_t>(m_) * static_cast<size_t>(ncol_), 0.0),
        shell1_(static_cast<size_t>(m_)),
        first_(static_cast<size_t>(ncol_), m_),
        coef_(static_cast<size_t>(ncol_), 0.0),
        val_(static_cast<size_t>(ncol_), 0.0),
        n0_(at(ncol_, ncol_) + 1, 0.0),
        n_(n0_.size()),
        fac_(n0_.size()),
        aty_(static_cast<size_t>(ncol_)),
        x_(static_cast<size_t>(ncol_)),
        fit_(static_cast<size_t>(m_)) {
    std::vector<double> row(static_cast<size_t>(K_));
    for (int i = 1; i <= m_; ++i) {
      const int nz = observation_row(in, i, nodes, row);
      for (int k = 1; k <= nz; ++k) {
        a(i, k) = row[static_cast<size_t>(k - 1)];
        first(k) = std::min(first(k), i);
      }
      shell1_[static_cast<size_t>(i - 1)] = a(i, 1);
    }
    first(1) = 1;  // the topside term reaches every ray
    if (bias) {
      for (int i = 1; i <= m_; ++i) a(i, ncol_) = 1.0;
      first(ncol_) = 1;
    }
    if (pseudo) {
      for (int k = 1; k <= K_; ++k) {
        const double d = nodes_[static_cast<size_t>(k - 1)];
        if (has_pseudo_observation(d)) {
          const double w = pseudo_observation_weight(d);
          coef_[static_cast<size_t>(k - 1)] = 1.0 / w;
          val_[static_cast<size_t>(k - 1)] = method::pseudo_obs_value_m_per_km / w;
          ++n_pseudo_;
        }
      }
    }
    for (int k = 2; k <= ncol_; ++k) column_products(2, k, k);
  }

  int unknowns() const { return K_; }
  int columns() const { return ncol_; }
  int pseudo_rows() const { return n_pseudo_; }
  double x(int k) const { return x_[static_cast<size_t>(k - 1)]; }
  std::span<const double> solution() const { return {x_.data(), static_cast<size_t>(K_)}; }
  std::span<const double> nodes() const { return nodes_; }

  /// Column 1 and the normal matrix for the topside integrals t (one per ray) of a scale
  /// height.
  void set_topside(std::span<const double> t) {
    for (int i = 1; i <= m_; ++i)
      a(i, 1) = shell1_[static_cast<size_t>(i - 1)] + t[static_cast<size_t>(i - 1)];
    n_ = n0_;
    smooth_.clear();
    column_products(1, 1, ncol_);
  }

  /// Adds lambda times the second-difference rows of the unknowns k = 2..K-1 whose altitude
  /// is at least smoothing_from_km; returns their count.
  int add_smoothing(double lambda) {
    smooth_.clear();
    for (int k = 2; k <= K_ - 1; ++k) {
      if (!(D(k) - RE >= smoothing_from_km)) continue;
      const double h1 = D(k - 1) - D(k);
      const double h2 = D(k) - D(k + 1);
      const Smooth s{k,
                     lambda * (2 / (h1 * (h1 + h2))),
                     lambda * (-2 / (h1 * h2)),
                     lambda * (2 / (h2 * (h1 + h2)))};
      const double c[3] = {s.c1, s.c2, s.c3};
      for (int u = 0; u < 3; ++u)
        for (int v = u; v < 3; ++v) n_[at(k - 1 + u, k - 1 + v)] += c[u] * c[v];
      smooth_.push_back(s);
    }
    return static_cast<int>(smooth_.size());
  }

  /// Least squares for the right-hand side y (the observation rows) through the Cholesky
  /// factorisation of the current normal matrix. Stops the run when it is not positive
  /// definite.
  void solve(std::span<const double> y, Unit& log, std::string_view what) {
    const double* yp = y.data();
    const auto set = [&](int k, double v) {
      const auto kk = static_cast<size_t>(k - 1);
      aty_[kk] = v + coef_[kk] * val_[kk];
    };
    int k = 1;
    for (; k + 3 <= ncol_; k += 4) {
      double out[4];
      four_dots({col(k), col(k + 1), col(k + 2), col(k + 3)},
                {yp, yp, yp, yp},
                {first(k), first(k + 1), first(k + 2), first(k + 3)},
                m_,
                out);
      for (int u = 0; u < 4; ++u) set(k + u, out[u]);
    }
    for (; k <= ncol_; ++k) set(k, dot(col(k), yp, first(k)));
    fac_ = n_;
    const int info = pptrf_upper(ncol_, fac_);
    if (info != 0)
      joint_stop(log,
                 std::string(what) + " normal matrix is not positive definite (dpptrf info = " +
                     std::to_string(info) + ")",
                 "ERROR: joint: Cholesky factorisation failed");
    x_ = aty_;
    solve(x_);
  }

  /// Squared residuals of the observation rows for y.
  double observation_rss(std::span<const double> y) {
    fit(x_);
    double s = 0;
    for (int i = 0; i < m_; ++i) {
      const double r = y[static_cast<size_t>(i)] - fit_[static_cast<size_t>(i)];
      s += r * r;
    }
    return s;
  }

  /// Squared residuals of the pseudo-observation and smoothing rows.
  double prior_rss() const {
    double s = 0;
    for (int k = 1; k <= K_; ++k) {
      const auto kk = static_cast<size_t>(k - 1);
      if (coef_[kk] == 0) continue;
      const double r = val_[kk] - coef_[kk] * x_[kk];
      s += r * r;
    }
    for (const Smooth& r : smooth_) {
      const double v = r.c1 * x(r.k - 1) + r.c2 * x(r.k) + r.c3 * x(r.k + 1);
      s += v * v;
    }
    return s;
  }

  /// Squared residuals of the smoothing rows alone.
  double smoothing_rss() const {
    double s = 0;
    for (const Smooth& r : smooth_) {
      const double v = r.c1 * x(r.k - 1) + r.c2 * x(r.k) + r.c3 * x(r.k + 1);
      s += v * v;
    }
    return s;
  }

  /// Weight squared (1/w^2) of unknown k's pseudo-observation, 0 without one.
  double pseudo_precision(int k) const {
    const double c = coef_[static_cast<size_t>(k - 1)];
    return c * c;
  }

  /// The observation residuals y - A x of the current solution.
  std::vector<double> residuals(std::span<const double> y) {
    fit(x_);
    std::vector<double> r(static_cast<size_t>(m_));
    for (size_t i = 0; i < r.size(); ++i) r[i] = y[i] - fit_[i];
    return r;
  }

  /// The rows times a vector of the columns, A v.
  std::vector<double> rows_times(std::span<const double> v) {
    fit(v);
    return fit_;
  }

  /// Change of the solution for a change dy of the observations, N^-1 A^T dy, from the last
  /// factorisation (the prior rows' values stay).
  std::vector<double> response(std::span<const double> dy) {
    std::vector<double> g(static_cast<size_t>(ncol_));
    for (int k = 1; k <= ncol_; ++k)
      g[static_cast<size_t>(k - 1)] = dot(col(k), dy.data(), first(k));
    solve(g);
    return g;
  }

  /// The packed inverse of the normal matrix, from the last factorisation.
  std::vector<double> inverse() const {
    std::vector<double> inv = fac_;
    // The factor has a positive diagonal: a failure here is a fault of the call.
    if (const int info = pptri_upper(ncol_, inv); info != 0)
      throw std::logic_error("dpptri info = " + std::to_string(info));
    return inv;
  }

 private:
  struct Smooth {
    int k;
    double c1, c2, c3;
  };
  // b := N^-1 b from the last factorisation.
  void solve(std::vector<double>& b) const {
    if (const int info = pptrs_upper(ncol_, fac_, b); info != 0)
      throw std::logic_error("dpptrs info = " + std::to_string(info));
  }
  double& a(int i, int k) { return F2<double>(a_, m_)(i, k); }
  int& first(int k) { return first_[static_cast<size_t>(k - 1)]; }
  double D(int k) const { return nodes_[static_cast<size_t>(k - 1)]; }
  const double* col(int k) { return &a(1, k); }

  // fit_ = A v.
  void fit(std::span<const double> v) {
    std::fill(fit_.begin(), fit_.end(), 0.0);
    for (int k = 1; k <= ncol_; ++k) {
      const double vk = v[static_cast<size_t>(k - 1)];
      for (int i = first(k); i <= m_; ++i) fit_[static_cast<size_t>(i - 1)] += a(i, k) * vk;
    }
  }

  // Entries (j, k) of the normal matrix for j = j0..j1, k = k0..k1 where one of the two
  // ranges is a single column: the sum over the rows of a(i, j) a(i, k), plus the
  // pseudo-observation on the diagonal. Into n0_ for j >= 2, else into n_.
  void column_products(int j, int k0, int k1) {
    std::vector<double>& n = j >= 2 ? n0_ : n_;
    const auto set = [&](int jj, int kk, double v) {
      const auto d = static_cast<size_t>(kk - 1);
      n[at(jj, kk)] = jj == kk ? v + coef_[d] * coef_[d] : v;
    };
    const auto start = [&](int jj, int kk) { return std::max(first(jj), first(kk)); };
    if (k0 == k1) {  // column k0 against columns j..k0
      const int k = k0;
      int jj = j;
      for (; jj + 3 <= k; jj += 4) {
        double out[4];
        four_dots({col(jj), col(jj + 1), col(jj + 2), col(jj + 3)},
                  {col(k), col(k), col(k), col(k)},
                  {start(jj, k), start(jj + 1, k), start(jj + 2, k), start(jj + 3, k)},
                  m_,
                  out);
        for (int u = 0; u < 4; ++u) set(jj + u, k, out[u]);
      }
      for (; jj <= k; ++jj) set(jj, k, dot(col(jj), col(k), start(jj, k)));
      return;
    }
    int k = k0;  // column j against columns k0..k1
    for (; k + 3 <= k1; k += 4) {
      double out[4];
      four_dots({col(j), col(j), col(j), col(j)},
                {col(k), col(k + 1), col(k + 2), col(k + 3)},
                {start(j, k), start(j, k + 1), start(j, k + 2), start(j, k + 3)},
                m_,
                out);
      for (int u = 0; u < 4; ++u) set(j, k + u, out[u]);
    }
    for (; k <= k1; ++k) set(j, k, dot(col(j), col(k), start(j, k)));
  }

  double dot(const double* p, const double* q, int start) const {
    double s = 0;
    for (int i = start; i <= m_; ++i)
      s += p[static_cast<size_t>(i - 1)] * q[static_cast<size_t>(i - 1)];
    return s;
  }

  int m_, K_, ncol_;
  std::span<const double> nodes_;
  std::vector<double> a_, shell1_;
  std::vector<int> first_;          // per column, the first row that can be non-zero
  std::vector<double> coef_, val_;  // pseudo-observation row per unknown (0: none)
  int n_pseudo_ = 0;
  std::vector<double> n0_, n_, fac_, aty_, x_, fit_;
  std::vector<Smooth> smooth_;
};

// The largest of the retrieved levels (the lowest of a tie) and the vertex of the parabola
// through it and its neighbours (the level itself when it is the lowest or the base, or the
// three do not bend down). Returns the level's index and whether the vertex was taken.
std::pair<size_t, bool> peak(JointResult& r) {
  const auto n = static_cast<size_t>(r.n_retrieved);
  size_t i = 0;
  for (size_t j = 1; j < n; ++j)
    if (r.ne[j] > r.ne[i]) i = j;
  r.nmf2 = r.ne[i];
  r.hmf2_km = r.alt[i];
  if (i == 0 || i + 1 >= n) return {i, false};
  const double z0 = r.alt[i - 1], z1 = r.alt[i], z2 = r.alt[i + 1];
  const double n0 = r.ne[i - 1], n1 = r.ne[i], n2 = r.ne[i + 1];
  // Divided differences: n(z) = n0 + d1 (z - z0) + d2 (z - z0)(z - z1).
  const double d01 = (n1 - n0) / (z1 - z0);
  const double d12 = (n2 - n1) / (z2 - z1);
  const double d2 = (d12 - d01) / (z2 - z0);
  if (!(d2 < 0)) return {i, false};
  const double zp = (z0 + z1) / 2 - d01 / (2 * d2);
  r.hmf2_km = zp;
  r.nmf2 = n0 + d01 * (zp - z0) + d2 * (zp - z0) * (zp - z1);
  return {i, true};
}

bool finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

}  // namespace

JointResult joint_retrieval(const JointInput& in, Unit& log) {
  const int m = static_cast<int>(in.q.size());
  assert(in.rleo.size() == in.q.size() && in.rgps.size() == in.q.size() &&
         in.delay.size() == in.q.size() && !in.fine_nodes.empty());
  const std::span<const double> fine_unknowns = unknown_nodes(in.fine_nodes);
  const std::span<const double> coarse_unknowns = unknown_nodes(in.coarse_nodes);
  log.line(free_line("joint retrieval: rays ", m));
  log.line(free_line("fine grid: nodes ",
                     in.fine_nodes.size(),
                     " unknowns ",
                     fine_unknowns.size(),
                     " base km ",
                     fine_unknowns.empty() ? 0.0 : fine_unknowns.front() - RE));
  log.line(free_line("coarse grid: nodes ",
                     in.coarse_nodes.size(),
                     " unknowns ",
                     coarse_unknowns.size(),
                     " base km ",
                     coarse_unknowns.empty() ? 0.0 : coarse_unknowns.front() - RE));
  for (const auto& [name, nodes] :
       {std::pair{"fine", fine_unknowns}, std::pair{"coarse", coarse_unknowns}}) {
    if (nodes.size() < 3)
      joint_stop(log,
                 std::string(name) + " grid has " + std::to_string(nodes.size()) +
                     " unknowns below " + std::to_string(static_cast<int>(z_base_km)) +
                     " km; the joint retrieval needs at least 3",
                 std::string("ERROR: joint: fewer than 3 unknowns in the ") + name + " grid");
  }

  GridSystem coarse(in, coarse_unknowns, true, false);
  GridSystem fine(in, fine_unknowns, false, true);
  // The topside integrals above each grid's base; when the two bases are the same node (as
  // they mostly are), the same integrals serve both.
  TopsideRule fine_rule(in.q, in.rleo, in.rgps, fine_unknowns.front(), in.factors);
  std::optional<TopsideRule> coarse_rule;
  if (coarse_unknowns.front() != fine_unknowns.front())
    coarse_rule.emplace(in.q, in.rleo, in.rgps, coarse_unknowns.front(), in.factors);
  std::vector<double> t_fine(static_cast<size_t>(m)), t_coarse(static_cast<size_t>(m));
  const int K = fine.unknowns();
  const int bias_col = coarse.columns();
  log.line(free_line("unknowns: fine ",
                     K,
                     " coarse ",
                     coarse.unknowns(),
                     " + bias, pseudo-observations ",
                     fine.pseudo_rows()));
  log.line("evaluation, H (km), fine-pass observation RSS (m^2), bias (m):");

  JointResult res;
  std::vector<double> y(static_cast<size_t>(m));
  // The coarse pass at h (its bias), the delays less the bias into yv and the unsmoothed fine
  // pass; returns the bias.
  const auto passes = [&](double h, std::vector<double>& yv) {
    fine_rule.integrals(h, t_fine);
    if (coarse_rule) coarse_rule->integrals(h, t_coarse);
    coarse.set_topside(coarse_rule ? t_coarse : t_fine);
    coarse.solve(in.delay, log, "coarse");
    const double b = coarse.x(bias_col);
    for (size_t i = 0; i < yv.size(); ++i) yv[i] = in.delay[i] - b;
    fine.set_topside(t_fine);
    fine.solve(yv, log, "fine");
    return b;
  };
  const auto evaluate = [&](double h) {
    const double b = passes(h, y);
    const double rss = fine.observation_rss(y);
    res.evaluations.push_back({h, rss, b});
    log.line(free_line("eval ", static_cast<int>(res.evaluations.size()), h, rss, b));
    return rss;
  };

  // Golden section in u = ln H; every new point is evaluated, the last shrink's too.
  const double g = (std::sqrt(5.0) - 1) / 2;
  double a = std::log(h_min_km);
  double b = std::log(h_max_km);
  double c = b - g * (b - a);
  double d = a + g * (b - a);
  double fc = evaluate(std::exp(c));
  double fd = evaluate(std::exp(d));
  while (b - a >= ln_h_tolerance) {
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = evaluate(std::exp(c));
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = evaluate(std::exp(d));
    }
  }
  const double h = std::exp((a + b) / 2);
  evaluate(h);

  // From the unsmoothed pass at the final H: its solution, its residuals, and how the
  // estimate takes a far-topside tail the shape cannot represent (the delays dy it adds once
  // the coarse bias has absorbed its part, and the residual change dr of this pass).
  const std::vector<double> xu(fine.solution().begin(), fine.solution().end());
  const std::vector<double> r_h = fine.residuals(y);
  std::vector<double> dy(static_cast<size_t>(m));
  fine_rule.integrals_of(tail_shape, dy);
  const double tail_bias = coarse.response(dy)[static_cast<size_t>(bias_col - 1)];
  for (double& v : dy) v -= tail_bias;
  std::vector<double> dr = fine.rows_times(fine.response(dy));
  for (size_t i = 0; i < dr.size(); ++i) dr[i] = dy[i] - dr[i];

  // The smoothing weight from the noise and the unsmoothed solution at the final H.
  // Across missing epochs the differences follow the spacing of the tangent radii.
  res.noise_sigma = delay_noise_sigma(in.delay, in.q);
  const double xmax = *std::max_element(xu.begin(), xu.end());
  double lambda = 0;
  if (xmax > 0) lambda = res.noise_sigma * 2 * (smoothing_hs_km * smoothing_hs_km) / xmax;
  if (lambda > 0) res.n_smoothing = fine.add_smoothing(lambda);
  fine.solve(y, log, "smoothed fine");
  const std::vector<double> x(fine.solution().begin(), fine.solution().end());

  // Noise scale: the misfit of the observation and smoothing rows on the observations'
  // degrees of freedom, never below the noise estimate. The pseudo-observations' misfit in
  // the E region is a constraint's, not noise; their rows take no degrees of freedom either.
  const std::vector<double> inv = fine.inverse();
  const double obs_rss = fine.observation_rss(y);
  const double phi = obs_rss + fine.smoothing_rss();
  double dof = m;
  for (int k = 1; k <= K; ++k) dof -= fine.pseudo_precision(k) * inv[at(k, k)];
  const double noise_var = noise_variance(phi, dof, res.noise_sigma);
  // The coarse pass's bias enters through the nodes' response to a delay offset; the tail
  // through their response to dy.
  const double coarse_rss = coarse.observation_rss(in.delay);
  const std::vector<double> coarse_inv = coarse.inverse();
  const double bias_var = coarse_rss / m * coarse_inv[at(bias_col, bias_col)];
  const std::vector<double> offset =
      fine.response(std::vector<double>(static_cast<size_t>(m), 1.0));
  std::vector<double> tail = fine.response(dy);
  const double tail_base = tail[0];

  res.scale_height_km = h;
  res.base_alt_km = fine_unknowns.front() - RE;
  res.bias = coarse.x(bias_col);
  res.bias_sigma = std::sqrt(bias_var);
  res.smoothing_weight = lambda;
  res.sigma0 = std::sqrt(noise_var);
  const int rows = m + fine.pseudo_rows() + res.n_smoothing;
  res.rms_residual = std::sqrt((obs_rss + fine.prior_rss()) / rows);
  res.n_rays = m;
  res.n_unknowns = K;
  res.n_unknowns_coarse = coarse.unknowns();
  res.n_pseudo = fine.pseudo_rows();

  // The scale height: both passes again at H+ (the smoothed one at the same weight) give the
  // residuals' and the profile's derivatives in ln H; the residuals' curvature gives the
  // spread of ln H, and the tail's residual change dr re-fits H by one Gauss-Newton step.
  const double h_plus = h * std::exp(ln_h_step);
  std::vector<double> y_plus(static_cast<size_t>(m));
  passes(h_plus, y_plus);
  std::vector<double> dres = fine.residuals(y_plus);
  double jj = 0, jdr = 0;
  for (size_t i = 0; i < dres.size(); ++i) {
    dres[i] = (dres[i] - r_h[i]) / ln_h_step;
    jj += dres[i] * dres[i];
    jdr += dres[i] * dr[i];
  }
  if (lambda > 0) fine.add_smoothing(lambda);
  fine.solve(y_plus, log, "smoothed fine at H+");
  std::vector<double> dx(fine.solution().begin(), fine.solution().end());
  const double base_plus = dx[0];
  for (size_t k = 0; k < dx.size(); ++k) dx[k] = (dx[k] - x[k]) / ln_h_step;
  const double ln_h_var = std::min(noise_var / jj, ln_h_sigma_max * ln_h_sigma_max);
  const double refit = jj > 0 ? -jdr / jj : 0.0;
  for (size_t k = 0; k < tail.size(); ++k) tail[k] += dx[k] * refit;
  const double tail_sd = tail_sd_fraction * xu[0];
  const NodeCovariance cov{inv, noise_var, bias_var, offset, ln_h_var, dx, tail_sd * tail_sd, tail};

  log.line(free_line(
      "scale height at the base (km) ", h, " after ", res.evaluations.size(), " evaluations"));
  log.line(free_line("bias (m) ", res.bias, " sigma ", res.bias_sigma));
  log.line(free_line("noise estimate of the delays (m) ", res.noise_sigma));
  log.line(free_line("smoothing weight ", lambda, " rows ", res.n_smoothing));
  log.line(free_line("observation rows: RMS residual (m) ",
                     std::sqrt(obs_rss / m),
                     " degrees of freedom ",
                     dof,
                     " of ",
                     m));
  log.line(free_line("noise scale of the standard deviations (m) ", res.sigma0));
  res.ln_h_sigma = std::sqrt(ln_h_var);
  res.tail_sigma = ne_factor * std::abs(tail_sd);
  log.line(free_line("standard deviation of ln H ", res.ln_h_sigma));
  log.line(free_line("far-topside tail: prior standard deviation (m-3) ",
                     res.tail_sigma,
                     ", its change of ln H ",
                     refit * tail_sd));

  // Profile: the unknowns from the lowest up, then the model above the base.
  const double ne2 = ne_factor * ne_factor;
  const auto add_parts = [&](const VarianceParts& v) {
    res.ne_variance.noise.push_back(ne2 * v.noise);
    res.ne_variance.bias.push_back(ne2 * v.bias);
    res.ne_variance.topside.push_back(ne2 * v.topside);
    res.ne_variance.tail.push_back(ne2 * v.tail);
    res.ne_sigma.push_back(ne_factor * std::sqrt(v.total()));
  };
  for (int k = K; k >= 1; --k) {
    const auto kk = static_cast<size_t>(k - 1);
    res.alt.push_back(fine_unknowns[kk] - RE);
    res.ne.push_back(ne_factor * x[kk]);
    add_parts(cov.parts(k));
  }
  res.n_retrieved = K;
  const double n_base = res.ne.back();
  const double z_base = res.base_alt_km;
  const auto model_level = [&](double z) {
    const double f = topside_shape(z - z_base, h);
    res.alt.push_back(z);
    res.ne.push_back(n_base * f);
    // The level's derivative in ln H and its tail response: the truth has the tail, the
    // model level has not.
    const double dz = z - z_base;
    const double j = (base_plus * topside_shape(dz, h_plus) - x[0] * f) / ln_h_step;
    add_parts(cov.model_parts(f, j, tail_base * f - tail_shape(dz) + j * refit));
  };
  const size_t above = in.fine_nodes.size() - fine_unknowns.size();
  for (size_t j = above; j-- > 0;) model_level(in.fine_nodes[j] - RE);
  double z = in.fine_nodes.front() - RE;
  while (true) {
    z = z + method::extrapolation_step_km;
    if (!(z < method::extrapolation_top_km)) break;
    model_level(z);
  }

  // The peak's standard deviations: the peak level's own, and the vertex's from the
  // covariance of the three levels (their errors are strongly correlated: a common shift
  // does not move the vertex).
  const auto [ip, vertex] = peak(res);
  res.nmf2_sigma = res.ne_sigma[ip];
  if (vertex) {
    const Vertex v = parabola_vertex({res.alt[ip - 1], res.alt[ip], res.alt[ip + 1]},
                                     {res.ne[ip - 1], res.ne[ip], res.ne[ip + 1]});
    if (v.used) {
      const int k1 = K - static_cast<int>(ip);  // node of the peak level; k1 + 1 is below it
      double var = 0;
      for (int u = 0; u < 3; ++u)
        for (int w = 0; w < 3; ++w)
          var += v.gradient[static_cast<size_t>(u)] * ne2 * cov(k1 + 1 - u, k1 + 1 - w) *
                 v.gradient[static_cast<size_t>(w)];
      res.hmf2_sigma = std::sqrt(var);
    }
  }
  const auto rms = [&](const std::vector<double>& part) {
    double s = 0;
    for (int k = 0; k < K; ++k) s += part[static_cast<size_t>(k)];
    return std::sqrt(s / K);
  };
  log.line(free_line("RMS over the retrieved levels of the sigma parts (m-3): noise ",
                     rms(res.ne_variance.noise),
                     " bias ",
                     rms(res.ne_variance.bias),
                     " topside ",
                     rms(res.ne_variance.topside),
                     " tail ",
                     rms(res.ne_variance.tail)));
  const std::string hmf2_sigma = res.hmf2_sigma ? free_line(*res.hmf2_sigma) : " none";
  log.line(free_line("peak level (km) ", res.alt[ip], " NmF2 sigma (m-3) ", res.nmf2_sigma) +
           " hmF2 sigma (km)" + hmf2_sigma);

  if (!finite(res.alt) || !finite(res.ne) || !finite(res.ne_sigma) || !std::isfinite(res.bias) ||
      !std::isfinite(res.sigma0) || !std::isfinite(h) ||
      !std::isfinite(res.hmf2_sigma.value_or(0.0)))
    joint_stop(log,
               "a density, sigma, the bias or the scale height is not finite",
               "ERROR: joint: result not finite");
  return res;
}

}  // namespace roedp::joint
