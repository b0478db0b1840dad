#include "inversion/ti2abel_iter_v3.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/Mod_Const.hpp"
#include "common/Mod_Par.hpp"
#include "common/f_array.hpp"
#include "common/fixed_width.hpp"
#include "common/free_form.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "inversion/abel_system.hpp"
#include "inversion/multi_ray_tracing_line.hpp"
#include "inversion/ray_geometry.hpp"
#include "inversion/side_file.hpp"

namespace roedp {

namespace {

constexpr double logged_constant = 57760000.0;

// The exponential topside model of the exp_iter_cm setting, C exp(-(r - r0)/H) above the
// highest tangent point. No values exist for C, r0 and H; with C = 0 the modelled delays are
// exactly 0 while their loop and log lines still run. r0 = p(1) and H keep every term finite.
constexpr double exp_model_c = 0.0;
constexpr double exp_model_h = 50.0;  // km

// Characters of one side-file line with its newline; only sizes the blocks.
constexpr std::size_t side_line_bytes = 136;

enum class Mode { sphericalsym, separability };

// The ray-tracing arrays of one formatting thread, and its side-file line of the current
// observation with the columns that each ray point overwrites.
struct Tracer {
  explicit Tracer(int n) : rays(n) {}
  RayCrossings rays;
  Line line;
  std::string side_line;
  std::size_t at_point1 = 0, at_point2 = 0, at_shell = 0, at_crossing = 0;
};

std::string_view trimmed(std::string_view s) {
  const std::size_t e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// One call's inputs, working arrays and result. Everything is sized to the call once, after
// the observation count is known; the two passes reuse the same storage.
class Inversion {
 public:
  Inversion(std::span<const Observation> obs,
            std::span<const double> delay,
            const InversionSettings& settings,
            Io& io,
            InversionCache& cache)
      : obs_(obs),
        delay_(delay),
        n_(static_cast<int>(obs.size())),
        settings_(settings),
        io_(io),
        cache_(cache) {}

  InversionResult run();

 private:
  std::optional<Mode> resolve_mode();
  void check_count();
  void geometry();
  int thread_count() const;
  void trace_side_file(int last);
  void trace_observations(int first, int last, Tracer& t, side_file::Block& b) const;
  void side_file_lines(int i, Tracer& t, side_file::TextBuffer& out) const;
  void check_top();
  void size_system();
  void pass(int iter);
  void exp_model_delays(int iter);
  void separability_lines(int iter);
  void map_scaling(int nrow);

  const F1<const Observation> obs_;  // the rays, 1..n
  const F1<const double> delay_;     // m, their delays
  const int n_;
  const InversionSettings& settings_;
  Io& io_;
  InversionCache& cache_;
  std::unique_ptr<RayFactors> factors_;  // the map-aided run's, of this call's rays
  InversionResult result_;
  Mode mode_ = Mode::sphericalsym;
  int nprof_ = 0;  // layers of the current pass

  // Geometry, per observation.
  RayGeometry geometry_;
  // p(0..n): rtop = rleo(n), then the tangent radii (km); psq their squares; dms the
  // modelled topside delays (m).
  std::vector<double> p_s_, psq_s_, dms_s_;
  double rtop_ = 0;
  // The pass's grid and system.
  std::vector<int> jfirst_s_;
  std::vector<double> a_s_, yobs_s_, aty_s_, xsol_s_, xsig_s_, ata_s_, work_s_, fit_s_, h_s_;
  std::vector<int> iwork_s_;
  double bias_ = 0, bias_var_ = 0;
  Line line_;
  // Side file: I6.6 of j = 1..n, six characters each.
  std::string shell_keys_;
};

InversionResult Inversion::run() {
  io_.inversion_log();
  if (settings_.write_side_file) io_.side_file();

  io_.log.line(free_line(RE, pi, deg, ne_factor));
  io_.log.line(free_line(abel::pseudo_rlim));
  io_.log.line(free_line(abel::pseudo_rref));
  io_.log.line(free_line(abel::pseudo_value));
  io_.log.line(free_line(logged_constant));

  const std::optional<Mode> mode = resolve_mode();
  if (!mode) return {};
  mode_ = *mode;
  io_.log.line(free_line("exp_iter_cmS= ", settings_.exp_iter_cm));

  check_count();
  geometry();
  check_top();
  if (mode_ == Mode::sphericalsym && settings_.map_factors)
    factors_ = settings_.map_factors->for_rays(obs_.span());
  size_system();
  pass(1);
  pass(2);
  result_.tangent_points = std::move(geometry_.tangent_point);
  return std::move(result_);
}

// Nothing when the call must end without results (v4s.tmp cannot be read).
std::optional<Mode> Inversion::resolve_mode() {
  const std::string_view mode = trimmed(settings_.abel_mode);
  if (mode == "sphericalsym") return Mode::sphericalsym;
  if (mode != "separability") {
    const std::string msg = free_line("ERROR: abel_mode!=sphericalsym,separability");
    io_.out_line("");
    io_.out_line(msg);
    io_.log.line(msg);
    stop_quietly();
  }
  // The tables are read at the first call only: the input stays at its end afterwards.
  int n_v = 0;
  if (!cache_.v4s_connected) {
    const auto content = io_.read_work_file(run_files::separability_tables);
    if (!content) {
      io_.log.line(free_line("ERROR opening file v4s.tmp"));
      return std::nullopt;
    }
    cache_.v4s_connected = true;
    n_v = abel::read_v4s(*content, cache_, io_);
  }
  io_.log.line("");
  io_.log.line(free_line("n_v= ", n_v));
  io_.log.line("");
  return Mode::separability;
}

void Inversion::check_count() {
  if (n_ < 2) {
    io_.log.line(free_line("ERROR: n = ", n_, " observations; the inversion needs at least 2"));
    stop("ERROR: n .lt. 2 observations");
  }
  if (n_ > maxobs) {
    io_.log.line(free_line("ERROR: n = ", n_, " observations; at most maxobs = ", maxobs));
    stop("ERROR: n .gt. maxobs observations");
  }
}

// Positions, tangent radii and tangent points of every ray, computed once. The shell-by-shell
// ray trace runs only for the side file, for the rays up to the first failed check (every ray
// before an elevation failure; up to and including the ray that breaks the ordering); the
// messages and the stop come after their side-file lines, as when each observation is
// completed before the next.
void Inversion::geometry() {
  const auto n = static_cast<std::size_t>(n_);
  geometry_ = ray_geometry(obs_.span());
  p_s_.assign(n + 1, 0.0);
  psq_s_.assign(n + 1, 0.0);
  const F1<double, 0> p(p_s_), psq(psq_s_);
  for (int i = 1; i <= geometry_.count; ++i) {
    p(i) = geometry_.tangent_radius_km[static_cast<std::size_t>(i - 1)];
    psq(i) = p(i) * p(i);
  }
  dms_s_.assign(n, 0.0);  // modelled topside delays: zero unless exp_iter_cm
  jfirst_s_.assign(n + 1, 0);
  if (mode_ == Mode::sphericalsym && settings_.write_side_file) trace_side_file(geometry_.count);
  check_ray_geometry(geometry_, obs_.span(), io_);
}

int Inversion::thread_count() const {
  const int t = settings_.threads;
  if (t > 0) return t;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
}

// Ray tracing and side-file lines of observations 1..last, in blocks of consecutive
// observations formatted on the worker threads; this thread writes the blocks in order.
void Inversion::trace_side_file(int last) {
  shell_keys_.clear();
  shell_keys_.reserve(6 * static_cast<std::size_t>(n_));
  for (int j = 1; j <= n_; ++j) shell_keys_.append(line_.clear().I(6, 6, j).str());

  std::vector<int> starts;  // first observation of each block, then last + 1
  if (last >= 1) {
    const std::size_t target = std::max<std::size_t>(settings_.side_block_bytes, 1);
    starts.push_back(1);
    std::size_t bytes = 0;
    for (int i = 1; i < last; ++i) {
      bytes += static_cast<std::size_t>(2 * i - 1) * side_line_bytes;
      if (bytes >= target) {
        starts.push_back(i + 1);
        bytes = 0;
      }
    }
    starts.push_back(last + 1);
  }
  const int count = starts.empty() ? 0 : static_cast<int>(starts.size()) - 1;
  const int workers = std::min(thread_count(), count);
  std::vector<Tracer> tracers;
  tracers.reserve(static_cast<std::size_t>(std::max(workers, 1)));
  for (int w = 0; w < std::max(workers, 1); ++w) tracers.emplace_back(n_);

  side_file::ordered_blocks(
      count,
      workers,
      2 * workers,
      [&](int w, int k, side_file::Block& b) {
        const auto kk = static_cast<std::size_t>(k);
        trace_observations(starts[kk], starts[kk + 1] - 1, tracers[static_cast<std::size_t>(w)], b);
      },
      [&](int, const side_file::Block& b) {
        io_.side.block(b.text.view());
        return true;
      });
}

// Observations first..last on one worker: its own tracer and its block.
void Inversion::trace_observations(int first, int last, Tracer& t, side_file::Block& b) const {
  b.text.clear();
  std::size_t lines = 0;
  for (int i = first; i <= last; ++i) lines += static_cast<std::size_t>(2 * i - 1);
  b.text.reserve(lines * side_line_bytes);
  for (int i = first; i <= last; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    multi_ray_tracing_line(geometry_.xleo[k], geometry_.xgps[k], p_s_, i, t.rays);
    side_file_lines(i, t, b.text);
  }
}

// Lines of observation i: its shells j = 1..i, both crossings except at its own tangent
// point. Each line is the run of fixed-width fields that one write of the layout
// I2,I4,F10.6,1X,A,I3,F9.4,2(F13.6,2F12.6),F12.5,1X,I6.6,A,I6.6,A,I1 gives. Every field has
// its fixed width, so the fields of observation i are formatted once into a line template;
// each point copies it into the block and overwrites its own columns there.
void Inversion::side_file_lines(int i, Tracer& t, side_file::TextBuffer& out) const {
  const F2<const double> ra_out(std::span<const double>(t.rays.ra_out), 2),
      dec_out(std::span<const double>(t.rays.dec_out), 2);
  const Observation& o = obs_(i);
  const Lab4& l4 = o.lab4;
  constexpr std::string_view columns = "                        ";  // 24 to be overwritten
  std::string& line = t.side_line;
  const auto append = [&](std::string_view text) {
    const std::size_t at = line.size();
    line.append(text);
    return at;
  };
  line.clear();
  append(t.line.clear()
             .I(2, o.lab1)
             .I(4, o.lab2)
             .F(10, 6, o.lab3)
             .X()
             .A(std::string_view(l4.data(), l4.size()))
             .I(3, o.lab5)
             .F(9, 4, 90.0)
             .F(13, 6, RE)
             .str());
  t.at_point1 = append(columns);
  append(t.line.clear().F(13, 6, o.rgps).str());
  t.at_point2 = append(columns);
  append(t.line.clear().F(12, 5, delay_(i)).X().str());
  t.at_shell = append(columns.substr(0, 6));
  append(t.line.clear().A("_").I(6, 6, i).A("_").str());
  t.at_crossing = append(columns.substr(0, 1));
  line.push_back('\n');

  const std::size_t len = line.size();
  char* at = out.extend(static_cast<std::size_t>(2 * i - 1) * len);
  for (int j = 1; j <= i; ++j) {
    const char* key = shell_keys_.data() + 6 * static_cast<std::size_t>(j - 1);
    const int kmax = j == i ? 1 : 2;
    for (int k = 1; k <= kmax; ++k) {
      const std::string_view point =
          t.line.clear().F(12, 6, ra_out(k, j)).F(12, 6, dec_out(k, j)).str();
      assert(point.size() == 24);
      std::memcpy(at, line.data(), len);
      std::memcpy(at + t.at_point1, point.data(), 24);
      std::memcpy(at + t.at_point2, point.data(), 24);
      std::memcpy(at + t.at_shell, key, 6);
      at[t.at_crossing] = static_cast<char>('0' + k);  // I1 of k = 1, 2
      at += len;
    }
  }
}

// Both passes measure the path lengths up to rleo(n), the LEO radius at the last observation
// (not the first): every tangent radius must lie below it. Checking every radius also catches
// a NaN one, which the ordering check lets through.
void Inversion::check_top() {
  const F1<double, 0> p(p_s_), psq(psq_s_);
  rtop_ = obs_(n_).rleo;
  for (int i = 1; i <= n_; ++i) {
    if (!(p(i) < rtop_)) {
      io_.log.line(free_line(
          "ERROR @ nobs = ", i, ": p(nobs)= ", p(i), " is not below rtop = rleo(n) = ", rtop_));
      stop("ERROR: p(nobs) .ge. rtop for nobs = " + std::to_string(i));
    }
  }
  p(0) = rtop_;
  psq(0) = rtop_ * rtop_;
}

// Sizes the system once for both passes: pass 1 has n rows and a bias column, pass 2 adds one
// pseudo-observation row per layer below the limit. Each pass rebuilds its own grid.
void Inversion::size_system() {
  const int nprof1 = abel::layer_grid(p_s_, n_, method::layer_spacing_pass1_km, jfirst_s_);
  const int nprof2 = abel::layer_grid(p_s_, n_, method::layer_spacing_pass2_km, jfirst_s_);
  const int nrow2 = n_ + abel::pseudo_count(p_s_, jfirst_s_, nprof2);
  const int ncol = std::max(nprof1 + 1, nprof2);
  const auto cells = std::max(static_cast<std::size_t>(n_) * static_cast<std::size_t>(nprof1 + 1),
                              static_cast<std::size_t>(nrow2) * static_cast<std::size_t>(nprof2));
  const auto nc = static_cast<std::size_t>(ncol);
  a_s_.assign(cells, 0.0);
  yobs_s_.assign(static_cast<std::size_t>(nrow2), 0.0);
  fit_s_.assign(static_cast<std::size_t>(nrow2), 0.0);
  aty_s_.assign(nc, 0.0);
  xsol_s_.assign(nc, 0.0);
  xsig_s_.assign(nc, 0.0);
  h_s_.assign(nc + 1, 0.0);
  ata_s_.assign(nc * (nc + 1) / 2, 0.0);
  work_s_.assign(std::max(static_cast<std::size_t>(nrow2), 3 * nc), 0.0);
  iwork_s_.assign(nc, 0);
}

void Inversion::exp_model_delays(int iter) {
  const F1<const double, 0> p(p_s_);
  const F1<double> dms(dms_s_);
  const double r0 = p(1);
  const int nsteps = static_cast<int>(std::lround((rtop_ - p(1)) / 5.0));
  for (int i = 1; i <= n_; ++i) {
    double value = 0;
    if (nsteps > 0) {  // no steps: an empty sum, not a division by zero
      const double dr = (rtop_ - p(1)) / nsteps;
      double sum = 0;
      for (int m = 1; m <= nsteps; ++m) {
        const double r = p(1) + (m - 0.5) * dr;
        sum += std::exp(-(r - r0) / exp_model_h) * r / std::sqrt(r * r - p(i) * p(i));
      }
      value = 2.0 * exp_model_c * dr * 1.05e-14 * sum;
    }
    dms(i) = value;
    io_.log.line(free_line("iter,n,delay_mid_STEC= ", iter, i, dms(i)));
  }
}

void Inversion::pass(int iter) {
  const double dp_min = iter == 1 ? method::layer_spacing_pass1_km : method::layer_spacing_pass2_km;
  const F1<const double, 0> p(p_s_);
  const F1<const int> jfirst(jfirst_s_);

  nprof_ = abel::layer_grid(p_s_, n_, dp_min, jfirst_s_);
  const int nprof = nprof_;
  if (nprof < 2) {
    io_.log.line(free_line("ERROR: pass ",
                           iter,
                           " grid has ",
                           nprof,
                           " layer at dp_min = ",
                           dp_min,
                           " km; the inversion needs at least 2"));
    stop("ERROR: pass " + std::to_string(iter) + " grid has fewer than 2 layers");
  }
  if (settings_.exp_iter_cm) exp_model_delays(iter);

  // The system: rows 1..n observations, then (pass 2) the pseudo-observations; columns the
  // layers, then (pass 1) the bias. The part of a in use starts at zero in each pass; every
  // other array is set before it is read.
  const int ncol = iter == 1 ? nprof + 1 : nprof;
  const int nrow = iter == 1 ? n_ : n_ + abel::pseudo_count(p_s_, jfirst_s_, nprof);
  const auto cells = static_cast<std::size_t>(nrow) * static_cast<std::size_t>(ncol);
  const std::span<double> a_in(a_s_.data(), cells);
  std::fill(a_in.begin(), a_in.end(), 0.0);
  const F2<double> a(a_in, nrow);
  const F1<double> yobs(yobs_s_), aty(aty_s_), xsol(xsol_s_), xsig(xsig_s_), fit(fit_s_);
  const F1<const double> dms(dms_s_);

  abel::layer_coefficients(psq_s_, n_, jfirst_s_, nprof, a_in, nrow, h_s_);
  if (factors_) map_scaling(nrow);
  for (int i = 1; i <= n_; ++i)
    yobs(i) = iter == 1 ? delay_(i) - dms(i) : delay_(i) - bias_ - dms(i);
  if (mode_ == Mode::separability) {
    for (int j = 1; j <= n_; ++j) {
      for (int l = 1; l <= nprof; ++l) {
        const int f = jfirst(l);
        const double v11 = abel::v4s_point(cache_, f, j, 1).v1;
        if (f == j)
          a(j, l) *= v11;
        else
          a(j, l) *= (v11 + abel::v4s_point(cache_, f, j, 2).v1) / 2;
      }
    }
  }
  if (iter == 1) {
    for (int r = 1; r <= n_; ++r) a(r, ncol) = 1.0;
  } else {
    [[maybe_unused]] const int rows =
        abel::pseudo_observations(p_s_, jfirst_s_, nprof, n_, a_in, nrow, yobs_s_);
    assert(rows == nrow);
  }

  // Normal equations, every sum in ascending row order.
  for (int k = 1; k <= ncol; ++k) {
    double s = 0;
    for (int r = 1; r <= nrow; ++r) s += a(r, k) * yobs(r);
    aty(k) = s;
  }
  const auto npacked = static_cast<std::size_t>(ncol) * static_cast<std::size_t>(ncol + 1) / 2;
  const std::span<double> ata_in(ata_s_.data(), npacked);
  abel::normal_matrix(a_in, nrow, n_, nrow, jfirst_s_, nprof, ncol, ata_in);

  io_.log.line("");
  abel::solve_normal_equations(nrow, ncol, a_in, ata_in, aty_s_, xsol_s_, {work_s_, iwork_s_}, io_);
  const F1<const double> ata(ata_in);

  // Residuals: the model value of each row summed over k ascending (column by column, so the
  // matrix is read in storage order), then the running mean of the squares over all rows.
  for (int r = 1; r <= nrow; ++r) fit(r) = 0.0;
  for (int k = 1; k <= ncol; ++k)
    for (int r = 1; r <= nrow; ++r) fit(r) += a(r, k) * xsol(k);
  double s = 0;
  for (int r = 1; r <= nrow; ++r) {
    const double res = yobs(r) - fit(r);
    const double rr = r;
    s = res * res / rr + (rr - 1) * s / rr;
  }
  const double sigma0 = iter == 1 ? std::sqrt(s) : std::sqrt(s + bias_var_);

  for (int k = 1; k <= nprof; ++k) {
    xsig(k) = sigma0 * std::sqrt(ata(static_cast<int>(packed(k, k))));
    line_.clear()
        .A("ITER:")
        .I(6, iter)
        .I(6, k)
        .F(10, 3, p(jfirst(k)))
        .F(18, 6, ne_factor * xsol(k) / 1e10)
        .F(18, 6, ne_factor * xsig(k) / 1e10);
    io_.log.line(line_.str());
  }

  Profile& prof = result_.profile;
  if (mode_ == Mode::sphericalsym) {
    if (iter == 2) {
      prof.alt.resize(static_cast<std::size_t>(nprof));
      prof.ne.resize(static_cast<std::size_t>(nprof));
      prof.ne_sigma.resize(static_cast<std::size_t>(nprof));
    }
    for (int k = 1; k <= nprof; ++k) {
      line_.clear()
          .F(13, 6, p(jfirst(k)) - RE)
          .E(16, 8, ne_factor * xsol(k))
          .I(3, iter)
          .E(12, 4, ne_factor * xsig(k));
      io_.out_line(line_.str());
      if (iter == 2) {
        const auto k0 = static_cast<std::size_t>(k - 1);
        prof.alt[k0] = p(jfirst(k)) - RE;
        prof.ne[k0] = ne_factor * xsol(k);
        prof.ne_sigma[k0] = ne_factor * xsig(k);
      }
    }
  } else {
    separability_lines(iter);
  }

  if (iter == 1) {
    const int k = nprof + 1;
    xsig(k) = sigma0 * std::sqrt(ata(static_cast<int>(packed(k, k))));
    line_.clear().E(16, 8, xsol(k)).I(3, iter).E(12, 4, xsig(k));
    io_.out_line(line_.str());
    bias_ = xsol(k);
    bias_var_ = xsig(k) * xsig(k);
    line_.clear()
        .A("ITER: ")
        .I(6, iter)
        .I(6, nprof + 1)
        .E(16, 8, bias_)
        .E(16, 8, xsig(k))
        .E(16, 8, delay_(1));
    io_.log.line(line_.str());
    result_.report.sigma0_pass1 = sigma0;
    result_.report.bias = bias_;
    result_.report.bias_sigma = xsig(k);
  } else {
    result_.report.sigma0_pass2 = sigma0;
    result_.report.mean_sq_res_pass2 = s;
    result_.report.nrow_pass2 = nrow;
    result_.report.ncol_pass2 = ncol;
    result_.report.first_observation.resize(static_cast<std::size_t>(nprof));
    for (int k = 1; k <= nprof; ++k)
      result_.report.first_observation[static_cast<std::size_t>(k - 1)] = jfirst(k) - 1;
  }
}

// The map-aided scaling of the observation rows: in layer l >= 2 with first observation f,
// row j's coefficient takes the factor at its tangent point when f = j, else the mean of the
// factors where ray j crosses radius p(f). Layer 1 stays unscaled.
void Inversion::map_scaling(int nrow) {
  const F1<const double, 0> psq(psq_s_);
  const F1<const int> jfirst(jfirst_s_);
  const F2<double> a(std::span<double>(a_s_.data(), a_s_.size()), nrow);
  const RayFactors& v = *factors_;
  for (int j = 1; j <= n_; ++j) {
    const auto ray = static_cast<std::size_t>(j - 1);
    for (int l = 2; l <= nprof_ && jfirst(l) <= j; ++l) {
      const int f = jfirst(l);
      if (f == j) {
        a(j, l) *= v.at(ray, 0);
      } else {
        const double s = std::sqrt(psq(f) - psq(j));
        a(j, l) *= (v.at(ray, -s) + v.at(ray, s)) / 2;
      }
    }
  }
}

void Inversion::separability_lines(int iter) {
  const F1<const double, 0> p(p_s_);
  const F1<const int> jfirst(jfirst_s_);
  const F1<const double> xsol(xsol_s_), xsig(xsig_s_);
  const int nprof = nprof_;
  const int peak = abel::jlayer_peak(xsol_s_, nprof);
  if (peak == -99) {
    io_.log.line(free_line("ERROR: jlayer_peak.eq.-99"));
    stop("ERROR: jlayer_peak.eq.-99");
  }
  const int jp = jfirst(peak);
  const InversionCache::Point at_peak = abel::v4s_point(cache_, jp, jp, 1);
  for (int k = 1; k <= nprof; ++k) {
    const int j = jfirst(k);
    const InversionCache::Point pt = abel::v4s_point(cache_, j, j, 1);
    const Observation& o = obs_(j);
    const Lab4& l4 = o.lab4;
    line_.clear()
        .I(2, o.lab1)
        .I(4, o.lab2)
        .F(10, 6, o.lab3)
        .X()
        .A(std::string_view(l4.data(), l4.size()))
        .I(3, o.lab5)
        .F(9, 4, o.ele)
        .F(13, 6, p(j))
        .F(12, 6, pt.ra1)
        .F(12, 6, pt.dec1)
        .E(17, 8, xsol(k))
        .E(17, 8, ne_factor * xsol(k) * pt.v1)
        .F(10, 5, pt.v1)
        .E(11, 3, ne_factor * xsig(k) * pt.v1)
        .X()
        .I(1, iter)
        .I(7, peak)
        .F(13, 6, p(jp))
        .F(12, 6, at_peak.ra1)
        .F(12, 6, at_peak.dec1)
        .E(17, 8, ne_factor * xsol(k) * at_peak.v1)
        .F(10, 5, at_peak.v1)
        .E(11, 3, ne_factor * xsig(k) * at_peak.v1);
    io_.out_line(line_.str());
  }
}

}  // namespace

InversionResult ti2abel_iter_v3(std::span<const Observation> obs,
                                std::span<const double> delay,
                                const InversionSettings& settings,
                                Io& io,
                                InversionCache& cache) {
  assert(delay.size() >= obs.size());
  return Inversion(obs, delay, settings, io, cache).run();
}

}  // namespace roedp
