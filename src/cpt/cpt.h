// Cumulative-process (CPT) machinery: the distinct covariate grid, the
// accumulator held behind a `vask_cpt_acc` external pointer, the dominance
// sums over the grid, and the Cramer-von Mises multiplier bootstrap.
#ifndef VASK_CPT_H
#define VASK_CPT_H

#include "frame/frame.h"

#include <cstdint>

// ---- dominance sums ---------------------------------------------------------
// For every grid point g (grid: G x q, column-major, no NaN), the sum of the
// value vectors of the active points a with grid[a, c] <= grid[g, c] in every
// column. `active` lists n_active 0-based grid rows in ascending order;
// `values` holds their vectors point by point (values[i * w + j]); `out`
// receives G vectors the same way (out[g * w + j]) and is overwritten. False
// only when R cannot provide the scratch (nothing is raised); every scratch
// vector it takes is released before it returns.
bool dominance_sums(const double *grid, int G, int q, const int *active,
                    int n_active, const double *values, int w, double *out);

// ---- helpers shared by the files of this folder -----------------------------
// The accumulator record: one zero-filled block holding the header and every
// array, so it is freed in one piece. Arrays that need C > 0 or keep-rows are
// null otherwise. Matrices are column-major with the row count first named.
struct CptAccumulator {
  uint64_t magic;
  int G, K, C, D, U, keep_rows;
  double rows_added;
  double *grid_kappa;     // G x K
  double *grid_xi;        // G x C
  double *cross_sum;      // C x K
  double *cluster_xi;     // D x C
  double *cluster_kappa;  // D x K
  double *kappa_total;    // K
  double *unit_a;         // U
  double *unit_kappa;     // U x K
  double *unit_xi;        // U x C
};

// The live record behind `acc`, or nullptr when `acc` is not an external
// pointer tagged `vask_cpt_acc`, its address is null (finalized, released,
// or restored from a serialized copy) or does not hold a record.
CptAccumulator *live_accumulator(SEXP acc);
// Frees the record behind `acc` and clears its address.
void release_accumulator(SEXP acc);

// Integer vector of length `n` whose elements are readable, or nullptr.
inline const int *int_vector_of_length(SEXP x, R_xlen_t n) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != n) return nullptr;
  return static_cast<const int *>(readable_storage_or_null(x));
}

// The unit, grid and cluster arguments shared by both add routines: units
// in 1..U, and the grid point and cluster of every unit used in 1..G and
// 1..D. False when any index is out of range.
bool unit_indices_in_range(const CptAccumulator *acc, const int *units,
                           R_xlen_t n, const int *unit_grid,
                           const int *unit_cluster);

// A block of doubles the adds may read: type double and not an object.
// Returns the elements (nullptr when unreadable); `ok_type` is false for a
// wrong type, which answers NULL rather than FALSE.
const double *numeric_block(SEXP x, bool *ok_type);
// True when a double block has exactly rows x cols entries: a matrix with
// those dimensions, or a vector without dim of that length.
bool block_has_shape(SEXP x, R_xlen_t rows, R_xlen_t cols);
bool all_finite(const double *x, R_xlen_t n);

// A zero-filled scratch vector of R's, protected (held is incremented), or
// nullptr when R cannot allocate it.
double *scratch_doubles(R_xlen_t n, int *held);
int *scratch_ints(R_xlen_t n, int *held);

// SplitMix64's finaliser, the mixing step of the folder's hash tables.
inline uint64_t splitmix64_finalizer(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Stores `value` at position `at` of a result list unless it is
// R_NilValue (an allocation R refused); returns `value`.
inline SEXP put_element(SEXP list, int at, SEXP value) {
  if (value != R_NilValue) SET_VECTOR_ELT(list, at, value);
  return value;
}

// ---- routines -----------------------------------------------------------------
extern "C" {
SEXP C_vask_cpt_distinct_grid(SEXP x);
SEXP C_vask_cpt_acc_init(SEXP dims);
SEXP C_vask_cpt_acc_add_piece(SEXP acc, SEXP units, SEXP Kw, SEXP Ky, SEXP Xg,
                              SEXP Xc, SEXP P, SEXP a, SEXP unit_grid,
                              SEXP unit_cluster);
SEXP C_vask_cpt_acc_add_fast(SEXP acc, SEXP layout, SEXP units, SEXP sel,
                             SEXP vectors, SEXP matrices, SEXP xc_list,
                             SEXP params, SEXP unit_grid, SEXP unit_cluster);
SEXP C_vask_cpt_acc_finalize(SEXP acc, SEXP grid, SEXP mult, SEXP unit_grid,
                             SEXP unit_cluster, SEXP params);
SEXP C_vask_cpt_batch_cvmb(SEXP W, SEXP pieces, SEXP scale);
SEXP C_vask_cpt_process_nonzero(SEXP pieces, SEXP clusters);
}

#endif
