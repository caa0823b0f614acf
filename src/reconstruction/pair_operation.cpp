// The pair-position operation: for a fixed set of frame rows, which rows'
// A-units are observed at both dates of a pair (s, t), and at which
// postings. Every (calendar date, registered row) cell is searched at most
// once over the operation's life; later queries read the cache.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "panel/panel.h"
#include "reconstruction/reconstruction.h"

namespace {

// Positions of the panel vectors in the operation's protected list.
enum KeptVector {
  // Slots of the list kept as the external pointer's protected value; it keeps the panel vectors
  // alive, and query reads them back from here.
  kRows = 0,
  kRowUnits,
  kPostAIndex,
  kPostObsIndex,
  kDateStart,
  kDateEnd,
  kDateCount,
  kKeptNumeric,
  kKeptCount
};

struct RowKey {
  int row;       // registered row value
  int position;  // 0-based position among the registered rows
};

// The native record; it and its two arrays come from R_chk_calloc and are
// freed together by the finalizer or an explicit release.
struct PairOperation {
  int row_count;         // R
  int date_count;        // D
  double admitted_bound; // max_matrix_entries at creation
  RowKey *row_index;     // R keys sorted by row value
  // The cell for 0-based date d and registered position i is at d*R + i. Its value is -1 if not
  // yet searched, 0 if the unit has no posting that date, or else the 1-based posting q.
  int *position_cache;   // D x R, date-major: -1 unknown, 0 absent, else q
  // searches counts cache misses, cache_hits counts cached reads, and queries counts validated
  // action-0 calls.
  uint64_t searches;
  uint64_t cache_hits;
  uint64_t queries;
};

SEXP operation_tag() {
  static SEXP tag = nullptr;
  // Installed once and cached; it tags and recognises this operation's pointers.
  if (tag == nullptr) tag = Rf_install(VASK_PAIR_OPERATION_TAG);
  return tag;
}

void free_operation(PairOperation *op) {
  if (op == nullptr) return;
  if (op->row_index != nullptr) R_Free(op->row_index);
  if (op->position_cache != nullptr) R_Free(op->position_cache);
  R_Free(op);
}

// The address is cleared before freeing, so a second call (explicit release, then GC) finds null
// and does nothing.
void finalize_operation(SEXP pointer) {
  PairOperation *op = static_cast<PairOperation *>(R_ExternalPtrAddr(pointer));
  if (op == nullptr) return;
  R_ClearExternalPtr(pointer);
  free_operation(op);
}

bool has_operation_tag(SEXP x) {
  return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == operation_tag();
}

// Storage charged against max_matrix_entries: 8 D + R (3 D + 64) + 4096,
// exact in 128 bits (it can pass 2^64 for the largest R and D).
long double reservation(int64_t rows, int64_t dates) {
  const unsigned __int128 entries =
      (unsigned __int128)8 * dates +
      (unsigned __int128)rows * (unsigned __int128)(3 * dates + 64) + 4096;
  return (long double)entries;
}

bool below_reservation(double bound, int64_t rows, int64_t dates) {
  // True when the cap cannot cover the reservation for this R and D.
  return (long double)bound < reservation(rows, dates);
}

int compare_row_keys(const void *a, const void *b) {
  const int x = static_cast<const RowKey *>(a)->row;
  const int y = static_cast<const RowKey *>(b)->row;
  // Returns the sign without subtracting, so extreme int rows cannot overflow.
  return (x > y) - (x < y);
}

// 0-based registered position of `row`, or -1.
int registered_position(const PairOperation *op, int row) {
  // Binary search over keys sorted by row value; this needs distinct rows, which create enforces.
  int lo = 0, hi = op->row_count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int value = op->row_index[mid].row;
    if (value == row) return op->row_index[mid].position;
    if (value < row)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// Lengths must be from 1 to INT_MAX, so empty vectors are refused and counts fit the int fields.
bool length_is_index(R_xlen_t n) { return n >= 1 && n <= INT_MAX; }

// Cached position of the A-unit `unit` at 0-based date `d` for registered
// row i, searching the date's posting block on a miss.
int cached_position(PairOperation *op, const int *post_a_index,
                    const int *date_start, const int *date_end, int d, int i,
                    int unit) {
  // The offset is formed in 64 bits, so d*R cannot overflow int for large R and D.
  int *cell = op->position_cache + (int64_t)d * op->row_count + i;
  // Both 0 (absent) and q are non-negative, so only -1 triggers a search; absence is cached too.
  if (*cell >= 0) {
    op->cache_hits += 1;
    return *cell;
  }
  op->searches += 1;
  *cell = vask_pair_operation_search(post_a_index, date_start[d], date_end[d],
                                     unit);
  return *cell;
}

}  // namespace

extern "C" double vask_pair_operation_cap(SEXP bound) {
  return entry_budget_or_unbounded(bound);
}

extern "C" int vask_pair_operation_search(const int *post_a_index, int first,
                                          int last, int unit) {
  // Searches the posting block from first to last for unit, through the shared search with this
  // caller's name.
  return (int)search_posting_block(0, "C_gmm_cp08_sparse_pair_rows",
                                   post_a_index, first, last, unit);
}

extern "C" SEXP C_gmm_pair_operation_create(SEXP rows, SEXP row_units,
                                            SEXP post_a_index,
                                            SEXP post_obs_index,
                                            SEXP date_start, SEXP date_end,
                                            SEXP date_count, SEXP kept,
                                            SEXP max_matrix_entries) {
  // Malformed input answers NULL here rather than raising.
  if (!is_plain_typed(rows, INTSXP) || !is_plain_typed(row_units, INTSXP) ||
      !is_plain_typed(post_a_index, INTSXP) ||
      !is_plain_typed(post_obs_index, INTSXP) ||
      !is_plain_typed(date_start, INTSXP) ||
      !is_plain_typed(date_end, INTSXP) ||
      !is_plain_typed(date_count, INTSXP) ||
      !(is_plain_typed(kept, REALSXP) || is_plain_typed(kept, INTSXP)))
    return R_NilValue;
  const R_xlen_t row_count = XLENGTH(rows);
  const R_xlen_t unit_count = XLENGTH(row_units);
  const R_xlen_t date_count_n = XLENGTH(date_start);
  if (!length_is_index(row_count) || !length_is_index(unit_count) ||
      !length_is_index(XLENGTH(post_a_index)) ||
      !length_is_index(date_count_n))
    return R_NilValue;
  // Observation postings must pair one-to-one with A-index postings, and the three date vectors
  // must all have D entries.
  if (XLENGTH(post_obs_index) != XLENGTH(post_a_index) ||
      XLENGTH(date_end) != date_count_n || XLENGTH(date_count) != date_count_n)
    return R_NilValue;

  vask_pair_operation_arithmetic();
  const double bound = vask_pair_operation_cap(max_matrix_entries);
  // A non-finite cap, or one below the reservation for R rows and D dates, refuses creation.
  if (!R_FINITE(bound) || below_reservation(bound, row_count, date_count_n))
    return R_NilValue;

  const int *row_values = INTEGER(rows);
  for (R_xlen_t k = 0; k < row_count; ++k) {
    const int r = row_values[k];
    // Each row must be a 1-based index into row_units.
    if (r == NA_INTEGER || r < 1 || (R_xlen_t)r > unit_count)
      return R_NilValue;
  }

  SEXP kept_list = PROTECT(Rf_allocVector(VECSXP, kKeptCount));
  SET_VECTOR_ELT(kept_list, kRows, rows);
  SET_VECTOR_ELT(kept_list, kRowUnits, row_units);
  SET_VECTOR_ELT(kept_list, kPostAIndex, post_a_index);
  SET_VECTOR_ELT(kept_list, kPostObsIndex, post_obs_index);
  SET_VECTOR_ELT(kept_list, kDateStart, date_start);
  SET_VECTOR_ELT(kept_list, kDateEnd, date_end);
  SET_VECTOR_ELT(kept_list, kDateCount, date_count);
  SET_VECTOR_ELT(kept_list, kKeptNumeric, kept);
  SEXP pointer =
      PROTECT(R_MakeExternalPtr(nullptr, operation_tag(), kept_list));
  // The finalizer is registered before any native storage exists, and each
  // piece is attached as soon as it is allocated, so a failed allocation
  // (which raises) leaves nothing unowned.
  R_RegisterCFinalizerEx(pointer, finalize_operation, TRUE);
  PairOperation *op = R_Calloc(1, PairOperation);
  R_SetExternalPtrAddr(pointer, op);
  op->row_count = (int)row_count;
  op->date_count = (int)date_count_n;
  op->admitted_bound = bound;
  // The cache takes R*D ints.
  op->row_index = R_Calloc((size_t)row_count, RowKey);
  op->position_cache =
      R_Calloc((size_t)row_count * (size_t)date_count_n, int);

  for (R_xlen_t k = 0; k < row_count; ++k) {
    op->row_index[k].row = row_values[k];
    op->row_index[k].position = (int)k;
  }
  // Sorted by row value; each key keeps its original 0-based position, which indexes the cache.
  std::qsort(op->row_index, (size_t)row_count, sizeof(RowKey),
             compare_row_keys);
  for (R_xlen_t k = 1; k < row_count; ++k) {
    // After sorting, duplicates are adjacent. The native storage is freed and the pointer cleared
    // before NULL is returned.
    if (op->row_index[k].row == op->row_index[k - 1].row) {
      finalize_operation(pointer);
      UNPROTECT(2);
      return R_NilValue;
    }
  }
  const size_t cells = (size_t)row_count * (size_t)date_count_n;
  // Calloc zeroes, and 0 means absent, so every cell is reset to -1 (unknown).
  for (size_t k = 0; k < cells; ++k) op->position_cache[k] = -1;
  UNPROTECT(2);
  return pointer;
}

extern "C" SEXP C_gmm_pair_operation_query(SEXP operation, SEXP query_rows,
                                           SEXP pair, SEXP read,
                                           SEXP max_matrix_entries,
                                           SEXP action) {
  // Action 0 queries, 1 returns counters, and 2 releases; anything else raises.
  if (!is_plain_typed(action, INTSXP) || XLENGTH(action) != 1 ||
      INTEGER(action)[0] < 0 || INTEGER(action)[0] > 2)
    raise_condition(0, "Invalid sparse pair operation action.",
                    VASK_BOUND_ERROR);
  const int what = INTEGER(action)[0];
  if (what == 2) {
    // Only pointers carrying this tag may be released. A second release is harmless, since the
    // finalizer skips a null address.
    if (!has_operation_tag(operation))
      raise_condition(0, "Cannot release foreign sparse pair storage.",
                      VASK_BOUND_ERROR);
    finalize_operation(operation);
    return R_NilValue;
  }
  SEXP kept_list =
      has_operation_tag(operation) ? R_ExternalPtrProtected(operation)
                                   : R_NilValue;
  PairOperation *op =
      has_operation_tag(operation)
          ? static_cast<PairOperation *>(R_ExternalPtrAddr(operation))
          : nullptr;
  // A released operation (null address) or a foreign object raises rather than answering NULL.
  if (op == nullptr || TYPEOF(kept_list) != VECSXP ||
      XLENGTH(kept_list) != kKeptCount)
    raise_condition(0, "Sparse pair operation lacks its live owned storage.",
                    VASK_BOUND_ERROR);
  if (what == 1) {
    vask_pair_operation_arithmetic();
    SEXP counters = PROTECT(Rf_allocVector(REALSXP, 3));
    // Counters are returned as doubles, which are exact up to 2^53.
    REAL(counters)[0] = (double)op->searches;
    REAL(counters)[1] = (double)op->cache_hits;
    REAL(counters)[2] = (double)op->queries;
    UNPROTECT(1);
    return counters;
  }

  // ---- action 0: validation, each failure answers NULL ----
  const bool rows_are_double = is_plain_typed(query_rows, REALSXP);
  if (!rows_are_double && !is_plain_typed(query_rows, INTSXP))
    return R_NilValue;
  const R_xlen_t query_count = XLENGTH(query_rows);
  // A query longer than the registered row count is refused.
  if (query_count > op->row_count) return R_NilValue;
  if (!is_plain_typed(pair, INTSXP) || XLENGTH(pair) != 2) return R_NilValue;
  const int s = INTEGER(pair)[0], t = INTEGER(pair)[1];
  // s and t are 1-based dates within 1..D.
  if (s == NA_INTEGER || t == NA_INTEGER || s < 1 || t < 1 ||
      s > op->date_count || t > op->date_count)
    return R_NilValue;
  if (!is_plain_typed(read, LGLSXP) || XLENGTH(read) != 1 ||
      LOGICAL(read)[0] == NA_LOGICAL)
    return R_NilValue;
  const bool read_positions = LOGICAL(read)[0] != 0;

  SEXP row_units = VECTOR_ELT(kept_list, kRowUnits);
  SEXP post_a_index = VECTOR_ELT(kept_list, kPostAIndex);
  SEXP post_obs_index = VECTOR_ELT(kept_list, kPostObsIndex);
  SEXP date_start = VECTOR_ELT(kept_list, kDateStart);
  SEXP date_end = VECTOR_ELT(kept_list, kDateEnd);
  SEXP date_count = VECTOR_ELT(kept_list, kDateCount);
  const int64_t unit_count = XLENGTH(row_units);
  const int64_t posting_count = XLENGTH(post_a_index);
  const int *units = INTEGER(row_units);

  // Each query row's registered position, resolved once here and reused by
  // the walk (R_alloc scratch, released when the call returns).
  int *registered = (int *)R_alloc((size_t)query_count + 1, sizeof(int));
  bool any = false;
  for (R_xlen_t k = 0; k < query_count; ++k) {
    int row;
    if (rows_are_double) {
      const double v = REAL(query_rows)[k];
      // Double rows must be finite whole numbers in 1..unit_count.
      if (!R_FINITE(v) || v != std::floor(v) || v < 1.0 ||
          v > (double)unit_count)
        return R_NilValue;
      row = (int)v;
    } else {
      row = INTEGER(query_rows)[k];
      if (row == NA_INTEGER || row < 1 || (int64_t)row > unit_count)
        return R_NilValue;
    }
    registered[k] = registered_position(op, row);
    // Every query row must be registered at creation.
    if (registered[k] < 0) return R_NilValue;
    const int unit = units[row - 1];
    // Unit 0 means no A-unit: it is allowed but never searched. NA or negative units refuse the
    // query.
    if (unit == NA_INTEGER || unit < 0) return R_NilValue;
    if (unit != 0) any = true;
  }
  const int *counts = INTEGER(date_count);
  if (counts[s - 1] == NA_INTEGER || counts[t - 1] == NA_INTEGER)
    return R_NilValue;
  // live needs postings on both dates and at least one row with a unit. Otherwise the answer is
  // empty and the block bounds go unchecked.
  const bool live = counts[s - 1] > 0 && counts[t - 1] > 0 && any;
  const int *starts = INTEGER(date_start);
  const int *ends = INTEGER(date_end);
  if (live) {
    const int dates[2] = {s - 1, t - 1};
    for (int d : dates) {
      // Each date's block is a 1-based range [start, end] inside the postings.
      if (starts[d] == NA_INTEGER || ends[d] == NA_INTEGER || starts[d] < 1 ||
          ends[d] < starts[d] || (int64_t)ends[d] > posting_count)
        return R_NilValue;
    }
  }

  vask_pair_operation_arithmetic();
  const double bound = vask_pair_operation_cap(max_matrix_entries);
  // The cap must equal the one admitted at creation exactly; any change raises rather than
  // answering NULL.
  if (bound != op->admitted_bound ||
      below_reservation(bound, op->row_count, op->date_count))
    raise_condition(0,
                    "Sparse pair operation live storage exceeds its admitted "
                    "reservation.",
                    VASK_BOUND_ERROR);

  // Counted only after validation passes.
  op->queries += 1;
  int *found_k = (int *)R_alloc((size_t)query_count + 1, sizeof(int));
  int *found_s = (int *)R_alloc((size_t)query_count + 1, sizeof(int));
  int *found_t = (int *)R_alloc((size_t)query_count + 1, sizeof(int));
  R_xlen_t found = 0;
  if (live) {
    const int *a_index = INTEGER(post_a_index);
    const int *row_values = rows_are_double ? nullptr : INTEGER(query_rows);
    const double *row_doubles = rows_are_double ? REAL(query_rows) : nullptr;
    for (R_xlen_t k = 0; k < query_count; ++k) {
      // Checks for a user interrupt every 4096 rows.
      if (k > 0 && k % 4096 == 0) R_CheckUserInterrupt();
      const int row = rows_are_double ? (int)row_doubles[k] : row_values[k];
      const int unit = units[row - 1];
      if (unit <= 0) continue;
      const int i = registered[k];
      const int qs =
          cached_position(op, a_index, starts, ends, s - 1, i, unit);
      // If the unit is absent at s, date t is not searched, so that cell may stay unknown.
      if (qs == 0) continue;
      const int qt =
          cached_position(op, a_index, starts, ends, t - 1, i, unit);
      if (qt == 0) continue;
      // obs holds 1-based indices into the query, not row values.
      found_k[found] = (int)k + 1;
      found_s[found] = qs;
      found_t[found] = qt;
      ++found;
    }
  }

  // Names are obs, pos_s and pos_t; when read is FALSE, pos_s and pos_t stay NULL.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("obs"));
  SET_STRING_ELT(names, 1, Rf_mkChar("pos_s"));
  SET_STRING_ELT(names, 2, Rf_mkChar("pos_t"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  // Stored in the protected result at once, before the next allocation.
  SEXP obs = Rf_allocVector(INTSXP, found);
  SET_VECTOR_ELT(result, 0, obs);
  for (R_xlen_t k = 0; k < found; ++k) INTEGER(obs)[k] = found_k[k];
  if (read_positions) {
    const int *observations = INTEGER(post_obs_index);
    SEXP pos_s = Rf_allocVector(INTSXP, found);
    SET_VECTOR_ELT(result, 1, pos_s);
    SEXP pos_t = Rf_allocVector(INTSXP, found);
    SET_VECTOR_ELT(result, 2, pos_t);
    for (R_xlen_t k = 0; k < found; ++k) {
      // Each q is a 1-based posting, mapped to its observation through post_obs_index.
      INTEGER(pos_s)[k] = observations[found_s[k] - 1];
      INTEGER(pos_t)[k] = observations[found_t[k] - 1];
    }
  }
  UNPROTECT(2);
  return result;
}
