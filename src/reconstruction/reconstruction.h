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

// ---- record readers of the reconstruction views and states -------------
// A list that is not an object nor ALTREP whose only attribute is `names`,
// a plain character vector of its length.
bool is_named_list(SEXP x);
// Element `name` of a named list, R_UnboundValue when absent.
SEXP record_element(SEXP record, const char *name);
// A typed integer or double of length 1, finite, integral, in
// [lower, 2^31 - 1].
bool read_count_scalar(SEXP x, int64_t lower, int64_t *value);
// A double matrix of exactly rows x cols whose only attributes are `dim`
// (a plain integer pair) and optionally `dimnames`; not an object nor ALTREP.
bool is_plain_matrix(SEXP x, int64_t rows, int64_t cols);
// A typed integer vector, strictly increasing, every value in 1..limit.
bool is_increasing_ids(SEXP x, int64_t limit);
// A cache entry of a view: rr strictly increasing in 1..B (at most B of
// them), s_rr one double per position, d_rr an |rr| x p matrix.
bool is_cache_entry(SEXP e, int64_t B, int64_t p);
// A per-cell vector of a group (mean_d, s): a typed double of length p, or
// one whose only attribute is `names`, then identical to `kept_columns`.
bool is_mean_vector(SEXP x, SEXP kept_columns, int64_t p);
// Same object, or both materialized within one shared budget of `budget`
// nodes.
bool same_or_materialized(SEXP a, SEXP b, int budget);

// ---- the coarse operation's view of the R layer (folder-shared) ---------
// Value bound to `symbol` in the frame of a non-object environment; a
// missing name, an active binding, the missing-argument marker or a promise
// R has not forced give R_UnboundValue. `cache` is the forced-promise cache.
SEXP frame_binding(SEXP env, SEXP symbol, SEXP cache);
// The binding in `owner` when its frame has the name, else in base.
SEXP owner_or_base_binding(SEXP owner, SEXP symbol, SEXP cache);
// Every element of the owner record but `.owner` and `.live` is the very
// object bound under its name (owner first, then base).
bool owner_record_holds(SEXP record);
// The reader machinery as it stands (a list of twelve), or R_NilValue when
// it cannot be recorded; and the re-check of such a snapshot.
SEXP build_snapshot(SEXP view, SEXP state, SEXP owner_record);
bool snapshot_holds(SEXP snapshot, SEXP reader, SEXP view, SEXP state,
                    SEXP owner_record);
SEXP snapshot_function(SEXP snapshot, const char *name);
SEXP snapshot_complete_cache(SEXP snapshot);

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
SEXP C_gmm_reconstruction_coarse_create(SEXP view, SEXP state,
                                        SEXP alternative, SEXP owner,
                                        SEXP bound);
SEXP C_gmm_reconstruction_coarse_pullback(SEXP operation, SEXP view_or_reader,
                                          SEXP state, SEXP r, SEXP s,
                                          SEXP excluded, SEXP cells,
                                          SEXP templates);
}

#endif
