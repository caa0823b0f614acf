// Validated upper Cholesky factor through LAPACK's dpotrf_.
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/Lapack.h>

#include <cmath>

int cholesky_upper(const double *A, double *out, int p) {
  if (p <= 0) return 0;
  const size_t stride = (size_t)p;
  // Zeroing the whole buffer first leaves the strict lower triangle at zero, because dpotrf with
  // "U" only reads and writes the upper triangle.
  for (size_t k = 0; k < stride * stride; ++k) out[k] = 0.0;
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i <= j; ++i) {
      const double entry = A[(size_t)j * stride + (size_t)i];
      if (!std::isfinite(entry)) return 0;
      // Column-major: entry (i, j) with i <= j sits at j * p + i, so only the upper triangle of A
      // is copied.
      out[(size_t)j * stride + (size_t)i] = entry;
    }
  }
  int order = p, info = 0;
  F77_CALL(dpotrf)("U", &order, out, &order, &info FCONE);
  // Any nonzero info rejects the factor, including a leading minor that is not positive definite.
  if (info != 0) return 0;
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i <= j; ++i) {
      if (!std::isfinite(out[(size_t)j * stride + (size_t)i])) return 0;
    }
    // The diagonal must also be strictly positive.
    if (!(out[(size_t)j * stride + (size_t)j] > 0.0)) return 0;
  }
  return 1;
}
