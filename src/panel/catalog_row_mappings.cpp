// C_vask_catalog_row_mappings: for request rows (target cohort, s, t,
// control set), the target cell of the pair-count catalog and the pair
// counts of the target, its control pool, the risk set and all cohorts.
#include "panel/panel.h"

#include <cmath>

namespace {

// Every pair-count sum is refused beyond 2^53 - 1, the bound up to which a double holds each
// integer exactly.
constexpr double kMaxExact = 9007199254740991.0;  // 2^53 - 1

// Integer vector at list position k: its elements and length.
bool int_element(SEXP list, int k, const int **values, R_xlen_t *length) {
  // Any element that is not an integer vector, or whose data pointer comes back null, makes the
  // whole read fail.
  SEXP x = VECTOR_ELT(list, k);
  if (TYPEOF(x) != INTSXP) return false;
  *length = XLENGTH(x);
  *values = ints_or_null(x);
  return *values != nullptr;
}

// Keys are taken to ascend by (s_key, t_key); each key's block_first..block_last (1-based) names a
// run of cells ascending by cohort, and each cell carries pair_count and cell_id.
struct Catalog {
  const int *s_key, *t_key, *block_first, *block_last, *cohort, *cell_id;
  const double *pair_count;
  R_xlen_t keys, cells;
};

// Control sets share one concatenated cohorts vector; set j uses cohorts[start[j] - 1] onward for
// length[j] entries.
struct Controls {
  const int *cohorts, *start, *length;
  R_xlen_t cohort_count, sets;
};

// Each request row gives a target cohort, the dates s and t, and a 1-based control set.
struct Requests {
  const int *target, *s, *t, *set;
  R_xlen_t rows;
};

bool read_catalog(SEXP catalog, Catalog *c) {
  // The catalog needs at least 7 elements: 0 to 4 and 6 are integer vectors, and 5 holds the
  // double pair counts.
  if (TYPEOF(catalog) != VECSXP || XLENGTH(catalog) < 7) return false;
  R_xlen_t n_t = 0, n_first = 0, n_last = 0, n_ids = 0;
  if (!int_element(catalog, 0, &c->s_key, &c->keys) ||
      !int_element(catalog, 1, &c->t_key, &n_t) ||
      !int_element(catalog, 2, &c->block_first, &n_first) ||
      !int_element(catalog, 3, &c->block_last, &n_last) ||
      !int_element(catalog, 4, &c->cohort, &c->cells) ||
      !int_element(catalog, 6, &c->cell_id, &n_ids))
    return false;
  SEXP counts = VECTOR_ELT(catalog, 5);
  if (TYPEOF(counts) != REALSXP) return false;
  c->pair_count = doubles_or_null(counts);
  // Every block is read through its key's position, every cell through
  // its block: the arrays of each kind must agree in length.
  return c->pair_count != nullptr && n_t == c->keys && n_first == c->keys &&
         n_last == c->keys && XLENGTH(counts) == c->cells && n_ids == c->cells;
}

bool read_controls(SEXP controls, Controls *c) {
  if (TYPEOF(controls) != VECSXP || XLENGTH(controls) < 3) return false;
  R_xlen_t n_length = 0;
  return int_element(controls, 0, &c->cohorts, &c->cohort_count) &&
         int_element(controls, 1, &c->start, &c->sets) &&
         int_element(controls, 2, &c->length, &n_length) &&
         n_length == c->sets;
}

bool read_requests(SEXP requests, Requests *r) {
  if (TYPEOF(requests) != VECSXP || XLENGTH(requests) < 4) return false;
  R_xlen_t n_s = 0, n_t = 0, n_set = 0;
  return int_element(requests, 0, &r->target, &r->rows) &&
         int_element(requests, 1, &r->s, &n_s) &&
         int_element(requests, 2, &r->t, &n_t) &&
         int_element(requests, 3, &r->set, &n_set) && n_s == r->rows &&
         n_t == r->rows && n_set == r->rows;
}

// 0-based position of the key (s, t) in the catalog, or -1.
R_xlen_t find_key(const Catalog &c, int s, int t) {
  // This relies on the keys ascending lexicographically; with zero keys, hi = -1, so the loop is
  // skipped and -1 comes back.
  R_xlen_t lo = 0, hi = c.keys - 1;
  while (lo <= hi) {
    const R_xlen_t mid = lo + (hi - lo) / 2;
    const int ks = c.s_key[mid], kt = c.t_key[mid];
    if (ks == s && kt == t) return mid;
    if (ks < s || (ks == s && kt < t)) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// 0-based position of `cohort` among the cells first..last (0-based,
// inclusive), or -1.
R_xlen_t find_cohort(const Catalog &c, R_xlen_t first, R_xlen_t last,
                     int cohort) {
  // This relies on cohorts ascending within the block; the -1 result is passed on to
  // supported_count, which refuses it.
  R_xlen_t lo = first, hi = last;
  while (lo <= hi) {
    const R_xlen_t mid = lo + (hi - lo) / 2;
    if (c.cohort[mid] == cohort) return mid;
    if (c.cohort[mid] < cohort) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// The pair count of a supported cell: at least one pair (NaN is not).
bool supported_count(const Catalog &c, R_xlen_t cell, double *count) {
  // The negated test rejects NaN as well as counts below 1, and the cell -1 (not found) is
  // rejected before the array is read.
  if (cell < 0 || !(c.pair_count[cell] >= 1)) return false;
  *count = c.pair_count[cell];
  return true;
}

// target is the target cell's count, pool the sum over the control cohorts, risk = target + pool,
// all the sum over every cell of the block, and controls the number of control cohorts.
struct RowMapping {
  int cell_id;
  double target, pool, risk, all;
  int controls;
};

bool map_row(const Catalog &c, const Controls &k, const Requests &r,
             R_xlen_t i, RowMapping *m) {
  const int set = r.set[i];
  // set is 1-based into start and length.
  if (set == NA_INTEGER || set < 1 || set > k.sets) return false;
  // The set's stretch of the concatenated control cohorts must lie inside
  // it before any of them is read.
  const int start = k.start[set - 1], length = k.length[set - 1];
  // The sum is widened to 64 bits before the comparison. Example: start 3, length 2, cohort_count
  // 4 gives 2 + 2 = 4, which is allowed, and reads cohorts[2] and cohorts[3].
  if (start == NA_INTEGER || length == NA_INTEGER || start < 1 || length < 0 ||
      static_cast<int64_t>(start) - 1 + length > k.cohort_count)
    return false;

  const R_xlen_t key = find_key(c, r.s[i], r.t[i]);
  if (key < 0) return false;
  const int first = c.block_first[key], last = c.block_last[key];
  // The block must be nonempty and 1-based within cells before it is turned into 0-based lo..hi.
  if (first == NA_INTEGER || last == NA_INTEGER || first < 1 || first > last ||
      last > c.cells)
    return false;
  const R_xlen_t lo = first - 1, hi = last - 1;

  const R_xlen_t target_cell = find_cohort(c, lo, hi, r.target[i]);
  if (!supported_count(c, target_cell, &m->target)) return false;
  m->cell_id = c.cell_id[target_cell];

  double pool = 0;
  // Every control cohort must be present with a count of at least 1, or the row fails; a cohort
  // listed twice is counted twice.
  for (int j = 0; j < length; ++j) {
    double count = 0;
    if (!supported_count(c, find_cohort(c, lo, hi, k.cohorts[start - 1 + j]),
                         &count))
      return false;
    pool += count;
    // The running sum must stay exactly representable; the negated test also catches NaN.
    if (!(pool <= kMaxExact)) return false;
  }
  double all = 0;
  // all includes every cell of the block, the target and unlisted cohorts alike; NaN or overflow
  // fails the row.
  for (R_xlen_t cell = lo; cell <= hi; ++cell) {
    all += c.pair_count[cell];
    if (!(all <= kMaxExact)) return false;
  }
  m->pool = pool;
  m->all = all;
  m->risk = m->target + pool;
  if (!(m->risk <= kMaxExact)) return false;
  m->controls = length;
  return true;
}

// Any malformed input or any unmappable row makes the whole result R_NilValue.
SEXP catalog_row_mappings(SEXP catalog, SEXP controls, SEXP requests,
                          int *held) {
  Catalog c;
  Controls k;
  Requests r;
  if (!read_catalog(catalog, &c) || !read_controls(controls, &k) ||
      !read_requests(requests, &r))
    return R_NilValue;

  const char *names[] = {"target_occ_cell_id",     "target_pair_count",
                         "control_pool_pair_count", "risk_pair_count",
                         "all_cohort_pair_count",  "n_supported_controls"};
  const SEXPTYPE types[] = {INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 6));
  *held += 2;
  for (int j = 0; j < 6; ++j) {
    // Each column goes into the protected list right after it is allocated, before the next
    // allocation, so it needs no protection of its own.
    SEXP column = alloc_vector_or_null(types[j], r.rows);
    // The protections already counted in *held are still released by the wrapper on this path.
    if (column == R_NilValue) return R_NilValue;
    SET_VECTOR_ELT(result, j, column);
    SET_STRING_ELT(labels, j, Rf_mkChar(names[j]));
  }
  Rf_setAttrib(result, R_NamesSymbol, labels);
  int *cell_id = INTEGER(VECTOR_ELT(result, 0));
  double *target = REAL(VECTOR_ELT(result, 1));
  double *pool = REAL(VECTOR_ELT(result, 2));
  double *risk = REAL(VECTOR_ELT(result, 3));
  double *all = REAL(VECTOR_ELT(result, 4));
  int *supported = INTEGER(VECTOR_ELT(result, 5));
  for (R_xlen_t i = 0; i < r.rows; ++i) {
    RowMapping m;
    // One row that cannot be mapped discards every row already filled.
    if (!map_row(c, k, r, i, &m)) return R_NilValue;
    poll_interrupt(static_cast<uint64_t>(i) + 1);
    cell_id[i] = m.cell_id;
    target[i] = m.target;
    pool[i] = m.pool;
    risk[i] = m.risk;
    all[i] = m.all;
    supported[i] = m.controls;
  }
  return result;
}

}  // namespace

extern "C" SEXP C_vask_catalog_row_mappings(SEXP catalog, SEXP controls,
                                            SEXP requests) {
  // vmaxset restores R's transient allocation stack on every path, and UNPROTECT(held) balances
  // exactly the protections counted during the call.
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = catalog_row_mappings(catalog, controls, requests, &held);
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
