/*
 * Passes C++ spans to the Fortran LAPACK/BLAS routines, which take their matrix arguments by
 * address and read symmetric matrices as packed upper triangles. The order of calls matters:
 * pptrf_upper replaces the matrix by its factor, which pptrs_upper and ppcon_upper then read and
 * pptri_upper overwrites with the inverse. spmv_upper needs the matrix itself, so a caller that
 * wants both keeps a copy. Array sizes are preconditions, tested by assert in builds without
 * NDEBUG.
 */
#include "common/lapack.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

// Fortran interfaces of the reference LAPACK/BLAS, with gfortran's hidden character lengths.
extern "C" {
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, std::size_t uplo_len);
void dpptrs_(const char* uplo,
             const int* n,
             const int* nrhs,
             const double* ap,
             double* b,
             const int* ldb,
             int* info,
             std::size_t uplo_len);
void dpptri_(const char* uplo, const int* n, double* ap, int* info, std::size_t uplo_len);
void dspmv_(const char* uplo,
            const int* n,
            const double* alpha,
            const double* ap,
            const double* x,
            const int* incx,
            const double* beta,
            double* y,
            const int* incy,
            std::size_t uplo_len);
void dppcon_(const char* uplo,
             const int* n,
             const double* ap,
             const double* anorm,
             double* rcond,
             double* work,
             int* iwork,
             int* info,
             std::size_t uplo_len);
void dgels_(const char* trans,
            const int* m,
            const int* n,
            const int* nrhs,
            double* a,
            const int* lda,
            double* b,
            const int* ldb,
            double* work,
            const int* lwork,
            int* info,
            std::size_t trans_len);
double dlange_(const char* norm,
               const int* m,
               const int* n,
               const double* a,
               const int* lda,
               double* work,
               std::size_t norm_len);
}

namespace roedp {

namespace {
// The columns of an upper triangle hold 1, 2, ..., n entries, so n = 4 needs 4 * 5 / 2 = 10
// doubles. The only callers are asserts, which vanish under NDEBUG, hence maybe_unused.
[[maybe_unused]] bool packed_fits(int n, std::size_t size) {
  return size >= static_cast<std::size_t>(n) * static_cast<std::size_t>(n + 1) / 2;
}
}  // namespace

int pptrf_upper(int n, std::span<double> ap) {
  assert(packed_fits(n, ap.size()));
  int info = 0;
  dpptrf_("U", &n, ap.data(), &info, 1);
  // A negative info means an illegal argument, an error of the call itself. A positive i means the
  // leading minor of order i is not positive definite; the factor is then incomplete and must not
  // be used.
  assert(info >= 0);
  return info;
}

int pptrs_upper(int n, std::span<const double> ap, std::span<double> b) {
  assert(packed_fits(n, ap.size()) && static_cast<int>(b.size()) >= n);
  const int nrhs = 1;
  // LAPACK demands ldb >= max(1, n), so n = 0 still passes 1.
  const int ldb = n > 1 ? n : 1;
  int info = 0;
  dpptrs_("U", &n, &nrhs, ap.data(), b.data(), &ldb, &info, 1);
  assert(info >= 0);
  return info;
}

int pptri_upper(int n, std::span<double> ap) {
  assert(packed_fits(n, ap.size()));
  int info = 0;
  dpptri_("U", &n, ap.data(), &info, 1);
  assert(info >= 0);
  return info;
}

void spmv_upper(int n, std::span<const double> ap, std::span<const double> x, std::span<double> y) {
  assert(packed_fits(n, ap.size()) && static_cast<int>(x.size()) >= n &&
         static_cast<int>(y.size()) >= n);
  const double one = 1.0;
  // With beta zero BLAS sets y without reading it, so y may come in uninitialised.
  const double zero = 0.0;
  const int inc = 1;
  dspmv_("U", &n, &one, ap.data(), x.data(), &inc, &zero, y.data(), &inc, 1);
}

// anorm is the 1-norm of the matrix before factorisation, so it has to be taken before pptrf_upper
// overwrites ap.
int ppcon_upper(int n,
                std::span<const double> ap,
                double anorm,
                double& rcond,
                std::span<double> work,
                std::span<int> iwork) {
  assert(packed_fits(n, ap.size()) && static_cast<int>(work.size()) >= 3 * n &&
         static_cast<int>(iwork.size()) >= n);
  int info = 0;
  dppcon_("U", &n, ap.data(), &anorm, &rcond, work.data(), iwork.data(), &info, 1);
  return info;
}

// dlange uses work only for the infinity norm, so it may be empty here.
double lange_one(int m, int n, std::span<const double> a, int lda, std::span<double> work) {
  assert(lda >= 1 && a.size() >= static_cast<std::size_t>(lda) * static_cast<std::size_t>(n));
  return dlange_("1", &m, &n, a.data(), &lda, work.data(), 1);
}

int gels(int m, int n, std::span<double> a, std::span<double> b) {
  assert(m >= n && a.size() >= static_cast<std::size_t>(m) * static_cast<std::size_t>(n) &&
         b.size() >= static_cast<std::size_t>(m));
  const int nrhs = 1;
  int info = 0, lwork = -1;
  double query = 0;
  // With lwork = -1 dgels only writes the best workspace size to query and leaves a and b alone;
  // the second call solves. m serves as both leading dimensions, as b enters with m values.
  dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, &query, &lwork, &info, 1);
  if (info != 0) return info;
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
  dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, work.data(), &lwork, &info, 1);
  return info;
}

}  // namespace roedp
