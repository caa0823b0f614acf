// The observed rows of a pair of dates, with their inverse-selection
// weights: the rows the treatment fits and the support collection share.
#include <cmath>

#include "propensity/propensity.h"
#include "selection/selection.h"

namespace {

double logistic(double eta) {
  if (std::isfinite(eta) && eta > kLargeEta) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (e + 1.0);
}

// Single-cell fits: the fit `sid` evaluated on the row's selection design,
// with the state's multiplier and weight.
bool single_cell_weight(const SelPanel &panel, const SelRecipe &recipe,
                        SEXP fits, int sid, int reference, int cohort, int row,
                        R_xlen_t *hint_d, PairEval *ev) {
  if (TYPEOF(fits) != VECSXP || sid < 1 || sid > XLENGTH(fits)) return false;
  SEXP coefficients = list_element(VECTOR_ELT(fits, sid - 1), "coefficients");
  SelDesignView design;
  if (!selection_design(panel, recipe, &design)) return false;
  if (TYPEOF(coefficients) != REALSXP || XLENGTH(coefficients) != design.cols ||
      design.cols < 1) {
    return false;
  }
  const double *gamma = doubles_or_null(coefficients);
  const R_xlen_t at = selection_design_row(panel, recipe, reference, row, hint_d);
  if (gamma == nullptr || at < 0 || at >= design.rows) return false;
  double eta = 0.0;
  for (int j = 0; j < design.cols; ++j)
    eta += design.M[(size_t)at + (size_t)design.rows * j] * gamma[j];
  const double q = logistic(eta);
  if (!std::isfinite(q) || !(q > 0.0 && q < 1.0)) return false;
  const double a = panel.a[cohort - 1], weight = panel.w[row - 1];
  const double m = weight * a / (std::fmax(q, kRateFloor) * panel.rho[row - 1]);
  if (!std::isfinite(m) || !(m > 0.0)) return false;
  ev->q = q;
  ev->m = m;
  ev->a = a;
  ev->p_s = ev->p_t = 0.0;
  ev->s.p = q;
  ev->s.eta = eta;
  ev->s.row = at;
  return true;
}

}  // namespace

bool selection_weight(const SelSource &source, const SelPanel &panel,
                      const SelRecipe &recipe, int sid, int reference,
                      int cohort, int row, R_xlen_t *hints, PairEval *ev) {
  if (source.spec == nullptr && source.fits == R_NilValue) {
    // No selection model: the row keeps its state weight.
    if (row < 1 || row > panel.g) return false;
    ev->q = 1.0;
    ev->a = 1.0;
    ev->m = panel.w[row - 1];
    ev->p_s = ev->p_t = 0.0;
    return std::isfinite(ev->m) && ev->m > 0.0;
  }
  if (source.spec == nullptr) {
    return single_cell_weight(panel, recipe, source.fits, sid, reference, cohort,
                              row, &hints[0], ev);
  }
  return pair_probability(*source.spec, panel, recipe, sid, row, &hints[0],
                          &hints[1], &hints[2], ev);
}

bool collect_pair_rows(const SelPanel &panel, const SelRecipe &recipe,
                       const SelSource &source, int s, int t,
                       const int *cohorts, const int *sel_ids, int n_cohorts,
                       int reference, PairRows *out) {
  out->n = 0;
  if (panel.n_A < 0) return false;
  int *obs_s = sel_ints((size_t)panel.n_A + 1);
  int *obs_t = sel_ints((size_t)panel.n_A + 1);
  int *position = sel_ints((size_t)panel.h);
  const size_t g = (size_t)panel.g;
  out->row = sel_ints(g);
  out->pos = sel_ints(g);
  out->dy = sel_doubles(g);
  out->eval = static_cast<PairEval *>(scratch_or_null(g, sizeof(PairEval)));
  if (!obs_s || !obs_t || !position || !out->row || !out->pos || !out->dy ||
      !out->eval) {
    return false;
  }
  if (!pair_join(panel, s, t, obs_s, obs_t)) return false;
  for (int c = 0; c < panel.h; ++c) position[c] = -1;
  for (int l = n_cohorts - 1; l >= 0; --l) {
    if (cohorts[l] < 1 || cohorts[l] > panel.h) return false;
    position[cohorts[l] - 1] = l;
  }
  R_xlen_t hints[3] = {-1, -1, -1};
  int n = 0;
  for (int k = 0; k < panel.g; ++k) {
    const int r = panel.cohort_order[k];
    const int c = panel.cohort_index[r - 1];
    const int l = position[c - 1];
    if (l < 0 || panel.U[r - 1] != TRUE) continue;
    const int a = panel.a_index[r - 1];
    if (a == NA_INTEGER || a < 1 || a > panel.n_A || obs_t[a] == 0) continue;
    const double dy = panel.y[obs_t[a] - 1] - panel.y[obs_s[a] - 1];
    if (!std::isfinite(dy)) continue;
    if (!selection_weight(source, panel, recipe, sel_ids[l], reference, c, r,
                          hints, &out->eval[n])) {
      return false;
    }
    out->row[n] = r;
    out->pos[n] = l;
    out->dy[n] = dy;
    ++n;
  }
  out->n = n;
  return true;
}
