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

// Entries of one output row computed in one pass over the row: their sums
// are independent, so interleaving them hides the latency of each sum's
// chain of rounded additions and steps.
constexpr int kColumnsPerPass = 4;

// Row i of x, gathered contiguously, and what an entry of row i reads.
struct RowPass {
  const double *x_lo;
  const double *x_hi;
  bool point_row;      // x_lo[k] == x_hi[k] for every k
  int first_term;      // the first k whose x is not an exact zero (inner: none)
  const double *y_lo;  // column-major, `inner` rows
  const double *y_hi;
  const int *point_col;      // y_lo[k, j] == y_hi[k, j] for every k
  const int *zero_free_col;  // no y[k, j] is an exact zero
  int inner;
  int n;
  int row;
  double *res_lo;
  double *res_hi;
  int held;
};

// Runs the checked operations over the entries (row, cols[0..count)) in
// column order and raises the first status they set.
[[noreturn]] void raise_first_status(const RowPass &pass, const int *cols, int count) {
  for (int g = 0; g < count; ++g) {
    const double *col_lo = pass.y_lo + static_cast<R_xlen_t>(cols[g]) * pass.inner;
    const double *col_hi = pass.y_hi + static_cast<R_xlen_t>(cols[g]) * pass.inner;
    Interval entry = {0.0, 0.0};
    unsigned status = 0;
    for (int k = 0; k < pass.inner; ++k) {
      const Interval term =
          iv_mul({pass.x_lo[k], pass.x_hi[k]}, {col_lo[k], col_hi[k]}, &status);
      if (status != 0) raise_interval_status(pass.held, static_cast<int>(status));
      entry = iv_add(entry, term, &status);
      if (status != 0) raise_interval_status(pass.held, static_cast<int>(status));
    }
  }
  // Not reached: a sum that failed its final test fails a checked operation.
  raise_interval_status(pass.held, static_cast<int>(kIntervalOverflow));
}

#if VASK_ENDPOINT_PAIRS
// The dense case of add_row_terms (below) on endpoint pairs, into entry[g]
// (exact zeros on entry); false when a lane to step was zero or infinite (a
// sum of exactly 0, an overflow), and the scalar operations must decide.
template <int kColumns, bool kPoints>
bool add_dense_terms_paired(const RowPass &pass, const double *const *col_lo,
                            const double *const *col_hi, Interval *entry) {
  const double *x_lo = pass.x_lo;
  const double *x_hi = pass.x_hi;
  SteppedMagnitudes seen;
  // The widened enclosure of x[row, k] * y[k, cols[g]], as in
  // mul_points_unchecked and mul_unchecked.
  auto term = [&](int k, int g) {
    if (kPoints) {
      const double p = interval_ops::rounded_product(x_lo[k], col_lo[g][k]);
      return widened_pair(EndpointPair{p, p}, &seen);
    }
    const interval_ops::EndpointProducts p = interval_ops::endpoint_products(
        {x_lo[k], x_hi[k]}, {col_lo[g][k], col_hi[g][k]});
    return widened_pair(EndpointPair{interval_ops::smallest(p), interval_ops::largest(p)},
                        &seen);
  };
  const int inner = pass.inner;
  int k = pass.first_term;
  EndpointPair sum[kColumns];
  for (int g = 0; g < kColumns; ++g) sum[g] = term(k, g);
  for (++k; k < inner; ++k) {
    if (kPoints ? x_lo[k] == 0.0 : interval_ops::is_exact_zero({x_lo[k], x_hi[k]}))
      continue;
#pragma GCC unroll 4
    for (int g = 0; g < kColumns; ++g)
      sum[g] = widened_pair(rounded_pair_sum(sum[g], term(k, g)), &seen);
  }
  if (!seen.all_finite_nonzero()) return false;
  for (int g = 0; g < kColumns; ++g) entry[g] = {sum[g][0], sum[g][1]};
  return true;
}
#endif

// Adds to entry[g] the terms x[row, k] * y[k, cols[g]], k = 0, 1, ... in this
// order, for the kColumns columns whose endpoints start at col_lo[g] and
// col_hi[g]. Exact zero terms are skipped, as iv_mul and iv_add leave a sum
// unchanged by them. When no column holds an exact zero (`dense`), every
// term after the first whose x is nonzero is nonzero, and so is every sum.
template <int kColumns, bool kPoints>
void add_row_terms(const RowPass &pass, const double *const *columns_lo,
                   const double *const *columns_hi, bool dense, Interval *entry) {
  // Local copies, so that the sums and pointers stay in registers.
  const double *col_lo[kColumns];
  const double *col_hi[kColumns];
  Interval sum[kColumns];
  for (int g = 0; g < kColumns; ++g) {
    col_lo[g] = columns_lo[g];
    col_hi[g] = columns_hi[g];
    sum[g] = entry[g];
  }
  const double *x_lo = pass.x_lo;
  const double *x_hi = pass.x_hi;
  auto x_is_zero = [&](int k) {
    return kPoints ? x_lo[k] == 0.0 : interval_ops::is_exact_zero({x_lo[k], x_hi[k]});
  };
  auto y_is_zero = [&](int k, int g) {
    return kPoints ? col_lo[g][k] == 0.0
                   : interval_ops::is_exact_zero({col_lo[g][k], col_hi[g][k]});
  };
  auto term = [&](int k, int g) {
    return kPoints ? mul_points_unchecked(x_lo[k], col_lo[g][k])
                   : mul_unchecked({x_lo[k], x_hi[k]}, {col_lo[g][k], col_hi[g][k]});
  };
  const int inner = pass.inner;
  int k = pass.first_term;
#if VASK_ENDPOINT_PAIRS
  if (dense && k < inner &&
      add_dense_terms_paired<kColumns, kPoints>(pass, col_lo, col_hi, entry))
    return;
#endif
  if (dense && k < inner) {
    for (int g = 0; g < kColumns; ++g) sum[g] = term(k, g);
    for (++k; k < inner; ++k) {
      if (x_is_zero(k)) continue;
#pragma GCC unroll 4
      for (int g = 0; g < kColumns; ++g) sum[g] = add_nonzero_unchecked(sum[g], term(k, g));
    }
  } else {
    for (; k < inner; ++k) {
      if (x_is_zero(k)) continue;
#pragma GCC unroll 4
      for (int g = 0; g < kColumns; ++g)
        if (!y_is_zero(k, g)) sum[g] = add_unchecked(sum[g], term(k, g));
    }
  }
  for (int g = 0; g < kColumns; ++g) entry[g] = sum[g];
}

// Encloses the entries (row, cols[0..kColumns)) of the product, each the sum
// over k of x[row, k] * y[k, col] in order of k: every entry's operations
// are exactly those of a pass over that entry alone.
template <int kColumns>
void enclose_entries(const RowPass &pass, const int *cols) {
  const double *col_lo[kColumns];
  const double *col_hi[kColumns];
  bool points = pass.point_row;
  bool dense = true;
  for (int g = 0; g < kColumns; ++g) {
    col_lo[g] = pass.y_lo + static_cast<R_xlen_t>(cols[g]) * pass.inner;
    col_hi[g] = pass.y_hi + static_cast<R_xlen_t>(cols[g]) * pass.inner;
    points = points && pass.point_col[cols[g]];
    dense = dense && pass.zero_free_col[cols[g]];
  }
  // Enclosure of the sum of the terms of entry (row, cols[g]) added so far.
  Interval entry[kColumns];
  for (int g = 0; g < kColumns; ++g) entry[g] = {0.0, 0.0};
  if (points)
    add_row_terms<kColumns, true>(pass, col_lo, col_hi, dense, entry);
  else
    add_row_terms<kColumns, false>(pass, col_lo, col_hi, dense, entry);
  for (int g = 0; g < kColumns; ++g)
    if (!interval_ops::is_ordered_finite(entry[g].lo, entry[g].hi))
      raise_first_status(pass, cols, kColumns);
  for (int g = 0; g < kColumns; ++g) {
    const R_xlen_t at = static_cast<R_xlen_t>(cols[g]) * pass.n + pass.row;
    pass.res_lo[at] = entry[g].lo;
    pass.res_hi[at] = entry[g].hi;
  }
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
  int *zero_col = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(p), sizeof(int)));
  // Which columns of y are points (lo == hi in every entry) and which hold
  // no exact zero interval; a row of x is checked as it is gathered.
  int *point_col = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(p), sizeof(int)));
  int *zero_free_col = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(p), sizeof(int)));
  for (int j = 0; j < p; ++j) {
    const R_xlen_t column = static_cast<R_xlen_t>(j) * inner;
    int zero_entries = 0;
    point_col[j] = 1;
    for (int k = 0; k < inner; ++k) {
      const bool is_zero = yl[column + k] == 0.0 && yh[column + k] == 0.0;
      zero_entries += is_zero;
      if (!(yl[column + k] == yh[column + k])) point_col[j] = 0;
    }
    zero_col[j] = zero_entries == inner;
    zero_free_col[j] = zero_entries == 0;
  }
  // Row i of x, gathered once into contiguous storage.
  double *row_lo = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(inner), sizeof(double)));
  double *row_hi = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(inner), sizeof(double)));
  RowPass pass = {row_lo, row_hi, true, 0, yl, yh, point_col, zero_free_col,
                  inner, n, 0, res_lo, res_hi, held};

  R_CheckUserInterrupt();
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 128 == 0) R_CheckUserInterrupt();
    bool point_row = true;
    int first_term = inner;
    for (int k = inner - 1; k >= 0; --k) {
      const R_xlen_t xk = static_cast<R_xlen_t>(k) * n + i;
      row_lo[k] = xl[xk];
      row_hi[k] = xh[xk];
      if (!(row_lo[k] == row_hi[k])) point_row = false;
      if (!(row_lo[k] == 0.0 && row_hi[k] == 0.0)) first_term = k;
    }
    if (first_term == inner) continue;  // a zero row
    pass.point_row = point_row;
    pass.first_term = first_term;
    pass.row = i;
    // Columns waiting for a full pass, in increasing order.
    int pending[kColumnsPerPass];
    int pending_count = 0;
    for (int j = 0; j < p; ++j) {
      if (j > 0 && j % 4096 == 0) R_CheckUserInterrupt();
      if (zero_col[j]) continue;
      pending[pending_count++] = j;
      if (pending_count == kColumnsPerPass) {
        enclose_entries<kColumnsPerPass>(pass, pending);
        pending_count = 0;
      }
    }
    for (int g = 0; g < pending_count; ++g) enclose_entries<1>(pass, pending + g);
  }

  UNPROTECT(held);
  return out.list;
}
