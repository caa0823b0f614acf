// C_gmm_iv_dot: an enclosure of the dot product of two double vectors.
#include "interval/interval.h"

namespace {

// Runs the checked operations over the terms in order and raises the first
// status they set.
[[noreturn]] void raise_first_status(const double *xv, const double *yv,
                                     R_xlen_t n, int held) {
  Interval dot = {0.0, 0.0};
  unsigned status = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const Interval term = iv_mul_points(xv[i], yv[i], &status);
    if (status != 0) raise_interval_status(held, static_cast<int>(status));
    dot = iv_add(dot, term, &status);
    if (status != 0) raise_interval_status(held, static_cast<int>(status));
    poll_interrupt(static_cast<uint64_t>(i) + 1);
  }
  // Not reached: a sum that failed its final test fails a checked operation.
  raise_interval_status(held, static_cast<int>(kIntervalOverflow));
}

// The enclosure of the dot product from the unchecked operations; exact zero
// terms are skipped, as iv_mul_points and iv_add leave the sum unchanged by
// them. A user-interrupt check follows every 4096 terms.
Interval dot_unchecked(const double *xv, const double *yv, R_xlen_t n) {
  // Enclosure of the partial sum x[0] * y[0] + ... + x[i] * y[i].
  Interval dot = {0.0, 0.0};
  for (R_xlen_t start = 0; start < n; start += 4096) {
    const R_xlen_t end = n - start > 4096 ? start + 4096 : n;
    for (R_xlen_t i = start; i < end; ++i)
      if (xv[i] != 0.0 && yv[i] != 0.0)
        dot = add_unchecked(dot, mul_points_unchecked(xv[i], yv[i]));
    if (end - start == 4096) R_CheckUserInterrupt();
  }
  return dot;
}

#if VASK_ENDPOINT_PAIRS
// dot_unchecked on endpoint pairs; false when a lane to step was zero or
// infinite (a sum of exactly 0, an overflow), and dot_unchecked must decide.
bool dot_paired(const double *xv, const double *yv, R_xlen_t n, Interval *dot) {
  EndpointPair sum = {0.0, 0.0};
  bool started = false;  // false while every term so far is an exact zero
  SteppedMagnitudes seen;
  for (R_xlen_t start = 0; start < n; start += 4096) {
    const R_xlen_t end = n - start > 4096 ? start + 4096 : n;
    for (R_xlen_t i = start; i < end; ++i) {
      if (xv[i] == 0.0 || yv[i] == 0.0) continue;
      const double p = interval_ops::rounded_product(xv[i], yv[i]);
      const EndpointPair term = widened_pair(EndpointPair{p, p}, &seen);
      sum = started ? widened_pair(rounded_pair_sum(sum, term), &seen) : term;
      started = true;
    }
    if (!seen.all_finite_nonzero()) return false;
    if (end - start == 4096) R_CheckUserInterrupt();
  }
  *dot = {sum[0], sum[1]};
  return true;
}
#endif

}  // namespace

SEXP C_gmm_iv_dot(SEXP x, SEXP y, SEXP max_matrix_entries) {
  check_fp_environment();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const R_xlen_t n = check_double_vector(x, "x", budget);
  const R_xlen_t m = check_double_vector(y, "y", budget);
  if (n != m)
    raise_condition(0, "`x` and `y` in `gmm_iv_dot` must have identical lengths.",
                    VASK_BOUND_ERROR);
  charge_entries(0, 2, static_cast<uint64_t>(n), budget,
                 "gmm_iv_dot input pair (x + y)");
  const double *xv = REAL(x);
  const double *yv = REAL(y);
  check_finite_elements(xv, n, "x");
  check_finite_elements(yv, n, "y");

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  const int held = 1;
  refuse_if_aliased(held, out, x, "Allocated output aliases input in `gmm_iv_dot`.");
  refuse_if_aliased(held, out, y, "Allocated output aliases input in `gmm_iv_dot`.");

  Interval dot;
#if VASK_ENDPOINT_PAIRS
  if (!dot_paired(xv, yv, n, &dot)) dot = dot_unchecked(xv, yv, n);
#else
  dot = dot_unchecked(xv, yv, n);
#endif
  if (!interval_ops::is_ordered_finite(dot.lo, dot.hi))
    raise_first_status(xv, yv, n, held);

  double *result = REAL(out);
  result[0] = dot.lo;
  result[1] = dot.hi;
  UNPROTECT(held);
  return out;
}
