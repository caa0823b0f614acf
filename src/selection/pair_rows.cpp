// The observed rows of a pair of dates, with their inverse-selection
// weights: the rows the treatment fits and the support collection share.
#include <cmath>

#include "propensity/propensity.h"
#include "selection/selection.h"

// Sets up the weight model for selection id sid. kind 2 is a pair cohort from the spec. kind 0
// means there are no fits, so rows keep their state weight. kind 1 is a single-cell fit whose
// coefficients, looked up by sid in the fits list, must match the selection design's column count,
// which must be at least one.
bool prepare_selection_weight(const SelSource &source, const SelPanel &panel,
                              const SelRecipe &recipe, int sid,
                              SelWeightModel *model) {
  if (source.spec != nullptr) {
    model->kind = 2;
    return prepare_pair(*source.spec, panel, recipe, sid, &model->pair);
  }
  if (source.fits == R_NilValue) {
    model->kind = 0;
    return true;
  }
  // A single-cell fit: its coefficients against the selection design.
  model->kind = 1;
  if (TYPEOF(source.fits) != VECSXP || sid < 1 || sid > XLENGTH(source.fits))
    return false;
  SEXP coefficients = list_element(VECTOR_ELT(source.fits, sid - 1), "coefficients");
  if (!selection_design(panel, recipe, &model->design)) return false;
  if (TYPEOF(coefficients) != REALSXP || model->design.cols < 1 ||
      XLENGTH(coefficients) != model->design.cols) {
    return false;
  }
  model->gamma = doubles_or_null(coefficients);
  return model->gamma != nullptr;
}

// Evaluates the weight model of one row into ev. kind 2 passes all three hints on to
// evaluate_pair. kind 0 sets q = a = 1 and m = w. kind 1 computes eta over every design column,
// takes q = sel_logistic(eta), and applies the same mass formula as pairs with the cohort's
// panel.a. For kind 1, only ev->s.p, ev->s.eta and ev->s.row are filled in.
bool evaluate_selection_weight(const SelWeightModel &model,
                               const SelSource &source, const SelPanel &panel,
                               const SelRecipe &recipe, int reference, int cohort,
                               int row, R_xlen_t *hints, PairEval *ev) {
  if (row < 1 || row > panel.g) return false;
  if (model.kind == 2) {
    return evaluate_pair(model.pair, *source.spec, panel, recipe, row, &hints[0],
                         &hints[1], &hints[2], ev);
  }
  ev->p_s = ev->p_t = 0.0;
  if (model.kind == 0) {
    // No selection model: the row keeps its state weight.
    ev->q = 1.0;
    ev->a = 1.0;
    ev->m = panel.w[row - 1];
    return std::isfinite(ev->m) && ev->m > 0.0;
  }
  // Single-cell fits weight with the state's multiplier and weight.
  const SelDesignView &d = model.design;
  const R_xlen_t at = selection_design_row(panel, recipe, reference, row, &hints[0]);
  if (at < 0 || at >= d.rows || cohort < 1 || cohort > panel.h) return false;
  double eta = 0.0;
  for (int j = 0; j < d.cols; ++j) eta += d.M[(size_t)at + (size_t)d.rows * j] * model.gamma[j];
  const double q = sel_logistic(eta);
  if (!std::isfinite(q) || !(q > 0.0 && q < 1.0)) return false;
  const double a = panel.a[cohort - 1];
  const double m = panel.w[row - 1] * a / (std::fmax(q, kRateFloor) * panel.rho[row - 1]);
  if (!std::isfinite(m) || !(m > 0.0)) return false;
  ev->q = q;
  ev->m = m;
  ev->a = a;
  ev->s.p = q;
  ev->s.eta = eta;
  ev->s.row = at;
  return true;
}

// Gathers the rows usable for dates s and t. A row is kept when its cohort is listed, U is TRUE,
// its unit is posted on both dates, and the outcome difference is finite. Rows are visited in
// cohort_order, so the output follows that order. For each kept row it stores the row, its list
// position, dy = y at t minus y at s, and its weight evaluation. A weight that fails to evaluate
// aborts the whole collection. The three hints are shared by all rows.
bool collect_pair_rows(const SelPanel &panel, const SelRecipe &recipe,
                       const SelSource &source, int s, int t,
                       const int *cohorts, const int *sel_ids, int n_cohorts,
                       int reference, PairRows *out) {
  out->n = 0;
  if (panel.n_A < 0) return false;
  int *obs_s = sel_ints((size_t)panel.n_A + 1);
  int *obs_t = sel_ints((size_t)panel.n_A + 1);
  int *position = sel_ints((size_t)panel.h);
  SelWeightModel *models = static_cast<SelWeightModel *>(
      scratch_or_null((size_t)n_cohorts, sizeof(SelWeightModel)));
  const size_t g = (size_t)panel.g;
  out->row = sel_ints(g);
  out->pos = sel_ints(g);
  out->dy = sel_doubles(g);
  out->eval = static_cast<PairEval *>(scratch_or_null(g, sizeof(PairEval)));
  if (!obs_s || !obs_t || !position || !models || !out->row || !out->pos || !out->dy ||
      !out->eval) {
    return false;
  }
  if (!pair_join(panel, s, t, obs_s, obs_t)) return false;
  for (int c = 0; c < panel.h; ++c) position[c] = -1;
  // The loop runs backward so that, when a cohort is listed twice, its earliest list position
  // wins. Every listed model is still prepared.
  for (int l = n_cohorts - 1; l >= 0; --l) {
    if (cohorts[l] < 1 || cohorts[l] > panel.h) return false;
    position[cohorts[l] - 1] = l;
    if (!prepare_selection_weight(source, panel, recipe, sel_ids[l], &models[l]))
      return false;
  }
  R_xlen_t hints[3] = {-1, -1, -1};
  int n = 0;
  for (int k = 0; k < panel.g; ++k) {
    const int r = panel.cohort_order[k];
    const int c = panel.cohort_index[r - 1];
    const int l = position[c - 1];
    if (l < 0 || panel.U[r - 1] != TRUE) continue;
    const int a = panel.a_index[r - 1];
    // pair_join writes obs_s[a] and obs_t[a] together, so a nonzero obs_t[a] is enough to show the
    // unit is posted on both dates.
    if (a == NA_INTEGER || a < 1 || a > panel.n_A || obs_t[a] == 0) continue;
    const double dy = panel.y[obs_t[a] - 1] - panel.y[obs_s[a] - 1];
    if (!std::isfinite(dy)) continue;
    if (!evaluate_selection_weight(models[l], source, panel, recipe, reference, c, r,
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
