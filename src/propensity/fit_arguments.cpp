// Readers of the control, design and name arguments of the logit routines.
// They never coerce through R (no warning can be turned into an error).
#include "propensity/propensity.h"

#include <climits>
#include <cmath>

// control is a two-element double vector: a positive finite epsilon, then an iteration limit
// truncated toward zero, so 25.9 gives 25; NaN or a value below one fails.
bool read_fit_control(SEXP control, double *epsilon, int *maxit) {
  if (TYPEOF(control) != REALSXP || XLENGTH(control) != 2) return false;
  const double *values = REAL(control);
  if (!std::isfinite(values[0]) || !(values[0] > 0.0)) return false;
  const double iterations = std::trunc(values[1]);
  if (!(iterations >= 1.0 && iterations <= (double)INT_MAX)) return false;
  *epsilon = values[0];
  *maxit = (int)iterations;
  return true;
}

// Returns dimnames entry `which` only when it is a character vector of exactly `extent` names,
// otherwise R_NilValue.
static SEXP dimnames_entry(SEXP x, int which, int extent) {
  SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
  if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return R_NilValue;
  SEXP names = VECTOR_ELT(dimnames, which);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != extent) return R_NilValue;
  return names;
}

SEXP matrix_column_names(SEXP x, int cols) { return dimnames_entry(x, 1, cols); }

SEXP matrix_row_names(SEXP x, int rows) { return dimnames_entry(x, 0, rows); }

bool read_logit_design(SEXP X, LogitDesign *design) {
  if (TYPEOF(X) != REALSXP || OBJECT(X)) return false;
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int n = INTEGER(dim)[0], p = INTEGER(dim)[1];
  // The design needs at least as many rows as columns and at most kMaxLogitColumns columns.
  if (p < 1 || p > kMaxLogitColumns || n < p) return false;
  // The product is widened so n × p cannot overflow int.
  if ((R_xlen_t)n * (R_xlen_t)p != XLENGTH(X)) return false;
  design->X = REAL(X);
  design->n = n;
  design->p = p;
  return true;
}
