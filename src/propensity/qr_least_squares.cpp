// The least-squares step of the logit fits: R's dqrls_ with full rank and no
// column pivoting required.
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/Applic.h>

#include <cmath>

int qr_least_squares(double *Xw, const double *z, double *factor, double *coef,
                     int n, int p, double tol, int full_block) {
  if (p < 1 || p > kMaxQrColumns || n < p) return 0;
  // dqrls_ writes the residuals and the rotated response; both are n long and
  // released here so that repeated steps do not grow the transient pool.
  const void *mark = vmaxget();
  double *residuals = (double *)R_alloc((size_t)n, sizeof(double));
  double *qty = (double *)R_alloc((size_t)n, sizeof(double));
  double *response = (double *)R_alloc((size_t)n, sizeof(double));
  for (int i = 0; i < n; ++i) response[i] = z[i];
  double qraux[kMaxQrColumns];
  double work[2 * kMaxQrColumns];
  int pivot[kMaxQrColumns];
  for (int j = 0; j < p; ++j) pivot[j] = j + 1;
  int rows = n, cols = p, responses = 1, rank = 0;
  double tolerance = tol;
  F77_CALL(dqrls)(Xw, &rows, &cols, response, &responses, &tolerance, coef,
                  residuals, qty, &rank, pivot, qraux, work);
  vmaxset(mark);

  if (rank < p) return 0;
  for (int j = 0; j < p; ++j) {
    if (pivot[j] != j + 1) return 0;
    if (!std::isfinite(coef[j])) return 0;
  }
  const size_t block = (size_t)p * (size_t)p;
  for (size_t k = 0; k < block; ++k) factor[k] = 0.0;
  for (int j = 0; j < p; ++j) {
    const int last_row = full_block ? p - 1 : j;
    for (int i = 0; i <= last_row; ++i) {
      const double entry = Xw[(size_t)j * (size_t)n + (size_t)i];
      if (!std::isfinite(entry)) return 0;
      factor[(size_t)j * (size_t)p + (size_t)i] = entry;
    }
  }
  double largest_diagonal = 0.0;
  double smallest_diagonal = INFINITY;
  for (int j = 0; j < p; ++j) {
    const double magnitude = std::fabs(factor[(size_t)j * (size_t)p + (size_t)j]);
    if (magnitude > largest_diagonal) largest_diagonal = magnitude;
    if (magnitude < smallest_diagonal) smallest_diagonal = magnitude;
  }
  return (largest_diagonal > 0.0 && smallest_diagonal > 0.0) ? 1 : 0;
}
