// The result lists of the interval matrix routines.
#include "interval/interval.h"

IntervalMatrices alloc_interval_matrices(int rows, int cols, bool with_norm,
                                         const SEXP *inputs, int input_count,
                                         const char *alias_message,
                                         int *held) {
  // The list always holds lo and hi and holds norm only when with_norm is set, so n_elements sizes
  // both the list and its names vector.
  const int n_elements = with_norm ? 3 : 2;
  SEXP lo = PROTECT(Rf_allocMatrix(REALSXP, rows, cols));
  SEXP hi = PROTECT(Rf_allocMatrix(REALSXP, rows, cols));
  *held += 2;
  SEXP norm = R_NilValue;
  if (with_norm) {
    norm = PROTECT(Rf_allocVector(REALSXP, 2));
    ++*held;
  }
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n_elements));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n_elements));
  *held += 2;

  // lo and hi must not share storage with each other or with any of the inputs; the checks pass
  // the current protect count *held so that the refusal path knows how much is protected.
  if (storage_overlaps(lo, hi))
    raise_condition(*held, alias_message, VASK_BOUND_ERROR);
  for (int k = 0; k < input_count; ++k) {
    refuse_if_aliased(*held, lo, inputs[k], alias_message);
    refuse_if_aliased(*held, hi, inputs[k], alias_message);
  }

  const char *const element_names[] = {"lo", "hi", "norm"};
  // When with_norm is false, norm is R_NilValue but is never stored, because the loop stops at
  // n_elements = 2.
  const SEXP elements[] = {lo, hi, norm};
  for (int k = 0; k < n_elements; ++k) {
    SET_STRING_ELT(names, k, Rf_mkChar(element_names[k]));
    SET_VECTOR_ELT(list, k, elements[k]);
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  // The returned pointers write straight into the protected matrices; the caller must later
  // release the *held protections.
  return IntervalMatrices{list, REAL(lo), REAL(hi),
                          with_norm ? REAL(norm) : nullptr};
}
