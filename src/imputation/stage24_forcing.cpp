// Stage 2/4 of the imputation estimator: the forcing moments that tie each
// shared outcome-regression block to its control cells and groups, and the
// control-side sums of every link's treatment adjustment.
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imputation/imputation.h"
#include "propensity/propensity.h"

// Allocates a double vector of length n with every entry set to zero, or gives R_NilValue when the
// allocation fails; an n of 0 gives an empty vector and skips the clear.
SEXP imp_zero_doubles(int n) {
  SEXP v = alloc_vector_or_null(REALSXP, n);
  if (v != R_NilValue && n > 0) std::memset(REAL(v), 0, sizeof(double) * n);
  return v;
}

// Does the same as imp_zero_doubles for a rows by cols double matrix. The element count is formed
// in size_t, so a large rows times cols cannot overflow int before the clear.
SEXP imp_zero_matrix(int rows, int cols) {
  SEXP v = alloc_double_matrix_or_null(rows, cols);
  if (v != R_NilValue && (size_t)rows * cols > 0)
    std::memset(REAL(v), 0, sizeof(double) * (size_t)rows * cols);
  return v;
}

// Computes the treatment linear predictor eta for F row u as the sum over p_t columns of
// F[cols[l], u] * gamma[l], where F is column-major with f_rows rows, then takes its logistic
// probability. While that probability is below kLogitProbCap it writes exp(eta) to odds and
// returns true; otherwise it writes kCappedOdds and returns false. With a p_t of 0, eta is 0,
// which gives odds 1 and probability 0.5.
bool imp_treatment_odds(const double *F, int f_rows, const int *cols,
                        const double *gamma, int p_t, int u, double *odds) {
  double eta = 0.0;
  for (int l = 0; l < p_t; ++l) eta += F[(size_t)cols[l] * f_rows + u] * gamma[l];
  const double e = std::exp(eta);
  // Above kLargeEta the form 1 / (1 + exp(-eta)) is used. For large eta, exp(eta) can overflow to
  // infinity, and e / (e + 1) would then be infinity over infinity.
  const double pi = eta > kLargeEta ? 1.0 / (1.0 + std::exp(-eta)) : e / (e + 1.0);
  const bool active = pi < kLogitProbCap;
  *odds = active ? e : kCappedOdds;
  return active;
}

// Resolves control cell id to its cell record, its group record and its fitted cell regression.
// The cell gives group_id and a 1-based cohort_index that must lie in 1..h. The group gives p, the
// F columns kept_cols_F and the slopes beta, and the number of slopes read must equal p. Returns
// false on any missing or out-of-range piece, and it may already have written some outputs by
// then.
bool read_imp_cell_model(SEXP cells, SEXP groups, int id, int f_cols, int h,
                         SEXP *cell, SEXP *group, ImpLinear *fit, int *cohort) {
  *cell = imp_list_at(cells, id);
  int g = 0, p = 0;
  if (TYPEOF(*cell) != VECSXP || !index_element(*cell, "group_id", false, 0, &g) ||
      !index_element(*cell, "cohort_index", false, 0, cohort) || *cohort < 1 ||
      *cohort > h)
    return false;
  *group = imp_list_at(groups, g);
  if (TYPEOF(*group) != VECSXP || !index_element(*group, "p", false, 0, &p) ||
      p < 0 || p > kMaxImpSlopes ||
      !read_imp_linear(*group, "kept_cols_F", "beta", nullptr, f_cols,
                       kMaxImpSlopes, fit) ||
      fit->n != p)
    return false;
  // The intercept comes from the cell, not the group. An absent alpha is accepted and leaves
  // fit->alpha as read_imp_linear set it; a present alpha must read as a real.
  SEXP alpha = list_element(*cell, "alpha");
  return alpha == R_NilValue || real_element(*cell, "alpha", &fit->alpha);
}

// Attaches row and column names to m only when both are character vectors with lengths exactly nr
// and nc, each at least 1. In every other case, a failed allocation included, m is left unnamed
// and no error is raised.
void imp_set_dimnames(SEXP m, SEXP rows, SEXP cols, int nr, int nc) {
  if (TYPEOF(rows) != STRSXP || TYPEOF(cols) != STRSXP || nr < 1 || nc < 1 ||
      XLENGTH(rows) != nr || XLENGTH(cols) != nc)
    return;
  SEXP dn = alloc_vector_or_null(VECSXP, 2);
  if (dn == R_NilValue) return;
  PROTECT(dn);
  SET_VECTOR_ELT(dn, 0, rows);
  SET_VECTOR_ELT(dn, 1, cols);
  Rf_setAttrib(m, R_DimNamesSymbol, dn);
  UNPROTECT(1);
}

// Reads one outcome-regression block: its scale L and control_cell_ids from block, and the block
// fit from bspec (kept_or_cols_F and beta_or, plus alpha_b with an intercept). bm is zeroed first,
// so mean_d stays null unless it is read. A NULL id vector means zero control cells.
bool read_imp_block_model(SEXP block, SEXP bspec, bool intercept, int f_cols,
                          ImpBlockModel *bm) {
  std::memset(bm, 0, sizeof(*bm));
  bm->ids = list_element(block, "control_cell_ids");
  const SEXP ids = bm->ids;
  if (TYPEOF(block) != VECSXP || !real_element(block, "L", &bm->L) ||
      (ids != R_NilValue && TYPEOF(ids) != INTSXP && TYPEOF(ids) != REALSXP) ||
      (ids != R_NilValue && XLENGTH(ids) > INT_MAX) ||
      !read_imp_linear(bspec, "kept_or_cols_F", "beta_or", intercept ? "alpha_b" : nullptr,
                       f_cols, kMaxImpSlopes, &bm->blin))
    return false;
  bm->n_c = ids == R_NilValue ? 0 : (int)XLENGTH(ids);
  // With an intercept and at least one slope, mean_d_b must be a double vector with one entry per
  // block slope. block_forcing subtracts it to centre the block design.
  if (intercept && bm->blin.n > 0) {
    SEXP md = list_element(bspec, "mean_d_b");
    if (TYPEOF(md) != REALSXP || XLENGTH(md) != bm->blin.n) return false;
    bm->mean_d = doubles_or_null(md);
    if (bm->mean_d == nullptr) return false;
  }
  return true;
}

// Reads one link: its treatment fit by trt_id, its scale L, the optional OR block by or_block_id,
// and the vectors control_cohort_indices and control_cell_ids. These two vectors run in parallel
// and must have equal length, with NULL counting as 0. gamma is read, and required, only when p_t
// is positive.
bool read_imp_link_model(SEXP link, SEXP trt_fits, SEXP or_blocks,
                         bool intercept, int f_cols, int p_t, bool strict,
                         ImpLinkModel *lm) {
  std::memset(lm, 0, sizeof(*lm));
  int trt_id = 0, ob = 0;
  if (TYPEOF(link) != VECSXP || !index_element(link, "trt_id", false, 0, &trt_id) ||
      !real_element(link, "L", &lm->L) ||
      !index_element(link, "or_block_id", true, 0, &ob))
    return false;
  SEXP fit_rec = imp_list_at(trt_fits, trt_id);
  SEXP coefficients = list_element(fit_rec, "coefficients");
  if (TYPEOF(fit_rec) != VECSXP ||
      (p_t > 0 && (TYPEOF(coefficients) != REALSXP || XLENGTH(coefficients) != p_t)))
    return false;
  lm->gamma = p_t > 0 ? doubles_or_null(coefficients) : nullptr;
  if (p_t > 0 && lm->gamma == nullptr) return false;
  lm->k_ids = list_element(link, "control_cohort_indices");
  lm->c_ids = list_element(link, "control_cell_ids");
  const SEXP k_ids = lm->k_ids, c_ids = lm->c_ids;
  const R_xlen_t n_k = k_ids == R_NilValue ? 0 : XLENGTH(k_ids);
  if ((k_ids != R_NilValue && TYPEOF(k_ids) != INTSXP && TYPEOF(k_ids) != REALSXP) ||
      (c_ids != R_NilValue && TYPEOF(c_ids) != INTSXP && TYPEOF(c_ids) != REALSXP) ||
      (c_ids == R_NilValue ? 0 : XLENGTH(c_ids)) != n_k || n_k > INT_MAX)
    return false;
  lm->nk = (int)n_k;
  SEXP block = imp_list_at(or_blocks, ob);
  // has_or is false when or_blocks holds no list at ob. The link is then read without a block fit,
  // and callers treat its OR terms as zero.
  lm->has_or = TYPEOF(block) == VECSXP;
  // In strict mode, a missing block fails the read when or_blocks exists and ob is nonzero. An ob
  // of 0, or a NULL or_blocks, still passes as a link without a block.
  if (strict && !lm->has_or && or_blocks != R_NilValue && ob != 0) return false;
  return !lm->has_or ||
         read_imp_linear(block, "kept_or_cols_F", "beta_or",
                         intercept ? "alpha_b" : nullptr, f_cols, kMaxImpSlopes,
                         &lm->blin);
}

namespace {

// Read-only context shared by the per-block and per-link walks: the core, the column-major F with
// f_rows rows, and chunk, the number of cohort positions summed per run between interrupt checks.
struct Streams {
  const ImpCore *core;
  const double *F;
  int f_rows, chunk;
};

// The block forcing record of one OR block, unprotected, or R_NilValue.
SEXP block_forcing(const Streams &st, SEXP block, SEXP bspec, SEXP cells,
                   SEXP groups, bool intercept, int f_cols) {
  // Outputs per control cell J, where v = a_j w, m is the cell prediction, o the block prediction,
  // z the block design centred by mean_d and x the cell design. a_force_alpha is the mean of w (m
  // - o) and a_force_beta the means of w (m - o) z. j_force_alpha_alpha is the cell's M_one and
  // j_force_alpha_beta its M_d_kept. j_force_beta_alpha holds the means of v z, and
  // j_force_beta_beta is the matrix of means of v z x. Both alpha entries that need an intercept
  // stay 0 without one, and every mean divides by N.
  static const char *const names[] = {
      "a_force_alpha",      "a_force_beta",      "j_force_alpha_alpha",
      "j_force_alpha_beta", "j_force_beta_alpha", "j_force_beta_beta"};
  const ImpCore &core = *st.core;
  ImpBlockModel bm;
  if (!read_imp_block_model(block, bspec, intercept, f_cols, &bm)) return R_NilValue;
  const ImpLinear &blin = bm.blin;
  const double L = bm.L, *mean_d = bm.mean_d;
  const SEXP ids = bm.ids;
  const int p_or = blin.n, n_c = bm.n_c;
  SEXP out = imp_named_list(6, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  // Each part is allocated only after the previous one succeeded, and it is stored into out at
  // once, so the protection of out also covers it during the later allocations.
  SEXP parts[6] = {imp_zero_doubles(n_c), R_NilValue, R_NilValue, R_NilValue,
                   R_NilValue, R_NilValue};
  bool ok = parts[0] != R_NilValue;
  if (ok) SET_VECTOR_ELT(out, 0, parts[0]);
  if (ok && (ok = (parts[1] = imp_zero_matrix(p_or, n_c)) != R_NilValue)) SET_VECTOR_ELT(out, 1, parts[1]);
  if (ok && (ok = (parts[2] = imp_zero_doubles(n_c)) != R_NilValue)) SET_VECTOR_ELT(out, 2, parts[2]);
  if (ok && (ok = (parts[3] = alloc_vector_or_null(VECSXP, n_c)) != R_NilValue)) SET_VECTOR_ELT(out, 3, parts[3]);
  if (ok && (ok = (parts[4] = imp_zero_matrix(p_or, n_c)) != R_NilValue)) SET_VECTOR_ELT(out, 4, parts[4]);
  if (ok && (ok = (parts[5] = alloc_vector_or_null(VECSXP, n_c)) != R_NilValue)) SET_VECTOR_ELT(out, 5, parts[5]);
  double *z = sel_doubles((size_t)p_or + 1);
  double *x = sel_doubles((size_t)kMaxImpSlopes);
  if (!ok || z == nullptr || x == nullptr) {
    UNPROTECT(1);
    return R_NilValue;
  }
  const double N = core.N;
  for (int J = 0; J < n_c; ++J) {
    SEXP cell, group;
    ImpLinear fit;
    int j = 0;
    // ids holds cell ids. j receives the cell's own cohort, and the walk below covers the units of
    // that cohort.
    if (!read_imp_cell_model(cells, groups, as_index(ids, J), f_cols, core.h,
                             &cell, &group, &fit, &j)) {
      UNPROTECT(1);
      return R_NilValue;
    }
    const int p_c = fit.n;
    SEXP jbb = imp_zero_matrix(p_or, p_c);
    if (jbb == R_NilValue) {
      UNPROTECT(1);
      return R_NilValue;
    }
    SET_VECTOR_ELT(parts[5], J, jbb);
    imp_set_dimnames(jbb, list_element(bspec, "kept_or_names"),
                 list_element(group, "kept_columns"), p_or, p_c);
    SET_VECTOR_ELT(parts[3], J, list_element(cell, "M_d_kept"));
    if (intercept) {
      double m_one = 0.0;
      if (!real_element(cell, "M_one", &m_one)) {
        UNPROTECT(1);
        return R_NilValue;
      }
      REAL(parts[2])[J] = m_one;
    }
    const double a = core.a[j - 1];
    double sum_wr = 0.0;
    double *a_beta = REAL(parts[1]) + (size_t)J * p_or;
    double *b_alpha = REAL(parts[4]) + (size_t)J * p_or;
    double *bb = REAL(jbb);
    // Walks cohort j through its 1-based positions cohort_start..cohort_end in cohort_order, chunk
    // positions per run, with one interrupt check per run. For example, start 1, end 10 and chunk
    // 4 give the runs 1-4, 5-8 and 9-10.
    for (int64_t first = core.cohort_start[j - 1]; first <= core.cohort_end[j - 1];
           first += st.chunk) {
      R_CheckUserInterrupt();
      const int64_t last = std::min<int64_t>(first + st.chunk - 1, core.cohort_end[j - 1]);
      for (int64_t i = first; i <= last; ++i) {
        // cohort_order stores 1-based F row numbers.
        const int u = core.cohort_order[i - 1] - 1;
        const double w = core.w[u], v = a * w;
        const double m = imp_predict(fit, st.F, st.f_rows, u, L);
        const double o = imp_predict(blin, st.F, st.f_rows, u, L);
        const double r = m - o;
        for (int k = 0; k < p_or; ++k) {
          z[k] = st.F[(size_t)blin.cols[k] * st.f_rows + u] * L;
          if (mean_d != nullptr) z[k] -= mean_d[k];
        }
        for (int l = 0; l < p_c; ++l) x[l] = st.F[(size_t)fit.cols[l] * st.f_rows + u] * L;
        sum_wr += w * r;
        for (int k = 0; k < p_or; ++k) {
          a_beta[k] += w * r * z[k];
          if (intercept) b_alpha[k] += v * z[k];
          // bb is a column-major p_or by p_c matrix: entry (k, l) sits at l * p_or + k.
          for (int l = 0; l < p_c; ++l) bb[(size_t)l * p_or + k] += v * z[k] * x[l];
        }
      }
    }
    // Every mean divides by N, the number of F rows, not by the size of the cohort.
    REAL(parts[0])[J] = sum_wr / N;
    for (int k = 0; k < p_or; ++k) {
      a_beta[k] /= N;
      b_alpha[k] /= N;
    }
    for (R_xlen_t e = 0; e < (R_xlen_t)p_or * p_c; ++e) bb[e] /= N;
  }
  UNPROTECT(1);
  return out;
}

struct LinkSums {
  double wm, wm_j, wm_m;
};

// The link control record of one link, unprotected, or R_NilValue.
SEXP link_control(const Streams &st, SEXP link, SEXP trt_fits, SEXP or_blocks,
                  SEXP cells, SEXP groups, bool intercept, int f_cols,
                  const int *trt_cols, int p_t) {
  // For each unit of control cohort k, J = a_k w odds; m is the control cell's prediction, b the
  // link's OR prediction (0 without a block) and X the raw treatment covariates. sum_wm, sum_wm_j
  // and sum_wm_m total J, J m and J b, and sum_wm_dor totals J times the scaled block design. Per
  // position, the record holds J, J times the scaled cell design, and w odds times m, 1 and b. The
  // sum_wdot entries total m hh X, hh X and hh b X.
  static const char *const names[] = {
      "sum_wm",           "sum_wm_j",          "sum_wm_m",
      "sum_wm_dor",       "sum_wm_by_k",       "sum_wm_dimp_by_k",
      "sum_w_odds_j_by_k", "sum_w_odds_by_k",  "sum_w_odds_m_by_k",
      "sum_wdot_j_X",     "sum_wdot_X",        "sum_wdot_m_X"};
  const ImpCore &core = *st.core;
  ImpLinkModel lm;
  if (!read_imp_link_model(link, trt_fits, or_blocks, intercept, f_cols, p_t,
                           false, &lm))
    return R_NilValue;
  const double L = lm.L, *gamma = lm.gamma;
  const SEXP k_ids = lm.k_ids, c_ids = lm.c_ids;
  const bool has_or = lm.has_or;
  const ImpLinear &blin = lm.blin;
  const int p_or = has_or ? blin.n : 0;
  const int nk = lm.nk;
  SEXP out = imp_named_list(12, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  // A length of -1 marks a list slot. sum_wm_dimp_by_k holds one vector per position because each
  // control cell has its own slope count.
  const int lengths[12] = {1, 1, 1, p_or, nk, -1, nk, nk, nk, p_t, p_t, p_t};
  for (int e = 0; e < 12; ++e) {
    SEXP v = lengths[e] < 0 ? alloc_vector_or_null(VECSXP, nk) : imp_zero_doubles(lengths[e]);
    if (v == R_NilValue) {
      UNPROTECT(1);
      return R_NilValue;
    }
    SET_VECTOR_ELT(out, e, v);
  }
  double *sum_wm = REAL(VECTOR_ELT(out, 0)), *sum_wm_j = REAL(VECTOR_ELT(out, 1));
  double *sum_wm_m = REAL(VECTOR_ELT(out, 2)), *sum_wm_dor = REAL(VECTOR_ELT(out, 3));
  double *by_k = REAL(VECTOR_ELT(out, 4));
  double *odds_j = REAL(VECTOR_ELT(out, 6)), *odds_k = REAL(VECTOR_ELT(out, 7));
  double *odds_m = REAL(VECTOR_ELT(out, 8)), *dot_j = REAL(VECTOR_ELT(out, 9));
  double *dot_X = REAL(VECTOR_ELT(out, 10)), *dot_m = REAL(VECTOR_ELT(out, 11));
  // Run partial sums: 0 wm, 1 wm_j, 2 wm_m, 3 by_k, 4 odds_j, 5 odds, 6 odds_m,
  // then p_or dor, p_c dimp, p_t dot_j, p_t dot_X, p_t dot_m.
  double *run = sel_doubles(7 + (size_t)p_or + kMaxImpSlopes + 3 * (size_t)p_t);
  if (run == nullptr) {
    UNPROTECT(1);
    return R_NilValue;
  }
  for (int pos = 0; pos < nk; ++pos) {
    // Position pos pairs cohort k, whose units are walked, with cell c_ids[pos], whose fit
    // predicts m. The cell's own cohort is only range-checked.
    const int k = as_index(k_ids, pos);
    SEXP cell, group;
    ImpLinear fit;
    int cell_cohort = 0;
    if (k == NA_INTEGER || k < 1 || k > core.h ||
        !read_imp_cell_model(cells, groups, as_index(c_ids, pos), f_cols,
                             core.h, &cell, &group, &fit, &cell_cohort)) {
      UNPROTECT(1);
      return R_NilValue;
    }
    const int p_c = fit.n;
    SEXP dimp = imp_zero_doubles(p_c);
    if (dimp == R_NilValue) {
      UNPROTECT(1);
      return R_NilValue;
    }
    SET_VECTOR_ELT(VECTOR_ELT(out, 5), pos, dimp);
    const double a = core.a[k - 1];
    double *r_dor = run + 7, *r_dimp = r_dor + p_or, *r_dot_j = r_dimp + kMaxImpSlopes;
    double *r_dot_X = r_dot_j + p_t, *r_dot_m = r_dot_X + p_t;
    for (int64_t first = core.cohort_start[k - 1]; first <= core.cohort_end[k - 1];
           first += st.chunk) {
      R_CheckUserInterrupt();
      const int64_t last = std::min<int64_t>(first + st.chunk - 1, core.cohort_end[k - 1]);
      // run holds the partials of one run only. They are added to the totals after the run, so run
      // is cleared at the start of each run.
      std::memset(run, 0, sizeof(double) * (7 + (size_t)p_or + kMaxImpSlopes + 3 * (size_t)p_t));
      for (int64_t i = first; i <= last; ++i) {
        const int u = core.cohort_order[i - 1] - 1;
        const double w = core.w[u];
        double odds = 0.0;
        const bool active = imp_treatment_odds(st.F, st.f_rows, trt_cols, gamma, p_t, u, &odds);
        // A capped unit still enters J with kCappedOdds, but its hh is 0, so it drops out of the
        // three sum_wdot terms only.
        const double J = a * w * odds, hh = active ? J : 0.0;
        const double m = imp_predict(fit, st.F, st.f_rows, u, L);
        const double b = has_or ? imp_predict(blin, st.F, st.f_rows, u, L) : 0.0;
        run[0] += J;
        run[1] += J * m;
        run[2] += J * b;
        run[3] += J;
        run[4] += m * odds * w;
        run[5] += odds * w;
        run[6] += b * odds * w;
        for (int l = 0; l < p_or; ++l)
          r_dor[l] += J * st.F[(size_t)blin.cols[l] * st.f_rows + u] * L;
        for (int l = 0; l < p_c; ++l)
          r_dimp[l] += J * st.F[(size_t)fit.cols[l] * st.f_rows + u] * L;
        for (int l = 0; l < p_t; ++l) {
          const double X = st.F[(size_t)trt_cols[l] * st.f_rows + u];
          r_dot_j[l] += m * hh * X;
          r_dot_X[l] += hh * X;
          r_dot_m[l] += hh * b * X;
        }
      }
      sum_wm[0] += run[0];
      sum_wm_j[0] += run[1];
      sum_wm_m[0] += run[2];
      by_k[pos] += run[3];
      odds_j[pos] += run[4];
      odds_k[pos] += run[5];
      odds_m[pos] += run[6];
      for (int l = 0; l < p_or; ++l) sum_wm_dor[l] += r_dor[l];
      for (int l = 0; l < p_c; ++l) REAL(dimp)[l] += r_dimp[l];
      for (int l = 0; l < p_t; ++l) {
        dot_j[l] += r_dot_j[l];
        dot_X[l] += r_dot_X[l];
        dot_m[l] += r_dot_m[l];
      }
    }
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

// Entry point for stage 2/4. It checks the inputs, then builds block_forcing records, one per OR
// block, when block forcing is on. It builds link_ctrl records, one per link, when trt_fits is a
// list. A slot stays NULL when its part is skipped, and any failure returns NULL.
SEXP C_vask_ia_imp_stage24_forcing_links(SEXP core_arg, SEXP F_arg, SEXP stage,
                                         SEXP outcome_recipe,
                                         SEXP treatment_recipe,
                                         SEXP chunk_rows, SEXP cells,
                                         SEXP groups, SEXP control) {
  // mark lets the single exit release every transient allocation. All locals are declared before
  // the first goto, because a C++ jump may not skip an initialisation.
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  ImpCore core;
  int f_rows = 0, f_cols = 0, chunk = 0, p_t = 0;
  int trt_cols[kMaxImpSlopes];
  const double *F = nullptr;
  bool intercept = false, do_blocks = true;
  SEXP or_blocks, links, block_specs, trt_fits, forcing_list, link_list, out;
  Streams st;
  static const char *const names[] = {"block_forcing", "link_ctrl"};
  if (TYPEOF(stage) != VECSXP || TYPEOF(outcome_recipe) != VECSXP ||
      TYPEOF(cells) != VECSXP || TYPEOF(groups) != VECSXP ||
      TYPEOF(control) != VECSXP)
    goto fail;
  if (!read_imp_core(core_arg, kCoreRanges | kCoreWeights | kCoreRates, &core) ||
      !read_double_matrix_dims(F_arg, &f_rows, &f_cols) || f_rows != core.N ||
      !read_chunk_rows_arg(chunk_rows, &chunk))
    goto fail;
  F = doubles_or_null(F_arg);
  if (F == nullptr) goto fail;
  // A chunk of 0, or one above N, turns each cohort into a single run.
  if (chunk == 0 || chunk > core.N) chunk = core.N;
  st = Streams{&core, F, f_rows, chunk};
  intercept = logical_true(list_element(outcome_recipe, "intercept"));
  or_blocks = list_element(stage, "or_blocks");
  links = list_element(stage, "links");
  block_specs = list_element(control, "block_specs");
  trt_fits = list_element(control, "trt_fits");
  // An absent do_block_forcing counts as on. A present one turns forcing off unless logical_true
  // holds for it.
  if (list_element(control, "do_block_forcing") != R_NilValue &&
      !logical_true(list_element(control, "do_block_forcing")))
    do_blocks = false;
  if (TYPEOF(block_specs) != VECSXP) do_blocks = false;

  out = imp_named_list(2, names);
  if (out == R_NilValue) goto fail;
  PROTECT(out);
  ++held;
  if (do_blocks) {
    const R_xlen_t n_blocks = TYPEOF(or_blocks) == VECSXP ? XLENGTH(or_blocks) : 0;
    // block_specs must run parallel to or_blocks. A NULL or non-list or_blocks counts as zero
    // blocks.
    if (XLENGTH(block_specs) != n_blocks) goto fail;
    forcing_list = alloc_vector_or_null(VECSXP, n_blocks);
    if (forcing_list == R_NilValue) goto fail;
    SET_VECTOR_ELT(out, 0, forcing_list);
    for (R_xlen_t b = 0; b < n_blocks; ++b) {
      const void *block_mark = vmaxget();
      SEXP rec = block_forcing(st, VECTOR_ELT(or_blocks, b),
                               VECTOR_ELT(block_specs, b), cells, groups,
                               intercept, f_cols);
      if (rec == R_NilValue) goto fail;
      SET_VECTOR_ELT(forcing_list, b, rec);
      vmaxset(block_mark);
    }
  }
  if (TYPEOF(trt_fits) == VECSXP) {
    // p_t comes from the treatment recipe and must lie in 0..kMaxImpSlopes. With a positive p_t,
    // the recipe's index gives the F columns of the treatment design.
    if (TYPEOF(treatment_recipe) != VECSXP ||
        !index_element(treatment_recipe, "p", false, 0, &p_t) || p_t < 0 ||
        p_t > kMaxImpSlopes ||
        (p_t > 0 && !read_f_columns(list_element(treatment_recipe, "index"),
                                    f_cols, p_t, trt_cols)))
      goto fail;
    if (links != R_NilValue && TYPEOF(links) != VECSXP) goto fail;
    const R_xlen_t n_links = links == R_NilValue ? 0 : XLENGTH(links);
    link_list = alloc_vector_or_null(VECSXP, n_links);
    if (link_list == R_NilValue) goto fail;
    SET_VECTOR_ELT(out, 1, link_list);
    for (R_xlen_t l = 0; l < n_links; ++l) {
      const void *link_mark = vmaxget();
      SEXP rec = link_control(st, VECTOR_ELT(links, l), trt_fits, or_blocks, cells,
                              groups, intercept, f_cols, trt_cols, p_t);
      if (rec == R_NilValue) goto fail;
      SET_VECTOR_ELT(link_list, l, rec);
      vmaxset(link_mark);
    }
  }
  result = out;
// Reached on success and on failure alike. result is still NULL unless every step above succeeded.
fail:
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
