// The augmented change of one unit in one cell: the imputed prediction
// corrected by the unit's observed change, weighted by the inverse of its
// selection probability (see imputation.h).
#include <cmath>
#include <cstring>

#include "imputation/imputation.h"

bool prepare_aug_cell(const SelSpec *backend, const SelPanel &panel,
                      const ImpData &data, SEXP cells, SEXP q_of_cell, int cell,
                      AugCell *out) {
  std::memset(out, 0, sizeof(*out));
  SEXP record = imp_list_at(cells, cell);
  if (TYPEOF(record) != VECSXP ||
      !resolve_pair_dates(list_element(record, "pair"), data, &out->s, &out->t) ||
      !pair_posting_ranges(panel, out->s, out->t, &out->posted)) {
    return false;
  }
  int sigma = 0;
  if (q_of_cell != R_NilValue) {
    if ((TYPEOF(q_of_cell) != INTSXP && TYPEOF(q_of_cell) != REALSXP) ||
        XLENGTH(q_of_cell) < cell) {
      return false;
    }
    // R's NA (integer or double) means no model; any other value must be a
    // whole number >= 0.
    const bool na = TYPEOF(q_of_cell) == INTSXP
                        ? INTEGER_ELT(q_of_cell, cell - 1) == NA_INTEGER
                        : ISNA(REAL_ELT(q_of_cell, cell - 1));
    sigma = na ? 0 : as_index(q_of_cell, cell - 1);
    if (sigma == NA_INTEGER || sigma < 0) return false;
  }
  out->sigma = sigma;
  if (sigma == 0) return true;
  if (backend == nullptr) return false;
  SelRecipe none;
  std::memset(&none, 0, sizeof(none));
  // A separate-pair block has no block coefficient layout for the
  // selection loadings; it is refused here as in the block treatment fits.
  return prepare_cell(*backend, panel, none, sigma, &out->model) &&
         !out->model.separate;
}

bool evaluate_aug_unit(const AugCell &cell, const SelSpec *backend,
                       const SelPanel &panel, int row, double m,
                       R_xlen_t *hints, AugUnit *out) {
  out->R = 0;
  out->dy = 0.0;
  out->q = 1.0;
  out->modelled = false;
  // Without postings at both dates nobody is observed, and the dates'
  // ranges are not searched.
  const int found =
      cell.posted ? pair_change(panel, cell.s, cell.t, panel.a_index[row], &hints[0],
                                &hints[1], &out->dy)
                  : 0;
  if (found < 0) return false;
  out->R = found;
  if (cell.sigma >= 1 && panel.U[row] == TRUE) {
    SelRecipe none;
    std::memset(&none, 0, sizeof(none));
    if (!evaluate_cell(cell.model, *backend, panel, none, row + 1, &hints[2],
                       &out->eval)) {
      return false;
    }
    out->q = out->eval.p;
    out->modelled = true;
  }
  const double floored = out->q > 1e-6 ? out->q : 1e-6;
  out->nu = out->R ? 1.0 / floored : 0.0;
  out->lambda = 1.0 - out->nu;
  const double resid = out->R ? out->dy - m : 0.0;
  out->ytilde = m + out->nu * resid;
  out->kappa = (out->R && out->modelled && out->q > 1e-6)
                   ? -(out->nu * (1.0 - out->q) * resid)
                   : 0.0;
  return std::isfinite(out->ytilde) && std::isfinite(out->kappa);
}
