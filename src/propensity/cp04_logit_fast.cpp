// C_vask_cp04_logit_fast: the weighted logit fit of the cp04 treatment
// models (zero weights allowed) with the upper Cholesky factor of its
// normalised information matrix.
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/BLAS.h>

#include <cmath>

namespace {

// Result of a successful fit: beta and H_chol point into the R_alloc pool and stay valid only
// until the caller's vmaxset, so they must be copied out before it.
struct FastLogit {
  double *beta;
  double *H_chol;
  int iter;
};

bool fit_fast_logit(SEXP X, SEXP y_arg, SEXP w_arg, SEXP tol_arg,
                    SEXP maxit_arg, SEXP N_arg, int *p_out, FastLogit *out) {
  LogitDesign layout;
  if (!read_logit_design(X, &layout)) return false;
  const int n = layout.n, p = layout.p;
  // The response may be double or integer, but it must match the design's rows.
  if ((TYPEOF(y_arg) != REALSXP && TYPEOF(y_arg) != INTSXP) || OBJECT(y_arg) ||
      XLENGTH(y_arg) != n) {
    return false;
  }
  if (TYPEOF(w_arg) != REALSXP || OBJECT(w_arg) || XLENGTH(w_arg) != n) {
    return false;
  }
  double tol = 0.0, N = 0.0;
  int maxit = 0;
  // tol must be finite and strictly positive, maxit at least one, and N finite and positive
  // because it divides the information matrix.
  if (!read_real_scalar(tol_arg, &tol) || !std::isfinite(tol) || !(tol > 0.0)) {
    return false;
  }
  if (!read_int_scalar(maxit_arg, &maxit) || maxit < 1) return false;
  if (!read_real_scalar(N_arg, &N) || !std::isfinite(N) || !(N > 0.0)) {
    return false;
  }

  const size_t rows = (size_t)n;
  double *y = (double *)R_alloc(rows, sizeof(double));
  if (TYPEOF(y_arg) == REALSXP) {
    const double *values = REAL(y_arg);
    for (size_t i = 0; i < rows; ++i) {
      // Only exact 0 and 1 are accepted; NA fails both comparisons and is rejected too.
      if (values[i] != 0.0 && values[i] != 1.0) return false;
      y[i] = values[i];
    }
  } else {
    const int *values = INTEGER(y_arg);
    for (size_t i = 0; i < rows; ++i) {
      if (values[i] != 0 && values[i] != 1) return false;
      y[i] = (double)values[i];
    }
  }
  const double *w = REAL(w_arg);
  int positive_weights = 0;
  long double weight_sum = 0.0L, null_deviance_sum = 0.0L;
  for (size_t i = 0; i < rows; ++i) {
    // Negative, NaN or infinite weights reject the fit, but zero weights are allowed and add
    // nothing to the counts and sums.
    if (!std::isfinite(w[i]) || !(w[i] >= 0.0)) return false;
    if (w[i] > 0.0) {
      ++positive_weights;
      weight_sum += w[i];
      // Each weighted row adds 2 ln 2 times its weight, the deviance of a fit that predicts one
      // half for every row.
      null_deviance_sum += 2.0 * kLn2 * w[i];
    }
  }
  const double total_weight = (double)weight_sum;
  // At least p rows must carry weight; for example, p = 3 with two positive weights is refused
  // before the fit.
  if (positive_weights < p || !std::isfinite(total_weight) ||
      !(total_weight > 0.0)) {
    return false;
  }
  const double *design = layout.X;
  if (!logit_design_screen(design, y, w, n, p, false)) return false;

  LogitIrlsFit fit;
  fit.beta = (double *)R_alloc((size_t)p, sizeof(double));
  fit.factor = (double *)R_alloc((size_t)p * (size_t)p, sizeof(double));
  fit.eta = (double *)R_alloc(rows, sizeof(double));
  fit.mu = (double *)R_alloc(rows, sizeof(double));
  const LogitIrlsProblem problem = {design, y,     w,
                                    n,      p,     tol,
                                    maxit,  (double)null_deviance_sum,
                                    true,   0};
  if (!logit_irls(problem, &fit)) return false;

  // Rows of X scaled by w mu (1 - mu): H = X' diag(w mu (1 - mu)) X / N.
  double *weighted_design = (double *)R_alloc(rows * (size_t)p, sizeof(double));
  double *row_weight = (double *)R_alloc(rows, sizeof(double));
  for (size_t i = 0; i < rows; ++i) {
    // Probabilities are recomputed from the fitted predictors; a row outside (kLogitProbFloor,
    // kLogitProbCeiling), or whose value is not a number, rejects the fit instead of producing a
    // degenerate Hessian.
    const double e = std::exp(fit.eta[i]);
    const double mu = e / (1.0 + e);
    if (!(mu > kLogitProbFloor && mu < kLogitProbCeiling)) return false;
    const double variance = mu * (1.0 - mu);
    if (!(variance > 0.0)) return false;
    row_weight[i] = w[i] * mu * (1.0 - mu);
  }
  // Scales column j of X by the row weights, building diag(w mu (1 - mu)) X column by column
  // without forming a diagonal matrix.
  for (int j = 0; j < p; ++j) {
    const double *column = design + (size_t)j * rows;
    double *scaled = weighted_design + (size_t)j * rows;
    for (size_t i = 0; i < rows; ++i) scaled[i] = column[i] * row_weight[i];
  }
  const size_t block = (size_t)p * (size_t)p;
  double *H = (double *)R_alloc(block, sizeof(double));
  const double unit = 1.0, zero = 0.0;
  int rows_int = n, cols_int = p;
  // X' times the scaled design gives the p × p information matrix in one call.
  F77_CALL(dgemm)("T", "N", &cols_int, &cols_int, &rows_int, &unit, design,
                  &rows_int, weighted_design, &rows_int, &zero, H,
                  &cols_int FCONE FCONE);
  for (size_t k = 0; k < block; ++k) {
    // Each entry is normalised by N; for example, N = 200 turns a raw entry of 50 into 0.25.
    H[k] = H[k] / N;
    if (!std::isfinite(H[k])) return false;
  }
  out->H_chol = (double *)R_alloc(block, sizeof(double));
  // An information matrix that is not positive definite fails here, and the routine returns NULL.
  if (!cholesky_upper(H, out->H_chol, p)) return false;
  out->beta = fit.beta;
  out->iter = fit.iter;
  *p_out = p;
  return true;
}

}  // namespace

// Any rejection inside fit_fast_logit yields R NULL rather than an R error.
SEXP C_vask_cp04_logit_fast(SEXP X, SEXP y, SEXP w, SEXP tol, SEXP maxit,
                            SEXP N) {
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = R_NilValue;
  FastLogit fit;
  int p = 0;
  if (fit_fast_logit(X, y, w, tol, maxit, N, &p, &fit)) {
    static const char *names[] = {"coefficients", "H_chol", "diagnostics", ""};
    result = PROTECT(Rf_mkNamed(VECSXP, names));
    ++held;
    // Each child is stored in the protected result right after it is allocated, so only result and
    // dimnames need explicit protection.
    SEXP coefficients = Rf_allocVector(REALSXP, p);
    SET_VECTOR_ELT(result, 0, coefficients);
    for (int j = 0; j < p; ++j) REAL(coefficients)[j] = fit.beta[j];
    SEXP H_chol = Rf_allocMatrix(REALSXP, p, p);
    SET_VECTOR_ELT(result, 1, H_chol);
    const size_t block = (size_t)p * (size_t)p;
    for (size_t k = 0; k < block; ++k) REAL(H_chol)[k] = fit.H_chol[k];
    // The same column names label both dimensions of H_chol.
    SEXP col_names = matrix_column_names(X, p);
    if (col_names != R_NilValue) {
      SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 0, col_names);
      SET_VECTOR_ELT(dimnames, 1, col_names);
      Rf_setAttrib(H_chol, R_DimNamesSymbol, dimnames);
      UNPROTECT(1);
    }
    // The diagnostics are fixed: a successful return always reports converged TRUE, boundary
    // FALSE, rank p and an empty warnings vector.
    static const char *diagnostic_names[] = {"converged", "boundary", "rank",
                                             "iter", "warnings", ""};
    SEXP diagnostics = Rf_mkNamed(VECSXP, diagnostic_names);
    SET_VECTOR_ELT(result, 2, diagnostics);
    SET_VECTOR_ELT(diagnostics, 0, Rf_ScalarLogical(TRUE));
    SET_VECTOR_ELT(diagnostics, 1, Rf_ScalarLogical(FALSE));
    SET_VECTOR_ELT(diagnostics, 2, Rf_ScalarInteger(p));
    SET_VECTOR_ELT(diagnostics, 3, Rf_ScalarInteger(fit.iter));
    SET_VECTOR_ELT(diagnostics, 4, Rf_allocVector(STRSXP, 0));
  }
  // The pool memory behind fit.beta and fit.H_chol is released only here, after both have been
  // copied into R vectors.
  vmaxset(mark);
  UNPROTECT(held);
  return result;
}
