// Zero run: a run of consecutive groups whose cached adjoint templates are
// still valid, so the R layer can reuse their lambda and nu instead of
// solving those groups again.
#include <climits>

#include "reconstruction/reconstruction.h"

namespace {

constexpr int kTemplateCheckNodes = 4096;

// Linear scan of excluded. Its values were range-checked by C_gmm_reconstruction_zero_run.
bool is_excluded(SEXP excluded, int g) {
  const int *v = INTEGER(excluded);
  const R_xlen_t n = XLENGTH(excluded);
  for (R_xlen_t i = 0; i < n; ++i)
    if (v[i] == g) return true;
  return false;
}

bool is_length_one_number(SEXP x) {
  return (is_plain_typed(x, INTSXP) || is_plain_typed(x, REALSXP)) &&
         XLENGTH(x) == 1;
}

}  // namespace

extern "C" int vask_reconstruction_zero_hit(SEXP templates, SEXP groups,
                                            SEXP cells, SEXP excluded, SEXP N,
                                            int g, SEXP *cell_ids_out,
                                            SEXP *lambda_out, SEXP *nu_out) {
  // A group id outside either list is not a hit.
  if (g < 1 || g > XLENGTH(groups) || g > XLENGTH(templates)) return 0;
  if (is_excluded(excluded, g)) return 0;
  SEXP group = VECTOR_ELT(groups, g - 1);
  SEXP saved = VECTOR_ELT(templates, g - 1);
  if (!is_named_list(group) || !is_named_list(saved)) return 0;
  SEXP cell_ids = record_element(group, "cell_ids");
  // A group with no cells is never a hit.
  if (!is_plain_typed(cell_ids, INTSXP) || XLENGTH(cell_ids) == 0) return 0;
  const R_xlen_t n = XLENGTH(cell_ids);
  const int *ids = INTEGER(cell_ids);
  for (R_xlen_t i = 0; i < n; ++i)
    if (ids[i] == NA_INTEGER || ids[i] < 1 || ids[i] > XLENGTH(cells))
      return 0;
  SEXP p_value = record_element(group, "p");
  if (!is_plain_typed(p_value, INTSXP) || XLENGTH(p_value) != 1 ||
      INTEGER(p_value)[0] == NA_INTEGER || INTEGER(p_value)[0] < 0)
    return 0;
  const int p = INTEGER(p_value)[0];

  SEXP lambda = record_element(saved, "lambda");
  SEXP nu = record_element(saved, "nu");
  SEXP saved_group = record_element(saved, "group");
  SEXP saved_cells = record_element(saved, "cells");
  SEXP saved_N = record_element(saved, "N");
  // The saved lambda must have one value per cell of the group, and nu one value per column (p).
  if (!is_plain_typed(lambda, REALSXP) || XLENGTH(lambda) != n) return 0;
  if (!is_plain_typed(nu, REALSXP) || XLENGTH(nu) != p) return 0;
  if (!is_named_list(saved_group) || !is_plain_typed(saved_cells, VECSXP) ||
      !is_length_one_number(saved_N))
    return 0;

  // The node-budget walk runs before identical(). identical() then compares only objects that are
  // the same pointer, or that hold no promises, byte code or ALTREP within 4096 nodes.
  if (!same_or_materialized(group, saved_group, kTemplateCheckNodes) ||
      !R_compute_identical(group, saved_group, IDENT_USE_CLOENV))
    return 0;
  // This pre-check runs only when the lengths agree. A length mismatch is refused just below.
  if (XLENGTH(saved_cells) == n) {
    for (R_xlen_t i = 0; i < n; ++i)
      if (!same_or_materialized(VECTOR_ELT(cells, ids[i] - 1),
                                VECTOR_ELT(saved_cells, i),
                                kTemplateCheckNodes))
        return 0;
  }
  // identical(cells[cell_ids], saved$cells): both are attribute-free lists,
  // so they are identical exactly when their lengths and elements are.
  if (XLENGTH(saved_cells) != n) return 0;
  for (R_xlen_t i = 0; i < n; ++i)
    if (!R_compute_identical(VECTOR_ELT(cells, ids[i] - 1),
                             VECTOR_ELT(saved_cells, i), IDENT_USE_CLOENV))
      return 0;
  // N must equal the N stored with the template, so a template saved under another N is not a hit.
  if (!R_compute_identical(N, saved_N, IDENT_USE_CLOENV)) return 0;

  *cell_ids_out = cell_ids;
  *lambda_out = lambda;
  *nu_out = nu;
  return 1;
}

extern "C" SEXP C_gmm_reconstruction_zero_run(SEXP templates, SEXP groups,
                                              SEXP cells, SEXP excluded,
                                              SEXP N, SEXP start) {
  if (!is_plain_typed(templates, VECSXP) || !is_plain_typed(groups, VECSXP) ||
      !is_plain_typed(cells, VECSXP) || XLENGTH(groups) > INT_MAX ||
      XLENGTH(cells) > INT_MAX || XLENGTH(templates) != XLENGTH(groups))
    return R_NilValue;
  const int64_t n_groups = XLENGTH(groups);
  const int64_t n_cells = XLENGTH(cells);
  if (!is_plain_typed(excluded, INTSXP)) return R_NilValue;
  const int *ex = INTEGER(excluded);
  // Every excluded id must be a group id in 1..n_groups, or the whole call answers NULL.
  for (R_xlen_t i = 0; i < XLENGTH(excluded); ++i)
    if (ex[i] == NA_INTEGER || ex[i] < 1 || ex[i] > n_groups)
      return R_NilValue;
  if (!is_length_one_number(N)) return R_NilValue;
  if (!is_plain_typed(start, INTSXP) || XLENGTH(start) != 1) return R_NilValue;
  const int s = INTEGER(start)[0];
  if (s == NA_INTEGER || s < 1 || s > n_groups) return R_NilValue;

  // First pass: how far the run goes, and what it holds.
  int64_t g = s;
  int64_t taken_cells = 0, taken_nu = 0;
  SEXP ids, lambda, nu;
  // The run is consecutive from start and ends at the first group that is not a hit, or after the
  // last group.
  while (g <= n_groups && vask_reconstruction_zero_hit(
                              templates, groups, cells, excluded, N, (int)g,
                              &ids, &lambda, &nu)) {
    // Stops when the total of cell ids would pass the number of cells. The group that would
    // overflow is left out and becomes next_gid.
    if (taken_cells + XLENGTH(ids) > n_cells) break;
    if (taken_nu + XLENGTH(nu) > INT_MAX) break;
    // Refuses instead of letting g step past INT_MAX, since next_gid is written as an int.
    if (g == INT_MAX) return R_NilValue;
    taken_cells += XLENGTH(ids);
    taken_nu += XLENGTH(nu);
    ++g;
  }
  // No hit at start means there is nothing to reuse, so the answer is NULL.
  if (g == s) return R_NilValue;
  // Example: start 2 with groups 2 and 3 hit (2 and 3 cells) and group 4 not: g = 4, taken_groups
  // = 2, taken_cells = 5, next_gid = 4.
  const int64_t taken_groups = g - s;

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char *labels[] = {"cell_ids", "lambda", "group_ids", "nu", "next_gid"};
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  // Each fresh vector goes into the protected result at once, before the next allocation.
  SEXP out_ids = Rf_allocVector(INTSXP, taken_cells);
  SET_VECTOR_ELT(result, 0, out_ids);
  SEXP out_lambda = Rf_allocVector(REALSXP, taken_cells);
  SET_VECTOR_ELT(result, 1, out_lambda);
  SEXP out_groups = Rf_allocVector(INTSXP, taken_groups);
  SET_VECTOR_ELT(result, 2, out_groups);
  SEXP out_nu = Rf_allocVector(VECSXP, taken_groups);
  SET_VECTOR_ELT(result, 3, out_nu);
  SET_VECTOR_ELT(result, 4, Rf_ScalarInteger((int)g));

  // The accepted groups again: their records were checked above and nothing
  // has changed them since.
  int64_t at = 0;
  // The second pass re-reads the records rather than keeping them from the first pass. Cell ids
  // and lambdas are concatenated in group order.
  for (int64_t h = s; h < g; ++h) {
    SEXP saved = VECTOR_ELT(templates, h - 1);
    ids = record_element(VECTOR_ELT(groups, h - 1), "cell_ids");
    lambda = record_element(saved, "lambda");
    nu = record_element(saved, "nu");
    const R_xlen_t n = XLENGTH(ids);
    for (R_xlen_t i = 0; i < n; ++i) {
      INTEGER(out_ids)[at + i] = INTEGER(ids)[i];
      REAL(out_lambda)[at + i] = REAL(lambda)[i];
    }
    at += n;
    INTEGER(out_groups)[h - s] = (int)h;
    // Each nu is copied, so the result does not share storage with the stored templates.
    SET_VECTOR_ELT(out_nu, h - s, Rf_duplicate(nu));
  }
  UNPROTECT(2);
  return result;
}
