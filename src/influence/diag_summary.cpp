// C_vask_diag_summary: minimum and maximum of a vector, or the Kish
// effective sample size of a weight vector, as a status/reason record.
#include "influence/influence.h"

namespace {

// Chunk length: an integer or a double of length 1, finite, integral and at
// least 1. Lengths beyond the vector are capped at n + 1 so no double
// outside the integer range is converted.
bool read_chunk(SEXP chunk, R_xlen_t n, R_xlen_t *length) {
  if (TYPEOF(chunk) != INTSXP && TYPEOF(chunk) != REALSXP) return false;
  if (XLENGTH(chunk) != 1) return false;
  double value = 0;
  if (TYPEOF(chunk) == INTSXP) {
    if (INTEGER(chunk)[0] == NA_INTEGER) return false;
    value = INTEGER(chunk)[0];
  } else if (TYPEOF(chunk) == REALSXP) {
    value = REAL(chunk)[0];
    if (!std::isfinite(value) || value != std::floor(value)) return false;
  } else {
    return false;
  }
  if (value < 1) return false;
  const double cap = static_cast<double>(n) + 1;
  *length = static_cast<R_xlen_t>(value < cap ? value : cap);
  return true;
}

SEXP record(bool weights, const char *reason, double first, double second) {
  const int n = weights ? 3 : 4;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  SET_STRING_ELT(names, 0, Rf_mkChar("status"));
  SET_STRING_ELT(names, 1, Rf_mkChar("reason"));
  SET_VECTOR_ELT(out, 0,
                 Rf_mkString(reason == nullptr ? "available" : "unavailable"));
  SEXP why = Rf_allocVector(STRSXP, 1);
  SET_VECTOR_ELT(out, 1, why);
  SET_STRING_ELT(why, 0, reason == nullptr ? NA_STRING : Rf_mkChar(reason));
  if (weights) {
    SET_STRING_ELT(names, 2, Rf_mkChar("value"));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(first));
  } else {
    SET_STRING_ELT(names, 2, Rf_mkChar("min"));
    SET_STRING_ELT(names, 3, Rf_mkChar("max"));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(first));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(second));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

SEXP summarise(SEXP x, SEXP chunk, SEXP weights) {
  if (x == R_NilValue || TYPEOF(x) != REALSXP || OBJECT(x)) return R_NilValue;
  if (TYPEOF(weights) != LGLSXP || XLENGTH(weights) != 1 ||
      LOGICAL(weights)[0] == NA_LOGICAL)
    return R_NilValue;
  const bool weight_mode = LOGICAL(weights)[0] != 0;
  const R_xlen_t n = XLENGTH(x);
  R_xlen_t g = 0;
  if (!read_chunk(chunk, n, &g)) return R_NilValue;

  if (n == 0) return record(weight_mode, "empty_vector", NA_REAL, NA_REAL);
  const double *v = doubles_or_null(x);
  if (v == nullptr) return R_NilValue;
  double lowest = v[0], highest = v[0];
  for (R_xlen_t start = 0; start < n; start += g) {
    const R_xlen_t end = g < n - start ? start + g : n;
    for (R_xlen_t i = start; i < end; ++i) {
      if (!std::isfinite(v[i]))
        return record(weight_mode, "nonfinite_vector", NA_REAL, NA_REAL);
      if (v[i] < lowest) lowest = v[i];
      if (v[i] > highest) highest = v[i];
    }
  }
  if (!weight_mode) return record(false, nullptr, lowest, highest);
  if (lowest <= 0)
    return record(true, "nonpositive_weights", NA_REAL, NA_REAL);

  // Weights scaled by their maximum; each chunk's partial sums start at 0
  // and are then added to the running totals.
  double total = 0, total_squares = 0;
  for (R_xlen_t start = 0; start < n; start += g) {
    const R_xlen_t end = g < n - start ? start + g : n;
    double partial = 0, partial_squares = 0;
    for (R_xlen_t i = start; i < end; ++i) {
      const double t = v[i] / highest;
      partial += t;
      partial_squares += t * t;
    }
    total += partial;
    total_squares += partial_squares;
  }
  const double value = (total * total) / total_squares;
  if (!std::isfinite(value))
    return record(true, "nonfinite_diagnostic_arithmetic", NA_REAL, NA_REAL);
  return record(true, nullptr, value, NA_REAL);
}

}  // namespace

extern "C" SEXP C_vask_diag_summary(SEXP x, SEXP chunk, SEXP weights) {
  const void *mark = vmaxget();
  SEXP result = summarise(x, chunk, weights);
  vmaxset(mark);
  return result;
}
