// C_gmm_iv_norm: an enclosure of the Euclidean (Frobenius) norm of a vector
// or matrix of intervals, or of points when `hi` is NULL.
#include <cmath>

#include "interval/interval.h"

SEXP C_gmm_iv_norm(SEXP lo, SEXP hi, SEXP max_matrix_entries) {
  check_fp_environment();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);

  // lo must be a plain double vector. NULL, classed objects and other types are rejected before
  // any length is read.
  if (lo == R_NilValue || Rf_isObject(lo) || TYPEOF(lo) != REALSXP)
    raise_condition(
        0, "`lo` in `gmm_iv_norm` must be a non-object double vector or matrix.",
        VASK_ACCURACY_ERROR);
  const R_xlen_t n = XLENGTH(lo);
  // An empty lo is refused rather than given a zero norm.
  if (n < 1)
    raise_condition(0, "Invalid empty input length in `gmm_iv_norm`.",
                    VASK_BOUND_ERROR);
  SEXP lo_dim = Rf_getAttrib(lo, R_DimSymbol);
  if (lo_dim == R_NilValue) {
    // A vector without dimensions is charged as an n x 1 matrix.
    charge_entries(0, static_cast<uint64_t>(n), 1, budget, "gmm_iv_norm(lo)");
  } else {
    // d is left null unless dim is an integer pair, and a null d makes the check below fail.
    const int *d = (TYPEOF(lo_dim) == INTSXP && XLENGTH(lo_dim) == 2)
                       ? INTEGER(lo_dim)
                       : nullptr;
    if (d == nullptr || d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] < 1 ||
        d[1] < 1)
      raise_condition(0, "Invalid matrix dimensions on `lo` in `gmm_iv_norm`.",
                      VASK_BOUND_ERROR);
    const uint64_t entries =
        charge_entries(0, static_cast<uint64_t>(d[0]),
                       static_cast<uint64_t>(d[1]), budget, "gmm_iv_norm(lo)");
    // With dims c(2, 3), entries is 6, so lo must have length 6.
    if (entries != static_cast<uint64_t>(n))
      raise_condition(0, "Dimension product on `lo` disagrees with length.",
                      VASK_BOUND_ERROR);
  }

  // A NULL hi means points. hi_v then aliases lo_v, so each element encloses [lo, lo].
  const bool has_hi = hi != R_NilValue;
  if (has_hi) {
    if (Rf_isObject(hi) || TYPEOF(hi) != REALSXP)
      raise_condition(
          0, "`hi` in `gmm_iv_norm` must be a non-object double vector or matrix.",
          VASK_ACCURACY_ERROR);
    if (XLENGTH(hi) != n)
      raise_condition(0, "`lo` and `hi` in `gmm_iv_norm` must have identical lengths.",
                      VASK_BOUND_ERROR);
    SEXP hi_dim = Rf_getAttrib(hi, R_DimSymbol);
    // Either both inputs carry dimensions or neither does. The checks below then require equal
    // dimension pairs.
    if ((lo_dim == R_NilValue) != (hi_dim == R_NilValue))
      raise_condition(
          0, "`lo` and `hi` in `gmm_iv_norm` must have matching dimension structure.",
          VASK_BOUND_ERROR);
    if (hi_dim != R_NilValue &&
        (TYPEOF(hi_dim) != INTSXP || XLENGTH(hi_dim) != 2 ||
         INTEGER(hi_dim)[0] != INTEGER(lo_dim)[0] ||
         INTEGER(hi_dim)[1] != INTEGER(lo_dim)[1]))
      raise_condition(0, "`lo` and `hi` matrix dimensions in `gmm_iv_norm` do not match.",
                      VASK_BOUND_ERROR);
    // The extra budget charge for hi only applies when hi is given, covering lo and hi together.
    charge_entries(0, 2, static_cast<uint64_t>(n), budget, "gmm_iv_norm(lo + hi)");
  }

  const double *lo_v = REAL(lo);
  // lo is checked first, so the loop below compares only finite lo values against each hi.
  check_finite_elements(lo_v, n, "lo");
  const double *hi_v = has_hi ? REAL(hi) : lo_v;
  if (has_hi) {
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!std::isfinite(hi_v[i]))
        raise_condition(0, "Nonfinite element in `hi` for `gmm_iv_norm`.",
                        VASK_ACCURACY_ERROR);
      if (lo_v[i] > hi_v[i])
        raise_condition(0, "Inverted interval endpoints (`lo > hi`) in `gmm_iv_norm`.",
                        VASK_ACCURACY_ERROR);
      poll_interrupt(static_cast<uint64_t>(i) + 1);
    }
  }

  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  const int held = 1;
  refuse_if_aliased(held, out, lo, "Allocated output aliases input in `gmm_iv_norm`.");
  // When the same object is passed as both lo and hi, the alias check is not repeated.
  if (has_hi && hi != lo)
    refuse_if_aliased(held, out, hi, "Allocated output aliases input in `gmm_iv_norm`.");

  // status must start at 0. iv_norm2 returns kZero as soon as it finds status nonzero at the start
  // of an element.
  unsigned status = 0;
  const Interval norm = iv_norm2(lo_v, hi_v, n, &status);
  if (status != 0) raise_interval_status(held, static_cast<int>(status));

  // The result is the two endpoints of the norm enclosure, lo first.
  double *result = REAL(out);
  result[0] = norm.lo;
  result[1] = norm.hi;
  UNPROTECT(held);
  return out;
}
