// Stages 4 to 6 of the augmented imputation estimator: the cells' moments
// of the augmented change over their cohorts (stage 1 of the routine), and
// the forcing records of the shared outcome regression and the links'
// control-side sums with the augmented change and its selection terms
// (stage 2). The formulas are those of the augmented estimator in
// imputation.h; both stages walk each cohort in runs of chunk_rows units.
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imputation/imputation.h"

namespace {

// What both stages read.
struct AugInputs {
  ImpCore core;
  ImpData data;
  SelPanel panel;  // the core as selection state, the data as owner
  SelSpec spec;
  const SelSpec *backend;  // nullptr without a selection fit
  // q_of_cell, when given, is a numeric vector parallel to cells. cells and groups are the lists
  // that read_imp_cell_model reads.
  SEXP cells, groups, q_of_cell;
  const double *F;
  int f_rows, f_cols, chunk;
};

// Reads and cross-checks everything both stages use: the core with the requested parts, the data,
// the augmented selection panel (its g and h must match N and h), F (its row count must be N) and
// chunk_rows. in is zeroed first, so backend stays nullptr unless selection carries a sel_fit.
// q_of_cell must be NULL or numeric with one entry per cell.
bool read_aug_inputs(SEXP core_arg, SEXP data_arg, SEXP F_arg, SEXP cells,
                     SEXP groups, SEXP selection, SEXP chunk_rows, unsigned parts,
                     AugInputs *in) {
  std::memset(in, 0, sizeof(*in));
  if (TYPEOF(cells) != VECSXP || TYPEOF(groups) != VECSXP ||
      TYPEOF(selection) != VECSXP)
    return false;
  if (!read_imp_core(core_arg, parts, &in->core) ||
      !read_imp_data(data_arg, &in->data) ||
      !read_aug_state(core_arg, data_arg, false, &in->panel) ||
      in->panel.g != in->core.N || in->panel.h != in->core.h ||
      !read_double_matrix_dims(F_arg, &in->f_rows, &in->f_cols) ||
      in->f_rows != in->core.N || !read_chunk_rows_arg(chunk_rows, &in->chunk))
    return false;
  in->F = doubles_or_null(F_arg);
  // A null F data pointer is tolerated only when F is empty.
  if (in->F == nullptr && (R_xlen_t)in->f_rows * in->f_cols > 0) return false;
  if (in->chunk == 0 || in->chunk > in->core.N) in->chunk = in->core.N;
  SEXP sel_fit = list_element(selection, "sel_fit");
  if (sel_fit != R_NilValue) {
    if (!read_sel_spec(sel_fit, &in->spec)) return false;
    in->backend = &in->spec;
  }
  in->q_of_cell = list_element(selection, "q_of_cell");
  if (in->q_of_cell != R_NilValue &&
      ((TYPEOF(in->q_of_cell) != INTSXP && TYPEOF(in->q_of_cell) != REALSXP) ||
       XLENGTH(in->q_of_cell) != XLENGTH(cells)))
    return false;
  in->cells = cells;
  in->groups = groups;
  return true;
}

// One cell's walk over a cohort: its dates and selection model, the hints
// carried from unit to unit, and the gradient of eta over the coefficients
// of its selection block.
struct AugScan {
  AugCell cell;
  // hints start at -1 and are handed back to evaluate_aug_unit on every unit, so one AugScan
  // serves one walk.
  R_xlen_t hints[3];
  int width;  // coefficients of the selection block; 0 without a model
  double *g;  // d eta / d coefficient of the current unit when kappa != 0
};

// Prepares the augmented model of cell_id. A sigma of at least 1 takes the width of the cell's
// selection block from the backend; otherwise width stays 0. g gets width + 1 slots, so the
// request is never empty.
bool start_scan(const AugInputs &in, int cell_id, AugScan *scan) {
  std::memset(scan, 0, sizeof(*scan));
  if (!prepare_aug_cell(in.backend, in.panel, in.data, in.cells, in.q_of_cell,
                        cell_id, &scan->cell))
    return false;
  scan->hints[0] = scan->hints[1] = scan->hints[2] = -1;
  if (scan->cell.sigma >= 1) {
    scan->width = block_score_width(*in.backend, scan->cell.model.block);
    if (scan->width < 0) return false;
  }
  scan->g = sel_doubles((size_t)scan->width + 1);
  return scan->g != nullptr;
}

// The augmented change of F row u (0-based) with imputed prediction m and,
// when its kappa is not 0, the gradient of its eta into scan->g.
bool scan_unit(const AugInputs &in, AugScan *scan, int u, double m,
               AugUnit *unit) {
  if (!evaluate_aug_unit(scan->cell, in.backend, in.panel, u, m, scan->hints,
                         unit))
    return false;
  // With no selection block, or a kappa of 0, the gradient is skipped and g keeps its older
  // values. Callers read g only when kappa is nonzero.
  if (scan->width == 0 || unit->kappa == 0.0) return true;
  // g is cleared so that it holds only this unit's gradient, with no recipe terms and a scale of
  // 1.
  std::memset(scan->g, 0, sizeof(double) * (size_t)scan->width);
  SelRecipe none;
  std::memset(&none, 0, sizeof(none));
  return add_block_eta_derivative(*in.backend, in.panel, none, unit->eval, 1.0,
                                  scan->g, scan->width);
}

bool all_finite(const double *v, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Names v (n entries) by `columns` when it is a character vector of n names.
void name_by(SEXP v, SEXP columns, int n) {
  if (TYPEOF(columns) == STRSXP && XLENGTH(columns) == n && n > 0)
    Rf_setAttrib(v, R_NamesSymbol, columns);
}

// A fresh double vector holding values[0..n), or R_NilValue.
SEXP doubles_of(const double *values, int n) {
  SEXP v = alloc_vector_or_null(REALSXP, n);
  if (v != R_NilValue && n > 0) std::memcpy(REAL(v), values, sizeof(double) * n);
  return v;
}

// ---- stage 1: cells --------------------------------------------------------

// Cell `id`: its record into cell_aug, its q cache into cache and, for a used
// control cell, the summary of the WLS of the augmented change into ctrl.
bool aug_cell(const AugInputs &in, const ImpRecipe &recipe, int id, bool used,
              SEXP cell_aug, SEXP ctrl, SEXP cache) {
  // Walks cohort j of cell id once, with v = a_j w and the cell prediction passed to scan_unit.
  // The record holds means over N of v Y~ (Yaug_one) and of v Y~ times the raw recipe slope
  // columns (Yaug_z). It also holds v lambda and v nu, each alone and times the cell design scaled
  // by L (MW_*, MD_*), and v kappa (Rq_one). A clipping block is built from the modelled units' q
  // and w. On failure it returns false, possibly after filling some slots.
  static const char *const names[] = {"Yaug_one", "Yaug_z", "MW_one", "MW_d",
                                      "MD_one",   "MD_d",   "Rq_one", "clipping"};
  const ImpCore &core = in.core;
  SEXP cell, group;
  ImpLinear fit;
  int j = 0;
  double L = 0.0;
  AugScan scan;
  WlsAccumulator acc;
  if (!read_imp_cell_model(in.cells, in.groups, id, in.f_cols, core.h, &cell,
                           &group, &fit, &j) ||
      !real_element(cell, "L", &L) || !start_scan(in, id, &scan) ||
      (used && !wls_start(&acc, recipe.p, recipe.intercept, L, in.chunk)))
    return false;
  const int p = recipe.p, p_c = fit.n;
  const int64_t first = core.cohort_start[j - 1], last = core.cohort_end[j - 1];
  const R_xlen_t n_units = first <= last ? (R_xlen_t)(last - first + 1) : 0;
  // qs caches q for every cohort position in walk order, at index i - first, and sits in slot id -
  // 1 of cache.
  SEXP qs = alloc_vector_or_null(REALSXP, n_units);
  if (qs == R_NilValue) return false;
  SET_VECTOR_ELT(cache, id - 1, qs);
  double *q_cache = REAL(qs);
  // The (q, w) of the modelled units, for the clipping block.
  double *q_mod = sel_doubles((size_t)n_units + 1);
  double *w_mod = sel_doubles((size_t)n_units + 1);
  // Sums: v Y~, v lambda, v nu, v kappa, then v Y~ f (p), v lambda x (p_c),
  // v nu x (p_c); each run of units is summed first, then added.
  const size_t width = 4 + (size_t)p + 2 * (size_t)p_c;
  double *sums = sel_doubles(width), *run = sel_doubles(width);
  if (q_mod == nullptr || w_mod == nullptr || sums == nullptr || run == nullptr)
    return false;
  std::memset(sums, 0, sizeof(double) * width);
  R_xlen_t n_mod = 0;
  const double a = core.a[j - 1];
  for (int64_t lo = first; lo <= last; lo += in.chunk) {
    R_CheckUserInterrupt();
    const int64_t hi = std::min<int64_t>(lo + in.chunk - 1, last);
    std::memset(run, 0, sizeof(double) * width);
    for (int64_t i = lo; i <= hi; ++i) {
      const int u = core.cohort_order[i - 1] - 1;
      const double v = core.w[u] * a;
      AugUnit unit;
      if (!scan_unit(in, &scan, u, imp_predict(fit, in.F, in.f_rows, u, L), &unit))
        return false;
      run[0] += v * unit.ytilde;
      run[1] += v * unit.lambda;
      run[2] += v * unit.nu;
      run[3] += v * unit.kappa;
      for (int k = 0; k < p; ++k)
        run[4 + k] += v * unit.ytilde * in.F[(size_t)recipe.slope_col[k] * in.f_rows + u];
      for (int l = 0; l < p_c; ++l) {
        const double x = in.F[(size_t)fit.cols[l] * in.f_rows + u] * L;
        run[4 + p + l] += v * unit.lambda * x;
        run[4 + p + p_c + l] += v * unit.nu * x;
      }
      q_cache[i - first] = unit.q;
      if (unit.modelled) {
        q_mod[n_mod] = unit.q;
        w_mod[n_mod] = core.w[u];
        ++n_mod;
      }
      if (used && !wls_add(&acc, in.F, in.f_rows, recipe, u, unit.ytilde, v))
        return false;
    }
    // Run totals enter sums at the end of each run, and the accumulator is flushed at the same
    // point.
    for (size_t e = 0; e < width; ++e) sums[e] += run[e];
    if (used && !wls_flush(&acc)) return false;
  }
  const double N = core.N;
  for (size_t e = 0; e < width; ++e) sums[e] /= N;
  // One non-finite mean fails the cell, and with it the whole stage.
  if (!all_finite(sums, (R_xlen_t)width)) return false;

  SEXP record = imp_named_list(8, names);
  if (record == R_NilValue) return false;
  // The record is stored before it is filled, so the protected out reaches each of its parts.
  SET_VECTOR_ELT(cell_aug, id - 1, record);
  // Gives the slice of sums for each entry. With p = 2 and p_c = 3, width is 12: Yaug_z is
  // sums[4..5], MW_d is sums[6..8] and MD_d is sums[9..11].
  const double *at[7] = {sums, sums + 4, sums + 1, sums + 4 + p, sums + 2,
                         sums + 4 + p + p_c, sums + 3};
  const int lengths[7] = {1, p, 1, p_c, 1, p_c, 1};
  int identity[kMaxImpSlopes];
  for (int k = 0; k < p; ++k) identity[k] = k;
  for (int e = 0; e < 7; ++e) {
    SEXP v = doubles_of(at[e], lengths[e]);
    if (v == R_NilValue) return false;
    SET_VECTOR_ELT(record, e, v);
    if (e == 1) imp_name_by_recipe(v, recipe, identity, p);
    if (e == 3 || e == 5) name_by(v, list_element(group, "kept_columns"), p_c);
  }
  // Without modelled units, clipping stays NULL.
  if (n_mod > 0) {
    SEXP clipping = selection_clipping_block(nullptr, q_mod, nullptr, w_mod, n_mod, false);
    if (clipping == R_NilValue) return false;
    SET_VECTOR_ELT(record, 7, clipping);
  }
  if (used) {
    SEXP support = wls_cell_support(acc, recipe);
    if (support == R_NilValue) return false;
    SET_VECTOR_ELT(ctrl, id - 1, support);
  }
  return true;
}

// list(cell_aug, ctrl_acc, cohort_colmax_F, cell_ev_cache), unprotected, or
// R_NilValue.
SEXP cell_stage(const AugInputs &in, SEXP selection, SEXP outcome) {
  // Builds the cell stage. It makes per-cell augmented records in id order, and WLS summaries only
  // for cells named in used_ctrl. imp_active_colmax fills one cohort_colmax_F slot per cohort from
  // active_cohorts, and the q caches are kept. Unlike stage 2, an NA or out-of-range used_ctrl
  // entry fails the stage.
  static const char *const names[] = {"cell_aug", "ctrl_acc", "cohort_colmax_F",
                                      "cell_ev_cache"};
  ImpRecipe recipe;
  if (!read_imp_recipe(list_element(outcome, "recipe"),
                       list_element(outcome, "colmap"), in.f_cols, &recipe))
    return R_NilValue;
  const R_xlen_t n_cells = XLENGTH(in.cells);
  // Cell ids are passed on as int, so the cell count must fit in one.
  if (n_cells > INT_MAX) return R_NilValue;
  SEXP used_ctrl = list_element(selection, "used_ctrl");
  SEXP active = list_element(selection, "active_cohorts");
  if ((used_ctrl != R_NilValue && TYPEOF(used_ctrl) != INTSXP &&
       TYPEOF(used_ctrl) != REALSXP) ||
      (active != R_NilValue && TYPEOF(active) != INTSXP && TYPEOF(active) != REALSXP))
    return R_NilValue;
  int *used = sel_ints((size_t)n_cells + 1);
  if (used == nullptr) return R_NilValue;
  std::memset(used, 0, sizeof(int) * ((size_t)n_cells + 1));
  for (R_xlen_t i = 0; used_ctrl != R_NilValue && i < XLENGTH(used_ctrl); ++i) {
    const int c = as_index(used_ctrl, i);
    if (c == NA_INTEGER || c < 1 || c > n_cells) return R_NilValue;
    used[c - 1] = 1;
  }
  SEXP out = imp_named_list(4, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  const R_xlen_t lengths[4] = {n_cells, n_cells, in.core.h, n_cells};
  bool ok = true;
  for (int e = 0; e < 4 && ok; ++e) {
    SEXP v = alloc_vector_or_null(VECSXP, lengths[e]);
    ok = v != R_NilValue;
    if (ok) SET_VECTOR_ELT(out, e, v);
  }
  ok = ok && imp_active_colmax(in.core, in.F, recipe, active, VECTOR_ELT(out, 2));
  for (R_xlen_t c = 0; ok && c < n_cells; ++c) {
    // Each cell's scratch is released once its records are in the protected out.
    const void *cell_mark = vmaxget();
    ok = aug_cell(in, recipe, (int)c + 1, used[c] != 0, VECTOR_ELT(out, 0),
                  VECTOR_ELT(out, 1), VECTOR_ELT(out, 3));
    vmaxset(cell_mark);
  }
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// ---- stage 2: forcing ------------------------------------------------------

// The block forcing record of one OR block with the augmented change,
// unprotected, or R_NilValue.
SEXP aug_block_forcing(const AugInputs &in, SEXP block, SEXP bspec, bool intercept) {
  // Uses the layout of block_forcing, applied to the augmented change. The residual uses Y~ in
  // place of m, and lambda weights the cell-side moments through vl = v lambda.
  // j_force_alpha_alpha is the mean of vl and j_force_beta_alpha the means of vl z; both are 0
  // without an intercept. j_force_alpha_beta holds the means of vl x per cell. Rq_dtilde_list
  // adds, per cell, a (1 + p_or) by nb matrix of means of v kappa [1; z] g, and row 0 is filled
  // only with an intercept.
  static const char *const names[] = {
      "a_force_alpha",      "a_force_beta",       "j_force_alpha_alpha",
      "j_force_alpha_beta", "j_force_beta_alpha", "j_force_beta_beta",
      "Rq_dtilde_list"};
  const ImpCore &core = in.core;
  ImpBlockModel bm;
  if (!read_imp_block_model(block, bspec, intercept, in.f_cols, &bm)) return R_NilValue;
  const int p_or = bm.blin.n, n_c = bm.n_c;
  SEXP out = imp_named_list(7, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  SEXP parts[7];
  bool ok = true;
  for (int e = 0; e < 7 && ok; ++e) {
    switch (e) {
      // Slots 3, 5 and 6 are lists, filled per control cell below.
      case 0: case 2: parts[e] = imp_zero_doubles(n_c); break;
      case 1: case 4: parts[e] = imp_zero_matrix(p_or, n_c); break;
      default: parts[e] = alloc_vector_or_null(VECSXP, n_c);
    }
    ok = parts[e] != R_NilValue;
    if (ok) SET_VECTOR_ELT(out, e, parts[e]);
  }
  double *z = sel_doubles((size_t)p_or + 1);
  double *x = sel_doubles((size_t)kMaxImpSlopes);
  const double N = core.N;
  for (int J = 0; ok && J < n_c; ++J) {
    SEXP cell, group;
    ImpLinear fit;
    int j = 0;
    AugScan scan;
    const int id = as_index(bm.ids, J);
    // A failed scratch request for z or x shows up here, on the first control cell.
    ok = z != nullptr && x != nullptr &&
         read_imp_cell_model(in.cells, in.groups, id, in.f_cols, core.h, &cell,
                             &group, &fit, &j) &&
         start_scan(in, id, &scan);
    if (!ok) break;
    const int p_c = fit.n, nb = scan.width, rq_rows = 1 + p_or;
    SEXP jab = imp_zero_doubles(p_c), jbb = R_NilValue, rq = R_NilValue;
    if ((ok = jab != R_NilValue)) SET_VECTOR_ELT(parts[3], J, jab);
    if (ok && (ok = (jbb = imp_zero_matrix(p_or, p_c)) != R_NilValue)) SET_VECTOR_ELT(parts[5], J, jbb);
    if (ok && (ok = (rq = imp_zero_matrix(rq_rows, nb)) != R_NilValue)) SET_VECTOR_ELT(parts[6], J, rq);
    if (!ok) break;
    imp_set_dimnames(jbb, list_element(bspec, "kept_or_names"),
                     list_element(group, "kept_columns"), p_or, p_c);
    name_by(jab, list_element(group, "kept_columns"), p_c);
    const double a = core.a[j - 1];
    double sum_wr = 0.0, sum_vlam = 0.0;
    double *a_beta = REAL(parts[1]) + (size_t)J * p_or;
    double *b_alpha = REAL(parts[4]) + (size_t)J * p_or;
    double *ab = REAL(jab), *bb = REAL(jbb), *rqm = REAL(rq);
    // ok in the loop condition ends the walk after a failed unit breaks out of the inner loop.
    for (int64_t lo = core.cohort_start[j - 1]; ok && lo <= core.cohort_end[j - 1];
         lo += in.chunk) {
      R_CheckUserInterrupt();
      const int64_t hi = std::min<int64_t>(lo + in.chunk - 1, core.cohort_end[j - 1]);
      for (int64_t i = lo; i <= hi; ++i) {
        const int u = core.cohort_order[i - 1] - 1;
        const double w = core.w[u], v = a * w;
        AugUnit unit;
        if (!(ok = scan_unit(in, &scan, u, imp_predict(fit, in.F, in.f_rows, u, bm.L),
                             &unit)))
          break;
        const double r = unit.ytilde - imp_predict(bm.blin, in.F, in.f_rows, u, bm.L);
        const double vl = v * unit.lambda, vk = v * unit.kappa;
        for (int k = 0; k < p_or; ++k) {
          z[k] = in.F[(size_t)bm.blin.cols[k] * in.f_rows + u] * bm.L;
          if (bm.mean_d != nullptr) z[k] -= bm.mean_d[k];
        }
        for (int l = 0; l < p_c; ++l) x[l] = in.F[(size_t)fit.cols[l] * in.f_rows + u] * bm.L;
        sum_wr += w * r;
        sum_vlam += vl;
        for (int l = 0; l < p_c; ++l) ab[l] += vl * x[l];
        for (int k = 0; k < p_or; ++k) {
          a_beta[k] += w * r * z[k];
          b_alpha[k] += vl * z[k];
          for (int l = 0; l < p_c; ++l) bb[(size_t)l * p_or + k] += vl * z[k] * x[l];
        }
        // The gradient is read only when vk is nonzero. That needs a nonzero kappa, which is the
        // case in which scan_unit refreshed scan.g.
        if (vk != 0.0) {
          for (int col = 0; col < nb; ++col) {
            double *Rc = rqm + (size_t)col * rq_rows;
            if (intercept) Rc[0] += vk * scan.g[col];
            for (int k = 0; k < p_or; ++k) Rc[1 + k] += vk * z[k] * scan.g[col];
          }
        }
      }
    }
    if (!ok) break;
    REAL(parts[0])[J] = sum_wr / N;
    REAL(parts[2])[J] = intercept ? sum_vlam / N : 0.0;
    for (int k = 0; k < p_or; ++k) {
      a_beta[k] /= N;
      // b_alpha is accumulated either way, but it is zeroed without an intercept.
      b_alpha[k] = intercept ? b_alpha[k] / N : 0.0;
    }
    for (int l = 0; l < p_c; ++l) ab[l] /= N;
    for (R_xlen_t e = 0; e < (R_xlen_t)p_or * p_c; ++e) bb[e] /= N;
    for (R_xlen_t e = 0; e < (R_xlen_t)rq_rows * nb; ++e) rqm[e] /= N;
    // Any non-finite entry for this cell fails the whole block.
    ok = std::isfinite(REAL(parts[0])[J]) && std::isfinite(REAL(parts[2])[J]) &&
         all_finite(a_beta, p_or) && all_finite(b_alpha, p_or) &&
         all_finite(ab, p_c) && all_finite(bb, (R_xlen_t)p_or * p_c) &&
         all_finite(rqm, (R_xlen_t)rq_rows * nb);
  }
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// The link control record of one link with the augmented change,
// unprotected, or R_NilValue.
SEXP aug_link_control(const AugInputs &in, const ImpLinkModel &lm,
                      const int *trt_cols, int p_t) {
  // Gives the sums of link_control with Y~ in place of m. It adds lam_C_k, the per-position total
  // of J lambda. nu_C_k holds one vector per position of J lambda times the cell design scaled by
  // L. Rq_o_k holds one vector per position of J kappa g over the nb selection coefficients.
  static const char *const names[] = {
      "sum_wm",          "sum_wm_Z",          "sum_wm_m",
      "sum_wm_dor",      "sum_wm_by_k",       "lam_C_k",
      "nu_C_k",          "sum_w_odds_Z_by_k", "sum_w_odds_by_k",
      "sum_w_odds_m_by_k", "sum_wdot_Z_X",    "sum_wdot_X",
      "sum_wdot_m_X",    "Rq_o_k"};
  const ImpCore &core = in.core;
  const int p_or = lm.has_or ? lm.blin.n : 0, nk = lm.nk;
  SEXP out = imp_named_list(14, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  // -1 marks the two list slots, nu_C_k and Rq_o_k, whose per-position vectors vary in length with
  // the cell.
  const int lengths[14] = {1, 1, 1, p_or, nk, nk, -1, nk, nk, nk, p_t, p_t, p_t, -1};
  bool ok = true;
  for (int e = 0; e < 14 && ok; ++e) {
    SEXP v = lengths[e] < 0 ? alloc_vector_or_null(VECSXP, nk) : imp_zero_doubles(lengths[e]);
    ok = v != R_NilValue;
    if (ok) SET_VECTOR_ELT(out, e, v);
  }
  if (!ok) {
    UNPROTECT(1);
    return R_NilValue;
  }
  // tot is null at the list slots, and the final check skips them; their vectors are checked per
  // position instead.
  double *tot[14];
  for (int e = 0; e < 14; ++e)
    tot[e] = lengths[e] < 0 ? nullptr : REAL(VECTOR_ELT(out, e));
  for (int pos = 0; ok && pos < nk; ++pos) {
    const int k = as_index(lm.k_ids, pos), id = as_index(lm.c_ids, pos);
    SEXP cell, group;
    ImpLinear fit;
    int cell_cohort = 0;
    AugScan scan;
    ok = k != NA_INTEGER && k >= 1 && k <= core.h &&
         read_imp_cell_model(in.cells, in.groups, id, in.f_cols, core.h, &cell,
                             &group, &fit, &cell_cohort) &&
         start_scan(in, id, &scan);
    if (!ok) break;
    const int p_c = fit.n, nb = scan.width;
    SEXP nu = imp_zero_doubles(p_c), rq = R_NilValue;
    if ((ok = nu != R_NilValue)) SET_VECTOR_ELT(VECTOR_ELT(out, 6), pos, nu);
    if (ok && (ok = (rq = imp_zero_doubles(nb)) != R_NilValue))
      SET_VECTOR_ELT(VECTOR_ELT(out, 13), pos, rq);
    // Run sums: 0 J, 1 J Y~, 2 J b, 3 J lambda, 4 Y~ o w, 5 o w, 6 b o w, then
    // J x_or (p_or), J lambda x (p_c), Y~ h X, h X, h b X (p_t each), J kappa g (nb).
    const size_t width = 7 + (size_t)p_or + p_c + 3 * (size_t)p_t + nb;
    // width varies with p_c and nb, so run is requested anew for each position.
    double *run = ok ? sel_doubles(width) : nullptr;
    if (run == nullptr) {
      ok = false;
      break;
    }
    double *r_dor = run + 7, *r_nu = r_dor + p_or, *r_dz = r_nu + p_c;
    double *r_dx = r_dz + p_t, *r_dm = r_dx + p_t, *r_rq = r_dm + p_t;
    const double a = core.a[k - 1];
    for (int64_t lo = core.cohort_start[k - 1]; ok && lo <= core.cohort_end[k - 1];
         lo += in.chunk) {
      R_CheckUserInterrupt();
      const int64_t hi = std::min<int64_t>(lo + in.chunk - 1, core.cohort_end[k - 1]);
      std::memset(run, 0, sizeof(double) * width);
      for (int64_t i = lo; i <= hi; ++i) {
        const int u = core.cohort_order[i - 1] - 1;
        const double w = core.w[u];
        double odds = 0.0;
        const bool active =
            imp_treatment_odds(in.F, in.f_rows, trt_cols, lm.gamma, p_t, u, &odds);
        // hh is J for uncapped units and 0 for capped ones, so capped units drop out of the three
        // sum_wdot terms only.
        const double J = a * w * odds, hh = active ? J : 0.0;
        AugUnit unit;
        if (!(ok = scan_unit(in, &scan, u, imp_predict(fit, in.F, in.f_rows, u, lm.L),
                             &unit)))
          break;
        const double yt = unit.ytilde;
        const double b = lm.has_or ? imp_predict(lm.blin, in.F, in.f_rows, u, lm.L) : 0.0;
        run[0] += J;
        run[1] += J * yt;
        run[2] += J * b;
        run[3] += J * unit.lambda;
        run[4] += yt * odds * w;
        run[5] += odds * w;
        run[6] += b * odds * w;
        for (int l = 0; l < p_or; ++l)
          r_dor[l] += J * in.F[(size_t)lm.blin.cols[l] * in.f_rows + u] * lm.L;
        for (int l = 0; l < p_c; ++l)
          r_nu[l] += J * unit.lambda * in.F[(size_t)fit.cols[l] * in.f_rows + u] * lm.L;
        for (int l = 0; l < p_t; ++l) {
          const double X = in.F[(size_t)trt_cols[l] * in.f_rows + u];
          r_dz[l] += yt * hh * X;
          r_dx[l] += hh * X;
          r_dm[l] += hh * b * X;
        }
        if (unit.kappa != 0.0)
          for (int l = 0; l < nb; ++l) r_rq[l] += J * unit.kappa * scan.g[l];
      }
      if (!ok) break;
      tot[0][0] += run[0];
      tot[1][0] += run[1];
      tot[2][0] += run[2];
      // sum_wm_by_k splits the same J total as sum_wm, by position.
      tot[4][pos] += run[0];
      tot[5][pos] += run[3];
      tot[7][pos] += run[4];
      tot[8][pos] += run[5];
      tot[9][pos] += run[6];
      for (int l = 0; l < p_or; ++l) tot[3][l] += r_dor[l];
      for (int l = 0; l < p_c; ++l) REAL(nu)[l] += r_nu[l];
      for (int l = 0; l < p_t; ++l) {
        tot[10][l] += r_dz[l];
        tot[11][l] += r_dx[l];
        tot[12][l] += r_dm[l];
      }
      for (int l = 0; l < nb; ++l) REAL(rq)[l] += r_rq[l];
    }
    ok = ok && all_finite(REAL(nu), p_c) && all_finite(REAL(rq), nb);
  }
  // Every total in the numeric slots must be finite, or the link fails.
  for (int e = 0; ok && e < 14; ++e)
    if (tot[e] != nullptr) ok = all_finite(tot[e], XLENGTH(VECTOR_ELT(out, e)));
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

// list(block_forcing, link_ctrl), unprotected, or R_NilValue.
SEXP forcing_stage(const AugInputs &in, SEXP outcome, SEXP forcing, SEXP control) {
  // Reads the intercept flag from the outcome recipe, and or_blocks, links, block_specs,
  // treatments and the treatment recipe from forcing. It builds one aug_block_forcing record per
  // OR block when forcing is on, and one aug_link_control record per link when treatments is a
  // list. Links are read in strict mode, so a link that names a missing block fails the stage.
  static const char *const names[] = {"block_forcing", "link_ctrl"};
  SEXP recipe = list_element(outcome, "recipe");
  if (TYPEOF(recipe) != VECSXP || TYPEOF(forcing) != VECSXP ||
      TYPEOF(control) != VECSXP)
    return R_NilValue;
  const bool intercept = logical_true(list_element(recipe, "intercept"));
  SEXP or_blocks = list_element(forcing, "or_blocks");
  SEXP links = list_element(forcing, "links");
  SEXP block_specs = list_element(forcing, "block_specs");
  SEXP treatments = list_element(forcing, "treatments");
  SEXP do_flag = list_element(control, "do_block_forcing");
  // Forcing is on when do_block_forcing is absent or true and block_specs is a list.
  const bool do_blocks = (do_flag == R_NilValue || logical_true(do_flag)) &&
                         TYPEOF(block_specs) == VECSXP;
  if ((or_blocks != R_NilValue && TYPEOF(or_blocks) != VECSXP) ||
      (links != R_NilValue && TYPEOF(links) != VECSXP))
    return R_NilValue;
  int p_t = 0;
  int trt_cols[kMaxImpSlopes];
  // Without a treatments list, p_t stays 0 and no link records are built.
  if (TYPEOF(treatments) == VECSXP) {
    SEXP trt_recipe = list_element(forcing, "treatment_recipe");
    if (TYPEOF(trt_recipe) != VECSXP ||
        !index_element(trt_recipe, "p", false, 0, &p_t) || p_t < 0 ||
        p_t > kMaxImpSlopes ||
        (p_t > 0 && !read_f_columns(list_element(trt_recipe, "index"), in.f_cols,
                                    p_t, trt_cols)))
      return R_NilValue;
  }
  const R_xlen_t n_blocks = or_blocks == R_NilValue ? 0 : XLENGTH(or_blocks);
  // block_specs must run parallel to or_blocks.
  if (do_blocks && XLENGTH(block_specs) != n_blocks) return R_NilValue;
  SEXP out = imp_named_list(2, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  bool ok = true;
  if (do_blocks) {
    SEXP list = alloc_vector_or_null(VECSXP, n_blocks);
    if ((ok = list != R_NilValue)) SET_VECTOR_ELT(out, 0, list);
    for (R_xlen_t b = 0; ok && b < n_blocks; ++b) {
      const void *block_mark = vmaxget();
      SEXP rec = aug_block_forcing(in, VECTOR_ELT(or_blocks, b),
                                   VECTOR_ELT(block_specs, b), intercept);
      if ((ok = rec != R_NilValue)) SET_VECTOR_ELT(list, b, rec);
      // Restores the mark after each block, whether or not it failed.
      vmaxset(block_mark);
    }
  }
  if (ok && TYPEOF(treatments) == VECSXP) {
    const R_xlen_t n_links = links == R_NilValue ? 0 : XLENGTH(links);
    SEXP list = alloc_vector_or_null(VECSXP, n_links);
    if ((ok = list != R_NilValue)) SET_VECTOR_ELT(out, 1, list);
    for (R_xlen_t l = 0; ok && l < n_links; ++l) {
      const void *link_mark = vmaxget();
      ImpLinkModel lm;
      SEXP rec = R_NilValue;
      if (read_imp_link_model(VECTOR_ELT(links, l), treatments, or_blocks,
                              intercept, in.f_cols, p_t, true, &lm))
        rec = aug_link_control(in, lm, trt_cols, p_t);
      if ((ok = rec != R_NilValue)) SET_VECTOR_ELT(list, l, rec);
      vmaxset(link_mark);
    }
  }
  UNPROTECT(1);
  return ok ? out : R_NilValue;
}

}  // namespace

// Runs stage 1 (cell_stage) or stage 2 (forcing_stage) on the same checked inputs; stage must be 1
// or 2, and outcome must be a list. Both helpers give an unprotected result or NULL, which is
// returned directly.
SEXP C_vask_ia_aug_stage456(SEXP stage, SEXP core, SEXP data, SEXP F,
                            SEXP cells, SEXP groups, SEXP selection,
                            SEXP outcome, SEXP chunk_rows, SEXP forcing,
                            SEXP control) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int64_t which = 0;
  AugInputs in;
  if (!read_scalar_count(stage, &which) || (which != 1 && which != 2) ||
      TYPEOF(outcome) != VECSXP)
    goto fail;
  // The cell stage also reads the cohort masses (for the active cohorts).
  if (!read_aug_inputs(core, data, F, cells, groups, selection, chunk_rows,
                       kCoreRanges | kCoreWeights | kCoreRates |
                           (which == 1 ? kCoreMass : 0u),
                       &in))
    goto fail;
  result = which == 1 ? cell_stage(in, selection, outcome)
                      : forcing_stage(in, outcome, forcing, control);
fail:
  // Releases the transient allocations made by either stage.
  vmaxset(mark);
  return result;
}
