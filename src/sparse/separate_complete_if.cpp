// Influence columns of separately estimated models on a complete panel in
// the balanced layout: every chunk row is observed at every gather date.
// Mode 0 is the outcome part alone; mode 1 adds each model's family
// treatment model. One column per link, each link naming its model.
//
// Status (code, layer, item, row): (1 | 2, 1, gather column, row) a missing
// posting or outcome; (3, 2, block, row) a block difference and (9, 2,
// block, row) a weighted residual that is not finite; (9, 3, family, row) a
// family linear predictor that is not finite; (7 in mode 1, 5 in mode 0,
// 4, link, row) an output value that is not finite.
#include <climits>

#include "sparse/sparse.h"

namespace {

const char *const kRoutine = "C_gmm_separate_complete_if";
// Upper bound for the counts k, n_t and L, checked before they are narrowed to int fields further
// down, so those casts keep their value.
constexpr int64_t kMaxIndexCount = 2147483647;  // 2^31 - 1

// Positions of the sixteen record elements. The record is read only by position, and kFieldCount
// is the length the record must have.
enum Field : int {
  kMode = 0, kBlocks, kBlockPar, kKept, kLocalBeta, kMeanDesign, kControlCohorts,
  kModels, kModelPar, kOutcomeAdjoints, kTreatmentAdjoints, kFamilies,
  kRiskCohorts, kTreatmentCols, kFamilyBeta, kLinkModels, kFieldCount
};

// Borrowed views into the record's vectors, with nothing copied. Matrices are column-major with
// one column per item, so item b of a matrix with r rows starts at offset r * b.
struct FixedOperators {
  int mode;
  // The kept and control spans are 1-based (start, count) pairs, checked against k and n_controls
  // in read_fixed_operators.
  const int *blocks;        // 6 x n_b: start, end gather column, kept span, control span
  const double *block_par;  // 4 x n_b: lambda, alpha, v, delta
  int n_b;
  const int *kept;
  const double *beta;
  const double *mean_design;
  int k;
  const int *control_cohorts;
  int64_t n_controls;
  // The adjoint span starts at entry 1 and has the length of the model's block kept count, blocks
  // row 3 (see the span check in read_fixed_operators).
  const int *models;        // 4 x n_m: block, adjoint start, family, target cohort
  const double *model_par;  // 7 x n_m
  int n_m;
  const double *outcome_adjoints;
  int64_t n_outcome_adjoints;
  // Entry (t, m) sits at m * n_t + t, so each model owns one contiguous column.
  const double *treatment_adjoints;  // n_t x n_m
  const int *families;      // 2 x n_fam: risk span
  int n_fam;
  const int *risk_cohorts;
  int64_t n_risk;
  const int *treatment_cols;
  int n_t;
  const double *family_beta;  // n_t x n_fam
  const int *link_models;
  int L;
};

// Checks run in a fixed order: shapes first, then lengths against those shapes, index ranges,
// finiteness of every double field, and per-item rules. Raw pointers are taken only after all of
// these pass. G bounds the block endpoints, and the design's shape goes back through design_shape.
FixedOperators read_fixed_operators(SEXP record, SEXP source_design, int G,
                                    MatrixShape *design_shape) {
  // Anything other than a plain, unclassed list of exactly kFieldCount elements is refused.
  if (TYPEOF(record) != VECSXP || OBJECT(record) || XLENGTH(record) != kFieldCount)
    raise_malformed(0, kRoutine, "expected sixteen frozen operator fields");
  SEXP f[kFieldCount];
  for (int q = 0; q < kFieldCount; ++q) f[q] = VECTOR_ELT(record, q);
  FixedOperators r{};
  r.mode = read_binary_flag(0, kRoutine, f[kMode], "invalid mode");
  const MatrixShape design =
      check_flat_matrix(0, kRoutine, source_design, REALSXP, -1, -1, "source design");
  *design_shape = design;
  // n_b, n_m and n_fam come from the column counts. The parameter matrices are then required to
  // have exactly as many columns.
  r.n_b = check_flat_matrix(0, kRoutine, f[kBlocks], INTSXP, 6, -1, "blocks").cols;
  check_flat_matrix(0, kRoutine, f[kBlockPar], REALSXP, 4, r.n_b, "block parameters");
  r.n_m = check_flat_matrix(0, kRoutine, f[kModels], INTSXP, 4, -1, "models").cols;
  check_flat_matrix(0, kRoutine, f[kModelPar], REALSXP, 7, r.n_m, "model parameters");
  r.n_fam = check_flat_matrix(0, kRoutine, f[kFamilies], INTSXP, 2, -1, "families").cols;
  const R_xlen_t k = check_typed_vector(0, f[kKept], INTSXP, kRoutine, "kept frame columns");
  const R_xlen_t n_beta = check_typed_vector(0, f[kLocalBeta], REALSXP, kRoutine, "local beta");
  const R_xlen_t n_mean = check_typed_vector(0, f[kMeanDesign], REALSXP, kRoutine, "local mean design");
  r.n_controls = check_typed_vector(0, f[kControlCohorts], INTSXP, kRoutine, "control cohorts");
  r.n_outcome_adjoints =
      check_typed_vector(0, f[kOutcomeAdjoints], REALSXP, kRoutine, "outcome adjoints");
  const R_xlen_t n_tadj =
      check_typed_vector(0, f[kTreatmentAdjoints], REALSXP, kRoutine, "treatment adjoints");
  r.n_risk = check_typed_vector(0, f[kRiskCohorts], INTSXP, kRoutine, "risk cohorts");
  const R_xlen_t n_t =
      check_typed_vector(0, f[kTreatmentCols], INTSXP, kRoutine, "treatment frame columns");
  const R_xlen_t n_fbeta = check_typed_vector(0, f[kFamilyBeta], REALSXP, kRoutine, "family beta");
  const R_xlen_t L = check_typed_vector(0, f[kLinkModels], INTSXP, kRoutine, "link models");
  // The mode fixes the treatment part. Mode 0 must carry no families and no treatment columns,
  // while mode 1 needs at least one of each. For example, mode 1 with n_fam = 0 is rejected.
  if (design.rows < 1 || design.cols < 1 || r.n_b == 0 || r.n_m == 0 ||
      (r.mode == 0 && (r.n_fam != 0 || n_t != 0)) ||
      (r.mode == 1 && (r.n_fam < 1 || n_t < 1)))
    raise_malformed(0, kRoutine, "empty or inconsistent fixed operators");
  // The kept columns, local beta and mean design are indexed by the same kept-span offsets, so all
  // three need length k.
  if (n_beta != k || n_mean != k || k > kMaxIndexCount)
    raise_malformed(0, kRoutine, "local coefficient lengths differ");
  if (n_t > kMaxIndexCount || L < 1 || L > kMaxIndexCount)
    raise_malformed(0, kRoutine, "invalid treatment or output width");
  // The products are formed in 64 bits. For example, n_t = 3 and n_m = 2 require exactly 6
  // treatment adjoints.
  if (n_tadj != n_t * (int64_t)r.n_m || n_fbeta != (int64_t)r.n_fam * n_t)
    raise_malformed(0, kRoutine, "treatment operator lengths differ");
  r.k = (int)k;
  r.n_t = (int)n_t;
  r.L = (int)L;
  r.kept = INTEGER(f[kKept]);
  r.control_cohorts = INTEGER(f[kControlCohorts]);
  r.risk_cohorts = INTEGER(f[kRiskCohorts]);
  r.treatment_cols = INTEGER(f[kTreatmentCols]);
  r.link_models = INTEGER(f[kLinkModels]);
  // Kept and treatment entries index source-design columns and link entries index models. Cohort
  // numbers only need to be positive.
  check_index_range(0, kRoutine, r.kept, k, design.cols, "kept column outside frame design");
  check_index_range(0, kRoutine, r.control_cohorts, r.n_controls, INT_MAX, "invalid control cohort");
  check_index_range(0, kRoutine, r.risk_cohorts, r.n_risk, INT_MAX, "invalid risk cohort");
  check_index_range(0, kRoutine, r.treatment_cols, n_t, design.cols, "treatment column outside frame design");
  check_index_range(0, kRoutine, r.link_models, L, r.n_m, "link model outside frozen models");
  check_frozen_finite(0, kRoutine, record, kFieldCount);

  r.blocks = INTEGER(f[kBlocks]);
  r.block_par = REAL(f[kBlockPar]);
  r.beta = REAL(f[kLocalBeta]);
  r.mean_design = REAL(f[kMeanDesign]);
  r.models = INTEGER(f[kModels]);
  r.model_par = REAL(f[kModelPar]);
  r.outcome_adjoints = REAL(f[kOutcomeAdjoints]);
  r.treatment_adjoints = REAL(f[kTreatmentAdjoints]);
  r.families = INTEGER(f[kFamilies]);
  r.family_beta = REAL(f[kFamilyBeta]);
  // For each block, both endpoints must be gather dates 1..G and both spans must fit. Lambda
  // (par[0]) and v (par[2]) must be positive, since v later divides in mode 0, and at least one
  // control cohort is required.
  for (int b = 0; b < r.n_b; ++b) {
    const int *blk = r.blocks + 6 * (int64_t)b;
    for (int e = 0; e < 2; ++e)
      if (blk[e] == NA_INTEGER || blk[e] < 1 || blk[e] > G)
        raise_malformed(0, kRoutine, "block endpoint outside gather dates");
    check_operator_span(0, kRoutine, blk[2], blk[3], r.k);
    check_operator_span(0, kRoutine, blk[4], blk[5], r.n_controls);
    const double *par = r.block_par + 4 * (int64_t)b;
    if (!(par[0] > 0.0) || !(par[2] > 0.0) || blk[5] < 1)
      raise_malformed(0, kRoutine, "nonpositive duration, mass or empty controls");
  }
  for (int m = 0; m < r.n_m; ++m) {
    const int *mdl = r.models + 4 * (int64_t)m;
    if (mdl[0] == NA_INTEGER || mdl[0] < 1 || mdl[0] > r.n_b)
      raise_malformed(0, kRoutine, "model block outside frozen blocks");
    // The model's adjoint span borrows its length from its block's kept count. For example, a kept
    // count of 4 with start 9 needs outcome adjoints 9..12 to exist.
    check_operator_span(0, kRoutine, mdl[1], r.blocks[6 * (int64_t)(mdl[0] - 1) + 3],
                        r.n_outcome_adjoints);
    if (mdl[3] == NA_INTEGER || mdl[3] < 1) raise_malformed(0, kRoutine, "invalid target cohort");
    // The family index is only used in mode 1, so only mode 1 checks it.
    if (r.mode == 1 && (mdl[2] == NA_INTEGER || mdl[2] < 1 || mdl[2] > r.n_fam))
      raise_malformed(0, kRoutine, "model family outside frozen families");
    const double *mp = r.model_par + 7 * (int64_t)m;
    // These are the divisors used later: mp[2] in mode 0, and mp[5] and mp[6] in mode 1.
    if ((r.mode == 0 && !(mp[2] > 0.0)) || (r.mode == 1 && (!(mp[5] > 0.0) || !(mp[6] > 0.0))))
      raise_malformed(0, kRoutine, "nonpositive direct normalization");
  }
  for (int q = 0; q < r.n_fam; ++q) {
    const int *fam = r.families + 2 * (int64_t)q;
    check_operator_span(0, kRoutine, fam[0], fam[1], r.n_risk);
    // Each family's risk set must list at least two cohorts.
    if (fam[1] < 2) raise_malformed(0, kRoutine, "incomplete treatment risk set");
  }
  return r;
}

// Buffers for one row, overwritten in full for every chunk row by complete_row.
struct Scratch {
  unsigned char *family_present;  // n_fam
  double *family_p;
  double *family_odds;
  unsigned char *needed;          // n_b
  // The number of entries in the block's control span equal to the row's cohort. Duplicate entries
  // count again.
  int *control_hits;              // n_b: n_b(r)
  double *residual;               // n_b: e_b
  double *weighted;               // n_b: rho_b
};

// Reads a column-major design with a 1-based unit and a 1-based column.
inline double frame_design(const double *Z, int rows, int a, int col) {
  return Z[(int64_t)(a - 1) + (int64_t)rows * (col - 1)];
}

// Fills row i of phi, one value per link. On a data problem it sets the status, returns false and
// leaves later links unwritten. Malformed inputs raise instead. The stages run in order:
// completeness, family predictors, needed blocks, block residuals, then link values. Each later
// stage reads the Scratch arrays filled by the earlier ones.
bool complete_row(int held, PanelReader *rd, const FixedOperators &r, const double *Z,
                  int Z_rows, Scratch *s, int i, double *phi, int *status) {
  const int N = rd->chunk_row_count;
  // chunk_rows holds 1-based frame rows.
  const int f = rd->chunk_rows[i] - 1;
  const int a = rd->units[f];
  const int h = rd->cohorts[f];
  const double w = rd->weights[f];
  if (a == NA_INTEGER || a < 1 || a > Z_rows || h == NA_INTEGER || !R_FINITE(w) || !(w > 0.0))
    raise_malformed(held, kRoutine, "invalid complete frame row, cohort or weight");
  // In the balanced layout every gather date must have a posting and a finite outcome before
  // anything else is computed. The first failing date is reported, 1-based.
  for (int g = 0; g < rd->gather_date_count; ++g) {
    if (!cell_has_posting(rd, i, g)) {
      set_status(status, kStatusMissingPosting, 1, g + 1, i + 1);
      return false;
    }
    if (!cell_outcome(rd, i, g)) {
      set_status(status, kStatusNonfiniteOutcome, 1, g + 1, i + 1);
      return false;
    }
  }
  // A family applies to the row only when the row's cohort appears in its risk span. Only those
  // families get eta = sum of z_t * beta(q, t) and its logistic probability and odds. For example,
  // eta = 0 gives odds 1 and p = 0.5.
  for (int q = 0; q < r.n_fam; ++q) {
    const int *fam = r.families + 2 * (int64_t)q;
    bool at_risk = false;
    for (int c = 0; c < fam[1]; ++c) at_risk = at_risk || r.risk_cohorts[fam[0] - 1 + c] == h;
    s->family_present[q] = at_risk;
    if (!at_risk) continue;
    double eta = 0.0;
    for (int t = 0; t < r.n_t; ++t) {
      const double z = frame_design(Z, Z_rows, a, r.treatment_cols[t]);
      if (!R_FINITE(z)) raise_malformed(held, kRoutine, "nonfinite source treatment design");
      eta += z * r.family_beta[(int64_t)q * r.n_t + t];
    }
    if (!R_FINITE(eta)) {
      set_status(status, kStatusNonfiniteResidual, 3, q + 1, i + 1);
      return false;
    }
    logistic_odds(eta, &s->family_p[q], &s->family_odds[q]);
  }
  // A block is needed for this row in two cases. In mode 1, some model on it has a family the row
  // is at risk in. In mode 0, some model on it targets the row's cohort.
  for (int b = 0; b < r.n_b; ++b) s->needed[b] = 0;
  for (int m = 0; m < r.n_m; ++m) {
    const int *mdl = r.models + 4 * (int64_t)m;
    const bool needs = r.mode == 1 ? s->family_present[mdl[2] - 1] != 0 : mdl[3] == h;
    if (needs) s->needed[mdl[0] - 1] = 1;
  }
  // A block that the row is neither a control of nor needed for keeps a residual of 0 and a
  // weighted residual of 0. Otherwise e = (v - alpha) - sum of lambda * z * beta over the kept
  // span, and rho = w * e. For example, v = 2.5, alpha = 0.5 and a fit of 1.2 give e = 0.8, and
  // with w = 2, rho = 1.6.
  for (int b = 0; b < r.n_b; ++b) {
    const int *blk = r.blocks + 6 * (int64_t)b;
    const double *par = r.block_par + 4 * (int64_t)b;
    int hits = 0;
    for (int c = 0; c < blk[5]; ++c) hits += r.control_cohorts[blk[4] - 1 + c] == h;
    s->control_hits[b] = hits;
    s->residual[b] = 0.0;
    s->weighted[b] = 0.0;
    if (hits == 0 && !s->needed[b]) continue;
    // The block's gather columns are stored 1-based and passed 0-based.
    const double v = endpoint_difference(rd, i, blk[0] - 1, blk[1] - 1);
    if (!R_FINITE(v)) {
      set_status(status, kStatusNonfiniteDifference, 2, b + 1, i + 1);
      return false;
    }
    double fit = 0.0;
    for (int q = 0; q < blk[3]; ++q) {
      const double z = frame_design(Z, Z_rows, a, r.kept[blk[2] - 1 + q]);
      if (!R_FINITE(z)) raise_malformed(held, kRoutine, "nonfinite source outcome design");
      fit += (par[0] * z) * r.beta[blk[2] - 1 + q];
    }
    s->residual[b] = (v - par[1]) - fit;
    s->weighted[b] = w * s->residual[b];
    if (!R_FINITE(s->weighted[b])) {
      set_status(status, kStatusNonfiniteResidual, 2, b + 1, i + 1);
      return false;
    }
  }
  // Each output column l follows its model to its block. A is the centred kept design (lambda * z
  // - mean) dotted with the model's outcome adjoints. A is formed only when the row is a control
  // of that block, and stays 0 otherwise.
  for (int l = 0; l < r.L; ++l) {
    const int M = r.link_models[l] - 1;
    const int *mdl = r.models + 4 * (int64_t)M;
    const int b = mdl[0] - 1;
    const int *blk = r.blocks + 6 * (int64_t)b;
    const double *par = r.block_par + 4 * (int64_t)b;
    const double *mp = r.model_par + 7 * (int64_t)M;
    const int hits = s->control_hits[b];
    double A = 0.0;
    if (hits != 0 && blk[3] > 0) {
      for (int q = 0; q < blk[3]; ++q) {
        const double z = frame_design(Z, Z_rows, a, r.kept[blk[2] - 1 + q]);
        A += ((par[0] * z) - r.mean_design[blk[2] - 1 + q]) * r.outcome_adjoints[mdl[1] - 1 + q];
      }
    }
    // For example, hits = 1, rho = 1.6, A = 0.5 and mp[0] = 0.3 give Q = 0.5.
    const double Q = ((double)hits * s->weighted[b]) * A - mp[0];
    const double e = s->residual[b];
    double value;
    if (r.mode == 1) {
      const int fam = mdl[2] - 1;
      if (s->family_present[fam]) {
        const double D = h == mdl[3] ? 1.0 : 0.0;
        const double I = ((w * D) * (e - mp[3])) / mp[5] -
                         ((((w * (1.0 - D)) * s->family_odds[fam]) * (e - mp[4])) / mp[6]);
        double adjoint = 0.0;
        for (int t = 0; t < r.n_t; ++t)
          adjoint += frame_design(Z, Z_rows, a, r.treatment_cols[t]) *
                     r.treatment_adjoints[(int64_t)M * r.n_t + t];
        const double W = (w * (D - s->family_p[fam])) * adjoint;
        value = (-Q + I) - W;
      } else {
        value = -Q;
      }
    } else {
      // Mode 0 subtracts the control term (hits * rho - delta) / v from -Q, and adds the target
      // term only for the row of the target cohort.
      value = -(Q + ((double)hits * s->weighted[b] - par[3]) / par[2]);
      if (h == mdl[3]) value += ((e - mp[1]) * w) / mp[2];
    }
    // The value is stored before the finiteness check, so a non-finite value stays in phi at the
    // stop. phi is column-major with N rows.
    phi[i + (int64_t)N * l] = value;
    if (!R_FINITE(value)) {
      set_status(status, r.mode == 1 ? kStatusNonfiniteDrIf : kStatusNonfiniteValue, 4, l + 1,
                 i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads the frame and postings, then the frozen operators, and charges the entry budget. It
// allocates and zeroes phi and refuses aliasing, then runs the rows until the first status. It
// returns list(phi, status).
SEXP C_gmm_separate_complete_if(SEXP y, SEXP date_start, SEXP post_a_index,
                                SEXP post_obs_index, SEXP rows,
                                SEXP cohort_index, SEXP a_index, SEXP w,
                                SEXP dates, SEXP source_design, SEXP record,
                                SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  read_frame(kRoutine, &rd, rows, cohort_index, a_index, w);
  read_postings(kRoutine, &rd, y, date_start, post_a_index, post_obs_index, dates);
  const int G = rd.gather_date_count;
  MatrixShape design;
  const FixedOperators r = read_fixed_operators(record, source_design, G, &design);

  const int N = rd.chunk_row_count;
  // Output is N * L entries and the caches are N * G. The joint bound counts the caches twice,
  // plus the scratch and 1024 of slack, in long double. For example, N = 100, G = 5, L = 3, n_fam
  // = 1 and n_b = 2 give 1000 + 300 + 10 + 1024 = 2334.
  const uint64_t output = charge_entries(0, N, r.L, budget, "separate complete IF");
  const uint64_t endpoints = charge_entries(0, N, G, budget, "separate complete endpoints");
  if (R_FINITE(budget) &&
      2.0L * endpoints + output + 2.0L * (r.n_fam + 2.0L * r.n_b) + 1024.0L > (long double)budget)
    raise_condition(0, "Separate complete concurrent buffers exceed their explicit bound.",
                    VASK_BOUND_ERROR);

  int held = 0;
  // held counts every protect, so the single UNPROTECT(held) at the end matches them.
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, N, r.L));
  ++held;
  SEXP status = new_status_vector(&held);
  const SEXP sources[] = {y, w, source_design};
  for (SEXP source : sources)
    refuse_if_aliased(held, phi, source, "Separate complete output aliases its source.");
  refuse_record_alias(held, phi, record, kFieldCount,
                      "Separate complete output aliases a frozen operator.");
  double *out = REAL(phi);
  // Rows after a stopping row stay 0.
  for (int64_t q = 0; q < (int64_t)N * r.L; ++q) out[q] = 0.0;

  // The caches hold N * G doubles and N * G state bytes for the reader.
  attach_reader_caches(&rd, (double *)R_alloc((size_t)N * G, sizeof(double)),
                       (unsigned char *)R_alloc((size_t)N * G, 1));
  Scratch s;
  // The +1 keeps the size nonzero in mode 0, where n_fam is 0.
  s.family_present = (unsigned char *)R_alloc((size_t)r.n_fam + 1, 1);
  s.family_p = (double *)R_alloc((size_t)r.n_fam + 1, sizeof(double));
  s.family_odds = (double *)R_alloc((size_t)r.n_fam + 1, sizeof(double));
  s.needed = (unsigned char *)R_alloc((size_t)r.n_b, 1);
  s.control_hits = (int *)R_alloc((size_t)r.n_b, sizeof(int));
  s.residual = (double *)R_alloc((size_t)r.n_b, sizeof(double));
  s.weighted = (double *)R_alloc((size_t)r.n_b, sizeof(double));
  int *status_values = INTEGER(status);
  const double *Z = REAL(source_design);
  for (int i = 0; i < N; ++i) {
    if (i % 32 == 0) R_CheckUserInterrupt();
    // Stops at the first row with a status, so the status vector holds only that first problem.
    if (!complete_row(held, &rd, r, Z, design.rows, &s, i, out, status_values)) break;
  }

  static const char *const kNames[] = {"phi", "status"};
  const SEXP values[] = {phi, status};
  SEXP result = build_named_list(&held, 2, kNames, values);
  UNPROTECT(held);
  return result;
}
