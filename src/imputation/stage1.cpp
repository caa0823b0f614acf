// Stage 1 of the imputation estimator: per active cohort the largest
// magnitude of each slope column, and per cell the chunked square-root
// summary of the weighted regression of the outcome change on the design.
#include <cmath>

#include "imputation/imputation.h"

namespace {

// Largest |F[unit, slope k]| over the units of cohort j (0-based).
SEXP cohort_colmax(const ImpCore &core, const double *F, const ImpRecipe &recipe,
                   int j) {
  // F is column-major with N rows, so slope k's column starts at `slope_col[k] * N`. Starting from
  // 0 with fmax means an empty cohort gives 0 and NaN entries are passed over.
  SEXP out = alloc_vector_or_null(REALSXP, recipe.p);
  if (out == R_NilValue) return out;
  double *v = REAL(out);
  for (int k = 0; k < recipe.p; ++k) {
    const double *col = F + (size_t)recipe.slope_col[k] * core.N;
    double best = 0.0;
    for (int i = core.cohort_start[j]; i <= core.cohort_end[j]; ++i)
      best = std::fmax(best, std::fabs(col[core.cohort_order[i - 1] - 1]));
    v[k] = best;
  }
  return out;
}

}  // namespace

// A NULL `active` does nothing and returns true. Each active 1-based cohort needs finite, positive
// `mass_F` and `a`. Its maxima fill slot j - 1 of `colmax_list`, a list of length h, and inactive
// slots stay NULL.
bool imp_active_colmax(const ImpCore &core, const double *F,
                       const ImpRecipe &recipe, SEXP active, SEXP colmax_list) {
  for (R_xlen_t i = 0; active != R_NilValue && i < XLENGTH(active); ++i) {
    const int j = as_index(active, i);
    if (j == NA_INTEGER || j < 1 || j > core.h) return false;
    const double mass = core.mass_F[j - 1], a = core.a[j - 1];
    if (!std::isfinite(mass) || !(mass > 0.0) || !std::isfinite(a) || !(a > 0.0))
      return false;
    SEXP v = cohort_colmax(core, F, recipe, j - 1);
    if (v == R_NilValue) return false;
    SET_VECTOR_ELT(colmax_list, j - 1, v);
  }
  return true;
}

namespace {

// Streams the rows of one cell into `acc`; false for a data problem.
bool stream_cell(const ImpCore &core, const ImpData &data, const double *F,
                 const ImpRecipe &recipe, int j, int s, int t, int chunk,
                 WlsAccumulator *acc) {
  // Visits cohort j's units in cohort order. Only units posted at both dates are added, each
  // weighted by `w`.
  const SelPanel &post = data.postings;
  bool both = false;
  if (!pair_posting_ranges(post, s, t, &both)) return false;
  if (!both) return true;  // no common unit: the cell stays empty
  R_xlen_t hint_s = -1, hint_t = -1;
  int in_chunk = 0;
  for (int i = core.cohort_start[j]; i <= core.cohort_end[j]; ++i) {
    // The interrupt check runs once every 4096 units, at offsets 4095, 8191 and so on.
    if ((i - core.cohort_start[j]) % 4096 == 4095) R_CheckUserInterrupt();
    const int unit = core.cohort_order[i - 1] - 1;
    double dy = 0.0;
    const int found = pair_change(post, s, t, core.a_index[unit], &hint_s, &hint_t, &dy);
    if (found < 0) return false;
    if (found == 1 && !wls_add(acc, F, core.N, recipe, unit, dy, core.w[unit]))
      return false;
    // The counter counts units visited, not rows added. With chunk = 3, a flush follows every
    // third unit of the cohort whether or not it was posted. The final flush takes the remainder.
    if (chunk > 0 && ++in_chunk == chunk) {
      in_chunk = 0;
      if (!wls_flush(acc)) return false;
    }
  }
  return wls_flush(acc);
}

}  // namespace

// Returns a list of per-cohort slope maxima and per-cell regression summaries, or R_NilValue if
// any input or cell is unusable.
SEXP C_vask_ia_imp_stage1(SEXP core_arg, SEXP data_arg, SEXP F_arg,
                          SEXP cells, SEXP recipe_arg, SEXP colmap,
                          SEXP chunk_rows) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  ImpCore core;
  ImpData data;
  ImpRecipe recipe;
  int f_rows = 0, f_cols = 0, chunk = 0, largest = 0;
  const double *F = nullptr;
  SEXP active, specs, colmax_list, supports, out;
  R_xlen_t n_specs = 0;
  const void *cell_mark = nullptr;
  static const char *const names[] = {"cohort_colmax_F", "cell_supports"};
  if (TYPEOF(cells) != VECSXP || TYPEOF(recipe_arg) != VECSXP) goto fail;
  if (!read_imp_core(core_arg, kCoreRanges | kCoreWeights | kCoreRates |
                                   kCoreMass | kCoreUnits,
                     &core) ||
      !read_imp_data(data_arg, &data) ||
      !read_double_matrix_dims(F_arg, &f_rows, &f_cols) || f_rows != core.N ||
      !read_imp_recipe(recipe_arg, colmap, f_cols, &recipe) ||
      !read_chunk_rows_arg(chunk_rows, &chunk))
    goto fail;
  F = doubles_or_null(F_arg);
  active = list_element(cells, "active_cohorts");
  specs = list_element(cells, "cell_specs");
  if (F == nullptr || TYPEOF(specs) != VECSXP ||
      (active != R_NilValue && TYPEOF(active) != INTSXP &&
       TYPEOF(active) != REALSXP))
    goto fail;
  n_specs = XLENGTH(specs);
  // Example: with cohort sizes 4 and 10, a chunk of 0 or 25 becomes 10, while 3 stays 3. If every
  // cohort is empty, the chunk becomes 1.
  for (int j = 0; j < core.h; ++j) {
    // An empty range may carry any bounds: its size is taken in 64 bits.
    const int64_t size =
        (int64_t)core.cohort_end[j] - core.cohort_start[j] + 1;
    if (size > largest) largest = (int)size;
  }
  if (chunk == 0 || chunk > largest) chunk = largest > 0 ? largest : 1;

  out = imp_named_list(2, names);
  if (out == R_NilValue) goto fail;
  PROTECT(out);
  ++held;
  colmax_list = alloc_vector_or_null(VECSXP, core.h);
  if (colmax_list == R_NilValue) goto fail;
  SET_VECTOR_ELT(out, 0, colmax_list);
  supports = alloc_vector_or_null(VECSXP, n_specs);
  if (supports == R_NilValue) goto fail;
  SET_VECTOR_ELT(out, 1, supports);
  // The mark is taken after the outputs are allocated. Resetting to it after each cell then frees
  // only that cell's transient R_alloc scratch.
  cell_mark = vmaxget();

  if (!imp_active_colmax(core, F, recipe, active, colmax_list)) goto fail;

  for (R_xlen_t c = 0; c < n_specs; ++c) {
    SEXP spec = VECTOR_ELT(specs, c);
    int j = 0, s = 0, t = 0;
    double L = 0.0;
    WlsAccumulator acc;
    if (TYPEOF(spec) != VECSXP || !index_element(spec, "cohort_index", false, 0, &j) ||
        j < 1 || j > core.h || !read_real_scalar(list_element(spec, "L"), &L) ||
        !resolve_pair_dates(list_element(spec, "pair"), data, &s, &t) ||
        !wls_start(&acc, recipe.p, recipe.intercept, L, chunk) ||
        !stream_cell(core, data, F, recipe, j - 1, s, t, chunk, &acc))
      goto fail;
    // A cell fails if it added no row, if its weight mass is not finite and positive, or if the
    // mass divided by N is not positive, for example when the quotient underflows.
    if (acc.rows < 1 || !std::isfinite(acc.weight_mass) ||
        !(acc.weight_mass > 0.0) || !(acc.weight_mass / core.N > 0.0))
      goto fail;
    SEXP record = wls_cell_support(acc, recipe);
    if (record == R_NilValue) goto fail;
    SET_VECTOR_ELT(supports, c, record);
    vmaxset(cell_mark);  // each cell's scratch ends with the cell
  }
  // `result` is set only after every cell has succeeded; each goto leaves it as R_NilValue.
  result = out;
fail:
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
