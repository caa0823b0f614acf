// C_vask_sel_trt_fit: the inverse-selection-weighted treatment logit of one
// treatment spec record, its effect means and the derivatives that carry
// the upstream (rate and selection) uncertainty into the effect; mode 4
// collects the per-observer selection channels instead.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "propensity/propensity.h"
#include "selection/selection.h"

namespace {

// Cohorts and sel_ids are parallel arrays of n_cohorts entries. n_observers must equal the number
// of collected rows exactly.
struct TrtSpec {
  int s, t;
  int n_cohorts;
  int *cohorts;
  int *sel_ids;
  int n_observers;
  int reference;
};

// A non-empty id vector.
int *index_vector(SEXP x, int *n) {
  int *out = read_id_values(x, n);
  return (out != nullptr && *n >= 1) ? out : nullptr;
}

// Fails unless cohorts and selection_ids are non-empty and of equal length, each cohort lies in
// 1..panel.h, each selection id is at least 1, and n_observers is at least 1.
bool read_trt_spec(SEXP spec, const SelPanel &panel, TrtSpec *t) {
  if (TYPEOF(spec) != VECSXP) return false;
  SEXP pair = list_element(spec, "pair");
  if (!index_element(pair, "s_calendar_index", false, 0, &t->s) ||
      !index_element(pair, "t_calendar_index", false, 0, &t->t) ||
      !index_element(spec, "n_observers", false, 0, &t->n_observers) ||
      !index_element(spec, "reference", true, 0, &t->reference)) {
    return false;
  }
  int n_ids = 0;
  t->cohorts = index_vector(list_element(spec, "cohorts"), &t->n_cohorts);
  t->sel_ids = index_vector(list_element(spec, "selection_ids"), &n_ids);
  if (t->cohorts == nullptr || t->sel_ids == nullptr || n_ids != t->n_cohorts ||
      t->n_observers < 1) {
    return false;
  }
  for (int l = 0; l < t->n_cohorts; ++l) {
    if (t->cohorts[l] < 1 || t->cohorts[l] > panel.h || t->sel_ids[l] < 1)
      return false;
  }
  return true;
}

// The treatment design (read_unit_design) and its 1-based columns `idx`
// from the element `idx_name` (all columns when absent and not required).
struct TrtDesign {
  SelDesignView view;
  // q is the count of chosen treatment columns, and idx holds their 1-based numbers.
  int q;
  int *idx;
};

// When the element is absent and not required, every column is chosen in order; three columns give
// {1,2,3}. A present element must be an integer vector of at most kMaxLogitColumns entries, each
// in 1..view.cols. Repeats are not rejected.
bool read_design_columns(SEXP record, const SelDesignView &view, const char *idx_name,
                         bool required, int *n_idx, int **idx) {
  SEXP chosen = list_element(record, idx_name);
  if (chosen == R_NilValue) {
    if (required) return false;
    *n_idx = view.cols;
    *idx = sel_ints((size_t)view.cols + 1);
    if (*idx == nullptr) return false;
    for (int j = 0; j < view.cols; ++j) (*idx)[j] = j + 1;
    return true;
  }
  if (TYPEOF(chosen) != INTSXP || XLENGTH(chosen) > kMaxLogitColumns) return false;
  const int *v = ints_or_null(chosen);
  if (v == nullptr) return false;
  *n_idx = (int)XLENGTH(chosen);
  *idx = sel_ints((size_t)*n_idx + 1);
  if (*idx == nullptr) return false;
  for (int j = 0; j < *n_idx; ++j) {
    if (v[j] == NA_INTEGER || v[j] < 1 || v[j] > view.cols) return false;
    (*idx)[j] = v[j];
  }
  return true;
}

// Upstream score layout (see selection.h): per cohort position, the rate
// column, then the selection coefficients.
struct UpstreamLayout {
  // u is the total column count over all cohort blocks, and offset holds each block's first
  // column.
  int u;
  int *offset;   // per cohort position
  int *width_s;  // block columns of the s (or pair) cell
  int *width_t;  // block columns of the t cell (independent period logit)
};

// The cell id must lie in 1..n_cells. A negative width from block_score_width counts as failure.
bool cell_block_width(const SelSpec &spec, int cell, int *width) {
  if (cell < 1 || cell > spec.n_cells) return false;
  int b = 0;
  if (!index_element(VECTOR_ELT(spec.cells, cell - 1), "block_id", false, 0, &b))
    return false;
  *width = block_score_width(spec, b);
  return *width >= 0;
}

// Each cohort position gets a block of 1 + width_s + width_t columns, and the offsets run
// cumulatively. Two dependent cohorts with widths 3 and 2 get offsets 0 and 4, giving u = 7. With
// fits instead of a spec, every block's width_s is the selection design's column count.
// Independent specs use the s and t cell widths; otherwise the pair cell alone is used and width_t
// stays 0.
bool upstream_layout(const SelSource &source, const SelPanel &panel,
                     const SelRecipe &recipe, const TrtSpec &ts,
                     UpstreamLayout *L) {
  const int n = ts.n_cohorts;
  L->offset = sel_ints((size_t)n);
  L->width_s = sel_ints((size_t)n);
  L->width_t = sel_ints((size_t)n);
  if (!L->offset || !L->width_s || !L->width_t) return false;
  int64_t u = 0;
  for (int l = 0; l < n; ++l) {
    L->offset[l] = (int)u;
    L->width_t[l] = 0;
    if (source.spec == nullptr) {
      SelDesignView design;
      if (!selection_design(panel, recipe, &design)) return false;
      L->width_s[l] = design.cols;
    } else {
      const SelSpec &spec = *source.spec;
      const int k = ts.sel_ids[l];
      if (k < 1 || k > spec.n_pair_cohorts) return false;
      SEXP record = VECTOR_ELT(spec.pair_cohorts, k - 1);
      int cs = 0, ct = 0;
      if (spec.independent) {
        if (!index_element(record, "s_cell_id", false, 0, &cs) ||
            !index_element(record, "t_cell_id", false, 0, &ct) ||
            !cell_block_width(spec, cs, &L->width_s[l]) ||
            !cell_block_width(spec, ct, &L->width_t[l])) {
          return false;
        }
      } else if (!index_element(record, "pair_cell_id", false, 0, &cs) ||
                 !cell_block_width(spec, cs, &L->width_s[l])) {
        return false;
      }
    }
    u += 1 + L->width_s[l] + L->width_t[l];
    // The running total is capped well below INT_MAX, so later products such as rows * u stay in
    // range.
    if (u > INT_MAX / 8) return false;
  }
  L->u = (int)u;
  return true;
}

// Row i of the n x u upstream score matrix.
bool upstream_score_row(const SelSource &source, const SelPanel &panel,
                        const SelRecipe &recipe, const UpstreamLayout &L,
                        int pos, const PairEval &ev, double *Hm, int n, int i,
                        double *scratch) {
  const size_t rows = (size_t)n;
  const int base = L.offset[pos];
  Hm[rows * base + i] = 1.0 / ev.a;
  if (!(ev.q > kRateFloor)) return true;  // the floor freezes the weight
  if (source.spec == nullptr) {
    SelDesignView design;
    if (!selection_design(panel, recipe, &design)) return false;
    for (int j = 0; j < L.width_s[pos]; ++j) {
      // In the fits case the derivative is -(1-q) times the selection design row of the s
      // evaluation.
      const double x = design.M[(size_t)ev.s.row + (size_t)design.rows * j];
      Hm[rows * (base + 1 + j) + i] = -(1.0 - ev.q) * x;
    }
    return true;
  }
  const SelSpec &spec = *source.spec;
  const int ws = L.width_s[pos], wt = L.width_t[pos];
  // The block-derivative helpers accumulate into scratch, so it is cleared first.
  for (int j = 0; j < ws + wt; ++j) scratch[j] = 0.0;
  if (spec.independent) {
    if (!add_block_eta_derivative(spec, panel, recipe, ev.s, -(1.0 - ev.p_s),
                                  scratch, ws) ||
        !add_block_eta_derivative(spec, panel, recipe, ev.t, -(1.0 - ev.p_t),
                                  scratch + ws, wt)) {
      return false;
    }
  } else if (!add_block_eta_derivative(spec, panel, recipe, ev.s, -(1.0 - ev.q),
                                       scratch, ws)) {
    return false;
  }
  for (int j = 0; j < ws + wt; ++j) Hm[rows * (base + 1 + j) + i] = scratch[j];
  return true;
}

// The fitted outcome-regression prediction of mode 3.
struct OrAdjust {
  // The prediction is L times the or_idx columns dotted with beta, plus alpha only when intercept
  // is set.
  double L, alpha;
  bool intercept;
  const double *beta;
  int n_or;
  int *idx;
};

// L, alpha and the required or_idx columns must all be present. beta must be a real vector of
// length n_or with every entry finite.
bool read_or_adjust(SEXP record, const TrtDesign &d, SEXP design_record,
                    OrAdjust *o) {
  if (TYPEOF(record) != VECSXP) return false;
  if (!real_element(record, "L", &o->L) || !real_element(record, "alpha", &o->alpha))
    return false;
  o->intercept = logical_true(list_element(record, "has_icpt"));
  if (!read_design_columns(design_record, d.view, "or_idx", true, &o->n_or, &o->idx))
    return false;
  SEXP beta = list_element(record, "beta");
  if (TYPEOF(beta) != REALSXP || XLENGTH(beta) != o->n_or) return false;
  o->beta = doubles_or_null(beta);
  if (o->beta == nullptr && o->n_or > 0) return false;
  for (int k = 0; k < o->n_or; ++k) {
    if (!std::isfinite(o->beta[k])) return false;
  }
  return true;
}

// Gathers the rows of all listed cohorts and fits the weighted logit of being in the first cohort
// position. It then forms the weighted treated and control means of the change ch, with controls
// reweighted by the fitted odds. Finally it builds the influence terms linking those means to the
// logit coefficients and to the upstream scores Hm.
SEXP treatment_fit(int mode, const SelPanel &panel, const SelRecipe &recipe,
                   const SelSource &source, const TrtSpec &ts, SEXP or_record,
                   SEXP design_record, double tol, int max_iter) {
  TrtDesign design;
  if (!read_unit_design(design_record, recipe, &design.view) ||
      !read_design_columns(design_record, design.view, "trt_idx", false, &design.q,
                           &design.idx)) {
    return R_NilValue;
  }
  const int q = design.q;
  if (q < 1 || q > kMaxLogitColumns) return R_NilValue;
  OrAdjust adjust = {};
  if (mode == 3 && !read_or_adjust(or_record, design, design_record, &adjust))
    return R_NilValue;
  PairRows pr;
  if (!collect_pair_rows(panel, recipe, source, ts.s, ts.t, ts.cohorts, ts.sel_ids,
                         ts.n_cohorts, ts.reference, &pr)) {
    return R_NilValue;
  }
  const int n = pr.n;
  // The collected rows must match the expected observer count, and there must be no fewer rows
  // than logit columns.
  if (n != ts.n_observers || n < q) return R_NilValue;
  UpstreamLayout layout;
  if (!upstream_layout(source, panel, recipe, ts, &layout)) return R_NilValue;
  const int u = layout.u;
  const size_t rows = (size_t)n;
  double *X = sel_doubles(rows * q), *D = sel_doubles(rows), *m = sel_doubles(rows);
  double *ch = sel_doubles(rows), *Hm = sel_doubles(rows * u);
  double *beta = sel_doubles((size_t)q), *factor = sel_doubles((size_t)q * q);
  double *eta = sel_doubles(rows), *mu = sel_doubles(rows);
  double *scratch = sel_doubles((size_t)u + 1);
  double *Lx = sel_doubles(rows * (size_t)(adjust.n_or + 1));
  if (!X || !D || !m || !ch || !Hm || !beta || !factor || !eta || !mu || !scratch ||
      !Lx) {
    return R_NilValue;
  }
  // upstream_score_row writes only part of each row, and frozen rows only column base, so Hm
  // starts at zero.
  for (size_t k = 0; k < rows * u; ++k) Hm[k] = 0.0;
  R_xlen_t hint = -1;
  long double null_deviance = 0.0L;
  for (int i = 0; i < n; ++i) {
    const int r = pr.row[i];
    const R_xlen_t at = unit_design_row(design.view, panel, recipe, ts.reference, r, &hint);
    if (at < 0 || at >= design.view.rows) return R_NilValue;
    for (int j = 0; j < q; ++j) {
      const double v = design.view.M[(size_t)at + (size_t)design.view.rows * (design.idx[j] - 1)];
      if (!std::isfinite(v)) return R_NilValue;
      X[rows * j + i] = v;
    }
    // Rows from the first listed cohort position are treated (D = 1); all other positions are
    // controls.
    D[i] = pr.pos[i] == 0 ? 1.0 : 0.0;
    m[i] = pr.eval[i].m;
    null_deviance += 2.0L * m[i] * kLn2;
    ch[i] = pr.dy[i];
    // Mode 3 replaces ch with the residual from the fitted prediction. Example: L 2, x 0.5, beta 3
    // and alpha 1 give prediction 4, so dy 5 leaves ch 1. Lx keeps the scaled columns for dbar.
    if (mode == 3) {
      double prediction = 0.0;
      for (int k = 0; k < adjust.n_or; ++k) {
        const double v =
            design.view.M[(size_t)at + (size_t)design.view.rows * (adjust.idx[k] - 1)];
        Lx[rows * k + i] = adjust.L * v;
        prediction += Lx[rows * k + i] * adjust.beta[k];
      }
      if (adjust.intercept) prediction += adjust.alpha;
      ch[i] = pr.dy[i] - prediction;
      if (!std::isfinite(ch[i])) return R_NilValue;
    }
    if (!upstream_score_row(source, panel, recipe, layout, pr.pos[i], pr.eval[i],
                            Hm, n, i, scratch)) {
      return R_NilValue;
    }
  }
  if (!logit_design_screen(X, D, nullptr, n, q, false)) return R_NilValue;
  LogitIrlsProblem problem = {X, D, m, n, q, tol, max_iter, (double)null_deviance,
                              false, 0};
  LogitIrlsFit fit = {beta, factor, eta, mu, 0, 0.0, 0.0};
  if (!logit_irls(problem, &fit)) return R_NilValue;

  double *W = sel_doubles(rows), *U = sel_doubles((size_t)q * q);
  double *prob = sel_doubles(rows), *odds = sel_doubles(rows), *active = sel_doubles(rows);
  double *S = sel_doubles(rows * q), *O = sel_doubles(rows * 4);
  double *own = sel_doubles(rows * q), *qv = sel_doubles(rows);
  if (!W || !U || !prob || !odds || !active || !S || !O || !own || !qv)
    return R_NilValue;
  // Working weights are mu(1 - mu) times the selection weight m.
  for (int i = 0; i < n; ++i) W[i] = mu[i] * (1.0 - mu[i]) * m[i];
  if (!information_factor(X, W, n, q, panel.N, U)) return R_NilValue;
  const double one = 1.0, zero = 0.0;

  long double sum_a = 0.0L, sum_b = 0.0L, sum_a_ch = 0.0L, sum_b_ch = 0.0L;
  long double sum_a_dy = 0.0L, sum_b_dy = 0.0L;
  // Treated rows carry weight a = m and controls b = m·odds. For example, treated weights 1 and 3
  // with ch 2 and 6 give sum_a 4 and mean_t 20/4 = 5. The raw means repeat this with dy in place
  // of ch.
  for (int i = 0; i < n; ++i) {
    active[i] = sel_capped_logit(eta[i], &prob[i], &odds[i]) ? 1.0 : 0.0;
    if (!std::isfinite(prob[i]) || !std::isfinite(odds[i])) return R_NilValue;
    const double a = D[i] * m[i], b = (1.0 - D[i]) * m[i] * odds[i];
    sum_a += a;
    sum_b += b;
    sum_a_ch += (long double)a * ch[i];
    sum_b_ch += (long double)b * ch[i];
    sum_a_dy += (long double)a * pr.dy[i];
    sum_b_dy += (long double)b * pr.dy[i];
    qv[i] = pr.eval[i].q;
  }
  const double mass_t = (double)(sum_a / panel.N), mass_c = (double)(sum_b / panel.N);
  const double mean_t = (double)(sum_a_ch / sum_a), mean_c = (double)(sum_b_ch / sum_b);
  const double raw_t = (double)(sum_a_dy / sum_a), raw_c = (double)(sum_b_dy / sum_b);
  // An empty treated or control set gives a zero divisor. The resulting non-finite or zero value
  // fails here.
  if (!std::isfinite(mass_t) || !(mass_t > 0.0) || !std::isfinite(mass_c) ||
      !(mass_c > 0.0) || !std::isfinite(mean_t) || !std::isfinite(mean_c) ||
      !std::isfinite(raw_t) || !std::isfinite(raw_c)) {
    return R_NilValue;
  }

  // Treatment score s, effect vector o, and the beta partials.
  double *PB = sel_doubles((size_t)4 * q), *direct = sel_doubles(rows);
  if (PB == nullptr || direct == nullptr) return R_NilValue;
  // PB is 4 x q column-major. Rows 0 and 2 stay zero, while rows 1 and 3 take the coefficient
  // partials of the control mean and control mass, from active rows only.
  for (int k = 0; k < 4 * q; ++k) PB[k] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double a = D[i] * m[i], b = (1.0 - D[i]) * m[i] * odds[i];
    for (int j = 0; j < q; ++j) {
      const double x = X[rows * j + i];
      // S holds each row's logit score (D - prob)·m·x.
      S[rows * j + i] = (D[i] - prob[i]) * m[i] * x;
      if (active[i] == 1.0) {
        PB[4 * j + 1] += (ch[i] - mean_c) * b * x / (panel.N * mass_c);
        PB[4 * j + 3] += b * x / panel.N;
      }
    }
    // The four columns of O are the treated-mean influence, the control-mean influence, a and b.
    // direct is the first minus the second.
    O[i] = (ch[i] - mean_t) * a / mass_t;
    O[rows + i] = (ch[i] - mean_c) * b / mass_c;
    O[2 * rows + i] = a;
    O[3 * rows + i] = b;
    direct[i] = O[i] - O[rows + i];
  }
  double *cross = sel_doubles((size_t)q * u + 1), *PU = sel_doubles((size_t)4 * u + 1);
  if (cross == nullptr || PU == nullptr) return R_NilValue;
  const int four = 4;
  // cross = S'Hm (q x u) and PU = O'Hm (4 x u), each then divided by panel.N. Both products are
  // skipped when there are no upstream columns.
  if (u > 0) {
    F77_CALL(dgemm)("T", "N", &q, &u, &n, &one, S, &n, Hm, &n, &zero, cross, &q
                    FCONE FCONE);
    F77_CALL(dgemm)("T", "N", &four, &u, &n, &one, O, &n, Hm, &n, &zero, PU, &four
                    FCONE FCONE);
  }
  for (int k = 0; k < q * u; ++k) cross[k] = cross[k] / panel.N;
  for (int k = 0; k < 4 * u; ++k) PU[k] = PU[k] / panel.N;
  for (int k = 0; k < q * u; ++k) {
    if (!std::isfinite(cross[k])) return R_NilValue;
  }
  for (int k = 0; k < 4 * u; ++k) {
    if (!std::isfinite(PU[k])) return R_NilValue;
  }
  // Own part of the effect's influence: direct + (PB1 - PB2)' H^-1 s.
  if (!scaled_information_solve(U, nullptr, S, own, n, q, 1.0)) return R_NilValue;
  double *record = sel_doubles(rows * 3), *psi = sel_doubles(rows);
  if (record == nullptr || psi == nullptr) return R_NilValue;
  for (int i = 0; i < n; ++i) {
    double value = direct[i];
    // Because PB row 0 is zero, only the control-mean partial enters this sum.
    for (int j = 0; j < q; ++j) value += own[rows * j + i] * (PB[4 * j] - PB[4 * j + 1]);
    // The influence value is rescaled by n / panel.N.
    psi[i] = value * (double)n / panel.N;
    if (!std::isfinite(psi[i])) return R_NilValue;
    // The record matrix has columns for the fitted probability, the selection probability q and
    // the weight m.
    record[i] = prob[i];
    record[rows + i] = qv[i];
    record[2 * rows + i] = m[i];
  }

  double means[12];
  int n_means = 4;
  double dbar[3 * kMaxLogitColumns];
  // dbar holds three blocks of n_or values: treated weighted means of Lx, control weighted means,
  // and their difference. n_or is bounded by kMaxLogitColumns through read_design_columns, so the
  // 3*kMaxLogitColumns array fits. The adjusted contrast subtracts each difference times beta from
  // raw_t - raw_c.
  if (mode == 3) {
    for (int k = 0; k < adjust.n_or; ++k) {
      long double st = 0.0L, sc = 0.0L;
      for (int i = 0; i < n; ++i) {
        const double a = D[i] * m[i], b = (1.0 - D[i]) * m[i] * odds[i];
        st += (long double)a * Lx[rows * k + i];
        sc += (long double)b * Lx[rows * k + i];
      }
      dbar[k] = (double)(st / sum_a);
      dbar[adjust.n_or + k] = (double)(sc / sum_b);
      dbar[2 * adjust.n_or + k] = dbar[k] - dbar[adjust.n_or + k];
      if (!std::isfinite(dbar[2 * adjust.n_or + k])) return R_NilValue;
    }
    double adjusted = raw_t - raw_c;
    for (int k = 0; k < adjust.n_or; ++k) adjusted -= dbar[2 * adjust.n_or + k] * adjust.beta[k];
    if (!std::isfinite(adjusted)) return R_NilValue;
    // Mode 3 returns 12 means; the other modes return only the first four.
    const double values[12] = {mean_t, mean_c, mass_t, mass_c, mean_t, mean_c,
                               mean_t - mean_c, raw_t, raw_c, raw_t - raw_c,
                               mean_t, adjusted};
    std::memcpy(means, values, sizeof(values));
    n_means = 12;
  } else {
    const double values[4] = {mean_t, mean_c, mass_t, mass_c};
    std::memcpy(means, values, sizeof(values));
  }

  SEXP out = alloc_vector_or_null(VECSXP, 14);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  set_double_vector(out, 0, beta, q);
  set_double_matrix(out, 1, U, q, q);
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(fit.iter));
  set_double_matrix(out, 3, cross, q, u);
  set_double_matrix(out, 4, PU, 4, u);
  set_double_matrix(out, 5, PB, 4, q);
  set_double_vector(out, 6, means, n_means);
  SET_VECTOR_ELT(out, 7, selection_clipping_block(prob, qv, D, m, n, true));
  set_int_vector(out, 8, pr.row, n);
  set_double_matrix(out, 9, record, n, 3);
  set_double_vector(out, 10, psi, n);
  // Slots 11 to 13 are filled only in mode 3.
  if (mode == 3) {
    set_double_vector(out, 11, dbar, adjust.n_or);
    set_double_vector(out, 12, dbar + adjust.n_or, adjust.n_or);
    set_double_vector(out, 13, dbar + 2 * adjust.n_or, adjust.n_or);
  }
  UNPROTECT(1);
  return out;
}

// Mode 4: per observed row, its selection weight and the entries of its
// pair cohort's channels: 1/q in the first; for the independent period
// logit, -(1 - p_s) and -(1 - p_t) (0 when q is floored) in the second and
// third (d log m / d eta of the two period cells).
SEXP observer_channels(const SelPanel &panel, const SelRecipe &recipe,
                       const SelSpec &spec, const TrtSpec &ts, SEXP channels) {
  // channels supplies the channel count D and, per selection id, a list of channel ids. Each pair
  // cohort uses its first three ids when independent and its first one otherwise.
  int D = 0;
  SEXP pair_channels = list_element(channels, "pair_channels");
  if (!index_element(channels, "D", false, 0, &D) || D < 0 ||
      TYPEOF(pair_channels) != VECSXP) {
    return R_NilValue;
  }
  const int needed = spec.independent ? 3 : 1;
  // The channel ids of its spec record's pair cohorts, each in 1..D.
  int total = 0;
  for (int l = 0; l < ts.n_cohorts; ++l) {
    const int k = ts.sel_ids[l];
    if (k < 1 || k > XLENGTH(pair_channels)) return R_NilValue;
    SEXP ids = VECTOR_ELT(pair_channels, k - 1);
    if (TYPEOF(ids) != INTSXP || XLENGTH(ids) < needed || XLENGTH(ids) > INT_MAX / 4)
      return R_NilValue;
    total += needed;
  }
  int *used = sel_ints((size_t)total);
  int **ids_of = static_cast<int **>(scratch_or_null((size_t)ts.n_cohorts, sizeof(int *)));
  if (used == nullptr || ids_of == nullptr) return R_NilValue;
  int n_used = 0;
  for (int l = 0; l < ts.n_cohorts; ++l) {
    const int *ids = ints_or_null(VECTOR_ELT(pair_channels, ts.sel_ids[l] - 1));
    if (ids == nullptr) return R_NilValue;
    ids_of[l] = const_cast<int *>(ids);
    for (int c = 0; c < needed; ++c) {
      if (ids[c] == NA_INTEGER || ids[c] < 1 || ids[c] > D) return R_NilValue;
      used[n_used++] = ids[c];
    }
  }
  // The distinct used ids, in sorted order, become the matrix columns. Ids {4,2,4} give used
  // {2,4}, so id 4 maps to column 1 through lower_bound.
  std::sort(used, used + n_used);
  n_used = (int)(std::unique(used, used + n_used) - used);
  SelSource source = {R_NilValue, &spec};
  PairRows pr;
  if (!collect_pair_rows(panel, recipe, source, ts.s, ts.t, ts.cohorts, ts.sel_ids,
                         ts.n_cohorts, ts.reference, &pr)) {
    return R_NilValue;
  }
  const int n = pr.n;
  SEXP out = alloc_vector_or_null(VECSXP, 7);
  if (out == R_NilValue) return R_NilValue;
  PROTECT(out);
  // The matrix is stored into out at once, so protecting out alone keeps it reachable.
  SEXP matrix = alloc_double_matrix_or_null(n, n_used);
  if (matrix == R_NilValue) {
    UNPROTECT(1);
    return R_NilValue;
  }
  SET_VECTOR_ELT(out, 3, matrix);
  double *M = REAL(matrix);
  for (size_t k = 0; k < (size_t)n * n_used; ++k) M[k] = 0.0;
  int *positions = sel_ints((size_t)n + 1);
  double *weights = sel_doubles((size_t)n + 1), *probabilities = sel_doubles((size_t)n + 1);
  if (positions == nullptr || weights == nullptr || probabilities == nullptr) {
    UNPROTECT(1);
    return R_NilValue;
  }
  for (int i = 0; i < n; ++i) {
    const PairEval &ev = pr.eval[i];
    const int *ids = ids_of[pr.pos[i]];
    const double entries[3] = {1.0 / ev.q,
                               ev.q > kRateFloor ? -(1.0 - ev.p_s) : 0.0,
                               ev.q > kRateFloor ? -(1.0 - ev.p_t) : 0.0};
    for (int c = 0; c < needed; ++c) {
      const int col = (int)(std::lower_bound(used, used + n_used, ids[c]) - used);
      // Entries are added rather than assigned, so channels of one row that share an id sum in one
      // column.
      M[(size_t)n * col + i] += entries[c];
    }
    // Cohort positions are returned 1-based.
    positions[i] = pr.pos[i] + 1;
    weights[i] = ev.m;
    probabilities[i] = ev.q;
  }
  set_int_vector(out, 0, pr.row, n);
  set_int_vector(out, 1, positions, n);
  set_double_vector(out, 2, weights, n);
  set_double_vector(out, 4, probabilities, n);
  set_double_vector(out, 5, pr.dy, n);
  set_int_vector(out, 6, used, n_used);
  UNPROTECT(1);
  return out;
}

}  // namespace

// Modes 2 to 4 read source as a selection spec, while mode 1 passes it on as fits. Mode 4 returns
// the observer channels and skips the control vector.
SEXP C_vask_sel_trt_fit(SEXP mode, SEXP panel, SEXP trt_spec, SEXP source,
                        SEXP channels, SEXP recipe, SEXP or_record, SEXP design,
                        SEXP control) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int64_t m = 0;
  SelSpec spec;
  SelPanel p;
  SelRecipe r;
  TrtSpec ts;
  SelSource src = {source, nullptr};
  if (!read_scalar_count(mode, &m) || m < 1 || m > 4) goto done;
  if (m >= 2) {
    if (!read_sel_spec(source, &spec)) goto done;
    src.spec = &spec;
  }
  if (!read_sel_panel(panel, m >= 2 && spec.independent, &p) ||
      !read_sel_recipe(recipe, &r) || !read_trt_spec(trt_spec, p, &ts)) {
    goto done;
  }
  if (m == 4) {
    result = observer_channels(p, r, spec, ts, channels);
    goto done;
  }
  {
    // Control: tol, then max_iter as an exact whole number.
    if (TYPEOF(control) != REALSXP || XLENGTH(control) < 2) goto done;
    const double *c = doubles_or_null(control);
    const int max_iter = as_index(control, 1);
    // tol must be finite and positive, and max_iter at least 1.
    if (c == nullptr || !std::isfinite(c[0]) || !(c[0] > 0.0) ||
        max_iter == NA_INTEGER || max_iter < 1) {
      goto done;
    }
    result = treatment_fit((int)m, p, r, src, ts, or_record, design, c[0], max_iter);
  }
done:
  vmaxset(mark);
  return result;
}
