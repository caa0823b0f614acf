// C_vask_cpt_acc_finalize: turns the accumulator into one finalized piece
// (the cumulative sums over the grid, the cluster aggregates and the summed
// unit_a of each cluster and grid point) and releases it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpt/cpt.h"

namespace {

// The finalized piece is a named list of this many elements; each element is later put at its
// fixed index in this name table, so the names and those indices must move together.
constexpr int kPieceLength = 15;
const char *const kPieceNames[kPieceLength] = {
    "J",  "mult", "M",  "Rmat", "Lmat", "AggX", "AggK",        "A_k",
    "A_d", "A_v", "mu1", "L1",  "R1",   "accumulated", "rows"};

// Parsed form of the five-element `params` list: V, e and f (each of length K), M and the positive
// divisor s, in that list order.
struct Parameters {
  double V;
  const double *e, *f;
  int M;
  double s;
};

// Fails without partial use when any element has the wrong type or length, or when s is not
// positive; `p` may be partly written on failure, but the caller then returns NULL.
bool read_parameters(SEXP params, int K, Parameters *p) {
  if (TYPEOF(params) != VECSXP || XLENGTH(params) != 5) return false;
  SEXP e = VECTOR_ELT(params, 1), f = VECTOR_ELT(params, 2);
  if (TYPEOF(e) != REALSXP || XLENGTH(e) != K || TYPEOF(f) != REALSXP ||
      XLENGTH(f) != K)
    return false;
  p->e = doubles_or_null(e);
  p->f = doubles_or_null(f);
  return p->e != nullptr && p->f != nullptr &&
         read_real_scalar(VECTOR_ELT(params, 0), &p->V) &&
         read_int_scalar(VECTOR_ELT(params, 3), &p->M) &&
         read_real_scalar(VECTOR_ELT(params, 4), &p->s) && p->s > 0;
}

// Summed unit_a per (cluster, grid point), exact zeros dropped, by key.
struct Pairs {
  // Pairs are sorted by ascending key, and only pairs whose summed unit_a is not exactly zero are
  // kept.
  int count;
  int64_t *key;
  double *sum;
};

bool aggregate_pairs(const CptAccumulator *acc, const int *grid_of,
                     const int *cluster_of, Pairs *pairs, int *held) {
  // Units whose unit_a is nonzero or NaN bound the number of distinct keys, so the hash table is
  // sized from this count.
  int units = 0;
  for (int u = 0; u < acc->U; ++u)
    if (acc->unit_a[u] != 0 || std::isnan(acc->unit_a[u])) ++units;
  // The slot count is a power of two at least 2 * units + 8, so the load stays below one half and
  // linear probing always finds a free slot; for example, 10 units need at least 28 slots, giving
  // 32.
  R_xlen_t slots = 16;
  while (slots < 2 * static_cast<R_xlen_t>(units) + 8) slots *= 2;
  int *slot_pair = scratch_ints(slots, held);
  double *key_store = scratch_doubles(units > 0 ? units : 1, held);
  double *sum = scratch_doubles(units > 0 ? units : 1, held);
  int *order = scratch_ints(units > 0 ? units : 1, held);
  if (slot_pair == nullptr || key_store == nullptr || sum == nullptr ||
      order == nullptr)
    return false;
  // Keys are stored in double-sized scratch reinterpreted as int64_t, which has the same width.
  int64_t *key = reinterpret_cast<int64_t *>(key_store);
  for (R_xlen_t t = 0; t < slots; ++t) slot_pair[t] = -1;
  const uint64_t mask = static_cast<uint64_t>(slots) - 1;
  int found = 0;
  for (int u = 0; u < acc->U; ++u) {
    const double v = acc->unit_a[u];
    // A NaN unit_a is not equal to zero, so it passes this test and makes its pair's sum NaN.
    if (v == 0) continue;  // NaN counts as nonzero
    // The key is G * (cluster - 1) + grid, with grid in 1..G. For G = 4, cluster 2 and grid 3 it
    // is 7, and `finalize` decodes it back with (7 - 1) / G + 1 = 2 and (7 - 1) % G + 1 = 3.
    const int64_t k = static_cast<int64_t>(acc->G) * (cluster_of[u] - 1) +
                      grid_of[u];
    uint64_t t = splitmix64_finalizer(static_cast<uint64_t>(k)) & mask;
    while (slot_pair[t] >= 0 && key[slot_pair[t]] != k) t = (t + 1) & mask;
    if (slot_pair[t] < 0) {
      slot_pair[t] = found;
      key[found] = k;
      sum[found] = 0;
      ++found;
    }
    sum[slot_pair[t]] += v;
  }
  int kept = 0;
  // Sums that cancel to exactly zero are dropped here, while NaN sums are kept.
  for (int i = 0; i < found; ++i)
    if (sum[i] != 0) order[kept++] = i;
  // Ascending key order is cluster-major with grid point inside, which fixes the order of A_k, A_d
  // and A_v.
  std::sort(order, order + kept, [key](int x, int y) { return key[x] < key[y]; });
  // Gather in key order; the first `kept` slots of key and sum are reused.
  int64_t *sorted_key = reinterpret_cast<int64_t *>(scratch_doubles(kept > 0 ? kept : 1, held));
  double *sorted_sum = scratch_doubles(kept > 0 ? kept : 1, held);
  if (sorted_key == nullptr || sorted_sum == nullptr) return false;
  for (int i = 0; i < kept; ++i) {
    sorted_key[i] = key[order[i]];
    sorted_sum[i] = sum[order[i]];
  }
  pairs->count = kept;
  pairs->key = sorted_key;
  pairs->sum = sorted_sum;
  return true;
}

SEXP finalize(SEXP acc_ptr, SEXP grid, SEXP mult, SEXP unit_grid,
              SEXP unit_cluster, SEXP params) {
  CptAccumulator *acc = live_accumulator(acc_ptr);
  if (acc == nullptr) return R_NilValue;
  const int G = acc->G, K = acc->K, C = acc->C, D = acc->D, U = acc->U;
  int grid_rows = 0, q = 0;
  // The grid must be a plain double matrix with one row per grid point; q is its number of
  // coordinates.
  if (OBJECT(grid) || !read_double_matrix_dims(grid, &grid_rows, &q) ||
      grid_rows != G)
    return R_NilValue;
  const double *z = doubles_or_null(grid);
  const int *multiplicity = int_vector_of_length(mult, G);
  const int *grid_of = int_vector_of_length(unit_grid, U);
  const int *cluster_of = int_vector_of_length(unit_cluster, U);
  Parameters p;
  if (z == nullptr || multiplicity == nullptr || grid_of == nullptr ||
      cluster_of == nullptr || !read_parameters(params, K, &p))
    return R_NilValue;
  // Comparisons over the grid need every coordinate ordered; the pair keys
  // need every unit's grid point and cluster in range.
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(G) * q; ++i)
    if (std::isnan(z[i])) return R_NilValue;
  // This range check also keeps the pair keys and the AggK and AggX rows within the accumulator's
  // bounds.
  for (int u = 0; u < U; ++u)
    if (grid_of[u] < 1 || grid_of[u] > G || cluster_of[u] < 1 ||
        cluster_of[u] > D)
      return R_NilValue;

  int held = 0;
  SEXP result = R_NilValue;
  // Each grid point carries w = K + C values: K kappa entries followed by C xi entries.
  const int w = K + C;
  double *h = scratch_doubles(K, &held);
  double *gk = scratch_doubles(K, &held);
  int *active = scratch_ints(G, &held);
  double *values = scratch_doubles(static_cast<R_xlen_t>(G) * w, &held);
  double *sums = scratch_doubles(static_cast<R_xlen_t>(G) * w, &held);
  double *totals = scratch_doubles(w, &held);
  Pairs pairs;
  if (h == nullptr || gk == nullptr || active == nullptr || values == nullptr ||
      sums == nullptr || totals == nullptr)
    goto fail;
  for (int k = 0; k < K; ++k) {
    // h rescales each grid point's kappa entries, and gk = e / f scales the cluster and unit kappa
    // outputs and the cross-sum corrections.
    h[k] = 1 / p.f[k];
    gk[k] = p.e[k] / p.f[k];
  }

  {
    // Active grid points and their value vectors (kappa part scaled by h).
    int n_active = 0;
    for (int g = 0; g < G; ++g) {
      bool nonzero = false;
      for (int k = 0; k < K; ++k)
        nonzero = nonzero || acc->grid_kappa[static_cast<R_xlen_t>(G) * k + g] != 0;
      for (int c = 0; c < C; ++c)
        nonzero = nonzero || acc->grid_xi[static_cast<R_xlen_t>(G) * c + g] != 0;
      // Values are packed at slot n_active, so a grid point that is all zeros is overwritten by
      // the next point, because its slot index is never advanced.
      double *v = values + static_cast<R_xlen_t>(n_active) * w;
      for (int k = 0; k < K; ++k)
        v[k] = acc->grid_kappa[static_cast<R_xlen_t>(G) * k + g] * h[k];
      for (int c = 0; c < C; ++c)
        v[K + c] = acc->grid_xi[static_cast<R_xlen_t>(G) * c + g];
      // Totals take every grid point, active or not, and later feed R1, mu1 and L1.
      for (int j = 0; j < w; ++j) totals[j] += v[j];
      if (nonzero) active[n_active++] = g;
    }
    if (!dominance_sums(z, G, q, active, n_active, values, w, sums)) goto fail;
  }
  if (!aggregate_pairs(acc, grid_of, cluster_of, &pairs, &held)) goto fail;

  {
    result = PROTECT(Rf_allocVector(VECSXP, kPieceLength));
    ++held;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, kPieceLength));
    ++held;
    for (int i = 0; i < kPieceLength; ++i)
      SET_STRING_ELT(names, i, Rf_mkChar(kPieceNames[i]));
    Rf_setAttrib(result, R_NamesSymbol, names);

    const double s = p.s;
    SEXP J = put_element(result, 0, alloc_vector_or_null(REALSXP, G));
    SEXP mult_out = put_element(result, 1, alloc_vector_or_null(REALSXP, G));
    SEXP Rmat = put_element(result, 3, alloc_double_matrix_or_null(G, K));
    SEXP Lmat = put_element(result, 4, alloc_double_matrix_or_null(C, G));
    SEXP AggX = put_element(result, 5, alloc_double_matrix_or_null(D, C));
    SEXP AggK = put_element(result, 6, alloc_double_matrix_or_null(D, K));
    if (J == R_NilValue ||
        mult_out == R_NilValue ||
        Rmat == R_NilValue ||
        Lmat == R_NilValue ||
        AggX == R_NilValue ||
        AggK == R_NilValue) goto fail;
    // Slot 2 is the integer M, passed through unchanged.
    SET_VECTOR_ELT(result, 2, Rf_ScalarInteger(p.M));
    double *r_out = REAL(Rmat), *l_out = REAL(Lmat), *j_out = REAL(J);
    for (int g = 0; g < G; ++g) {
      const double *S = sums + static_cast<R_xlen_t>(g) * w;
      double weighted = 0;
      for (int k = 0; k < K; ++k) {
        // For example, with K = 1, S[0] = 6 and s = 2, r is 3; with e = 0.5 and V = 4, J for that
        // point is 4 * 3 * 0.5 = 6.
        const double r = S[k] / s;
        r_out[static_cast<R_xlen_t>(G) * k + g] = r;
        weighted += r * p.e[k];
      }
      j_out[g] = p.V * weighted;
      for (int c = 0; c < C; ++c) {
        double correction = 0;
        for (int k = 0; k < K; ++k)
          correction += r_out[static_cast<R_xlen_t>(G) * k + g] * gk[k] *
                        acc->cross_sum[static_cast<R_xlen_t>(C) * k + c];
        // Lmat is C x G and column-major, so grid point g owns a contiguous run of C entries; each
        // entry is the xi sum minus the kappa cross correction, divided by s.
        l_out[static_cast<R_xlen_t>(C) * g + c] = (S[K + c] - correction) / s;
      }
      // An NA multiplicity stays NA in the double output instead of becoming a large negative
      // number.
      REAL(mult_out)[g] = multiplicity[g] == NA_INTEGER
                              ? NA_REAL
                              : static_cast<double>(multiplicity[g]);
    }
    const R_xlen_t dc = static_cast<R_xlen_t>(D) * C;
    if (dc > 0) std::memcpy(REAL(AggX), acc->cluster_xi, sizeof(double) * dc);
    for (int k = 0; k < K; ++k)
      for (int d = 0; d < D; ++d) {
        const R_xlen_t at = static_cast<R_xlen_t>(D) * k + d;
        REAL(AggK)[at] = acc->cluster_kappa[at] * gk[k];
      }

    SEXP A_k = put_element(result, 7, alloc_vector_or_null(INTSXP, pairs.count));
    SEXP A_d = put_element(result, 8, alloc_vector_or_null(INTSXP, pairs.count));
    SEXP A_v = put_element(result, 9, alloc_vector_or_null(REALSXP, pairs.count));
    if (A_k == R_NilValue ||
        A_d == R_NilValue ||
        A_v == R_NilValue) goto fail;
    for (int i = 0; i < pairs.count; ++i) {
      // Decoding inverts the key formula in `aggregate_pairs`: A_k gets the cluster index and A_d
      // the grid point.
      INTEGER(A_k)[i] = static_cast<int>((pairs.key[i] - 1) / G) + 1;
      INTEGER(A_d)[i] = static_cast<int>((pairs.key[i] - 1) % G) + 1;
      REAL(A_v)[i] = pairs.sum[i];
    }

    SEXP L1 = put_element(result, 11, alloc_vector_or_null(REALSXP, C));
    SEXP R1 = put_element(result, 12, alloc_vector_or_null(REALSXP, K));
    SEXP accumulated = put_element(result, 13, alloc_vector_or_null(REALSXP, K));
    if (L1 == R_NilValue ||
        R1 == R_NilValue ||
        accumulated == R_NilValue) goto fail;
    // mu1 and R1 repeat the per-grid-point J and Rmat formulas over the totals of all grid points,
    // without the V factor.
    double mu1 = 0;
    for (int k = 0; k < K; ++k) {
      REAL(R1)[k] = totals[k] / s;
      mu1 += REAL(R1)[k] * p.e[k];
      REAL(accumulated)[k] = acc->kappa_total[k] / s;
    }
    SET_VECTOR_ELT(result, 10, Rf_ScalarReal(mu1));
    for (int c = 0; c < C; ++c) {
      double correction = 0;
      for (int k = 0; k < K; ++k)
        correction += REAL(R1)[k] * gk[k] *
                      acc->cross_sum[static_cast<R_xlen_t>(C) * k + c];
      REAL(L1)[c] = (totals[K + c] - correction) / s;
    }

    // Without keep_rows, slot 14 keeps the NULL that a newly allocated list holds.
    if (acc->keep_rows) {
      SEXP rows = put_element(result, 14, Rf_allocVector(VECSXP, 4));
      SEXP row_names = PROTECT(Rf_allocVector(STRSXP, 4));
      ++held;
      const char *const fields[4] = {"A", "kappa", "xi", "map"};
      for (int i = 0; i < 4; ++i) SET_STRING_ELT(row_names, i, Rf_mkChar(fields[i]));
      Rf_setAttrib(rows, R_NamesSymbol, row_names);
      SEXP A = put_element(rows, 0, alloc_vector_or_null(REALSXP, U));
      SEXP kappa = put_element(rows, 1, alloc_double_matrix_or_null(U, K));
      SEXP xi = put_element(rows, 2, alloc_double_matrix_or_null(U, C));
      if (A == R_NilValue ||
        kappa == R_NilValue ||
        xi == R_NilValue) goto fail;
      // The map element is the caller's unit_grid vector itself, not a copy.
      SET_VECTOR_ELT(rows, 3, unit_grid);
      std::memcpy(REAL(A), acc->unit_a, sizeof(double) * U);
      for (int k = 0; k < K; ++k)
        for (int u = 0; u < U; ++u) {
          const R_xlen_t at = static_cast<R_xlen_t>(U) * k + u;
          REAL(kappa)[at] = acc->unit_kappa[at] * gk[k];
        }
      const R_xlen_t uc = static_cast<R_xlen_t>(U) * C;
      if (uc > 0) std::memcpy(REAL(xi), acc->unit_xi, sizeof(double) * uc);
    }
  }
  // The accumulator is released only after every element has been built; on the failure path it
  // stays live.
  UNPROTECT(held);
  release_accumulator(acc_ptr);
  return result;

fail:
  UNPROTECT(held);
  return R_NilValue;
}

}  // namespace

extern "C" SEXP C_vask_cpt_acc_finalize(SEXP acc, SEXP grid, SEXP mult,
                                        SEXP unit_grid, SEXP unit_cluster,
                                        SEXP params) {
  // Restoring the mark frees any R_alloc memory taken during `finalize`, on both the success and
  // the failure path.
  const void *mark = vmaxget();
  SEXP result = finalize(acc, grid, mult, unit_grid, unit_cluster, params);
  vmaxset(mark);
  return result;
}
