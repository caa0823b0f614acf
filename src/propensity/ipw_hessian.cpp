// C_vask_ipw_hessian: the information matrix of a risk-set logit fit with
// its rate derivative (first mode), and the odds-weighted IPW contrast of
// one outcome difference with the loadings that carry the coefficient and
// rate estimation error into the influence function (second mode).
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/BLAS.h>

#include <climits>
#include <cmath>

namespace {

// Builds, from a propensity logit fitted on risk-set rows, the information matrix H, its upper
// Cholesky factor H_chol and the matrix A_beta_r that links each group's rate to the coefficient
// score. Given a fit record and those factors instead, it computes the weighted
// treated-minus-control mean of one outcome difference, its coefficient and rate slopes, and the
// loadings solved through H_chol. C_vask_ipw_hessian picks the mode by the type of its first
// argument and returns NULL for any invalid input. The second mode reads H_chol and A_beta_r by
// name, so the first mode's list feeds it.
bool is_double_of_length(SEXP x, R_xlen_t n) {
  return TYPEOF(x) == REALSXP && XLENGTH(x) == n;
}

// A double matrix with an integer dim of length 2 matching its storage.
bool read_double_matrix(SEXP x, int *rows, int *cols) {
  if (TYPEOF(x) != REALSXP) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int r = INTEGER(dim)[0], c = INTEGER(dim)[1];
  // Widening to R_xlen_t keeps rows*cols from overflowing int; a 2 x 3 dim passes only with
  // exactly 6 stored values, and on failure rows and cols are left untouched.
  if (r < 0 || c < 0 || (R_xlen_t)r * (R_xlen_t)c != XLENGTH(x)) return false;
  *rows = r;
  *cols = c;
  return true;
}

bool all_finite(const double *values, size_t n) {
  // Stops at the first NaN or infinity; an empty range (n = 0) counts as finite.
  for (size_t k = 0; k < n; ++k) {
    if (!std::isfinite(values[k])) return false;
  }
  return true;
}

// Sets dimnames list(names, names) on a square matrix when names is given.
void name_square(SEXP matrix, SEXP names) {
  // Without names no dimnames are set; with them the one vector labels both dimensions, which fits
  // only a square matrix.
  if (names == R_NilValue) return;
  SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 0, names);
  SET_VECTOR_ELT(dimnames, 1, names);
  Rf_setAttrib(matrix, R_DimNamesSymbol, dimnames);
  UNPROTECT(1);
}

SEXP new_real_vector(const double *values, R_xlen_t n, SEXP names) {
  // out is unprotected on return, so the caller must store it before the next allocation.
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) REAL(out)[i] = values[i];
  if (names != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(1);
  return out;
}

// ---- first mode: H, H_chol and A_beta_r ----------------------------------

struct HessianFactors {
  double *H;
  double *H_chol;
  // A_beta_r is p x m, column-major: column g - 1 holds group g's slope for every coefficient.
  double *A_beta_r;
  int p;
  int m;
};

// Returns false on any shape, type or finiteness failure, including a Z with a class attribute; on
// success every pointer in out is R_alloc memory that lives until the caller's vmaxset.
bool compute_hessian(SEXP Z_arg, SEXP fit_w_arg, SEXP prob_arg, SEXP group_arg,
                     SEXP risk_w_arg, SEXP rates_arg, SEXP control,
                     HessianFactors *out) {
  if (OBJECT(Z_arg)) return false;
  int n = 0, p = 0;
  if (!read_double_matrix(Z_arg, &n, &p)) return false;
  if (n < 1 || p < 1 || p > kMaxQrColumns) return false;
  if (!is_double_of_length(control, 2)) return false;
  const double N = REAL(control)[0];
  // The group count is truncated toward zero, so control = c(N, 3.7) gives m = 3; NaN fails the
  // range test below because every comparison with it is false.
  const double groups = std::trunc(REAL(control)[1]);
  // N divides both H and A_beta_r, so it must be finite and positive.
  if (!std::isfinite(N) || !(N > 0.0)) return false;
  if (!(groups >= 1.0 && groups <= (double)INT_MAX)) return false;
  const int m = (int)groups;
  if (!is_double_of_length(fit_w_arg, n) || !is_double_of_length(prob_arg, n) ||
      TYPEOF(group_arg) != INTSXP || XLENGTH(group_arg) != n ||
      !is_double_of_length(risk_w_arg, n) ||
      !is_double_of_length(rates_arg, m)) {
    return false;
  }

  const size_t rows = (size_t)n, cols = (size_t)p, block = cols * cols;
  const double *Z = REAL(Z_arg), *fit_w = REAL(fit_w_arg);
  const double *prob = REAL(prob_arg), *risk_w = REAL(risk_w_arg);
  const double *rates = REAL(rates_arg);
  const int *group = INTEGER(group_arg);

  // Rows of Z scaled by fitweight prob (1 - prob): H = Z' diag(b) Z / N.
  double *row_weight = (double *)R_alloc(rows, sizeof(double));
  for (size_t i = 0; i < rows; ++i) {
    // row_weight[i] is the logit variance times the fit weight; a row with prob 0 or 1 adds
    // nothing to H.
    row_weight[i] = fit_w[i] * prob[i] * (1.0 - prob[i]);
  }
  double *weighted = (double *)R_alloc(rows * cols, sizeof(double));
  for (size_t j = 0; j < cols; ++j) {
    for (size_t i = 0; i < rows; ++i) {
      // weighted keeps Z's column-major layout with each row scaled, so one dgemm gives Z' diag(b)
      // Z.
      weighted[j * rows + i] = Z[j * rows + i] * row_weight[i];
    }
  }
  out->H = (double *)R_alloc(block, sizeof(double));
  const double unit = 1.0, zero = 0.0;
  F77_CALL(dgemm)("T", "N", &p, &p, &n, &unit, Z, &n, weighted, &n, &zero,
                  out->H, &p FCONE FCONE);
  // The upper triangle is the one factored; mirroring it makes the reported
  // H exactly symmetric (the two products of an off-diagonal pair may differ
  // in the last place).
  for (size_t j = 0; j < cols; ++j) {
    // Only entries with i <= j are divided by N and copied across; for p = 2, (0,0), (0,1) and
    // (1,1) are scaled and (0,1) overwrites (1,0).
    for (size_t i = 0; i <= j; ++i) {
      const double entry = out->H[j * cols + i] / N;
      out->H[j * cols + i] = entry;
      out->H[i * cols + j] = entry;
    }
  }
  // A nonfinite H fails before factoring, and a failed cholesky_upper also ends the mode.
  if (!all_finite(out->H, block)) return false;
  out->H_chol = (double *)R_alloc(block, sizeof(double));
  if (!cholesky_upper(out->H, out->H_chol, p)) return false;

  // Per group g: sum over its rows of Z_i (D_i - prob_i) riskweight_i / r_g^2.
  double *inverse_weight = (double *)R_alloc((size_t)m, sizeof(double));
  for (int g = 0; g < m; ++g) {
    const double r = rates[g];
    // The entry is r_g squared, or 0 for a rate at or below kRateFloor, which drops that whole
    // group from the sums below.
    inverse_weight[g] = r > kRateFloor ? r * r : 0.0;
  }
  long double *rate_score_sum = alloc_long_double_sums(cols * (size_t)m);
  for (size_t j = 0; j < cols; ++j) {
    const double *column = Z + j * rows;
    for (size_t i = 0; i < rows; ++i) {
      const int g = group[i];
      // Rows whose group lies outside 1..m, NA included, reach no column.
      if (g < 1 || g > m) continue;
      const double s = inverse_weight[g - 1];
      if (!(s > 0.0)) continue;
      // Group 1 is the treated group: with prob_i = 0.3 a group-1 row adds 0.7 Z_ij w_i / r_1^2
      // and a row of any other group adds -0.3 Z_ij w_i / r_g^2.
      const double treated = g == 1 ? 1.0 : 0.0;
      rate_score_sum[(size_t)(g - 1) * cols + j] +=
          column[i] * (treated - prob[i]) * risk_w[i] / s;
    }
  }
  out->A_beta_r = (double *)R_alloc(cols * (size_t)m, sizeof(double));
  for (size_t k = 0; k < cols * (size_t)m; ++k) {
    const double sum = (double)rate_score_sum[k];
    // Negated and divided by N, giving A_beta_r the same scale as H.
    out->A_beta_r[k] = -sum / N;
  }
  if (!all_finite(out->A_beta_r, cols * (size_t)m)) return false;
  out->p = p;
  out->m = m;
  return true;
}

SEXP hessian_mode(SEXP Z, SEXP fit_w, SEXP prob, SEXP group, SEXP risk_w,
                  SEXP rates, SEXP control) {
  // factors points into R_alloc memory, so it is copied into R matrices here before the entry
  // point restores the allocation mark.
  HessianFactors factors;
  if (!compute_hessian(Z, fit_w, prob, group, risk_w, rates, control,
                       &factors)) {
    return R_NilValue;
  }
  const int p = factors.p, m = factors.m;
  static const char *names[] = {"H", "H_chol", "A_beta_r", ""};
  // Only result is protected; each matrix is stored into it right after allocation, so a later
  // allocation cannot reclaim it.
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP H = Rf_allocMatrix(REALSXP, p, p);
  SET_VECTOR_ELT(result, 0, H);
  SEXP H_chol = Rf_allocMatrix(REALSXP, p, p);
  SET_VECTOR_ELT(result, 1, H_chol);
  SEXP A_beta_r = Rf_allocMatrix(REALSXP, p, m);
  SET_VECTOR_ELT(result, 2, A_beta_r);
  const size_t block = (size_t)p * (size_t)p;
  for (size_t k = 0; k < block; ++k) {
    REAL(H)[k] = factors.H[k];
    REAL(H_chol)[k] = factors.H_chol[k];
  }
  for (size_t k = 0; k < (size_t)p * (size_t)m; ++k) {
    REAL(A_beta_r)[k] = factors.A_beta_r[k];
  }
  // Z's column names label both dimensions of H and H_chol; A_beta_r gets no dimnames.
  SEXP col_names = matrix_column_names(Z, p);
  name_square(H, col_names);
  name_square(H_chol, col_names);
  UNPROTECT(1);
  return result;
}

// ---- second mode: the IPW contrast and its loadings ------------------------

struct ContrastInputs {
  const double *Z;
  int J, K, m;
  // A nonzero is_t or is_c entry makes the row take the next a_obs or b_obs weight, in row order.
  const int *is_t, *is_c, *group;
  const double *a_obs, *b_obs, *prob, *odds, *risk_w, *rates;
  R_xlen_t a_count, b_count;
  double sum_a, sum_b;
  const double *H_chol, *A_beta_r;
  // q holds one value per group, is set by contrast_mode, and divides the rate loadings.
  const double *q;
  SEXP col_names;
};

// Holds compute_contrast's results; the arrays are R_alloc'd, G_beta and loading_beta with K
// entries and the others with m.
struct Contrast {
  double Tmean, Cmean, mu;
  double *G_beta, *loading_beta;                               // K
  double *G_r, *loading_rate, *rate_coef_s0, *rate_coef_s1;  // m
};

// Looks the fit record and the factors up by name and checks their shapes.
bool read_contrast_inputs(SEXP fit, SEXP factors, ContrastInputs *in) {
  SEXP Z = list_element_named(fit, "Z_use");
  SEXP is_t = list_element_named(fit, "is_t");
  SEXP is_c = list_element_named(fit, "is_c");
  SEXP a_obs = list_element_named(fit, "a_obs");
  SEXP b_obs = list_element_named(fit, "b_obs");
  SEXP sum_a = list_element_named(fit, "sum_a");
  SEXP sum_b = list_element_named(fit, "sum_b");
  SEXP prob = list_element_named(fit, "prob_use");
  SEXP odds = list_element_named(fit, "odds_use");
  SEXP group = list_element_named(fit, "risk_gi");
  SEXP risk_w = list_element_named(fit, "risk_w");
  SEXP rates = list_element_named(fit, "rates");
  // A missing element is R_UnboundValue, whose type matches none below.
  int J = 0, K = 0;
  if (!read_double_matrix(Z, &J, &K) || J < 1 || K < 1) return false;
  if (TYPEOF(is_t) != LGLSXP || TYPEOF(is_c) != LGLSXP ||
      TYPEOF(group) != INTSXP || TYPEOF(a_obs) != REALSXP ||
      TYPEOF(b_obs) != REALSXP || TYPEOF(prob) != REALSXP ||
      TYPEOF(odds) != REALSXP || TYPEOF(risk_w) != REALSXP ||
      TYPEOF(rates) != REALSXP || TYPEOF(sum_a) != REALSXP ||
      TYPEOF(sum_b) != REALSXP) {
    return false;
  }
  const R_xlen_t m = XLENGTH(rates);
  // At least two groups are required, and the count must fit in int.
  if (m < 2 || m > INT_MAX) return false;
  // The two weight lists together hold one weight per row; compute_contrast checks that they match
  // the flagged rows exactly.
  if (XLENGTH(a_obs) + XLENGTH(b_obs) != J) return false;
  if (XLENGTH(is_t) != J || XLENGTH(is_c) != J || XLENGTH(prob) != J ||
      XLENGTH(odds) != J || XLENGTH(group) != J || XLENGTH(risk_w) != J) {
    return false;
  }
  double treated_mass = 0.0, control_mass = 0.0;
  if (!read_real_scalar(sum_a, &treated_mass) ||
      !read_real_scalar(sum_b, &control_mass)) {
    return false;
  }
  // Zero normalisers would make Tmean or Cmean a division by zero.
  if (!std::isfinite(treated_mass) || treated_mass == 0.0 ||
      !std::isfinite(control_mass) || control_mass == 0.0) {
    return false;
  }

  SEXP H_chol = list_element_named(factors, "H_chol");
  SEXP A_beta_r = list_element_named(factors, "A_beta_r");
  int rows = 0, cols = 0;
  // H_chol must be K x K and A_beta_r K x m, the shapes the first mode returns for a K-column Z.
  if (!read_double_matrix(H_chol, &rows, &cols) || rows != K || cols != K) {
    return false;
  }
  if (!read_double_matrix(A_beta_r, &rows, &cols) || rows != K || cols != m) {
    return false;
  }
  // Only A_beta_r is checked for finiteness here; compute_contrast checks H_chol's diagonal.
  if (!all_finite(REAL(A_beta_r), (size_t)K * (size_t)m)) return false;

  in->Z = REAL(Z);
  in->J = J;
  in->K = K;
  in->m = (int)m;
  in->is_t = LOGICAL(is_t);
  in->is_c = LOGICAL(is_c);
  in->group = INTEGER(group);
  in->a_obs = REAL(a_obs);
  in->b_obs = REAL(b_obs);
  in->a_count = XLENGTH(a_obs);
  in->b_count = XLENGTH(b_obs);
  in->prob = REAL(prob);
  in->odds = REAL(odds);
  in->risk_w = REAL(risk_w);
  in->rates = REAL(rates);
  in->sum_a = treated_mass;
  in->sum_b = control_mass;
  in->H_chol = REAL(H_chol);
  in->A_beta_r = REAL(A_beta_r);
  in->col_names = matrix_column_names(Z, K);
  return true;
}

// The outcome difference of every risk-set row: y itself when base is NULL,
// else y[target] - y[base] with 1-based indices.
double *outcome_difference(SEXP y_arg, SEXP base_arg, SEXP target_arg, int J) {
  if (TYPEOF(y_arg) != REALSXP) return nullptr;
  const double *y = REAL(y_arg);
  const R_xlen_t y_length = XLENGTH(y_arg);
  double *dy = (double *)R_alloc((size_t)J, sizeof(double));
  if (base_arg == R_NilValue) {
    if (y_length != J) return nullptr;
    for (int j = 0; j < J; ++j) {
      if (!std::isfinite(y[j])) return nullptr;
      dy[j] = y[j];
    }
    return dy;
  }
  if (TYPEOF(base_arg) != INTSXP || XLENGTH(base_arg) != J ||
      TYPEOF(target_arg) != INTSXP || XLENGTH(target_arg) != J) {
    return nullptr;
  }
  const int *base = INTEGER(base_arg), *target = INTEGER(target_arg);
  for (int j = 0; j < J; ++j) {
    // NA_INTEGER is negative and fails the range test.
    if (base[j] < 1 || base[j] > y_length || target[j] < 1 ||
        target[j] > y_length) {
      return nullptr;
    }
    // Example: y = c(2, 5, 9), base 1 and target 3 give dy = 9 - 2 = 7.
    const double before = y[base[j] - 1], after = y[target[j] - 1];
    const double difference = after - before;
    // The difference is tested on its own because two finite values can subtract to infinity.
    if (!std::isfinite(before) || !std::isfinite(after) ||
        !std::isfinite(difference)) {
      return nullptr;
    }
    dy[j] = difference;
  }
  return dy;
}

bool compute_contrast(const ContrastInputs &in, const double *dy,
                      Contrast *out) {
  const int J = in.J, K = in.K, m = in.m;
  const size_t rows = (size_t)J;
  // Control rows in order, so the coefficient derivative can revisit them.
  int *control_row = (int *)R_alloc((size_t)in.b_count + 1, sizeof(int));
  long double treated_sum = 0.0L, control_sum = 0.0L;
  R_xlen_t a_taken = 0, b_taken = 0;
  for (int j = 0; j < J; ++j) {
    // A row flagged both treated and control takes one weight from each list.
    if (in.is_t[j] != 0) {
      if (a_taken >= in.a_count) return false;
      treated_sum += in.a_obs[a_taken++] * dy[j];
    }
    if (in.is_c[j] != 0) {
      if (b_taken >= in.b_count) return false;
      control_row[b_taken] = j;
      control_sum += in.b_obs[b_taken++] * dy[j];
    }
  }
  // Every weight must be used, otherwise the flags and the weight lists disagree.
  if (a_taken != in.a_count || b_taken != in.b_count) return false;
  // Example: weights 1 and 3 on dy 2 and 4 with sum_a = 4 give Tmean = (2 + 12) / 4 = 3.5.
  out->Tmean = (double)treated_sum / in.sum_a;
  out->Cmean = (double)control_sum / in.sum_b;
  out->mu = out->Tmean - out->Cmean;
  if (!std::isfinite(out->Tmean) || !std::isfinite(out->Cmean) ||
      !std::isfinite(out->mu)) {
    return false;
  }

  // Centred control contributions; capped rows carry no coefficient slope.
  double *centred = (double *)R_alloc((size_t)in.b_count + 1, sizeof(double));
  for (R_xlen_t l = 0; l < in.b_count; ++l) {
    const int i = control_row[l];
    centred[l] = in.prob[i] < kLogitProbCap
                     ? (dy[i] - out->Cmean) * in.b_obs[l]
                     : 0.0;
  }
  out->G_beta = (double *)R_alloc((size_t)K, sizeof(double));
  for (int k = 0; k < K; ++k) {
    const double *column = in.Z + (size_t)k * rows;
    long double slope_sum = 0.0L;
    for (R_xlen_t l = 0; l < in.b_count; ++l) {
      slope_sum += column[control_row[l]] * centred[l];
    }
    // G_beta[k] = -sum_l Z[row_l, k] (dy - Cmean) b_l / sum_b, summed in long double.
    out->G_beta[k] = -(double)slope_sum / in.sum_b;
    if (!std::isfinite(out->G_beta[k])) return false;
  }

  // Rate derivative of Cmean per group (the treated group has none).
  long double *rate_sum = alloc_long_double_sums((size_t)m);
  for (int j = 0; j < J; ++j) {
    const int g = in.group[j];
    // Group 1 and out-of-range groups, NA included, are skipped; rate_sum is indexed by g - 1.
    if (g < 2 || g > m) continue;
    rate_sum[g - 1] += in.risk_w[j] * in.odds[j] * (dy[j] - out->Cmean);
  }
  out->G_r = (double *)R_alloc((size_t)m, sizeof(double));
  out->G_r[0] = 0.0;
  // Index g here means group g + 1, as in rate_sum and rates; a rate at or below kRateFloor gives
  // slope 0.
  for (int g = 1; g < m; ++g) {
    const double r = in.rates[g];
    if (!(r > kRateFloor)) {
      out->G_r[g] = 0.0;
      continue;
    }
    // Example: a group sum of 0.6 with r = 0.2 and sum_b = 3 gives 0.6 / (0.04 * 3) = 5.
    out->G_r[g] = (double)rate_sum[g] / (r * r * in.sum_b);
    if (!std::isfinite(out->G_r[g])) return false;
  }

  // loading_beta = H^{-1} G_beta through the factor: U' x = G, then U b = x.
  for (int k = 0; k < K; ++k) {
    const double diagonal = in.H_chol[(size_t)k * (size_t)K + (size_t)k];
    // dtrsm divides by each diagonal entry without testing it, so a zero or nonfinite pivot is
    // rejected first.
    if (!std::isfinite(diagonal) || diagonal == 0.0) return false;
  }
  out->loading_beta = (double *)R_alloc((size_t)K, sizeof(double));
  for (int k = 0; k < K; ++k) out->loading_beta[k] = out->G_beta[k];
  const int one = 1;
  const double unit = 1.0;
  F77_CALL(dtrsm)("L", "U", "T", "N", &K, &one, &unit, in.H_chol, &K,
                  out->loading_beta, &K FCONE FCONE FCONE FCONE);
  F77_CALL(dtrsm)("L", "U", "N", "N", &K, &one, &unit, in.H_chol, &K,
                  out->loading_beta, &K FCONE FCONE FCONE FCONE);
  if (!all_finite(out->loading_beta, (size_t)K)) return false;

  out->loading_rate = (double *)R_alloc((size_t)m, sizeof(double));
  for (int g = 0; g < m; ++g) out->loading_rate[g] = out->G_r[g];
  int groups = m, cols = K;
  // With beta = 1, dgemm adds A_beta_r' loading_beta (m x K times K) to the copy of G_r.
  F77_CALL(dgemm)("T", "N", &groups, &one, &cols, &unit, in.A_beta_r, &cols,
                  out->loading_beta, &cols, &unit, out->loading_rate,
                  &groups FCONE FCONE);
  out->rate_coef_s0 = (double *)R_alloc((size_t)m, sizeof(double));
  out->rate_coef_s1 = (double *)R_alloc((size_t)m, sizeof(double));
  for (int g = 0; g < m; ++g) {
    const double r = in.rates[g], q = in.q[g], loading = out->loading_rate[g];
    // Example: r = 0.25, q = 0.5 and loading 2 give s0 = -1 and s1 = 3; a zero q makes them
    // nonfinite and fails the call.
    out->rate_coef_s0[g] = -(r / q) * loading;
    out->rate_coef_s1[g] = ((1.0 - r) / q) * loading;
    if (!std::isfinite(loading) || !std::isfinite(out->rate_coef_s0[g]) ||
        !std::isfinite(out->rate_coef_s1[g])) {
      return false;
    }
  }
  return true;
}

SEXP contrast_mode(SEXP fit, SEXP factors, SEXP y, SEXP base, SEXP target,
                   SEXP q_arg, SEXP labels) {
  ContrastInputs in;
  if (!read_contrast_inputs(fit, factors, &in)) return R_NilValue;
  // q and labels need one entry per group; labels name every m-long output.
  if (!is_double_of_length(q_arg, in.m)) return R_NilValue;
  if (TYPEOF(labels) != STRSXP || XLENGTH(labels) != in.m) return R_NilValue;
  in.q = REAL(q_arg);
  const double *dy = outcome_difference(y, base, target, in.J);
  if (dy == nullptr) return R_NilValue;
  Contrast c;
  if (!compute_contrast(in, dy, &c)) return R_NilValue;

  static const char *names[] = {"Tmean",        "Cmean",        "mu",
                                "G_beta",       "G_r",          "loading_beta",
                                "loading_rate", "rate_coef_s0", "rate_coef_s1",
                                ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, Rf_ScalarReal(c.Tmean));
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(c.Cmean));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(c.mu));
  SET_VECTOR_ELT(result, 3, new_real_vector(c.G_beta, in.K, in.col_names));
  SET_VECTOR_ELT(result, 4, new_real_vector(c.G_r, in.m, labels));
  SET_VECTOR_ELT(result, 5,
                 new_real_vector(c.loading_beta, in.K, in.col_names));
  SET_VECTOR_ELT(result, 6, new_real_vector(c.loading_rate, in.m, labels));
  SET_VECTOR_ELT(result, 7, new_real_vector(c.rate_coef_s0, in.m, labels));
  SET_VECTOR_ELT(result, 8, new_real_vector(c.rate_coef_s1, in.m, labels));
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP C_vask_ipw_hessian(SEXP z_or_fit, SEXP fit_w_or_factors, SEXP prob_or_y,
                        SEXP group_or_base, SEXP risk_w_or_target,
                        SEXP rates_or_q, SEXP control_or_labels) {
  // The mark brackets both modes, so every R_alloc buffer is released on return, on success or
  // failure.
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  // A double first argument selects the Hessian mode and a list the contrast mode; any other type
  // returns NULL.
  if (TYPEOF(z_or_fit) == REALSXP) {
    result = hessian_mode(z_or_fit, fit_w_or_factors, prob_or_y, group_or_base,
                          risk_w_or_target, rates_or_q, control_or_labels);
  } else if (TYPEOF(z_or_fit) == VECSXP) {
    result = contrast_mode(z_or_fit, fit_w_or_factors, prob_or_y, group_or_base,
                           risk_w_or_target, rates_or_q, control_or_labels);
  }
  vmaxset(mark);
  return result;
}
