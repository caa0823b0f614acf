// C_vask_clip_logit: linear predictors to odds and probabilities, with the
// odds of near-certain rows capped.
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/BLAS.h>

#include <climits>
#include <cmath>

namespace {

// The linear predictors: x itself when beta is NULL, else x %*% beta.
// Returns R_NilValue when the arguments are unusable; otherwise an
// unprotected vector (the caller protects it).
SEXP linear_predictors(SEXP x, SEXP beta, SEXP *row_names) {
  *row_names = R_NilValue;
  // Non-double input and classed double objects are both refused.
  if (TYPEOF(x) != REALSXP || OBJECT(x)) return R_NilValue;
  if (beta == R_NilValue) {
    // With no beta, x is used directly as the predictors only when it carries no attributes at all
    // and its length fits in an int.
    if (ATTRIB(x) != R_NilValue || XLENGTH(x) > INT_MAX) return R_NilValue;
    const double *eta = REAL(x);
    const R_xlen_t n = XLENGTH(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!std::isfinite(eta[i])) return R_NilValue;
    }
    return x;
  }
  if (TYPEOF(beta) != REALSXP || OBJECT(beta)) return R_NilValue;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return R_NilValue;
  int rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  // A design needs at least two rows and exactly one coefficient per column.
  if (rows < 2 || cols < 0 || XLENGTH(beta) != cols) return R_NilValue;
  // The product is widened so a large rows × cols cannot overflow int before it is compared with
  // the stored length.
  if ((R_xlen_t)rows * (R_xlen_t)cols != XLENGTH(x)) return R_NilValue;
  const double *coef = REAL(beta);
  for (int j = 0; j < cols; ++j) {
    if (!std::isfinite(coef[j])) return R_NilValue;
  }
  const double *design = REAL(x);
  const R_xlen_t entries = XLENGTH(x);
  for (R_xlen_t k = 0; k < entries; ++k) {
    if (!std::isfinite(design[k])) return R_NilValue;
  }
  SEXP eta = Rf_allocVector(REALSXP, rows);
  double *values = REAL(eta);
  // With no columns every predictor is zero, so dgemm is never called with a zero inner dimension.
  if (cols == 0) {
    for (int i = 0; i < rows; ++i) values[i] = 0.0;
  } else {
    const int one = 1;
    const double unit = 1.0, zero = 0.0;
    // Computes the rows × 1 product X beta, column-major with leading dimension rows.
    F77_CALL(dgemm)("N", "N", &rows, &one, &cols, &unit, design, &rows, coef,
                    &cols, &zero, values, &rows FCONE FCONE);
  }
  // Finite inputs can still sum to an infinite predictor, so the product is checked again.
  for (int i = 0; i < rows; ++i) {
    if (!std::isfinite(values[i])) return R_NilValue;
  }
  *row_names = matrix_row_names(x, rows);
  return eta;
}

}  // namespace

SEXP C_vask_clip_logit(SEXP x, SEXP beta) {
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = R_NilValue;
  SEXP row_names = R_NilValue;
  SEXP eta = linear_predictors(x, beta, &row_names);
  if (eta == R_NilValue) goto done;
  {
    PROTECT(eta);
    ++held;
    const R_xlen_t n = XLENGTH(eta);
    static const char *names[] = {"eta", "odds", "prob", "active", ""};
    result = PROTECT(Rf_mkNamed(VECSXP, names));
    ++held;
    SET_VECTOR_ELT(result, 0, eta);
    SEXP odds = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, 1, odds);
    SEXP prob = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, 2, prob);
    SEXP active = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, 3, active);
    const double *linear = REAL(eta);
    double *odds_out = REAL(odds), *prob_out = REAL(prob);
    double *active_out = REAL(active);
    for (R_xlen_t i = 0; i < n; ++i) {
      double probability;
      // Above kLargeEta, exp(eta) may overflow and e / (1 + e) would become inf / inf, so the form
      // with exp(-eta) is used there.
      if (linear[i] > kLargeEta) {
        probability = 1.0 / (1.0 + std::exp(-linear[i]));
      } else {
        const double e = std::exp(linear[i]);
        probability = e / (1.0 + e);
      }
      prob_out[i] = probability;
      // Rows at or above kLogitProbCap are marked inactive and given the fixed kCappedOdds instead
      // of exp(eta).
      if (probability < kLogitProbCap) {
        active_out[i] = 1.0;
        odds_out[i] = std::exp(linear[i]);
      } else {
        active_out[i] = 0.0;
        odds_out[i] = kCappedOdds;
      }
    }
    // Names are only found on the matrix path, where eta is freshly allocated, so the caller's x
    // never gains attributes.
    if (row_names != R_NilValue) {
      Rf_setAttrib(eta, R_NamesSymbol, row_names);
      Rf_setAttrib(odds, R_NamesSymbol, row_names);
      Rf_setAttrib(prob, R_NamesSymbol, row_names);
    }
  }
done:
  // Restores the transient pool and drops the protections; result is R NULL when the inputs were
  // rejected.
  vmaxset(mark);
  UNPROTECT(held);
  return result;
}
