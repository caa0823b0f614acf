// IPW influence for propensity models whose design is given per A-unit:
// the risk set of one date pair, and the dense influence columns of a chunk
// of consecutive A-units from each model's sparse influence values.
#include <algorithm>
#include <climits>
#include <cmath>

#include "propensity/propensity.h"

namespace {

// A non-object vector of `type`, its elements (materialising a deferred
// one), or nullptr.
const int *int_elements(SEXP x) {
  // A classed vector, or one of another type, yields nullptr, which the callers treat as invalid
  // input.
  return TYPEOF(x) == INTSXP && !OBJECT(x) ? ints_or_null(x) : nullptr;
}
const double *double_elements(SEXP x) {
  return TYPEOF(x) == REALSXP && !OBJECT(x) ? doubles_or_null(x) : nullptr;
}

// Column names of a design whose dimnames are list(rows, columns) with a
// character vector of its p columns; R_NilValue otherwise.
SEXP design_column_names(SEXP design, int p) {
  // Names are returned only when dimnames is a two-element list whose second entry holds exactly p
  // strings.
  SEXP dimnames = Rf_getAttrib(design, R_DimNamesSymbol);
  if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return R_NilValue;
  SEXP columns = VECTOR_ELT(dimnames, 1);
  if (TYPEOF(columns) != STRSXP || XLENGTH(columns) != p) return R_NilValue;
  return columns;
}

}  // namespace

// Builds the risk set of one date pair: the A-units present in both date slices, with their cohort
// group, weight, both outcomes and design row. It returns R NULL on any invalid argument or when
// the match count differs from the expected count.
extern "C" SEXP C_vask_custom_ipw_collect(SEXP post_a_index,
                                          SEXP post_obs_index, SEXP bounds,
                                          SEXP unit_cohorts, SEXP unit_weights,
                                          SEXP design, SEXP y,
                                          SEXP cohort_groups, SEXP control) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  const int *a_idx = int_elements(post_a_index);
  const int *obs_idx = int_elements(post_obs_index);
  const int *cohorts = int_elements(unit_cohorts);
  const double *weights = double_elements(unit_weights);
  const double *outcomes = double_elements(y);
  const int *groups = ints_or_null(cohort_groups);
  const int *slices = ints_or_null(bounds);
  const int *ctl = ints_or_null(control);
  int rows = 0, p = 0;
  const double *Z = nullptr;
  int64_t n_units, expected, step, group_count, recorded = 0, last_unit = 0;
  R_xlen_t postings, outcome_count, cohort_count;
  int64_t s_at, s_end, t_at, t_end;
  SEXP risk_a_idx, risk_gi, risk_w, y0, y1, Z_use, names;
  // Every vector argument must be readable; the cohort groups, bounds and control must also be
  // plain integer vectors.
  if (a_idx == nullptr || obs_idx == nullptr || cohorts == nullptr ||
      weights == nullptr || outcomes == nullptr || groups == nullptr ||
      slices == nullptr || ctl == nullptr)
    goto done;
  if (TYPEOF(cohort_groups) != INTSXP || TYPEOF(bounds) != INTSXP ||
      TYPEOF(control) != INTSXP || XLENGTH(bounds) != 4 ||
      XLENGTH(control) != 4)
    goto done;
  postings = XLENGTH(post_a_index);
  if (XLENGTH(post_obs_index) != postings) goto done;
  // The four bounds are 1-based positions into the posting vectors: slices[0..1] delimit the first
  // date's postings and slices[2..3] the second date's.
  for (int k = 0; k < 4; ++k)
    if (slices[k] == NA_INTEGER || slices[k] < 1 || slices[k] > postings)
      goto done;
  // A range may not be reversed; an equal start and end gives a slice of one posting.
  if (slices[0] > slices[1] || slices[2] > slices[3]) goto done;
  if (OBJECT(design) || !read_double_matrix_dims(design, &rows, &p) || p < 1)
    goto done;
  Z = doubles_or_null(design);
  if (Z == nullptr) goto done;
  for (int k = 0; k < 4; ++k)
    if (ctl[k] == NA_INTEGER || ctl[k] < 1) goto done;
  // control holds, in order, the unit count, the expected risk-set size, the block size and the
  // number of groups, each at least one.
  n_units = ctl[0];
  expected = ctl[1];
  step = ctl[2];
  group_count = ctl[3];
  cohort_count = XLENGTH(cohort_groups);
  // The design must have one row per A-unit, and so must the cohort and weight vectors.
  if (cohort_count < 1 || n_units != rows ||
      XLENGTH(unit_cohorts) != n_units || XLENGTH(unit_weights) != n_units)
    goto done;
  outcome_count = XLENGTH(y);

  // Every output is sized to the expected count up front; a failed allocation leaves result NULL.
  risk_a_idx = alloc_vector_or_null(INTSXP, expected);
  if (risk_a_idx == R_NilValue) goto done;
  PROTECT(risk_a_idx), ++held;
  risk_gi = alloc_vector_or_null(INTSXP, expected);
  if (risk_gi == R_NilValue) goto done;
  PROTECT(risk_gi), ++held;
  risk_w = alloc_vector_or_null(REALSXP, expected);
  if (risk_w == R_NilValue) goto done;
  PROTECT(risk_w), ++held;
  y0 = alloc_vector_or_null(REALSXP, expected);
  if (y0 == R_NilValue) goto done;
  PROTECT(y0), ++held;
  y1 = alloc_vector_or_null(REALSXP, expected);
  if (y1 == R_NilValue) goto done;
  PROTECT(y1), ++held;
  Z_use = alloc_double_matrix_or_null((int)expected, p);
  if (Z_use == R_NilValue) goto done;
  PROTECT(Z_use), ++held;

  // Merge walk over the two date slices (each sorted by A-unit), in blocks
  // of `step` A-units with an interrupt check per block. Bounds are 64-bit
  // so no block end can overflow.
  s_at = slices[0];
  s_end = slices[1];
  t_at = slices[2];
  t_end = slices[3];
  // For example, n_units = 250 with step = 100 gives the blocks 1..100, 101..200 and 201..250.
  for (int64_t lo = 1; lo <= n_units;) {
    const int64_t hi = std::min<int64_t>(n_units, lo + step - 1);
    R_CheckUserInterrupt();
    while (s_at <= s_end && a_idx[s_at - 1] < lo) ++s_at;
    while (t_at <= t_end && a_idx[t_at - 1] < lo) ++t_at;
    // A merge of two sorted lists: the pointer at the smaller unit advances until both name the
    // same unit, and a unit past the block end is left for the next block.
    while (s_at <= s_end && t_at <= t_end) {
      const int P = a_idx[s_at - 1], Q = a_idx[t_at - 1];
      if (std::max(P, Q) > hi) break;
      if (P != Q) {
        if (P < Q)
          ++s_at;
        else
          ++t_at;
        continue;
      }
      // Matched units must strictly increase across the walk; a repeated or out-of-order unit
      // rejects the whole call.
      if (P <= last_unit) goto done;
      const int k = cohorts[P - 1];
      // Units whose cohort is out of range, or whose cohort maps to an NA or nonpositive group,
      // are skipped without being recorded.
      if (k < 1 || k > cohort_count || groups[k - 1] == NA_INTEGER ||
          groups[k - 1] < 1) {
        ++s_at;
        ++t_at;
        continue;
      }
      // A group beyond group_count, or more matches than expected, rejects the call.
      if (groups[k - 1] > group_count || recorded >= expected) goto done;
      const int os = obs_idx[s_at - 1], ot = obs_idx[t_at - 1];
      if (os == NA_INTEGER || ot == NA_INTEGER || os < 1 || ot < 1 ||
          os > outcome_count || ot > outcome_count)
        goto done;
      const double ys = outcomes[os - 1], yt = outcomes[ot - 1];
      // The difference is checked as well, because two finite outcomes of opposite sign can differ
      // by more than the double range.
      if (!std::isfinite(ys) || !std::isfinite(yt) ||
          !std::isfinite(yt - ys))
        goto done;
      INTEGER(risk_a_idx)[recorded] = P;
      INTEGER(risk_gi)[recorded] = groups[k - 1];
      REAL(risk_w)[recorded] = weights[P - 1];
      REAL(y0)[recorded] = ys;
      REAL(y1)[recorded] = yt;
      double *row = REAL(Z_use);
      // Copies design row P into row `recorded` of Z_use; both are column-major, with rows and
      // expected as their leading dimensions.
      for (int j = 0; j < p; ++j)
        row[recorded + expected * j] = Z[(P - 1) + (int64_t)rows * j];
      last_unit = P;
      ++recorded;
      ++s_at;
      ++t_at;
    }
    lo = hi + 1;
  }
  // Fewer matches than expected also rejects, so success means exactly `expected` rows were
  // filled.
  if (recorded < expected) goto done;

  {
    // Only column names are carried over; the row slot of the dimnames stays NULL.
    SEXP columns = design_column_names(design, p);
    if (columns != R_NilValue) {
      SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 1, columns);
      Rf_setAttrib(Z_use, R_DimNamesSymbol, dimnames);
      UNPROTECT(1);
    }
  }
  result = PROTECT(Rf_allocVector(VECSXP, 6));
  ++held;
  names = PROTECT(Rf_allocVector(STRSXP, 6));
  ++held;
  {
    const char *labels[] = {"risk_a_idx", "risk_gi", "risk_w",
                            "y0",         "y1",      "Z_use"};
    SEXP parts[] = {risk_a_idx, risk_gi, risk_w, y0, y1, Z_use};
    for (int k = 0; k < 6; ++k) {
      SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
      SET_VECTOR_ELT(result, k, parts[k]);
    }
  }
  Rf_setAttrib(result, R_NamesSymbol, names);

done:
  // On the error paths result is still NULL, and the partly filled vectors are dropped along with
  // their protections.
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}

// Builds the dense F × M influence block for A-units first..last. Column i combines model i's
// sparse listed values with a cohort-group term scaled by each unit's multiplier. Any invalid
// argument or non-finite entry yields NULL.
extern "C" SEXP C_vask_custom_ipw_if_chunk(SEXP chunk, SEXP multipliers,
                                           SEXP unit_cohorts,
                                           SEXP cohort_groups,
                                           SEXP model_units,
                                           SEXP model_values,
                                           SEXP model_coefficients,
                                           SEXP model_scales) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  int K = 0, M = 0;
  const int *range = ints_or_null(chunk);
  const double *h = doubles_or_null(multipliers);
  const int *cohorts = ints_or_null(unit_cohorts);
  const double *scales = doubles_or_null(model_scales);
  const int *groups = nullptr;
  int64_t first, last, F;
  SEXP dim;
  double *out;
  if (range == nullptr || h == nullptr || cohorts == nullptr ||
      scales == nullptr || TYPEOF(chunk) != INTSXP ||
      TYPEOF(unit_cohorts) != INTSXP || XLENGTH(chunk) != 2)
    goto done;
  if (range[0] == NA_INTEGER || range[1] == NA_INTEGER || range[0] < 1 ||
      range[1] < range[0])
    goto done;
  first = range[0];
  last = range[1];
  // The chunk covers F consecutive units, and the multipliers and cohorts are given per unit of
  // the chunk, not per unit overall.
  F = last - first + 1;
  if (XLENGTH(multipliers) != F || XLENGTH(unit_cohorts) != F) goto done;
  if (TYPEOF(cohort_groups) != INTSXP) goto done;
  dim = Rf_getAttrib(cohort_groups, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) goto done;
  // cohort_groups is K × M: row c of column i gives the group of cohort c in model i.
  K = INTEGER(dim)[0];
  M = INTEGER(dim)[1];
  if (K == NA_INTEGER || M == NA_INTEGER || K < 1 || M < 1 ||
      (int64_t)K * M != XLENGTH(cohort_groups))
    goto done;
  groups = ints_or_null(cohort_groups);
  if (groups == nullptr) goto done;
  // Each model has one list entry (units, values, coefficients) and one scale.
  if (TYPEOF(model_units) != VECSXP || TYPEOF(model_values) != VECSXP ||
      TYPEOF(model_coefficients) != VECSXP || XLENGTH(model_units) != M ||
      XLENGTH(model_values) != M || XLENGTH(model_coefficients) != M ||
      XLENGTH(model_scales) != M)
    goto done;

  result = alloc_double_matrix_or_null((int)F, M);
  if (result == R_NilValue) goto done;
  PROTECT(result);
  ++held;
  out = REAL(result);
  for (int i = 0; i < M; ++i) {
    SEXP units_i = VECTOR_ELT(model_units, i);
    SEXP values_i = VECTOR_ELT(model_values, i);
    SEXP coefs_i = VECTOR_ELT(model_coefficients, i);
    if (TYPEOF(units_i) != INTSXP || TYPEOF(values_i) != REALSXP ||
        TYPEOF(coefs_i) != REALSXP || XLENGTH(units_i) != XLENGTH(values_i))
      goto fail;
    const R_xlen_t n_coef = XLENGTH(coefs_i);
    // Coefficients are three stacked blocks of C entries, read as a, b and c per group; for
    // example, length 6 gives C = 2, with a at 0..1, b at 2..3 and c at 4..5.
    if (n_coef < 3 || n_coef % 3 != 0) goto fail;
    const int64_t C = n_coef / 3;
    const int *units = ints_or_null(units_i);
    const double *E_values = doubles_or_null(values_i);
    const double *coef = doubles_or_null(coefs_i);
    if (units == nullptr || E_values == nullptr || coef == nullptr) goto fail;
    const R_xlen_t n_listed = XLENGTH(units_i);
    // First listed unit >= first (lower bound by bisection).
    R_xlen_t lo = 0, hi = n_listed;
    // Lower bound: with listed units {3, 5, 9} and first = 4, the search stops at position 1, unit
    // 5.
    while (lo < hi) {
      const R_xlen_t mid = lo + (hi - lo - 1) / 2;
      if (units[mid] < first)
        lo = mid + 1;
      else
        hi = mid;
    }
    // Within the chunk the listed units must strictly increase, which the forward-only pointer
    // below relies on; units after last are not checked.
    for (R_xlen_t j = lo + 1; j < n_listed && units[j] <= last; ++j)
      if (units[j] <= units[j - 1]) goto fail;
    R_xlen_t next = lo;
    const double B_i = scales[i];
    const int *groups_i = groups + (int64_t)K * i;
    for (int64_t k = 0; k < F; ++k) {
      const int64_t unit = first + k;
      double E = 0.0, D = 0.0;
      // A listed unit contributes its value E and an indicator D of 1; an unlisted unit has E = D
      // = 0.
      if (next < n_listed && units[next] == unit) {
        E = E_values[next];
        D = 1.0;
        ++next;
      }
      const int c = cohorts[k];
      double entry = 0.0;
      // A unit with an out-of-range cohort, or whose cohort's group in this model is NA or outside
      // 1..C, gets an entry of zero.
      if (c != NA_INTEGER && c >= 1 && c <= K) {
        const int g = groups_i[c - 1];
        if (g != NA_INTEGER && g >= 1 && g <= C) {
          const double a_g = coef[g - 1], b_g = coef[C + g - 1],
                       c_g = coef[2 * C + g - 1];
          // For example, D = 1, c_g = 0.2, h = 2, b_g = 0.4, a_g = 1 and E = 0 give ((0.8 × 2) /
          // 0.4) × 1 = 4.
          entry = (((D - c_g) * h[k]) / b_g) * a_g + E * B_i;
          if (!std::isfinite(entry)) goto fail;
        }
      }
      // Column-major with F rows, so unit k of model i lands at k + F × i.
      out[k + F * i] = entry;
    }
  }
  goto done;
// A malformed model or a non-finite entry discards the whole block.
fail:
  result = R_NilValue;
done:
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
