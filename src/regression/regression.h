// Outcome regression and weighted least squares: square-root factors of
// cross-products by pivoted QR, a pooled block-level WLS fit streamed
// through repeated compressions, centred Gram matrices, the batch solve
// against a fitted model's information matrix, and the incomplete-panel OR
// supports and DR treatment fit. Every routine here answers unusable input
// or a numerical failure with R NULL and never raises.
#ifndef VASK_REGRESSION_H
#define VASK_REGRESSION_H

#include "frame/frame.h"

// ---- shared numerical routines -----------------------------------------
// Square-root factor of the m x n matrix A (column-major, every entry
// finite): with A P = Q R by dgeqp3_, S = R P' is written to the
// min(m, n) x n output `S`, so that S'S = A'A. The in-place form overwrites
// A with the compact factor; compress_factor leaves A alone. False when an
// entry of A or of S is not finite, LAPACK reports an error, a pivot lies
// outside 1..n, or scratch cannot be had. Never raises.
bool compress_factor_in_place(double *A, int m, int n, double *S);
bool compress_factor(const double *A, int m, int n, double *S);

// ---- routines ----------------------------------------------------------
extern "C" {
SEXP C_vask_wls_compress(SEXP x);
SEXP C_vask_center_gram(SEXP X, SEXP centre, SEXP rows, SEXP columns,
                        SEXP full, SEXP scale);
SEXP C_vask_dr_batch_chol_solve(SEXP fits, SEXP ids, SEXP Bmat, SEXP dims);
SEXP C_vask_incomplete_or_supports(SEXP y, SEXP post_a_index,
                                   SEXP post_obs_index, SEXP date_table,
                                   SEXP row_list, SEXP row_units,
                                   SEXP row_weights, SEXP covariates,
                                   SEXP supports, SEXP multipliers,
                                   SEXP control);
SEXP C_vask_incomplete_dr_trt_fit(SEXP y, SEXP post_a_index,
                                  SEXP post_obs_index, SEXP pair_ranges,
                                  SEXP row_groups, SEXP row_units,
                                  SEXP row_weights, SEXP covariates,
                                  SEXP group_ids, SEXP group_factors,
                                  SEXP columns, SEXP or_model, SEXP control);
}

#endif
