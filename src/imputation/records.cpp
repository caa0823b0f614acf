// Readers of the imputation core, data and outcome recipe records, and the
// pair and chunk-size arguments every imputation routine shares.
#include <climits>
#include <cmath>
#include <cstring>

#include "imputation/imputation.h"

namespace {

const int *int_element(SEXP list, const char *name, R_xlen_t length) {
  SEXP x = list_element(list, name);
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != length) return nullptr;
  return ints_or_null(x);
}

const double *double_element(SEXP list, const char *name, R_xlen_t length) {
  SEXP x = list_element(list, name);
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != length) return nullptr;
  return length == 0 ? REAL(x) : doubles_or_null(x);
}

bool is_int_or_double(SEXP x) {
  return TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP;
}

}  // namespace

// Fills `out` from the core list and returns false as soon as a requested part is missing or
// malformed, leaving `out` only partly filled. `parts` is a bit mask of `kCore*` flags. The memset
// first means any part that was not requested stays null or zero, so a caller must not read fields
// it did not ask for.
bool read_imp_core(SEXP core, unsigned parts, ImpCore *out) {
  std::memset(out, 0, sizeof(*out));
  if (TYPEOF(core) != VECSXP) return false;
  int N = 0;
  if (!index_element(core, "N", false, 0, &N) || N < 1) return false;
  SEXP cohorts = list_element(core, "cohorts");
  // `h` is the number of cohorts. Capping its length at INT_MAX lets it be stored as an int and
  // compared with int indices.
  if (!Rf_isVector(cohorts) || XLENGTH(cohorts) > INT_MAX) return false;
  out->N = N;
  out->h = (int)XLENGTH(cohorts);
  const int h = out->h;
  // `cohort_order` holds 1-based unit rows. Each cohort `j` covers positions
  // `cohort_start[j]..cohort_end[j]` of that vector, also 1-based and inclusive.
  if (parts & kCoreRanges) {
    SEXP order = list_element(core, "cohort_order");
    SEXP starts = list_element(core, "cohort_start");
    SEXP ends = list_element(core, "cohort_end");
    if (TYPEOF(order) != INTSXP || !is_int_or_double(starts) ||
        !is_int_or_double(ends) || XLENGTH(starts) != h || XLENGTH(ends) != h)
      return false;
    const R_xlen_t n_order = XLENGTH(order);
    // A zero-length order takes the INTEGER pointer directly instead of going through
    // ints_or_null.
    out->cohort_order = n_order == 0 ? INTEGER(order) : ints_or_null(order);
    // Each copy gets h + 1 slots, so the request is at least one element even when there are no
    // cohorts.
    out->cohort_start = sel_ints((size_t)h + 1);
    out->cohort_end = sel_ints((size_t)h + 1);
    if (out->cohort_order == nullptr || out->cohort_start == nullptr ||
        out->cohort_end == nullptr)
      return false;
    // Each entry must be a unit row in 1..N, because readers use `cohort_order[i] - 1` directly as
    // a row of F and of the per-unit vectors.
    for (R_xlen_t i = 0; i < n_order; ++i) {
      const int r = out->cohort_order[i];
      if (r == NA_INTEGER || r < 1 || r > N) return false;
    }
    // A range with first > last is an empty cohort and is accepted whatever its bounds are. For
    // example, first = 5, last = 4 passes, while first = 3, last = 7 needs at least 7 entries in
    // cohort_order.
    for (int j = 0; j < h; ++j) {
      const int first = as_index(starts, j), last = as_index(ends, j);
      if (first == NA_INTEGER || last == NA_INTEGER) return false;
      // A non-empty range must lie inside cohort_order.
      if (first <= last && (first < 1 || (R_xlen_t)last > n_order)) return false;
      out->cohort_start[j] = first;
      out->cohort_end[j] = last;
    }
  }
  // Weights are per unit, so length N; the rates `a` and `mass_F` that follow are per cohort, so
  // length h.
  if ((parts & kCoreWeights) &&
      (out->w = double_element(core, "w", N)) == nullptr)
    return false;
  if ((parts & kCoreRates) && (out->a = double_element(core, "a", h)) == nullptr)
    return false;
  if ((parts & kCoreMass) &&
      (out->mass_F = double_element(core, "mass_F", h)) == nullptr)
    return false;
  // Both vectors are per unit with length N. `a_index` is the unit's A-index, which is later
  // searched among the postings of a date.
  if (parts & kCoreUnits) {
    out->cohort_index = int_element(core, "cohort_index", N);
    out->a_index = int_element(core, "a_index", N);
    if (out->cohort_index == nullptr || out->a_index == nullptr) return false;
  }
  if ((parts & kCoreLambda) && !real_element(core, "lambda", &out->lambda))
    return false;
  return true;
}

// Reads the postings and requires `all_times` to be a double vector with exactly one entry per
// posting date T. resolve_pair_dates matches calendar values against it.
bool read_imp_data(SEXP data, ImpData *out) {
  std::memset(out, 0, sizeof(*out));
  if (TYPEOF(data) != VECSXP) return false;
  if (!read_sel_postings(data, &out->postings)) return false;
  SEXP times = list_element(data, "all_times");
  if (TYPEOF(times) != REALSXP || XLENGTH(times) != out->postings.T)
    return false;
  out->T = out->postings.T;
  out->all_times = out->T == 0 ? REAL(times) : doubles_or_null(times);
  return out->all_times != nullptr;
}

// Before validation starts, `intercept_col` defaults to -1 (no intercept column) and `columns`
// defaults to R_NilValue. Slope positions are translated through `colmap` into 0-based F columns.
bool read_imp_recipe(SEXP recipe, SEXP colmap, int f_cols, ImpRecipe *out) {
  std::memset(out, 0, sizeof(*out));
  out->intercept_col = -1;
  out->columns = R_NilValue;
  if (TYPEOF(recipe) != VECSXP || !is_int_or_double(colmap)) return false;
  int p = 0;
  // `p` is limited to kMaxImpSlopes, the bound checked before anything is written to
  // `slope_col[k]`.
  if (!index_element(recipe, "p", false, 0, &p) || p < 0 || p > kMaxImpSlopes)
    return false;
  out->p = p;
  out->intercept = logical_true(list_element(recipe, "intercept"));
  const R_xlen_t n_map = XLENGTH(colmap);
  // Position `k` (1-based) of the column map as a 0-based column of F.
  auto mapped = [&](int k, int *column) {
    if (k < 1 || (R_xlen_t)k > n_map) return false;
    const int c = as_index(colmap, k - 1);
    if (c == NA_INTEGER || c < 1 || c > f_cols) return false;
    *column = c - 1;
    return true;
  };
  // The intercept position is optional. If it is absent, NA or outside the map, `intercept_col`
  // stays -1 without failing. Only an in-range position that maps to an invalid F column is an
  // error.
  if (out->intercept) {
    int position = 0;
    SEXP ii = list_element(recipe, "intercept_index");
    if (is_int_or_double(ii) && XLENGTH(ii) >= 1) position = as_index(ii, 0);
    if (position != NA_INTEGER && position >= 1 && (R_xlen_t)position <= n_map &&
        !mapped(position, &out->intercept_col))
      return false;
  }
  SEXP slope_index = list_element(recipe, "slope_index");
  if (p > 0 && (!is_int_or_double(slope_index) || XLENGTH(slope_index) != p))
    return false;
  for (int k = 0; k < p; ++k) {
    const int position = as_index(slope_index, k);
    if (position == NA_INTEGER || !mapped(position, &out->slope_col[k]))
      return false;
  }
  if (p > 0) out->columns = list_element(recipe, "slope_columns");
  return true;
}

// Resolves each date to a 1-based position in all_times. The explicit calendar index is tried
// first, then a lookup by value. Example: if `s_calendar_index` is absent, s = 7.5 and all_times =
// {1, 7.5, 9}, then `*s` = 2.
bool resolve_pair_dates(SEXP pair, const ImpData &data, int *s, int *t) {
  if (TYPEOF(pair) != VECSXP) return false;
  auto one = [&](const char *index_name, const char *value_name, int *pos) {
    SEXP index = list_element(pair, index_name);
    if (is_int_or_double(index) && XLENGTH(index) == 1) {
      const int d = as_index(index, 0);
      if (d != NA_INTEGER && d >= 1 && d <= data.T) {
        *pos = d;
        return true;
      }
    }
    SEXP value = list_element(pair, value_name);
    double v = 0.0;
    if (!is_int_or_double(value) || XLENGTH(value) != 1 ||
        !read_real_scalar(value, &v))
      return false;
    // Linear scan with exact equality, so the first of any duplicate times wins and a value that
    // differs only by rounding is not found.
    for (int d = 0; d < data.T; ++d) {
      if (data.all_times[d] == v) {
        *pos = d + 1;
        return true;
      }
    }
    return false;
  };
  // Because of the &&, `t` is resolved only when `s` was resolved.
  return one("s_calendar_index", "s", s) && one("t_calendar_index", "t", t);
}

// Any value below 1, including negatives, becomes 0. Callers read 0 as "no chunking", one batch
// per cohort.
bool read_chunk_rows_arg(SEXP chunk_rows, int *value) {
  int v = 0;
  if (!read_int_scalar(chunk_rows, &v)) return false;
  *value = v < 1 ? 0 : v;
  return true;
}

// Returns the list unprotected, so the caller must PROTECT it. `names` needs n entries. The labels
// are attached before they are filled, so they stay reachable through the protected list while
// Rf_mkChar allocates.
SEXP imp_named_list(int n, const char *const names[]) {
  SEXP out = alloc_vector_or_null(VECSXP, n);
  if (out == R_NilValue) return out;
  PROTECT(out);
  SEXP labels = alloc_vector_or_null(STRSXP, n);
  if (labels == R_NilValue) {
    UNPROTECT(1);
    return R_NilValue;
  }
  Rf_setAttrib(out, R_NamesSymbol, labels);
  for (int i = 0; i < n; ++i) SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  UNPROTECT(1);
  return out;
}

// Turns n 1-based F columns into 0-based ones, for example 3 becomes 2. The whole read fails on a
// wrong length, an NA, or any column outside 1..f_cols.
bool read_f_columns(SEXP x, int f_cols, int n, int *out) {
  if (!is_int_or_double(x) || XLENGTH(x) != n) return false;
  for (int k = 0; k < n; ++k) {
    const int c = as_index(x, k);
    if (c == NA_INTEGER || c < 1 || c > f_cols) return false;
    out[k] = c - 1;
  }
  return true;
}

// A record with no beta is a fit with no terms (n = 0). The columns may then be absent, but if
// present they must be empty. Alpha is read only when its name is given and the element exists;
// otherwise it stays 0 from the memset.
bool read_imp_linear(SEXP record, const char *cols_name, const char *beta_name,
                     const char *alpha_name, int f_cols, int max_n,
                     ImpLinear *out) {
  std::memset(out, 0, sizeof(*out));
  if (TYPEOF(record) != VECSXP) return false;
  SEXP beta = list_element(record, beta_name);
  if (beta != R_NilValue && TYPEOF(beta) != REALSXP) return false;
  const R_xlen_t n_beta = beta == R_NilValue ? 0 : XLENGTH(beta);
  if (n_beta > max_n) return false;
  const int n = (int)n_beta;
  out->n = n;
  out->cols = sel_ints((size_t)n + 1);
  out->beta = n == 0 ? nullptr : doubles_or_null(beta);
  if (out->cols == nullptr || (n > 0 && out->beta == nullptr)) return false;
  SEXP cols = list_element(record, cols_name);
  if (!(n == 0 && cols == R_NilValue) && !read_f_columns(cols, f_cols, n, out->cols))
    return false;
  if (alpha_name != nullptr && list_element(record, alpha_name) != R_NilValue &&
      !real_element(record, alpha_name, &out->alpha))
    return false;
  return true;
}

// The postings of date d occupy 1-based positions date_start..date_end, and their A-indices
// increase. `*hint` is a previous hit. If the hint lies in this date's range and below `a`, the
// search gallops forward from it; otherwise the whole range is searched. The hint changes only on
// a hit.
R_xlen_t posting_search(const SelPanel &post, int d, int a, R_xlen_t *hint) {
  const R_xlen_t first = post.date_start[d - 1] - 1, last = post.date_end[d - 1] - 1;
  const int *units = post.post_a_index;
  R_xlen_t lo = first, hi = last;
  const R_xlen_t h = *hint;
  if (h >= first && h <= last) {
    if (units[h] == a) return h;
    if (units[h] < a) {
      // Gallop: the A-indices of a date increase, so `a` lies past h.
      R_xlen_t step = 1, prev = h;
      // Example: with hint 10, probes 11 and 13 are below `a` and probe 17 is not. That gives prev
      // = 13 and step = 4, so 14..17 is searched.
      while (prev + step <= last && units[prev + step] < a) {
        prev += step;
        step *= 2;
      }
      lo = prev + 1;
      hi = prev + step < last ? prev + step : last;
    }
  }
  R_xlen_t none = -1;
  const R_xlen_t found = find_posting_in_range(units, lo, hi, a, &none);
  if (found >= 0) *hint = found;
  return found;
}

// `*both` is false when either date has no postings. That means no unit can appear at both dates,
// and it still returns true. False is returned only for ranges outside 1 <= first <= last <=
// n_post.
bool pair_posting_ranges(const SelPanel &post, int s, int t, bool *both) {
  const int cs = post.date_count[s - 1], ct = post.date_count[t - 1];
  *both = cs != NA_INTEGER && ct != NA_INTEGER && cs >= 1 && ct >= 1;
  if (!*both) return true;
  const int dates[2] = {s, t};
  for (int d : dates) {
    const int first = post.date_start[d - 1], last = post.date_end[d - 1];
    if (first == NA_INTEGER || last == NA_INTEGER || first < 1 || last < first ||
        (R_xlen_t)last > post.n_post)
      return false;
  }
  return true;
}

// Returns 0 when `a` is NA or below 1, or when the unit is not posted at both dates. Returns -1
// for a bad observation index or a non-finite change. Otherwise returns 1 with `dy` = y at t minus
// y at s, for example 5.5 - 2.0 = 3.5. Each date keeps its own search hint.
int pair_change(const SelPanel &post, int s, int t, int a, R_xlen_t *hint_s,
                R_xlen_t *hint_t, double *dy) {
  if (a == NA_INTEGER || a < 1) return 0;
  const R_xlen_t ps = posting_search(post, s, a, hint_s);
  if (ps < 0) return 0;
  const R_xlen_t pt = posting_search(post, t, a, hint_t);
  if (pt < 0) return 0;
  const int os = post.post_obs_index[ps], ot = post.post_obs_index[pt];
  if (os == NA_INTEGER || ot == NA_INTEGER || os < 1 || ot < 1 ||
      (R_xlen_t)os > post.n_y || (R_xlen_t)ot > post.n_y)
    return -1;
  *dy = post.y[ot - 1] - post.y[os - 1];
  return std::isfinite(*dy) ? 1 : -1;
}

// `id` is 1-based. A non-list or an out-of-range id gives R_NilValue instead of an error.
SEXP imp_list_at(SEXP list, int id) {
  if (TYPEOF(list) != VECSXP || id == NA_INTEGER || id < 1 || id > XLENGTH(list))
    return R_NilValue;
  return VECTOR_ELT(list, id - 1);
}
