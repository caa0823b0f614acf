// Two checks the R layer runs around the estimators: that a design matrix is
// finite and agrees with the reference it was cut from, and that a matrix of
// multipliers holds only signs.
#include <cmath>

#include "imputation/imputation.h"

// Returns a length-one integer code: 0 when Z is finite and every mapped entry matches the
// reference, 1 at the first non-finite entry of Z, and 2 for a bad column map or a mismatch. A Z
// with a class or object bit, a malformed argument or a failed allocation gives NULL instead.
SEXP C_vask_ia_check_design_matrix(SEXP Z, SEXP ref, SEXP rows, SEXP cols) {
  int z_rows = 0, z_cols = 0, ref_rows = 0, ref_cols = 0;
  int code = 0;
  const double *z = nullptr, *r = nullptr;
  const int *row_map = nullptr, *col_map = nullptr;
  if (!read_double_matrix_dims(Z, &z_rows, &z_cols) || OBJECT(Z) ||
      Rf_getAttrib(Z, R_ClassSymbol) != R_NilValue)
    return R_NilValue;
  const R_xlen_t n = (R_xlen_t)z_rows * z_cols;
  z = n > 0 ? doubles_or_null(Z) : nullptr;
  if (n > 0 && z == nullptr) return R_NilValue;
  // Scans column-major, and the jump skips the reference comparison entirely, so a non-finite Z
  // reports 1 even if its mapping would also fail.
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isfinite(z[i])) {
      code = 1;
      goto answer;
    }
  }
  // If any one of ref, rows or cols is NULL, only the finiteness check applies and the code stays
  // 0.
  if (ref == R_NilValue || rows == R_NilValue || cols == R_NilValue) goto answer;
  if (!read_double_matrix_dims(ref, &ref_rows, &ref_cols) ||
      TYPEOF(rows) != INTSXP || TYPEOF(cols) != INTSXP ||
      XLENGTH(rows) != z_rows || XLENGTH(cols) != ref_cols)
    return R_NilValue;
  r = (R_xlen_t)ref_rows * ref_cols > 0 ? doubles_or_null(ref) : nullptr;
  row_map = z_rows > 0 ? ints_or_null(rows) : nullptr;
  col_map = ref_cols > 0 ? ints_or_null(cols) : nullptr;
  if (((R_xlen_t)ref_rows * ref_cols > 0 && r == nullptr) ||
      (z_rows > 0 && row_map == nullptr) || (ref_cols > 0 && col_map == nullptr))
    return R_NilValue;
  // Column j of ref is compared against Z column col_map[j], both 1-based maps, and the outer test
  // stops as soon as a mismatch sets the code.
  for (int j = 0; j < ref_cols && code == 0; ++j) {
    const int c = col_map[j];
    if (c == NA_INTEGER || c < 1 || c > z_cols) {
      code = 2;
      break;
    }
    for (int i = 0; i < z_rows; ++i) {
      const int k = row_map[i];
      // Rows whose map entry is NA or not positive have no reference row and are skipped. For
      // example, row_map = {2, 0} compares only the first Z row, against ref row 2. The comparison
      // is exact, so any difference in bits counts as a mismatch.
      if (k == NA_INTEGER || k <= 0) continue;
      if (k > ref_rows || z[(size_t)(c - 1) * z_rows + i] !=
                              r[(size_t)j * ref_rows + (k - 1)]) {
        code = 2;
        break;
      }
    }
  }
answer:
  SEXP out = alloc_vector_or_null(INTSXP, 1);
  if (out != R_NilValue) INTEGER(out)[0] = code;
  return out;
}

// Gives TRUE when x is a double or integer vector whose entries are all exactly 1 or -1. An empty
// numeric vector counts as TRUE, and any other type counts as FALSE.
SEXP C_vask_ia_check_sign_matrix(SEXP x) {
  bool signs = TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP;
  const R_xlen_t n = signs ? XLENGTH(x) : 0;
  if (signs && n > 0) {
    if (TYPEOF(x) == REALSXP) {
      const double *v = doubles_or_null(x);
      signs = v != nullptr;
      for (R_xlen_t i = 0; signs && i < n; ++i) signs = v[i] == 1.0 || v[i] == -1.0;
    } else {
      const int *v = ints_or_null(x);
      signs = v != nullptr;
      for (R_xlen_t i = 0; signs && i < n; ++i) signs = v[i] == 1 || v[i] == -1;
    }
  }
  SEXP out = alloc_vector_or_null(LGLSXP, 1);
  if (out != R_NilValue) LOGICAL(out)[0] = signs ? TRUE : FALSE;
  return out;
}
