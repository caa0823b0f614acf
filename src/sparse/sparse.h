// The frozen-operator kernels: influence columns computed from operator
// records that the R layer freezes once per fit and passes unchanged to
// every chunk call. This header holds what the kernels share: the checks of
// the flat record fields, the reader of the frozen DR operator record, the
// bounded-layout panel (postings located through date bounds) with its
// per-row support lookups, the clipped logistic odds and the status codes.
//
// Records are plain lists read by position; names are not consulted. Data
// problems met while walking the panel go to the status vector (code,
// layer, item, row); malformed arguments raise through the frame.
#ifndef VASK_SPARSE_H
#define VASK_SPARSE_H

#include <cmath>
#include <cstdint>

#include "cp08/cp08.h"
#include "frame/frame.h"
#include "panel/panel.h"

// ---- status codes beyond the pair-walk codes 1-3 ---------------------------
enum SparseStatusCode : int {
  kStatusNonfiniteValue = 5,    // a prepared or output value is not finite
  kStatusNonfiniteDrIf = 7,     // a DR influence value is not finite
  kStatusNonfiniteResidual = 9, // complete panel: residual or family predictor
  kStatusNonfiniteOdds = 27,    // linear predictor, probability or odds
};

// ---- checks of flat record fields -------------------------------------------
// A non-object vector of `type` (the typed-vector message, with `label`)
// carrying an integer dim of two non-negative, non-NA entries whose product
// is its length; a requirement below 0 accepts any count. Otherwise
// "invalid flat-operator matrix dimensions".
MatrixShape check_flat_matrix(int held, const char *routine, SEXP x,
                              SEXPTYPE type, int required_rows,
                              int required_cols, const char *label);
// Every element of every double field of `record` (its first `fields`
// elements) is finite, else "nonfinite frozen operator".
void check_frozen_finite(int held, const char *routine, SEXP record,
                         int fields);
// A 1-based span (start, count) inside a flat array of `length` entries,
// else "operator span outside its flat array".
void check_operator_span(int held, const char *routine, int start, int count,
                         int64_t length);

// An integer field of length 1 holding 0 or 1, else `detail`.
int read_binary_flag(int held, const char *routine, SEXP x, const char *detail);
// Every entry of an integer field in 1..upper, else `detail`.
void check_index_range(int held, const char *routine, const int *v, int64_t n,
                       int64_t upper, const char *detail);

// ---- frozen DR operator record ------------------------------------------------
// The twenty-field record of the sparse DR kernels. Matrices are
// column-major with one column per item.
struct FrozenDrRecord {
  SEXP record;
  int intercept;
  const int *supports;        // 3 x m_s: cohort, date s, date t
  const double *support_par;  // 3 x m_s: x, y, z
  int m_s;
  const int *blocks;          // 3 x n_gb: control start, count, tag
  const double *block_par;    // (l + 2) x n_gb: lambda, alpha, mean design
  int n_gb;
  const int *controls;        // o support numbers
  int o;
  const int *or_cols;         // l source-design columns
  const double *beta;         // l OR coefficients
  int l;
  const int *forcing_supports;  // n_f support numbers
  const double *forcing;        // l x n_f
  int n_f;
  const int *trt_cols;        // g source-design columns
  int g;
  const int *models;          // 4 x n_tm: support start, count, link start, count
  const double *model_par;    // 6 x n_tm
  int n_tm;
  const int *model_supports;  // t support numbers
  int t;
  const double *gamma;        // g x n_tm
  const double *cross;        // g x t
  const double *beta_partials;  // 4g x n_tm
  const double *upstream;       // 4 x t
  const double *loadings;       // l x n_tm
  const int *links;           // e output columns
  int e;
};
// Reads and checks the record under the label `C_gmm_dr_sparse`, with
// `design_cols` source-design columns (2^31 - 1 when there is no design).
FrozenDrRecord read_frozen_dr_record(int held, SEXP record, int design_cols);
// Raises `message` (bound error) when `out` overlaps a double field of the
// record (its first `fields` elements).
void refuse_record_alias(int held, SEXP out, SEXP record, int fields,
                         const char *message);

// ---- bounded-layout panel ------------------------------------------------------
struct BoundedPanel {
  const double *outcomes;
  int64_t outcome_count;
  const int *posting_units;         // posting A indices
  const int *posting_observations;  // posting outcomes
  int64_t posting_count;
  const int *bounds;                // 2 x D (first, last), (0, 0) when empty
  int date_count;                   // D (not yet range-checked)
  const double *design;             // source design, A-units x columns
  int design_rows;
  int design_cols;
};
// The chunk of a bounded-layout kernel, checked in this order: read_frame
// on the frame arrays; `outcomes` double, `posting A indices` and `posting
// outcomes` integer of one length in 1..2^31 - 1 ("empty, oversized or
// unequal postings"); `date bounds` (integer, 2 rows) and `source design`
// (double) as flat matrices. D and the design extent are left to the
// caller's own message (bounded_extent_usable).
BoundedPanel read_sparse_chunk(const char *routine, PanelReader *rd,
                               SEXP outcomes, SEXP post_a_index,
                               SEXP post_obs_index, SEXP rows,
                               SEXP cohort_index, SEXP a_index, SEXP w,
                               SEXP date_bounds, SEXP source_design);
// D in 1..2^30 - 1 and a source design with rows and columns.
inline bool bounded_extent_usable(const BoundedPanel &bp) {
  return bp.date_count >= 1 && bp.date_count <= 1073741823 && bp.design_rows >= 1 &&
         bp.design_cols >= 1;
}
// Each column (0, 0) or 1 <= start <= end <= posting count: "date bounds
// outside postings", "reversed date bounds".
void check_date_bounds(int held, const char *routine, const BoundedPanel &bp);
// Every chunk row: A-index 0..nrow(design), cohort not NA, weight finite and
// positive; otherwise `detail`.
void check_chunk_rows(int held, const char *routine, const PanelReader &rd,
                      const BoundedPanel &bp, const char *detail);
// The same check for one 0-based chunk row.
void check_chunk_row(int held, const char *routine, const PanelReader &rd,
                     const BoundedPanel &bp, int i, const char *detail);

// Per-(row, date) caches of the bounded lookups of one call: positions
// (-1 unsearched), outcomes and their read states.
struct SparseCells {
  const char *routine;
  const BoundedPanel *panel;
  int64_t stride;  // chunk rows N
  int *positions;
  double *values;
  unsigned char *states;
};
// R_alloc scratch of N x D cells, reset.
SparseCells attach_sparse_cells(const char *routine, const BoundedPanel *bp,
                                int rows);
// True when the A-unit has postings at both 0-based date columns s and t.
inline bool pair_present(int held, SparseCells *cells, int64_t row, int unit,
                         int s, int t) {
  return find_pair_postings(held, cells->routine,
                            cells->panel->posting_units, cells->panel->bounds,
                            cells->stride, row, s, t, unit,
                            cells->positions) != 0;
}
// y(t) - y(s) of a present pair; *nonfinite_endpoint set when an outcome is
// not finite (and left alone otherwise).
inline double pair_delta(int held, SparseCells *cells, int64_t row, int s,
                         int t, bool *nonfinite_endpoint) {
  return pair_difference(held, cells->routine,
                         cells->panel->posting_observations,
                         cells->panel->outcomes, cells->panel->outcome_count,
                         cells->stride, row, cells->positions, s, t,
                         cells->values, cells->states, nonfinite_endpoint);
}
// Status code of a present pair: 0 when both outcomes and their difference
// are finite, else 2 (an outcome) or 3 (the difference); *delta receives it.
int checked_pair_delta(int held, SparseCells *cells, int64_t row, int s, int t,
                       double *delta);

// ---- shared arithmetic -------------------------------------------------------------
// Logistic probability and odds of a linear predictor: above 40 the odds
// are 1 and p = 1 / (1 + exp(-eta)); otherwise odds = exp(eta) and
// p = odds / (odds + 1). From p >= 0.999999 on, the odds are clipped to
// those of that probability, 0.999999 / (1 - 0.999999) in double arithmetic.
constexpr double kClippedOdds = 999998.9999712444;
inline void logistic_odds(double eta, double *p, double *odds) {
  if (eta > 40.0) {
    *odds = 1.0;
    *p = 1.0 / (1.0 + std::exp(-eta));
  } else {
    *odds = std::exp(eta);
    *p = *odds / (*odds + 1.0);
  }
  if (*p >= 0.999999) *odds = kClippedOdds;
}

// Column `col` (1-based) of A-unit `unit` (1-based) of the source design.
inline double design_value(const BoundedPanel &bp, int unit, int col) {
  return bp.design[(int64_t)(unit - 1) + (int64_t)bp.design_rows * (col - 1)];
}

// ---- routines -----------------------------------------------------------------------
extern "C" {
SEXP C_gmm_dr_sparse_prepare(SEXP outcomes, SEXP post_a_index,
                             SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                             SEXP a_index, SEXP w, SEXP date_bounds,
                             SEXP source_design, SEXP record,
                             SEXP max_matrix_entries);
SEXP C_gmm_dr_sparse_assemble(SEXP prepared_rates, SEXP global_beta_if,
                              SEXP prepared_direct, SEXP xi_gamma, SEXP record,
                              SEXP passed_model_count, SEXP max_matrix_entries);
SEXP C_gmm_or_sparse_if(SEXP outcomes, SEXP post_a_index, SEXP post_obs_index,
                        SEXP rows, SEXP cohort_index, SEXP a_index, SEXP w,
                        SEXP date_bounds, SEXP source_design, SEXP record,
                        SEXP max_matrix_entries);
SEXP C_gmm_dr_separate_sparse_if(SEXP outcomes, SEXP post_a_index,
                                 SEXP post_obs_index, SEXP rows,
                                 SEXP cohort_index, SEXP a_index, SEXP w,
                                 SEXP date_bounds, SEXP source_design,
                                 SEXP descriptors, SEXP operators,
                                 SEXP max_matrix_entries);
SEXP C_gmm_separate_complete_if(SEXP y, SEXP date_start, SEXP post_a_index,
                                SEXP post_obs_index, SEXP rows,
                                SEXP cohort_index, SEXP a_index, SEXP w,
                                SEXP dates, SEXP source_design, SEXP record,
                                SEXP max_matrix_entries);
}

#endif
