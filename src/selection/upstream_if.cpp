// The influence of the upstream selection coordinates over a chunk of state
// rows (cohort observation rates and selection block coefficients), and
// C_vask_sel_upstream_chunk, which returns it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "propensity/propensity.h"
#include "selection/selection.h"

// Returns the 1-based chunk row ids, with their count written to *n. It returns nullptr instead
// when rows is not an integer or double vector, carries a class, is empty, is longer than INT_MAX,
// fails read_id_values, or holds any id outside 1..g. Callers can therefore index panel arrays
// with id - 1 without further checks.
int *read_chunk_rows(SEXP rows, int g, int *n) {
  if ((TYPEOF(rows) != INTSXP && TYPEOF(rows) != REALSXP) ||
      Rf_getAttrib(rows, R_ClassSymbol) != R_NilValue || XLENGTH(rows) < 1 ||
      XLENGTH(rows) > INT_MAX) {
    return nullptr;
  }
  int *out = read_id_values(rows, n);
  if (out == nullptr) return nullptr;
  for (int i = 0; i < *n; ++i) {
    if (out[i] < 1 || out[i] > g) return nullptr;
  }
  return out;
}

namespace {

// Rows (chunk positions) of the chunk whose U is TRUE.
struct URows {
  // Number of filled entries in at. It grows while the chunk is scanned and never exceeds the
  // chunk's row count.
  int n;
  int *at;  // chunk positions
};

// Block coefficient IF for the U rows (nU x nb, allocated here), zero for
// rows outside the block's cohorts.
bool block_coefficient_if(const SelSpec &spec, const SelPanel &panel,
                          const SelRecipe &recipe, int b, const int *rows,
                          const URows &urows, double **IF_out, int *nb_out) {
  // Block ids are 1-based, so block b is element b - 1 of spec.blocks.
  SEXP block = VECTOR_ELT(spec.blocks, b - 1);
  SEXP branch = list_element(block, "branch");
  SEXP cell_ids = list_element(block, "cell_ids");
  if (TYPEOF(branch) != STRSXP || XLENGTH(branch) != 1 || TYPEOF(cell_ids) != INTSXP)
    return false;
  // The separate branch has one optional intercept plus p slopes. The common branch has one
  // intercept per cell plus p slopes. For example, with Bm = 3, p = 2 and an intercept, the common
  // branch gives nb = 5 and the separate branch gives nb = 3.
  const bool separate = string_is(branch, "cp04_separate_pair");
  const bool intercept = logical_true(list_element(block, "has_intercept"));
  const int *cells = ints_or_null(cell_ids);
  const int Bm = (int)XLENGTH(cell_ids);
  // A B_m that the record supplies must agree with the length of cell_ids. Otherwise the block is
  // rejected before anything is allocated.
  int declared = 0;
  if (cells == nullptr || Bm < 1 ||
      (index_element(block, "B_m", false, 0, &declared) && declared != Bm)) {
    return false;
  }
  const int p = spec.n_slope;
  const int nb = separate ? (intercept ? 1 : 0) + p : (intercept ? Bm : 0) + p;
  *nb_out = nb;
  const int nU = urows.n;
  const size_t n = (size_t)nU;
  // The extra element keeps the request at least one double even when nU or nb is zero.
  double *IF = sel_doubles(n * nb + 1);
  if (IF == nullptr) return false;
  *IF_out = IF;
  for (size_t k = 0; k < n * nb; ++k) IF[k] = 0.0;
  // For a zero_col block, or when the chunk has no U rows, the block contributes an all-zero IF.
  // *IF_out is already set at that point.
  if (string_is(branch, "zero_col") || nU == 0) return true;
  int reference = 0;
  // Only with a recipe does the block's design reference come from block_specs. Without one it
  // stays 0.
  if (recipe.present) {
    if (b > XLENGTH(spec.block_specs) ||
        !index_element(VECTOR_ELT(spec.block_specs, b - 1), "reference", true, 0,
                       &reference)) {
      return false;
    }
  }
  SelDesignView design;
  if (!selection_design(panel, recipe, &design)) return false;
  // Slope columns are range-checked against the design here, before they index design.M in the
  // slope loop.
  for (int j = 0; j < p; ++j) {
    const int col = spec.slope_cols[j];
    if (col == NA_INTEGER || col < 1 || col > design.cols) return false;
  }
  // E is an nU x Bm column-major matrix: E[n*c + i] holds cell c's weighted residual at U row i. x
  // holds the slope design in the same layout, and only its first p columns are read.
  double *E = sel_doubles(n * Bm), *x = sel_doubles(n * (p + 1));
  char *in_block = static_cast<char *>(scratch_or_null(n, 1));
  if (E == nullptr || x == nullptr || in_block == nullptr) return false;
  for (size_t k = 0; k < n * Bm; ++k) E[k] = 0.0;
  // in_block marks U rows that fall in any of the block's cohorts. Unmarked rows keep zero
  // residuals and get zero design rows below.
  std::memset(in_block, 0, n);
  // Residuals (y - p) w of every cell, for the U rows of its cohort.
  for (int c = 0; c < Bm; ++c) {
    const int cell = cells[c];
    if (cell == NA_INTEGER || cell < 1 || cell > spec.n_cells) return false;
    SEXP record = VECTOR_ELT(spec.cells, cell - 1);
    int cohort = 0, cell_ref = 0, s = 0, t = 0;
    if (!index_element(record, "cohort", false, 0, &cohort) ||
        !index_element(record, "reference", true, 0, &cell_ref)) {
      return false;
    }
    // Independent specs observe one calendar date s. Paired specs need both the s and t calendar
    // indices.
    if (spec.independent) {
      if (!index_element(list_element(record, "date_spec"), "calendar_index", false,
                         0, &s)) {
        return false;
      }
    } else {
      SEXP pair = list_element(record, "pair");
      if (!index_element(pair, "s_calendar_index", false, 0, &s) ||
          !index_element(pair, "t_calendar_index", false, 0, &t)) {
        return false;
      }
    }
    CellModel model;
    if (!prepare_cell(spec, panel, recipe, cell, &model)) return false;
    // Lookup hints start at -1 for each cell and carry forward across its rows.
    R_xlen_t hp = -1, hs = -1, ht = -1, hu = -1, hw = -1;
    for (int i = 0; i < nU; ++i) {
      const int r = rows[urows.at[i]];
      // Only rows of this cell's cohort receive a residual. Other entries of column c stay zero.
      if (panel.cohort_index[r - 1] != cohort) continue;
      CellEval ev;
      if (!evaluate_cell(model, spec, panel, recipe, r, &hp, &ev)) return false;
      double y = 0.0;
      if (spec.independent) {
        y = date_member(panel, r, s, &hs, &hu);
      } else {
        int present = 0;
        double diff = 0.0;
        if (!pair_member(panel, r, s, t, false, &present, &diff, &hs, &ht))
          return false;
        // The outcome is the 0/1 presence of the pair. The difference that pair_member returns is
        // not used here.
        y = present;
      }
      double w = 0.0;
      // With a recipe, the weight is looked up under the cell's own reference. Otherwise it is the
      // panel weight of row r.
      if (recipe.present) {
        if (!weight_lookup(recipe, cell_ref, r, &hw, &w)) return false;
      } else {
        w = panel.w[r - 1];
      }
      E[n * c + i] = (y - ev.p) * w;
      in_block[i] = 1;
    }
  }
  // Slope design of the block's rows.
  R_xlen_t hd = -1;
  for (int i = 0; i < nU; ++i) {
    if (!in_block[i] || p == 0) continue;
    const R_xlen_t at =
        selection_design_row(panel, recipe, reference, rows[urows.at[i]], &hd);
    if (at < 0 || at >= design.rows) return false;
    for (int j = 0; j < p; ++j)
      x[n * j + i] = design.M[(size_t)at + (size_t)design.rows * (spec.slope_cols[j] - 1)];
  }
  // x comes from sel_doubles without being cleared. Rows outside the block must therefore be
  // zeroed, because both branches below read every row of x.
  for (int i = 0; i < nU; ++i) {
    if (in_block[i]) continue;
    for (int j = 0; j < p; ++j) x[n * j + i] = 0.0;
  }
  // Separate branch: coordinate m's score column is the residual held in E's first column, either
  // alone or multiplied by one slope. It is stored at position ord[m] - 1, solved against H_chol,
  // and then read back in coordinate order.
  if (separate) {
    SEXP order = list_element(block, "coordinate_order");
    SEXP H = list_element(block, "H_chol");
    int hr = 0, hc = 0;
    if (TYPEOF(order) != INTSXP || XLENGTH(order) != nb ||
        !read_double_matrix_dims(H, &hr, &hc) || hr != nb || hc != nb) {
      return false;
    }
    const int *ord = ints_or_null(order);
    double *S = sel_doubles(n * nb + 1);
    if (ord == nullptr || S == nullptr || doubles_or_null(H) == nullptr) return false;
    for (size_t k = 0; k < n * nb; ++k) S[k] = 0.0;
    for (int m = 0; m < nb; ++m) {
      if (ord[m] == NA_INTEGER || ord[m] < 1 || ord[m] > nb) return false;
      // With an intercept, coordinate 0 is the intercept and coordinate m maps to slope m - 1. For
      // example, with p = 2: m = 0 is the intercept, m = 1 is slope 0 and m = 2 is slope 1.
      const int slope = intercept ? m - 1 : m;
      for (int i = 0; i < nU; ++i)
        S[n * (ord[m] - 1) + i] = slope < 0 ? E[i] : E[i] * x[n * slope + i];
    }
    double *V = sel_doubles(n * nb + 1);
    // The solve uses no pivot and a scale of 1.0, unlike the common branch, which uses R with its
    // pivot and the scale panel.N.
    if (V == nullptr ||
        !scaled_information_solve(doubles_or_null(H), nullptr, S, V, nU, nb, 1.0)) {
      return false;
    }
    // This undoes the permutation: IF column m reads V column ord[m] - 1.
    for (int m = 0; m < nb; ++m) {
      for (int i = 0; i < nU; ++i) IF[n * m + i] = V[n * (ord[m] - 1) + i];
    }
    return true;
  }
  // Common slopes: W = sum over cells of E (x - z_bar), slope IF = N (R'R)^-1 W.
  const double *z_bar = nullptr, *m_b = nullptr;
  if (intercept) {
    SEXP zb = list_element(block, "z_bar"), mb = list_element(block, "m_b");
    int zr = 0, zc = 0;
    if (!read_double_matrix_dims(zb, &zr, &zc) || zr != Bm || zc != p ||
        TYPEOF(mb) != REALSXP || XLENGTH(mb) != Bm) {
      return false;
    }
    z_bar = doubles_or_null(zb);
    m_b = doubles_or_null(mb);
    // z_bar may be missing only when there are no slopes. m_b is required whenever there is an
    // intercept.
    if (m_b == nullptr || (z_bar == nullptr && p > 0)) return false;
  }
  double *V = sel_doubles(n * (p + 1));
  if (V == nullptr) return false;
  if (p > 0) {
    SEXP fit = list_element(block, "slope_fit");
    SEXP R = list_element(fit, "R"), pivot = list_element(fit, "pivot");
    int rr = 0, rc = 0;
    if (!read_double_matrix_dims(R, &rr, &rc) || rr != p || rc != p ||
        TYPEOF(pivot) != INTSXP || XLENGTH(pivot) != p) {
      return false;
    }
    double *W = sel_doubles(n * p);
    if (W == nullptr || doubles_or_null(R) == nullptr || ints_or_null(pivot) == nullptr)
      return false;
    // Centring against z_bar happens only with an intercept. For example, with Bm = 2, residuals
    // (0.5, 0) at row i, x = 3 and z_bar = (1, 2), W = 0.5 * (3 - 1) + 0 = 1.
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < nU; ++i) {
        double total = 0.0;
        for (int c = 0; c < Bm; ++c) {
          const double centre = intercept ? z_bar[(size_t)Bm * j + c] : 0.0;
          total += E[n * c + i] * (x[n * j + i] - centre);
        }
        W[n * j + i] = total;
      }
    }
    if (!scaled_information_solve(doubles_or_null(R), ints_or_null(pivot), W, V, nU,
                                  p, panel.N)) {
      return false;
    }
  }
  // Each cell's intercept IF is E / m_b[c] minus the slope IFs weighted by that cell's z_bar row.
  // A non-finite value, such as from m_b[c] == 0, rejects the block.
  const int n_icpt = intercept ? Bm : 0;
  for (int c = 0; c < n_icpt; ++c) {
    for (int i = 0; i < nU; ++i) {
      double value = E[n * c + i] / m_b[c];
      for (int j = 0; j < p; ++j) value -= V[n * j + i] * z_bar[(size_t)Bm * j + c];
      if (!std::isfinite(value)) return false;
      IF[n * c + i] = value;
    }
  }
  // The slope columns follow the n_icpt intercept columns in IF.
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < nU; ++i) IF[n * (n_icpt + j) + i] = V[n * j + i];
  }
  return true;
}

// For each requested coordinate v in 1..n_a, writes the observation-rate IF of cohort cohorts_a[v]
// into out column k. The value is (posted - a) * w / mU on that cohort's U rows. All other entries
// are left as the caller zeroed them.
bool rate_coordinate_if(const SelPanel &panel, const SelRecipe &recipe,
                        SEXP up_map, int n_a, const int *rows, int n_rows,
                        const int *coords, int n_coords, double *out) {
  SEXP cohorts_a = list_element(up_map, "cohorts_a");
  SEXP rates_ref = list_element(up_map, "rates_ref");
  const size_t n = (size_t)n_rows;
  for (int k = 0; k < n_coords; ++k) {
    const int v = coords[k];
    // Coordinates above n_a are not rates. They are filled by the block pass, if at all.
    if (v < 1 || v > n_a) continue;
    const int j = (TYPEOF(cohorts_a) == INTSXP) ? as_index(cohorts_a, v - 1) : NA_INTEGER;
    if (j == NA_INTEGER || j < 1 || j > panel.h) return false;
    int e = 0;
    // rates_ref is optional. Without it the recipe statistics and weights are looked up under
    // reference 0.
    if (TYPEOF(rates_ref) == INTSXP) {
      e = as_index(rates_ref, v - 1);
      if (e == NA_INTEGER) return false;
    }
    double a = 0.0, mU = 0.0;
    if (recipe.present) {
      if (!stat_lookup(recipe, e, j, false, &a) || !stat_lookup(recipe, e, j, true, &mU))
        return false;
    } else {
      a = panel.a[j - 1];
      mU = panel.mass_U[j - 1];
    }
    R_xlen_t hint = -1;
    for (int i = 0; i < n_rows; ++i) {
      const int r = rows[i];
      if (panel.cohort_index[r - 1] != j || panel.U[r - 1] != TRUE) continue;
      double w = panel.w[r - 1];
      if (recipe.present && !weight_lookup(recipe, e, r, &hint, &w)) return false;
      // For example, with a = 0.4, w = 2 and mU = 4, a posted row gets (1 - 0.4) * 2 / 4 = 0.3 and
      // an unposted row gets -0.2.
      const double posted = panel.a_index[r - 1] >= 1 ? 1.0 : 0.0;
      out[n * k + i] = (posted - a) * w / mU;
    }
  }
  return true;
}

}  // namespace

// Fills out, an n_rows x n_coords column-major matrix, with the rate IFs and then the block
// coefficient IFs. It counts the blocks processed and the distinct cells they cover. It returns
// false on any malformed input, leaving out partly written.
bool upstream_coordinate_if(const SelSpec &spec, SEXP up_map,
                            const SelPanel &panel, const SelRecipe &recipe,
                            const int *rows, int n_rows, const int *coords,
                            int n_coords, SEXP active, double *out,
                            int *n_cells, int *n_blocks) {
  const size_t n = (size_t)n_rows;
  // Every entry starts at zero, so coordinates that nothing requests, and rows outside U, read as
  // zero.
  for (size_t k = 0; k < n * n_coords; ++k) out[k] = 0.0;
  *n_cells = 0;
  *n_blocks = 0;
  int n_a = 0, D = 0;
  if (TYPEOF(up_map) != VECSXP || !index_element(up_map, "n_a", false, 0, &n_a) ||
      !index_element(up_map, "D", false, 0, &D) || n_a < 0 || D < 0) {
    return false;
  }
  if (!rate_coordinate_if(panel, recipe, up_map, n_a, rows, n_rows, coords,
                          n_coords, out)) {
    return false;
  }
  // at holds chunk positions, not row ids, so block IF row i is written back to out row
  // urows.at[i].
  URows urows = {0, sel_ints(n)};
  // seen is indexed by 1-based cell id, which needs n_cells + 1 bytes.
  char *seen = static_cast<char *>(scratch_or_null((size_t)spec.n_cells + 1, 1));
  if (urows.at == nullptr || seen == nullptr) return false;
  std::memset(seen, 0, (size_t)spec.n_cells + 1);
  for (int i = 0; i < n_rows; ++i) {
    if (panel.U[rows[i] - 1] == TRUE) urows.at[urows.n++] = i;
  }
  // With active, the blocks and their keep/destination pairs are given explicitly. Without it,
  // every block is visited and the pairs are derived from theta_coords.
  const bool has_active = active != R_NilValue;
  SEXP theta = list_element(up_map, "theta_coords");
  SEXP active_blocks = list_element(active, "active_blocks");
  SEXP keep_list = list_element(active, "keep");
  SEXP dest_list = list_element(active, "destination");
  int n_process = 0;
  if (has_active) {
    if (TYPEOF(active) != VECSXP || TYPEOF(active_blocks) != INTSXP ||
        TYPEOF(keep_list) != VECSXP || TYPEOF(dest_list) != VECSXP) {
      return false;
    }
    n_process = (int)XLENGTH(active_blocks);
  } else {
    if (TYPEOF(theta) != VECSXP) return false;
    n_process = (int)spec.n_blocks;
  }
  for (int step = 0; step < n_process; ++step) {
    int b = step + 1, n_keep = 0;
    int *keep = nullptr, *dest = nullptr;
    if (has_active) {
      b = as_index(active_blocks, step);
      if (b == NA_INTEGER || b < 1 || b > spec.n_blocks) return false;
      // keep and destination are indexed by block id b, not by the step.
      if (b > XLENGTH(keep_list) || b > XLENGTH(dest_list)) return false;
      SEXP kb = VECTOR_ELT(keep_list, b - 1), db = VECTOR_ELT(dest_list, b - 1);
      // A NULL keep entry still counts the block and marks its cells, but no IF is computed for
      // it.
      if (kb != R_NilValue) {
        if (TYPEOF(kb) != INTSXP || TYPEOF(db) != INTSXP ||
            XLENGTH(kb) != XLENGTH(db) || XLENGTH(kb) > INT_MAX) {
          return false;
        }
        n_keep = (int)XLENGTH(kb);
        keep = sel_ints((size_t)n_keep + 1);
        dest = sel_ints((size_t)n_keep + 1);
        if (keep == nullptr || dest == nullptr || ints_or_null(kb) == nullptr ||
            ints_or_null(db) == nullptr) {
          return false;
        }
        for (int m = 0; m < n_keep; ++m) {
          keep[m] = ints_or_null(kb)[m];
          dest[m] = ints_or_null(db)[m];
        }
      }
    } else {
      if (b > XLENGTH(theta)) return false;
      SEXP ids = VECTOR_ELT(theta, b - 1);
      if (TYPEOF(ids) != INTSXP || XLENGTH(ids) > INT_MAX) return false;
      const int *id = ints_or_null(ids);
      keep = sel_ints((size_t)XLENGTH(ids) + 1);
      dest = sel_ints((size_t)XLENGTH(ids) + 1);
      if (id == nullptr || keep == nullptr || dest == nullptr) return false;
      // For example, with theta ids (5, 7) and coords (7, 5, 7): id 5 gives keep 1 and dest 2, and
      // id 7 gives keep 2 and dest 3, because the last match wins.
      for (int m = 0; m < (int)XLENGTH(ids); ++m) {
        if (id[m] == NA_INTEGER || id[m] < 1 || id[m] > D) continue;
        int column = -1;  // a later request of the same id wins
        for (int k = 0; k < n_coords; ++k) {
          if (coords[k] == id[m]) column = k;
        }
        if (column < 0) continue;
        keep[n_keep] = m + 1;
        dest[n_keep] = column + 1;
        ++n_keep;
      }
      // In theta mode, a block with no requested coordinate is neither counted nor has its cells
      // marked.
      if (n_keep == 0) continue;
    }
    ++*n_blocks;
    SEXP cell_ids = list_element(VECTOR_ELT(spec.blocks, b - 1), "cell_ids");
    if (TYPEOF(cell_ids) == INTSXP) {
      const int *cells = ints_or_null(cell_ids);
      for (R_xlen_t c = 0; cells != nullptr && c < XLENGTH(cell_ids); ++c) {
        if (cells[c] != NA_INTEGER && cells[c] >= 1 && cells[c] <= spec.n_cells)
          seen[cells[c]] = 1;
      }
    }
    if (n_keep == 0) continue;
    int nb = 0;
    double *IF = nullptr;
    if (!block_coefficient_if(spec, panel, recipe, b, rows, urows, &IF, &nb))
      return false;
    for (int m = 0; m < n_keep; ++m) {
      if (keep[m] == NA_INTEGER || keep[m] < 1 || keep[m] > nb ||
          dest[m] == NA_INTEGER || dest[m] < 1 || dest[m] > n_coords) {
        return false;
      }
      // A block's IF has urows.n rows per column, so column keep[m] starts at urows.n * (keep[m] -
      // 1).
      const double *column = IF + (size_t)urows.n * (keep[m] - 1);
      for (int i = 0; i < urows.n; ++i) out[n * (dest[m] - 1) + urows.at[i]] = column[i];
    }
  }
  // The count of distinct marked cells is replaced, in active mode, by the length of active_cells
  // when that element is a list.
  for (R_xlen_t c = 1; c <= spec.n_cells; ++c) *n_cells += seen[c];
  SEXP active_cells = list_element(active, "active_cells");
  if (has_active && TYPEOF(active_cells) == VECSXP)
    *n_cells = (int)XLENGTH(active_cells);
  return true;
}

// Wraps the matrix and the two counts into an unnamed three-element list. matrix stays protected
// while out is allocated.
SEXP chunk_result(SEXP matrix, int n_cells, int n_blocks) {
  PROTECT(matrix);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, matrix);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(n_cells));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(n_blocks));
  UNPROTECT(2);
  return out;
}

// Every exit passes through done, where vmaxset releases the scratch allocated since the mark. Any
// failure returns R NULL rather than raising an error.
SEXP C_vask_sel_upstream_chunk(SEXP spec, SEXP up_map, SEXP panel, SEXP recipe,
                               SEXP rows, SEXP coords, SEXP active) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  SelSpec s;
  SelPanel p;
  SelRecipe r;
  int n_rows = 0, n_coords = 0, n_cells = 0, n_blocks = 0;
  int *chunk = nullptr, *ids = nullptr;
  if (!read_sel_spec(spec, &s) || !read_sel_panel(panel, s.independent, &p) ||
      !read_sel_recipe(recipe, &r)) {
    goto done;
  }
  chunk = read_chunk_rows(rows, p.g, &n_rows);
  if (chunk == nullptr || (TYPEOF(coords) != INTSXP && TYPEOF(coords) != REALSXP) ||
      XLENGTH(coords) > INT_MAX) {
    goto done;
  }
  ids = read_id_values(coords, &n_coords);
  if (ids == nullptr) goto done;
  {
    SEXP matrix = alloc_double_matrix_or_null(n_rows, n_coords);
    if (matrix == R_NilValue) goto done;
    // The matrix stays protected through the IF computation and chunk_result. UNPROTECT(1) below
    // balances this call on both outcomes.
    PROTECT(matrix);
    if (upstream_coordinate_if(s, up_map, p, r, chunk, n_rows, ids, n_coords,
                               active, REAL(matrix), &n_cells, &n_blocks)) {
      result = chunk_result(matrix, n_cells, n_blocks);
    }
    UNPROTECT(1);
  }
done:
  vmaxset(mark);
  return result;
}
