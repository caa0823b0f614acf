// C_vask_sel_ref_lookup, C_vask_sel_ref_slice and C_vask_sel_date_rows: the
// keyed searches and date membership of the selection records, exposed to R.
#include <climits>
#include <cmath>

#include "selection/selection.h"

namespace {

// True only for an integer or double vector with no class attribute whose storage
// readable_storage_or_null can hand out.
bool unclassed_index_vector(SEXP x) {
  return (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) &&
         Rf_getAttrib(x, R_ClassSymbol) == R_NilValue &&
         readable_storage_or_null(x) != nullptr;
}

// The elements of an integer or double vector as doubles (NA as NaN).
const double *as_doubles(SEXP x) {
  // A double vector is read in place; an integer vector is converted into sel_doubles scratch.
  if (TYPEOF(x) == REALSXP) return doubles_or_null(x);
  const R_xlen_t n = XLENGTH(x);
  const int *v = ints_or_null(x);
  double *out = sel_doubles((size_t)n);
  if (v == nullptr || out == nullptr) return nullptr;
  // Integer NA becomes NaN, so callers need only a single isnan test to refuse missing values.
  for (R_xlen_t i = 0; i < n; ++i) out[i] = v[i] == NA_INTEGER ? NAN : v[i];
  return out;
}

// An exact small integer argument (length 1; a double must be integral).
bool read_exact_int(SEXP x, int *value) {
  int64_t v = 0;
  // read_scalar_count yields a 64-bit count; NA_INTEGER is refused before the value is narrowed to
  // int.
  if (!read_scalar_count(x, &v) || v == NA_INTEGER) return false;
  *value = (int)v;
  return true;
}

// Column names of a matrix's dimnames, or R_NilValue.
SEXP column_names(SEXP values) {
  SEXP dn = Rf_getAttrib(values, R_DimNamesSymbol);
  // Dimnames must be a two-element list; element 1 is the column names, which can itself be NULL.
  if (TYPEOF(dn) != VECSXP || XLENGTH(dn) != 2) return R_NilValue;
  return VECTOR_ELT(dn, 1);
}

}  // namespace

// Matches each element of x against the keys in table, like R's match: the result holds each
// element's 1-based position in table, or NA when it is absent. For example, table (2, 5, 9) and x
// (5, 3) give (2, NA). Any unusable argument makes the result R NULL rather than an R error.
SEXP C_vask_sel_ref_lookup(SEXP x, SEXP table) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  if (!unclassed_index_vector(x) || !unclassed_index_vector(table)) goto fail;
  // Results are 1-based ints, so the table length is capped where at + 1 still fits an int.
  if (XLENGTH(table) > INT_MAX) goto fail;
  {
    const R_xlen_t n = XLENGTH(x), m = XLENGTH(table);
    const double *keys = as_doubles(table);
    const double *values = as_doubles(x);
    if (keys == nullptr || values == nullptr) goto fail;
    for (R_xlen_t k = 0; k < m; ++k) {
      // Strictly increasing keys are required: a duplicate or NaN fails the call, because
      // hinted_search expects ascending keys.
      if (std::isnan(keys[k]) || (k > 0 && !(keys[k - 1] < keys[k]))) goto fail;
    }
    for (R_xlen_t i = 0; i < n; ++i) {
      // A single NaN in x fails the whole call; no NA is propagated.
      if (std::isnan(values[i])) goto fail;
    }
    result = alloc_vector_or_null(INTSXP, n);
    if (result == R_NilValue) goto fail;
    PROTECT(result);
    ++held;
    int *out = INTEGER(result);
    // One hint is shared by the whole scan, so a sorted x resumes near the previous hit.
    R_xlen_t hint = -1;
    for (R_xlen_t i = 0; i < n; ++i) {
      const R_xlen_t at = hinted_search(keys, m, values[i], &hint);
      out[i] = at < 0 ? NA_INTEGER : (int)(at + 1);
    }
  }
  goto done;
// Both exits restore the vmax mark, which releases scratch, and unprotect exactly the held count
// of PROTECTs made.
fail:
  result = R_NilValue;
done:
  vmaxset(mark);
  UNPROTECT(held);
  return result;
}

// Each whole-number index v in 1..bounds[1] is looked up as key v + bounds[0], and values are
// gathered at the matches. Mode 1 returns a vector of values. Mode 2 returns matrix rows with
// every column. Mode 3 returns only the columns listed in cols. For example, offset 100 and index
// 3 search for key 103.
SEXP C_vask_sel_ref_slice(SEXP mode, SEXP index, SEXP bounds, SEXP keys,
                          SEXP values, SEXP cols) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0, m = 0;
  if (!read_exact_int(mode, &m) || m < 1 || m > 3) goto fail;
  if (!unclassed_index_vector(index) || TYPEOF(bounds) != REALSXP ||
      XLENGTH(bounds) != 2 || TYPEOF(keys) != REALSXP ||
      TYPEOF(values) != REALSXP) {
    goto fail;
  }
  if (XLENGTH(index) > INT_MAX || XLENGTH(keys) > INT_MAX) goto fail;
  {
    const double *bound = doubles_or_null(bounds);
    const double *key = doubles_or_null(keys);
    const double *value = doubles_or_null(values);
    if (bound == nullptr || key == nullptr || value == nullptr) goto fail;
    const double offset = bound[0], upper = bound[1];
    if (!std::isfinite(offset) || !std::isfinite(upper)) goto fail;
    const int n = (int)XLENGTH(index);
    const R_xlen_t n_keys = XLENGTH(keys);
    int *found = sel_ints((size_t)n);
    if (found == nullptr) goto fail;
    R_xlen_t hint = -1;
    for (int i = 0; i < n; ++i) {
      double v = 0.0;
      if (TYPEOF(index) == INTSXP) {
        const int iv = ints_or_null(index)[i];
        if (iv == NA_INTEGER) goto fail;
        v = iv;
      } else {
        v = doubles_or_null(index)[i];
        // A double index must be finite and integral; 2.5 fails the call.
        if (!std::isfinite(v) || v != std::floor(v)) goto fail;
      }
      if (!(v >= 1.0 && v <= upper)) goto fail;
      const R_xlen_t at = hinted_search(key, n_keys, v + offset, &hint);
      // Every index must find its key; a single miss fails the call.
      if (at < 0) goto fail;
      found[i] = (int)at;
    }
    if (m == 1) {
      // In mode 1, values must hold exactly one entry per key.
      if (XLENGTH(values) != n_keys) goto fail;
      result = alloc_vector_or_null(REALSXP, n);
      if (result == R_NilValue) goto fail;
      PROTECT(result);
      ++held;
      double *out = REAL(result);
      for (int i = 0; i < n; ++i) out[i] = value[found[i]];
      goto done;
    }
    int rows = 0, ncol = 0;
    // Matrix rows must pair one-to-one with keys.
    if (!read_double_matrix_dims(values, &rows, &ncol) || rows != n_keys)
      goto fail;
    const int *chosen = nullptr;
    int n_out = ncol;
    if (m == 3) {
      if (TYPEOF(cols) != INTSXP || XLENGTH(cols) > INT_MAX) goto fail;
      chosen = ints_or_null(cols);
      if (chosen == nullptr) goto fail;
      n_out = (int)XLENGTH(cols);
      for (int j = 0; j < n_out; ++j) {
        // Columns are 1-based and checked against ncol; repeats are allowed.
        if (chosen[j] == NA_INTEGER || chosen[j] < 1 || chosen[j] > ncol)
          goto fail;
      }
    }
    SEXP names = column_names(values);
    SEXP out_names = R_NilValue;
    if (m == 2 && names != R_NilValue) {
      out_names = names;
    } else if (m == 3 && TYPEOF(names) == STRSXP && XLENGTH(names) == ncol) {
      out_names = alloc_vector_or_null(STRSXP, n_out);
      if (out_names == R_NilValue) goto fail;
      // out_names stays protected while the result matrix is allocated.
      PROTECT(out_names);
      ++held;
      for (int j = 0; j < n_out; ++j)
        SET_STRING_ELT(out_names, j, STRING_ELT(names, chosen[j] - 1));
    }
    result = alloc_double_matrix_or_null(n, n_out);
    if (result == R_NilValue) goto fail;
    PROTECT(result);
    ++held;
    double *out = REAL(result);
    for (int j = 0; j < n_out; ++j) {
      const int source = chosen == nullptr ? j : chosen[j] - 1;
      const double *column = value + (size_t)rows * source;
      // Both matrices are column-major. With rows = 4, source column 1 and found[i] = 2, the entry
      // read is value[4 * 1 + 2].
      for (int i = 0; i < n; ++i) out[(size_t)n * j + i] = column[found[i]];
    }
    if (out_names != R_NilValue) {
      // Element 0 of the dimnames is left NULL, so only column names are set.
      SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
      ++held;
      SET_VECTOR_ELT(dn, 1, out_names);
      Rf_setAttrib(result, R_DimNamesSymbol, dn);
    }
  }
  goto done;
fail:
  result = R_NilValue;
done:
  vmaxset(mark);
  UNPROTECT(held);
  return result;
}

namespace {

// The singleton tables of C_vask_sel_date_rows, read into a panel view.
bool read_singleton_list(SEXP singletons, R_xlen_t n_rows, SelPanel *p) {
  // These are reset first, so a NULL or refused list leaves no singleton tables.
  p->n_singleton = 0;
  p->unit_id_key = nullptr;
  if (singletons == R_NilValue) return true;
  // The list is positional: id per state row, unit keys, observation counts, first observations,
  // calendar indices.
  if (TYPEOF(singletons) != VECSXP || XLENGTH(singletons) != 5) return false;
  SEXP id = VECTOR_ELT(singletons, 0), key = VECTOR_ELT(singletons, 1);
  SEXP n_obs = VECTOR_ELT(singletons, 2), start = VECTOR_ELT(singletons, 3);
  SEXP calendar = VECTOR_ELT(singletons, 4);
  if (!unclassed_index_vector(id) || XLENGTH(id) != n_rows ||
      TYPEOF(key) != REALSXP || TYPEOF(n_obs) != INTSXP ||
      XLENGTH(n_obs) != XLENGTH(key) || !unclassed_index_vector(start) ||
      XLENGTH(start) != XLENGTH(key) || TYPEOF(calendar) != INTSXP) {
    return false;
  }
  p->id = id;
  p->unit_id_key = doubles_or_null(key);
  p->n_units = XLENGTH(key);
  p->n_obs = ints_or_null(n_obs);
  p->obs_start = start;
  p->calendar_index = ints_or_null(calendar);
  p->n_calendar_index = XLENGTH(calendar);
  if (p->unit_id_key == nullptr || p->n_obs == nullptr ||
      p->calendar_index == nullptr) {
    // The key is cleared so that a half-read table is not taken as present.
    p->unit_id_key = nullptr;
    return false;
  }
  p->n_singleton = 1;
  return true;
}

}  // namespace

// For each state row, gives 1 or 0 as doubles: whether the row's A-unit has a posting within the
// date's posting range. A row without a usable A-unit is resolved through the singleton tables
// instead.
SEXP C_vask_sel_date_rows(SEXP rows, SEXP a_index, SEXP post_a_index,
                          SEXP range, SEXP singletons, SEXP date) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0, d = 0;
  SelPanel panel = {};
  if (!unclassed_index_vector(rows) || XLENGTH(rows) < 1 ||
      XLENGTH(rows) > INT_MAX || TYPEOF(a_index) != INTSXP ||
      TYPEOF(post_a_index) != INTSXP || !read_exact_int(date, &d)) {
    goto fail;
  }
  if (XLENGTH(a_index) > INT_MAX) goto fail;
  // Singleton ids must line up one-to-one with the a_index rows.
  if (!read_singleton_list(singletons, XLENGTH(a_index), &panel)) goto fail;
  {
    const int *units = ints_or_null(a_index);
    const int *posted = ints_or_null(post_a_index);
    if (units == nullptr || posted == nullptr) goto fail;
    panel.g = (int)XLENGTH(a_index);
    // The date's postings: searched only for a usable (first, last) range.
    R_xlen_t first = 0, last = -1;
    // A missing or out-of-bounds range is not an error. It leaves the range empty (first 0, last
    // -1), so every posted unit reads 0. Bounds (3, 5) give postings 2..4.
    if (TYPEOF(range) == INTSXP && XLENGTH(range) == 2) {
      const int *bounds = ints_or_null(range);
      if (bounds != nullptr && bounds[0] != NA_INTEGER &&
          bounds[1] != NA_INTEGER && bounds[0] >= 1 &&
          (R_xlen_t)bounds[1] <= XLENGTH(post_a_index) &&
          bounds[1] >= bounds[0]) {
        first = bounds[0] - 1;
        last = bounds[1] - 1;
      }
    }
    const int n = (int)XLENGTH(rows);
    result = alloc_vector_or_null(REALSXP, n);
    if (result == R_NilValue) goto fail;
    PROTECT(result);
    ++held;
    double *out = REAL(result);
    // The hints carry over between rows, so neighbouring units reuse the previous search position.
    R_xlen_t post_hint = -1, unit_hint = -1;
    for (int i = 0; i < n; ++i) {
      const int r = as_index(rows, i);
      // Rows are checked against 1..g here because they index units.
      if (r == NA_INTEGER || r < 1 || r > panel.g) goto fail;
      const int a = units[r - 1];
      int member = 0;
      // An NA or nonpositive A-unit marks a row with no postings.
      if (a != NA_INTEGER && a >= 1) {
        member = (last >= first &&
                  find_posting_in_range(posted, first, last, a, &post_hint) >= 0)
                     ? 1
                     : 0;
      } else {
        member = singleton_member(panel, r, d, &unit_hint);
      }
      out[i] = member;
    }
  }
  goto done;
fail:
  result = R_NilValue;
done:
  vmaxset(mark);
  UNPROTECT(held);
  return result;
}
