// Stage 2 of the imputation estimator: moments of each cell's imputed
// change over its whole cohort, and for control cells the summary of the
// imputed change on the design that the shared outcome regression pools.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imputation/imputation.h"

// Names the n entries of v by recipe.columns[at[i]], where at holds 0-based positions among the
// recipe's p slope columns. Nothing happens unless columns is a character vector of length p and n
// is positive.
void imp_name_by_recipe(SEXP v, const ImpRecipe &recipe, const int *at, int n) {
  SEXP columns = recipe.columns;
  if (TYPEOF(columns) != STRSXP || XLENGTH(columns) != recipe.p || n == 0) return;
  SEXP names = alloc_vector_or_null(STRSXP, n);
  if (names == R_NilValue) return;
  PROTECT(names);
  for (int i = 0; i < n; ++i) SET_STRING_ELT(names, i, STRING_ELT(columns, at[i]));
  Rf_setAttrib(v, R_NamesSymbol, names);
  UNPROTECT(1);
}

namespace {

// list(M_one, Y_one, M_z, Y_z, M_d_kept), unprotected, or R_NilValue.
SEXP moments_record(const ImpRecipe &recipe, double N, double sum_v,
                    double sum_vm, const double *sum_vx, const double *sum_vmx,
                    const int *keep, int n_keep, double L) {
  // With N the number of F rows, M_one and Y_one are sum v / N and sum v m / N, and M_z and Y_z
  // are the same means times each slope column. M_d_kept holds the kept entries of M_z scaled by
  // L: for example, keep {2, 0} with L 0.5 gives {M_z[2] * 0.5, M_z[0] * 0.5}.
  static const char *const names[] = {"M_one", "Y_one", "M_z", "Y_z", "M_d_kept"};
  const int p = recipe.p;
  int identity[kMaxImpSlopes];
  for (int k = 0; k < p; ++k) identity[k] = k;
  SEXP out = imp_named_list(5, names);
  if (out == R_NilValue) return out;
  PROTECT(out);
  // Each part is allocated only after the previous one succeeded, and it is stored into the
  // protected out at once. After a failure, the later slots receive R_NilValue.
  SEXP m_one = alloc_vector_or_null(REALSXP, 1);
  SEXP y_one = m_one == R_NilValue ? R_NilValue : alloc_vector_or_null(REALSXP, 1);
  SET_VECTOR_ELT(out, 0, m_one);
  SET_VECTOR_ELT(out, 1, y_one);
  SEXP m_z = y_one == R_NilValue ? R_NilValue : alloc_vector_or_null(REALSXP, p);
  SET_VECTOR_ELT(out, 2, m_z);
  SEXP y_z = m_z == R_NilValue ? R_NilValue : alloc_vector_or_null(REALSXP, p);
  SET_VECTOR_ELT(out, 3, y_z);
  SEXP m_d = y_z == R_NilValue ? R_NilValue : alloc_vector_or_null(REALSXP, n_keep);
  SET_VECTOR_ELT(out, 4, m_d);
  if (m_d == R_NilValue) {
    UNPROTECT(1);
    return R_NilValue;
  }
  REAL(m_one)[0] = sum_v / N;
  REAL(y_one)[0] = sum_vm / N;
  for (int k = 0; k < p; ++k) {
    REAL(m_z)[k] = sum_vx[k] / N;
    REAL(y_z)[k] = sum_vmx[k] / N;
  }
  for (int i = 0; i < n_keep; ++i) REAL(m_d)[i] = REAL(m_z)[keep[i]] * L;
  imp_name_by_recipe(m_z, recipe, identity, p);
  imp_name_by_recipe(y_z, recipe, identity, p);
  imp_name_by_recipe(m_d, recipe, keep, n_keep);
  // A single non-finite entry in M_one, Y_one, M_z or Y_z turns the whole record into R_NilValue.
  bool finite = std::isfinite(REAL(m_one)[0]) && std::isfinite(REAL(y_one)[0]);
  for (int k = 0; k < p; ++k)
    finite = finite && std::isfinite(REAL(m_z)[k]) && std::isfinite(REAL(y_z)[k]);
  UNPROTECT(1);
  return finite ? out : R_NilValue;
}

}  // namespace

// Walks each cell's cohort once and records the cell's moments. For cells listed in control_cells,
// it also feeds a weighted least squares accumulator of the cell prediction on the recipe design.
// The summary goes to ctrl_cell_or_acc, whose other slots stay NULL. Any failure returns NULL.
SEXP C_vask_ia_imp_stage2_cells(SEXP core_arg, SEXP F_arg, SEXP cells,
                                SEXP recipe_arg, SEXP colmap, SEXP chunk_rows,
                                SEXP fits, SEXP control_cells) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  ImpCore core;
  ImpRecipe recipe;
  int f_rows = 0, f_cols = 0, chunk = 0;
  const double *F = nullptr;
  SEXP specs, moments, ctrl, out;
  R_xlen_t n_cells = 0;
  int *is_control = nullptr;
  const void *cell_mark = nullptr;
  static const char *const names[] = {"moments", "ctrl_cell_or_acc"};
  if (TYPEOF(cells) != VECSXP || TYPEOF(fits) != VECSXP) goto fail;
  if (!read_imp_core(core_arg, kCoreRanges | kCoreWeights | kCoreRates, &core) ||
      !read_double_matrix_dims(F_arg, &f_rows, &f_cols) || f_rows != core.N ||
      !read_imp_recipe(recipe_arg, colmap, f_cols, &recipe) ||
      !read_chunk_rows_arg(chunk_rows, &chunk))
    goto fail;
  F = doubles_or_null(F_arg);
  specs = list_element(cells, "cell_specs");
  if (F == nullptr || TYPEOF(specs) != VECSXP || XLENGTH(fits) != XLENGTH(specs))
    goto fail;
  n_cells = XLENGTH(specs);
  // is_control has n_cells + 1 slots; only the first n_cells are cleared and read.
  is_control = sel_ints((size_t)n_cells + 1);
  if (is_control == nullptr) goto fail;
  std::memset(is_control, 0, sizeof(int) * (size_t)n_cells);
  // control_cells holds 1-based cell numbers. NA and out-of-range entries are skipped rather than
  // rejected.
  if (control_cells != R_NilValue) {
    if (TYPEOF(control_cells) != INTSXP && TYPEOF(control_cells) != REALSXP) goto fail;
    for (R_xlen_t i = 0; i < XLENGTH(control_cells); ++i) {
      const int c = as_index(control_cells, i);
      if (c != NA_INTEGER && c >= 1 && c <= n_cells) is_control[c - 1] = 1;
    }
  }
  // A chunk of 0, or one above N, turns each cohort into a single run.
  if (chunk == 0 || chunk > core.N) chunk = core.N;

  out = imp_named_list(2, names);
  if (out == R_NilValue) goto fail;
  PROTECT(out);
  ++held;
  moments = alloc_vector_or_null(VECSXP, n_cells);
  if (moments == R_NilValue) goto fail;
  SET_VECTOR_ELT(out, 0, moments);
  ctrl = alloc_vector_or_null(VECSXP, n_cells);
  if (ctrl == R_NilValue) goto fail;
  SET_VECTOR_ELT(out, 1, ctrl);
  cell_mark = vmaxget();

  for (R_xlen_t c = 0; c < n_cells; ++c) {
    SEXP spec = VECTOR_ELT(specs, c), fit_rec = VECTOR_ELT(fits, c);
    int j = 0;
    double L = 0.0;
    ImpLinear fit;
    WlsAccumulator acc;
    int keep[kMaxImpSlopes];
    SEXP keep_arg = list_element(fit_rec, "keep");
    if (TYPEOF(spec) != VECSXP ||
        !index_element(spec, "cohort_index", false, 0, &j) || j < 1 ||
        j > core.h || !read_real_scalar(list_element(spec, "L"), &L) ||
        !std::isfinite(L) ||
        !read_imp_linear(fit_rec, "kept_cols_F", "beta", "alpha", f_cols,
                         kMaxImpSlopes, &fit))
      goto fail;
    // keep: positions among the recipe's slope columns, one per kept column.
    if (fit.n > 0 || keep_arg != R_NilValue) {
      // A fit with slopes needs keep, with one entry per slope. A keep given for a fit without
      // slopes must be empty.
      if ((TYPEOF(keep_arg) != INTSXP && TYPEOF(keep_arg) != REALSXP) ||
          XLENGTH(keep_arg) != fit.n)
        goto fail;
      for (int i = 0; i < fit.n; ++i) {
        const int k = as_index(keep_arg, i);
        if (k == NA_INTEGER || k < 1 || k > recipe.p) goto fail;
        keep[i] = k - 1;
      }
    }
    // Only control cells start an accumulator, and every later wls call is guarded by the same
    // flag.
    if (is_control[c] && !wls_start(&acc, recipe.p, recipe.intercept, L, chunk))
      goto fail;
    const double a = core.a[j - 1];
    double sum_v = 0.0, sum_vm = 0.0;
    double sum_vx[kMaxImpSlopes], sum_vmx[kMaxImpSlopes];
    for (int k = 0; k < recipe.p; ++k) sum_vx[k] = sum_vmx[k] = 0.0;
    for (int64_t first = core.cohort_start[j - 1]; first <= core.cohort_end[j - 1];
           first += chunk) {
      R_CheckUserInterrupt();
      const int64_t last = std::min<int64_t>(first + chunk - 1, core.cohort_end[j - 1]);
      double run_v = 0.0, run_vm = 0.0;
      double run_vx[kMaxImpSlopes], run_vmx[kMaxImpSlopes];
      for (int k = 0; k < recipe.p; ++k) run_vx[k] = run_vmx[k] = 0.0;
      for (int64_t i = first; i <= last; ++i) {
        const int u = core.cohort_order[i - 1] - 1;
        const double v = core.w[u] * a;
        const double m = imp_predict(fit, F, f_rows, u, L);
        run_v += v;
        run_vm += v * m;
        for (int k = 0; k < recipe.p; ++k) {
          const double x = F[(size_t)recipe.slope_col[k] * f_rows + u];
          run_vx[k] += v * x;
          run_vmx[k] += v * m * x;
        }
        // Rows enter the accumulator one unit at a time, with response m and weight v. wls_flush
        // closes each run, so the adds and flushes follow the runs.
        if (is_control[c] && !wls_add(&acc, F, f_rows, recipe, u, m, v)) goto fail;
      }
      sum_v += run_v;
      sum_vm += run_vm;
      for (int k = 0; k < recipe.p; ++k) {
        sum_vx[k] += run_vx[k];
        sum_vmx[k] += run_vmx[k];
      }
      if (is_control[c] && !wls_flush(&acc)) goto fail;
    }
    // The means divide by N, the number of F rows, not by the size of the cohort.
    SEXP record = moments_record(recipe, (double)core.N, sum_v, sum_vm, sum_vx,
                                 sum_vmx, keep, fit.n, L);
    if (record == R_NilValue) goto fail;
    SET_VECTOR_ELT(moments, c, record);
    if (is_control[c]) {
      SEXP support = wls_cell_support(acc, recipe);
      if (support == R_NilValue) goto fail;
      SET_VECTOR_ELT(ctrl, c, support);
    }
    // Frees this cell's scratch, since its records are now held by the protected lists.
    vmaxset(cell_mark);
  }
  result = out;
fail:
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
