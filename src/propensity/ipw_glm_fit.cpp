// C_vask_ipw_glm_fit: the weighted logistic propensity fit, either plain (a
// 0/1 response with positive weights) or over a cohort-pair risk set with
// sampling-rate corrected weights, returning the record the IPW Hessian reads.
#include "propensity/propensity.h"

#include <cmath>

namespace {

using Design = LogitDesign;

// Accepts only a bare double vector of length n.
bool is_plain_double(SEXP x, int n) {
  return TYPEOF(x) == REALSXP && !OBJECT(x) && XLENGTH(x) == n;
}

// Working vectors of one fit, all from the transient pool.
struct FitScratch {
  double *beta;
  double *factor;
  double *eta;
  double *mu;
};

// Points the IRLS fit at the scratch buffers, so whatever the fit writes can later be read through
// scratch; all four buffers live until the caller's vmaxset.
void allocate_fit(const Design &design, FitScratch *scratch,
                  LogitIrlsFit *fit) {
  const size_t p = (size_t)design.p;
  scratch->beta = (double *)R_alloc(p, sizeof(double));
  scratch->factor = (double *)R_alloc(p * p, sizeof(double));
  scratch->eta = (double *)R_alloc((size_t)design.n, sizeof(double));
  scratch->mu = (double *)R_alloc((size_t)design.n, sizeof(double));
  fit->beta = scratch->beta;
  fit->factor = scratch->factor;
  fit->eta = scratch->eta;
  fit->mu = scratch->mu;
}

// beta named by the column names; qr_R with dimnames (first p row names,
// column names) when either is present. Returns both protected (2 held).
void build_coefficients(SEXP X, const Design &design, const FitScratch &fit,
                        SEXP *beta_out, SEXP *qr_out) {
  const int p = design.p;
  // beta and qr stay protected on return, and each caller counts both in its own UNPROTECT.
  SEXP beta = PROTECT(Rf_allocVector(REALSXP, p));
  for (int j = 0; j < p; ++j) REAL(beta)[j] = fit.beta[j];
  SEXP qr = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  const size_t block = (size_t)p * (size_t)p;
  for (size_t k = 0; k < block; ++k) REAL(qr)[k] = fit.factor[k];

  SEXP col_names = matrix_column_names(X, p);
  SEXP row_names = matrix_row_names(X, design.n);
  if (col_names != R_NilValue) Rf_setAttrib(beta, R_NamesSymbol, col_names);
  if (col_names != R_NilValue || row_names != R_NilValue) {
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    // The leading dimnames take the first p row names of X, which requires n >= p, as
    // read_logit_design ensures.
    if (row_names != R_NilValue) {
      SEXP leading = Rf_allocVector(STRSXP, p);
      SET_VECTOR_ELT(dimnames, 0, leading);
      for (int i = 0; i < p; ++i) {
        SET_STRING_ELT(leading, i, STRING_ELT(row_names, i));
      }
    }
    // When only row names exist, this stores R_NilValue and leaves the column slot empty.
    SET_VECTOR_ELT(dimnames, 1, col_names);
    Rf_setAttrib(qr, R_DimNamesSymbol, dimnames);
    UNPROTECT(1);
  }
  *beta_out = beta;
  *qr_out = qr;
}

// The plain path takes a 0/1 double response with strictly positive weights; any invalid argument
// or failed fit yields NULL.
SEXP fit_plain(SEXP X, const Design &design, SEXP y_arg, SEXP w_arg,
               SEXP control) {
  const int n = design.n, p = design.p;
  double epsilon = 0.0;
  int maxit = 0;
  if (!is_plain_double(y_arg, n) || !is_plain_double(w_arg, n) ||
      !read_fit_control(control, &epsilon, &maxit)) {
    return R_NilValue;
  }
  const double *y = REAL(y_arg), *w = REAL(w_arg);
  long double weight_sum = 0.0L, null_deviance_sum = 0.0L;
  for (int i = 0; i < n; ++i) {
    // Zero weights are refused here: every weight must be finite and strictly positive, and every
    // response exactly 0 or 1.
    if (!std::isfinite(w[i]) || !(w[i] > 0.0)) return R_NilValue;
    if (y[i] != 0.0 && y[i] != 1.0) return R_NilValue;
    weight_sum += w[i];
    // Each row adds 2 ln 2 times its weight, the deviance of predicting one half everywhere.
    null_deviance_sum += 2.0 * kLn2 * w[i];
  }
  const double total_weight = (double)weight_sum;
  const double null_deviance = (double)null_deviance_sum;
  if (!std::isfinite(total_weight) || !(total_weight > 0.0)) return R_NilValue;
  if (!logit_design_screen(design.X, y, nullptr, n, p, false)) return R_NilValue;

  FitScratch scratch;
  LogitIrlsFit fit;
  allocate_fit(design, &scratch, &fit);
  const LogitIrlsProblem problem = {design.X, y,      w,    n,    p,
                                    epsilon,  maxit,  null_deviance,
                                    false,    1};
  if (!logit_irls(problem, &fit)) return R_NilValue;
  // The AIC uses the fitted probabilities and the same weights as the fit.
  const double aic = binomial_aic(y, w, fit.mu, n, p);

  static const char *names[] = {"beta",     "qr_R",          "iter", "df_residual",
                                "deviance", "null_deviance", "aic",  ""};
  SEXP record = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP beta, qr;
  build_coefficients(X, design, scratch, &beta, &qr);
  SET_VECTOR_ELT(record, 0, beta);
  SET_VECTOR_ELT(record, 1, qr);
  SET_VECTOR_ELT(record, 2, Rf_ScalarInteger(fit.iter));
  // df_residual is n - p; for example, 100 rows and 4 columns give 96.
  SET_VECTOR_ELT(record, 3, Rf_ScalarReal((double)n - (double)p));
  SET_VECTOR_ELT(record, 4, Rf_ScalarReal(fit.deviance));
  SET_VECTOR_ELT(record, 5, Rf_ScalarReal(null_deviance));
  SET_VECTOR_ELT(record, 6, Rf_ScalarReal(aic));
  // Releases record together with the two protections left by build_coefficients.
  UNPROTECT(3);
  return record;
}

// Everything the risk-set record reports beyond the fit itself.
struct RiskSetSummary {
  int *pair_count;       // m
  double *pair_mass;     // m
  double *rates;         // m
  double *fit_weights;   // n
  double *treated;       // n, D_use
  double *odds;          // n
  double *prob;          // n
  int treated_rows;
  double sum_a, mean_a, sum_b, mean_b;
  double p_min, p_max, w_max;
  double p_capped, p_capped_ctrl;
  double r_min, r_max, r_floored;
  double null_deviance;
};

// Group counts, masses and rates, the rate-corrected fit weights and the
// null deviance. False when a group is empty or a rate or weight is invalid.
bool prepare_risk_set(const int *group, const double *risk_w,
                      const double *group_mass, int n, int m,
                      RiskSetSummary *s) {
  s->pair_count = (int *)R_alloc((size_t)m, sizeof(int));
  s->pair_mass = (double *)R_alloc((size_t)m, sizeof(double));
  s->rates = (double *)R_alloc((size_t)m, sizeof(double));
  s->fit_weights = (double *)R_alloc((size_t)n, sizeof(double));
  s->treated = (double *)R_alloc((size_t)n, sizeof(double));
  // Risk weight mass of each group, rounded once per group.
  long double *group_mass_sum = alloc_long_double_sums((size_t)m);
  for (int k = 0; k < m; ++k) s->pair_count[k] = 0;
  for (int i = 0; i < n; ++i) {
    const int g = group[i];  // NA_INTEGER is negative
    // Every row must name a group in 1..m with a finite risk weight, which also keeps the later
    // group[i] - 1 indexing in range.
    if (g < 1 || g > m || !std::isfinite(risk_w[i])) return false;
    s->pair_count[g - 1] += 1;
    group_mass_sum[g - 1] += risk_w[i];
  }
  for (int k = 0; k < m; ++k) {
    const double mass = (double)group_mass_sum[k];
    s->pair_mass[k] = mass;
    // Each group needs at least one row and positive mass, both observed and supplied.
    if (s->pair_count[k] < 1) return false;
    if (!std::isfinite(mass) || !(mass > 0.0)) return false;
    if (!std::isfinite(group_mass[k]) || !(group_mass[k] > 0.0)) return false;
    // The sampling rate is the observed mass over the supplied group mass and must lie in (0, 1];
    // for example, observed 30 of a supplied 120 gives 0.25.
    const double rate = mass / group_mass[k];
    if (!std::isfinite(rate) || !(rate > 0.0) || !(rate <= 1.0)) return false;
    s->rates[k] = rate;
  }
  long double fit_weight_sum = 0.0L, null_deviance_sum = 0.0L;
  for (int i = 0; i < n; ++i) {
    const double rate = s->rates[group[i] - 1];
    // Rates at or below kRateFloor are replaced by the floor before dividing; for example, a risk
    // weight of 2 with a rate of 0.25 above the floor gives a fit weight of 8.
    const double weight = risk_w[i] / (rate > kRateFloor ? rate : kRateFloor);
    if (!std::isfinite(weight) || !(weight > 0.0)) return false;
    s->fit_weights[i] = weight;
    // Group 1 is the treated group; every other group is a control.
    s->treated[i] = group[i] == 1 ? 1.0 : 0.0;
    if (group[i] == 1) s->treated_rows += 1;
    fit_weight_sum += weight;
    null_deviance_sum += 2.0 * kLn2 * weight;
  }
  const double total_weight = (double)fit_weight_sum;
  if (!std::isfinite(total_weight) || !(total_weight > 0.0)) return false;
  // The null deviance is built from the corrected fit weights, not from the raw risk weights.
  s->null_deviance = (double)null_deviance_sum;
  return true;
}

// Odds and probabilities of the fitted rows with the cap applied, the
// treated and control masses and the clipping block.
bool clip_risk_set(const double *eta, const int *group, int n, int m,
                   double N, RiskSetSummary *s) {
  s->odds = (double *)R_alloc((size_t)n, sizeof(double));
  s->prob = (double *)R_alloc((size_t)n, sizeof(double));
  s->p_min = R_PosInf;
  s->p_max = R_NegInf;
  s->w_max = R_NegInf;
  double capped = 0.0, capped_control = 0.0;
  // Treated fit weights (sum_a) and control weighted odds (sum_b).
  long double treated_mass_sum = 0.0L, control_mass_sum = 0.0L;
  for (int i = 0; i < n; ++i) {
    double odds, probability;
    // Above kLargeEta the probability uses exp(-eta) and the odds are set to infinity; such a row
    // passes only if its probability reaches the cap, where the odds are replaced.
    if (eta[i] > kLargeEta) {
      probability = 1.0 / (1.0 + std::exp(-eta[i]));
      odds = R_PosInf;
    } else {
      odds = std::exp(eta[i]);
      probability = odds / (1.0 + odds);
    }
    bool is_capped = false;
    // Below the cap, the odds must be finite and positive and the probability above
    // kLogitProbFloor.
    if (probability < kLogitProbCap) {
      if (!std::isfinite(odds) || !(odds > 0.0)) return false;
      if (!std::isfinite(probability) || !(probability > kLogitProbFloor)) {
        return false;
      }
    } else {
      is_capped = true;
      capped += 1.0;
      // At or above the cap, the probability must stay below kLogitProbCeiling, and the row's odds
      // become kCappedOdds.
      if (!std::isfinite(probability) || !(probability < kLogitProbCeiling)) {
        return false;
      }
      odds = kCappedOdds;
    }
    // A row whose variance mu (1 - mu) underflows to zero rejects the fit.
    if (!(probability * (1.0 - probability) > 0.0)) return false;
    const double weight = s->fit_weights[i];
    if (probability < s->p_min) s->p_min = probability;
    if (probability > s->p_max) s->p_max = probability;
    if (weight > s->w_max) s->w_max = weight;
    s->odds[i] = odds;
    s->prob[i] = probability;
    // Treated rows add their fit weight to sum_a; control rows add weight × odds to sum_b, so a
    // capped control contributes weight × kCappedOdds.
    if (group[i] == 1) {
      treated_mass_sum += weight;
    } else {
      if (is_capped) capped_control += 1.0;
      control_mass_sum += weight * odds;
    }
  }
  s->p_capped = capped;
  s->p_capped_ctrl = capped_control;
  s->sum_a = (double)treated_mass_sum;
  s->sum_b = (double)control_mass_sum;
  // The means divide by N, the size read from setup, not by the row count n.
  s->mean_a = s->sum_a / N;
  s->mean_b = s->sum_b / N;
  const double checked[] = {s->sum_a, s->mean_a, s->sum_b, s->mean_b};
  for (double value : checked) {
    // Both sums and both means must be finite and positive, so the risk set needs treated weight
    // and positive control odds mass.
    if (!std::isfinite(value) || !(value > 0.0)) return false;
  }
  s->r_min = R_PosInf;
  s->r_max = R_NegInf;
  s->r_floored = 0.0;
  for (int k = 0; k < m; ++k) {
    const double rate = s->rates[k];
    if (rate < s->r_min) s->r_min = rate;
    if (rate > s->r_max) s->r_max = rate;
    // r_floored counts the groups whose rate was raised to kRateFloor in prepare_risk_set.
    if (rate <= kRateFloor) s->r_floored += 1.0;
  }
  return true;
}

// Returns an unprotected copy, which the caller must store in a protected object before the next
// allocation.
SEXP new_real_vector(const double *values, R_xlen_t n) {
  SEXP out = Rf_allocVector(REALSXP, n);
  double *target = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) target[i] = values[i];
  return out;
}

SEXP build_clipping(const RiskSetSummary &s, int n, int m) {
  static const char *names[] = {"eps",         "p_min",       "p_max",
                                "p_clip_max",  "p_n",         "p_capped",
                                "p_capped_ctrl", "r_min",     "r_max",
                                "r_floor_min", "r_n",         "r_floored",
                                "w_max",       ""};
  SEXP clipping = PROTECT(Rf_mkNamed(VECSXP, names));
  // The order matches the names above: p_clip_max is p_max limited to the cap, and r_floor_min is
  // r_min raised to the floor.
  const double values[] = {kRateFloor,
                           s.p_min,
                           s.p_max,
                           s.p_max < kLogitProbCap ? s.p_max : kLogitProbCap,
                           (double)n,
                           s.p_capped,
                           s.p_capped_ctrl,
                           s.r_min,
                           s.r_max,
                           s.r_min > kRateFloor ? s.r_min : kRateFloor,
                           (double)m,
                           s.r_floored,
                           s.w_max};
  for (int k = 0; k < 13; ++k) {
    SET_VECTOR_ELT(clipping, k, Rf_ScalarReal(values[k]));
  }
  // Returned unprotected; the caller stores it at once in the protected fit_info.
  UNPROTECT(1);
  return clipping;
}

// The risk-set path: setup is a list of info, risk_a_idx and control, and info must name n,
// m_cohorts and group_mass.
SEXP fit_risk_set(SEXP X, const Design &design, SEXP group_arg, SEXP w_arg,
                  SEXP setup) {
  const int n = design.n, p = design.p;
  if (TYPEOF(group_arg) != INTSXP || OBJECT(group_arg) ||
      XLENGTH(group_arg) != n || !is_plain_double(w_arg, n)) {
    return R_NilValue;
  }
  SEXP info = VECTOR_ELT(setup, 0);
  SEXP risk_a_idx = VECTOR_ELT(setup, 1);
  SEXP control = VECTOR_ELT(setup, 2);
  SEXP n_element = list_element_named(info, "n");
  SEXP m_element = list_element_named(info, "m_cohorts");
  SEXP group_mass_arg = list_element_named(info, "group_mass");
  // list_element_named reports a missing name as R_UnboundValue.
  if (n_element == R_UnboundValue || m_element == R_UnboundValue ||
      group_mass_arg == R_UnboundValue) {
    return R_NilValue;
  }
  double N = 0.0, epsilon = 0.0;
  int m = 0, maxit = 0;
  if (!read_real_scalar(n_element, &N) || !std::isfinite(N) || !(N > 0.0)) {
    return R_NilValue;
  }
  // At least two groups are needed, since group 1 is treated and the controls come from the
  // others.
  if (!read_int_scalar(m_element, &m) || m < 2) return R_NilValue;
  if (TYPEOF(group_mass_arg) != REALSXP || XLENGTH(group_mass_arg) != m) {
    return R_NilValue;
  }
  if (!read_fit_control(control, &epsilon, &maxit)) return R_NilValue;

  const int *group = INTEGER(group_arg);
  RiskSetSummary summary = {};
  if (!prepare_risk_set(group, REAL(w_arg), REAL(group_mass_arg), n, m,
                        &summary)) {
    return R_NilValue;
  }
  // The screen sees the derived 0/1 treatment indicator rather than the group codes.
  if (!logit_design_screen(design.X, summary.treated, nullptr, n, p, true)) {
    return R_NilValue;
  }
  FitScratch scratch;
  LogitIrlsFit fit;
  allocate_fit(design, &scratch, &fit);
  const LogitIrlsProblem problem = {design.X,      summary.treated,
                                    summary.fit_weights, n, p, epsilon, maxit,
                                    summary.null_deviance, false, 1};
  if (!logit_irls(problem, &fit)) return R_NilValue;
  // Clipping follows the fit because it needs the fitted predictors, and a failed check rejects
  // the whole fit.
  if (!clip_risk_set(fit.eta, group, n, m, N, &summary)) return R_NilValue;
  const double aic = binomial_aic(summary.treated, summary.fit_weights, fit.mu,
                                  n, p);

  static const char *names[] = {
      "n",         "m_cohorts",  "p",        "risk_a_idx", "risk_gi",
      "risk_w",    "pair_count", "pair_mass", "rates",     "Z_use",
      "D_use",     "fit_weights", "beta",    "odds_use",   "prob_use",
      "is_t",      "is_c",       "a_obs",    "b_obs",      "sum_a",
      "mean_a",    "sum_b",      "mean_b",   "fit_info",   ""};
  SEXP record = PROTECT(Rf_mkNamed(VECSXP, names));
  // n, m_cohorts, risk_a_idx, the group codes, the risk weights and X are stored in the record as
  // they are, without copying.
  SET_VECTOR_ELT(record, 0, n_element);
  SET_VECTOR_ELT(record, 1, m_element);
  SET_VECTOR_ELT(record, 2, Rf_ScalarInteger(p));
  SET_VECTOR_ELT(record, 3, risk_a_idx);
  SET_VECTOR_ELT(record, 4, group_arg);
  SET_VECTOR_ELT(record, 5, w_arg);

  SEXP pair_count = Rf_allocVector(INTSXP, m);
  SET_VECTOR_ELT(record, 6, pair_count);
  for (int k = 0; k < m; ++k) INTEGER(pair_count)[k] = summary.pair_count[k];
  SET_VECTOR_ELT(record, 7, new_real_vector(summary.pair_mass, m));
  SEXP rates = new_real_vector(summary.rates, m);
  SET_VECTOR_ELT(record, 8, rates);
  SEXP group_labels = Rf_getAttrib(group_mass_arg, R_NamesSymbol);
  if (TYPEOF(group_labels) == STRSXP && XLENGTH(group_labels) == m) {
    Rf_setAttrib(rates, R_NamesSymbol, group_labels);
  }
  SET_VECTOR_ELT(record, 9, X);
  SET_VECTOR_ELT(record, 10, new_real_vector(summary.treated, n));
  SET_VECTOR_ELT(record, 11, new_real_vector(summary.fit_weights, n));

  SEXP beta, qr;
  build_coefficients(X, design, scratch, &beta, &qr);  // 2 protections
  SET_VECTOR_ELT(record, 12, beta);
  SEXP odds = new_real_vector(summary.odds, n);
  SET_VECTOR_ELT(record, 13, odds);
  SEXP prob = new_real_vector(summary.prob, n);
  SET_VECTOR_ELT(record, 14, prob);
  SEXP row_names = matrix_row_names(X, n);
  if (row_names != R_NilValue) {
    Rf_setAttrib(odds, R_NamesSymbol, row_names);
    Rf_setAttrib(prob, R_NamesSymbol, row_names);
  }

  // The control rows are all rows outside group 1.
  const int control_rows = n - summary.treated_rows;
  SEXP is_t = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(record, 15, is_t);
  SEXP is_c = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(record, 16, is_c);
  SEXP a_obs = Rf_allocVector(REALSXP, summary.treated_rows);
  SET_VECTOR_ELT(record, 17, a_obs);
  SEXP b_obs = Rf_allocVector(REALSXP, control_rows);
  SET_VECTOR_ELT(record, 18, b_obs);
  int treated_seen = 0, control_seen = 0;
  // a_obs and b_obs are compacted in row order, so the j-th treated row's fit weight is a_obs[j].
  for (int i = 0; i < n; ++i) {
    const bool treated = group[i] == 1;
    LOGICAL(is_t)[i] = treated;
    LOGICAL(is_c)[i] = !treated;
    if (treated) {
      REAL(a_obs)[treated_seen++] = summary.fit_weights[i];
    } else {
      REAL(b_obs)[control_seen++] = summary.fit_weights[i] * summary.odds[i];
    }
  }
  SET_VECTOR_ELT(record, 19, Rf_ScalarReal(summary.sum_a));
  SET_VECTOR_ELT(record, 20, Rf_ScalarReal(summary.mean_a));
  SET_VECTOR_ELT(record, 21, Rf_ScalarReal(summary.sum_b));
  SET_VECTOR_ELT(record, 22, Rf_ScalarReal(summary.mean_b));

  static const char *info_names[] = {
      "qr_R",     "qr_pivot",  "qr_tol",      "rank",     "converged",
      "boundary", "iter",      "df_residual", "deviance", "null_deviance",
      "aic",      "clipping",  ""};
  SEXP fit_info = Rf_mkNamed(VECSXP, info_names);
  SET_VECTOR_ELT(record, 23, fit_info);
  SET_VECTOR_ELT(fit_info, 0, qr);
  SEXP pivot = Rf_allocVector(INTSXP, p);
  SET_VECTOR_ELT(fit_info, 1, pivot);
  // The pivot is always the identity 1..p and the rank always p; converged and boundary are
  // likewise fixed.
  for (int j = 0; j < p; ++j) INTEGER(pivot)[j] = j + 1;
  SET_VECTOR_ELT(fit_info, 2, Rf_ScalarReal(fit.qr_tol));
  SET_VECTOR_ELT(fit_info, 3, Rf_ScalarInteger(p));
  SET_VECTOR_ELT(fit_info, 4, Rf_ScalarLogical(TRUE));
  SET_VECTOR_ELT(fit_info, 5, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(fit_info, 6, Rf_ScalarInteger(fit.iter));
  SET_VECTOR_ELT(fit_info, 7, Rf_ScalarReal((double)n - (double)p));
  SET_VECTOR_ELT(fit_info, 8, Rf_ScalarReal(fit.deviance));
  SET_VECTOR_ELT(fit_info, 9, Rf_ScalarReal(summary.null_deviance));
  SET_VECTOR_ELT(fit_info, 10, Rf_ScalarReal(aic));
  SET_VECTOR_ELT(fit_info, 11, build_clipping(summary, n, m));
  // Releases record together with beta and qr from build_coefficients.
  UNPROTECT(3);
  return record;
}

}  // namespace

// An integer second argument with a three-element list setup selects the risk-set fit; anything
// else is read as the plain fit, with setup as its control vector.
SEXP C_vask_ipw_glm_fit(SEXP X, SEXP y_or_group, SEXP weights, SEXP setup) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  Design design;
  if (read_logit_design(X, &design)) {
    const bool risk_set =
        TYPEOF(y_or_group) == INTSXP && TYPEOF(setup) == VECSXP &&
        XLENGTH(setup) == 3;
    result = risk_set ? fit_risk_set(X, design, y_or_group, weights, setup)
                      : fit_plain(X, design, y_or_group, weights, setup);
  }
  // The R_alloc scratch of both paths is freed only here, after the record holds copies of
  // everything it needs.
  vmaxset(mark);
  return result;
}
