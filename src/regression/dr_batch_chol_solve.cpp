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

// Rows solved together: their columns stay in a small tile, and the rows'
// independent division chains overlap.
constexpr int kTileRows = 128;

// The tile loops are elementwise (no reassociation, no contraction), so SIMD
// lanes give the scalar results bit for bit; GCC vectorises them only on
// request at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#define VASK_ELEMENTWISE_LOOPS __attribute__((optimize("tree-vectorize")))
#else
#define VASK_ELEMENTWISE_LOOPS
#endif

// Z = B (U'U)^-1, B n x p with leading dimension n, through `tile` scratch
// of p x kTileRows doubles. Each entry sees the operations of the column
// passes, in their order:
//   forward  y_k = (b_k - sum_{l<k} y_l U_lk) / U_kk   (Y = B U^-1)
//   backward z_l = (y_l - sum_{m>l} z_m U_lm) / U_ll   (Z = Y U^-T)
VASK_ELEMENTWISE_LOOPS
void solve_block(const double *B, double *Z, R_xlen_t n, int p, const double *U,
                 double *tile) {
  for (R_xlen_t first = 0; first < n; first += kTileRows) {
    const int len = (int)(n - first < kTileRows ? n - first : kTileRows);
    for (int k = 0; k < p; ++k) {
      double *t = tile + (R_xlen_t)kTileRows * k;
      const double *b = B + first + n * k;
      for (int i = 0; i < len; ++i) t[i] = b[i];
    }
    for (int k = 0; k < p; ++k) {
      double *__restrict yk = tile + (R_xlen_t)kTileRows * k;
      for (int l = 0; l < k; ++l) {
        const double u = U[l + (R_xlen_t)p * k];
        const double *__restrict yl = tile + (R_xlen_t)kTileRows * l;
        for (int i = 0; i < len; ++i) yk[i] -= yl[i] * u;
      }
      const double d = U[k + (R_xlen_t)p * k];
      for (int i = 0; i < len; ++i) yk[i] /= d;
    }
    for (int l = p - 1; l >= 0; --l) {
      double *__restrict zl = tile + (R_xlen_t)kTileRows * l;
      for (int m = l + 1; m < p; ++m) {
        const double u = U[l + (R_xlen_t)p * m];
        const double *__restrict zm = tile + (R_xlen_t)kTileRows * m;
        for (int i = 0; i < len; ++i) zl[i] -= zm[i] * u;
      }
      const double d = U[l + (R_xlen_t)p * l];
      for (int i = 0; i < len; ++i) zl[i] /= d;
    }
    for (int k = 0; k < p; ++k) {
      const double *t = tile + (R_xlen_t)kTileRows * k;
      double *z = Z + first + n * k;
      for (int i = 0; i < len; ++i) z[i] = t[i];
    }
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
  double *tile = protected_doubles_or_null((R_xlen_t)kTileRows * (p > 0 ? p : 1), held);
  if (tile == nullptr) return R_NilValue;
  for (int i = 0; i < a; ++i) {
    const double *U = model_factor(fits, id[i], p);
    if (U == nullptr) return R_NilValue;
    SEXP block = alloc_double_matrix_or_null(n, p);
    if (block == R_NilValue) return R_NilValue;
    SET_VECTOR_ELT(out, i, block);
    solve_block(B + (R_xlen_t)n * ((int64_t)i * p), REAL(block), n, p, U, tile);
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
