// Influence columns of the outcome-regression estimator for one chunk of
// frame rows: supports (a cohort with a pair of gather dates) give the
// endpoint differences, blocks fit an intercept on control supports, and
// each link joins a target support to a block as one output column. An
// optional slope part (regression on columns of an A-unit design) adds a
// slope IF that enters block and link columns.
#include <cmath>

#include "cp08/cp08.h"

namespace {

const char *const kRoutine = "C_gmm_cp08_or_if_chunk";
const char *const kAliasMessage =
    "Allocated output aliases input in `C_gmm_cp08_or_if_chunk`.";

void read_slope_tail(int held, SEXP slope, Slope *sl, int n_b, int n_links) {
  SEXP tail = VECTOR_ELT(slope, 9);
  if (TYPEOF(tail) != VECSXP || XLENGTH(tail) != 2)
    raise_malformed(held, kRoutine, "OR slope tail must be list(blk_L_meand, lnk_c)");
  SEXP meand = VECTOR_ELT(tail, 0);
  SEXP lnk_c = VECTOR_ELT(tail, 1);
  check_typed_matrix(held, meand, REALSXP, kRoutine, "blk_L_meand", sl->p + 1, n_b);
  check_typed_matrix(held, lnk_c, REALSXP, kRoutine, "lnk_c", sl->p, n_links);
  sl->blk_L_meand = REAL(meand);
  sl->lnk_c = REAL(lnk_c);
}

// ---- computation layers -------------------------------------------------

// Block IF columns psi (B x n_b).
void form_block_columns(int held, const PanelReader &rd,
                        const SupportDescriptor &sup, const BlockDescriptor &blk,
                        const double *blk_par, const Slope &sl,
                        const double *slope_if, double *psi) {
  const int n = rd.chunk_row_count;
  const int p = sl.p;
  for (int b = 0; b < blk.count; ++b) {
    R_CheckUserInterrupt();
    const double *par = blk_par + 3 * (int64_t)b;
    const double alpha = par[0], divisor = par[1];
    const double lambda = p ? sl.blk_L_meand[(int64_t)(p + 1) * b] : 0.0;
    const double *mean_design = p ? sl.blk_L_meand + (int64_t)(p + 1) * b + 1 : nullptr;
    for (int i = 0; i < n; ++i) {
      double correction = 0.0;  // kappa_b: slope IF against the block's mean design
      for (int k = 0; k < p; ++k)
        correction += slope_if[i + (int64_t)n * k] * mean_design[k];
      const double w = row_weight(rd, i);
      double value;
      if (!blk.ragged) {
        const int k = blk.support[b] - 1;
        double x = 0.0, u = 0.0;
        if (row_in_support(rd, sup, i, k)) {
          const double fit = slope_fit(held, kRoutine, rd, sl, i, lambda);
          const double d = support_difference(rd, sup, i, k);
          x = ((d - alpha) - fit) * (w * sup.par[3 * (int64_t)k + 2]);
          u = row_forcing(rd, sup, i, k);
        }
        value = ((0.0 + x) + (0.0 + par[2] * u)) / divisor - correction;
      } else {
        double residuals = 0.0;  // T: own-cohort residuals of the incidences
        double forcing = 0.0;    // U: forcing of every incidence
        bool have_fit = false;
        double fit = 0.0;
        for (int m = blk.offsets[b] - 1; m < blk.offsets[b + 1] - 1; ++m) {
          const int k = blk.positions[m] - 1;
          if (row_in_support(rd, sup, i, k)) {
            if (!have_fit) {
              fit = slope_fit(held, kRoutine, rd, sl, i, lambda);
              have_fit = true;
            }
            const double d = support_difference(rd, sup, i, k);
            residuals += (w * sup.par[3 * (int64_t)k + 2]) * ((d - alpha) - fit);
          }
          forcing += blk.forcing[m] * row_forcing(rd, sup, i, k);
        }
        value = (residuals + forcing) / divisor - correction;
      }
      psi[i + (int64_t)n * b] = value;
    }
  }
}

void form_link_columns(int held, const PanelReader &rd,
                       const SupportDescriptor &sup, const double *blk_par,
                       const LinkDescriptor &lnk, const Slope &sl,
                       const double *slope_if, const double *psi, double *phi) {
  const int n = rd.chunk_row_count;
  const int p = sl.p;
  for (int l = 0; l < lnk.count; ++l) {
    R_CheckUserInterrupt();
    const int k = lnk.lnk[2 * (int64_t)l] - 1;
    const int b = lnk.lnk[2 * (int64_t)l + 1] - 1;
    const double alpha = blk_par[3 * (int64_t)b];
    const double *par = lnk.par + 3 * (int64_t)l;
    const double offset = par[0], divisor = par[1], coefficient = par[2];
    const double lambda = p ? sl.blk_L_meand[(int64_t)(p + 1) * b] : 0.0;
    const double s3 = sup.par[3 * (int64_t)k + 2];
    for (int i = 0; i < n; ++i) {
      double V = 0.0, U = 0.0;
      if (row_in_support(rd, sup, i, k)) {
        const double fit = slope_fit(held, kRoutine, rd, sl, i, lambda);
        const double d = support_difference(rd, sup, i, k);
        V = ((row_weight(rd, i) * s3) * (((d - alpha) - fit) - offset)) / divisor;
        U = row_forcing(rd, sup, i, k);
      }
      double slope_term = 0.0;
      for (int m = 0; m < p; ++m)
        slope_term += slope_if[i + (int64_t)n * m] * sl.lnk_c[m + (int64_t)p * l];
      phi[i + (int64_t)n * l] =
          ((V - psi[i + (int64_t)n * b]) - slope_term) + (0.0 + coefficient * U);
    }
  }
}

// Endpoint difference of a support (column `sk` of `sup`) from one row's
// cached outcomes, one per gather column.
inline double cached_difference(const double *cells, const int *sk) {
  return cells[sk[2] - 1] - cells[sk[1] - 1];
}

// Block and link columns together without a slope part, row by row: the
// block values of a row are formed first (into `row_psi`, one per block),
// then every link column of that row, each value with the same operations
// in the same order as the column-wise forms above (the absent slope terms
// enter as the zero they are there). The first non-finite output of each
// link is noted in `first_bad` (-1 when there is none).
void form_columns_without_slope(const PanelReader &rd,
                                const SupportDescriptor &sup,
                                const BlockDescriptor &blk,
                                const double *blk_par,
                                const LinkDescriptor &lnk,
                                double *__restrict row_psi,
                                double *__restrict row_cells, int *first_bad,
                                double *phi) {
  const int n = rd.chunk_row_count;
  const int n_b = blk.count;
  const int L = lnk.count;
  const int *rows = rd.chunk_rows;
  const int *frame_cohorts = rd.cohorts;
  const int *frame_units = rd.units;
  const double *frame_weights = rd.weights;
  const int G = rd.gather_date_count;
  const double *cache = rd.outcome_cache;
  for (int l = 0; l < L; ++l) first_bad[l] = -1;
  bool any_nonfinite = false;
  constexpr int kPollRows = 1 << 16;
  for (int i = 0; i < n; ++i) {
    if (i % kPollRows == 0) R_CheckUserInterrupt();
    const int row = rows[i] - 1;
    const int cohort = frame_cohorts[row];
    const int unit = frame_units[row];
    const double w = frame_weights[row];
    // The row's cached outcomes, read before any of its outputs is written
    // (the cache may share phi's storage).
    for (int j = 0; j < G; ++j) row_cells[j] = cache[i + (int64_t)n * j];
    for (int b = 0; b < n_b; ++b) {
      const double *par = blk_par + 3 * (int64_t)b;
      const double alpha = par[0], divisor = par[1];
      const double correction = 0.0;
      double value;
      if (!blk.ragged) {
        const int k = blk.support[b] - 1;
        const int *sk = sup.sup + 3 * (int64_t)k;
        double x = 0.0, u = 0.0;
        if (cohort == sk[0]) {
          const double fit = 0.0;
          const double d = cached_difference(row_cells, sk);
          const double *sp = sup.par + 3 * (int64_t)k;
          x = ((d - alpha) - fit) * (w * sp[2]);
          u = support_forcing(w, unit, sp[0], sp[1]);
        }
        value = ((0.0 + x) + (0.0 + par[2] * u)) / divisor - correction;
      } else {
        double residuals = 0.0;
        double forcing = 0.0;
        const double fit = 0.0;
        for (int m = blk.offsets[b] - 1; m < blk.offsets[b + 1] - 1; ++m) {
          const int k = blk.positions[m] - 1;
          const int *sk = sup.sup + 3 * (int64_t)k;
          const double *sp = sup.par + 3 * (int64_t)k;
          double u = 0.0;
          if (cohort == sk[0]) {
            const double d = cached_difference(row_cells, sk);
            residuals += (w * sp[2]) * ((d - alpha) - fit);
            u = support_forcing(w, unit, sp[0], sp[1]);
          }
          forcing += blk.forcing[m] * u;
        }
        value = (residuals + forcing) / divisor - correction;
      }
      row_psi[b] = value;
    }
    for (int l = 0; l < L; ++l) {
      const int k = lnk.lnk[2 * (int64_t)l] - 1;
      const int b = lnk.lnk[2 * (int64_t)l + 1] - 1;
      const double alpha = blk_par[3 * (int64_t)b];
      const double *par = lnk.par + 3 * (int64_t)l;
      const int *sk = sup.sup + 3 * (int64_t)k;
      const double *sp = sup.par + 3 * (int64_t)k;
      double V = 0.0, U = 0.0;
      if (cohort == sk[0]) {
        const double fit = 0.0;
        const double d = cached_difference(row_cells, sk);
        V = ((w * sp[2]) * (((d - alpha) - fit) - par[0])) / par[1];
        U = support_forcing(w, unit, sp[0], sp[1]);
      }
      const double slope_term = 0.0;
      const double value = ((V - row_psi[b]) - slope_term) + (0.0 + par[2] * U);
      phi[i + (int64_t)n * l] = value;
      any_nonfinite |= !std::isfinite(value);
    }
  }
  if (!any_nonfinite) return;
  for (int l = 0; l < L; ++l) {
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(phi[i + (int64_t)n * l])) {
        first_bad[l] = i;
        break;
      }
    }
  }
}

}  // namespace

SEXP C_gmm_cp08_or_if_chunk(SEXP y, SEXP date_start, SEXP post_a_index,
                            SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                            SEXP a_index, SEXP w, SEXP dates, SEXP sup,
                            SEXP sup_par, SEXP blk, SEXP blk_par, SEXP lnk,
                            SEXP lnk_par, SEXP dimnames,
                            SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  const SupportDescriptor supports = read_gather_chunk(
      kRoutine, &rd, y, date_start, post_a_index, post_obs_index, rows,
      cohort_index, a_index, w, dates, sup, sup_par);
  const BlockDescriptor blocks = read_block_descriptor(kRoutine, blk);
  check_typed_matrix(0, blk_par, REALSXP, kRoutine, "blk_par", 3, blocks.count);
  const LinkDescriptor links = read_link_descriptor(kRoutine, lnk, lnk_par);
  if (dimnames != R_NilValue) check_dimnames_tail(dimnames, links.count, kRoutine);
  check_support_ranges(kRoutine, &supports, rd.gather_date_count);
  check_block_supports(kRoutine, &blocks, supports.count);
  check_link_ranges(kRoutine, &links, supports.count, blocks.count);

  const int B = rd.chunk_row_count;
  const int G = rd.gather_date_count;
  const int L = links.count;
  charge_entries(0, B, L, budget, "C_gmm_cp08_or_if_chunk IF (B x L)");
  charge_entries(0, B, blocks.count, budget,
                 "C_gmm_cp08_or_if_chunk block IF columns");
  charge_entries(0, B, G, budget, "C_gmm_cp08_or_if_chunk endpoint gather");

  int held = 0;
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, B, L));
  ++held;
  SEXP status = new_status_vector(&held);
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 4));
  ++held;
  refuse_if_aliased(held, phi, y, kAliasMessage);
  refuse_if_aliased(held, phi, w, kAliasMessage);
  if (blocks.ragged)
    refuse_if_aliased(held, phi, blocks.forcing_vector, kAliasMessage);

  double *phi_values = REAL(phi);
  int *status_values = INTEGER(status);
  set_link_dimnames(phi, dimnames);
  // Without a slope part the outcome cache can live in the output: the
  // columns are formed row by row, each row's cached outcomes copied out
  // before that row of phi is written, and only cells the check found
  // finite are read (phi is cleared when a check fails).
  const bool has_slope =
      dimnames != R_NilValue && VECTOR_ELT(dimnames, 0) != R_NilValue;
  unsigned char *lookup_states = (unsigned char *)R_alloc((size_t)B * G, 1);
  if (!has_slope && G <= L)
    attach_reader_states(&rd, phi_values, lookup_states);
  else
    attach_reader_caches(&rd, (double *)R_alloc((size_t)B * G, sizeof(double)),
                         lookup_states);
  const double *block_par = REAL(blk_par);

  // Layer 1: every support's rows posted, finite and differenced.
  bool ok = true;
  const bool checked = check_supports_in_one_walk(&rd, supports);
  for (int k = 0; ok && !checked && k < supports.count; ++k) {
    R_CheckUserInterrupt();
    const int cohort = support_cohort(supports, k);
    int row = 0;
    const int code = check_support_rows(&rd, &cohort, 1,
                                        supports.sup[3 * (int64_t)k + 1] - 1,
                                        supports.sup[3 * (int64_t)k + 2] - 1,
                                        false, &row);
    if (code != 0) ok = chunk_failure(status_values, code, 1, k + 1, row);
  }
  // Layer 2: the slope IF, when the call carries a slope descriptor.
  Slope slope{};
  double *slope_if = nullptr;
  SEXP slope_descriptor =
      dimnames == R_NilValue ? R_NilValue : VECTOR_ELT(dimnames, 0);
  if (ok && slope_descriptor != R_NilValue) {
    slope = read_slope(held, kRoutine, slope_descriptor, supports.count);
    charge_entries(held, B, slope.p, budget, "cp08_or_slope_if slope IF (B x p)");
    slope_if = (double *)R_alloc((size_t)B * slope.p, sizeof(double));
    for (int64_t e = 0; e < (int64_t)B * slope.p; ++e) slope_if[e] = 0.0;
    ok = form_slope_if(held, kRoutine, rd, supports, slope, slope_if, status_values);
    if (ok) read_slope_tail(held, slope_descriptor, &slope, blocks.count, L);
  }
  // Layer 3: block columns, then the link columns of the output (every
  // entry written; left zero when an earlier layer failed).
  const bool formed = ok;
  if (ok && slope.p == 0) {
    double *row_psi = (double *)R_alloc((size_t)blocks.count + 1, sizeof(double));
    int *first_bad = (int *)R_alloc((size_t)L + 1, sizeof(int));
    double *row_cells = (double *)R_alloc((size_t)G, sizeof(double));
    form_columns_without_slope(rd, supports, blocks, block_par, links, row_psi,
                               row_cells, first_bad, phi_values);
    for (int l = 0; l < L; ++l) {
      if (first_bad[l] >= 0) {
        ok = chunk_failure(status_values, 5, 3, l + 1, first_bad[l] + 1);
        break;
      }
    }
  } else if (ok) {
    double *psi = (double *)R_alloc((size_t)B * blocks.count, sizeof(double));
    form_block_columns(held, rd, supports, blocks, block_par, slope, slope_if, psi);
    form_link_columns(held, rd, supports, block_par, links, slope, slope_if, psi,
                      phi_values);
    for (int l = 0; ok && l < L; ++l) {
      for (int i = 0; i < B; ++i) {
        if (!std::isfinite(phi_values[i + (int64_t)B * l])) {
          ok = chunk_failure(status_values, 5, 3, l + 1, i + 1);
          break;
        }
      }
    }
  }

  if (!formed)
    for (int64_t e = 0; e < (int64_t)B * L; ++e) phi_values[e] = 0.0;
  double *count_values = REAL(counts);
  count_values[0] = rd.lookup_counter;
  count_values[1] = rd.read_counter;
  count_values[2] = G;
  count_values[3] = (double)B * (double)L;

  static const char *const kNames[] = {"phi", "status", "counts"};
  const SEXP values[] = {phi, status, counts};
  SEXP out = build_named_list(&held, 3, kNames, values);
  UNPROTECT(held);
  return out;
}
