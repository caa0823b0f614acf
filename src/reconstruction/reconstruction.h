// Reconstruction and pair-position operations: native state the R layer
// keeps behind external pointers between calls (the pair-position cache and
// the coarse reconstruction operation), and the score pullback and zero run
// that reconstruct outcome-regression influence functions cell by cell.
//
// These routines answer unusable requests with NULL (the R layer falls back
// to its own path) and raise classed conditions only for misuse of an
// operation object or an invalid bound.
#ifndef VASK_RECONSTRUCTION_H
#define VASK_RECONSTRUCTION_H

#include "frame/frame.h"

// Tag symbol name of the pair-position operation's external pointer.
#define VASK_PAIR_OPERATION_TAG "vask_pair_position_operation"

// ---- exported plain functions (also registered as C callables) ----------
extern "C" {
// +Inf for NULL, else the validated entry budget (raises on a bad bound).
double vask_pair_operation_cap(SEXP bound);
// 1-based position of `unit` among post_a_index[first..last] (1-based,
// inclusive, sorted ascending), or 0; an NA met on the way is refused.
int vask_pair_operation_search(const int *post_a_index, int first, int last,
                               int unit);
}

// An argument "of a required type": exactly that type, not an object, not
// ALTREP, no attributes at all.
inline bool is_plain_typed(SEXP x, SEXPTYPE type) {
  return TYPEOF(x) == type && !OBJECT(x) && !ALTREP(x) &&
         ATTRIB(x) == R_NilValue;
}

// ---- record readers of the reconstruction views and states -------------
// A list that is not an object nor ALTREP whose only attribute is `names`,
// a plain character vector of its length.
bool is_named_list(SEXP x);
// Element `name` of a named list, R_UnboundValue when absent.
SEXP record_element(SEXP record, const char *name);
// A typed integer or double of length 1, finite, integral, in
// [lower, 2^31 - 1].
bool read_count_scalar(SEXP x, int64_t lower, int64_t *value);
// Same object, or both materialized within one shared budget of `budget`
// nodes.
bool same_or_materialized(SEXP a, SEXP b, int budget);

extern "C" {
// True when x is an object tree without promises, dots, byte code or ALTREP
// objects anywhere, at most 33 levels deep, within 65,536 nodes.
int vask_reconstruction_materialized(SEXP x);
// Whether group g's (1-based) cached adjoint template is still valid; on
// success sets the group's cell ids and the template's lambda and nu.
int vask_reconstruction_zero_hit(SEXP templates, SEXP groups, SEXP cells,
                                 SEXP excluded, SEXP N, int g,
                                 SEXP *cell_ids, SEXP *lambda, SEXP *nu);
}

// ---- routines ----------------------------------------------------------
extern "C" {
SEXP C_gmm_pair_operation_create(SEXP rows, SEXP row_units, SEXP post_a_index,
                                 SEXP post_obs_index, SEXP date_start,
                                 SEXP date_end, SEXP date_count, SEXP kept,
                                 SEXP max_matrix_entries);
SEXP C_gmm_pair_operation_query(SEXP operation, SEXP query_rows, SEXP pair,
                                SEXP read, SEXP max_matrix_entries,
                                SEXP action);
SEXP C_gmm_reconstruction_score_pullback(SEXP view, SEXP state, SEXP adjoint,
                                         SEXP cells, SEXP alternative,
                                         SEXP bound);
SEXP C_gmm_reconstruction_zero_run(SEXP templates, SEXP groups, SEXP cells,
                                   SEXP excluded, SEXP N, SEXP start);
}

#endif
