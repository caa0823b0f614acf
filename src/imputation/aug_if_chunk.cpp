// Influence of the augmented imputation estimator's links for one chunk of
// units: the imputation chunk's terms with the augmented change in their
// direct terms, the influence of the selection coordinates through the
// links' selection loadings, and the compact reconstruction adjoint (see
// imputation.h). This file prepares what the augmented estimator adds; the
// terms themselves are assembled by the shared influence chunk.
#include <climits>
#include <cmath>
#include <cstring>

#include "imputation/imputation.h"

namespace {

// NULL, or kind "compact_reconstruction_adjoint" with `tilde_lambda` (one
// finite double per cell) and `tilde_nu` (a list, one element per group;
// each is checked against its group where it is used).
bool read_reconstruction(SEXP record, int n_cells, R_xlen_t n_groups,
                         AugChunkTerms *terms) {
  terms->tilde_lambda = nullptr;
  terms->tilde_nu = R_NilValue;
  if (record == R_NilValue) return true;
  if (TYPEOF(record) != VECSXP ||
      !string_is(list_element(record, "kind"), "compact_reconstruction_adjoint"))
    return false;
  SEXP lambda = list_element(record, "tilde_lambda");
  SEXP nu = list_element(record, "tilde_nu");
  if (TYPEOF(lambda) != REALSXP || XLENGTH(lambda) != n_cells || TYPEOF(nu) != VECSXP ||
      XLENGTH(nu) != n_groups)
    return false;
  const double *v = n_cells > 0 ? doubles_or_null(lambda) : nullptr;
  if (n_cells > 0 && v == nullptr) return false;
  for (int c = 0; c < n_cells; ++c)
    if (!std::isfinite(v[c])) return false;
  // Only a present adjoint makes the chunk read the loadings.
  static const double no_cells = 0.0;
  terms->tilde_lambda = n_cells > 0 ? v : &no_cells;
  terms->tilde_nu = nu;
  return true;
}

// The augmented changes of cell `id` at the chunk positions of its cohort
// (out zeroed by the caller: positions of other cohorts keep Y~ = m).
bool evaluate_cell_changes(const SelSpec &backend, const SelPanel &panel,
                           const ImpData &data, SEXP cells, SEXP q_of_cell, int id,
                           const int *rows, int B, AugChange *out) {
  AugCell cell;
  int cohort = 0;
  if (!prepare_aug_cell(&backend, panel, data, cells, q_of_cell, id, &cell) ||
      !index_element(VECTOR_ELT(cells, id - 1), "cohort_index", false, 0, &cohort) ||
      cohort < 1 || cohort > panel.h)
    return false;
  if (!cell.posted) return true;  // nobody is posted at both dates: Y~ = m
  R_xlen_t hints[3] = {-1, -1, -1};
  for (int i = 0; i < B; ++i) {
    const int row = rows[i] - 1;
    if (panel.cohort_index[row] != cohort) continue;
    AugUnit unit;
    if (!evaluate_aug_unit(cell, &backend, panel, row, 0.0, hints, &unit)) return false;
    out[i].nu = unit.nu;
    out[i].dy = unit.R ? unit.dy : 0.0;
  }
  return true;
}

}  // namespace

SEXP C_vask_ia_aug_if_chunk(SEXP spec, SEXP core, SEXP data, SEXP F, SEXP rows,
                            SEXP link_cols, SEXP ids, SEXP scope,
                            SEXP reconstruction) {
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  SelSpec backend;
  SelPanel panel;
  ImpData imp_data;
  SelRecipe none;
  AugChunkTerms terms;
  std::memset(&none, 0, sizeof(none));
  std::memset(&terms, 0, sizeof(terms));
  int B = 0, n_z = 0, n_up = 0, D = 0, n_cells_seen = 0, n_blocks_seen = 0;
  const int *r = nullptr;
  int *zids = nullptr, *uids = nullptr;
  double *Up = nullptr;
  SEXP cells, groups, q_of_cell, up_map;

  if (TYPEOF(spec) != VECSXP || TYPEOF(ids) != VECSXP || TYPEOF(rows) != INTSXP ||
      XLENGTH(rows) > INT_MAX)
    goto done;
  cells = list_element(spec, "cells");
  groups = list_element(spec, "groups");
  q_of_cell = list_element(spec, "q_of_cell");
  up_map = list_element(spec, "up_map");
  if (TYPEOF(cells) != VECSXP || TYPEOF(groups) != VECSXP || XLENGTH(cells) > INT_MAX ||
      !read_sel_spec(list_element(spec, "selection_backend"), &backend) ||
      !read_aug_state(core, data, backend.independent != 0, &panel) ||
      !read_imp_data(data, &imp_data))
    goto done;
  B = (int)XLENGTH(rows);
  r = B > 0 ? ints_or_null(rows) : nullptr;
  if (B > 0 && r == nullptr) goto done;
  for (int i = 0; i < B; ++i)
    if (r[i] == NA_INTEGER || r[i] < 1 || r[i] > panel.g) goto done;

  // Augmented changes of the listed cells.
  terms.n_cells = (int)XLENGTH(cells);
  terms.change = static_cast<AugChange **>(
      scratch_or_null((size_t)terms.n_cells + 1, sizeof(AugChange *)));
  zids = read_id_values(list_element(ids, "zids"), &n_z);
  if (terms.change == nullptr || zids == nullptr) goto done;
  std::memset(terms.change, 0, sizeof(AugChange *) * ((size_t)terms.n_cells + 1));
  for (int e = 0; e < n_z; ++e) {
    const int id = zids[e];
    if (id < 1 || id > terms.n_cells) goto done;
    if (terms.change[id - 1] != nullptr) continue;
    AugChange *change = static_cast<AugChange *>(
        scratch_or_null((size_t)B + 1, sizeof(AugChange)));
    if (change == nullptr) goto done;
    std::memset(change, 0, sizeof(AugChange) * ((size_t)B + 1));
    if (!evaluate_cell_changes(backend, panel, imp_data, cells, q_of_cell, id, r, B,
                               change))
      goto done;
    terms.change[id - 1] = change;
  }

  // Influence of the requested selection coordinates.
  uids = read_id_values(list_element(ids, "uids"), &n_up);
  if (uids == nullptr) goto done;
  if (n_up > 0 && (!index_element(up_map, "D", false, 0, &D) || D < 0)) goto done;
  for (int k = 0; k < n_up; ++k)
    if (uids[k] < 1 || uids[k] > D) goto done;
  Up = sel_doubles((size_t)B * n_up + 1);
  if (Up == nullptr) goto done;
  if (n_up > 0 && B > 0 &&
      !upstream_coordinate_if(backend, up_map, panel, none, r, B, uids, n_up, R_NilValue,
                              Up, &n_cells_seen, &n_blocks_seen))
    goto done;
  terms.Up = Up;
  terms.up_ids = uids;
  terms.n_up = n_up;

  if (!read_reconstruction(reconstruction, terms.n_cells, XLENGTH(groups), &terms))
    goto done;
  result = imputation_influence_chunk(spec, core, data, F, rows, link_cols, ids, scope,
                                      &terms);
done:
  vmaxset(mark);
  return result;
}
