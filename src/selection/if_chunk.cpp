// C_vask_sel_if_chunk: the influence of the selection estimators' effects
// over a chunk of state rows. Mode 1: treatment IF with single-cell pair
// selection fits; mode 2: treatment IF with selection blocks; modes 3 to
// 5: doubly robust treatment IF with separate, shared or pooled outcome
// slopes; mode 6: treatment IF from stored observation IF plus upstream
// loadings.
#include <climits>
#include <cmath>

#include "propensity/propensity.h"
#include "selection/selection.h"

namespace {

// Reads the named list element through read_id_values and stores its count in *n; every caller
// treats a null result as failure.
int *read_ids(SEXP list, const char *name, int *n) {
  return read_id_values(list_element(list, name), n);
}

// A double element of exactly rows x cols entries (a matrix must have that
// shape; a vector that length), every entry finite.
const double *finite_block(SEXP record, const char *name, int rows, int cols) {
  // Takes a named element and returns its data only if it is a double vector of exactly rows*cols
  // entries; any failure returns nullptr.
  SEXP x = list_element(record, name);
  // The product is formed in R_xlen_t, so a large rows*cols is not computed in int.
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != (R_xlen_t)rows * cols) return nullptr;
  int r = 0, c = 0;
  // The shape is checked only when a dim attribute is present. A 4x3 matrix requested as 3x4 is
  // rejected even though both have 12 entries, while a plain vector of length 12 passes.
  if (Rf_getAttrib(x, R_DimSymbol) != R_NilValue &&
      (!read_double_matrix_dims(x, &r, &c) || r != rows || c != cols)) {
    return nullptr;
  }
  const double *v = doubles_or_null(x);
  // With zero entries, a null data pointer is accepted and the loop below does not run.
  if (v == nullptr && (R_xlen_t)rows * cols > 0) return nullptr;
  for (R_xlen_t k = 0; k < (R_xlen_t)rows * cols; ++k) {
    // A single NaN or infinite entry rejects the whole block.
    if (!std::isfinite(v[k])) return nullptr;
  }
  return v;
}

// The fields of a treatment fit record that the treatment modes read.
struct TrtFitRecord {
  // coef has q entries, H is q x q (read from H_chol), cross is q x u, PU is 4 x u, PB is 4 x q,
  // and means has at least four entries. All blocks are column-major.
  const double *coef, *H, *cross, *PU, *PB, *means;
  int q, u;
  int *upstream_ids;
};

// Fills f from a treatment fit list. When with_ids is set, the u passed in is replaced by the
// length of upstream_ids, so cross and PU are sized by the stored ids.
bool read_trt_fit_record(SEXP fit, int q, int u, bool with_ids, TrtFitRecord *f) {
  if (TYPEOF(fit) != VECSXP) return false;
  f->q = q;
  f->upstream_ids = nullptr;
  if (with_ids) {
    f->upstream_ids = read_ids(fit, "upstream_ids", &u);
    if (f->upstream_ids == nullptr) return false;
  }
  // f->u is set before the blocks are read because cross and PU are shaped by it.
  f->u = u;
  SEXP partials = list_element(fit, "partials");
  SEXP means = list_element(fit, "means");
  f->coef = finite_block(fit, "coefficients", q, 1);
  f->H = finite_block(fit, "H_chol", q, q);
  f->cross = finite_block(fit, "cross", q, u);
  f->PU = finite_block(partials, "upstream", 4, u);
  f->PB = finite_block(partials, "beta", 4, q);
  // means must hold at least four doubles. Its full length is then passed to finite_block so every
  // entry is checked for finiteness.
  if (TYPEOF(means) != REALSXP || XLENGTH(means) < 4) return false;
  f->means = finite_block(fit, "means", (int)XLENGTH(means), 1);
  // Failure can leave some fields of f filled, so callers stop at the first false.
  return f->coef && f->H && f->cross && f->PU && f->PB && f->means;
}


// Per-row pieces of a treatment column: rows with present = 0 contribute
// nothing directly.
struct TrtRows {
  // present is 1 for rows that enter the treatment fit. D is the treated indicator, m the row
  // weight, dy the outcome change and design_row the row in the treatment design.
  double *present, *D, *m, *dy;
  R_xlen_t *design_row;
};

// Only present is cleared. The other arrays are written when a row is marked present, and
// treatment_column reads them only for those rows.
bool alloc_trt_rows(int n, TrtRows *t) {
  t->present = sel_doubles((size_t)n);
  t->D = sel_doubles((size_t)n);
  t->m = sel_doubles((size_t)n);
  t->dy = sel_doubles((size_t)n);
  t->design_row = static_cast<R_xlen_t *>(scratch_or_null((size_t)n, sizeof(R_xlen_t)));
  if (!t->present || !t->D || !t->m || !t->dy || !t->design_row) return false;
  for (int i = 0; i < n; ++i) t->present[i] = 0.0;
  return true;
}

// IF = direct + Up (PU1 - PU2) + V (PB1 - PB2), V = H^-1 (score + Up cross').
// Up[., l] is column up_col[l] of `up` (n x anything).
bool treatment_column(const TrtFitRecord &f, const SelDesignView &design,
                      const TrtRows &t, const double *up, const int *up_col,
                      int n, double *out) {
  // score and V are n x q column-major: entry (i, j) sits at rows*j + i.
  const int q = f.q, u = f.u;
  const size_t rows = (size_t)n;
  double *score = sel_doubles(rows * q), *V = sel_doubles(rows * q);
  if (score == nullptr || V == nullptr) return false;
  // The four leading entries of means are ordered treated mean, control mean, treated mass,
  // control mass.
  const double mean_t = f.means[0], mean_c = f.means[1];
  const double mass_t = f.means[2], mass_c = f.means[3];
  for (int i = 0; i < n; ++i) {
    double direct = 0.0;
    // Each score cell is zeroed here, so rows that are not present keep a zero score before the
    // upstream terms are added.
    for (int j = 0; j < q; ++j) score[rows * j + i] = 0.0;
    if (t.present[i] == 1.0) {
      double eta = 0.0;
      // eta is the linear predictor: the design row at design_row[i] dotted with the q
      // coefficients.
      for (int j = 0; j < q; ++j)
        eta += design.M[(size_t)t.design_row[i] + (size_t)design.rows * j] * f.coef[j];
      double p = 0.0, odds = 0.0;
      // sel_capped_logit yields both the probability p and the odds used by the control term. A
      // non-finite result aborts the column.
      sel_capped_logit(eta, &p, &odds);
      if (!std::isfinite(eta) || !std::isfinite(p) || !std::isfinite(odds))
        return false;
      const double D = t.D[i], m = t.m[i];
      for (int j = 0; j < q; ++j) {
        const double x = design.M[(size_t)t.design_row[i] + (size_t)design.rows * j];
        // The logistic score of the fit, (D - p) m x, is placed per coordinate.
        score[rows * j + i] = (D - p) * m * x;
      }
      // Direct term: treated rows give m (dy - mean_t) / mass_t and control rows subtract m odds
      // (dy - mean_c) / mass_c. For example, D = 1, m = 2, dy = 5, mean_t = 3 and mass_t = 4 give
      // 2*2/4 = 1.0.
      direct = D * m * (t.dy[i] - mean_t) / mass_t -
               (1.0 - D) * m * odds * (t.dy[i] - mean_c) / mass_c;
    }
    out[i] = direct;
  }
  // Each upstream column l enters twice: through cross into the score that is solved next, and
  // directly with loading PU(0,l) - PU(1,l). Because PU is 4 x u column-major, entry 4*l is row 0
  // of column l.
  for (int l = 0; l < u; ++l) {
    const double *column = up + rows * up_col[l];
    const double loading = f.PU[4 * l] - f.PU[4 * l + 1];
    for (int j = 0; j < q; ++j) {
      const double c = f.cross[(size_t)q * l + j];
      // A zero cross entry adds nothing, so its column pass is skipped.
      if (c == 0.0) continue;
      for (int i = 0; i < n; ++i) score[rows * j + i] += c * column[i];
    }
    for (int i = 0; i < n; ++i) out[i] += column[i] * loading;
  }
  // The solve must come after the upstream loop so that V = H^-1 (score + Up cross') carries both
  // parts. The solver reads H from the stored H_chol block.
  if (!scaled_information_solve(f.H, nullptr, score, V, n, q, 1.0)) return false;
  for (int j = 0; j < q; ++j) {
    // Each coefficient coordinate j is loaded with PB(0,j) - PB(1,j).
    const double loading = f.PB[4 * j] - f.PB[4 * j + 1];
    for (int i = 0; i < n; ++i) out[i] += V[rows * j + i] * loading;
  }
  // Any non-finite entry fails the whole treatment, not just that row.
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

// Computed model columns, by treatment id (a later one replaces).
struct Models {
  int n;
  int *id;
  double **column;
};

// Appends a fresh column under id with no capacity check. The caller sizes both arrays as one more
// than the count of requested tids, and each mode takes one slot per tid.
double *model_slot(Models *models, int id, int rows) {
  double *column = sel_doubles((size_t)rows);
  if (column == nullptr) return nullptr;
  models->id[models->n] = id;
  models->column[models->n] = column;
  ++models->n;
  return column;
}

const double *model_column(const Models &models, int id) {
  // The search runs from the newest entry, so when a tid is computed twice the later column wins.
  for (int k = models.n - 1; k >= 0; --k) {
    if (models.id[k] == id) return models.column[k];
  }
  return nullptr;
}

// Returns the first position of cohort in cohorts, or -1 when it is absent. That position decides
// treated (0) versus control.
int cohort_position(const int *cohorts, int n, int cohort) {
  for (int l = 0; l < n; ++l) {
    if (cohorts[l] == cohort) return l;
  }
  return -1;
}

struct Chunk {
  // panel and recipe are borrowed from the caller's stack. rows holds n one-based state rows,
  // since every use subtracts 1. design is the treatment design, and bundle and ids are the R
  // lists being read.
  const SelPanel *panel;
  const SelRecipe *recipe;
  const int *rows;
  int n;
  SelDesignView design;
  SEXP bundle, ids;
};

// cohorts and selection ids are parallel and must be equally long and nonempty. Every cohort must
// lie in 1..panel.h and every selection id must be at least 1.
bool treatment_spec_cohorts(SEXP spec, const SelPanel &panel, int **cohorts,
                            int **sel_ids, int *n, int *s, int *t, int *reference) {
  int n_ids = 0;
  *cohorts = read_ids(spec, "cohorts", n);
  *sel_ids = read_ids(spec, "selection_ids", &n_ids);
  if (*cohorts == nullptr || *sel_ids == nullptr || *n < 1 || n_ids != *n)
    return false;
  // An out-of-range cohort would later index panel arrays by cohort - 1, so it is rejected here.
  for (int l = 0; l < *n; ++l) {
    if ((*cohorts)[l] < 1 || (*cohorts)[l] > panel.h || (*sel_ids)[l] < 1) return false;
  }
  // The pair's calendar indices are read with index_element's third argument false. The reference
  // is read with it true.
  SEXP pair = list_element(spec, "pair");
  return index_element(pair, "s_calendar_index", false, 0, s) &&
         index_element(pair, "t_calendar_index", false, 0, t) &&
         index_element(spec, "reference", true, 0, reference);
}

// Treatment `tid`: its spec's cohorts, selection ids, pair and reference,
// and its fit record.
struct TrtSpecView {
  // fit is the treatments element at tid - 1. The remaining fields come from the treatment_specs
  // element at the same position.
  SEXP fit;
  int *cohorts, *sel_ids;
  int n_c, s, t, reference;
};

// tid is one-based and must lie within both lists, which are indexed in parallel.
bool treatment_by_id(SEXP trt_specs, SEXP treatments, int tid, const SelPanel &panel,
                     TrtSpecView *tv) {
  if (tid < 1 || tid > XLENGTH(trt_specs) || tid > XLENGTH(treatments)) return false;
  tv->fit = VECTOR_ELT(treatments, tid - 1);
  return treatment_spec_cohorts(VECTOR_ELT(trt_specs, tid - 1), panel, &tv->cohorts,
                                &tv->sel_ids, &tv->n_c, &tv->s, &tv->t, &tv->reference);
}

// Mode 1: single-cell selection fits (their IF computed here) and state
// rates as the upstream coordinates.
bool mode_single_cell(const Chunk &c, Models *models) {
  // Computes, for each requested selection id, the selection fit's IF over the chunk rows, then
  // builds each requested treatment from it.
  const SelPanel &panel = *c.panel;
  const SelRecipe &recipe = *c.recipe;
  const int n = c.n;
  const size_t rows = (size_t)n;
  int n_sids = 0, n_tids = 0;
  const int *sids = read_ids(c.ids, "sids", &n_sids);
  const int *tids = read_ids(c.ids, "tids", &n_tids);
  SEXP sel_specs = list_element(c.bundle, "selection_specs");
  SEXP selections = list_element(c.bundle, "selections");
  SEXP trt_specs = list_element(c.bundle, "treatment_specs");
  SEXP treatments = list_element(c.bundle, "treatments");
  if (!sids || !tids || TYPEOF(sel_specs) != VECSXP || TYPEOF(selections) != VECSXP ||
      TYPEOF(trt_specs) != VECSXP || TYPEOF(treatments) != VECSXP) {
    return false;
  }
  const int k = panel.z_cols;
  // The selection design defaults to the panel's Z (g rows, z_cols columns). With a recipe, the
  // role matrix must be present, undated and at least k columns wide, and only its first k columns
  // enter eta.
  SelDesignView sd = {panel.Z, panel.g, panel.z_cols};
  if (recipe.present) {
    if (!recipe.role.present || recipe.role.dated || recipe.role.cols < k) return false;
    sd = {recipe.role.M, recipe.role.rows, recipe.role.cols};
  }
  // A selection design with no columns, or a treatment design with none, cannot give a fit.
  if (k < 1 || c.design.cols < 1) return false;
  const int h = panel.h;
  // rate is n x h, one column per cohort. Cells of rows outside U or outside a cohort stay zero.
  double *rate = sel_doubles(rows * h);
  if (rate == nullptr) return false;
  for (size_t e = 0; e < rows * h; ++e) rate[e] = 0.0;
  for (int i = 0; i < n; ++i) {
    const int r = c.rows[i];
    if (panel.U[r - 1] != TRUE) continue;
    const int j = panel.cohort_index[r - 1];
    // A row counts as posted when a_index is at least 1.
    const double posted = panel.a_index[r - 1] >= 1 ? 1.0 : 0.0;
    // Rate IF of the row's cohort j is (posted - a_j) w / mass_U_j. For example, posted = 1, a_j =
    // 0.25, w = 2 and mass_U_j = 4 give 0.75*2/4 = 0.375.
    rate[rows * (j - 1) + i] = (posted - panel.a[j - 1]) * panel.w[r - 1] /
                               panel.mass_U[j - 1];
  }
  // Selection IF per sid: n x k, with the row's probability and presence.
  double **sel_if = static_cast<double **>(scratch_or_null((size_t)n_sids + 1, sizeof(double *)));
  // These arrays hold one entry per sid plus one, so an empty sids list still allocates.
  double **sel_p = static_cast<double **>(scratch_or_null((size_t)n_sids + 1, sizeof(double *)));
  double **sel_y = static_cast<double **>(scratch_or_null((size_t)n_sids + 1, sizeof(double *)));
  // One n x k score buffer is reused for every sid and is fully rezeroed row by row inside the
  // loop.
  double *score = sel_doubles(rows * k);
  if (!sel_if || !sel_p || !sel_y || !score) return false;
  // Each sid names a selection spec and fit at the same one-based position.
  for (int a = 0; a < n_sids; ++a) {
    const int sid = sids[a];
    if (sid < 1 || sid > XLENGTH(selections) || sid > XLENGTH(sel_specs)) return false;
    SEXP spec = VECTOR_ELT(sel_specs, sid - 1), fit = VECTOR_ELT(selections, sid - 1);
    int cohort = 0, s = 0, t = 0;
    SEXP pair = list_element(spec, "pair");
    if (!index_element(spec, "cohort", false, 0, &cohort) ||
        !index_element(pair, "s_calendar_index", false, 0, &s) ||
        !index_element(pair, "t_calendar_index", false, 0, &t)) {
      return false;
    }
    // The selection coefficients and H_chol are sized by k, the selection design width.
    const double *gamma = finite_block(fit, "coefficients", k, 1);
    const double *H = finite_block(fit, "H_chol", k, k);
    sel_if[a] = sel_doubles(rows * k);
    sel_p[a] = sel_doubles(rows);
    sel_y[a] = sel_doubles(rows);
    if (!gamma || !H || !sel_if[a] || !sel_p[a] || !sel_y[a]) return false;
    // hs and ht are pair_member lookup hints carried across the rows of one sid.
    R_xlen_t hs = -1, ht = -1;
    for (int i = 0; i < n; ++i) {
      const int r = c.rows[i];
      sel_p[a][i] = 0.0;
      sel_y[a][i] = 0.0;
      for (int j = 0; j < k; ++j) score[rows * j + i] = 0.0;
      // Only U rows of this sid's cohort get a probability, an outcome and a score. All other rows
      // keep zeros.
      if (panel.cohort_index[r - 1] != cohort || panel.U[r - 1] != TRUE) continue;
      // A row beyond the selection design's rows cannot be read, so the mode fails.
      if (r > sd.rows) return false;
      double eta = 0.0;
      for (int j = 0; j < k; ++j) eta += sd.M[(size_t)(r - 1) + (size_t)sd.rows * j] * gamma[j];
      const double p = sel_logistic(eta);
      // p must lie strictly between 0 and 1. The treatment weight later divides by it, floored at
      // kRateFloor.
      if (!std::isfinite(p) || !(p > 0.0 && p < 1.0)) return false;
      int present = 0;
      double diff = 0.0;
      // Called with its flag false, pair_member only yields whether the row is present in the (s,
      // t) pair. That is the selection outcome; diff is unused.
      if (!pair_member(panel, r, s, t, false, &present, &diff, &hs, &ht)) return false;
      sel_p[a][i] = p;
      sel_y[a][i] = present;
      // Weighted logistic score (present - p) w z for each of the k columns.
      for (int j = 0; j < k; ++j)
        score[rows * j + i] = (present - p) * panel.w[r - 1] *
                              sd.M[(size_t)(r - 1) + (size_t)sd.rows * j];
    }
    // sel_if[a] = H^-1 score, an n x k IF of this sid's coefficients.
    if (!scaled_information_solve(H, nullptr, score, sel_if[a], n, k, 1.0)) return false;
  }
  // When a sid repeats in sids, the last position wins.
  auto slot_of = [&](int sid) {
    for (int a = n_sids - 1; a >= 0; --a) {
      if (sids[a] == sid) return a;
    }
    return -1;
  };
  TrtRows tr;
  if (!alloc_trt_rows(n, &tr)) return false;
  for (int b = 0; b < n_tids; ++b) {
    const int tid = tids[b];
    TrtSpecView tv;
    if (!treatment_by_id(trt_specs, treatments, tid, panel, &tv)) return false;
    int *cohorts = tv.cohorts, *sel_ids = tv.sel_ids;
    const int n_c = tv.n_c, s = tv.s, t = tv.t, reference = tv.reference;
    // Up holds k + 1 columns per cohort. For example, two cohorts with k = 3 give u = 8: for each
    // cohort, its rate column and then its three selection IF columns.
    const int u = n_c * (k + 1);
    TrtFitRecord fit;
    // The treatment fit is sized by the treatment design width and this computed u. No
    // upstream_ids are read in this mode.
    if (!read_trt_fit_record(tv.fit, c.design.cols, u, false, &fit)) {
      return false;
    }
    // Up: per cohort, its rate column then the k selection IF columns.
    double *up = sel_doubles(rows * u + 1);
    // up is filled densely in cohort order, so column l maps to itself.
    int *up_col = sel_ints((size_t)u + 1);
    if (up == nullptr || up_col == nullptr) return false;
    for (int l = 0; l < n_c; ++l) {
      // Each cohort's selection IF comes from the sid named in sel_ids at the same position. A sid
      // that was not computed fails the treatment.
      const int slot = slot_of(sel_ids[l]);
      if (slot < 0) return false;
      const int base = l * (k + 1);
      for (int i = 0; i < n; ++i) up[rows * base + i] = rate[rows * (cohorts[l] - 1) + i];
      for (int j = 0; j < k; ++j) {
        for (int i = 0; i < n; ++i) up[rows * (base + 1 + j) + i] = sel_if[slot][rows * j + i];
      }
    }
    for (int l = 0; l < u; ++l) up_col[l] = l;
    R_xlen_t hint = -1, hs = -1, ht = -1;
    for (int i = 0; i < n; ++i) {
      tr.present[i] = 0.0;
      const int r = c.rows[i];
      // Rows whose cohort is not in this treatment's list, or that are outside U, do not enter.
      const int l = cohort_position(cohorts, n_c, panel.cohort_index[r - 1]);
      if (l < 0 || panel.U[r - 1] != TRUE) continue;
      const int slot = slot_of(sel_ids[l]);
      // Only rows whose selection outcome was 1 under the matching sid enter the treatment fit.
      if (sel_y[slot][i] != 1.0) continue;
      // The treatment design row is found for the spec's reference. hint speeds up lookups for
      // successive rows.
      const R_xlen_t at = unit_design_row(c.design, panel, recipe, reference, r, &hint);
      // An unfound or out-of-range design row fails the mode rather than skipping the row.
      if (at < 0 || at >= c.design.rows) return false;
      int present = 0;
      double dy = 0.0;
      // With its flag true, pair_member also returns the outcome change dy between s and t.
      if (!pair_member(panel, r, s, t, true, &present, &dy, &hs, &ht)) return false;
      const int cohort = cohorts[l];
      tr.present[i] = 1.0;
      tr.design_row[i] = at;
      // Only the first listed cohort is treated: D is the pair presence there, and the other
      // cohorts are controls with D = 0.
      tr.D[i] = l == 0 ? present : 0.0;
      tr.dy[i] = dy;
      // Inverse-probability weight a_cohort w / (max(p, kRateFloor) rho). The floor keeps a tiny
      // selection probability from blowing up m.
      tr.m[i] = panel.a[cohort - 1] * panel.w[r - 1] /
                (std::fmax(sel_p[slot][i], kRateFloor) * panel.rho[r - 1]);
      if (!std::isfinite(tr.m[i])) return false;
    }
    // The column is appended before it is filled. A failure aborts the whole mode, so a
    // half-filled column is never returned.
    double *column = model_slot(models, tid, n);
    if (column == nullptr || !treatment_column(fit, c.design, tr, up, up_col, n, column))
      return false;
  }
  return true;
}

// Column of upstream coordinate id `id` among the computed uids (the last
// request of an id holds its column), or -1.
int uid_column(const int *uids, int n_uids, int id) {
  // Searches from the end, so a repeated uid resolves to its last position.
  for (int k = n_uids - 1; k >= 0; --k) {
    if (uids[k] == id) return k;
  }
  return -1;
}

// Modes 2 and 6: the upstream coordinate IF of the uids.
bool upstream_columns(const Chunk &c, const SelSpec &spec, SEXP up_map,
                      const int *uids, int n_uids, double **up, int *n_cells,
                      int *n_blocks) {
  // D from up_map bounds the coordinate ids: each uid must lie in 1..D.
  int D = 0;
  if (!index_element(up_map, "D", false, 0, &D) || D < 0) return false;
  for (int k = 0; k < n_uids; ++k) {
    if (uids[k] < 1 || uids[k] > D) return false;
  }
  *up = sel_doubles((size_t)c.n * n_uids + 1);
  // The extra element keeps the buffer non-null when there are no uids, and no coordinate IF is
  // then computed.
  if (*up == nullptr) return false;
  if (n_uids == 0) return true;
  // Fills up as n x n_uids in uids order and reports the cell and block counts through n_cells and
  // n_blocks.
  return upstream_coordinate_if(spec, up_map, *c.panel, *c.recipe, c.rows, c.n, uids,
                                n_uids, R_NilValue, *up, n_cells, n_blocks);
}

// Mode 2: pair-cohort selection probabilities of its spec record.
bool mode_blocks(const Chunk &c, const SelSpec &spec, SEXP up_map, Models *models,
                 int *n_cells, int *n_blocks) {
  // Like mode 1, but the upstream columns are coordinate IFs and the row weights come from pair
  // models of the selection backend.
  const SelPanel &panel = *c.panel;
  const SelRecipe &recipe = *c.recipe;
  const int n = c.n;
  int n_uids = 0, n_tids = 0;
  const int *uids = read_ids(c.ids, "uids", &n_uids);
  const int *tids = read_ids(c.ids, "tids", &n_tids);
  SEXP trt_specs = list_element(c.bundle, "treatment_specs");
  SEXP treatments = list_element(c.bundle, "treatments");
  if (!uids || !tids || TYPEOF(trt_specs) != VECSXP || TYPEOF(treatments) != VECSXP ||
      c.design.cols < 1) {
    return false;
  }
  double *up = nullptr;
  // The coordinate IF is computed once for the chunk and shared by every tid.
  if (!upstream_columns(c, spec, up_map, uids, n_uids, &up, n_cells, n_blocks))
    return false;
  TrtRows tr;
  if (!alloc_trt_rows(n, &tr)) return false;
  for (int b = 0; b < n_tids; ++b) {
    const int tid = tids[b];
    TrtSpecView tv;
    if (!treatment_by_id(trt_specs, treatments, tid, panel, &tv)) return false;
    int *cohorts = tv.cohorts, *sel_ids = tv.sel_ids;
    const int n_c = tv.n_c, s = tv.s, t = tv.t, reference = tv.reference;
    TrtFitRecord fit;
    // with_ids set: u is the length of the fit's upstream_ids, and the u passed here is ignored.
    if (!read_trt_fit_record(tv.fit, c.design.cols, 0, true, &fit)) {
      return false;
    }
    int *up_col = sel_ints((size_t)fit.u + 1);
    if (up_col == nullptr) return false;
    for (int l = 0; l < fit.u; ++l) {
      // Each stored upstream id must be among the requested uids. Its column is that uid's last
      // position in up.
      up_col[l] = uid_column(uids, n_uids, fit.upstream_ids[l]);
      if (up_col[l] < 0) return false;
    }
    // One pair model per cohort, prepared from the cohort's selection id before the row loop.
    PairModel *pair_models =
        static_cast<PairModel *>(scratch_or_null((size_t)n_c, sizeof(PairModel)));
    if (pair_models == nullptr) return false;
    for (int l = 0; l < n_c; ++l) {
      if (!prepare_pair(spec, panel, recipe, sel_ids[l], &pair_models[l])) return false;
    }
    // hint, hs, ht and hints are lookup hints reused across rows for design, pair and evaluation
    // lookups.
    R_xlen_t hint = -1, hs = -1, ht = -1;
    R_xlen_t hints[3] = {-1, -1, -1};
    for (int i = 0; i < n; ++i) {
      tr.present[i] = 0.0;
      const int r = c.rows[i];
      const int l = cohort_position(cohorts, n_c, panel.cohort_index[r - 1]);
      if (l < 0 || panel.U[r - 1] != TRUE) continue;
      int present = 0;
      double dy = 0.0;
      if (!pair_member(panel, r, s, t, true, &present, &dy, &hs, &ht)) return false;
      // Unlike mode 1, rows are filtered only by pair presence, not by a selection outcome.
      if (!present) continue;
      const R_xlen_t at = unit_design_row(c.design, panel, recipe, reference, r, &hint);
      if (at < 0 || at >= c.design.rows) return false;
      PairEval ev;
      if (!evaluate_pair(pair_models[l], spec, panel, recipe, r, &hints[0], &hints[1],
                         &hints[2], &ev)) {
        return false;
      }
      tr.present[i] = 1.0;
      tr.design_row[i] = at;
      // Treated means first cohort listed, since every entering row is present here.
      tr.D[i] = l == 0 ? 1.0 : 0.0;
      tr.dy[i] = dy;
      // The weight is the pair model's m for this row.
      tr.m[i] = ev.m;
    }
    double *column = model_slot(models, tid, n);
    if (column == nullptr || !treatment_column(fit, c.design, tr, up, up_col, n, column))
      return false;
  }
  return true;
}

// Mode 6: stored observation IF, N / n_risk * psi_obs, plus the loadings b
// on the upstream coordinates. A nonzero loading must name a computed uid.
bool mode_stored(const Chunk &c, const SelSpec &spec, SEXP up_map, Models *models,
                 int *n_cells, int *n_blocks) {
  // Mode 6 needs no treatment design, which is why the caller skips X for it.
  const SelPanel &panel = *c.panel;
  const int n = c.n;
  int n_uids = 0, n_tids = 0;
  const int *uids = read_ids(c.ids, "uids", &n_uids);
  const int *tids = read_ids(c.ids, "tids", &n_tids);
  SEXP treatments = list_element(c.bundle, "treatments");
  if (!uids || !tids || TYPEOF(treatments) != VECSXP) return false;
  double *up = nullptr;
  if (!upstream_columns(c, spec, up_map, uids, n_uids, &up, n_cells, n_blocks))
    return false;
  // Chunk positions of each state row (a row may repeat in the chunk).
  int *first = sel_ints((size_t)panel.g), *next = sel_ints((size_t)n);
  if (first == nullptr || next == nullptr) return false;
  for (int r = 0; r < panel.g; ++r) first[r] = -1;
  // Walking backward builds each list in ascending chunk position. For example, rows {5, 2, 5}
  // give first[4] = 0, next[0] = 2 and next[2] = -1.
  for (int i = n - 1; i >= 0; --i) {
    next[i] = first[c.rows[i] - 1];
    first[c.rows[i] - 1] = i;
  }
  const size_t rows = (size_t)n;
  for (int b = 0; b < n_tids; ++b) {
    const int tid = tids[b];
    // Only the treatments list is read here. No treatment spec is needed.
    if (tid < 1 || tid > XLENGTH(treatments)) return false;
    SEXP fit = VECTOR_ELT(treatments, tid - 1);
    int n_risk = 0, n_loadings = 0;
    SEXP obs_rows = list_element(fit, "obs_rows");
    SEXP psi_obs = list_element(fit, "psi_obs");
    SEXP loadings = list_element(fit, "b");
    const int *ids = read_ids(fit, "upstream_ids", &n_loadings);
    // n_risk must be at least 1. obs_rows may be integer or double, and obs_rows and psi_obs must
    // each hold at least n_risk entries. There must be exactly one loading per upstream id.
    if (!index_element(fit, "n_risk", false, 0, &n_risk) || n_risk < 1 ||
        (TYPEOF(obs_rows) != INTSXP && TYPEOF(obs_rows) != REALSXP) ||
        XLENGTH(obs_rows) < n_risk || TYPEOF(psi_obs) != REALSXP ||
        XLENGTH(psi_obs) < n_risk || ids == nullptr || TYPEOF(loadings) != REALSXP ||
        XLENGTH(loadings) != n_loadings) {
      return false;
    }
    const double *psi = doubles_or_null(psi_obs);
    const double *loading = doubles_or_null(loadings);
    double *column = model_slot(models, tid, n);
    if (psi == nullptr || (loading == nullptr && n_loadings > 0) || column == nullptr)
      return false;
    // Rows never listed in obs_rows keep zero before the loadings.
    for (int i = 0; i < n; ++i) column[i] = 0.0;
    // Each stored observation IF is rescaled by N / n_risk.
    const double scale = panel.N / n_risk;
    for (int k = 0; k < n_risk; ++k) {
      // Every chunk position holding state row r receives the scaled value. If obs_rows lists r
      // twice, the later value replaces the earlier one.
      const int r = as_index(obs_rows, k);
      if (r == NA_INTEGER || r < 1 || r > panel.g) return false;
      for (int i = first[r - 1]; i >= 0; i = next[i]) column[i] = scale * psi[k];
    }
    for (int l = 0; l < n_loadings; ++l) {
      // A zero loading is skipped before its id is looked up, so only nonzero loadings need a
      // computed uid.
      if (loading[l] == 0.0) continue;
      const int col = uid_column(uids, n_uids, ids[l]);
      if (col < 0 || !std::isfinite(loading[l])) return false;
      for (int i = 0; i < n; ++i) column[i] += loading[l] * up[rows * col + i];
    }
    // Any non-finite entry fails the mode.
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(column[i])) return false;
    }
  }
  return true;
}


// The rows of one outcome-regression support inside the chunk: positions,
// outcome changes, weights and the outcome slope columns.
struct SupportRows {
  // sid identifies the support. n counts its present chunk rows, and at holds their chunk
  // positions. dy and omega are per support row, and x is n x n_slope column-major, with n_slope
  // taken from the outcome recipe.
  int sid;
  int n;
  int *at;
  double *dy, *omega, *x;  // x: n x n_slope (column-major)
};

// Modes 3 to 5: doubly robust treatment IF with outcome regressions.
// Mode 3 (and mode 5 with "separate" pooling): one slope vector per
// outcome group, its score summed over the regression's supports. Mode 4
// (and mode 5 pooled): one shared slope vector (`shared`: keep, beta, fit
// or slope_fit, control_support_ids, channels, forcing_beta), its score
// summed over the control supports of every regression listed (beta_gids
// in mode 4), each regression keeping its own L, alpha and mean_d (from
// `regressions`). Mode 4 finds the treatment rows as mode 2 does (cohort
// positions of its spec record, pair-cohort weights); modes 3 and 5 through the
// treatment's supports.
bool mode_outcome_regression(const Chunk &c, int variant, bool with_selection,
                             const SelSpec &spec, SEXP up_map, SEXP extra,
                             Models *models, int *n_cells, int *n_blocks) {
  // Builds the support rows, then the slope IFs of the outcome regressions, then each treatment's
  // column, which uses both.
  const SelPanel &panel = *c.panel;
  const SelRecipe &recipe = *c.recipe;
  const int n = c.n;
  const size_t rows = (size_t)n;
  SEXP b = c.bundle;
  int n_sids = 0, n_tids = 0, n_gids = 0, n_uids = 0;
  const int *sids = read_ids(c.ids, "sids", &n_sids);
  const int *tids = read_ids(c.ids, "tids", &n_tids);
  // Mode 4 reads its regression ids from beta_gids and the other variants from gids.
  const int *gids = read_ids(c.ids, variant == 4 ? "beta_gids" : "gids", &n_gids);
  bool pooled = variant == 4;
  // Variant 5 needs a single pooling string and a selections list. Any pooling other than
  // "separate" is pooled.
  if (variant == 5) {
    SEXP pooling = list_element(c.bundle, "outcome_pooling");
    if (TYPEOF(pooling) != STRSXP || XLENGTH(pooling) != 1 ||
        TYPEOF(list_element(c.bundle, "selections")) != VECSXP) {
      return false;
    }
    pooled = !string_is(pooling, "separate");
  }
  // Without selection models no uids are read. sel_ints(1) gives a non-null pointer so the check
  // below passes, and n_uids stays 0.
  const int *uids = with_selection ? read_ids(c.ids, "uids", &n_uids) : sel_ints(1);
  SEXP support_specs = list_element(b, "support_specs");
  SEXP supports = list_element(b, "supports");
  SEXP q_of_s = list_element(b, "q_of_s");
  SEXP groups = list_element(b, "outcome_groups");
  SEXP or_recipe = list_element(b, "outcome_recipe");
  SEXP trt_recipe = list_element(b, "treatment_recipe");
  SEXP or_frame_index = list_element(b, "or_frame_index");
  SEXP regression_specs = list_element(b, "regression_specs");
  SEXP trt_specs = list_element(b, "treatment_specs");
  SEXP treatments = list_element(b, "treatments");
  if (!sids || !tids || !gids || !uids || TYPEOF(support_specs) != VECSXP ||
      TYPEOF(supports) != VECSXP || TYPEOF(q_of_s) != VECSXP ||
      TYPEOF(groups) != VECSXP || TYPEOF(or_recipe) != VECSXP ||
      TYPEOF(trt_recipe) != VECSXP || TYPEOF(or_frame_index) != INTSXP ||
      TYPEOF(list_element(b, "regressions")) != VECSXP ||
      TYPEOF(regression_specs) != VECSXP || TYPEOF(trt_specs) != VECSXP ||
      TYPEOF(treatments) != VECSXP) {
    return false;
  }
  // Outcome slope columns (of the selection design) and treatment columns.
  SelDesignView od;
  // Outcome slope columns are read from the selection design, not from the treatment design.
  if (!selection_design(panel, recipe, &od)) return false;
  int n_slope = 0, n_index = 0, n_frame = 0;
  // Two-step map: slope_index picks an entry of or_frame_index, which names a one-based column of
  // od. For example, slope_index[k] = 2 and frame[1] = 7 give col[k] = 7.
  const int *slope_index = read_ids(or_recipe, "slope_index", &n_slope);
  const int *trt_index = read_ids(trt_recipe, "index", &n_index);
  const int *frame = read_id_values(or_frame_index, &n_frame);
  if (!slope_index || !trt_index || !frame || n_index < 1) return false;
  int *col = sel_ints((size_t)n_slope + 1);
  if (col == nullptr) return false;
  for (int k = 0; k < n_slope; ++k) {
    if (slope_index[k] < 1 || slope_index[k] > n_frame) return false;
    col[k] = frame[slope_index[k] - 1];
    if (col[k] < 1 || col[k] > od.cols) return false;
  }
  // Each treatment index must name a column of the treatment design.
  for (int l = 0; l < n_index; ++l) {
    if (trt_index[l] < 1 || trt_index[l] > c.design.cols) return false;
  }
  // intercept decides three things: whether slope values are centred by mean_d, whether
  // score_mean_beta is subtracted, and whether "slope_fit" or "fit" holds the R factor.
  const bool intercept = logical_true(list_element(or_recipe, "intercept"));

  // Upstream columns: the coordinate IF of the uids, or the support rates.
  double *up = nullptr;
  // With selection models, the upstream columns are coordinate IFs of the uids, bounded by D as in
  // upstream_columns.
  if (with_selection) {
    int D = 0;
    if (!index_element(up_map, "D", false, 0, &D) || D < 0) return false;
    for (int k = 0; k < n_uids; ++k) {
      if (uids[k] < 1 || uids[k] > D) return false;
    }
    // The active record, when given, is the `up_idx` element of `extra`.
    SEXP extra_record = TYPEOF(extra) == VECSXP ? list_element(extra, "up_idx") : R_NilValue;
    up = sel_doubles(rows * n_uids + 1);
    if (up == nullptr) return false;
    if (n_uids > 0 && !upstream_coordinate_if(spec, up_map, panel, recipe, c.rows, n,
                                              uids, n_uids, extra_record, up, n_cells,
                                              n_blocks)) {
      return false;
    }
  } else {
    // Without selection models, each sid gets one rate-IF column, filled in the support loop.
    // Zeroing leaves rows outside its cohort at 0.
    up = sel_doubles(rows * n_sids + 1);
    if (up == nullptr) return false;
    for (size_t k = 0; k < rows * n_sids; ++k) up[k] = 0.0;
  }

  // Supports.
  SupportRows *sup = static_cast<SupportRows *>(
      scratch_or_null((size_t)n_sids + 1, sizeof(SupportRows)));
  if (sup == nullptr) return false;
  // The support spec and support record at sid - 1 are read in parallel.
  for (int a = 0; a < n_sids; ++a) {
    const int sid = sids[a];
    if (sid < 1 || sid > XLENGTH(support_specs) || sid > XLENGTH(supports)) return false;
    SEXP sp = VECTOR_ELT(support_specs, sid - 1), rec = VECTOR_ELT(supports, sid - 1);
    SEXP pair = list_element(sp, "pair");
    int cohort = 0, s = 0, t = 0, e = 0;
    if (!index_element(sp, "cohort", false, 0, &cohort) ||
        !index_element(pair, "s_calendar_index", false, 0, &s) ||
        !index_element(pair, "t_calendar_index", false, 0, &t) ||
        !index_element(sp, "reference", true, 0, &e) || cohort < 1 || cohort > panel.h) {
      return false;
    }
    double rate = 0.0, massA = 0.0, v = 0.0;
    PairModel pm;
    // With selection models, q_of_s maps the sid to the pair id used to prepare its pair model.
    if (with_selection) {
      int k = 0;
      if (sid > XLENGTH(q_of_s) ||
          (k = as_index(VECTOR_ELT(q_of_s, sid - 1), 0)) == NA_INTEGER ||
          !prepare_pair(spec, panel, recipe, k, &pm)) {
        return false;
      }
    } else if (!real_element(rec, "rate", &rate) || !real_element(rec, "massA", &massA) ||
               !real_element(rec, "v", &v)) {
      return false;
    }
    SupportRows &S = sup[a];
    S.sid = sid;
    S.n = 0;
    // Buffers are sized for all chunk rows. S.n counts how many are used.
    S.at = sel_ints(rows);
    S.dy = sel_doubles(rows);
    S.omega = sel_doubles(rows);
    S.x = sel_doubles(rows * (n_slope + 1));
    if (!S.at || !S.dy || !S.omega || !S.x) return false;
    // hs and ht are pair hints; hw and hd are weight and design hints.
    R_xlen_t hs = -1, ht = -1, hw = -1, hd = -1;
    R_xlen_t hints[3] = {-1, -1, -1};
    for (int i = 0; i < n; ++i) {
      const int r = c.rows[i];
      // Only rows of the support's cohort are considered.
      if (panel.cohort_index[r - 1] != cohort) continue;
      int present = 0;
      double dy = 0.0;
      if (!pair_member(panel, r, s, t, true, &present, &dy, &hs, &ht)) return false;
      double w = panel.w[r - 1];
      // Rate IF: with a recipe, only posted rows contribute, using their reference-e weight.
      // Without one, unposted rows contribute present w / massA. For example, unposted, present =
      // 1, w = 2 and massA = 4 give 0.5.
      if (!with_selection) {
        const bool posted = panel.a_index[r - 1] >= 1;
        double rate_if = 0.0;
        if (recipe.present) {
          if (posted) {
            if (!weight_lookup(recipe, e, r, &hw, &w)) return false;
            rate_if = (present - rate) * w / massA;
          }
        } else {
          rate_if = (present - (posted ? 1.0 : 0.0) * rate) * w / massA;
        }
        up[rows * a + i] = rate_if;
      }
      // Only rows present in the pair become support rows. Absent rows may still have set a
      // rate-IF entry above.
      if (!present) continue;
      // The slope values come from the selection design row for the support's reference.
      const R_xlen_t at = selection_design_row(panel, recipe, e, r, &hd);
      if (at < 0 || at >= od.rows) return false;
      const int k = S.n;
      for (int j = 0; j < n_slope; ++j)
        S.x[rows * j + k] = od.M[(size_t)at + (size_t)od.rows * (col[j] - 1)];
      // f is the support's v without selection models. With them, dividing ev.m by the panel
      // weight makes omega equal ev.m.
      double f = v;
      if (with_selection) {
        PairEval ev;
        if (!evaluate_pair(pm, spec, panel, recipe, r, &hints[0], &hints[1], &hints[2],
                           &ev)) {
          return false;
        }
        f = ev.m / w;  // a / (max(q, 1e-6) rho)
      } else if (recipe.present && !weight_lookup(recipe, e, r, &hw, &w)) {
        return false;
      }
      S.at[k] = i;
      S.dy[k] = dy;
      S.omega[k] = w * f;
      ++S.n;
    }
  }
  // When a sid repeats, the later entry wins.
  auto support_of = [&](int sid) -> const SupportRows * {
    for (int a = n_sids - 1; a >= 0; --a) {
      if (sup[a].sid == sid) return &sup[a];
    }
    return nullptr;
  };
  // Maps an upstream id to its column in up. With selection models these are coordinate ids;
  // otherwise they are sids whose rate columns were filled above.
  auto up_column = [&](int id) -> int {
    if (with_selection) return uid_column(uids, n_uids, id);
    for (int a = n_sids - 1; a >= 0; --a) {
      if (sids[a] == id) return a;
    }
    return -1;
  };

  // Regressions: the slope IF V_g (n x p_g) of each gid.
  struct RegressionIF {
    // keep holds one-based positions among the n_slope slope columns, p entries long. beta is the
    // slope vector and mu the mean_d centring; L scales the slope values and alpha is subtracted
    // from dy. V is the n x p slope IF.
    int gid, p;
    int *keep;
    const double *beta, *mu;
    double L, alpha;
    double *V;
  };
  RegressionIF *reg = static_cast<RegressionIF *>(
      scratch_or_null((size_t)n_gids + 1, sizeof(RegressionIF)));
  if (reg == nullptr) return false;
  // Adds the slope score of one support's rows: (z - mu) ((dy - alpha) - z'beta) omega.
  auto add_slope_score = [&](const RegressionIF &R, const SupportRows &sr, double *S) {
    // Support row k adds its score at chunk position at[k], so a chunk row in several supports
    // accumulates.
    for (int k = 0; k < sr.n; ++k) {
      double fitted = 0.0;
      // Fitted change: each kept slope value is scaled by L and weighted by beta.
      for (int q = 0; q < R.p; ++q) fitted += sr.x[rows * (R.keep[q] - 1) + k] * R.L * R.beta[q];
      const double resid = (sr.dy[k] - R.alpha) - fitted;
      for (int q = 0; q < R.p; ++q) {
        const double z = sr.x[rows * (R.keep[q] - 1) + k] * R.L;
        // The regressor is centred by mean_d only with an intercept.
        S[rows * q + sr.at[k]] += (z - (intercept ? R.mu[q] : 0.0)) * resid * sr.omega[k];
      }
    }
  };
  // Centres the score, forces it through the upstream channels and solves.
  auto solve_slope_score = [&](SEXP record, SEXP fit_owner, const int *channel,
                               int n_channels, int p, double N, bool mean_required,
                               double *S, double *V) -> bool {
    // score_mean_beta is subtracted from every row when present, and it must be present when
    // mean_required is set (the separate path).
    SEXP mean = list_element(record, "score_mean_beta");
    if (mean != R_NilValue || mean_required) {
      const double *score_mean = finite_block(record, "score_mean_beta", p, 1);
      if (score_mean == nullptr) return false;
      for (int q = 0; q < p; ++q) {
        for (int i = 0; i < n; ++i) S[rows * q + i] -= score_mean[q];
      }
    }
    // forcing is p x n_channels. Channel m adds forcing(q, m) times its upstream column to score
    // coordinate q.
    const double *forcing = finite_block(record, "forcing_beta", p, n_channels);
    if (forcing == nullptr || channel == nullptr) return false;
    for (int m = 0; m < n_channels; ++m) {
      const int column = up_column(channel[m]);
      for (int q = 0; q < p; ++q) {
        const double f = forcing[(size_t)p * m + q];
        if (f == 0.0) continue;
        // A channel with no computed column is fatal only when one of its forcing entries is
        // nonzero.
        if (column < 0) return false;
        for (int i = 0; i < n; ++i) S[rows * q + i] += f * up[rows * column + i];
      }
    }
    // The solve reads a p x p R factor and a length-p integer pivot from fit_owner's fit record,
    // and scales by N.
    SEXP fit = list_element(fit_owner, intercept ? "slope_fit" : "fit");
    SEXP Rm = list_element(fit, "R"), pivot = list_element(fit, "pivot");
    int rr = 0, rc = 0;
    return read_double_matrix_dims(Rm, &rr, &rc) && rr == p && rc == p &&
           TYPEOF(pivot) == INTSXP && XLENGTH(pivot) == p &&
           scaled_information_solve(doubles_or_null(Rm), ints_or_null(pivot), S, V, n,
                                    p, N);
  };
  // Pooled: one slope vector shared by all listed regressions, with a single score S and IF V.
  if (pooled) {
    SEXP shared = list_element(b, "shared");
    SEXP regression_list = list_element(b, "regressions");
    int p = 0, n_ctrl = 0, n_channels = 0;
    int *keep = read_ids(shared, "keep", &p);
    const int *ctrl = read_ids(shared, "control_support_ids", &n_ctrl);
    // Forcing channels are the shared record's coordinate ids with selection models, or its
    // control supports otherwise.
    const int *channel = read_ids(shared, with_selection ? "channels" : "control_support_ids",
                                  &n_channels);
    // beta is read only when keep was found, because its length p comes from keep.
    const double *beta = keep != nullptr ? finite_block(shared, "beta", p, 1) : nullptr;
    if (TYPEOF(shared) != VECSXP || keep == nullptr || ctrl == nullptr ||
        beta == nullptr || TYPEOF(regression_list) != VECSXP) {
      return false;
    }
    for (int k = 0; k < p; ++k) {
      if (keep[k] < 1 || keep[k] > n_slope) return false;
    }
    // Every gid's R.V points at this same V, filled once after all gids add their scores.
    double *S = sel_doubles(rows * p + 1), *V = sel_doubles(rows * p + 1);
    if (S == nullptr || V == nullptr) return false;
    for (size_t k = 0; k < rows * p; ++k) S[k] = 0.0;
    for (int a = 0; a < n_gids; ++a) {
      const int gid = gids[a];
      // gid indexes both the regressions list and regression_specs.
      if (gid < 1 || gid > XLENGTH(regression_list) || gid > XLENGTH(regression_specs))
        return false;
      SEXP Rg = VECTOR_ELT(regression_list, gid - 1);
      RegressionIF &R = reg[a];
      R.gid = gid;
      R.p = p;
      R.keep = keep;
      R.beta = beta;
      R.V = V;
      // L, alpha and mean_d are per regression; keep and beta are shared.
      R.mu = intercept ? finite_block(Rg, "mean_d", p, 1) : nullptr;
      if (!real_element(Rg, "L", &R.L) || !real_element(Rg, "alpha", &R.alpha) ||
          (intercept && R.mu == nullptr)) {
        return false;
      }
      int n_ids = 0;
      const int *ids = read_ids(VECTOR_ELT(regression_specs, gid - 1), "support_ids", &n_ids);
      if (ids == nullptr) return false;
      // Only supports listed in control_support_ids add to the shared score.
      for (int j = 0; j < n_ids; ++j) {
        bool control = false;
        for (int k = 0; k < n_ctrl && !control; ++k) control = ctrl[k] == ids[j];
        if (!control) continue;
        const SupportRows *sr = support_of(ids[j]);
        if (sr == nullptr) return false;
        add_slope_score(R, *sr, S);
      }
    }
    // With p = 0 nothing is solved. The treatment loop then reads no slope IF because R->p is 0.
    if (p > 0 &&
        !solve_slope_score(shared, shared, channel, n_channels, p, panel.N, false, S, V))
      return false;
  }
  // Separate: block_map sends each gid to a group and a regression inside that group. Groups
  // supply keep and beta; the regression supplies L, alpha and mean_d.
  SEXP block_map = list_element(groups, "block_map");
  SEXP group_list = list_element(groups, "groups");
  double N_or = 0.0;
  const int *group_id = nullptr, *local_id = nullptr;
  int n_group_id = 0, n_local_id = 0;
  if (!pooled) {
    // N_or, the groups' N, scales the separate solves in place of panel.N.
    if (TYPEOF(group_list) != VECSXP || !real_element(groups, "N", &N_or)) return false;
    group_id = read_ids(block_map, "group_id", &n_group_id);
    local_id = read_ids(block_map, "local_block_id", &n_local_id);
    if (!group_id || !local_id) return false;
  }
  for (int a = 0; a < n_gids && !pooled; ++a) {
    const int gid = gids[a];
    if (gid < 1 || gid > n_group_id || gid > n_local_id ||
        gid > XLENGTH(regression_specs)) {
      return false;
    }
    // Both the group and the local regression positions are one-based.
    const int g_at = group_id[gid - 1], r_at = local_id[gid - 1];
    if (g_at < 1 || g_at > XLENGTH(group_list)) return false;
    SEXP G = VECTOR_ELT(group_list, g_at - 1);
    SEXP regressions = list_element(G, "regressions");
    if (TYPEOF(regressions) != VECSXP || r_at < 1 || r_at > XLENGTH(regressions))
      return false;
    SEXP Rg = VECTOR_ELT(regressions, r_at - 1);
    RegressionIF &R = reg[a];
    R.gid = gid;
    R.keep = read_ids(G, "keep", &R.p);
    if (R.keep == nullptr) return false;
    for (int k = 0; k < R.p; ++k) {
      if (R.keep[k] < 1 || R.keep[k] > n_slope) return false;
    }
    R.beta = finite_block(G, "beta", R.p, 1);
    R.mu = intercept ? finite_block(Rg, "mean_d", R.p, 1) : nullptr;
    if (!real_element(Rg, "L", &R.L) || !real_element(Rg, "alpha", &R.alpha) ||
        R.beta == nullptr || (intercept && R.mu == nullptr)) {
      return false;
    }
    // V is allocated even for p = 0, so treatments can point at it.
    R.V = sel_doubles(rows * R.p + 1);
    if (R.V == nullptr) return false;
    if (R.p == 0) continue;
    double *S = sel_doubles(rows * R.p);
    if (S == nullptr) return false;
    for (size_t k = 0; k < rows * R.p; ++k) S[k] = 0.0;
    int n_ids = 0;
    const int *ids = read_ids(VECTOR_ELT(regression_specs, gid - 1), "support_ids", &n_ids);
    if (ids == nullptr) return false;
    // In this path every support of the regression adds to its score, not only controls.
    for (int j = 0; j < n_ids; ++j) {
      const SupportRows *sr = support_of(ids[j]);
      if (sr == nullptr) return false;
      add_slope_score(R, *sr, S);
    }
    // Forcing channels: coordinate ids, or the regression's supports.
    int n_channels = n_ids;
    // The forcing channels are the regression's channel_ids with selection models, or its support
    // ids otherwise, with n_ids as the count.
    const int *channel = with_selection ? read_ids(Rg, "channel_ids", &n_channels) : ids;
    if (!solve_slope_score(Rg, G, channel, n_channels, R.p, N_or, true, S, R.V))
      return false;
  }

  // Treatments of the regressions.
  double *score = sel_doubles(rows * n_index), *Vt = sel_doubles(rows * n_index);
  double *xrow = sel_doubles((size_t)n_slope + 1);
  if (score == nullptr || Vt == nullptr || xrow == nullptr) return false;
  for (int a = 0; a < n_tids; ++a) {
    const int tid = tids[a];
    if (tid < 1 || tid > XLENGTH(trt_specs) || tid > XLENGTH(treatments)) return false;
    SEXP T = VECTOR_ELT(trt_specs, tid - 1), F = VECTOR_ELT(treatments, tid - 1);
    int gid = 0, reference = 0, n_ids = 0;
    // support_ids order matters: the first support is treated, the rest are controls. Mode 4 may
    // list none because its rows come from cohorts.
    const int *ids = read_ids(T, "support_ids", &n_ids);
    if (!index_element(T, "regression", false, 0, &gid) ||
        !index_element(T, "reference", true, 0, &reference) || ids == nullptr ||
        (variant != 4 && n_ids < 1)) {
      return false;
    }
    const RegressionIF *R = nullptr;
    // The regression is found by gid among those computed above, newest first.
    for (int k = n_gids - 1; k >= 0 && R == nullptr; --k) {
      if (reg[k].gid == gid) R = &reg[k];
    }
    if (R == nullptr) return false;
    TrtFitRecord fit;
    // u starts at the support count. With selection models, read_trt_fit_record replaces it with
    // the length of upstream_ids.
    int u = n_ids;
    if (!read_trt_fit_record(F, n_index, u, with_selection, &fit)) return false;
    u = fit.u;
    // The treatment needs six means entries, and here they are ordered differently from
    // treatment_column: entries 2 to 5 are treated mass, control mass, treated mean, control mean.
    if (fit.means == nullptr || Rf_xlength(list_element(F, "means")) < 6) return false;
    // d_bar_diff loads the slope IF into the treatment column and is needed only when p > 0.
    const double *dbar = R->p > 0 ? finite_block(F, "d_bar_diff", R->p, 1) : nullptr;
    if (R->p > 0 && dbar == nullptr) return false;
    const double mass_t = fit.means[2], mass_c = fit.means[3];
    const double mean_t = fit.means[4], mean_c = fit.means[5];
    double *column = model_slot(models, tid, n);
    int *up_col = sel_ints((size_t)u + 1);
    if (column == nullptr || up_col == nullptr) return false;
    // Upstream column m is the fit's upstream id with selection models, or the treatment's own
    // support id otherwise.
    for (int m = 0; m < u; ++m) {
      up_col[m] = with_selection ? up_column(fit.upstream_ids[m]) : up_column(ids[m]);
      if (up_col[m] < 0) return false;
    }
    for (size_t k = 0; k < rows * n_index; ++k) score[k] = 0.0;
    for (int i = 0; i < n; ++i) column[i] = 0.0;
    R_xlen_t hint = -1;
    // One treatment row: its score and direct term on the adjusted change.
    auto add_row = [&](int i, int r, double D, double omega, double dy,
                       const double *x) -> bool {
      const R_xlen_t at = unit_design_row(c.design, panel, recipe, reference, r, &hint);
      if (at < 0 || at >= c.design.rows) return false;
      // eta uses only the trt_index columns of the treatment design, in that order.
      double eta = 0.0;
      for (int l = 0; l < n_index; ++l)
        eta += c.design.M[(size_t)at + (size_t)c.design.rows * (trt_index[l] - 1)] *
               fit.coef[l];
      double p = 0.0, odds = 0.0;
      sel_capped_logit(eta, &p, &odds);
      if (!std::isfinite(eta) || !std::isfinite(p) || !std::isfinite(odds)) return false;
      double fitted = 0.0;
      for (int q = 0; q < R->p; ++q) fitted += x[R->keep[q] - 1] * R->L * R->beta[q];
      // e is the change adjusted by the outcome regression: dy minus alpha minus the fitted slope
      // part.
      const double e = (dy - R->alpha) - fitted;
      for (int l = 0; l < n_index; ++l) {
        score[rows * l + i] +=
            c.design.M[(size_t)at + (size_t)c.design.rows * (trt_index[l] - 1)] *
            (D - p) * omega;
      }
      // Direct term on e. For example, a control row with omega = 2, odds = 0.5, e = 1, mean_c = 0
      // and mass_c = 4 lowers the column by 1*2*0.5/4 = 0.25.
      column[i] += (e - mean_t) * D * omega / mass_t -
                   (e - mean_c) * (1.0 - D) * omega * odds / mass_c;
      return true;
    };
    // Mode 4 finds its rows as mode 2 does: cohort positions, pair presence and pair-model
    // weights.
    if (variant == 4) {
      // Rows found by its spec record's cohort positions and pair-cohort weights.
      int *cohorts = nullptr, *sel_ids = nullptr, n_c = 0, s = 0, t = 0;
      if (!treatment_spec_cohorts(T, panel, &cohorts, &sel_ids, &n_c, &s, &t, &reference))
        return false;
      PairModel *pm = static_cast<PairModel *>(scratch_or_null((size_t)n_c, sizeof(PairModel)));
      if (pm == nullptr) return false;
      for (int l = 0; l < n_c; ++l) {
        if (!prepare_pair(spec, panel, recipe, sel_ids[l], &pm[l])) return false;
      }
      R_xlen_t hs = -1, ht = -1, hd = -1;
      R_xlen_t hints[3] = {-1, -1, -1};
      for (int i = 0; i < n; ++i) {
        const int r = c.rows[i];
        const int l = cohort_position(cohorts, n_c, panel.cohort_index[r - 1]);
        if (l < 0 || panel.U[r - 1] != TRUE) continue;
        int present = 0;
        double dy = 0.0;
        if (!pair_member(panel, r, s, t, true, &present, &dy, &hs, &ht)) return false;
        if (!present) continue;
        PairEval ev;
        // Slope values come from the selection design row for the treatment's reference.
        const R_xlen_t at = selection_design_row(panel, recipe, reference, r, &hd);
        if (at < 0 || at >= od.rows ||
            !evaluate_pair(pm[l], spec, panel, recipe, r, &hints[0], &hints[1], &hints[2],
                           &ev)) {
          return false;
        }
        for (int k = 0; k < n_slope; ++k)
          xrow[k] = od.M[(size_t)at + (size_t)od.rows * (col[k] - 1)];
        // The first listed cohort is treated, and its weight is the pair model's m.
        if (!add_row(i, r, l == 0 ? 1.0 : 0.0, ev.m, dy, xrow)) return false;
      }
    } else {
      // Other variants walk the treatment's supports: rows of the first support are treated, the
      // rest are controls.
      for (int j = 0; j < n_ids; ++j) {
        const SupportRows *sr = support_of(ids[j]);
        if (sr == nullptr) return false;
        for (int k = 0; k < sr->n; ++k) {
          for (int q = 0; q < n_slope; ++q) xrow[q] = sr->x[rows * q + k];
          if (!add_row(sr->at[k], c.rows[sr->at[k]], j == 0 ? 1.0 : 0.0, sr->omega[k],
                       sr->dy[k], xrow)) {
            return false;
          }
        }
      }
    }
    // Upstream columns enter the treatment score through cross (n_index x u) before the solve.
    for (int m = 0; m < u; ++m) {
      const double *upm = up + rows * up_col[m];
      for (int l = 0; l < n_index; ++l) {
        const double cr = fit.cross[(size_t)n_index * m + l];
        if (cr == 0.0) continue;
        for (int i = 0; i < n; ++i) score[rows * l + i] += cr * upm[i];
      }
    }
    // Vt = H^-1 score with the fit's H_chol.
    if (!scaled_information_solve(fit.H, nullptr, score, Vt, n, n_index, 1.0)) return false;
    // Final IF per row: the direct term, minus the slope IF loaded by d_bar_diff, minus Vt loaded
    // by row 1 of PB, plus the upstream columns loaded by PU(0,m) - PU(1,m).
    for (int i = 0; i < n; ++i) {
      double value = column[i];
      for (int q = 0; q < R->p; ++q) value -= R->V[rows * q + i] * dbar[q];
      for (int l = 0; l < n_index; ++l) value -= fit.PB[4 * l + 1] * Vt[rows * l + i];
      for (int m = 0; m < u; ++m)
        value += (fit.PU[4 * m] - fit.PU[4 * m + 1]) * up[rows * up_col[m] + i];
      if (!std::isfinite(value)) return false;
      column[i] = value;
    }
  }
  return true;
}

}  // namespace

// Computes treatment IF columns for one chunk of state rows under a mode from 1 to 6, then returns
// one column per requested link, each taken from the model that link names.
SEXP C_vask_sel_if_chunk(SEXP mode, SEXP bundle, SEXP panel, SEXP X, SEXP recipe,
                         SEXP rows, SEXP link_cols, SEXP ids, SEXP extra) {
  // Memory taken with R_alloc after this mark is released by vmaxset at done, on success and on
  // failure alike.
  const void *mark = vmaxget();
  // Any failure leaves result as R_NilValue, which is what is returned.
  SEXP result = R_NilValue;
  int64_t m = 0;
  bool uses = false, backend = false;
  SelSpec spec = {};
  SelPanel p;
  SelRecipe r;
  SEXP up_map = R_NilValue, links = R_NilValue;
  Chunk c = {};
  int n_links = 0, n_cells = 0, n_blocks = 0;
  int *link_col = nullptr;
  Models models = {};
  bool ok = false;
  // mode must be a count in 1..6, and bundle and ids must be lists.
  if (!read_scalar_count(mode, &m) || m < 1 || m > 6 || TYPEOF(bundle) != VECSXP ||
      TYPEOF(ids) != VECSXP) {
    goto done;
  }
  uses = logical_true(list_element(bundle, "uses_selection_models"));
  // Modes 2, 4 and 6 always read the selection backend. Modes 3 and 5 read it only when the bundle
  // uses selection models.
  backend = m == 2 || m == 4 || m == 6 || ((m == 3 || m == 5) && uses);
  if (backend) {
    up_map = list_element(bundle, "up_map");
    if (!read_sel_spec(list_element(bundle, "selection_backend"), &spec) ||
        TYPEOF(up_map) != VECSXP) {
      goto done;
    }
  }
  // The panel reader receives the backend's independent flag only when a backend is read.
  if (!read_sel_panel(panel, backend && spec.independent, &p) ||
      !read_sel_recipe(recipe, &r)) {
    goto done;
  }
  c.panel = &p;
  c.recipe = &r;
  c.bundle = bundle;
  c.ids = ids;
  // With a recipe, the treatment design is the recipe's x matrix when present, otherwise it stays
  // empty and modes needing columns fail. Without a recipe, X is required except in mode 6.
  if (r.present) {
    if (r.x.present) c.design = {r.x.M, r.x.rows, r.x.cols};
  } else if (m != 6) {
    int dr = 0, dc = 0;
    if (!read_double_matrix_dims(X, &dr, &dc) || doubles_or_null(X) == nullptr)
      goto done;
    c.design = {doubles_or_null(X), dr, dc};
  }
  links = list_element(bundle, "links");
  // Chunk rows are read against the panel's g state rows.
  c.rows = read_chunk_rows(rows, p.g, &c.n);
  if (TYPEOF(links) != VECSXP || c.rows == nullptr) goto done;
  link_col = read_id_values(link_cols, &n_links);
  // link_cols must be nonempty ids with no class attribute. Each must name an element of links.
  if (link_col == nullptr || n_links < 1 ||
      Rf_getAttrib(link_cols, R_ClassSymbol) != R_NilValue) {
    goto done;
  }
  for (int j = 0; j < n_links; ++j) {
    if (link_col[j] < 1 || link_col[j] > XLENGTH(links)) goto done;
  }
  {
    int n_tids = 0;
    // Model capacity is the number of requested tids plus one, matching one model_slot per tid.
    if (read_ids(ids, "tids", &n_tids) == nullptr) goto done;
    models.id = sel_ints((size_t)n_tids + 1);
    models.column = static_cast<double **>(scratch_or_null((size_t)n_tids + 1, sizeof(double *)));
    if (models.id == nullptr || models.column == nullptr) goto done;
  }
  switch (m) {
    case 1:
      ok = mode_single_cell(c, &models);
      break;
    case 2:
      ok = mode_blocks(c, spec, up_map, &models, &n_cells, &n_blocks);
      break;
    case 3:
      ok = mode_outcome_regression(c, 3, uses, spec, up_map, extra, &models, &n_cells,
                                   &n_blocks);
      break;
    case 4:
      ok = mode_outcome_regression(c, 4, true, spec, up_map, extra, &models, &n_cells,
                                   &n_blocks);
      break;
    case 5:
      ok = mode_outcome_regression(c, 5, uses, spec, up_map, extra, &models, &n_cells,
                                   &n_blocks);
      break;
    case 6:
      ok = mode_stored(c, spec, up_map, &models, &n_cells, &n_blocks);
      break;
    default:
      ok = false;  // outcome-regression modes: the caller's own path
  }
  if (!ok) goto done;
  {
    // The result is n x n_links. Column j is copied from the model named by the "model" element of
    // the link at link_col[j].
    SEXP matrix = alloc_double_matrix_or_null(c.n, n_links);
    if (matrix == R_NilValue) goto done;
    // The matrix stays protected while its columns are filled and the result is built.
    PROTECT(matrix);
    double *out = REAL(matrix);
    bool filled = true;
    for (int j = 0; j < n_links && filled; ++j) {
      int model = 0;
      const double *column = nullptr;
      if (index_element(VECTOR_ELT(links, link_col[j] - 1), "model", false, 0, &model))
        column = model_column(models, model);
      // A link whose model was not computed leaves result as R_NilValue.
      if (column == nullptr) {
        filled = false;
        break;
      }
      for (int i = 0; i < c.n; ++i) out[(size_t)c.n * j + i] = column[i];
    }
    // chunk_result bundles the matrix with the cell and block counts reported by the upstream
    // coordinate IF.
    if (filled) result = chunk_result(matrix, n_cells, n_blocks);
    UNPROTECT(1);
  }
done:
  // Every exit passes through here, so the scratch memory is released before returning.
  vmaxset(mark);
  return result;
}
