// Influence-function aggregation: unit-batch IF moments (two streaming
// passes and a one-shot mode), retained IF matrices and weight diagnostics.
#ifndef VASK_INFLUENCE_H
#define VASK_INFLUENCE_H

#include "frame/frame.h"

#include <climits>
#include <cmath>

// ---- helpers shared by the files of this folder -------------------------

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
