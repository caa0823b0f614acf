// Lookup of a list element by its name.
#include <cstring>

#include "propensity/propensity.h"

SEXP list_element_named(SEXP list, const char *name) {
  if (TYPEOF(list) != VECSXP) return R_UnboundValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  const R_xlen_t n = XLENGTH(list);
  // A list without a names attribute gives R_NilValue here, which is not STRSXP, so an unnamed
  // list never matches.
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != n) return R_UnboundValue;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP entry = STRING_ELT(names, i);
    // Missing names are skipped, so asking for "NA" never matches an NA name.
    if (entry == NA_STRING) continue;
    if (std::strcmp(CHAR(entry), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_UnboundValue;
}
