// Row lookups of the selection records: keyed searches, date and pair
// membership, the pair join, cell and pair probabilities.
#include <cmath>
#include <cstring>

#include "propensity/propensity.h"
#include "selection/selection.h"

// Binary search of v, which must be sorted ascending, with a shortcut for callers that step
// through keys in order. It first tries the slot after *hint, then *hint itself, and only then
// searches the whole array. It returns the matching position or -1; an empty array or a NaN key
// gives -1 at once. For example, with v = {1, 3, 5, 7}, *hint = 1 and key 5, v[2] matches, so
// *hint becomes 2 and 2 is returned without a search. A hit on *hint itself leaves the hint
// unchanged.
R_xlen_t hinted_search(const double *v, R_xlen_t n, double key,
                       R_xlen_t *hint) {
  if (n <= 0 || std::isnan(key)) return -1;
  const R_xlen_t k = *hint;
  if (k >= 0 && k < n) {
    if (k + 1 < n && v[k + 1] == key) {
      *hint = k + 1;
      return k + 1;
    }
    if (v[k] == key) return k;
  }
  R_xlen_t lo = 0, hi = n - 1;
  while (lo <= hi) {
    const R_xlen_t mid = lo + (hi - lo) / 2;
    if (v[mid] == key) {
      *hint = mid;
      return mid;
    }
    if (v[mid] < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;  // also for an unordered comparison
    }
  }
  return -1;
}

namespace {

// A recipe slot value as a double: an integer NA reads as NaN.
double slot_value(SEXP index, int slot) {
  if (TYPEOF(index) == INTSXP) {
    const int v = ints_or_null(index)[slot];
    return v == NA_INTEGER ? NAN : (double)v;
  }
  return doubles_or_null(index)[slot];
}

// Builds the sorted-table key for a recipe slot and a 1-based row as slot value * (N + 1) + row,
// so each slot owns its own block of keys. For example, with N = 9 (n_plus_one 10), slot value 3
// and row 4 give 34. A NaN slot value makes the key NaN, and a search then finds nothing.
// reference is 1-based and is not range-checked here; callers check it against recipe.R.
double recipe_key(const SelRecipe &recipe, SEXP index, int reference, int row) {
  return slot_value(index, reference - 1) * recipe.n_plus_one + (double)row;
}


// A date whose postings are searched: count positive, end not before start.
// The panel reader has checked such ranges lie within the postings.
bool date_range(const SelPanel &p, int d, R_xlen_t *first, R_xlen_t *last) {
  if (d < 1 || d > p.T) return false;
  const int count = p.date_count[d - 1];
  if (count == NA_INTEGER || count < 1) return false;
  const int start = p.date_start[d - 1], end = p.date_end[d - 1];
  if (start == NA_INTEGER || end == NA_INTEGER || end < start) return false;
  // On success the 1-based inclusive posting range becomes 0-based inclusive bounds, ready for
  // find_posting_in_range.
  if (start < 1 || (R_xlen_t)end > p.n_post) return false;
  *first = start - 1;
  *last = end - 1;
  return true;
}

}  // namespace

// Reads one cell of the R x stat_cols column-major stats matrix, either mass_U or a, at row
// reference and column cohort. For example, with R = 3, reference 2 and cohort 2, the index is 1 +
// 3 * 1 = 4. It returns false when the recipe has no stats, when an index is out of range, or when
// the cell is NaN, which marks a value that is not there.
bool stat_lookup(const SelRecipe &recipe, int reference, int cohort, bool mass,
                 double *value) {
  if (!recipe.has_stats) return false;
  if (reference < 1 || reference > recipe.R || cohort < 1 ||
      cohort > recipe.stat_cols) {
    return false;
  }
  const double *M = mass ? recipe.stat_mass : recipe.stat_a;
  const double v = M[(size_t)(reference - 1) + (size_t)recipe.R * (cohort - 1)];
  if (std::isnan(v)) return false;
  *value = v;
  return true;
}

// Finds the recipe weight for (reference, row): the key comes from the weight_index slot, and its
// position in the sorted weight_keys also indexes weights, which read_sel_recipe checked to have
// the same length.
bool weight_lookup(const SelRecipe &recipe, int reference, int row,
                   R_xlen_t *hint, double *weight) {
  if (reference < 1 || reference > recipe.R) return false;
  const double key = recipe_key(recipe, recipe.weight_index, reference, row);
  if (std::isnan(key)) return false;
  const R_xlen_t at =
      hinted_search(recipe.weight_keys, recipe.n_weights, key, hint);
  if (at < 0) return false;
  *weight = recipe.weights[at];
  return true;
}

// Maps a 1-based row to a 0-based design row, or -1. An undated design is indexed by the row
// itself. A dated design is searched by its recipe key, and its keys have one entry per design
// row.
R_xlen_t design_row(const SelRecipe &recipe, const SelDesign &design,
                    int reference, int row, R_xlen_t *hint) {
  if (!design.present) return -1;
  if (!design.dated) return (row >= 1 && row <= design.rows) ? row - 1 : -1;
  if (reference < 1 || reference > recipe.R) return -1;
  const double key = recipe_key(recipe, recipe.design_index, reference, row);
  const R_xlen_t at = hinted_search(design.keys, design.n_keys, key, hint);
  return (at >= 0 && at < design.rows) ? at : -1;
}

// Picks the design matrix that selection cells read. If a recipe is present, it must carry its
// role design. Otherwise the panel's Z is used, with g rows and z_cols columns; z_cols is 0 when
// the state had no usable Z.
bool selection_design(const SelPanel &panel, const SelRecipe &recipe,
                      SelDesignView *view) {
  if (recipe.present) {
    if (!recipe.role.present) return false;
    view->M = recipe.role.M;
    view->rows = recipe.role.rows;
    view->cols = recipe.role.cols;
  } else {
    view->M = panel.Z;
    view->rows = panel.g;
    view->cols = panel.z_cols;
  }
  return true;
}

// Row lookup that matches selection_design: it goes through the recipe's role design, or else uses
// the panel row directly as a 0-based index.
R_xlen_t selection_design_row(const SelPanel &panel, const SelRecipe &recipe,
                              int reference, int row, R_xlen_t *hint) {
  if (recipe.present) return design_row(recipe, recipe.role, reference, row, hint);
  return (row >= 1 && row <= panel.g) ? row - 1 : -1;
}

// Binary search for unit a among the postings units[first..last], both ends inclusive, which must
// be sorted ascending within that range. The hint is tried only at its next slot, and only while k
// < last, so k + 1 stays inside the range. A hit updates the hint for the next call.
R_xlen_t find_posting_in_range(const int *units, R_xlen_t first,
                               R_xlen_t last, int a, R_xlen_t *hint) {
  const R_xlen_t k = *hint;
  if (k >= first && k < last && units[k + 1] == a) {
    *hint = k + 1;
    return k + 1;
  }
  R_xlen_t lo = first, hi = last;
  while (lo <= hi) {
    const R_xlen_t mid = lo + (hi - lo) / 2;
    if (units[mid] == a) {
      *hint = mid;
      return mid;
    }
    if (units[mid] < a) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

R_xlen_t find_date_posting(const SelPanel &p, int d, int a, R_xlen_t *hint) {
  R_xlen_t first = 0, last = 0;
  // A unit index below 1 can never be posted, so the search is skipped.
  if (a < 1 || !date_range(p, d, &first, &last)) return -1;
  return find_posting_in_range(p.post_a_index, first, last, a, hint);
}

// Date membership for a row that has no posting unit. The row's id is looked up in unit_id_key.
// Membership holds only when that unit has exactly one observation and the calendar date of that
// observation is d. It returns 0 when no singletons were read, as read_singletons leaves
// unit_id_key null then. An integer NA id becomes a NaN key and so finds no unit.
int singleton_member(const SelPanel &p, int row, int d, R_xlen_t *unit_hint) {
  if (p.n_singleton <= 0 || p.unit_id_key == nullptr) return 0;
  if (row < 1 || row > p.g) return 0;
  double key = NAN;
  if (TYPEOF(p.id) == INTSXP) {
    const int v = ints_or_null(p.id)[row - 1];
    if (v != NA_INTEGER) key = (double)v;
  } else {
    key = doubles_or_null(p.id)[row - 1];
  }
  if (key == 0.0) key = 0.0;  // -0 reads as +0
  const R_xlen_t u = hinted_search(p.unit_id_key, p.n_units, key, unit_hint);
  if (u < 0 || p.n_obs[u] != 1) return 0;
  const int o = as_index(p.obs_start, u);
  // The first observation must name an entry of calendar_index.
  if (o == NA_INTEGER || o < 1 || (R_xlen_t)o > p.n_calendar_index) return 0;
  return p.calendar_index[o - 1] == d ? 1 : 0;
}

// Returns 1 when the row is observed on date d. A row with a valid posting unit is answered from
// the postings; any other row falls back to the singleton-unit check.
int date_member(const SelPanel &p, int row, int d, R_xlen_t *post_hint,
                R_xlen_t *unit_hint) {
  if (row < 1 || row > p.g) return 0;
  const int a = p.a_index[row - 1];
  if (a != NA_INTEGER && a >= 1) {
    return find_date_posting(p, d, a, post_hint) >= 0 ? 1 : 0;
  }
  return singleton_member(p, row, d, unit_hint);
}

// The return value and *present mean different things. false means invalid input: a row out of
// range, a bad observation index, or a difference that is not finite. true with *present = 0 means
// the row's unit simply lacks a posting at s or at t. When both exist and want_diff is set, *diff
// = y at t minus y at s.
bool pair_member(const SelPanel &p, int row, int s, int t, bool want_diff,
                 int *present, double *diff, R_xlen_t *hint_s,
                 R_xlen_t *hint_t) {
  *present = 0;
  *diff = 0.0;
  if (row < 1 || row > p.g) return false;
  const int a = p.a_index[row - 1];
  if (a == NA_INTEGER || a < 1) return true;
  const R_xlen_t at_s = find_date_posting(p, s, a, hint_s);
  if (at_s < 0) return true;
  const R_xlen_t at_t = find_date_posting(p, t, a, hint_t);
  if (at_t < 0) return true;
  *present = 1;
  if (!want_diff) return true;
  const int o_s = p.post_obs_index[at_s], o_t = p.post_obs_index[at_t];
  if (o_s == NA_INTEGER || o_t == NA_INTEGER || o_s < 1 || o_t < 1 ||
      (R_xlen_t)o_s > p.n_y || (R_xlen_t)o_t > p.n_y) {
    return false;
  }
  *diff = p.y[o_t - 1] - p.y[o_s - 1];
  return std::isfinite(*diff);
}

// Merge join of the sorted posting ranges of dates s and t. For each unit a posted on both dates,
// obs_s[a] and obs_t[a] hold the 1-based observation indices; every other entry stays 0. The
// arrays must hold n_A + 1 entries, and obs_s may be null. They are cleared before any other
// check, so a date with no searchable range returns true with all zeros. For example, units {1, 3,
// 4} at s and {3, 4, 6} at t fill entries 3 and 4 only.
bool pair_join(const SelPanel &p, int s, int t, int *obs_s, int *obs_t) {
  if (p.n_A < 0) return false;
  for (int k = 0; k <= p.n_A; ++k) {
    if (obs_s != nullptr) obs_s[k] = 0;
    obs_t[k] = 0;
  }
  if (s < 1 || t < 1 || s > p.T || t > p.T) return false;
  R_xlen_t fs = 0, ls = 0, ft = 0, lt = 0;
  if (!date_range(p, s, &fs, &ls) || !date_range(p, t, &ft, &lt)) return true;
  const int *units = p.post_a_index;
  R_xlen_t i = fs, j = ft;
  while (i <= ls && j <= lt) {
    const int ai = units[i], aj = units[j];
    if (ai == aj) {
      const int o_s = p.post_obs_index[i], o_t = p.post_obs_index[j];
      // The unit and observation indices are checked only on a match. A matched unit outside
      // 1..n_A would write past the arrays, so the whole join fails instead.
      if (ai == NA_INTEGER || ai < 1 || ai > p.n_A) return false;
      if (o_s == NA_INTEGER || o_t == NA_INTEGER || o_s < 1 || o_t < 1 ||
          (R_xlen_t)o_s > p.n_y || (R_xlen_t)o_t > p.n_y) {
        return false;
      }
      if (obs_s != nullptr) obs_s[ai] = o_s;
      obs_t[ai] = o_t;
      ++i;
      ++j;
    } else if (ai < aj) {
      ++i;
    } else {
      ++j;
    }
  }
  return true;
}

namespace {

// The parts of one block record that prepare_cell and block_score_width need. zero_col and
// separate come from the block's branch string, intercept from has_intercept, and the three SEXPs
// are the raw list elements, not yet type-checked.
struct BlockView {
  bool zero_col, separate, intercept;
  SEXP alpha, beta, coefficients;
};

// Reads block b, which is 1-based, from spec.blocks. It fails only when b is out of range or
// branch is not a single string. Any other branch value leaves both zero_col and separate false,
// which is the slope-and-intercept form.
bool read_block(const SelSpec &spec, int b, BlockView *view) {
  if (b < 1 || b > spec.n_blocks) return false;
  SEXP block = VECTOR_ELT(spec.blocks, b - 1);
  SEXP branch = list_element(block, "branch");
  if (TYPEOF(branch) != STRSXP || XLENGTH(branch) != 1) return false;
  view->zero_col = string_is(branch, "zero_col");
  view->separate = string_is(branch, "cp04_separate_pair");
  view->intercept = logical_true(list_element(block, "has_intercept"));
  view->alpha = list_element(block, "alpha");
  view->beta = list_element(block, "beta");
  view->coefficients = list_element(block, "coefficients");
  return true;
}

}  // namespace

// Validates a cell once, so evaluate_cell can run per row without checks. Every model field is
// reset first. A zero_col block stops there, before reference or design are read. A separate block
// needs one coefficient per design column. The shared form needs n_slope betas whose slope_cols
// fall inside the design, plus an alpha chosen by the cell's local_b when the block has an
// intercept.
bool prepare_cell(const SelSpec &spec, const SelPanel &panel,
                  const SelRecipe &recipe, int cell, CellModel *model) {
  if (cell < 1 || cell > spec.n_cells) return false;
  SEXP record = VECTOR_ELT(spec.cells, cell - 1);
  int b = 0;
  if (!index_element(record, "block_id", false, 0, &b)) return false;
  BlockView block;
  if (!read_block(spec, b, &block)) return false;
  model->block = b;
  model->zero_col = block.zero_col;
  model->separate = block.separate;
  model->intercept = false;
  model->local_b = 0;
  model->alpha = 0.0;
  model->beta = model->coefficients = nullptr;
  model->reference = 0;
  if (block.zero_col) return true;
  if (!index_element(record, "reference", true, 0, &model->reference)) return false;
  if (!selection_design(panel, recipe, &model->design)) return false;
  if (block.separate) {
    if (TYPEOF(block.coefficients) != REALSXP ||
        XLENGTH(block.coefficients) != model->design.cols) {
      return false;
    }
    model->coefficients = doubles_or_null(block.coefficients);
    // A design with zero columns has no coefficient storage, so a null pointer is accepted only
    // then.
    return model->coefficients != nullptr || model->design.cols == 0;
  }
  if (spec.n_slope > 0) {
    if (TYPEOF(block.beta) != REALSXP || XLENGTH(block.beta) != spec.n_slope)
      return false;
    model->beta = doubles_or_null(block.beta);
    if (model->beta == nullptr) return false;
    for (int i = 0; i < spec.n_slope; ++i) {
      const int col = spec.slope_cols[i];
      if (col == NA_INTEGER || col < 1 || col > model->design.cols) return false;
    }
  }
  if (block.intercept) {
    int local_b = 0;
    if (TYPEOF(block.alpha) != REALSXP ||
        !index_element(record, "local_b", false, 0, &local_b) || local_b < 1 ||
        local_b > XLENGTH(block.alpha) || doubles_or_null(block.alpha) == nullptr) {
      return false;
    }
    model->intercept = true;
    model->local_b = local_b;
    model->alpha = doubles_or_null(block.alpha)[local_b - 1];
  }
  return true;
}

// Computes the linear predictor and probability of a prepared cell at a row. A zero_col cell gives
// p = 0.5 and eta = 0 without a design row, and eval->row stays -1. Otherwise M is column-major
// with stride design.rows. The separate form sums M times coefficients over every column. The
// shared form sums the slope columns times beta and then adds alpha. A p that is not strictly
// inside (0, 1) fails.
bool evaluate_cell(const CellModel &model, const SelSpec &spec,
                   const SelPanel &panel, const SelRecipe &recipe, int row,
                   R_xlen_t *hint, CellEval *eval) {
  eval->block = model.block;
  eval->zero_col = model.zero_col;
  eval->separate = model.separate;
  eval->intercept = model.intercept;
  eval->local_b = model.local_b;
  eval->row = -1;
  if (model.zero_col) {
    eval->p = 0.5;
    eval->eta = 0.0;
    return true;
  }
  const SelDesignView &design = model.design;
  const R_xlen_t at = selection_design_row(panel, recipe, model.reference, row, hint);
  if (at < 0 || at >= design.rows) return false;
  eval->row = at;
  const size_t stride = (size_t)design.rows;
  double eta = 0.0;
  if (model.separate) {
    for (int j = 0; j < design.cols; ++j)
      eta += design.M[(size_t)at + stride * j] * model.coefficients[j];
  } else {
    double slope_sum = 0.0;
    for (int i = 0; i < spec.n_slope; ++i)
      slope_sum += design.M[(size_t)at + stride * (spec.slope_cols[i] - 1)] * model.beta[i];
    eta = slope_sum + model.alpha;  // the slope sum first, then the intercept
  }
  const double p = sel_logistic(eta);
  if (!std::isfinite(p) || !(p > 0.0 && p < 1.0)) return false;
  eval->p = p;
  eval->eta = eta;
  return true;
}

// Prepares and evaluates in one call; callers that loop over rows should call prepare_cell once
// and evaluate_cell per row instead.
bool cell_probability(const SelSpec &spec, const SelPanel &panel,
                      const SelRecipe &recipe, int cell, int row,
                      R_xlen_t *hint, CellEval *eval) {
  CellModel model;
  return prepare_cell(spec, panel, recipe, cell, &model) &&
         evaluate_cell(model, spec, panel, recipe, row, hint, eval);
}

// Prepares pair cohort k, which is 1-based. Under the independent model, separate s and t cells
// fill model->s and model->t. Otherwise the one pair cell goes into model->s and model->t is left
// untouched. The cohort's multiplier a comes from the recipe's a stats when a recipe is present,
// or else from panel.a.
bool prepare_pair(const SelSpec &spec, const SelPanel &panel,
                  const SelRecipe &recipe, int k, PairModel *model) {
  if (k < 1 || k > spec.n_pair_cohorts) return false;
  SEXP record = VECTOR_ELT(spec.pair_cohorts, k - 1);
  if (!index_element(record, "cohort", false, 0, &model->cohort) ||
      !index_element(record, "reference", true, 0, &model->reference)) {
    return false;
  }
  int cs = 0, ct = 0;
  if (spec.independent) {
    if (!index_element(record, "s_cell_id", false, 0, &cs) ||
        !index_element(record, "t_cell_id", false, 0, &ct) ||
        !prepare_cell(spec, panel, recipe, cs, &model->s) ||
        !prepare_cell(spec, panel, recipe, ct, &model->t)) {
      return false;
    }
  } else if (!index_element(record, "pair_cell_id", false, 0, &cs) ||
             !prepare_cell(spec, panel, recipe, cs, &model->s)) {
    return false;
  }
  // The multiplier a of the pair cohort: recipe stats or the state's.
  if (recipe.present) return stat_lookup(recipe, model->reference, model->cohort,
                                         false, &model->a);
  if (model->cohort < 1 || model->cohort > panel.h) return false;
  model->a = panel.a[model->cohort - 1];
  return true;
}

// Gives the pair selection probability q and the row's inverse-selection mass m = weight * a /
// (max(q, kRateFloor) * rho). q is p_s * p_t under the independent model, or else the pair cell's
// own p, with p_s = p_t = 0. The weight starts as panel.w and is replaced by the recipe weight
// when a recipe exists; a missing recipe weight fails. For example, weight 2, a 0.5, q 0.25 and
// rho 1 give m = 4 when 0.25 is above kRateFloor.
bool evaluate_pair(const PairModel &model, const SelSpec &spec,
                   const SelPanel &panel, const SelRecipe &recipe, int row,
                   R_xlen_t *hint_s, R_xlen_t *hint_t, R_xlen_t *hint_w,
                   PairEval *eval) {
  if (row < 1 || row > panel.g) return false;
  double q = 0.0;
  if (spec.independent) {
    if (!evaluate_cell(model.s, spec, panel, recipe, row, hint_s, &eval->s) ||
        !evaluate_cell(model.t, spec, panel, recipe, row, hint_t, &eval->t)) {
      return false;
    }
    eval->p_s = eval->s.p;
    eval->p_t = eval->t.p;
    q = eval->p_s * eval->p_t;
  } else {
    if (!evaluate_cell(model.s, spec, panel, recipe, row, hint_s, &eval->s)) return false;
    eval->p_s = eval->p_t = 0.0;
    q = eval->s.p;
  }
  if (!std::isfinite(q) || !(q > 0.0 && q < 1.0)) return false;
  double weight = panel.w[row - 1];
  if (recipe.present && !weight_lookup(recipe, model.reference, row, hint_w, &weight))
    return false;
  const double m =
      weight * model.a / (std::fmax(q, kRateFloor) * panel.rho[row - 1]);
  if (!std::isfinite(m) || !(m > 0.0)) return false;
  eval->q = q;
  eval->m = m;
  eval->a = model.a;
  return true;
}

bool pair_probability(const SelSpec &spec, const SelPanel &panel,
                      const SelRecipe &recipe, int k, int row,
                      R_xlen_t *hint_s, R_xlen_t *hint_t, R_xlen_t *hint_w,
                      PairEval *eval) {
  PairModel model;
  return prepare_pair(spec, panel, recipe, k, &model) &&
         evaluate_pair(model, spec, panel, recipe, row, hint_s, hint_t, hint_w, eval);
}

// Number of score entries for block b: n_slope plus the length of alpha when the block has an
// intercept, 0 for a zero_col block, and -1 for a separate block or one that cannot be read. The
// layout puts alpha entries first and slopes after them, matching add_block_eta_derivative.
int block_score_width(const SelSpec &spec, int b) {
  BlockView block;
  if (!read_block(spec, b, &block) || block.separate) return -1;
  if (block.zero_col) return 0;
  int width = spec.n_slope;
  if (block.intercept) {
    if (TYPEOF(block.alpha) != REALSXP) return -1;
    width += (int)XLENGTH(block.alpha);
  }
  return width;
}

bool add_block_eta_derivative(const SelSpec &spec, const SelPanel &panel,
                              const SelRecipe &recipe, const CellEval &eval,
                              double scale, double *out, int width) {
  if (eval.zero_col) return true;
  if (eval.separate) return false;
  const int n_alpha = width - spec.n_slope;
  if (n_alpha < 0) return false;
  if (eval.intercept) {
    if (eval.local_b < 1 || eval.local_b > n_alpha) return false;
    out[eval.local_b - 1] += scale;
  }
  SelDesignView design;
  if (!selection_design(panel, recipe, &design) || eval.row < 0 ||
      eval.row >= design.rows) {
    return false;
  }
  for (int i = 0; i < spec.n_slope; ++i) {
    const int col = spec.slope_cols[i];
    if (col == NA_INTEGER || col < 1 || col > design.cols) return false;
    out[n_alpha + i] +=
        scale * design.M[(size_t)eval.row + (size_t)design.rows * (col - 1)];
  }
  return true;
}
