// C_gmm_iv_mat_product: an enclosure of the product of two interval
// matrices [xlo, xhi] %*% [ylo, yhi].
#include "interval/interval.h"

namespace {

// Elementwise lo <= hi over two equally long arrays.
bool endpoints_ordered(const double *lo, const double *hi, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i) {
    if (lo[i] > hi[i]) return false;
    poll_interrupt(static_cast<uint64_t>(i) + 1);
  }
  return true;
}

}  // namespace

SEXP C_gmm_iv_mat_product(SEXP xlo, SEXP xhi, SEXP ylo, SEXP yhi,
                          SEXP max_matrix_entries) {
  check_fp_environment();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const DoubleMatrixShape xlo_shape = check_double_matrix(xlo, "xlo", budget);
  const DoubleMatrixShape xhi_shape = check_double_matrix(xhi, "xhi", budget);
  const DoubleMatrixShape ylo_shape = check_double_matrix(ylo, "ylo", budget);
  const DoubleMatrixShape yhi_shape = check_double_matrix(yhi, "yhi", budget);
  if (xlo_shape.rows != xhi_shape.rows || xlo_shape.cols != xhi_shape.cols)
    raise_condition(
        0, "`xlo` and `xhi` in `gmm_iv_mat_product` must have identical dimensions.",
        VASK_BOUND_ERROR);
  if (ylo_shape.rows != yhi_shape.rows || ylo_shape.cols != yhi_shape.cols)
    raise_condition(
        0, "`ylo` and `yhi` in `gmm_iv_mat_product` must have identical dimensions.",
        VASK_BOUND_ERROR);
  if (xlo_shape.cols != ylo_shape.rows)
    raise_condition(
        0, "Conformability error in `gmm_iv_mat_product`: require ncol(x) == nrow(y).",
        VASK_BOUND_ERROR);
  const int n = xlo_shape.rows;
  const int inner = xlo_shape.cols;
  const int p = ylo_shape.cols;
  const uint64_t out_entries =
      charge_entries(0, static_cast<uint64_t>(n), static_cast<uint64_t>(p), budget,
                     "gmm_iv_mat_product output (nrow(x) x ncol(y))");
  charge_entries(0, 2, out_entries, budget,
                 "gmm_iv_mat_product interval output (lo + hi)");
  const double *xl = REAL(xlo);
  const double *xh = REAL(xhi);
  const double *yl = REAL(ylo);
  const double *yh = REAL(yhi);
  check_finite_elements(xl, xlo_shape.length, "xlo");
  check_finite_elements(xh, xhi_shape.length, "xhi");
  check_finite_elements(yl, ylo_shape.length, "ylo");
  check_finite_elements(yh, yhi_shape.length, "yhi");
  if (!endpoints_ordered(xl, xh, xlo_shape.length))
    raise_condition(
        0, "Inverted interval endpoints (`lo > hi`) in `gmm_iv_mat_product` operand `x`.",
        VASK_ACCURACY_ERROR);
  if (!endpoints_ordered(yl, yh, ylo_shape.length))
    raise_condition(
        0, "Inverted interval endpoints (`lo > hi`) in `gmm_iv_mat_product` operand `y`.",
        VASK_ACCURACY_ERROR);

  int held = 0;
  const SEXP inputs[] = {xlo, xhi, ylo, yhi};
  const IntervalMatrices out = alloc_interval_matrices(
      n, p, false, inputs, 4,
      "Allocated output buffers alias input buffers in `gmm_iv_mat_product`.",
      &held);
  double *res_lo = out.lo;
  double *res_hi = out.hi;
  for (uint64_t e = 0; e < out_entries; ++e) {
    res_lo[e] = 0.0;
    res_hi[e] = 0.0;
  }

  // A row of x or a column of y whose endpoints are all exact zeros makes
  // every product term of its entries an exact zero, so those entries stay
  // exactly [0, 0] and are skipped.
  int *zero_row = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n), sizeof(int)));
  int *zero_col = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(p), sizeof(int)));
  for (int i = 0; i < n; ++i) zero_row[i] = 1;
  for (int k = 0; k < inner; ++k) {
    const R_xlen_t column = static_cast<R_xlen_t>(k) * n;
    for (int i = 0; i < n; ++i)
      if (xl[column + i] != 0.0 || xh[column + i] != 0.0) zero_row[i] = 0;
  }
  for (int j = 0; j < p; ++j) {
    const R_xlen_t column = static_cast<R_xlen_t>(j) * inner;
    zero_col[j] = 1;
    for (int k = 0; k < inner; ++k) {
      if (yl[column + k] != 0.0 || yh[column + k] != 0.0) {
        zero_col[j] = 0;
        break;
      }
    }
  }

  // Which columns of y are points (lo == hi in every entry); a row of x is
  // checked as it is gathered.
  int *point_col = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(p), sizeof(int)));
  for (int j = 0; j < p; ++j) {
    const R_xlen_t column = static_cast<R_xlen_t>(j) * inner;
    point_col[j] = 1;
    for (int k = 0; k < inner; ++k) {
      if (!(yl[column + k] == yh[column + k])) {
        point_col[j] = 0;
        break;
      }
    }
  }
  // Row i of x, gathered once into contiguous storage.
  double *row_lo = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(inner), sizeof(double)));
  double *row_hi = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(inner), sizeof(double)));

  R_CheckUserInterrupt();
  unsigned status = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 128 == 0) R_CheckUserInterrupt();
    if (zero_row[i]) continue;
    bool point_row = true;
    for (int k = 0; k < inner; ++k) {
      const R_xlen_t xk = static_cast<R_xlen_t>(k) * n + i;
      row_lo[k] = xl[xk];
      row_hi[k] = xh[xk];
      if (!(row_lo[k] == row_hi[k])) point_row = false;
    }
    for (int j = 0; j < p; ++j) {
      if (j > 0 && j % 4096 == 0) R_CheckUserInterrupt();
      if (zero_col[j]) continue;
      const double *column_lo = yl + static_cast<R_xlen_t>(j) * inner;
      const double *column_hi = yh + static_cast<R_xlen_t>(j) * inner;
      // Enclosure of sum over k' <= k of x[i, k'] * y[k', j], summed in order.
      Interval entry = {0.0, 0.0};
      if (point_row && point_col[j]) {
        for (int k = 0; k < inner; ++k) {
          const Interval term = iv_mul_points(row_lo[k], column_lo[k], &status);
          if (status != 0) raise_interval_status(held, static_cast<int>(status));
          entry = iv_add(entry, term, &status);
          if (status != 0) raise_interval_status(held, static_cast<int>(status));
        }
      } else {
        for (int k = 0; k < inner; ++k) {
          const Interval term = iv_mul({row_lo[k], row_hi[k]},
                                       {column_lo[k], column_hi[k]}, &status);
          if (status != 0) raise_interval_status(held, static_cast<int>(status));
          entry = iv_add(entry, term, &status);
          if (status != 0) raise_interval_status(held, static_cast<int>(status));
        }
      }
      const R_xlen_t at = static_cast<R_xlen_t>(j) * n + i;
      res_lo[at] = entry.lo;
      res_hi[at] = entry.hi;
    }
  }

  UNPROTECT(held);
  return out.list;
}
