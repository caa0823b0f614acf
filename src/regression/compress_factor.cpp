// The square-root factor of a cross-product through LAPACK's pivoted QR.
#define USE_FC_LEN_T
#include "regression/regression.h"

#include <R_ext/Lapack.h>

#include <cmath>

bool compress_factor_in_place(double *A, int m, int n, double *S) {
  if (m < 1 || n < 1) return false;
  const R_xlen_t entries = (R_xlen_t)m * n;
  // Non-finite entries refuse the factor before any scratch is allocated or LAPACK is called.
  for (R_xlen_t e = 0; e < entries; ++e)
    if (!std::isfinite(A[e])) return false;
  const int k = m < n ? m : n;
  int held = 0;
  bool ok = false;
  int rows = m, cols = n, info = 0, lwork = -1;
  double query = 0.0;
  int *pivot = protected_ints_or_null(n, &held);
  double *tau = protected_doubles_or_null(k, &held);
  double *work = nullptr;
  if (pivot == nullptr || tau == nullptr) goto done;
  // Zero pivot entries leave dgeqp3 free to move any column.
  for (int j = 0; j < n; ++j) pivot[j] = 0;  // every column free
  // With lwork = -1 this call is a workspace query: dgeqp3 stores the size it wants in query and
  // does not factor A.
  F77_CALL(dgeqp3)(&rows, &cols, A, &rows, pivot, tau, &query, &lwork, &info);
  if (info != 0 || !std::isfinite(query) || !(query < 2147483647.0)) goto done;
  lwork = (int)query;
  // When the query reports no more than 3n, lwork is raised to 3n + 1.
  if ((double)3 * n >= query) lwork = 3 * n + 1;
  work = protected_doubles_or_null(lwork, &held);
  if (work == nullptr) goto done;
  F77_CALL(dgeqp3)(&rows, &cols, A, &rows, pivot, tau, work, &lwork, &info);
  if (info != 0) goto done;
  // S is k x n, and zeroing it leaves the entries below R's staircase at zero.
  for (R_xlen_t e = 0; e < (R_xlen_t)k * n; ++e) S[e] = 0.0;
  // Column c = pivot[j] of S holds the first min(j + 1, k) entries of
  // factored column j: S = R P'.
  for (int j = 0; j < n; ++j) {
    const int c = pivot[j];
    // pivot holds one-based column numbers.
    if (c < 1 || c > n) goto done;
    // R is upper trapezoidal, so factored column j has nonzeros only in rows 0..min(j, k - 1); for
    // m = 2, n = 3 (k = 2), column 0 copies one entry and columns 1 and 2 copy two each.
    const int top = j + 1 < k ? j + 1 : k;
    for (int i = 0; i < top; ++i) {
      const double v = A[i + (R_xlen_t)m * j];
      if (!std::isfinite(v)) goto done;
      S[i + (R_xlen_t)k * (c - 1)] = v;
    }
  }
  ok = true;
done:
  // Every exit, success or failure, reaches done, so all the scratch protected here is released.
  UNPROTECT(held);
  return ok;
}

bool compress_factor(const double *A, int m, int n, double *S) {
  if (m < 1 || n < 1) return false;
  int held = 0;
  double *copy = protected_doubles_or_null((R_xlen_t)m * n, &held);
  bool ok = false;
  if (copy != nullptr) {
    for (R_xlen_t e = 0; e < (R_xlen_t)m * n; ++e) copy[e] = A[e];
    // The in-place routine overwrites its input, so a copy keeps A unchanged.
    ok = compress_factor_in_place(copy, m, n, S);
  }
  UNPROTECT(held);
  return ok;
}
