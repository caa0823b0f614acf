// C_gmm_cp08_dr_if_prepare: per chunk of frame rows, the endpoint gather of
// the DR supports and models, their checks, and each model's upstream
// product (the treatment-score forcing of every chunk row) that the R layer
// combines with the treatment model's influence before the assembly.
#include <climits>
#include <cmath>
#include <cstring>

#include "cp08/cp08.h"

namespace {

const char *const kRoutine = "C_gmm_cp08_dr_if_prepare";

}  // namespace

SEXP C_gmm_cp08_dr_if_prepare(SEXP y, SEXP date_start, SEXP post_a_index,
                              SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                              SEXP a_index, SEXP w, SEXP dates, SEXP sup,
                              SEXP sup_par, SEXP mdl, SEXP mdl_cross,
                              SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  const SupportDescriptor supports = read_gather_chunk(
      kRoutine, &rd, y, date_start, post_a_index, post_obs_index, rows,
      cohort_index, a_index, w, dates, sup, sup_par);
  const ModelDescriptor models = read_model_descriptor(kRoutine, mdl);
  const MatrixShape cross_shape = check_typed_matrix(
      0, mdl_cross, REALSXP, kRoutine, "mdl_cross", 0, models.count);
  // The upstream output may put p_trt columns side by side for every model.
  if (cross_shape.rows % models.m != 0 ||
      (int64_t)(cross_shape.rows / models.m) * models.count > INT_MAX)
    raise_malformed(0, kRoutine, "mdl_cross must be (p_trt * m) x nt");
  const int m = models.m;
  const int p_trt = cross_shape.rows / m;
  const int B = rd.chunk_row_count;
  const int G = rd.gather_date_count;
  const int nt = models.count;
  check_support_ranges(kRoutine, &supports, G);
  check_model_ranges(kRoutine, &models, G, supports.count,
                     "model gather columns outside the dates", true);
  charge_entries(0, B, G, budget, "C_gmm_cp08_dr_if_prepare endpoint gather");
  const uint64_t block = charge_entries(
      0, B, p_trt, budget, "C_gmm_cp08_dr_if_prepare model upstream product");
  charge_entries(0, block, nt, budget,
                 "C_gmm_cp08_dr_if_prepare upstream products");

  int held = 0;
  SEXP status = new_status_vector(&held);
  SEXP gather = PROTECT(Rf_allocMatrix(REALSXP, B, G));
  ++held;
  SEXP identical = PROTECT(Rf_allocVector(LGLSXP, 1));
  ++held;
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 4));
  ++held;
  refuse_if_aliased(held, gather, y,
                    "Allocated output aliases input in `C_gmm_cp08_dr_if_prepare`.");
  // The gather output is the reader's value table itself.
  attach_reader_caches(&rd, REAL(gather),
                       (unsigned char *)R_alloc((size_t)B * G, 1));
  // With one model the output itself holds the model's block.
  SEXP single = R_NilValue;
  double *upstream_blocks = nullptr;
  if (nt == 1) {
    single = PROTECT(Rf_allocMatrix(REALSXP, B, p_trt));
    ++held;
    upstream_blocks = REAL(single);
  } else {
    upstream_blocks = (double *)R_alloc((size_t)block * (size_t)nt, sizeof(double));
  }
  // forcing terms of one chunk row for the supports of a model
  double *forcing = (double *)R_alloc((size_t)m, sizeof(double));
  int *status_values = INTEGER(status);
  const double *cross = REAL(mdl_cross);

  // Supports: posting presence, and with a negative first s3 the outcomes
  // and differences too.
  const bool full_check = supports.par[2] < 0.0;
  bool ok = true;
  for (int k = 0; ok && k < supports.count; ++k) {
    R_CheckUserInterrupt();
    const int cohort = support_cohort(supports, k);
    int row = 0;
    const int code = check_support_rows(
        &rd, &cohort, 1, supports.sup[3 * (int64_t)k + 1] - 1,
        supports.sup[3 * (int64_t)k + 2] - 1, !full_check, &row);
    if (code != 0) ok = chunk_failure(status_values, code, 1, k + 1, row);
  }
  int completed = 0;
  for (int i = 0; ok && i < nt; ++i) {
    R_CheckUserInterrupt();
    const int *column = model_column(models, i);
    int row = 0;
    const int code = check_support_rows(&rd, column + 2 + m, m, column[0] - 1,
                                        column[1] - 1, false, &row);
    if (code != 0) {
      ok = chunk_failure(status_values, code, 2, i + 1, row);
      break;
    }
    // upstream_i[r, l] = sum_j mdl_cross[(l - 1) m + j, i] u_{k_j}(r): at
    // most one support of the model may force a row. Rows are walked once;
    // a refusal names the first (coordinate, row) in coordinate-major order.
    double *upstream = upstream_blocks + (int64_t)block * i;
    const double *cross_i = cross + (int64_t)cross_shape.rows * i;
    int failing_l = p_trt, failing_r = 0;
    for (int r = 0; r < B; ++r) {
      for (int j = 0; j < m; ++j) forcing[j] = row_forcing(rd, supports, r, column[2 + j] - 1);
      for (int l = 0; l < p_trt; ++l) {
        double acc = 0.0;
        int forcing_pairs = 0;
        for (int j = 0; j < m; ++j) {
          const double c = cross_i[(int64_t)l * m + j];
          if (c != 0.0 && forcing[j] != 0.0) ++forcing_pairs;
          acc += c * forcing[j];
        }
        if (forcing_pairs > 1 && l < failing_l) {
          failing_l = l;
          failing_r = r;
        }
        upstream[r + (int64_t)B * l] = acc;
      }
    }
    if (failing_l < p_trt) {
      ok = chunk_failure(status_values, 9, 2, i + 1, failing_r + 1);
      break;
    }
    if (ok) ++completed;
  }

  bool same = true;
  for (int i = 1; same && i < completed; ++i) {
    same = std::memcmp(upstream_blocks, upstream_blocks + (int64_t)block * i,
                       (size_t)block * sizeof(double)) == 0;
  }
  const int kept = completed == 0 ? 1 : (same ? 1 : completed);
  SEXP upstream = single;
  if (nt != 1) {
    upstream = PROTECT(Rf_allocMatrix(REALSXP, B, (int)((int64_t)p_trt * kept)));
    ++held;
  }
  double *up = REAL(upstream);
  const int64_t entries = (int64_t)block * kept;
  if (completed == 0) {
    for (int64_t e = 0; e < entries; ++e) up[e] = R_NaN;
  } else if (up != upstream_blocks) {
    for (int64_t e = 0; e < entries; ++e) up[e] = upstream_blocks[e];
  }
  LOGICAL(identical)[0] = same ? TRUE : FALSE;
  REAL(counts)[0] = rd.lookup_counter;
  REAL(counts)[1] = rd.read_counter;
  REAL(counts)[2] = G;
  REAL(counts)[3] = completed;

  static const char *const kNames[] = {"status", "gather", "upstream",
                                       "identical", "counts"};
  const SEXP values[] = {status, gather, upstream, identical, counts};
  SEXP out = build_named_list(&held, 5, kNames, values);
  UNPROTECT(held);
  return out;
}
