// Readers of the list-form panel, recipe and selection spec records.
#include <climits>
#include <cmath>
#include <cstring>

#include "propensity/propensity.h"
#include "selection/selection.h"

// Returns the named element of a list. A non-list or a missing name gives R_NilValue, so chained
// lookups on absent parts end quietly at NULL.
SEXP list_element(SEXP list, const char *name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP value = list_element_named(list, name);
  return value == R_UnboundValue ? R_NilValue : value;
}

// Reads entry position of an integer or double vector as an int. Integer NA passes through. A
// double must be finite and whole: 3.0 gives 3, while 2.5 or Inf gives NA_INTEGER. Any other type,
// or a position out of range, also gives NA_INTEGER.
int as_index(SEXP x, R_xlen_t position) {
  // The type first: XLENGTH raises on a non-vector (an environment, say).
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) return NA_INTEGER;
  if (position < 0 || position >= XLENGTH(x)) return NA_INTEGER;
  if (TYPEOF(x) == INTSXP) {
    const int *v = ints_or_null(x);
    return v == nullptr ? NA_INTEGER : v[position];
  }
  if (TYPEOF(x) == REALSXP) {
    const double *v = doubles_or_null(x);
    if (v == nullptr) return NA_INTEGER;
    const double d = v[position];
    if (!std::isfinite(d) || d != std::floor(d)) return NA_INTEGER;
    // INT_MIN is R's NA: the usable range starts one above it.
    if (d < -2147483647.0 || d > 2147483647.0) return NA_INTEGER;
    return (int)d;
  }
  return NA_INTEGER;
}

// Converts an id vector to ints in a buffer one longer than n, so an empty input still has a
// buffer. NULL gives n = 0 with a one-entry buffer. Any entry that is not whole or is NA makes the
// whole read return nullptr.
int *read_id_values(SEXP x, int *n) {
  *n = 0;
  if (x == R_NilValue) return sel_ints(1);
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || XLENGTH(x) > INT_MAX)
    return nullptr;
  *n = (int)XLENGTH(x);
  int *out = sel_ints((size_t)*n + 1);
  if (out == nullptr) return nullptr;
  for (int i = 0; i < *n; ++i) {
    out[i] = as_index(x, i);
    if (out[i] == NA_INTEGER) return nullptr;
  }
  return out;
}

// The new vector is stored in out before it is filled, so out keeps it reachable while the memcpy
// runs.
void set_double_vector(SEXP out, int at, const double *values, int n) {
  SEXP v = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, at, v);
  if (n > 0) std::memcpy(REAL(v), values, sizeof(double) * (size_t)n);
}

void set_double_matrix(SEXP out, int at, const double *values, int rows, int cols) {
  SEXP m = Rf_allocMatrix(REALSXP, rows, cols);
  SET_VECTOR_ELT(out, at, m);
  if ((size_t)rows * cols > 0)
    std::memcpy(REAL(m), values, sizeof(double) * (size_t)rows * cols);
}

void set_int_vector(SEXP out, int at, const int *values, int n) {
  SEXP v = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, at, v);
  if (n > 0) std::memcpy(INTEGER(v), values, sizeof(int) * (size_t)n);
}

// Reads a whole-number scalar from the list. An absent element sets the fallback and succeeds only
// when optional is true. A present element must give a non-NA index at position 0; any later
// elements are ignored.
bool index_element(SEXP list, const char *name, bool optional, int fallback,
                   int *value) {
  SEXP x = list_element(list, name);
  if (x == R_NilValue) {
    *value = fallback;
    return optional;
  }
  const int v = as_index(x, 0);
  if (v == NA_INTEGER) return false;
  *value = v;
  return true;
}

// Succeeds only for a readable real scalar that is finite; on failure *value is left unchanged.
bool real_element(SEXP list, const char *name, double *value) {
  SEXP x = list_element(list, name);
  double v = 0.0;
  if (!read_real_scalar(x, &v) || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool string_is(SEXP x, const char *text) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) return false;
  SEXP s = STRING_ELT(x, 0);
  return s != NA_STRING && std::strcmp(CHAR(s), text) == 0;
}

// true only for a single non-NA logical TRUE.
bool logical_true(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1) return false;
  const int *v = ints_or_null(x);
  return v != nullptr && v[0] == TRUE;
}

namespace {

// Typed access to a list element: n is written only when the element has the right type, and
// otherwise nullptr is returned.
const int *int_vector(SEXP list, const char *name, R_xlen_t *n) {
  SEXP x = list_element(list, name);
  if (TYPEOF(x) != INTSXP) return nullptr;
  *n = XLENGTH(x);
  return ints_or_null(x);
}

const double *double_vector(SEXP list, const char *name, R_xlen_t *n) {
  SEXP x = list_element(list, name);
  if (TYPEOF(x) != REALSXP) return nullptr;
  *n = XLENGTH(x);
  return doubles_or_null(x);
}

bool unclassed(SEXP x) {
  return Rf_getAttrib(x, R_ClassSymbol) == R_NilValue;
}

bool is_int_or_double(SEXP x) {
  return TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP;
}

// Cohort ranges in cohort_order, checked once so the lookups trust them.
bool read_cohort_ranges(SEXP starts, SEXP ends, SelPanel *p) {
  p->cohort_start = sel_ints((size_t)p->h);
  p->cohort_end = sel_ints((size_t)p->h);
  if (p->cohort_start == nullptr || p->cohort_end == nullptr) return false;
  for (int j = 0; j < p->h; ++j) {
    const int first = as_index(starts, j), last = as_index(ends, j);
    if (first == NA_INTEGER || last == NA_INTEGER) return false;
    // An empty range (first > last) is accepted with any bounds, and cohorts_from_ranges then
    // visits no rows for it.
    if (first <= last && (first < 1 || last > p->g)) return false;
    p->cohort_start[j] = first;
    p->cohort_end[j] = last;
  }
  return true;
}

// Reads the posting tables, which are indexed by date, and the observation outcomes. T is the
// number of dates, n_post is the number of postings, and both posting index vectors share that
// length. Every date that date_range would accept is checked here to lie within 1..n_post. This is
// what lets the lookups search those ranges without bounds checks.
bool read_postings(SEXP owner, SelPanel *p) {
  SEXP postings = list_element(owner, "postings");
  SEXP observations = list_element(owner, "observations");
  if (TYPEOF(postings) != VECSXP || TYPEOF(observations) != VECSXP)
    return false;
  R_xlen_t n_start = 0, n_end = 0, n_count = 0, n_a = 0, n_obs = 0;
  p->date_start = int_vector(postings, "date_start", &n_start);
  p->date_end = int_vector(postings, "date_end", &n_end);
  p->date_count = int_vector(postings, "date_count", &n_count);
  p->post_a_index = int_vector(postings, "post_a_index", &n_a);
  p->post_obs_index = int_vector(postings, "post_obs_index", &n_obs);
  SEXP y = list_element(observations, "y");
  if (p->date_start == nullptr || p->date_end == nullptr ||
      p->date_count == nullptr || p->post_a_index == nullptr ||
      p->post_obs_index == nullptr || TYPEOF(y) != REALSXP || !unclassed(y) ||
      !unclassed(list_element(postings, "post_a_index")) ||
      !unclassed(list_element(postings, "post_obs_index"))) {
    return false;
  }
  p->y = doubles_or_null(y);
  if (p->y == nullptr || n_a != n_obs) return false;
  if (n_count > INT_MAX || n_start != n_count || n_end != n_count) return false;
  p->T = (int)n_count;
  p->n_post = n_a;
  p->n_y = XLENGTH(y);
  // A date's range is searched whenever its count is positive and its end
  // does not precede its start: such a range must lie within the postings.
  for (int d = 0; d < p->T; ++d) {
    if (p->date_count[d] == NA_INTEGER || p->date_count[d] < 1) continue;
    const int first = p->date_start[d], last = p->date_end[d];
    if (first == NA_INTEGER || last == NA_INTEGER) return false;
    if (last < first) continue;
    if (first < 1 || (R_xlen_t)last > p->n_post) return false;
  }
  return true;
}

// Loads what singleton_member needs. An absent, NA or non-positive n_singleton_units, or a caller
// that does not want singletons, succeeds with none loaded. Otherwise the id type must be numeric,
// the state id must have g entries, and n_obs and obs_start must align with unit_id_key. If any
// storage cannot be read, unit_id_key is cleared, so lookups see no singletons.
bool read_singletons(SEXP state, SEXP owner, bool want, SelPanel *p) {
  p->n_singleton = 0;
  p->unit_id_key = nullptr;
  SEXP count = list_element(owner, "n_singleton_units");
  if (count == R_NilValue) return true;
  int n = 0;
  if (!read_int_scalar(count, &n)) return true;  // NA reads as none
  if (n <= 0 || !want) return true;
  SEXP observations = list_element(owner, "observations");
  SEXP key = list_element(owner, "unit_id_key");
  SEXP units = list_element(owner, "units");
  SEXP calendar = list_element(observations, "calendar_index");
  SEXP id = list_element(state, "id");
  if (!string_is(list_element(owner, "id_type"), "numeric")) return false;
  if (TYPEOF(key) != REALSXP || TYPEOF(units) != VECSXP ||
      TYPEOF(calendar) != INTSXP || !is_int_or_double(id) || !unclassed(id)) {
    return false;
  }
  SEXP n_obs = list_element(units, "n_obs");
  SEXP obs_start = list_element(units, "obs_start");
  if (TYPEOF(n_obs) != INTSXP || !is_int_or_double(obs_start)) return false;
  if (XLENGTH(id) != p->g || XLENGTH(n_obs) != XLENGTH(key) ||
      XLENGTH(obs_start) != XLENGTH(key)) {
    return false;
  }
  p->unit_id_key = doubles_or_null(key);
  p->n_obs = ints_or_null(n_obs);
  p->calendar_index = ints_or_null(calendar);
  if (p->unit_id_key == nullptr || p->n_obs == nullptr ||
      p->calendar_index == nullptr || readable_storage_or_null(id) == nullptr ||
      readable_storage_or_null(obs_start) == nullptr) {
    p->unit_id_key = nullptr;
    return false;
  }
  p->n_units = XLENGTH(key);
  p->id = id;
  p->obs_start = obs_start;
  p->n_calendar_index = XLENGTH(calendar);
  p->n_singleton = n;
  return true;
}

// Reads a recipe design. A dated design has one sorted key per row of Z, searched by design_row;
// any other kind reads a static matrix indexed by row. A null matrix pointer is accepted only for
// an empty matrix.
bool read_design(SEXP record, SelDesign *design) {
  design->present = false;
  if (TYPEOF(record) != VECSXP) return false;
  SEXP kind = list_element(record, "kind");
  int rows = 0, cols = 0;
  if (string_is(kind, "dated")) {
    SEXP keys = list_element(record, "keys");
    SEXP Z = list_element(record, "Z");
    if (TYPEOF(keys) != REALSXP || !read_double_matrix_dims(Z, &rows, &cols))
      return false;
    if (XLENGTH(keys) != rows) return false;
    design->dated = true;
    design->keys = doubles_or_null(keys);
    design->n_keys = XLENGTH(keys);
    design->M = doubles_or_null(Z);
    if (design->keys == nullptr) return false;
  } else {
    SEXP M = list_element(record, "static");
    if (!read_double_matrix_dims(M, &rows, &cols)) return false;
    design->dated = false;
    design->keys = nullptr;
    design->n_keys = 0;
    design->M = doubles_or_null(M);
  }
  if (design->M == nullptr && (R_xlen_t)rows * cols > 0) return false;
  design->rows = rows;
  design->cols = cols;
  design->present = true;
  return true;
}

// The installed symbol is cached; installed symbols stay in R's symbol table, so the cached SEXP
// remains valid.
SEXP owner_symbol() {
  static SEXP symbol = nullptr;
  if (symbol == nullptr) symbol = Rf_install("panel_owner");
  return symbol;
}

// Row cohorts from the cohort ranges: every row in exactly one range.
int *cohorts_from_ranges(const SelPanel &p) {
  int *cohort = sel_ints((size_t)p.g);
  if (cohort == nullptr) return nullptr;
  for (int j = 0; j < p.h; ++j) {
    for (int k = p.cohort_start[j]; k <= p.cohort_end[j]; ++k) {
      const int r = p.cohort_order[k - 1];
      // A row already set means two cohort ranges overlap.
      if (cohort[r - 1] != 0) return nullptr;
      cohort[r - 1] = j + 1;
    }
  }
  // A row left at 0 lies in no range.
  for (int r = 0; r < p.g; ++r)
    if (cohort[r] == 0) return nullptr;
  return cohort;
}

// The state list; with `augmented`, `cohort_index` may be missing (then
// taken from the cohort ranges) and `rho` may be missing (then 1).
bool read_state(SEXP state, SEXP owner, bool want_singletons, bool augmented,
                SelPanel *p) {
  std::memset(p, 0, sizeof(*p));
  // n_A of -1 means the unit count is unknown, and pair_join and collect_pair_rows then fail.
  p->n_A = -1;
  if (TYPEOF(state) != VECSXP || TYPEOF(owner) != VECSXP) return false;
  R_xlen_t g = 0, n_cohort = 0, n_order = 0, n_U = 0, n_rho = 0, n_w = 0;
  R_xlen_t n_a = 0, n_mass = 0;
  p->a_index = int_vector(state, "a_index", &g);
  p->cohort_index = int_vector(state, "cohort_index", &n_cohort);
  p->cohort_order = int_vector(state, "cohort_order", &n_order);
  SEXP starts = list_element(state, "cohort_start");
  SEXP ends = list_element(state, "cohort_end");
  SEXP U = list_element(state, "U");
  p->rho = double_vector(state, "rho", &n_rho);
  p->w = double_vector(state, "w", &n_w);
  p->a = double_vector(state, "a", &n_a);
  p->mass_U = double_vector(state, "mass_U", &n_mass);
  // Cohorts are derived only when the element is entirely absent. A cohort_index of the wrong type
  // still fails.
  const bool derive_cohorts = augmented && p->cohort_index == nullptr &&
                              list_element(state, "cohort_index") == R_NilValue;
  const bool unit_rho = augmented && p->rho == nullptr &&
                        list_element(state, "rho") == R_NilValue;
  if (p->a_index == nullptr ||
      (p->cohort_index == nullptr && !derive_cohorts) ||
      p->cohort_order == nullptr || !is_int_or_double(starts) ||
      !is_int_or_double(ends) || TYPEOF(U) != LGLSXP ||
      (p->rho == nullptr && !unit_rho) || p->w == nullptr || p->a == nullptr ||
      p->mass_U == nullptr) {
    return false;
  }
  if (derive_cohorts) n_cohort = g;
  if (unit_rho) n_rho = g;
  p->U = ints_or_null(U);
  n_U = XLENGTH(U);
  const R_xlen_t h = XLENGTH(starts);
  if (p->U == nullptr || g < 1 || g > INT_MAX || h < 1 || h > INT_MAX)
    return false;
  if (n_cohort != g || n_order != g || n_U != g || n_rho != g || n_w != g ||
      XLENGTH(ends) != h || n_a != h || n_mass != h) {
    return false;
  }
  p->g = (int)g;
  p->h = (int)h;
  // Every cohort_order entry, and every cohort_index entry when present, must be a valid 1-based
  // index; the lookups index with them unchecked.
  for (int r = 0; r < p->g; ++r) {
    const int o = p->cohort_order[r];
    if (o == NA_INTEGER || o < 1 || o > p->g) return false;
    if (derive_cohorts) continue;
    const int c = p->cohort_index[r];
    if (c == NA_INTEGER || c < 1 || c > p->h) return false;
  }
  if (!read_cohort_ranges(starts, ends, p)) return false;
  if (derive_cohorts) {
    p->cohort_index = cohorts_from_ranges(*p);
    if (p->cohort_index == nullptr) return false;
  }
  if (unit_rho) {
    double *ones = sel_doubles((size_t)p->g);
    if (ones == nullptr) return false;
    for (int r = 0; r < p->g; ++r) ones[r] = 1.0;
    p->rho = ones;
  }
  if (!real_element(state, "N", &p->N) || !(p->N > 0.0)) return false;
  int n_A = -1;
  // An absent or negative n_A leaves the -1 sentinel and does not fail.
  if (index_element(state, "n_A", false, -1, &n_A) && n_A >= 0) p->n_A = n_A;
  int rows = 0, cols = 0;
  SEXP Z = list_element(state, "Z");
  // Z is optional. Without a g-row matrix with at least one column, Z stays null and z_cols stays
  // 0.
  if (read_double_matrix_dims(Z, &rows, &cols) && rows == p->g && cols > 0) {
    p->Z = doubles_or_null(Z);
    p->z_cols = p->Z == nullptr ? 0 : cols;
  }
  if (!read_postings(owner, p)) return false;
  return read_singletons(state, owner, want_singletons, p);
}

}  // namespace

bool read_sel_state_owner(SEXP state, SEXP owner, bool want_singletons,
                          SelPanel *p) {
  return read_state(state, owner, want_singletons, false, p);
}

bool read_aug_state(SEXP state, SEXP data, bool want_singletons, SelPanel *p) {
  return read_state(state, data, want_singletons, true, p);
}

// The owner list is read from the panel_ref environment's panel_owner binding. Active bindings are
// refused, because reading one would run R code.
bool read_sel_panel(SEXP panel, bool want_singletons, SelPanel *out) {
  std::memset(out, 0, sizeof(*out));
  if (TYPEOF(panel) != VECSXP) return false;
  SEXP state = list_element(panel, "state");
  SEXP env = list_element(panel, "panel_ref");
  if (TYPEOF(env) != ENVSXP) return false;
  SEXP symbol = owner_symbol();
  if (!R_existsVarInFrame(env, symbol) || R_BindingIsActive(symbol, env))
    return false;
  SEXP owner = Rf_findVarInFrame(env, symbol);
  // A promise is read only when R has already forced it: running its code
  // here could raise.
  if (TYPEOF(owner) == PROMSXP) owner = PRVALUE(owner);
  if (owner == R_UnboundValue || owner == R_MissingArg) return false;
  return read_sel_state_owner(state, owner, want_singletons, out);
}

// A NULL recipe succeeds with present false, and callers then use the panel's own design, weights
// and multipliers. Otherwise N must be at least 1. The design and weight slot vectors must have
// the same length R, and weight_keys and w must align. The role design is found through the
// role_slot entry named "s". The a and mass_U stats are optional; both must be R-row matrices of
// the same shape.
bool read_sel_recipe(SEXP recipe, SelRecipe *r) {
  std::memset(r, 0, sizeof(*r));
  if (recipe == R_NilValue) return true;
  if (TYPEOF(recipe) != VECSXP) return false;
  double N = 0.0;
  if (!real_element(recipe, "N", &N) || !(N >= 1.0)) return false;
  r->n_plus_one = N + 1.0;
  SEXP recipes = list_element(recipe, "recipes");
  SEXP design_index = list_element(recipes, "design_index");
  SEXP weight_index = list_element(recipes, "weight_index");
  if (!is_int_or_double(design_index) || !is_int_or_double(weight_index))
    return false;
  if (XLENGTH(design_index) > INT_MAX ||
      XLENGTH(weight_index) != XLENGTH(design_index)) {
    return false;
  }
  if (readable_storage_or_null(design_index) == nullptr && XLENGTH(design_index) > 0)
    return false;
  if (readable_storage_or_null(weight_index) == nullptr && XLENGTH(weight_index) > 0)
    return false;
  r->R = (int)XLENGTH(design_index);
  r->design_index = design_index;
  r->weight_index = weight_index;
  R_xlen_t n_keys = 0, n_w = 0;
  r->weight_keys = double_vector(recipe, "weight_keys", &n_keys);
  r->weights = double_vector(recipe, "w", &n_w);
  if (r->weight_keys == nullptr || r->weights == nullptr || n_keys != n_w)
    return false;
  r->n_weights = n_keys;
  SEXP role_slot = list_element(recipe, "role_slot");
  SEXP designs = list_element(recipe, "designs");
  if (TYPEOF(role_slot) != STRSXP || TYPEOF(designs) != VECSXP) return false;
  SEXP x = list_element(designs, "x");
  if (TYPEOF(x) == VECSXP && !read_design(x, &r->x)) return false;
  SEXP slot_names = Rf_getAttrib(role_slot, R_NamesSymbol);
  if (TYPEOF(slot_names) != STRSXP || XLENGTH(slot_names) != XLENGTH(role_slot))
    return false;
  // Linear scan for the role_slot entry named "s"; NA names are skipped.
  R_xlen_t s = 0;
  while (s < XLENGTH(role_slot) &&
         !(STRING_ELT(slot_names, s) != NA_STRING &&
           std::strcmp(CHAR(STRING_ELT(slot_names, s)), "s") == 0)) {
    ++s;
  }
  if (s == XLENGTH(role_slot) || STRING_ELT(role_slot, s) == NA_STRING)
    return false;
  SEXP role = list_element(designs, CHAR(STRING_ELT(role_slot, s)));
  if (!read_design(role, &r->role)) return false;
  SEXP stats = list_element(recipe, "stats");
  SEXP sa = list_element(stats, "a"), sm = list_element(stats, "mass_U");
  int rows = 0, cols = 0, rows_m = 0, cols_m = 0;
  if (read_double_matrix_dims(sa, &rows, &cols) && rows == r->R &&
      read_double_matrix_dims(sm, &rows_m, &cols_m) && rows_m == rows &&
      cols_m == cols) {
    r->stat_a = doubles_or_null(sa);
    r->stat_mass = doubles_or_null(sm);
    r->stat_cols = cols;
    r->has_stats = r->stat_a != nullptr && r->stat_mass != nullptr;
  }
  r->present = true;
  return true;
}

// Reads the selection spec. Only the model name independent_period_logit sets independent; any
// other single string selects the one-pair-cell form. d is 0 when absent and NA_INTEGER when
// present but not a whole number. Cells, blocks, block_specs and pair_cohorts must all be lists,
// and their lengths bound the 1-based ids used by the lookups.
bool read_sel_spec(SEXP spec, SelSpec *s) {
  std::memset(s, 0, sizeof(*s));
  if (TYPEOF(spec) != VECSXP) return false;
  SEXP model = list_element(spec, "selection_model");
  if (TYPEOF(model) != STRSXP || XLENGTH(model) != 1) return false;
  s->independent = string_is(model, "independent_period_logit") ? 1 : 0;
  SEXP design_spec = list_element(spec, "design_spec");
  if (TYPEOF(design_spec) != VECSXP) return false;
  SEXP slope_cols = list_element(design_spec, "slope_cols");
  if (TYPEOF(slope_cols) != INTSXP || XLENGTH(slope_cols) > INT_MAX)
    return false;
  s->slope_cols = ints_or_null(slope_cols);
  if (s->slope_cols == nullptr) return false;
  s->n_slope = (int)XLENGTH(slope_cols);
  if (!index_element(design_spec, "d", true, 0, &s->d)) s->d = NA_INTEGER;
  s->cells = list_element(spec, "cells");
  s->blocks = list_element(spec, "blocks");
  s->block_specs = list_element(spec, "block_specs");
  s->pair_cohorts = list_element(spec, "pair_cohorts");
  if (TYPEOF(s->cells) != VECSXP || TYPEOF(s->blocks) != VECSXP ||
      TYPEOF(s->block_specs) != VECSXP || TYPEOF(s->pair_cohorts) != VECSXP) {
    return false;
  }
  s->n_cells = XLENGTH(s->cells);
  s->n_blocks = XLENGTH(s->blocks);
  s->n_pair_cohorts = XLENGTH(s->pair_cohorts);
  return true;
}

// Loads only the posting tables, with n_A = -1 and every other field zeroed.
bool read_sel_postings(SEXP owner, SelPanel *p) {
  std::memset(p, 0, sizeof(*p));
  p->n_A = -1;
  return read_postings(owner, p);
}
