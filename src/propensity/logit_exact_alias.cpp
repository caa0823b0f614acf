// C_vask_logit_exact_alias: does a design have an all-zero column or two
// exactly identical columns?
#include "propensity/propensity.h"

namespace {

// kUnusable becomes R NULL in C_vask_logit_exact_alias; the other two become FALSE and TRUE.
enum AliasAnswer { kUnusable, kNoAlias, kAliased };

AliasAnswer find_exact_alias(SEXP X) {
  if (TYPEOF(X) != REALSXP || OBJECT(X)) return kUnusable;
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return kUnusable;
  const int rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  if (rows < 0 || cols < 0) return kUnusable;
  // The product is taken in R_xlen_t so large dims cannot overflow int; a dim that disagrees with
  // the length is refused.
  if ((R_xlen_t)rows * (R_xlen_t)cols != XLENGTH(X)) return kUnusable;
  if (cols == 0) return kNoAlias;
  // With rows == 0 and cols >= 1, the first column is vacuously all zero, so the design counts as
  // aliased.
  if (rows == 0) return kAliased;

  const double *values = REAL(X);
  const size_t n = (size_t)rows;
  for (int j = 0; j < cols; ++j) {
    const double *column = values + (size_t)j * n;
    size_t first_nonzero = 0;
    while (first_nonzero < n && column[first_nonzero] == 0.0) ++first_nonzero;
    if (first_nonzero == n) return kAliased;
    // The zero scan stops at a NaN because NaN != 0.0, so an NA or NaN as the first nonzero entry
    // yields NULL.
    if (ISNAN(column[first_nonzero])) return kUnusable;
    for (int k = 0; k < j; ++k) {
      const double *earlier = values + (size_t)k * n;
      size_t i = 0;
      while (i < n && column[i] == earlier[i]) ++i;
      if (i == n) return kAliased;
    }
  }
  return kNoAlias;
}

}  // namespace

SEXP C_vask_logit_exact_alias(SEXP X) {
  // The mark lets vmaxset restore the R_alloc stack to its entry level before returning.
  const void *mark = vmaxget();
  const AliasAnswer answer = find_exact_alias(X);
  SEXP result = answer == kUnusable
                    ? R_NilValue
                    : Rf_ScalarLogical(answer == kAliased ? TRUE : FALSE);
  vmaxset(mark);
  return result;
}
