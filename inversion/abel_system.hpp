#pragma once

// Pieces of ti2abel_iter_v3 that build and solve the observation equations of one pass.
// Internal to the inversion module; exposed so that the tests can reach them directly.
// Lists follow the one-based layout of the routine: p and psq are indexed 0..n, jfirst
// 1..nprof+1, the matrix a is column-major with leading dimension lda (the pass's nrow).

#include <cstdint>
#include <span>
#include <string_view>

#include "common/io.hpp"
#include "common/method.hpp"
#include "inversion/ti2abel_iter_v3.hpp"

namespace roedp::abel {

// The names the inversion log gives the pseudo-observation constants.
inline constexpr double pseudo_rlim = method::pseudo_obs_radius_limit_km;
inline constexpr double pseudo_rref = method::pseudo_obs_reference_radius_km;
inline constexpr double pseudo_value = method::pseudo_obs_value_m_per_km;

/// Layer grid over the tangent radii p(1..n), strictly decreasing: observation i opens a layer
/// when it lies at least dp_min below the current layer's first observation. Sets
/// jfirst(1..nprof+1), jfirst(nprof+1) = n+1, and returns nprof (1 for n = 1).
int layer_grid(std::span<const double> p, int n, double dp_min, std::span<int> jfirst);

/// Path-length coefficients (km) of the observation rows 1..n in the layer columns
/// 1..nprof of a; columns below a row's own layer are set to 0. psq(0..n) holds the squared
/// radii, psq(0) = rtop^2. h is scratch of at least nprof+1 entries.
void layer_coefficients(std::span<const double> psq,
                        int n,
                        std::span<const int> jfirst,
                        int nprof,
                        std::span<double> a,
                        int lda,
                        std::span<double> h);

/// Number of layers whose node radius p(jfirst(l)) is below pseudo_rlim.
int pseudo_count(std::span<const double> p, std::span<const int> jfirst, int nprof);

/// Appends one row per layer whose node radius lies below pseudo_rlim, in layer order, after
/// row n: a(row, l) = 1/w, yobs(row) = pseudo_value/w with w = 0.001 exp((B(l) - 6430)/30).
/// The other coefficients of those rows must already be 0. Returns the new row count.
int pseudo_observations(std::span<const double> p,
                        std::span<const int> jfirst,
                        int nprof,
                        int n,
                        std::span<double> a,
                        int lda,
                        std::span<double> yobs);

/// Packed upper normal matrix ata(m, k) = sum over r = 1..nrow of a(r, m) a(r, k), r ascending,
/// for the system the two passes build: layer column k is non-zero only in the observation
/// rows jfirst(k)..n and in the pseudo-observation rows n+1..nrow (one non-zero each, so
/// they reach only the diagonal); a bias column (ncol = nprof+1) in rows 1..n. All
/// coefficients must be finite.
void normal_matrix(std::span<const double> a,
                   int lda,
                   int n,
                   int nrow,
                   std::span<const int> jfirst,
                   int nprof,
                   int ncol,
                   std::span<double> ata);

/// Scratch of solve_normal_equations: work of at least max(nrow, 3 ncol) doubles, iwork of
/// ncol ints.
struct SolveScratch {
  std::span<double> work;
  std::span<int> iwork;
};

/// Factorises the packed normal matrix (ncol unknowns) in place, estimates its condition from
/// the 1-norm of a (nrow x ncol), turns it into its inverse and sets xsol = N^-1 aty. A failure
/// writes its lines (the log, and standard output for the condition estimate) and stops the
/// run.
void solve_normal_equations(int nrow,
                            int ncol,
                            std::span<const double> a,
                            std::span<double> ata,
                            std::span<const double> aty,
                            std::span<double> xsol,
                            const SolveScratch& scratch,
                            Io& io);

/// The first layer k = 1..nprof whose xsol(k) exceeds every earlier value and -9.9e19;
/// -99 when none does.
int jlayer_peak(std::span<const double> xsol, int nprof);

/// Key of a separability table entry (shell, observation, crossing; one-based).
inline std::int64_t v4s_key(int shell, int obs, int crossing) {
  return static_cast<std::int64_t>(shell) * 8192 * 4 + static_cast<std::int64_t>(obs) * 4 +
         crossing;
}

/// The stored entry, or zeros when v4s.tmp gave none.
InversionCache::Point v4s_point(const InversionCache& cache, int shell, int obs, int crossing);

/// Stores the records of a v4s.tmp content in cache.v4s, one record per line: a key of layout
/// I6,1X,I6,1X,I1 (shell, any character, observation, any character, crossing) and the three
/// values v1, ra1, dec1, separated by blanks or commas. A line that is not such a record, or
/// names a shell or observation outside 1..maxobs or a crossing other than 1 or 2, is skipped
/// with a warning on the log. Returns the number of records stored.
int read_v4s(std::string_view content, InversionCache& cache, Io& io);

}  // namespace roedp::abel
