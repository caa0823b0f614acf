// C_gmm_iv_mat_residual: an enclosure of the residual X %*% Y - D of a
// claimed matrix product D, and of its Frobenius norm.
#include "interval/interval.h"

SEXP C_gmm_iv_mat_residual(SEXP X, SEXP Y, SEXP D, SEXP max_matrix_entries) {
  check_fp_environment();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const DoubleMatrixShape x_shape = check_double_matrix(X, "X", budget);
  const DoubleMatrixShape y_shape = check_double_matrix(Y, "Y", budget);
  const DoubleMatrixShape d_shape = check_double_matrix(D, "D", budget);
  if (x_shape.cols != y_shape.rows || d_shape.rows != x_shape.rows ||
      d_shape.cols != y_shape.cols)
    raise_condition(0,
                    "Conformability error in `gmm_iv_mat_residual`: require "
                    "ncol(X)==nrow(Y), dim(D)==c(nrow(X),ncol(Y)).",
                    VASK_BOUND_ERROR);
  charge_entries(0, 2, static_cast<uint64_t>(d_shape.length), budget,
                 "gmm_iv_mat_residual interval output (lo + hi)");
  const double *xv = REAL(X);
  const double *yv = REAL(Y);
  const double *dv = REAL(D);
  check_finite_elements(xv, x_shape.length, "X");
  check_finite_elements(yv, y_shape.length, "Y");
  check_finite_elements(dv, d_shape.length, "D");
  const int n = x_shape.rows;
  const int inner = x_shape.cols;
  const int p = y_shape.cols;

  int held = 0;
  const SEXP inputs[] = {X, Y, D};
  const IntervalMatrices out = alloc_interval_matrices(
      n, p, true, inputs, 3,
      "Allocated output buffers alias input buffers in `gmm_iv_mat_residual`.",
      &held);
  double *res_lo = out.lo;
  double *res_hi = out.hi;

  R_CheckUserInterrupt();
  unsigned status = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 128 == 0) R_CheckUserInterrupt();
    for (int j = 0; j < p; ++j) {
      if (j > 0 && j % 4096 == 0) R_CheckUserInterrupt();
      const R_xlen_t y_column = static_cast<R_xlen_t>(j) * inner;
      // Enclosure of sum over k' <= k of X[i, k'] * Y[k', j], summed in order.
      Interval product = {0.0, 0.0};
      for (int k = 0; k < inner; ++k) {
        const double x_ik = xv[static_cast<R_xlen_t>(k) * n + i];
        const double y_kj = yv[y_column + k];
        const Interval term = iv_mul_points(x_ik, y_kj, &status);
        if (status != 0) raise_interval_status(held, static_cast<int>(status));
        product = iv_add(product, term, &status);
        if (status != 0) raise_interval_status(held, static_cast<int>(status));
        poll_interrupt(static_cast<uint64_t>(k) + 1);
      }
      const R_xlen_t at = static_cast<R_xlen_t>(j) * n + i;
      // Adding the point -D[i, j] follows the exact-zero rules of iv_add: a
      // zero product yields the point itself, a zero D leaves the product.
      const double minus_d = -dv[at];
      const Interval entry = iv_add(product, {minus_d, minus_d}, &status);
      if (status != 0) raise_interval_status(held, static_cast<int>(status));
      res_lo[at] = entry.lo;
      res_hi[at] = entry.hi;
    }
  }

  const Interval norm = iv_norm2(res_lo, res_hi, d_shape.length, &status);
  if (status != 0) raise_interval_status(held, static_cast<int>(status));
  out.norm[0] = norm.lo;
  out.norm[1] = norm.hi;
  UNPROTECT(held);
  return out.list;
}
