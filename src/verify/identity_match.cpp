// Mode 9: for each element of a list, the 1-based position of the first
// element of the search list that is the very same R object, or 0. Without a
// search list each element finds its first identical predecessor (or
// itself).
#include <climits>

#include "verify/verify.h"

SEXP match_identical_elements(SEXP obj, SEXP value) {
  if (TYPEOF(obj) != VECSXP) return R_NilValue;
  if (value != R_NilValue && TYPEOF(value) != VECSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(obj);
  const bool self = value == R_NilValue;
  SEXP search = self ? obj : value;
  const R_xlen_t m = XLENGTH(search);
  // Positions are R integers.
  if (n > INT_MAX || m > INT_MAX) return R_NilValue;
  SEXP out = PROTECT(alloc_vector_or_null(INTSXP, n));
  if (out == R_NilValue) {
    UNPROTECT(1);
    return R_NilValue;
  }
  int *position = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP x = VECTOR_ELT(obj, i);
    const R_xlen_t limit = self ? i + 1 : m;
    int found = 0;
    for (R_xlen_t j = 0; j < limit; ++j) {
      if (VECTOR_ELT(search, j) == x) {
        found = static_cast<int>(j + 1);
        break;
      }
    }
    position[i] = found;
  }
  UNPROTECT(1);
  return out;
}
