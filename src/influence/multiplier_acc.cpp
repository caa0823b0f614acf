// C_vask_ia_multiplier_acc_if: adds the rows of a chunk IF matrix into the
// accumulator rows of their units, in place, counting rows per unit.
//
// The call either applies every mapped row or changes nothing: the values
// are checked before the first write, and the counts, the only other way to
// stop, are raised first and lowered back exactly when one cannot take
// another row.
#include "influence/influence.h"

namespace {

enum class AccStatus { invalid, stopped, done };

struct RowMapping {
  const int *position;  // row_map
  const int *unit;      // unit_map
  R_xlen_t positions;   // l
  int units;            // a
};

// 1-based unit of chunk row i, or 0 when the row is skipped.
inline int mapped_unit(const RowMapping &map, R_xlen_t i) {
  const int p = map.position[i];
  if (p == NA_INTEGER || p < 1 || p > map.positions) return 0;
  const int u = map.unit[p - 1];
  if (u == NA_INTEGER || u < 1 || u > map.units) return 0;
  return u;
}

// Raises the count of the unit of every mapped row among rows 0..n-1. When
// a count is NA or already at the integer maximum, the counts raised so far
// are lowered back and false is returned.
bool raise_counts(const RowMapping &map, R_xlen_t n, int *unit_rows) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int u = mapped_unit(map, i);
    if (u == 0) continue;
    if (unit_rows[u - 1] == NA_INTEGER || unit_rows[u - 1] == INT_MAX) {
      for (R_xlen_t k = 0; k < i; ++k) {
        const int v = mapped_unit(map, k);
        if (v != 0) unit_rows[v - 1] -= 1;
      }
      return false;
    }
    unit_rows[u - 1] += 1;
  }
  return true;
}

AccStatus accumulate_rows(SEXP acc, SEXP counts, SEXP rows, SEXP row_map,
                          SEXP unit_map) {
  int a = 0, J = 0, n = 0, row_cols = 0;
  if (!read_double_matrix_dims(acc, &a, &J)) return AccStatus::invalid;
  if (!read_double_matrix_dims(rows, &n, &row_cols) || row_cols != J)
    return AccStatus::invalid;
  if (TYPEOF(counts) != INTSXP || XLENGTH(counts) != a)
    return AccStatus::invalid;
  if (TYPEOF(row_map) != INTSXP || XLENGTH(row_map) != n)
    return AccStatus::invalid;
  if (TYPEOF(unit_map) != INTSXP) return AccStatus::invalid;

  const double *chunk = doubles_or_null(rows);
  RowMapping map;
  map.position = ints_or_null(row_map);
  map.unit = ints_or_null(unit_map);
  map.positions = XLENGTH(unit_map);
  map.units = a;
  if (chunk == nullptr || map.position == nullptr || map.unit == nullptr)
    return AccStatus::invalid;
  // acc and counts are written in place: each must be the caller's own,
  // and no argument the walk reads may share storage with either.
  const SEXP beside_acc[] = {counts, rows, row_map, unit_map};
  const SEXP beside_counts[] = {acc, rows, row_map, unit_map};
  if (!writable_beside(acc, beside_acc, 4) ||
      !writable_beside(counts, beside_counts, 4))
    return AccStatus::invalid;
  double *sums = static_cast<double *>(writable_storage_or_null(acc));
  int *unit_rows = static_cast<int *>(writable_storage_or_null(counts));
  if (sums == nullptr || unit_rows == nullptr) return AccStatus::invalid;

  for (R_xlen_t i = 0; i < n; ++i) {
    if (mapped_unit(map, i) == 0) continue;
    for (int j = 0; j < J; ++j)
      if (!std::isfinite(chunk[i + static_cast<R_xlen_t>(j) * n]))
        return AccStatus::stopped;
  }
  if (!raise_counts(map, n, unit_rows)) return AccStatus::stopped;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int u = mapped_unit(map, i);
    if (u == 0) continue;
    for (int j = 0; j < J; ++j)
      sums[(u - 1) + static_cast<R_xlen_t>(j) * a] +=
          chunk[i + static_cast<R_xlen_t>(j) * n];
  }
  return AccStatus::done;
}

}  // namespace

extern "C" SEXP C_vask_ia_multiplier_acc_if(SEXP acc, SEXP counts, SEXP rows,
                                            SEXP row_map, SEXP unit_map) {
  const void *mark = vmaxget();
  const AccStatus status =
      accumulate_rows(acc, counts, rows, row_map, unit_map);
  SEXP result = R_NilValue;
  if (status != AccStatus::invalid)
    result = Rf_ScalarLogical(status == AccStatus::done ? TRUE : FALSE);
  vmaxset(mark);
  return result;
}
