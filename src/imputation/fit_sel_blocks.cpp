// C_vask_ia_fit_sel_blocks: every selection block of the augmented
// estimator fitted in one call on the augmented state and its own postings,
// with the selection estimator's block and cell fits.
#include <climits>
#include <cmath>
#include <cstring>

#include "imputation/imputation.h"
#include "propensity/propensity.h"

namespace {

// (single_date, means flag, tol, max_iter): a double vector of exactly 4;
// the whole-number entries must be exact (NaN, infinities, fractions and
// values outside the integer range are refused, never truncated).
bool read_blocks_control(SEXP control, SelFitControl *c, bool *means) {
  if (TYPEOF(control) != REALSXP || XLENGTH(control) != 4) return false;
  const double *v = doubles_or_null(control);
  if (v == nullptr) return false;
  const int single_date = as_index(control, 0), flag = as_index(control, 1);
  const int max_iter = as_index(control, 3);
  if (single_date == NA_INTEGER || flag == NA_INTEGER || max_iter == NA_INTEGER)
    return false;
  c->mode = 1;
  c->single_date = single_date != 0;
  c->tol = v[2];
  c->max_iter = max_iter;
  *means = flag != 0;
  return std::isfinite(c->tol) && c->tol > 0.0 && c->max_iter >= 1;
}

// The block description shared by every block: at most kMaxLogitColumns
// slope columns, each a column of the state's Z, and at least one unless
// the cells carry intercepts.
bool check_description(SEXP description, const SelPanel &panel) {
  if (TYPEOF(description) != VECSXP) return false;
  SEXP slope_cols = list_element(description, "slope_cols");
  if (TYPEOF(slope_cols) != INTSXP || XLENGTH(slope_cols) > kMaxLogitColumns)
    return false;
  const int p = (int)XLENGTH(slope_cols);
  if (p == 0) return logical_true(list_element(description, "has_intercept"));
  const int *cols = ints_or_null(slope_cols);
  if (cols == nullptr) return false;
  for (int m = 0; m < p; ++m) {
    if (cols[m] == NA_INTEGER || cols[m] < 1 || cols[m] > panel.z_cols) return false;
  }
  return true;
}

// The `cell_ids` of each block, each a position in `cells`.
bool read_block_cells(SEXP blocks, R_xlen_t n_cells, int **ids, int *counts) {
  const R_xlen_t nb = XLENGTH(blocks);
  for (R_xlen_t b = 0; b < nb; ++b) {
    SEXP record = VECTOR_ELT(blocks, b);
    SEXP cell_ids = list_element(record, "cell_ids");
    if (TYPEOF(record) != VECSXP || cell_ids == R_NilValue) return false;
    ids[b] = read_id_values(cell_ids, &counts[b]);
    if (ids[b] == nullptr || counts[b] < 1) return false;
    for (int k = 0; k < counts[b]; ++k) {
      if (ids[b][k] < 1 || ids[b][k] > n_cells) return false;
    }
  }
  return true;
}

}  // namespace

SEXP C_vask_ia_fit_sel_blocks(SEXP state, SEXP data, SEXP cells, SEXP blocks,
                              SEXP description, SEXP control) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  SelFitControl fit;
  bool means = false;
  SelPanel panel;
  SelRecipe none;
  std::memset(&none, 0, sizeof(none));
  int **ids = nullptr;
  int *counts = nullptr;
  R_xlen_t nb = 0;
  int held = 0;
  bool built = false;
  if (!read_blocks_control(control, &fit, &means) ||
      !read_aug_state(state, data, fit.single_date, &panel) ||
      panel.z_cols > kMaxLogitColumns || !check_description(description, panel) ||
      TYPEOF(cells) != VECSXP || TYPEOF(blocks) != VECSXP) {
    goto done;
  }
  nb = XLENGTH(blocks);
  ids = (int **)scratch_or_null((size_t)nb + 1, sizeof(int *));
  counts = sel_ints((size_t)nb + 1);
  if (ids == nullptr || counts == nullptr ||
      !read_block_cells(blocks, XLENGTH(cells), ids, counts)) {
    goto done;
  }
  result = alloc_vector_or_null(VECSXP, nb);
  if (result == R_NilValue) goto done;
  PROTECT(result);
  ++held;
  for (R_xlen_t b = 0; b < nb; ++b) {
    // Each fit's scratch is released once its result is held by the list.
    const void *block_mark = vmaxget();
    SEXP one;
    if (counts[b] == 1) {
      SelFitControl cell = fit;
      cell.mode = means ? 2 : 3;
      one = sel_cell_fit(panel, none, cell, VECTOR_ELT(cells, ids[b][0] - 1),
                         description);
    } else {
      one = sel_block_fit(panel, none, fit, cells, ids[b], counts[b], description);
    }
    vmaxset(block_mark);
    if (one == R_NilValue) goto done;
    SET_VECTOR_ELT(result, b, one);
  }
  built = true;

done:
  UNPROTECT(held);
  vmaxset(mark);
  return built ? result : R_NilValue;
}
