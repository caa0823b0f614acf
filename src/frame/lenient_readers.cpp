// Scalar and shape readers of the fallback family. They never coerce
// through R, so no warning can be turned into an error under warn = 2.
#include <climits>
#include <cmath>

#include "frame/frame.h"

bool read_real_scalar(SEXP x, double *value) {
  // Only vector types reach a length: the length of some other objects
  // (user-database environments) is computed by R code.
  const int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP) return false;
  if (XLENGTH(x) < 1) return false;
  switch (TYPEOF(x)) {
    case REALSXP:
      *value = REAL(x)[0];
      return !ISNAN(*value);
    case INTSXP:
      if (INTEGER(x)[0] == NA_INTEGER) return false;
      *value = (double)INTEGER(x)[0];
      return true;
    case LGLSXP:
      if (LOGICAL(x)[0] == NA_LOGICAL) return false;
      *value = (double)LOGICAL(x)[0];
      return true;
    default:
      return false;
  }
}

bool read_int_scalar(SEXP x, int *value) {
  if (TYPEOF(x) == REALSXP) {
    if (XLENGTH(x) < 1) return false;
    const double truncated = std::trunc(REAL(x)[0]);
    // NaN fails both comparisons; the bounds are R's integer range.
    if (!(truncated >= -(double)INT_MAX && truncated <= (double)INT_MAX)) {
      return false;
    }
    *value = (int)truncated;
    return true;
  }
  double real = 0.0;
  if (!read_real_scalar(x, &real)) return false;
  *value = (int)real;  // integer and logical values are already in range
  return true;
}

bool read_scalar_count(SEXP x, int64_t *value) {
  if (TYPEOF(x) == INTSXP) {
    if (XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER) return false;
    *value = INTEGER(x)[0];
    return true;
  }
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) return false;
  const double v = REAL(x)[0];
  if (!std::isfinite(v) || v != std::floor(v)) return false;
  if (v < -2147483648.0 || v > 2147483647.0) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

bool read_exact_counts(SEXP x, R_xlen_t n, int64_t *values) {
  if (TYPEOF(x) == INTSXP) {
    if (XLENGTH(x) != n) return false;
    const int *given = static_cast<const int *>(readable_storage_or_null(x));
    if (given == nullptr && n > 0) return false;
    for (R_xlen_t k = 0; k < n; ++k) {
      if (given[k] == NA_INTEGER) return false;
      values[k] = given[k];
    }
    return true;
  }
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) return false;
  const double *given = static_cast<const double *>(readable_storage_or_null(x));
  if (given == nullptr && n > 0) return false;
  for (R_xlen_t k = 0; k < n; ++k) {
    const double v = given[k];
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    if (v < -2147483648.0 || v > 2147483647.0) return false;
    values[k] = static_cast<int64_t>(v);
  }
  return true;
}

namespace {

bool read_matrix_dims(SEXP x, int *rows, int *cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int *d = INTEGER(dim);
  if (d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] < 0 || d[1] < 0)
    return false;
  if (static_cast<int64_t>(d[0]) * d[1] != static_cast<int64_t>(XLENGTH(x)))
    return false;
  *rows = d[0];
  *cols = d[1];
  return true;
}

}  // namespace

bool read_double_matrix_dims(SEXP x, int *rows, int *cols) {
  return TYPEOF(x) == REALSXP && read_matrix_dims(x, rows, cols);
}

bool read_integer_matrix_dims(SEXP x, int *rows, int *cols) {
  return TYPEOF(x) == INTSXP && read_matrix_dims(x, rows, cols);
}
