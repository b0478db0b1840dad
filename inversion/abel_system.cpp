/*
 * Builds and solves the least-squares system that turns observations at successive tangent radii
 * into one unknown per layer. The grid step picks the observations that open a layer, the
 * coefficient step fills one row per observation, and weighted pseudo-observations can be appended
 * below those rows. The normal matrix is then formed as a packed upper triangle, which the solver
 * overwrites with its inverse. The steps share the 1-based jfirst table, and the zeros written for
 * layers a row does not reach are what lets the matrix product skip rows. Separate helpers find
 * the largest unknown and load or look up cached crossing points.
 */
#include "inversion/abel_system.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/Mod_Par.hpp"
#include "common/f_array.hpp"
#include "common/free_form.hpp"
#include "common/lapack.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "inversion/layer_grid.hpp"

namespace roedp {

// Returns the 0-based indices of the observations that open a layer. The distance is measured from
// the last opener, not from the previous observation: radii 100, 99.6, 98.9, 98.2, 97.5 with
// spacing 1 give 0, 2, 4.
std::vector<int> layer_nodes(std::span<const double> tangent_radius_km, double spacing_km) {
  std::vector<int> first;
  if (tangent_radius_km.empty()) return first;
  first.push_back(0);
  for (std::size_t i = 1; i < tangent_radius_km.size(); ++i) {
    const double d =
        tangent_radius_km[static_cast<std::size_t>(first.back())] - tangent_radius_km[i];
    // Truncation towards zero makes this true once the distance reaches a full spacing, in either
    // direction.
    if (static_cast<int>(d / spacing_km) != 0) first.push_back(static_cast<int>(i));
  }
  return first;
}

}  // namespace roedp

namespace roedp::abel {

// Element 0 of p_in is not an observation and is skipped; jfirst needs room for nprof + 1 entries.
// For n < 1 a single layer is still reported, so callers get at least one.
int layer_grid(std::span<const double> p_in, int n, double dp_min, std::span<int> jfirst_in) {
  const F1<int> jfirst(jfirst_in);
  if (n < 1) {
    jfirst(1) = 1;
    jfirst(2) = n + 1;
    return 1;
  }
  const std::vector<int> first = layer_nodes(p_in.subspan(1, static_cast<std::size_t>(n)), dp_min);
  const int nprof = static_cast<int>(first.size());
  // Shifts the 0-based indices to observation numbers: 0, 2, 4 become 1, 3, 5, and with n = 5 the
  // closing entry below is 6.
  for (int l = 1; l <= nprof; ++l) jfirst(l) = first[static_cast<std::size_t>(l - 1)] + 1;
  jfirst(nprof + 1) = n + 1;
  return nprof;
}

// Each row integrates a profile that is linear along the chord between layer nodes, and constant
// above the first node and below the last one reached. A segment's length is shared equally by its
// two end nodes, which gives the differences of half-chords below. The row therefore sums to the
// full chord 2 h(0), a handy check after any change.
void layer_coefficients(std::span<const double> psq_in,
                        int n,
                        std::span<const int> jfirst_in,
                        int nprof,
                        std::span<double> a_in,
                        int lda,
                        std::span<double> h_in) {
  const F1<const double, 0> psq(psq_in);
  const F1<const int> jfirst(jfirst_in);
  const F2<double> a(a_in, lda);
  const F1<double, 0> h(h_in);
  int l = 1;  // the layer of observation i; rows come in layer order
  for (int i = 1; i <= n; ++i) {
    while (l < nprof && jfirst(l + 1) <= i) ++l;
    // Half-chords: the difference of the squares first, then the root.
    h(0) = std::sqrt(psq(0) - psq(i));
    // Requires psq(jfirst(m)) >= psq(i) for every layer reached, otherwise the root is NaN. At i =
    // jfirst(l) the last half-chord is exactly 0.
    for (int m = 1; m <= l; ++m) h(m) = std::sqrt(psq(jfirst(m)) - psq(i));
    if (l == 1) {
      a(i, 1) = 2.0 * h(0);
    } else {
      // With h = 5, 4, 2, 0 and l = 3 the row is 4, 4, 2, which adds up to 10 = 2 h(0).
      a(i, 1) = 2.0 * h(0) - h(1) - h(2);
      for (int m = 2; m <= l - 1; ++m) a(i, m) = h(m - 1) - h(m + 1);
      a(i, l) = h(l - 1) + h(l);
    }
    // These zeros must be written: normal_matrix leaves out the rows above jfirst(k) on the
    // strength of them, and lange_one reads the whole column.
    for (int m = l + 1; m <= nprof; ++m) a(i, m) = 0.0;
  }
}

// Applies the same test as pseudo_observations, so n plus this count equals the row number that
// function returns.
int pseudo_count(std::span<const double> p_in, std::span<const int> jfirst_in, int nprof) {
  const F1<const double, 0> p(p_in);
  const F1<const int> jfirst(jfirst_in);
  int count = 0;
  for (int l = 1; l <= nprof; ++l)
    if (has_pseudo_observation(p(jfirst(l)))) ++count;
  return count;
}

// Appends a row stating x(l) = pseudo_value for each layer that qualifies, with w acting as its
// standard deviation, and returns the new row count. yobs and a must have room for the added rows.
int pseudo_observations(std::span<const double> p_in,
                        std::span<const int> jfirst_in,
                        int nprof,
                        int n,
                        std::span<double> a_in,
                        int lda,
                        std::span<double> yobs_in) {
  const F1<const double, 0> p(p_in);
  const F1<const int> jfirst(jfirst_in);
  const F2<double> a(a_in, lda);
  const F1<double> yobs(yobs_in);
  int nrow = n;
  for (int l = 1; l <= nprof; ++l) {
    const double b = p(jfirst(l));
    if (has_pseudo_observation(b)) {
      ++nrow;
      const double w = pseudo_observation_weight(b);
      yobs(nrow) = pseudo_value / w;
      // Just this element is set, so the rest of the row has to be zero on entry. A smaller w
      // pulls harder: w = 0.5 adds 4 to the diagonal of At.A.
      a(nrow, l) = 1.0 / w;
    }
  }
  return nrow;
}

// Only the products that can be non-zero are summed, in ascending r as the full sum over
// r = 1..nrow takes them. That is exact: a skipped term is a finite coefficient times an exact
// zero, i.e. +0 or -0, and adding a signed zero to a sum leaves it unchanged unless the sum is
// -0; every sum starts at +0 and round-to-nearest never yields -0 from +0 + x or x + (-x),
// so no partial sum is ever -0.
void normal_matrix(std::span<const double> a_in,
                   int lda,
                   int n,
                   int nrow,
                   std::span<const int> jfirst_in,
                   int nprof,
                   int ncol,
                   std::span<double> ata_in) {
  // The optional extra column is summed over rows 1..n alone, hence it is allowed only when no
  // pseudo-observation rows follow.
  assert(ncol == nprof || (ncol == nprof + 1 && nrow == n));
  const F2<const double> a(a_in, lda);
  const F1<const int> jfirst(jfirst_in);
  const F1<double> ata(ata_in);
  // Rows r0..n of column k as a contiguous run (column-major storage).
  const auto run = [&](int k, int r0) {
    return std::span<const double>(&a(r0, k), static_cast<std::size_t>(n - r0 + 1));
  };

  for (int k = 1; k <= nprof; ++k) {
    // Rows above jfirst(k) are zero in column k; every column m <= k shares the rows below.
    const int r0 = jfirst(k);
    const auto ck = run(k, r0);
    const std::size_t len = ck.size();
    int m = 1;
    // For k = 6 this block handles m = 1..4 and the loop after it takes 5 and 6.
    for (; m + 3 <= k; m += 4) {  // four independent sums, each still in row order
      const auto c0 = run(m, r0), c1 = run(m + 1, r0), c2 = run(m + 2, r0), c3 = run(m + 3, r0);
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::size_t t = 0; t < len; ++t) {
        s0 += c0[t] * ck[t];
        s1 += c1[t] * ck[t];
        s2 += c2[t] * ck[t];
        s3 += c3[t] * ck[t];
      }
      ata(static_cast<int>(packed(m, k))) = s0;
      ata(static_cast<int>(packed(m + 1, k))) = s1;
      ata(static_cast<int>(packed(m + 2, k))) = s2;
      ata(static_cast<int>(packed(m + 3, k))) = s3;
    }
    for (; m <= k; ++m) {
      const auto cm = run(m, r0);
      double s = 0;
      for (std::size_t t = 0; t < len; ++t) s += cm[t] * ck[t];
      ata(static_cast<int>(packed(m, k))) = s;
    }
    // Pseudo-observation rows have one non-zero each: they add to the diagonal only.
    double& d = ata(static_cast<int>(packed(k, k)));
    for (int r = n + 1; r <= nrow; ++r) d += a(r, k) * a(r, k);
  }

  // The extra column may be non-zero from row 1. Its product with column m can still start at
  // jfirst(m), where column m begins, but its own square must cover all n rows.
  if (ncol == nprof + 1) {
    const int c = ncol;
    for (int m = 1; m <= nprof; ++m) {
      const int r0 = jfirst(m);
      const auto cm = run(m, r0), cb = run(c, r0);
      double s = 0;
      for (std::size_t t = 0; t < cm.size(); ++t) s += cm[t] * cb[t];
      ata(static_cast<int>(packed(m, c))) = s;
    }
    const auto cb = run(c, 1);
    double s = 0;
    for (std::size_t t = 0; t < cb.size(); ++t) s += cb[t] * cb[t];
    ata(static_cast<int>(packed(c, c))) = s;
  }
}

// On return ata holds the packed inverse instead of At.A, and xsol the solution; a caller that
// still needs At.A must copy it first.
void solve_normal_equations(int nrow,
                            int ncol,
                            std::span<const double> a,
                            std::span<double> ata,
                            std::span<const double> aty,
                            std::span<double> xsol,
                            const SolveScratch& scratch,
                            Io& io) {
  const std::span<double> work = scratch.work;
  const std::span<int> iwork = scratch.iwork;
  const int ierriata0 = pptrf_upper(ncol, ata);
  if (ierriata0 != 0) {
    // A broken factor would feed the later routines garbage: stop here.
    io.log.line(
        free_line("Error: Updated covariance Cholesky decomp. At.A,", " ierriata0=", ierriata0));
    stop("ERROR: At.A Cholesky decomposition failed");
  }
  const double anorm = lange_one(nrow, ncol, a, nrow, work);
  double rcond = 0;
  // Reads the Cholesky factor, so it has to run after pptrf_upper and before pptri_upper
  // overwrites that factor.
  const int ierrcon = ppcon_upper(ncol, ata, anorm, rcond, work, iwork);
  if (ierrcon != 0) {
    const std::string msg =
        free_line("Error: At*Cy^-1*A condition number, ierrcon,rcond=", ierrcon, rcond);
    io.log.line(msg);
    io.out_line(msg);
    stop("Error: At*Cy^-1*A condition number");
  }
  const int ierrinv = pptri_upper(ncol, ata);
  if (ierrinv != 0) {
    io.log.line(free_line("Error: Updated covariance Inversion"));
    stop("ERROR: At.A inversion failed");
  }
  spmv_upper(ncol, ata, aty, xsol);
}

// Returns a 1-based layer number. The strict comparison keeps the first of equal maxima and passes
// over NaN; -99 comes back when nprof is 0 or no value exceeds the starting bound.
int jlayer_peak(std::span<const double> xsol_in, int nprof) {
  const F1<const double> xsol(xsol_in);
  double top = -9.9e19;
  int peak = -99;
  for (int k = 1; k <= nprof; ++k) {
    if (xsol(k) > top) {
      top = xsol(k);
      peak = k;
    }
  }
  return peak;
}

// An absent key yields a default Point and is not inserted, so the cache stays unchanged.
InversionCache::Point v4s_point(const InversionCache& cache, int shell, int obs, int crossing) {
  const auto it = cache.v4s.find(v4s_key(shell, obs, crossing));
  return it == cache.v4s.end() ? InversionCache::Point{} : it->second;
}

namespace {

// An Iw field of an internal read: blanks around the digits, an optional sign.
bool int_field(std::string_view f, int& v) {
  const std::size_t b = f.find_first_not_of(' ');
  if (b == std::string_view::npos) return false;
  const std::size_t e = f.find_last_not_of(' ');
  std::string_view t = f.substr(b, e - b + 1);
  // from_chars takes a leading minus but no plus, so the plus is removed by hand.
  if (t.front() == '+') t.remove_prefix(1);
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end-pointer test rejects trailing characters, so "12a" fails instead of reading as 12.
  return !t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size();
}

bool real_value(std::string_view t, double& v) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also parses "inf" and "nan", which the isfinite test turns away.
  return !t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size() && std::isfinite(v);
}

std::string_view unquoted(std::string_view t) {
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
    return t.substr(1, t.size() - 2);
  return t;
}

}  // namespace

// Bad lines are logged and skipped, so one of them does not stop the load; the result is the
// number of lines stored.
int read_v4s(std::string_view content, InversionCache& cache, Io& io) {
  int n_v = 0;
  int lineno = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    const std::string_view text = content.substr(pos, nl - pos);
    pos = nl + 1;
    // Blank lines are counted too, so the number in a warning matches the line in the file.
    ++lineno;

    // Up to four values separated by blanks, tabs, CRs or commas; the rest of the line is
    // not read.
    std::array<std::string_view, 4> tok;
    std::size_t ntok = 0;
    std::size_t q = 0;
    constexpr std::string_view seps = " \t\r,";
    while (ntok < tok.size()) {
      // Runs of separators collapse: "k,,1" gives two tokens, not an empty one between them.
      const std::size_t b = text.find_first_not_of(seps, q);
      if (b == std::string_view::npos) break;
      std::size_t e = text.find_first_of(seps, b);
      if (e == std::string_view::npos) e = text.size();
      tok[ntok++] = text.substr(b, e - b);
      q = e;
    }
    if (ntok == 0) continue;  // a blank line holds no record

    const auto skip = [&](const std::string& reason) {
      io.log.line(free_line("WARNING: v4s.tmp line ", lineno, " skipped: ", reason));
    };
    if (ntok < 4) {
      skip("not a key and three numbers");
      continue;
    }
    const std::string_view key = unquoted(tok[0]);
    int shell = 0, obs = 0, crossing = 0;
    // The key 000012_000003_1 gives shell 12, observation 3, crossing 1; the characters at offsets
    // 6 and 13 are not examined.
    if (key.size() != 15 || !int_field(key.substr(0, 6), shell) ||
        !int_field(key.substr(7, 6), obs) || !int_field(key.substr(14, 1), crossing)) {
      skip("key '" + std::string(key) + "' is not of the form I6,1X,I6,1X,I1");
      continue;
    }
    if (shell < 1 || shell > maxobs || obs < 1 || obs > maxobs) {
      skip("key '" + std::string(key) + "': shell or observation outside 1.." +
           std::to_string(maxobs));
      continue;
    }
    if (crossing != 1 && crossing != 2) {
      skip("key '" + std::string(key) + "': crossing is not 1 or 2");
      continue;
    }
    // Filled locally and stored once all three values parse, so a rejected line leaves the cache
    // untouched.
    InversionCache::Point pt;
    if (!real_value(tok[1], pt.v1) || !real_value(tok[2], pt.ra1) || !real_value(tok[3], pt.dec1)) {
      skip("key '" + std::string(key) + "': the three values are not finite numbers");
      continue;
    }
    // A repeated key overwrites the earlier point but is counted again, so n_v can exceed the
    // number of distinct keys.
    cache.v4s[v4s_key(shell, obs, crossing)] = pt;
    ++n_v;
  }
  return n_v;
}

}  // namespace roedp::abel
