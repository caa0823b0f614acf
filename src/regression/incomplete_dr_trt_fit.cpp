// C_vask_incomplete_dr_trt_fit: for one date pair of an incomplete panel,
// the risk set (rows of the listed groups whose A-unit is posted at both
// dates), the logistic propensity fit with its information factor, the
// odds-weighted IPW and DR contrasts of the outcome difference against a
// given OR fit, and the per-group sums and coefficient derivatives from
// which the R layer assembles influence functions.
#define USE_FC_LEN_T
#include "regression/regression.h"

#include "propensity/propensity.h"

#include <R_ext/BLAS.h>

#include <cfloat>
#include <climits>
#include <cmath>

namespace {

// Bounds both the number of groups and the size of group_map, which holds largest_id + 1 ints.
constexpr int kMaxGroupId = 1000000;

// Borrowed pointers into the R arguments plus the validated scalars, filled by read_trt_input and
// only read by dr_trt_fit.
struct TrtInput {
  const double *y;
  R_xlen_t n_y;
  const int *post_a;
  const int *post_obs;
  R_xlen_t P;
  // One-based inclusive positions in post_a: the unit is searched within range[0..1] for date s
  // and within range[2..3] for date t.
  int64_t range[4];  // first and last posting of s, then of t
  const int *row_group;
  const int *row_unit;
  const double *row_w;
  int L;
  const double *Z;
  int n_A, q;
  const int *group_id;
  int G;
  int largest_id;
  // The first G entries of group_factors; multiplier points to the next G entries.
  const double *divisor;     // G
  const double *multiplier;  // G
  const int *trt_cols;
  int k;
  const int *or_cols;
  int m;
  // lambda scales the OR covariates, and alpha is the intercept added to the fitted part.
  double lambda, alpha;
  const double *gamma;
  double N;
  // The exact risk-set size: collection fails if it finds more or fewer matching rows.
  int n_r;
  double tol;
  int maxit;
};

// A count given as a double: finite, inside [lower, INT_MAX] once truncated
// toward zero. NaN, infinities and values beyond R's integer range are
// refused, never converted.
bool read_truncated_count(double x, int lower, int *out) {
  // Truncation goes toward zero, so 3.7 gives 3 and -0.5 gives 0, and 0 is refused when lower is
  // 1.
  if (!std::isfinite(x)) return false;
  const double truncated = std::trunc(x);
  if (!(truncated >= (double)lower && truncated <= (double)INT_MAX)) return false;
  *out = (int)truncated;
  return true;
}

// Reads one-based covariate column numbers, each in 1..q; an empty vector is accepted with count
// 0.
bool read_columns(SEXP x, int q, const int **out, int *count) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) > INT_MAX) return false;
  *count = (int)XLENGTH(x);
  *out = ints_or_null(x);
  if (*out == nullptr && *count > 0) return false;
  for (int j = 0; j < *count; ++j)
    if ((*out)[j] == NA_INTEGER || (*out)[j] < 1 || (*out)[j] > q) return false;
  return true;
}

bool read_trt_input(SEXP y, SEXP post_a_index, SEXP post_obs_index,
                    SEXP pair_ranges, SEXP row_groups, SEXP row_units,
                    SEXP row_weights, SEXP covariates, SEXP group_ids,
                    SEXP group_factors, SEXP columns, SEXP or_model,
                    SEXP control, TrtInput *in) {
  if (TYPEOF(y) != REALSXP || OBJECT(y)) return false;
  if (TYPEOF(post_a_index) != INTSXP || OBJECT(post_a_index)) return false;
  if (TYPEOF(post_obs_index) != INTSXP || OBJECT(post_obs_index)) return false;
  in->n_y = XLENGTH(y);
  in->P = XLENGTH(post_a_index);
  // post_obs_index runs parallel to post_a_index: the entry at the same position gives the
  // observation row of y.
  if (XLENGTH(post_obs_index) != in->P) return false;
  in->y = doubles_or_null(y);
  in->post_a = ints_or_null(post_a_index);
  in->post_obs = ints_or_null(post_obs_index);
  if (TYPEOF(pair_ranges) != INTSXP || XLENGTH(pair_ranges) != 4) return false;
  const int *ranges = ints_or_null(pair_ranges);
  if (ranges == nullptr) return false;
  // Checks the s pair and then the t pair: each must be non-NA and satisfy 1 <= first <= last <=
  // P; with P = 10, (3, 5, 6, 10) passes and (5, 3, 6, 10) fails.
  for (int e = 0; e < 4; e += 2) {
    if (ranges[e] == NA_INTEGER || ranges[e + 1] == NA_INTEGER ||
        ranges[e] < 1 || ranges[e] > ranges[e + 1] || ranges[e + 1] > in->P)
      return false;
  }
  for (int e = 0; e < 4; ++e) in->range[e] = ranges[e];
  // A null data pointer is tolerated only for an empty y.
  if (in->post_a == nullptr || in->post_obs == nullptr ||
      (in->y == nullptr && in->n_y > 0))
    return false;
  if (TYPEOF(row_groups) != INTSXP || OBJECT(row_groups) ||
      TYPEOF(row_units) != INTSXP || OBJECT(row_units) ||
      TYPEOF(row_weights) != REALSXP || OBJECT(row_weights))
    return false;
  const R_xlen_t L = XLENGTH(row_groups);
  if (L < 1 || L > INT_MAX || XLENGTH(row_units) != L || XLENGTH(row_weights) != L)
    return false;
  in->L = (int)L;
  in->row_group = ints_or_null(row_groups);
  in->row_unit = ints_or_null(row_units);
  in->row_w = doubles_or_null(row_weights);
  if (OBJECT(covariates) || !read_double_matrix_dims(covariates, &in->n_A, &in->q) ||
      in->n_A < 1 || in->q < 1)
    return false;
  in->Z = doubles_or_null(covariates);
  // At least two groups are required, since position 1 marks the treated group and the others form
  // the comparison.
  if (TYPEOF(group_ids) != INTSXP || XLENGTH(group_ids) < 2 ||
      XLENGTH(group_ids) > kMaxGroupId)
    return false;
  in->G = (int)XLENGTH(group_ids);
  in->group_id = ints_or_null(group_ids);
  if (in->row_group == nullptr || in->row_unit == nullptr || in->row_w == nullptr ||
      in->Z == nullptr || in->group_id == nullptr)
    return false;
  in->largest_id = 0;
  // Ids must be positive, and duplicates are allowed here; group_map later keeps the last position
  // of a repeated id.
  for (int g = 0; g < in->G; ++g) {
    const int id = in->group_id[g];
    if (id == NA_INTEGER || id < 1) return false;
    if (id > in->largest_id) in->largest_id = id;
  }
  if (in->largest_id > kMaxGroupId) return false;
  // group_factors holds the G divisors and then the G multipliers; for G = 3, entries 0-2 are
  // divisors and entries 3-5 are multipliers.
  if (TYPEOF(group_factors) != REALSXP || XLENGTH(group_factors) != 2 * (R_xlen_t)in->G)
    return false;
  in->divisor = doubles_or_null(group_factors);
  if (in->divisor == nullptr) return false;
  in->multiplier = in->divisor + in->G;
  if (TYPEOF(columns) != VECSXP || XLENGTH(columns) != 2) return false;
  if (!read_columns(VECTOR_ELT(columns, 0), in->q, &in->trt_cols, &in->k) ||
      !read_columns(VECTOR_ELT(columns, 1), in->q, &in->or_cols, &in->m))
    return false;
  // The propensity model needs between 1 and kMaxLogitColumns columns, while the OR column count m
  // may be zero.
  if (in->k < 1 || in->k > kMaxLogitColumns) return false;
  if (TYPEOF(or_model) != VECSXP || XLENGTH(or_model) != 2) return false;
  SEXP scale = VECTOR_ELT(or_model, 0), gamma = VECTOR_ELT(or_model, 1);
  // or_model is a list of the pair (lambda, alpha) and gamma, whose length must equal the OR
  // column count.
  if (TYPEOF(scale) != REALSXP || XLENGTH(scale) != 2 || TYPEOF(gamma) != REALSXP ||
      XLENGTH(gamma) != in->m)
    return false;
  const double *sv = doubles_or_null(scale);
  in->gamma = doubles_or_null(gamma);
  if (sv == nullptr || (in->gamma == nullptr && in->m > 0)) return false;
  in->lambda = sv[0];
  in->alpha = sv[1];
  if (TYPEOF(control) != REALSXP || XLENGTH(control) != 5) return false;
  const double *cv = doubles_or_null(control);
  if (cv == nullptr) return false;
  // control holds N at 0, n_r at 2, tol at 3 and maxit at 4; entry 1 is not read.
  in->N = cv[0];
  in->tol = cv[3];
  if (!std::isfinite(in->N) || !(in->N > 0.0)) return false;
  // n_r must be at least k, so the risk set can supply as many rows as there are coefficients.
  if (!read_truncated_count(cv[2], in->k, &in->n_r)) return false;
  if (!std::isfinite(in->tol) || !(in->tol > 0.0)) return false;
  if (!read_truncated_count(cv[4], 1, &in->maxit)) return false;
  return true;
}

// Per-row arrays of the risk set.
struct RiskSet {
  // Column-major, with leading dimension n_r.
  double *X;      // n_r x k
  double *V;      // n_r x m, already scaled by lambda
  // 1 for rows of the first listed group (position 1), 0 for the other groups.
  double *D;
  int *group;     // 0-based group position
  double *dy;
  // The group multiplier times the row weight.
  double *w;
};

bool collect_risk_set(const TrtInput &in, const int *group_map, RiskSet *rs) {
  // The search hints start at the first posting of each date and are carried across all rows.
  int64_t remembered_s = in.range[0], remembered_t = in.range[2];
  int collected = 0;
  const int n_r = in.n_r;
  for (int i = 0; i < in.L; ++i) {
    const int id = in.row_group[i];
    // Rows whose group id is missing, out of range or not listed are skipped, not treated as
    // errors.
    if (id == NA_INTEGER || id < 1 || id > in.largest_id) continue;
    const int position = group_map[id];
    if (position == 0) continue;
    const int a = in.row_unit[i];
    if (a == NA_INTEGER || a < 1 || a > in.n_A) continue;
    const int64_t at_s =
        gallop_search(in.post_a, in.range[0], in.range[1], a, &remembered_s);
    // A negative result means the unit has no posting in that date's range, so the row leaves the
    // risk set.
    if (at_s < 0) continue;
    const int64_t at_t =
        gallop_search(in.post_a, in.range[2], in.range[3], a, &remembered_t);
    if (at_t < 0) continue;
    // Finding a match after n_r rows are already filled means the size in control is wrong, so the
    // whole fit fails.
    if (collected == n_r) return false;
    // The search positions are one-based, hence the minus one.
    const int o_s = in.post_obs[at_s - 1], o_t = in.post_obs[at_t - 1];
    if (o_s == NA_INTEGER || o_t == NA_INTEGER || o_s < 1 || o_t < 1 ||
        o_s > in.n_y || o_t > in.n_y)
      return false;
    const double y_s = in.y[o_s - 1], y_t = in.y[o_t - 1], dy = y_t - y_s;
    if (!std::isfinite(y_s) || !std::isfinite(y_t) || !std::isfinite(dy))
      return false;
    const int r = collected++;
    for (int j = 0; j < in.k; ++j)
      rs->X[r + (R_xlen_t)n_r * j] =
          in.Z[(a - 1) + (R_xlen_t)in.n_A * (in.trt_cols[j] - 1)];
    for (int j = 0; j < in.m; ++j)
      rs->V[r + (R_xlen_t)n_r * j] =
          in.Z[(a - 1) + (R_xlen_t)in.n_A * (in.or_cols[j] - 1)];
    // Position 1 (the first listed group) is the treated side.
    rs->D[r] = position == 1 ? 1.0 : 0.0;
    rs->group[r] = position - 1;
    rs->dy[r] = dy;
    rs->w[r] = in.multiplier[position - 1] * in.row_w[i];
  }
  // Too few matches also fail, so n_r must equal the count of matching rows exactly.
  return collected == n_r;
}

// The new element is stored in record at once, so it is protected along with record; for a matrix
// the type is ignored, and for a vector the cols argument is ignored.
SEXP new_record_element(SEXP record, int index, SEXPTYPE type, int rows,
                        int cols, bool matrix) {
  SEXP x = matrix ? alloc_double_matrix_or_null(rows, cols)
                  : alloc_vector_or_null(type, (R_xlen_t)rows);
  if (x != R_NilValue) SET_VECTOR_ELT(record, index, x);
  return x;
}

SEXP dr_trt_fit(const TrtInput &in, int *held) {
  const int n_r = in.n_r, k = in.k, m = in.m, G = in.G;
  // Indexed directly by group id, from 0 to largest_id.
  int *group_map = protected_ints_or_null((R_xlen_t)in.largest_id + 1, held);
  RiskSet rs;
  rs.X = protected_doubles_or_null((R_xlen_t)n_r * k, held);
  rs.V = protected_doubles_or_null((R_xlen_t)n_r * m, held);
  rs.D = protected_doubles_or_null(n_r, held);
  rs.group = protected_ints_or_null(n_r, held);
  rs.dy = protected_doubles_or_null(n_r, held);
  rs.w = protected_doubles_or_null(n_r, held);
  if (group_map == nullptr || rs.X == nullptr || rs.V == nullptr ||
      rs.D == nullptr || rs.group == nullptr || rs.dy == nullptr || rs.w == nullptr)
    return R_NilValue;
  for (int id = 0; id <= in.largest_id; ++id) group_map[id] = 0;
  // With group_ids (7, 3), map[7] = 1 and map[3] = 2, and every other id maps to 0 (unlisted).
  for (int g = 0; g < G; ++g) group_map[in.group_id[g]] = g + 1;  // last wins
  if (!collect_risk_set(in, group_map, &rs)) return R_NilValue;

  int positive = 0;
  long double weight_sum = 0.0L, start_deviance = 0.0L;
  for (int i = 0; i < n_r; ++i) {
    const double w = rs.w[i];
    // The negated comparison refuses NaN as well as negative weights.
    if (!std::isfinite(w) || !(w >= 0.0)) return R_NilValue;
    if (w > 0.0) ++positive;
    weight_sum += w;
    // 2 kLn2 w per row is summed as the starting deviance handed to logit_irls.
    start_deviance += 2.0 * kLn2 * w;
  }
  const double total_weight = (double)weight_sum;
  // At least k rows must carry positive weight.
  if (positive < k || !std::isfinite(total_weight) || !(total_weight > 0.0))
    return R_NilValue;
  if (!logit_design_screen(rs.X, rs.D, rs.w, n_r, k, false)) return R_NilValue;

  double *beta = protected_doubles_or_null(k, held);
  double *factor = protected_doubles_or_null((R_xlen_t)k * k, held);
  double *eta = protected_doubles_or_null(n_r, held);
  double *mu = protected_doubles_or_null(n_r, held);
  double *hessian_weight = protected_doubles_or_null(n_r, held);
  double *kappa = protected_doubles_or_null(n_r, held);
  double *odds = protected_doubles_or_null(n_r, held);
  double *scaled = protected_doubles_or_null((R_xlen_t)n_r * k, held);
  if (beta == nullptr || factor == nullptr || eta == nullptr || mu == nullptr ||
      hessian_weight == nullptr || kappa == nullptr || odds == nullptr ||
      scaled == nullptr)
    return R_NilValue;
  LogitIrlsFit fit;
  fit.beta = beta;
  fit.factor = factor;
  fit.eta = eta;
  fit.mu = mu;
  const LogitIrlsProblem problem = {rs.X, rs.D,  rs.w,  n_r, k, in.tol,
                                    in.maxit, (double)start_deviance, true, 0};
  if (!logit_irls(problem, &fit)) return R_NilValue;

  double mu_min = DBL_MAX, mu_max = -DBL_MAX, w_max = -DBL_MAX;
  double capped = 0.0, capped_comparison = 0.0;
  for (int i = 0; i < n_r; ++i) {
    // Probabilities are recomputed from eta as e / (1 + e); any row outside the floor and ceiling,
    // or with zero variance, fails the whole fit.
    const double e = std::exp(eta[i]);
    const double p = e / (1.0 + e);
    if (!(p > kLogitProbFloor && p < kLogitProbCeiling) || !(p * (1.0 - p) > 0.0))
      return R_NilValue;
    mu[i] = p;
    hessian_weight[i] = rs.w[i] * p * (1.0 - p);
    // A capped row gets odds kCappedOdds and kappa 0, so its odds no longer move with beta and the
    // derivative sums below drop it.
    if (p >= kLogitProbCap) {
      kappa[i] = 0.0;
      odds[i] = kCappedOdds;
      capped += 1.0;
      if (rs.D[i] == 0.0) capped_comparison += 1.0;
    } else {
      kappa[i] = 1.0;
      // Uncapped odds are exp(eta), which equals p / (1 - p).
      odds[i] = e;
    }
    if (p < mu_min) mu_min = p;
    if (p > mu_max) mu_max = p;
    if (rs.w[i] > w_max) w_max = rs.w[i];
  }
  // H = X' diag(w mu (1 - mu)) X / N and its upper factor.
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < n_r; ++i)
      scaled[i + (R_xlen_t)n_r * j] = rs.X[i + (R_xlen_t)n_r * j] * hessian_weight[i];
  double *H = protected_doubles_or_null((R_xlen_t)k * k, held);
  double *U = protected_doubles_or_null((R_xlen_t)k * k, held);
  if (H == nullptr || U == nullptr) return R_NilValue;
  {
    const double unit = 1.0, zero = 0.0;
    int rows = n_r, cols = k;
    // X' times scaled gives the k x k matrix X' diag(hessian_weight) X, because each row of scaled
    // is a row of X times its Hessian weight.
    F77_CALL(dgemm)("T", "N", &cols, &cols, &rows, &unit, rs.X, &rows, scaled,
                    &rows, &zero, H, &cols FCONE FCONE);
  }
  // Every entry must stay finite after division by N, before the Cholesky step.
  for (int e = 0; e < k * k; ++e) {
    H[e] = H[e] / in.N;
    if (!std::isfinite(H[e])) return R_NilValue;
  }
  // cholesky_upper writes the upper factor of H into U and fails otherwise.
  if (!cholesky_upper(H, U, k)) return R_NilValue;

  // OR pass: fitted part lambda V gamma, residuals and the side sums.
  double *fitted = protected_doubles_or_null(n_r, held);
  double *residual = protected_doubles_or_null(n_r, held);
  if (fitted == nullptr || residual == nullptr) return R_NilValue;
  // V is scaled by lambda in place, so the column means below are means of lambda V.
  for (R_xlen_t e = 0; e < (R_xlen_t)n_r * m; ++e) rs.V[e] = in.lambda * rs.V[e];
  if (m > 0) {
    const double unit = 1.0, zero = 0.0;
    int rows = n_r, cols = m, one = 1;
    // The fitted part is computed as lambda V gamma, an n_r x 1 product.
    F77_CALL(dgemm)("N", "N", &rows, &one, &cols, &unit, rs.V, &rows, in.gamma,
                    &cols, &zero, fitted, &rows FCONE FCONE);
  } else {
    for (int i = 0; i < n_r; ++i) fitted[i] = 0.0;
  }
  long double sum_t = 0.0L, sum_c = 0.0L, sum_t_dy = 0.0L, sum_c_dy = 0.0L,
              sum_t_e = 0.0L, sum_c_e = 0.0L;
  // Treated rows carry weight w; comparison rows carry w times their odds; the residual removes
  // the fitted part and alpha from dy.
  for (int i = 0; i < n_r; ++i) {
    const double wt = rs.w[i] * rs.D[i];
    const double wc = (1.0 - rs.D[i]) * rs.w[i] * odds[i];
    residual[i] = rs.dy[i] - (fitted[i] + in.alpha);
    sum_t += wt;
    sum_c += wc;
    sum_t_dy += (long double)(wt * rs.dy[i]);
    sum_c_dy += (long double)(wc * rs.dy[i]);
    sum_t_e += (long double)(wt * residual[i]);
    sum_c_e += (long double)(wc * residual[i]);
  }
  const double total_t = (double)sum_t, total_c = (double)sum_c;
  // Both weight totals divide later sums, so each share must be finite and positive.
  const double p_T = total_t / in.N, p_C = total_c / in.N;
  if (!std::isfinite(p_T) || !(p_T > 0.0) || !std::isfinite(p_C) || !(p_C > 0.0))
    return R_NilValue;
  // Weighted means: treated weights (1, 1) with dy (2, 4) give T_dy = 3.
  const double T_dy = (double)sum_t_dy / total_t, C_dy = (double)sum_c_dy / total_c;
  const double T_res = (double)sum_t_e / total_t, C_res = (double)sum_c_e / total_c;

  SEXP record = alloc_vector_or_null(VECSXP, 13);
  if (record == R_NilValue) return R_NilValue;
  PROTECT(record);
  ++*held;
  // Slots 9-11 hold the per-column treated mean, comparison mean and their difference.
  SEXP mean_t = new_record_element(record, 9, REALSXP, m, 0, false);
  SEXP mean_c = new_record_element(record, 10, REALSXP, m, 0, false);
  SEXP mean_diff = new_record_element(record, 11, REALSXP, m, 0, false);
  if (mean_t == R_NilValue || mean_c == R_NilValue || mean_diff == R_NilValue)
    return R_NilValue;
  long double adjustment = 0.0L;
  // For each OR column, the adjustment adds (treated mean - comparison mean) times gamma_j.
  for (int j = 0; j < m; ++j) {
    long double st = 0.0L, sc = 0.0L;
    for (int i = 0; i < n_r; ++i) {
      const double v = rs.V[i + (R_xlen_t)n_r * j];
      st += (long double)((rs.w[i] * rs.D[i]) * v);
      sc += (long double)(((1.0 - rs.D[i]) * rs.w[i] * odds[i]) * v);
    }
    const double mt = (double)st / total_t, mc = (double)sc / total_c;
    if (!std::isfinite(mt) || !std::isfinite(mc)) return R_NilValue;
    REAL(mean_t)[j] = mt;
    REAL(mean_c)[j] = mc;
    REAL(mean_diff)[j] = mt - mc;
    adjustment += (long double)((mt - mc) * in.gamma[j]);
  }
  // Algebraically dr equals adjusted: alpha cancels, and the fitted means equal mean_t' gamma and
  // mean_c' gamma. The two come from different sums, so they can differ by rounding.
  const double ipw = T_dy - C_dy, dr = T_res - C_res;
  const double adjusted = ipw - (double)adjustment;
  if (!std::isfinite(T_dy) || !std::isfinite(C_dy) || !std::isfinite(ipw) ||
      !std::isfinite(T_res) || !std::isfinite(C_res) || !std::isfinite(dr) ||
      !std::isfinite(adjusted))
    return R_NilValue;

  // Group sums, scaled by f_g = -1 / (N r_g) (0 for a divisor <= 1e-6).
  long double *score_sums = alloc_long_double_sums((size_t)k * G);
  // Each group keeps four sums: centred treated residuals over p_T, centred comparison residuals
  // over p_C, treated weight and comparison weight; dy_sums repeats this with dy in place of the
  // residual.
  long double *res_sums = alloc_long_double_sums((size_t)4 * G);
  long double *dy_sums = alloc_long_double_sums((size_t)4 * G);
  for (int i = 0; i < n_r; ++i) {
    const int g = rs.group[i];
    const double wt = rs.w[i] * rs.D[i];
    const double wc = (1.0 - rs.D[i]) * rs.w[i] * odds[i];
    // The logistic score weight is (D - mu) w, which gives each group's propensity score
    // contribution.
    const double score_weight = (rs.D[i] - mu[i]) * rs.w[i];
    for (int j = 0; j < k; ++j)
      score_sums[(size_t)k * g + j] +=
          (long double)(rs.X[i + (R_xlen_t)n_r * j] * score_weight);
    long double *rg = res_sums + 4 * (size_t)g;
    rg[0] += (long double)((residual[i] - T_res) * wt / p_T);
    rg[1] += (long double)((residual[i] - C_res) * wc / p_C);
    rg[2] += wt;
    rg[3] += wc;
    long double *dg = dy_sums + 4 * (size_t)g;
    dg[0] += (long double)((rs.dy[i] - T_dy) * wt / p_T);
    dg[1] += (long double)((rs.dy[i] - C_dy) * wc / p_C);
    dg[2] += wt;
    dg[3] += wc;
  }
  SEXP group_scores = new_record_element(record, 3, REALSXP, k, G, true);
  SEXP group_res = new_record_element(record, 4, REALSXP, 4, G, true);
  SEXP group_dy = new_record_element(record, 6, REALSXP, 4, G, true);
  if (group_scores == R_NilValue || group_res == R_NilValue || group_dy == R_NilValue)
    return R_NilValue;
  for (int g = 0; g < G; ++g) {
    const double r_g = in.divisor[g];
    // For example, N = 100 and r_g = 0.5 give f = -0.02, while a divisor at or below kRateFloor
    // gives f = 0 and zeroes that group.
    const double f = r_g > kRateFloor ? -1.0 / (in.N * r_g) : 0.0;
    for (int j = 0; j < k; ++j) {
      const double v = (double)score_sums[(size_t)k * g + j] * f;
      if (!std::isfinite(v)) return R_NilValue;
      REAL(group_scores)[j + (R_xlen_t)k * g] = v;
    }
    for (int e = 0; e < 4; ++e) {
      const double a = (double)res_sums[4 * (size_t)g + e] * f;
      const double b = (double)dy_sums[4 * (size_t)g + e] * f;
      if (!std::isfinite(a) || !std::isfinite(b)) return R_NilValue;
      REAL(group_res)[e + 4 * (R_xlen_t)g] = a;
      REAL(group_dy)[e + 4 * (R_xlen_t)g] = b;
    }
  }
  // Derivatives with respect to the propensity coefficients: only the
  // uncapped comparison rows move with beta.
  SEXP res_deriv = new_record_element(record, 5, REALSXP, 4, k, true);
  SEXP dy_deriv = new_record_element(record, 7, REALSXP, 4, k, true);
  if (res_deriv == R_NilValue || dy_deriv == R_NilValue) return R_NilValue;
  // Treated weights do not depend on beta, so entries 0 and 2 are zero; since d odds / d beta =
  // odds x for uncapped rows, entry 1 differentiates the centred comparison sum and entry 3 the
  // comparison weight sum.
  for (int j = 0; j < k; ++j) {
    long double d_res = 0.0L, d_dy = 0.0L, d_w = 0.0L;
    for (int i = 0; i < n_r; ++i) {
      const double wc = (1.0 - rs.D[i]) * rs.w[i] * odds[i];
      const double x = rs.X[i + (R_xlen_t)n_r * j];
      d_res += (long double)((residual[i] - C_res) * wc * kappa[i] * x);
      d_dy += (long double)((rs.dy[i] - C_dy) * wc * kappa[i] * x);
      d_w += (long double)(wc * kappa[i] * x);
    }
    const double r2 = (double)d_res / (p_C * in.N);
    const double y2 = (double)d_dy / (p_C * in.N);
    const double w4 = (double)d_w / in.N;
    if (!std::isfinite(r2) || !std::isfinite(y2) || !std::isfinite(w4))
      return R_NilValue;
    double *rc = REAL(res_deriv) + 4 * (R_xlen_t)j;
    double *yc = REAL(dy_deriv) + 4 * (R_xlen_t)j;
    rc[0] = 0.0; rc[1] = r2; rc[2] = 0.0; rc[3] = w4;
    yc[0] = 0.0; yc[1] = y2; yc[2] = 0.0; yc[3] = w4;
  }

  // Record layout: slot 0 coefficients, 1 the Cholesky factor, 2 the iteration count, 3-7 group
  // sums and derivatives, 8 estimates, 9-11 OR means, 12 summary.
  SEXP coefficients = new_record_element(record, 0, REALSXP, k, 0, false);
  SEXP chol = new_record_element(record, 1, REALSXP, k, k, true);
  SEXP estimates = new_record_element(record, 8, REALSXP, 12, 0, false);
  SEXP summary = new_record_element(record, 12, REALSXP, 6, 0, false);
  if (coefficients == R_NilValue || chol == R_NilValue || estimates == R_NilValue ||
      summary == R_NilValue)
    return R_NilValue;
  for (int j = 0; j < k; ++j) REAL(coefficients)[j] = beta[j];
  for (int e = 0; e < k * k; ++e) REAL(chol)[e] = U[e];
  SET_VECTOR_ELT(record, 2, Rf_ScalarInteger(fit.iter));
  // T_res appears three times, at positions 0, 4 and 10.
  const double est[12] = {T_res, C_res, p_T, p_C,  T_res, C_res,
                          dr,    T_dy,  C_dy, ipw, T_res, adjusted};
  for (int e = 0; e < 12; ++e) REAL(estimates)[e] = est[e];
  // Summary values: the range of mu, the risk-set size, the capped count, the capped comparison
  // count and the largest weight.
  const double diag[6] = {mu_min, mu_max, (double)n_r, capped, capped_comparison,
                          w_max};
  for (int e = 0; e < 6; ++e) REAL(summary)[e] = diag[e];
  return record;
}

}  // namespace

SEXP C_vask_incomplete_dr_trt_fit(SEXP y, SEXP post_a_index,
                                  SEXP post_obs_index, SEXP pair_ranges,
                                  SEXP row_groups, SEXP row_units,
                                  SEXP row_weights, SEXP covariates,
                                  SEXP group_ids, SEXP group_factors,
                                  SEXP columns, SEXP or_model, SEXP control) {
  // If validation fails, held stays 0; otherwise every protection made by dr_trt_fit is released
  // here, whether the fit succeeded or not.
  const void *mark = vmaxget();
  int held = 0;
  SEXP out = R_NilValue;
  TrtInput in;
  if (read_trt_input(y, post_a_index, post_obs_index, pair_ranges, row_groups,
                     row_units, row_weights, covariates, group_ids,
                     group_factors, columns, or_model, control, &in))
    out = dr_trt_fit(in, &held);
  vmaxset(mark);
  UNPROTECT(held);
  return out;
}
