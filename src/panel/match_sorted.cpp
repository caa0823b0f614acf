// C_vask_match_sorted_double: positions of values in an ascending stretch
// table[from..to] of a table, by binary search; NA where absent.
#include "panel/panel.h"

#include <climits>
#include <cmath>

namespace {

// Only bare integer or double vectors are accepted; anything with the object bit set, such as a
// factor, is refused.
bool numeric_vector(SEXP x) {
  return !OBJECT(x) && (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP);
}

// A stretch bound: an integer or a double of length 1 that is finite (an
// integer NA is not).
bool read_bound(SEXP x, double *value) {
  // An integer NA is refused; a double must be finite, and whether it is integral is checked
  // later.
  if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1) {
    if (INTEGER(x)[0] == NA_INTEGER) return false;
    *value = INTEGER(x)[0];
    return true;
  }
  if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1) {
    *value = REAL(x)[0];
    return std::isfinite(*value);
  }
  return false;
}

// 1-based position of `key` in table[lo..hi] (1-based, inclusive), or NA.
template <typename Key, typename Table>
int search(const Table *table, int64_t lo, int64_t hi, Key key) {
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    // mid is 1-based; the entry is converted to Key, so an integer table searched with a double
    // key compares as double.
    const Key entry = static_cast<Key>(table[mid - 1]);
    // This cast cannot overflow, because the table length was checked against INT_MAX.
    if (entry == key) return static_cast<int>(mid);
    if (entry < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return NA_INTEGER;
}

SEXP match_sorted(SEXP values, SEXP table, SEXP from, SEXP to, int *held) {
  if (!numeric_vector(values) || !numeric_vector(table)) return R_NilValue;
  // Positions are returned as R integers, so the table must be indexable by int.
  if (XLENGTH(table) > INT_MAX) return R_NilValue;
  double first = 0, last = 0;
  if (!read_bound(from, &first) || !read_bound(to, &last)) return R_NilValue;

  const R_xlen_t n = XLENGTH(values);
  SEXP result = alloc_vector_or_null(INTSXP, n);
  if (result == R_NilValue) return R_NilValue;
  PROTECT(result);
  ++*held;
  int *position = INTEGER(result);
  // Empty values, and then an empty stretch (first > last, all NA), are answered before the bounds
  // are range-checked, so those bounds may lie outside the table.
  if (n == 0) return result;
  if (first > last) {
    for (R_xlen_t i = 0; i < n; ++i) position[i] = NA_INTEGER;
    return result;
  }

  const double table_length = static_cast<double>(XLENGTH(table));
  // Bounds must be integral and lie within 1..length. Example: a 5-entry table with from 2 and to
  // 5 searches positions 2 to 5.
  if (first < 1 || last > table_length || first != std::floor(first) ||
      last != std::floor(last))
    return R_NilValue;
  const int64_t lo = static_cast<int64_t>(first);
  const int64_t hi = static_cast<int64_t>(last);
  const bool integer_table = TYPEOF(table) == INTSXP;
  const bool integer_values = TYPEOF(values) == INTSXP;
  const int *table_ints = integer_table ? ints_or_null(table) : nullptr;
  const double *table_doubles = integer_table ? nullptr : doubles_or_null(table);
  const int *value_ints = integer_values ? ints_or_null(values) : nullptr;
  const double *value_doubles = integer_values ? nullptr : doubles_or_null(values);
  if ((integer_table ? table_ints == nullptr : table_doubles == nullptr) ||
      (integer_values ? value_ints == nullptr : value_doubles == nullptr))
    return R_NilValue;

  // Every entry of the stretch is scanned, and one NA or NaN refuses the whole call; whether the
  // stretch ascends is not checked.
  for (int64_t k = lo; k <= hi; ++k) {
    if (integer_table ? table_ints[k - 1] == NA_INTEGER
                      : std::isnan(table_doubles[k - 1]))
      return R_NilValue;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (integer_values) {
      const int v = value_ints[i];
      // An NA value refuses the call rather than producing an NA position.
      if (v == NA_INTEGER) return R_NilValue;
      position[i] = integer_table ? search<int>(table_ints, lo, hi, v)
                                  : search<double>(table_doubles, lo, hi,
                                                   static_cast<double>(v));
    } else {
      const double v = value_doubles[i];
      if (std::isnan(v)) return R_NilValue;
      // An integer table is searched as doubles, so a value such as 3.5 never matches and yields
      // NA.
      position[i] = integer_table ? search<double>(table_ints, lo, hi, v)
                                  : search<double>(table_doubles, lo, hi, v);
    }
  }
  return result;
}

}  // namespace

extern "C" SEXP C_vask_match_sorted_double(SEXP values, SEXP table, SEXP from,
                                           SEXP to) {
  // vmaxset releases transient R_alloc memory, and UNPROTECT(held) balances the single result
  // protection when it was taken.
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = match_sorted(values, table, from, to, &held);
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
