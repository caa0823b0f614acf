// C_gmm_cp08_dr_if_assemble: per chunk of frame rows, one DR influence
// column per model from the endpoint gather, the model parameter columns,
// the replay rows with their plus- and minus-side weights, the support
// forcing and the treatment model's influence `xi`; the requested models
// are then copied into the output links.
#include <climits>
#include <cmath>

#include "cp08/cp08.h"

namespace {

const char *const kRoutine = "C_gmm_cp08_dr_if_assemble";
const char *const kAliasMessage =
    "Allocated output aliases input in `C_gmm_cp08_dr_if_assemble`.";

// Each field points into column k of `mdl_par` and into this model's block of `xi`. `g` and `h`
// are column-major with 4 rows, so entry c of column l is at 4 * l + c.
struct ModelPieces {
  const double *par;   // (alpha, kappa+, kappa-, d+, d-, g, h)
  const double *g;     // 4 x p_trt
  const double *h;     // 4 x m
  const double *xi;    // B x p_trt block of this model
  double lambda;       // slope multiplier
  const double *contraction;  // p slope contraction entries
};

// The DR IF column of one model into `column`; false with the status set.
bool assemble_model(int held, const PanelReader &rd,
                    const SupportDescriptor &sup, const ModelDescriptor &md,
                    int k, const ModelPieces &mp, int p_trt, const int *rr,
                    const double *wp, const double *wm, int n_replay,
                    const Slope &sl, const double *slope_if, double *u,
                    double *column, int *status) {
  const int B = rd.chunk_row_count;
  const int m = md.m;
  const int *desc = model_column(md, k);
  const int g_s = desc[0] - 1, g_t = desc[1] - 1;
  const double alpha = mp.par[0], kappa_plus = mp.par[1],
               kappa_minus = mp.par[2], d_plus = mp.par[3], d_minus = mp.par[4];
  // `rr` is checked by the caller to be strictly increasing and inside 1..B. That lets one cursor
  // merge the replay rows into the chunk rows in a single pass. For example, with rr = (2, 5) and
  // B = 6, 0-based rows 1 and 4 take wp[0] and wp[1], and the other rows take the zero-weight
  // branch.
  int next = 0;  // next replay row
  int first_nonfinite = 0;
  for (int r = 0; r < B; ++r) {
    double v[4];
    if (next < n_replay && rr[next] - 1 == r) {
      const double p = wp[next], q = wm[next];
      ++next;
      const double dy = cell_value(&rd, r, g_t) - cell_value(&rd, r, g_s);
      // A non-finite endpoint difference stops this model at once with code 10. Later non-finite
      // values are only recorded in first_nonfinite.
      if (!std::isfinite(dy)) return chunk_failure(status, 10, 2, k + 1, r + 1);
      // slope_fit gives 0 without a slope part. The caller passes lambda 0 when there are no OR
      // slope parameters.
      const double f = slope_fit(held, kRoutine, rd, sl, r, mp.lambda);
      const double e = dy - (alpha + f);
      // v[0] and v[1] are the plus- and minus-side weighted residuals scaled by d+ and d-. v[2]
      // and v[3] are the weights less d. A row outside the replay has zero weights, so only -d+
      // and -d- remain.
      v[0] = (p * (e - kappa_plus)) / d_plus;
      v[1] = (q * (e - kappa_minus)) / d_minus;
      v[2] = -d_plus + p;
      v[3] = -d_minus + q;
    } else {
      v[0] = 0.0;
      v[1] = 0.0;
      v[2] = -d_plus;
      v[3] = -d_minus;
    }
    // Each u[j] is the forcing of the model's j-th support. It is zero when the row's cohort is
    // not that support's cohort.
    for (int j = 0; j < m; ++j) u[j] = row_forcing(rd, sup, r, desc[2 + j] - 1);
    // The slope contraction is skipped entirely when sl.p is 0, so contraction may then be null.
    double s = 0.0;
    for (int q = 0; q < sl.p; ++q)
      s += slope_if[r + (int64_t)B * q] * mp.contraction[q];
    double x = 0.0;
    bool xi_finite = true;
    // The treatment term uses row 1 of g. Any non-finite xi entry in this row marks the row
    // non-finite.
    for (int l = 0; l < p_trt; ++l) {
      const double xi = mp.xi[r + (int64_t)B * l];
      if (!std::isfinite(xi)) xi_finite = false;
      x += xi * mp.g[4 * (int64_t)l + 1];
    }
    double t = 0.0;
    int forcing_pairs = 0;
    for (int j = 0; j < m; ++j) {
      const double coefficient = mp.h[4 * (int64_t)j] - mp.h[4 * (int64_t)j + 1];
      // At most one support may add forcing to a row. Two supports with nonzero coefficient and
      // nonzero u on the same row stop the model with code 9.
      if (coefficient != 0.0 && u[j] != 0.0) ++forcing_pairs;
      t += coefficient * u[j];
    }
    if (forcing_pairs > 1) return chunk_failure(status, 9, 2, k + 1, r + 1);
    // The evaluation order is fixed: ((v0 - v1) - s - x) + t.
    const double value = (((v[0] - v[1]) - s) - x) + t;
    bool components_finite = true;
    // Each of the four components, v[c] plus its forced and treatment parts, is only checked for
    // finiteness and for the same single-forcing rule (code 9). None of them is stored.
    for (int c = 0; c < 4; ++c) {
      double forced = 0.0;
      int pairs = 0;
      for (int j = 0; j < m; ++j) {
        const double h = mp.h[4 * (int64_t)j + c];
        if (h != 0.0 && u[j] != 0.0) ++pairs;
        forced += h * u[j];
      }
      if (pairs > 1) return chunk_failure(status, 9, 2, k + 1, r + 1);
      double treatment = 0.0;
      for (int l = 0; l < p_trt; ++l)
        treatment += mp.xi[r + (int64_t)B * l] * mp.g[4 * (int64_t)l + c];
      if (!std::isfinite((v[c] + forced) + treatment)) components_finite = false;
    }
    // The value is stored even when non-finite. Because code 9 and code 10 return immediately from
    // later rows, code 7 is reported only when neither occurs anywhere in the chunk.
    column[r] = value;
    if (first_nonfinite == 0 &&
        (!xi_finite || !std::isfinite(value) || !components_finite))
      first_nonfinite = r + 1;
  }
  if (first_nonfinite != 0)
    return chunk_failure(status, 7, 2, k + 1, first_nonfinite);
  return true;
}

}  // namespace

SEXP C_gmm_cp08_dr_if_assemble(SEXP rows, SEXP cohort_index, SEXP a_index,
                               SEXP w, SEXP gather, SEXP sup, SEXP sup_par,
                               SEXP mdl, SEXP mdl_par, SEXP xi, SEXP rr,
                               SEXP wp, SEXP wm, SEXP lnk, SEXP n_ok,
                               SEXP dimnames, SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  read_frame(kRoutine, &rd, rows, cohort_index, a_index, w);
  const int B = rd.chunk_row_count;
  const MatrixShape gather_shape =
      check_typed_matrix(0, gather, REALSXP, kRoutine, "gather", B, 0);
  const int G = gather_shape.cols;
  const SupportDescriptor supports = read_support_descriptor(kRoutine, sup, sup_par);
  const ModelDescriptor models = read_model_descriptor(kRoutine, mdl);
  const int m = models.m, nt = models.count;
  const MatrixShape par_shape =
      check_typed_matrix(0, mdl_par, REALSXP, kRoutine, "mdl_par", 0, nt);
  // `mdl_par` rows are 5 scalars, then 4 p_trt treatment entries, then 4 m forcing entries. For
  // example, with m = 2 and 17 rows, trt_rows = 17 - 5 - 8 = 4, so p_trt = 1. At least one
  // treatment column is required.
  const int64_t trt_rows = (int64_t)par_shape.rows - 5 - 4 * (int64_t)m;
  if (trt_rows < 4 || trt_rows % 4 != 0)
    raise_malformed(0, kRoutine, "mdl_par must be (5 + 4 * p_trt + 4 * m) x nt");
  const int p_trt = (int)(trt_rows / 4);
  const MatrixShape xi_shape =
      check_typed_matrix(0, xi, REALSXP, kRoutine, "xi", B, 0);
  const R_xlen_t n_replay = check_typed_vector(0, rr, INTSXP, kRoutine, "rr");
  if (check_typed_vector(0, wp, REALSXP, kRoutine, "wp") != n_replay ||
      check_typed_vector(0, wm, REALSXP, kRoutine, "wm") != n_replay ||
      n_replay > B)
    raise_malformed(0, kRoutine,
                    "replay rows and weights differ in length or exceed the chunk");
  // Here `lnk` is a plain vector of 1-based model numbers, one per output column. It is not the 2
  // x L link descriptor.
  const R_xlen_t L = check_typed_vector(0, lnk, INTSXP, kRoutine, "lnk");
  if (check_typed_vector(0, n_ok, INTSXP, kRoutine, "n_ok") != 1 || L < 1 ||
      L > INT_MAX)
    raise_malformed(0, kRoutine, "n_ok must be one count and links nonempty");
  const int models_ok = INTEGER(n_ok)[0];
  // `xi` holds either p_trt columns shared by every model, or one B x p_trt block per assembled
  // model. For example, p_trt = 2 and models_ok = 3 allow 2 or 6 columns.
  if (models_ok == NA_INTEGER || models_ok < 0 || models_ok > nt ||
      (xi_shape.cols != p_trt &&
       (int64_t)xi_shape.cols != (int64_t)p_trt * models_ok))
    raise_malformed(0, kRoutine, "model count or xi columns outside the models");
  if (dimnames != R_NilValue) check_dimnames_tail(dimnames, (int)L, kRoutine);
  // The gather columns of every support are read by the slope part: they
  // must lie inside the gather, like the cohorts must not be NA.
  check_support_ranges(kRoutine, &supports, G);
  check_model_ranges(kRoutine, &models, G, supports.count,
                     "model gather columns outside the gather", false);
  const int *replay = INTEGER(rr);
  // These range and strict-increase checks are what the single replay cursor in assemble_model
  // relies on.
  for (R_xlen_t e = 0; e < n_replay; ++e) {
    if (replay[e] == NA_INTEGER || replay[e] < 1 || replay[e] > B)
      raise_malformed(0, kRoutine, "replay rows outside the chunk");
  }
  for (R_xlen_t e = 1; e < n_replay; ++e) {
    if (replay[e] <= replay[e - 1])
      raise_malformed(0, kRoutine, "replay rows must strictly increase");
  }
  const int *links = INTEGER(lnk);
  for (R_xlen_t l = 0; l < L; ++l) {
    if (links[l] == NA_INTEGER || links[l] < 1 || links[l] > nt)
      raise_malformed(0, kRoutine, "link models outside the requested models");
  }
  // Both the per-model scratch and the output are charged against the entry budget before anything
  // is allocated.
  charge_entries(0, B, nt, budget, "C_gmm_cp08_dr_if_assemble model IF columns");
  charge_entries(0, B, L, budget, "C_gmm_cp08_dr_if_assemble IF (B x L)");

  int held = 0;
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, B, (int)L));
  ++held;
  SEXP status = new_status_vector(&held);
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 2));
  ++held;
  // `phi` is zeroed and written while `xi` and `gather` are still read, so an output sharing
  // storage with either is refused.
  refuse_if_aliased(held, phi, xi, kAliasMessage);
  refuse_if_aliased(held, phi, gather, kAliasMessage);
  double *phi_values = REAL(phi);
  // Zeroing first means a failed or partial assembly returns a `phi` of zeros alongside the
  // status.
  for (int64_t e = 0; e < (int64_t)B * L; ++e) phi_values[e] = 0.0;
  set_link_dimnames(phi, dimnames);
  // R_alloc scratch is released by R when the call returns, so it needs no protection count.
  double *model_if = (double *)R_alloc((size_t)B * nt, sizeof(double));
  double *u = (double *)R_alloc((size_t)m, sizeof(double));
  // The assembly reads its endpoints from `gather` through the reader's
  // value table; nothing writes to it.
  rd.outcome_cache = REAL(gather);
  rd.gather_date_count = G;
  int *status_values = INTEGER(status);

  bool ok = true;
  Slope slope{};
  double *slope_if = nullptr;
  const double *mdl_or_par = nullptr;
  // The slope descriptor travels as the first element of `dimnames`. Without it, `slope` stays
  // zero-initialised, so p is 0 and no slope term enters any model.
  SEXP slope_descriptor =
      dimnames == R_NilValue ? R_NilValue : VECTOR_ELT(dimnames, 0);
  if (slope_descriptor != R_NilValue) {
    slope = read_slope(held, kRoutine, slope_descriptor, supports.count);
    charge_entries(held, B, slope.p, budget, "cp08_or_slope_if slope IF (B x p)");
    slope_if = (double *)R_alloc((size_t)B * slope.p, sizeof(double));
    for (int64_t e = 0; e < (int64_t)B * slope.p; ++e) slope_if[e] = 0.0;
    ok = form_slope_if(held, kRoutine, rd, supports, slope, slope_if,
                       status_values);
    if (ok) {
      // The tenth element is read only after the slope IF succeeds. It must be (p + 1) x nt: row 0
      // holds lambda, and rows 1..p hold the contraction of each model.
      SEXP or_par = VECTOR_ELT(slope_descriptor, 9);
      check_typed_matrix(held, or_par, REALSXP, kRoutine, "mdl_or_par",
                         slope.p + 1, nt);
      mdl_or_par = REAL(or_par);
    }
  }

  const double *par_values = REAL(mdl_par);
  const double *xi_values = REAL(xi);
  const bool shared_xi = xi_shape.cols == p_trt;
  int completed = 0;
  // Only the first models_ok models are assembled. The first failing model stops the loop with its
  // status kept, and `completed` counts the models finished before it.
  for (int k = 0; ok && k < models_ok; ++k) {
    R_CheckUserInterrupt();
    ModelPieces mp;
    mp.par = par_values + (int64_t)par_shape.rows * k;
    mp.g = mp.par + 5;
    mp.h = mp.par + 5 + 4 * (int64_t)p_trt;
    // When `xi` is shared, every model reads block 0; otherwise model k reads columns p_trt * k
    // onward.
    mp.xi = xi_values + (shared_xi ? 0 : (int64_t)B * p_trt * k);
    mp.lambda = mdl_or_par ? mdl_or_par[(int64_t)(slope.p + 1) * k] : 0.0;
    mp.contraction = mdl_or_par ? mdl_or_par + (int64_t)(slope.p + 1) * k + 1 : nullptr;
    ok = assemble_model(held, rd, supports, models, k, mp, p_trt, replay,
                        REAL(wp), REAL(wm), (int)n_replay, slope, slope_if, u,
                        model_if + (int64_t)B * k, status_values);
    if (ok) ++completed;
  }
  bool assembled = false;
  // Links are copied only when every model was assembled. A model named by several links is copied
  // into each of their columns.
  if (ok && models_ok == nt) {
    for (R_xlen_t l = 0; l < L; ++l) {
      const double *source = model_if + (int64_t)B * (links[l] - 1);
      for (int r = 0; r < B; ++r) phi_values[r + (int64_t)B * l] = source[r];
    }
    assembled = true;
    // The copied columns are scanned in link order, and the first non-finite entry sets code 8
    // with its link and row and ends the scan.
    for (R_xlen_t l = 0; assembled && l < L; ++l) {
      for (int r = 0; r < B; ++r) {
        if (!std::isfinite(phi_values[r + (int64_t)B * l])) {
          assembled = chunk_failure(status_values, 8, 3, (int)l + 1, r + 1);
          break;
        }
      }
    }
  }
  // `counts` holds the number of models completed, and L only when the links were assembled and
  // finite.
  REAL(counts)[0] = completed;
  REAL(counts)[1] = assembled ? (double)L : 0.0;

  static const char *const kNames[] = {"phi", "status", "counts"};
  const SEXP values[] = {phi, status, counts};
  // build_named_list protects the list and adds one to `held`, so the single UNPROTECT releases
  // everything protected here.
  SEXP out = build_named_list(&held, 3, kNames, values);
  UNPROTECT(held);
  return out;
}
