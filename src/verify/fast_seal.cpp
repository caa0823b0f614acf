// C_vask_fast_seal: gives a named list a `ref` element holding a fresh
// locked environment (empty parent) in which the list itself is bound,
// locked, under the seal name. A later modification of the list in R yields
// a copy that its seal no longer points at.
//
// The caller's list is never modified: a list that already has `ref` is
// sealed as a shallow copy (its elements are shared, not copied), so a value
// the caller still holds keeps its old `ref`.
#include <cstring>

#include "verify/verify.h"

namespace {

// Position of the first element named `ref` (NA names skipped), or -1.
R_xlen_t ref_position(SEXP names) {
  const R_xlen_t n = XLENGTH(names);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(names, i);
    if (s != NA_STRING && std::strcmp(CHAR(s), "ref") == 0) return i;
  }
  return -1;
}

// A copy of `x` sharing its elements and attributes; R_NilValue when R
// cannot allocate it.
SEXP shallow_list_copy(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  SEXP copy = PROTECT(alloc_vector_or_null(VECSXP, n));
  if (copy != R_NilValue) {
    for (R_xlen_t i = 0; i < n; ++i) SET_VECTOR_ELT(copy, i, VECTOR_ELT(x, i));
    SHALLOW_DUPLICATE_ATTRIB(copy, x);
  }
  UNPROTECT(1);
  return copy;
}

// `x` with one more element, named `ref`, keeping the names and the class
// (no other attribute); R_NilValue when R cannot allocate it.
SEXP list_with_ref_slot(SEXP x, SEXP names) {
  const R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(alloc_vector_or_null(VECSXP, n + 1));
  SEXP out_names = PROTECT(out == R_NilValue
                               ? R_NilValue
                               : alloc_vector_or_null(STRSXP, n + 1));
  if (out_names == R_NilValue) {
    UNPROTECT(2);
    return R_NilValue;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(x, i));
    SET_STRING_ELT(out_names, i, STRING_ELT(names, i));
  }
  SET_STRING_ELT(out_names, n, Rf_mkChar("ref"));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  if (klass != R_NilValue) Rf_setAttrib(out, R_ClassSymbol, klass);
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" SEXP C_vask_fast_seal(SEXP x, SEXP seal_name) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  SEXP names = R_NilValue;
  SEXP symbol = seal_symbol(seal_name);
  SEXP sealed = R_NilValue;
  SEXP env = R_NilValue;
  R_xlen_t at = -1;

  if (TYPEOF(x) != VECSXP || symbol == nullptr) goto done;
  names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(x)) goto done;

  at = ref_position(names);
  if (at >= 0) {
    sealed = PROTECT(shallow_list_copy(x));
  } else {
    at = XLENGTH(x);
    sealed = PROTECT(list_with_ref_slot(x, names));
  }
  ++held;
  if (sealed == R_NilValue) goto done;

  env = PROTECT(R_NewEnv(R_EmptyEnv, FALSE, 0));
  ++held;
  SET_VECTOR_ELT(sealed, at, env);
  Rf_defineVar(symbol, sealed, env);
  R_LockEnvironment(env, TRUE);
  result = sealed;

done:
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
