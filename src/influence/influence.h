// Influence-function aggregation: unit-batch IF moments (two streaming
// passes and a one-shot mode), retained IF matrices and weight diagnostics.
#ifndef VASK_INFLUENCE_H
#define VASK_INFLUENCE_H

#include "frame/frame.h"

#include <climits>
#include <cmath>

// ---- helpers shared by the files of this folder -------------------------

// A scalar count: an integer of length 1 that is not NA, or a double of
// length 1 that is finite, integral and within [-2^31, 2^31 - 1]. Writes the
// value and returns true; anything else returns false without writing.
inline bool read_scalar_count(SEXP x, int64_t *value) {
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) return false;
  if (XLENGTH(x) != 1) return false;
  if (TYPEOF(x) == INTSXP) {
    const int v = INTEGER(x)[0];
    if (v == NA_INTEGER) return false;
    *value = v;
    return true;
  }
  if (TYPEOF(x) == REALSXP) {
    const double v = REAL(x)[0];
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    if (v < -2147483648.0 || v > 2147483647.0) return false;
    *value = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

// Rows and columns of a double matrix whose integer `dim` agrees with its
// storage; false for anything else (an object is accepted).
inline bool read_double_matrix_dims(SEXP x, int *rows, int *cols) {
  if (x == R_NilValue || TYPEOF(x) != REALSXP) return false;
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

// Gives `out` (a fresh J x J matrix) the dimnames of `in` when `in` is itself
// a J x J matrix whose dimnames are list(NULL or character(J), same): such
// dimnames can be set without R raising.
inline void copy_square_dimnames(SEXP out, SEXP in, int J) {
  SEXP dim = Rf_getAttrib(in, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return;
  if (INTEGER(dim)[0] != J || INTEGER(dim)[1] != J) return;
  SEXP dimnames = Rf_getAttrib(in, R_DimNamesSymbol);
  if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return;
  for (int i = 0; i < 2; ++i) {
    SEXP side = VECTOR_ELT(dimnames, i);
    if (side == R_NilValue) continue;
    if (TYPEOF(side) != STRSXP || XLENGTH(side) != J ||
        OBJECT(side) != 0)
      return;
  }
  Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
}

// The fallback routines never raise, yet R raises when it cannot allocate:
// these answer null instead. A 1 x J matrix asks for a J x J result, and a
// compact sequence of a few bytes materialises into 10^10 elements.
//
// A fresh rows x cols double matrix, or R_NilValue.
SEXP alloc_double_matrix_or_null(int rows, int cols);
// The elements of a logical, integer or double vector, materialising a
// deferred (ALTREP) one; nullptr for other types or when R cannot. The
// writable form may be written through: the caller owns the object.
const void *readable_storage_or_null(SEXP x);
void *writable_storage_or_null(SEXP x);

inline const double *doubles_or_null(SEXP x) {
  return TYPEOF(x) == REALSXP
             ? static_cast<const double *>(readable_storage_or_null(x))
             : nullptr;
}
inline const int *ints_or_null(SEXP x) {  // integer or logical
  return TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP
             ? static_cast<const int *>(readable_storage_or_null(x))
             : nullptr;
}

// ---- routines -------------------------------------------------------------
extern "C" {
SEXP C_gmm_if_unit_batch(SEXP pass, SEXP psi, SEXP w, SEXP flags, SEXP counts,
                         SEXP weighted_sum, SEXP raw_sum, SEXP psi_mean,
                         SEXP S, SEXP max_matrix_entries);
SEXP C_vask_if_unit_batch_weighted(SEXP mode, SEXP a2, SEXP a3, SEXP a4,
                                   SEXP a5, SEXP a6, SEXP a7, SEXP a8,
                                   SEXP a9);
SEXP C_vask_matrix_set_rows(SEXP target, SEXP spec, SEXP source);
SEXP C_vask_retained_cov_gram(SEXP psi, SEXP means, SEXP chunk, SEXP scale,
                              SEXP mode);
SEXP C_vask_diag_summary(SEXP x, SEXP chunk, SEXP weights);
SEXP C_vask_ia_multiplier_acc_if(SEXP acc, SEXP counts, SEXP rows,
                                 SEXP row_map, SEXP unit_map);
}

#endif
