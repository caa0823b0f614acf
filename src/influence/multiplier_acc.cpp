// C_vask_ia_multiplier_acc_if: adds the rows of a chunk IF matrix into the
// accumulator rows of their units, in place, counting rows per unit.
#include "influence/influence.h"

namespace {

enum class AccStatus { invalid, stopped, done };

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
  const R_xlen_t l = XLENGTH(unit_map);

  // acc and counts are written in place; the caller owns them.
  double *sums = static_cast<double *>(writable_storage_or_null(acc));
  int *unit_rows = static_cast<int *>(writable_storage_or_null(counts));
  const double *chunk = doubles_or_null(rows);
  const int *position = ints_or_null(row_map);
  const int *unit = ints_or_null(unit_map);
  if (sums == nullptr || unit_rows == nullptr || chunk == nullptr ||
      position == nullptr || unit == nullptr)
    return AccStatus::invalid;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int p = position[i];
    if (p == NA_INTEGER || p < 1 || p > l) continue;
    const int u = unit[p - 1];
    if (u == NA_INTEGER || u < 1 || u > a) continue;
    // A count that is NA or already at the integer maximum cannot take
    // one more row; stop as for a non-finite value.
    if (unit_rows[u - 1] == NA_INTEGER || unit_rows[u - 1] == INT_MAX)
      return AccStatus::stopped;
    unit_rows[u - 1] += 1;
    for (int j = 0; j < J; ++j) {
      const double value = chunk[i + static_cast<R_xlen_t>(j) * n];
      if (!std::isfinite(value)) return AccStatus::stopped;
      sums[(u - 1) + static_cast<R_xlen_t>(j) * a] += value;
    }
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
