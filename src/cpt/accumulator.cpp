// The CPT accumulator: its record behind a `vask_cpt_acc` external pointer,
// creation (C_vask_cpt_acc_init), the general add (C_vask_cpt_acc_add_piece)
// and the argument readers both add routines share.
#include <climits>
#include <cmath>

#include "cpt/cpt.h"

namespace {

// Marks a live record; cleared before the record is freed.
constexpr uint64_t kAccumulatorMagic = 0x7661736b63707431ULL;

// The symbol is installed once and cached; live_accumulator compares tags by pointer, which works
// because an installed symbol is unique.
SEXP accumulator_tag() {
  static SEXP tag = nullptr;
  if (tag == nullptr) tag = Rf_install("vask_cpt_acc");
  return tag;
}

// Registered with onexit TRUE, so the record is also freed when R exits. After an explicit release
// the address is null, so the finalizer then does nothing and the record is freed once.
void finalize_accumulator(SEXP acc) { release_accumulator(acc); }

// a * b added to *total, false when the entry count leaves what a double
// array of this process could ever hold.
bool add_entries(uint64_t a, uint64_t b, uint64_t *total) {
  // The limit is 2^53 / 8 = 2^50 entries. Example: a = 2^30 and b = 2^21 give limit / a = 2^20 <
  // b, so the call is refused before the product can overflow. The running total is checked after
  // each addition, so products that fit one by one still fail once their sum passes the limit.
  const uint64_t limit = (uint64_t{1} << 53) / sizeof(double);
  if (a != 0 && b > limit / a) return false;
  *total += a * b;
  return *total <= limit;
}

// Carves the arrays out of the block that follows the header.
void lay_out_arrays(CptAccumulator *r, double *next) {
  // Offsets are 64-bit so that products such as G * K cannot overflow int. The order must match
  // the sum in create_accumulator. With G=3, K=2, C=0, D=2, U=4 and no kept rows, the arrays start
  // at 0, 6, 10 and 12 and end at 16, the entry count computed there. Pointers not set here stay
  // null from the zero fill.
  const int64_t G = r->G, K = r->K, C = r->C, D = r->D, U = r->U;
  r->grid_kappa = next;
  next += G * K;
  r->cluster_kappa = next;
  next += D * K;
  r->kappa_total = next;
  next += K;
  r->unit_a = next;
  next += U;
  if (C > 0) {
    r->grid_xi = next;
    next += G * C;
    r->cross_sum = next;
    next += C * K;
    r->cluster_xi = next;
    next += D * C;
  }
  if (r->keep_rows) {
    r->unit_kappa = next;
    next += U * K;
    if (C > 0) r->unit_xi = next;
  }
}

SEXP create_accumulator(SEXP dims) {
  // dims holds G, K, C, D, U and a keep-rows flag that must be 0 or 1, as an integer vector of
  // exactly six.
  const int *d = int_vector_of_length(dims, 6);
  if (d == nullptr) return R_NilValue;
  const int G = d[0], K = d[1], C = d[2], D = d[3], U = d[4], keep = d[5];
  // NA is INT_MIN and fails every lower bound.
  if (G < 1 || K < 1 || C < 0 || D < 1 || U < 1) return R_NilValue;
  if (keep != 0 && keep != 1) return R_NilValue;
  uint64_t entries = 0;
  // The products mirror lay_out_arrays. Those involving C are counted even when C is 0, where they
  // add nothing.
  bool fits = add_entries(G, K, &entries) && add_entries(D, K, &entries) &&
              add_entries(1, K, &entries) && add_entries(1, U, &entries) &&
              add_entries(G, C, &entries) && add_entries(C, K, &entries) &&
              add_entries(D, C, &entries);
  if (keep) fits = fits && add_entries(U, K, &entries) &&
                   add_entries(U, C, &entries);
  // The header is rounded up to whole doubles so the arrays after it stay double-aligned; a
  // 112-byte record, for example, takes 14 doubles.
  const uint64_t header =
      (sizeof(CptAccumulator) + sizeof(double) - 1) / sizeof(double);
  if (!fits) return R_NilValue;

  // The pointer and its finalizer exist before the record, so no path can
  // leave a record that nothing will free.
  SEXP acc = PROTECT(R_MakeExternalPtr(nullptr, accumulator_tag(), R_NilValue));
  R_RegisterCFinalizerEx(acc, finalize_accumulator, TRUE);
  double *block = static_cast<double *>(
      persistent_calloc_or_null(header + entries, sizeof(double)));
  // The address is still null here, so the finalizer has nothing to free; an allocation failure
  // answers NULL rather than raising an error.
  if (block == nullptr) {
    UNPROTECT(1);
    return R_NilValue;
  }
  CptAccumulator *record = reinterpret_cast<CptAccumulator *>(block);
  record->magic = kAccumulatorMagic;
  record->G = G;
  record->K = K;
  record->C = C;
  record->D = D;
  record->U = U;
  record->keep_rows = keep;
  lay_out_arrays(record, block + header);
  // The pointer only becomes live once the arrays are laid out.
  R_SetExternalPtrAddr(acc, record);
  UNPROTECT(1);
  return acc;
}

// The general add. Every check precedes the first write, so a refused call
// leaves the record as it was.
SEXP add_piece(SEXP acc_ptr, SEXP units, SEXP Kw, SEXP Ky, SEXP Xg, SEXP Xc,
               SEXP P, SEXP a, SEXP unit_grid, SEXP unit_cluster) {
  // Returns NULL for a dead pointer, a wrong type or length, or an out-of-range index. Returns
  // FALSE for a block of the wrong shape or with a non-finite entry, and TRUE once the piece is
  // added.
  CptAccumulator *acc = live_accumulator(acc_ptr);
  if (acc == nullptr) return R_NilValue;
  if (TYPEOF(units) != INTSXP || TYPEOF(unit_grid) != INTSXP ||
      TYPEOF(unit_cluster) != INTSXP)
    return R_NilValue;
  const R_xlen_t n = XLENGTH(units);
  // An empty piece succeeds without the blocks or the unit maps being read.
  if (n == 0) return Rf_ScalarLogical(TRUE);
  const int *unit = int_vector_of_length(units, n);
  // unit_grid and unit_cluster map all U units, not only the units of this piece.
  const int *grid_of = int_vector_of_length(unit_grid, acc->U);
  const int *cluster_of = int_vector_of_length(unit_cluster, acc->U);
  if (unit == nullptr || grid_of == nullptr || cluster_of == nullptr)
    return R_NilValue;

  const int K = acc->K, C = acc->C;
  SEXP blocks[6] = {Kw, Ky, Xg, Xc, P, a};
  // The expected shapes are Kw and Ky n x K, Xg and Xc n x C, P C x K, and a of length K.
  const R_xlen_t rows[6] = {n, n, n, n, C, K};
  const R_xlen_t cols[6] = {K, K, C, C, K, 1};
  const double *value[6];
  bool shapes_ok = true;
  // Every block's type is checked before any shape counts, so a wrong type anywhere answers NULL
  // even when another block has the wrong shape.
  for (int b = 0; b < 6; ++b) {
    bool ok_type = false;
    value[b] = numeric_block(blocks[b], &ok_type);
    if (!ok_type) return R_NilValue;
    if (!block_has_shape(blocks[b], rows[b], cols[b])) shapes_ok = false;
  }
  if (!shapes_ok) return Rf_ScalarLogical(FALSE);
  for (int b = 0; b < 6; ++b) {
    // A null element pointer is only looked at after all shapes pass.
    if (value[b] == nullptr) return R_NilValue;
    if (!all_finite(value[b], rows[b] * cols[b])) return Rf_ScalarLogical(FALSE);
  }
  if (!unit_indices_in_range(acc, unit, n, grid_of, cluster_of))
    return R_NilValue;

  const double *kw = value[0], *ky = value[1], *xg = value[2], *xc = value[3];
  const double *p = value[4], *ak = value[5];
  const int64_t G = acc->G, D = acc->D, U = acc->U;
  // With C = 0 the loop is empty, so the null cross_sum is never touched.
  for (int64_t e = 0; e < static_cast<int64_t>(C) * K; ++e)
    acc->cross_sum[e] += p[e];
  // For column k and a row whose unit is u: grid_kappa[g, k] gains Kw*Ky; cluster_kappa[d, k] and
  // kappa_total[k] gain Kw; unit_a[u] gains Kw*Ky*a[k]. Example: with G=3, k=1 and the unit in
  // grid point 2, the grid entry is index 3*1+1 = 4.
  for (int k = 0; k < K; ++k) {
    const double *kw_k = kw + n * k, *ky_k = ky + n * k;
    double column_sum = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const int u = unit[i] - 1;
      const double y = kw_k[i] * ky_k[i];
      acc->grid_kappa[G * k + grid_of[u] - 1] += y;
      acc->cluster_kappa[D * k + cluster_of[u] - 1] += kw_k[i];
      acc->unit_a[u] += y * ak[k];
      if (acc->keep_rows) acc->unit_kappa[U * k + u] += kw_k[i];
      column_sum += kw_k[i];
    }
    acc->kappa_total[k] += column_sum;
  }
  for (int c = 0; c < C; ++c) {
    const double *xg_c = xg + n * c, *xc_c = xc + n * c;
    for (R_xlen_t i = 0; i < n; ++i) {
      const int u = unit[i] - 1;
      if (xg_c[i] != 0) acc->grid_xi[G * c + grid_of[u] - 1] += xg_c[i];
      if (xc_c[i] != 0) acc->cluster_xi[D * c + cluster_of[u] - 1] += xc_c[i];
      if (acc->keep_rows) acc->unit_xi[U * c + u] += xc_c[i];
    }
  }
  // The count is kept as a double, so totals past INT_MAX are still counted.
  acc->rows_added += static_cast<double>(n);
  return Rf_ScalarLogical(TRUE);
}

}  // namespace

CptAccumulator *live_accumulator(SEXP acc) {
  if (TYPEOF(acc) != EXTPTRSXP) return nullptr;
  if (R_ExternalPtrTag(acc) != accumulator_tag()) return nullptr;
  CptAccumulator *record =
      static_cast<CptAccumulator *>(R_ExternalPtrAddr(acc));
  // A null address means the record was finalized, released or deserialized. The marker rejects an
  // address whose first word is not a live record's.
  if (record == nullptr || record->magic != kAccumulatorMagic) return nullptr;
  return record;
}

void release_accumulator(SEXP acc) {
  CptAccumulator *record = live_accumulator(acc);
  if (record == nullptr) return;
  record->magic = 0;
  R_Free(record);
  // Clearing the address makes a second release, or the finalizer, a no-op.
  R_ClearExternalPtr(acc);
}

bool unit_indices_in_range(const CptAccumulator *acc, const int *units,
                           R_xlen_t n, const int *unit_grid,
                           const int *unit_cluster) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int u = units[i];
    if (u < 1 || u > acc->U) return false;  // NA is INT_MIN
    // Grid point and cluster are looked up through the unit. Only units that rows actually
    // reference need in-range entries in the two maps.
    const int g = unit_grid[u - 1], d = unit_cluster[u - 1];
    if (g < 1 || g > acc->G || d < 1 || d > acc->D) return false;
  }
  return true;
}

const double *numeric_block(SEXP x, bool *ok_type) {
  *ok_type = TYPEOF(x) == REALSXP && !OBJECT(x);
  return *ok_type ? doubles_or_null(x) : nullptr;
}

bool block_has_shape(SEXP x, R_xlen_t rows, R_xlen_t cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // Without dim only the length counts. For example, rows=1 and cols=K accepts a plain vector of
  // length K.
  if (dim == R_NilValue) return XLENGTH(x) == rows * cols;
  int r = 0, c = 0;
  // With dim, both extents must match: a 2 x 3 matrix fails where 3 x 2 is expected, even though
  // the lengths agree.
  return read_double_matrix_dims(x, &r, &c) && r == rows && c == cols;
}

bool all_finite(const double *x, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

double *scratch_doubles(R_xlen_t n, int *held) {
  // held is counted before the null check, so a failed allocation is still protected and the
  // caller's UNPROTECT(held) stays balanced.
  SEXP v = PROTECT(alloc_vector_or_null(REALSXP, n));
  ++*held;
  if (v == R_NilValue) return nullptr;
  double *x = REAL(v);
  for (R_xlen_t i = 0; i < n; ++i) x[i] = 0;
  return x;
}

int *scratch_ints(R_xlen_t n, int *held) {
  SEXP v = PROTECT(alloc_vector_or_null(INTSXP, n));
  ++*held;
  if (v == R_NilValue) return nullptr;
  int *x = INTEGER(v);
  for (R_xlen_t i = 0; i < n; ++i) x[i] = 0;
  return x;
}

extern "C" SEXP C_vask_cpt_acc_init(SEXP dims) {
  // vmaxget/vmaxset release any R_alloc memory taken during the call when it returns.
  const void *mark = vmaxget();
  SEXP result = create_accumulator(dims);
  vmaxset(mark);
  return result;
}

extern "C" SEXP C_vask_cpt_acc_add_piece(SEXP acc, SEXP units, SEXP Kw,
                                         SEXP Ky, SEXP Xg, SEXP Xc, SEXP P,
                                         SEXP a, SEXP unit_grid,
                                         SEXP unit_cluster) {
  const void *mark = vmaxget();
  SEXP result =
      add_piece(acc, units, Kw, Ky, Xg, Xc, P, a, unit_grid, unit_cluster);
  vmaxset(mark);
  return result;
}
