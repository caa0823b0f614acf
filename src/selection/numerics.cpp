// Numerical pieces of the selection fits and influence chunks: compensated
// Householder least squares, the validated Cholesky factor, the scaled
// information solve and the selection clipping block.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <cmath>

#include "propensity/propensity.h"
#include "selection/selection.h"

namespace {

// Error-free transformation of a + b (TwoSum).
inline void two_sum(double a, double b, double *s, double *e) {
  const double sum = a + b;
  const double bb = sum - a;
  *e = (a - (sum - bb)) + (b - bb);
  *s = sum;
}

}  // namespace

// One step of a compensated dot product. *sum keeps the rounded running total, and *correction
// collects the rounding errors of both the product and the addition. The caller starts both at
// zero, or starts sum at a base value, and reads the result as sum + correction.
void dot2_accumulate(double *sum, double *correction, double a, double b) {
  const double product = a * b;
  // fma recovers the exact rounding error of the product.
  const double product_error = std::fma(a, b, -product);
  double s = 0.0, sum_error = 0.0;
  two_sum(*sum, product, &s, &sum_error);
  *sum = s;
  *correction += product_error + sum_error;
}

// Householder QR of the column-major n x p matrix A, done in place, with b transformed alongside
// it when given. The upper triangle is copied to the p x p R_out, and x_out solves R x = (Q^T b)
// on the first p entries. Each reflector is stored below the diagonal of its column. It fails when
// p < 1, when n < p, when a column norm is zero or not finite, or when the smallest |diagonal| is
// not above 1e-6 times the largest.
bool householder_lsq(double *A, double *b, double *R_out, double *x_out, int n,
                     int p) {
  if (p < 1 || n < p) return false;
  const size_t rows = (size_t)n;
  for (int i = 0; i < p; ++i) {
    double *column = A + rows * i;
    const double d = column[i];
    double f = 0.0;
    // f, the largest magnitude below the diagonal, scales the entries before they are squared, so
    // the subdiagonal norm neither overflows nor underflows. After this block, f holds that norm.
    for (int k = i + 1; k < n; ++k) f = std::fmax(f, std::fabs(column[k]));
    if (f > 0.0) {
      const double inverse = 1.0 / f;
      double sum = 0.0, correction = 0.0;
      for (int k = i + 1; k < n; ++k) {
        const double scaled = column[k] * inverse;
        dot2_accumulate(&sum, &correction, scaled, scaled);
      }
      f = f * std::sqrt(sum + correction);
    }
    double g = std::hypot(d, f);
    if (!std::isfinite(g) || !(g > 0.0)) return false;
    // A column that is already zero below the diagonal needs no reflection; its diagonal entry
    // stays d.
    if (!(f > 0.0)) continue;
    // g takes the sign opposite to d, so d - g adds two magnitudes and does not cancel.
    g = d >= 0.0 ? -g : g;
    // With v = (1, column[k] / (d - g)), the reflector is I - tau v v^T, which maps the column to
    // (g, 0, ..., 0).
    const double tau = (g - d) / g;
    const double scale = 1.0 / (d - g);
    for (int k = i + 1; k < n; ++k) column[k] = column[k] * scale;
    column[i] = g;
    for (int j = i + 1; j <= p; ++j) {
      // The step j == p applies the reflector to b, which may be null.
      double *target = j < p ? A + rows * j : b;
      if (target == nullptr) continue;
      double sum = target[i], correction = 0.0;
      for (int k = i + 1; k < n; ++k)
        dot2_accumulate(&sum, &correction, target[k], column[k]);
      const double t = (sum + correction) * tau;
      target[i] = target[i] - t;
      for (int k = i + 1; k < n; ++k) target[k] = std::fma(column[k], -t, target[k]);
    }
  }
  const size_t order = (size_t)p;
  double largest = 0.0, smallest = INFINITY;
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < p; ++i) {
      const double v = i <= j ? A[rows * j + i] : 0.0;
      if (!std::isfinite(v)) return false;
      R_out[order * j + i] = v;
    }
    const double diagonal = std::fabs(R_out[order * j + j]);
    largest = std::fmax(largest, diagonal);
    smallest = std::fmin(smallest, diagonal);
  }
  // Conditioning check on the R diagonal. For example, with largest 1, any diagonal of magnitude
  // 1e-6 or less fails.
  if (!(largest > 0.0) || !(smallest > 1e-6 * largest)) return false;
  if (b == nullptr || x_out == nullptr) return true;
  // Back substitution from the last row upward, with compensated sums.
  for (int k = p - 1; k >= 0; --k) {
    double sum = b[k], correction = 0.0;
    for (int j = k + 1; j < p; ++j)
      dot2_accumulate(&sum, &correction, -R_out[order * j + k], x_out[j]);
    x_out[k] = (sum + correction) / R_out[order * k + k];
    if (!std::isfinite(x_out[k])) return false;
  }
  return true;
}

// Checks that every entry of H is finite and that at least one diagonal entry is positive. It then
// succeeds only when cholesky_upper returns 1.
bool cholesky_factor(const double *H, double *U_out, int p) {
  if (p < 1) return false;
  const size_t order = (size_t)p;
  double largest = -INFINITY;
  for (size_t k = 0; k < order * order; ++k) {
    if (!std::isfinite(H[k])) return false;
  }
  for (int j = 0; j < p; ++j) largest = std::fmax(largest, H[order * j + j]);
  if (!(largest > 0.0)) return false;
  return cholesky_upper(H, U_out, p) == 1;
}

// Sets out to scale times (R^T R)^-1 applied to each of rows right-hand sides. Both rhs and out
// are rows x p and column-major, so row i is one vector. pivot maps factor position j to the
// original column pivot[j] - 1, and a null pivot means no permutation. An empty problem returns
// true without writing out. A non-finite entry in R or rhs, or a zero diagonal, fails.
bool scaled_information_solve(const double *R, const int *pivot,
                              const double *rhs, double *out, int rows, int p,
                              double scale) {
  if (p == 0 || rows == 0) return true;
  if (p < 0 || rows < 0 || !std::isfinite(scale)) return false;
  const size_t order = (size_t)p, n = (size_t)rows;
  for (int j = 0; j < p; ++j) {
    if (pivot != nullptr && (pivot[j] == NA_INTEGER || pivot[j] < 1 || pivot[j] > p))
      return false;
    for (int i = 0; i <= j; ++i) {
      if (!std::isfinite(R[order * j + i])) return false;
    }
    if (R[order * j + j] == 0.0) return false;
  }
  // Right-hand sides as a p x rows matrix in the factor's (pivoted) order.
  double *V = sel_doubles(order * n);
  if (V == nullptr) return false;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < p; ++j) {
      const int source = pivot == nullptr ? j : pivot[j] - 1;
      const double v = rhs[n * source + i];
      if (!std::isfinite(v)) return false;
      V[order * i + j] = v;
    }
  }
  const double one = 1.0;
  // Two triangular solves, first R^T z = v and then R x = z, together apply (R^T R)^-1.
  F77_CALL(dtrsm)("L", "U", "T", "N", &p, &rows, &one, R, &p, V, &p FCONE FCONE
                  FCONE FCONE);
  F77_CALL(dtrsm)("L", "U", "N", "N", &p, &rows, &one, R, &p, V, &p FCONE FCONE
                  FCONE FCONE);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < p; ++j) {
      const int target = pivot == nullptr ? j : pivot[j] - 1;
      const double v = scale * V[order * i + j];
      if (!std::isfinite(v)) return false;
      out[n * target + i] = v;
    }
  }
  return true;
}

// Builds a named list of clipping diagnostics over n rows. The full form adds the p range, the p
// value after the cap, the count of capped p (at or above kLogitProbCap, or NaN), and how many
// capped rows have D == 0. The q part records the q range, max(q_min, kRateFloor), how many q are
// at or below the floor, and the largest w. n < 1 returns NULL. The name arrays end with "" for
// Rf_mkNamed, and values holds 13 entries, the full count.
SEXP selection_clipping_block(const double *p, const double *q, const double *D,
                              const double *w, R_xlen_t n, bool full) {
  static const char *full_names[] = {
      "eps", "p_min", "p_max", "p_clip_max", "p_n", "p_capped", "p_capped_ctrl",
      "q_min", "q_max", "q_floor_min", "q_n", "q_floored", "w_max", ""};
  static const char *short_names[] = {"eps",   "q_min",     "q_max", "q_floor_min",
                                      "q_n",   "q_floored", "w_max", ""};
  if (n < 1) return R_NilValue;
  double values[13];
  int k = 0;
  values[k++] = kRateFloor;
  if (full) {
    double lo = p[0], hi = p[0], capped = 0.0, capped_ctrl = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
      lo = std::fmin(lo, p[i]);
      hi = std::fmax(hi, p[i]);
      if (p[i] >= kLogitProbCap || std::isnan(p[i])) {
        capped += 1.0;
        if (D[i] == 0.0) capped_ctrl += 1.0;
      }
    }
    values[k++] = lo;
    values[k++] = hi;
    values[k++] = std::fmin(hi, kLogitProbCap);
    values[k++] = (double)n;
    values[k++] = capped;
    values[k++] = capped_ctrl;
  }
  double q_lo = q[0], q_hi = q[0], floored = 0.0, w_max = w[0];
  for (R_xlen_t i = 0; i < n; ++i) {
    q_lo = std::fmin(q_lo, q[i]);
    q_hi = std::fmax(q_hi, q[i]);
    if (q[i] <= kRateFloor) floored += 1.0;
    w_max = std::fmax(w_max, w[i]);
  }
  values[k++] = q_lo;
  values[k++] = q_hi;
  values[k++] = std::fmax(q_lo, kRateFloor);
  values[k++] = (double)n;
  values[k++] = floored;
  values[k++] = w_max;
  SEXP block = PROTECT(Rf_mkNamed(VECSXP, full ? full_names : short_names));
  for (int i = 0; i < k; ++i) SET_VECTOR_ELT(block, i, Rf_ScalarReal(values[i]));
  UNPROTECT(1);
  return block;
}

// Picks the unit-level design: the recipe's x design when a recipe is present (it must have one),
// or else the numeric Z_a matrix of the record.
bool read_unit_design(SEXP record, const SelRecipe &recipe, SelDesignView *view) {
  if (TYPEOF(record) != VECSXP) return false;
  if (recipe.present) {
    if (!recipe.x.present) return false;
    *view = {recipe.x.M, recipe.x.rows, recipe.x.cols};
    return true;
  }
  int rows = 0, cols = 0;
  SEXP Z_a = list_element(record, "Z_a");
  if (!read_double_matrix_dims(Z_a, &rows, &cols)) return false;
  *view = {doubles_or_null(Z_a), rows, cols};
  return view->M != nullptr;
}

// Without a recipe, a row's unit index a_index selects the Z_a row. row must lie in 1..g, because
// a_index is read here without a range check.
R_xlen_t unit_design_row(const SelDesignView &view, const SelPanel &panel,
                         const SelRecipe &recipe, int reference, int row,
                         R_xlen_t *hint) {
  if (recipe.present) return design_row(recipe, recipe.x, reference, row, hint);
  const int a = panel.a_index[row - 1];
  return (a != NA_INTEGER && a >= 1 && a <= view.rows) ? a - 1 : -1;
}

// Forms the information matrix H = X^T diag(W) X / N for the column-major n x p matrix X, then
// factors it. Any entry that is not finite after dividing by N fails before the factor is
// attempted.
bool information_factor(const double *X, const double *W, int n, int p,
                        double N, double *U) {
  const size_t rows = (size_t)n;
  double *WX = sel_doubles(rows * p), *H = sel_doubles((size_t)p * p);
  if (WX == nullptr || H == nullptr) return false;
  for (int j = 0; j < p; ++j) {
    for (size_t i = 0; i < rows; ++i) WX[rows * j + i] = W[i] * X[rows * j + i];
  }
  const double one = 1.0, zero = 0.0;
  F77_CALL(dgemm)("T", "N", &p, &p, &n, &one, X, &n, WX, &n, &zero, H, &p FCONE
                  FCONE);
  for (size_t k = 0; k < (size_t)p * p; ++k) {
    H[k] = H[k] / N;
    if (!std::isfinite(H[k])) return false;
  }
  return cholesky_factor(H, U, p);
}
