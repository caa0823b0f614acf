// C_vask_center_gram: Gram matrices of centred columns, whole or a
// row-by-column selection, divided by a scale.
#define USE_FC_LEN_T
#include "regression/regression.h"

#include <R_ext/BLAS.h>

#include <cmath>

namespace {

// Selected columns (one-based, every index in 1..p) of X, centred, into a
// fresh n x count scratch; nullptr when an index is out of range or scratch
// is missing.
double *centred_columns(const double *X, int n, int p, const double *centre,
                        const int *index, R_xlen_t count, int *held) {
  // Every index is checked before any scratch is allocated, so a bad index returns nullptr without
  // adding anything to held.
  for (R_xlen_t j = 0; j < count; ++j)
    if (index[j] == NA_INTEGER || index[j] < 1 || index[j] > p) return nullptr;
  double *out = protected_doubles_or_null((R_xlen_t)n * count, held);
  if (out == nullptr) return nullptr;
  for (R_xlen_t j = 0; j < count; ++j) {
    // Column index[j] - 1 of the column-major X starts at offset n * (index[j] - 1), computed in
    // R_xlen_t so that n * p cannot overflow int; for example, n = 5 and index 3 give offset 10.
    const double *column = X + (R_xlen_t)n * (index[j] - 1);
    const double c = centre[index[j] - 1];
    double *target = out + (R_xlen_t)n * j;
    // Each output column is the source column minus its own centre entry, so the cross-product of
    // two output columns is the centred cross-product of the chosen columns.
    for (int i = 0; i < n; ++i) target[i] = column[i] - c;
  }
  return out;
}

SEXP center_gram(SEXP X, SEXP centre, SEXP rows, SEXP columns, SEXP full,
                 SEXP scale, int *held) {
  int n = 0, p = 0;
  // Classed objects and empty dimensions are refused; n and p must be at least 1 because they
  // become BLAS dimensions and leading dimensions.
  if (OBJECT(X) || !read_double_matrix_dims(X, &n, &p) || n < 1 || p < 1)
    return R_NilValue;
  if (TYPEOF(centre) != REALSXP || XLENGTH(centre) != p) return R_NilValue;
  double flag = 0.0, divisor = 0.0;
  // Any nonzero value of full selects the whole p x p Gram matrix, and rows and columns are then
  // never read.
  if (!read_real_scalar(full, &flag)) return R_NilValue;
  // The negated comparison also refuses a NaN divisor, so the scale must be finite and strictly
  // positive.
  if (!read_real_scalar(scale, &divisor) || !std::isfinite(divisor) ||
      !(divisor > 0.0))
    return R_NilValue;
  const double *x = doubles_or_null(X);
  const double *c = doubles_or_null(centre);
  if (x == nullptr || c == nullptr) return R_NilValue;
  const double unit = 1.0, zero = 0.0;
  if (flag != 0.0) {
    int *all = protected_ints_or_null(p, held);
    if (all == nullptr) return R_NilValue;
    // The identity list 1..p lets the full path reuse centred_columns, and its range check always
    // passes.
    for (int j = 0; j < p; ++j) all[j] = j + 1;
    double *centred = centred_columns(x, n, p, c, all, p, held);
    if (centred == nullptr) return R_NilValue;
    SEXP out = alloc_double_matrix_or_null(p, p);
    if (out == R_NilValue) return R_NilValue;
    PROTECT(out);
    ++*held;
    double *g = REAL(out);
    int order = p, depth = n;
    // dsyrk forms centred' centred, a p x p matrix, and writes only its upper triangle into g
    // ("U"); the loop below fills the lower triangle.
    F77_CALL(dsyrk)("U", "T", &order, &depth, &unit, centred, &depth, &zero, g,
                    &order FCONE FCONE);
    // Each upper entry (i, j) with i <= j is divided once and mirrored to (j, i); for p = 2, g[2]
    // is copied to g[1], and on the diagonal both writes hit the same cell.
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i <= j; ++i) {
        const double v = g[i + (R_xlen_t)p * j] / divisor;
        g[i + (R_xlen_t)p * j] = v;
        g[j + (R_xlen_t)p * i] = v;
      }
    }
    return out;
  }
  if (TYPEOF(rows) != INTSXP || TYPEOF(columns) != INTSXP) return R_NilValue;
  const R_xlen_t nr = XLENGTH(rows), nc = XLENGTH(columns);
  // Both lengths must fit in int because they become the dgemm dimensions and the int arguments of
  // the matrix allocation.
  if (nr < 1 || nc < 1 || nr > 2147483647 || nc > 2147483647) return R_NilValue;
  const int *ri = ints_or_null(rows);
  const int *ci = ints_or_null(columns);
  if (ri == nullptr || ci == nullptr) return R_NilValue;
  double *left = centred_columns(x, n, p, c, ri, nr, held);
  if (left == nullptr) return R_NilValue;
  double *right = centred_columns(x, n, p, c, ci, nc, held);
  if (right == nullptr) return R_NilValue;
  SEXP out = alloc_double_matrix_or_null((int)nr, (int)nc);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  ++*held;
  double *g = REAL(out);
  int a = (int)nr, b = (int)nc, depth = n;
  // left' right is nr x nc, and entry (r, c) is the centred cross-product of X columns rows[r] and
  // columns[c]; rows = 2 and columns = (1, 3) give a 1 x 2 result.
  F77_CALL(dgemm)("T", "N", &a, &b, &depth, &unit, left, &depth, right, &depth,
                  &zero, g, &a FCONE FCONE);
  for (R_xlen_t e = 0; e < nr * nc; ++e) g[e] = g[e] / divisor;
  return out;
}

}  // namespace

SEXP C_vask_center_gram(SEXP X, SEXP centre, SEXP rows, SEXP columns,
                        SEXP full, SEXP scale) {
  // The R_alloc mark is restored and every protection counted in held is released on each path,
  // whether center_gram returned a matrix or R_NilValue.
  const void *mark = vmaxget();
  int held = 0;
  SEXP out = center_gram(X, centre, rows, columns, full, scale, &held);
  vmaxset(mark);
  UNPROTECT(held);
  return out;
}
