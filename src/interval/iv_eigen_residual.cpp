// C_gmm_iv_eigen_residual: an enclosure of the residual
// S %*% Q - Q %*% diag(lam) of a claimed eigen decomposition of the square
// matrix S, and of its Frobenius norm.
#include "interval/interval.h"

SEXP C_gmm_iv_eigen_residual(SEXP S, SEXP Q, SEXP lam,
                             SEXP max_matrix_entries) {
  check_fp_environment();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const DoubleMatrixShape s_shape = check_double_matrix(S, "S", budget);
  const DoubleMatrixShape q_shape = check_double_matrix(Q, "Q", budget);
  const R_xlen_t lam_length = check_double_vector(lam, "lam", budget);
  const int m = s_shape.rows;
  if (s_shape.cols != m || q_shape.rows != m || q_shape.cols != m ||
      lam_length != m)
    raise_condition(0,
                    "Conformability error in `C_gmm_iv_eigen_residual`: require "
                    "m x m `S`, `Q` and length-m `lam`.",
                    VASK_BOUND_ERROR);
  // The count m * m is formed in 64 bits, so it cannot overflow int; with m = 50000 it is 2.5e9,
  // above INT_MAX. It is charged twice because the result has separate lo and hi matrices.
  const uint64_t entries = static_cast<uint64_t>(m) * static_cast<uint64_t>(m);
  charge_entries(0, 2, entries, budget,
                 "C_gmm_iv_eigen_residual interval output (lo + hi)");
  const double *sv = REAL(S);
  const double *qv = REAL(Q);
  const double *lv = REAL(lam);
  check_finite_elements(sv, s_shape.length, "S");
  check_finite_elements(qv, q_shape.length, "Q");
  check_finite_elements(lv, lam_length, "lam");

  // held is set by alloc_interval_matrices. Every later raise and the final UNPROTECT receive it.
  int held = 0;
  const SEXP inputs[] = {S, Q, lam};
  const IntervalMatrices out = alloc_interval_matrices(
      m, m, true, inputs, 3,
      "Allocated output buffers alias input buffers in `C_gmm_iv_eigen_residual`.",
      &held);
  double *res_lo = out.lo;
  double *res_hi = out.hi;

  unsigned status = 0;
  // The outer loop runs over rows, so R_CheckUserInterrupt runs on rows 0, 128, 256 and so on.
  for (int i = 0; i < m; ++i) {
    if (i % 128 == 0) R_CheckUserInterrupt();
    for (int j = 0; j < m; ++j) {
      // Storage is column-major, so Q[k, j] sits at j * m + k. For m = 3 and j = 2, column j
      // starts at offset 6.
      const R_xlen_t q_column = static_cast<R_xlen_t>(j) * m;
      // Enclosure of sum over k' <= k of S[i, k'] * Q[k', j], summed in order.
      Interval sq = {0.0, 0.0};
      for (int k = 0; k < m; ++k) {
        // S[i, k] is read along row i, stepping m doubles for each k.
        const double s_ik = sv[static_cast<R_xlen_t>(k) * m + i];
        const double q_kj = qv[q_column + k];
        const Interval term = iv_mul_points(s_ik, q_kj, &status);
        if (status != 0) raise_interval_status(held, static_cast<int>(status));
        sq = iv_add(sq, term, &status);
        if (status != 0) raise_interval_status(held, static_cast<int>(status));
        poll_interrupt(static_cast<uint64_t>(k) + 1);
      }
      // Column j of Q %*% diag(lam) is column j of Q scaled by lam[j]. The entry (i, j) is
      // therefore (S %*% Q)[i, j] - Q[i, j] * lam[j].
      const double q_ij = qv[q_column + i];
      const Interval q_lambda = iv_mul_points(q_ij, lv[j], &status);
      if (status != 0) raise_interval_status(held, static_cast<int>(status));
      // Negating an interval is exact: [-hi, -lo].
      const Interval entry = iv_add(sq, {-q_lambda.hi, -q_lambda.lo}, &status);
      if (status != 0) raise_interval_status(held, static_cast<int>(status));
      // at = j * m + i is the column-major index of (i, j) in the m x m result.
      const R_xlen_t at = q_column + i;
      res_lo[at] = entry.lo;
      res_hi[at] = entry.hi;
    }
  }

  // status is still 0 here, since every nonzero status was raised above. S is m x m, so
  // s_shape.length is m * m, the same size as the residual arrays.
  const Interval norm = iv_norm2(res_lo, res_hi, s_shape.length, &status);
  if (status != 0) raise_interval_status(held, static_cast<int>(status));
  out.norm[0] = norm.lo;
  out.norm[1] = norm.hi;
  UNPROTECT(held);
  return out.list;
}
