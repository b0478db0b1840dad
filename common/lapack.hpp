#pragma once

// The LAPACK/BLAS routines the system uses, on packed upper ('U') storage with unit
// increments. Arrays are plain C++ spans; positions follow the packed layout of f_array.hpp.

#include <span>

namespace roedp {

/// Cholesky factorisation in place (dpptrf 'U'); returns info (0, or i > 0).
int pptrf_upper(int n, std::span<double> ap);
/// Solves A x = b in place (b holds x on return) from the factor of pptrf_upper (dpptrs 'U',
/// one right-hand side); returns info.
int pptrs_upper(int n, std::span<const double> ap, std::span<double> b);
/// Inverse from the factor in place (dpptri 'U'); returns info.
int pptri_upper(int n, std::span<double> ap);
/// y = A x for packed symmetric A (dspmv 'U', alpha 1, beta 0).
void spmv_upper(int n, std::span<const double> ap, std::span<const double> x, std::span<double> y);
/// Reciprocal condition estimate from the factor (dppcon 'U'); returns info.
/// work holds 3n doubles, iwork n ints.
int ppcon_upper(int n,
                std::span<const double> ap,
                double anorm,
                double& rcond,
                std::span<double> work,
                std::span<int> iwork);
/// Least squares min |A x - b| for the m x n (m >= n) column-major matrix a of full rank
/// (dgels 'N', one right-hand side): on return b[0..n) holds x and the sum of the squares of
/// b[n..m) is the residual sum of squares; a is overwritten. Returns info (> 0: rank deficient).
int gels(int m, int n, std::span<double> a, std::span<double> b);
/// 1-norm of the m x n column-major matrix a with leading dimension lda (dlange '1').
double lange_one(int m, int n, std::span<const double> a, int lda, std::span<double> work);

}  // namespace roedp
