// C_gmm_cp08_dr_treatment_batch: one pass over the estimation sample of the
// DR treatment model. Per model (a date pair with its OR multiplier,
// intercept and support rates): outcome differences, OR residuals, weighted
// plus- and minus-side means, and the summary blocks from which the R layer
// builds the model's parameter columns for the DR assembly.
#include <climits>
#include <cmath>

#include "cp08/cp08.h"

namespace {

const char *const kRoutine = "C_gmm_cp08_dr_treatment_batch";
const char *const kAliasMessage =
    "Allocated output aliases input in `C_gmm_cp08_dr_treatment_batch`.";
// Support rates at or below this floor, negative ones included, give the cohort a zero multiplier
// V in summarise_model, so its cross and U blocks stay zero instead of taking -1 / (N * rate).
constexpr double kRateFloor = 1e-6;

// A running sum kept in double or, with `extended`, in long double and
// rounded once when read.
struct RunningSum {
  bool extended;
  long double wide;
  double plain;
  // Both accumulators are cleared whatever the mode, so switching `extended` never leaves a stale
  // partial in the unused one.
  void reset() { wide = 0.0L; plain = 0.0; }
  void add(double x) {
    if (extended) wide += x; else plain += x;
  }
  double value() const { return extended ? extended_to_double(wide) : plain; }
};

// Every sum in this file is made here, so each one starts at zero in the precision chosen by the
// ctl flag.
RunningSum new_sum(bool extended) {
  RunningSum s;
  s.extended = extended;
  s.reset();
  return s;
}

// The validated view of one call's inputs; matrices are column-major R storage, so entry (i, o) of
// an n-row matrix sits at i + n * o.
struct BatchInputs {
  SlotPanel panel;
  int64_t calendar_size;
  // The 1-based frame rows of the estimation sample, checked to lie in the frame and to strictly
  // increase.
  const int *rows;
  int n;
  const double *X_trt;
  int p_trt;
  const double *Z_or;
  int p_or;
  const double *beta;
  const double *wp;
  const double *wm;
  // A list of m integer vectors of 1-based positions into the n sample rows; each vector strictly
  // increases and may be empty.
  SEXP cohort_rows;
  int m;
  const double *score_sums;
  const double *wm_design;
  // Normalizers for the plus and minus means (sum_wp, sum_wm), for the cohort partials (dp, dm),
  // and the sample size N; all are taken as given rather than recomputed from wp and wm.
  double sum_wp, sum_wm, dp, dm, N;
  const int *pairs;
  int K;
  // (m + 2) x K: per model the OR multiplier L, the intercept alpha, then one nonzero support rate
  // per cohort.
  const double *model_par;
  int chunk_rows;
  bool extended;
};

// Raises a malformed-input error on the first violated rule and returns only when every array
// agrees with n, p_trt, p_or, m and K.
BatchInputs read_batch_inputs(SEXP y, SEXP date_start, SEXP post_a_index,
                              SEXP post_obs_index, SEXP rows, SEXP a_index,
                              SEXP X_trt, SEXP Z_or, SEXP beta, SEXP wp,
                              SEXP wm, SEXP cohort_rows, SEXP score_sums,
                              SEXP wm_design, SEXP norm, SEXP pairs,
                              SEXP model_par, SEXP ctl) {
  BatchInputs in{};
  in.panel = read_slot_postings(kRoutine, y, date_start, post_a_index,
                                post_obs_index, &in.calendar_size);
  const R_xlen_t n = check_typed_vector(0, rows, INTSXP, kRoutine, "rows");
  const R_xlen_t n_frame =
      check_typed_vector(0, a_index, INTSXP, kRoutine, "a_index");
  // The !(x > 0) and !(x >= 1) forms below also reject NaN, since every comparison with NaN is
  // false.
  if (n_frame == 0 || n_frame > INT_MAX || n == 0 || n > n_frame ||
      in.calendar_size == 0 || in.calendar_size > INT_MAX)
    raise_malformed(0, kRoutine, "rows exceed the frame or calendar is empty");
  in.rows = INTEGER(rows);
  in.n = (int)n;
  for (int i = 0; i < in.n; ++i) {
    if (in.rows[i] == NA_INTEGER || in.rows[i] < 1 || in.rows[i] > n_frame)
      raise_malformed(0, kRoutine, "rows outside the frame");
  }
  for (int i = 1; i < in.n; ++i) {
    if (in.rows[i] <= in.rows[i - 1])
      raise_malformed(0, kRoutine, "rows must strictly increase");
  }
  in.panel.a_index = INTEGER(a_index);
  const MatrixShape xs =
      check_typed_matrix(0, X_trt, REALSXP, kRoutine, "X_trt", in.n, 0);
  in.X_trt = REAL(X_trt);
  in.p_trt = xs.cols;
  // Z_or is checked by hand so that a matrix with zero columns is accepted; p_or = 0 then gives an
  // empty fit and zero-length d_bar blocks.
  SEXP dim = Rf_getAttrib(Z_or, R_DimSymbol);
  if (TYPEOF(Z_or) != REALSXP || OBJECT(Z_or) || TYPEOF(dim) != INTSXP ||
      XLENGTH(dim) != 2 || INTEGER(dim)[0] != in.n ||
      INTEGER(dim)[1] == NA_INTEGER || INTEGER(dim)[1] < 0 ||
      XLENGTH(Z_or) != (R_xlen_t)in.n * INTEGER(dim)[1])
    raise_malformed(0, kRoutine,
                    "Z_or must be an n x p_or double matrix with p_or >= 0");
  in.Z_or = REAL(Z_or);
  in.p_or = INTEGER(dim)[1];
  if (TYPEOF(beta) != REALSXP || OBJECT(beta) || XLENGTH(beta) != in.p_or)
    raise_malformed(0, kRoutine, "beta length must equal ncol(Z_or)");
  in.beta = REAL(beta);
  for (int o = 0; o < in.p_or; ++o) {
    if (!std::isfinite(in.beta[o])) raise_malformed(0, kRoutine, "beta must be finite");
  }
  if (TYPEOF(wp) != REALSXP || OBJECT(wp) || XLENGTH(wp) != in.n ||
      TYPEOF(wm) != REALSXP || OBJECT(wm) || XLENGTH(wm) != in.n)
    raise_malformed(0, kRoutine, "wp and wm must have length n");
  in.wp = REAL(wp);
  in.wm = REAL(wm);
  if (TYPEOF(cohort_rows) != VECSXP || OBJECT(cohort_rows) ||
      XLENGTH(cohort_rows) == 0 || XLENGTH(cohort_rows) > INT_MAX)
    raise_malformed(0, kRoutine,
                    "cohort_rows must be a nonempty list of integer row vectors");
  in.cohort_rows = cohort_rows;
  in.m = (int)XLENGTH(cohort_rows);
  for (int j = 0; j < in.m; ++j) {
    SEXP positions = VECTOR_ELT(cohort_rows, j);
    const R_xlen_t count =
        check_typed_vector(0, positions, INTSXP, kRoutine, "cohort_rows[[k]]");
    if (count > in.n) raise_malformed(0, kRoutine, "cohort_rows[[k]] exceeds n");
    const int *at = INTEGER(positions);
    for (R_xlen_t e = 0; e < count; ++e) {
      if (at[e] == NA_INTEGER || at[e] < 1 || at[e] > in.n)
        raise_malformed(0, kRoutine, "cohort_rows[[k]] outside 1..n");
    }
    for (R_xlen_t e = 1; e < count; ++e) {
      if (at[e] <= at[e - 1])
        raise_malformed(0, kRoutine, "cohort_rows[[k]] must strictly increase");
    }
  }
  check_typed_matrix(0, score_sums, REALSXP, kRoutine, "score_sums", in.p_trt,
                     in.m);
  in.score_sums = REAL(score_sums);
  if (TYPEOF(wm_design) != REALSXP || OBJECT(wm_design) ||
      XLENGTH(wm_design) != in.p_trt)
    raise_malformed(0, kRoutine, "wm_design length must equal p_trt");
  in.wm_design = REAL(wm_design);
  if (TYPEOF(norm) != REALSXP || OBJECT(norm) || XLENGTH(norm) != 5)
    raise_malformed(0, kRoutine, "norm must be (sum_wp, sum_wm, dp, dm, N)");
  const double *nv = REAL(norm);
  // Only the first four entries must be strictly positive; N is held to at least 1 because it
  // divides every V and V_dr entry.
  for (int e = 0; e < 4; ++e) {
    if (!std::isfinite(nv[e]) || !(nv[e] > 0.0))
      raise_malformed(0, kRoutine, "normalizers and N must be positive finite");
  }
  if (!std::isfinite(nv[4]) || !(nv[4] >= 1.0))
    raise_malformed(0, kRoutine, "normalizers and N must be positive finite");
  in.sum_wp = nv[0];
  in.sum_wm = nv[1];
  in.dp = nv[2];
  in.dm = nv[3];
  in.N = nv[4];
  const MatrixShape ps =
      check_typed_matrix(0, pairs, INTSXP, kRoutine, "pairs", 2, 0);
  in.pairs = INTEGER(pairs);
  in.K = ps.cols;
  check_typed_matrix(0, model_par, REALSXP, kRoutine, "model_par", in.m + 2,
                     in.K);
  in.model_par = REAL(model_par);
  // The pair matrix is 2 x K, so walking 2K consecutive entries checks both dates (s, t) of every
  // model.
  for (int64_t e = 0; e < 2 * (int64_t)in.K; ++e) {
    const int d = in.pairs[e];
    if (d == NA_INTEGER || d < 1 || d > in.calendar_size)
      raise_malformed(0, kRoutine, "pair dates outside the calendar");
  }
  for (int k = 0; k < in.K; ++k) {
    const double *par = in.model_par + (int64_t)(in.m + 2) * k;
    if (!std::isfinite(par[0]) || !std::isfinite(par[1]))
      raise_malformed(0, kRoutine, "model L and alpha must be finite");
    for (int j = 0; j < in.m; ++j) {
      // Zero is refused because summarise_model divides by the rate; a negative rate passes here
      // but falls under kRateFloor.
      if (!std::isfinite(par[2 + j]) || par[2 + j] == 0.0)
        raise_malformed(0, kRoutine, "model support rates must be nonzero finite");
    }
  }
  if (TYPEOF(ctl) != INTSXP || OBJECT(ctl) || XLENGTH(ctl) != 2)
    raise_malformed(0, kRoutine, "ctl must be (chunk_rows, long_double)");
  const int width = INTEGER(ctl)[0], flag = INTEGER(ctl)[1];
  // ctl[0] is the row-chunk width handed to the pair walk, and ctl[1] switches every RunningSum to
  // long double.
  if (width == NA_INTEGER || width < 1 || flag == NA_INTEGER ||
      (flag != 0 && flag != 1))
    raise_malformed(0, kRoutine,
                    "chunk_rows must be positive and long_double 0 or 1");
  in.chunk_rows = width;
  in.extended = flag == 1;
  return in;
}

// Base pointers of the summary matrices; summarise_model offsets each by model k times its
// per-model height.
struct BatchOutputs {
  double *means, *d_plus, *d_minus, *d_diff, *cross, *U_dr, *U_ipw, *V_dr,
      *V_ipw;
};

bool all_finite(const double *x, int64_t n) {
  for (int64_t e = 0; e < n; ++e)
    if (!std::isfinite(x[e])) return false;
  return true;
}

// Summary blocks of model k from its differences dy and residuals r; false
// with the status set on a non-finite mean (14) or block entry (15).
bool summarise_model(const BatchInputs &in, int k, const double *dy,
                     const double *r, const BatchOutputs &out, int *status) {
  const int n = in.n, p_or = in.p_or, p_trt = in.p_trt, m = in.m;
  const double *par = in.model_par + (int64_t)(m + 2) * k;
  const double L = par[0];
  RunningSum s_wp_dy = new_sum(in.extended), s_wm_dy = new_sum(in.extended),
             s_wp_r = new_sum(in.extended), s_r_wm = new_sum(in.extended);
  for (int i = 0; i < n; ++i) {
    s_wp_dy.add(in.wp[i] * dy[i]);
    s_wm_dy.add(in.wm[i] * dy[i]);
    s_wp_r.add(in.wp[i] * r[i]);
    s_r_wm.add(r[i] * in.wm[i]);
  }
  // Each mean divides by the supplied normalizer rather than by a count of rows; for example wp
  // sums of wp*dy = 6 with sum_wp = 3 give y_plus = 2.
  const double y_plus = s_wp_dy.value() / in.sum_wp;
  const double y_minus = s_wm_dy.value() / in.sum_wm;
  const double r_plus = s_wp_r.value() / in.sum_wp;
  const double r_minus = s_r_wm.value() / in.sum_wm;
  const double delta = y_plus - y_minus;
  double *d_plus = out.d_plus + (int64_t)p_or * k;
  double *d_minus = out.d_minus + (int64_t)p_or * k;
  double *d_diff = out.d_diff + (int64_t)p_or * k;
  RunningSum U = new_sum(in.extended);
  bool finite_d = true;
  // Each OR column o gives d_plus[o] and d_minus[o] as weighted means of L * z; U accumulates
  // d_diff . beta, so delta - u_total is the OR-adjusted contrast.
  for (int o = 0; o < p_or; ++o) {
    const double *z = in.Z_or + (int64_t)n * o;
    RunningSum plus = new_sum(in.extended), minus = new_sum(in.extended);
    for (int i = 0; i < n; ++i) {
      plus.add(in.wp[i] * (L * z[i]));
      minus.add(in.wm[i] * (L * z[i]));
    }
    d_plus[o] = plus.value() / in.sum_wp;
    d_minus[o] = minus.value() / in.sum_wm;
    d_diff[o] = d_plus[o] - d_minus[o];
    if (!std::isfinite(d_plus[o]) || !std::isfinite(d_minus[o])) finite_d = false;
    U.add(d_diff[o] * in.beta[o]);
  }
  const double u_total = U.value();
  if (!std::isfinite(y_plus) || !std::isfinite(y_minus) || !std::isfinite(delta) ||
      !std::isfinite(r_plus) || !std::isfinite(r_minus) || !std::isfinite(r_plus - r_minus) ||
      !std::isfinite(delta - u_total) || !finite_d)
    return chunk_failure(status, 14, k + 1, 1, 1);
  // Means layout per model: r_plus, r_minus, dp, dm, r_plus, r_minus, r_plus - r_minus, y_plus,
  // y_minus, delta, r_plus, delta - u_total.
  double *means = out.means + 12 * (int64_t)k;
  const double values[12] = {r_plus,  r_minus, in.dp,  in.dm,
                             r_plus,  r_minus, r_plus - r_minus,
                             y_plus,  y_minus, delta,  r_plus,
                             delta - u_total};
  for (int e = 0; e < 12; ++e) means[e] = values[e];

  // Per model, cross holds one p_trt-long column per cohort (cohort j starts at j * p_trt), while
  // U_dr and U_ipw hold four entries per cohort.
  double *cross = out.cross + (int64_t)p_trt * m * k;
  double *U_dr = out.U_dr + 4 * (int64_t)m * k;
  double *U_ipw = out.U_ipw + 4 * (int64_t)m * k;
  for (int j = 0; j < m; ++j) {
    SEXP positions = VECTOR_ELT(in.cohort_rows, j);
    const R_xlen_t count = XLENGTH(positions);
    // An empty cohort keeps the zeros written by zero_matrix, so its cross and U entries are 0
    // rather than NaN.
    if (count == 0) continue;
    const int *at = INTEGER(positions);
    const double rate = par[2 + j];
    // With N = 100 and rate = 0.25, V = -1 / 25 = -0.04; every cohort block below is scaled by
    // this V.
    const double V = rate > kRateFloor ? -1.0 / (in.N * rate) : 0.0;
    RunningSum A = new_sum(in.extended), B = new_sum(in.extended),
               P = new_sum(in.extended), M = new_sum(in.extended),
               E = new_sum(in.extended), F = new_sum(in.extended);
    for (R_xlen_t e = 0; e < count; ++e) {
      const int i = at[e] - 1;
      A.add(in.wp[i] * (r[i] - r_plus));
      B.add((r[i] - r_minus) * in.wm[i]);
      P.add(in.wp[i]);
      M.add(in.wm[i]);
      E.add(in.wp[i] * (dy[i] - y_plus));
      F.add((dy[i] - y_minus) * in.wm[i]);
    }
    // a, b, e_ and f are cohort sums of centred residuals and differences over dp or dm, while p
    // and q stay raw weight sums; for example cohort wp sum 3 with V = -0.02 gives udr[2] = -0.06.
    const double a = A.value() / in.dp, b = B.value() / in.dm;
    const double e_ = E.value() / in.dp, f = F.value() / in.dm;
    const double p = P.value(), q = M.value();
    // The cohort's score sums, score_sums[, j], are copied scaled by V, so a zero V zeroes this
    // column too.
    for (int l = 0; l < p_trt; ++l)
      cross[(int64_t)j * p_trt + l] = in.score_sums[l + (int64_t)p_trt * j] * V;
    double *udr = U_dr + 4 * (int64_t)j;
    double *uipw = U_ipw + 4 * (int64_t)j;
    udr[0] = a * V; udr[1] = b * V; udr[2] = p * V; udr[3] = q * V;
    uipw[0] = e_ * V; uipw[1] = f * V; uipw[2] = p * V; uipw[3] = q * V;
  }
  double *V_dr = out.V_dr + 4 * (int64_t)p_trt * k;
  double *V_ipw = out.V_ipw + 4 * (int64_t)p_trt * k;
  // Per treatment column l, the four-entry V blocks are (0, G / (dm * N), 0, wm_design[l] / N); G
  // and H run over all n rows, not just a cohort.
  for (int l = 0; l < p_trt; ++l) {
    const double *x = in.X_trt + (int64_t)n * l;
    RunningSum G = new_sum(in.extended), H = new_sum(in.extended);
    for (int i = 0; i < n; ++i) {
      G.add((in.wm[i] * (r[i] - r_minus)) * x[i]);
      H.add((in.wm[i] * (dy[i] - y_minus)) * x[i]);
    }
    double *vdr = V_dr + 4 * (int64_t)l;
    double *vipw = V_ipw + 4 * (int64_t)l;
    vdr[0] = 0.0; vdr[1] = G.value() / (in.dm * in.N);
    vdr[2] = 0.0; vdr[3] = in.wm_design[l] / in.N;
    vipw[0] = 0.0; vipw[1] = H.value() / (in.dm * in.N);
    vipw[2] = 0.0; vipw[3] = in.wm_design[l] / in.N;
  }
  // Blocks are written before this test, so a failing model leaves its non-finite entries in the
  // outputs along with status 15.
  if (!all_finite(cross, (int64_t)p_trt * m) || !all_finite(U_dr, 4 * (int64_t)m) ||
      !all_finite(U_ipw, 4 * (int64_t)m) || !all_finite(V_dr, 4 * (int64_t)p_trt) ||
      !all_finite(V_ipw, 4 * (int64_t)p_trt))
    return chunk_failure(status, 15, k + 1, 1, 1);
  return true;
}

// The result stays protected with held incremented, so the caller's single UNPROTECT(held)
// releases it; zero fill matters because models after a failure and empty cohorts are never
// written.
SEXP zero_matrix(int *held, int rows, int cols) {
  SEXP x = PROTECT(Rf_allocMatrix(REALSXP, rows, cols));
  ++*held;
  double *v = REAL(x);
  for (int64_t e = 0; e < (int64_t)rows * cols; ++e) v[e] = 0.0;
  return x;
}

}  // namespace

SEXP C_gmm_cp08_dr_treatment_batch(SEXP y, SEXP date_start, SEXP post_a_index,
                                   SEXP post_obs_index, SEXP rows, SEXP a_index,
                                   SEXP X_trt, SEXP Z_or, SEXP beta, SEXP wp,
                                   SEXP wm, SEXP cohort_rows, SEXP score_sums,
                                   SEXP wm_design, SEXP norm, SEXP pairs,
                                   SEXP model_par, SEXP ctl,
                                   SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const BatchInputs in = read_batch_inputs(
      y, date_start, post_a_index, post_obs_index, rows, a_index, X_trt, Z_or,
      beta, wp, wm, cohort_rows, score_sums, wm_design, norm, pairs, model_par,
      ctl);
  // The entry budget is charged before any allocation, so an oversized request fails before memory
  // is taken.
  const uint64_t n = in.n, p_or = in.p_or, p_trt = in.p_trt, m = in.m;
  charge_entries(0, 2, n, budget,
                 "C_gmm_cp08_dr_treatment_batch raw-pair scratch (2 x n)");
  charge_entries(0, 3, p_or, budget, "C_gmm_cp08_dr_treatment_batch d_bar width");
  // Per-model width grows in stages; with p_or = 2, p_trt = 3, m = 2: 12 + 6 = 18, plus cross 6
  // gives 24, plus partials 8 * 5 = 40 gives 64.
  uint64_t width = charge_entries(0, 1, 3 * p_or + 12, budget,
                                  "C_gmm_cp08_dr_treatment_batch means + d_bar width");
  const uint64_t cross_width = charge_entries(
      0, p_trt, m, budget, "C_gmm_cp08_dr_treatment_batch cross width");
  width = charge_entries(0, 1, width + cross_width, budget,
                         "C_gmm_cp08_dr_treatment_batch cross summary width");
  const uint64_t partials = charge_entries(
      0, 8, m + p_trt, budget, "C_gmm_cp08_dr_treatment_batch partials width");
  width = charge_entries(0, 1, width + partials, budget,
                         "C_gmm_cp08_dr_treatment_batch per-model summary width");
  // Continuing the example, K = 5 gives 320 summary entries, and n = 1000 then charges 2 * 1000 +
  // 320 = 2320 in total.
  const uint64_t summary = charge_entries(
      0, (uint64_t)in.K, width, budget,
      "C_gmm_cp08_dr_treatment_batch summary outputs");
  charge_entries(0, 1, 2 * n + summary, budget,
                 "C_gmm_cp08_dr_treatment_batch total native entries");
  // Rf_allocMatrix takes int dimensions, so every summary row count must fit in an int even when
  // the budget allows it.
  if (p_trt * m > (uint64_t)INT_MAX || 4 * m > (uint64_t)INT_MAX ||
      4 * p_trt > (uint64_t)INT_MAX)
    raise_malformed(0, kRoutine,
                    "summary row dimension exceeds integer matrix dimensions");

  int held = 0;
  SEXP status = new_status_vector(&held);
  SEXP means = zero_matrix(&held, 12, in.K);
  SEXP d_plus = zero_matrix(&held, in.p_or, in.K);
  SEXP d_minus = zero_matrix(&held, in.p_or, in.K);
  SEXP d_diff = zero_matrix(&held, in.p_or, in.K);
  SEXP cross = zero_matrix(&held, (int)(p_trt * m), in.K);
  SEXP U_dr = zero_matrix(&held, 4 * in.m, in.K);
  SEXP U_ipw = zero_matrix(&held, 4 * in.m, in.K);
  SEXP V_dr = zero_matrix(&held, 4 * in.p_trt, in.K);
  SEXP V_ipw = zero_matrix(&held, 4 * in.p_trt, in.K);
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 3));
  ++held;
  // dy and r are scratch rows reused by every model; they are overwritten per pair and are not
  // part of the result.
  SEXP dy_vector = PROTECT(Rf_allocVector(REALSXP, in.n));
  ++held;
  SEXP r_vector = PROTECT(Rf_allocVector(REALSXP, in.n));
  ++held;
  refuse_if_aliased(held, dy_vector, y, kAliasMessage);
  refuse_if_aliased(held, r_vector, y, kAliasMessage);
  refuse_if_aliased(held, means, y, kAliasMessage);
  refuse_if_aliased(held, cross, score_sums, kAliasMessage);
  refuse_if_aliased(held, V_dr, X_trt, kAliasMessage);

  const BatchOutputs out = {REAL(means), REAL(d_plus), REAL(d_minus),
                            REAL(d_diff), REAL(cross), REAL(U_dr),
                            REAL(U_ipw), REAL(V_dr), REAL(V_ipw)};
  int *status_values = INTEGER(status);
  double *dy = REAL(dy_vector);
  double *r = REAL(r_vector);
  // Lookup and read counts accumulate across all models walked, including a failing one, and are
  // reported in counts.
  PairWalkCounts work = {0.0, 0.0};
  double completed = 0.0;
  for (int k = 0; k < in.K; ++k) {
    R_CheckUserInterrupt();
    const int s = in.pairs[2 * (int64_t)k], t = in.pairs[2 * (int64_t)k + 1];
    int group = 0;
    int64_t failing = 0;
    // dy is handed to the walk for the dates (s, t) of model k, with the rows walked in groups of
    // chunk_rows; a nonzero code stops all later models.
    const int code = grouped_pair_walk(&in.panel, in.rows, in.n, in.chunk_rows,
                                       s, t, dy, &work, false, &group, &failing);
    if (code != 0) {
      // Status records model k + 1, the group reported by the walk and the 1-based failing
      // position; completed excludes this model.
      set_status(status_values, code, k + 1, group, (int)(failing + 1));
      break;
    }
    const double *par = in.model_par + (int64_t)(in.m + 2) * k;
    const double L = par[0], alpha = par[1];
    // The OR fit uses Z_or scaled by the model's L plus its intercept alpha, so r is dy minus that
    // fitted difference.
    for (int i = 0; i < in.n; ++i) {
      double fit = 0.0;
      for (int o = 0; o < in.p_or; ++o)
        fit += in.beta[o] * (in.Z_or[i + (int64_t)in.n * o] * L);
      r[i] = dy[i] - (fit + alpha);
    }
    // A non-finite summary also stops the loop, so completed counts only models that finished
    // without any status.
    if (!summarise_model(in, k, dy, r, out, status_values)) break;
    completed += 1.0;
  }
  REAL(counts)[0] = work.lookups;
  REAL(counts)[1] = work.reads;
  REAL(counts)[2] = completed;

  static const char *const kNames[] = {"status", "means", "d_bar_plus",
                                       "d_bar_minus", "d_bar_diff", "cross",
                                       "U_dr", "U_ipw", "V_dr", "V_ipw",
                                       "counts"};
  const SEXP values[] = {status, means, d_plus, d_minus, d_diff, cross,
                         U_dr,   U_ipw, V_dr,   V_ipw,   counts};
  // Names and values correspond by position, and build_named_list updates held so the one
  // UNPROTECT covers every allocation.
  SEXP result = build_named_list(&held, 11, kNames, values);
  UNPROTECT(held);
  return result;
}
