// C_vask_dr_batch_chol_solve: column blocks of a matrix right-multiplied by
// the inverse information matrix (U'U)^-1 of a fitted model, U its upper
// Cholesky factor `H_chol`.
#include "regression/regression.h"

#include "propensity/propensity.h"

#include <cmath>

namespace {

// H_chol of fits[[d]] when it is a double p x p matrix with a finite,
// nonzero diagonal; nullptr otherwise.
const double *model_factor(SEXP fits, int d, int p) {
  if (d == NA_INTEGER || d < 1 || d > XLENGTH(fits)) return nullptr;
  SEXP factor = list_element_named(VECTOR_ELT(fits, d - 1), "H_chol");
  int rows = 0, cols = 0;
  if (factor == R_UnboundValue || !read_double_matrix_dims(factor, &rows, &cols) ||
      rows != p || cols != p)
    return nullptr;
  const double *U = doubles_or_null(factor);
  if (U == nullptr) return nullptr;
  for (int k = 0; k < p; ++k) {
    const double diagonal = U[k + (R_xlen_t)p * k];
    if (!std::isfinite(diagonal) || diagonal == 0.0) return nullptr;
  }
  return U;
}

// Z = B (U'U)^-1 in place on the n x p block Z (holding B on entry).
void solve_block(double *Z, int n, int p, const double *U) {
  // Forward: Y = B U^-1, column k = (b_k - sum_{l<k} y_l U_lk) / U_kk.
  for (int k = 0; k < p; ++k) {
    double *yk = Z + (R_xlen_t)n * k;
    for (int l = 0; l < k; ++l) {
      const double u = U[l + (R_xlen_t)p * k];
      const double *yl = Z + (R_xlen_t)n * l;
      for (int i = 0; i < n; ++i) yk[i] -= yl[i] * u;
    }
    const double d = U[k + (R_xlen_t)p * k];
    for (int i = 0; i < n; ++i) yk[i] /= d;
  }
  // Backward: Z = Y U^-T, column l = (y_l - sum_{m>l} z_m U_lm) / U_ll.
  for (int l = p - 1; l >= 0; --l) {
    double *zl = Z + (R_xlen_t)n * l;
    for (int m = l + 1; m < p; ++m) {
      const double u = U[l + (R_xlen_t)p * m];
      const double *zm = Z + (R_xlen_t)n * m;
      for (int i = 0; i < n; ++i) zl[i] -= zm[i] * u;
    }
    const double d = U[l + (R_xlen_t)p * l];
    for (int i = 0; i < n; ++i) zl[i] /= d;
  }
}

SEXP batch_solve(SEXP fits, SEXP ids, SEXP Bmat, SEXP dims, int *held) {
  if (TYPEOF(fits) != VECSXP || TYPEOF(ids) != INTSXP || TYPEOF(dims) != INTSXP ||
      XLENGTH(dims) < 2)
    return R_NilValue;
  int n = 0, b = 0;
  if (!read_double_matrix_dims(Bmat, &n, &b)) return R_NilValue;
  const int *dim = ints_or_null(dims);
  const int *id = ints_or_null(ids);
  const double *B = doubles_or_null(Bmat);
  if (dim == nullptr || id == nullptr || B == nullptr) return R_NilValue;
  const int p = dim[0], a = dim[1];
  if (p == NA_INTEGER || a == NA_INTEGER || p < 0 || a < 0) return R_NilValue;
  if (XLENGTH(ids) < a) return R_NilValue;
  if (a > 0 && (int64_t)b < (int64_t)a * p) return R_NilValue;
  SEXP out = alloc_vector_or_null(VECSXP, a);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  ++*held;
  for (int i = 0; i < a; ++i) {
    const double *U = model_factor(fits, id[i], p);
    if (U == nullptr) return R_NilValue;
    SEXP block = alloc_double_matrix_or_null(n, p);
    if (block == R_NilValue) return R_NilValue;
    SET_VECTOR_ELT(out, i, block);
    double *Z = REAL(block);
    const double *source = B + (R_xlen_t)n * ((int64_t)i * p);
    for (R_xlen_t e = 0; e < (R_xlen_t)n * p; ++e) Z[e] = source[e];
    solve_block(Z, n, p, U);
  }
  return out;
}

}  // namespace

SEXP C_vask_dr_batch_chol_solve(SEXP fits, SEXP ids, SEXP Bmat, SEXP dims) {
  const void *mark = vmaxget();
  int held = 0;
  SEXP out = batch_solve(fits, ids, Bmat, dims, &held);
  vmaxset(mark);
  UNPROTECT(held);
  return out;
}
