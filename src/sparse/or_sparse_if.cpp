// Influence columns of the outcome-regression estimator on the bounded
// posting layout, from the seventeen-field frozen OR operator record. Each
// chunk row is finished for every link before the next row starts:
// supports give the row's presence, difference and rate; blocks their
// intercept value and owner scores; owners carry the slope scores with
// their forcing; links combine a target support with a block.
//
// Status (code, layer, item, row): (2 | 3, 1, support, row) an endpoint or
// the difference is not finite; (5, 3, link, row) an output value is not
// finite. Rows before the failing one are complete.
#include "sparse/sparse.h"

namespace {

// Validates a frozen OR record against the bounded panel, then fills an N x L influence matrix row
// by row, stopping at the first row whose data fail. C_gmm_or_sparse_if reads the chunk and panel
// and checks the record's list shape. It then calls read_frozen_or to check every count, span and
// index, charges the output and date table against the entry budget, and protects the output and
// status. For each chunk row, or_row runs four ordered passes over RowScratch (supports, blocks,
// owners, links), each reading what the earlier passes wrote. The output is zero-filled first, so
// rows after a failure stay zero.
const char *const kRoutine = "C_gmm_or_sparse_if";
// Flat lengths are capped at INT_MAX so their counts fit int fields.
constexpr int64_t kMaxFlat = 2147483647;   // 2^31 - 1

enum Field : int {
  kIntercept = 0, kSupports, kSupportPar, kBlocks, kBlockPar, kOwners, kKept,
  kCoefficients, kScoreMean, kBlockMeans, kControls, kAlphaForcing,
  kForcingSupports, kBetaForcing, kLinks, kLinkPar, kAdjoints, kFieldCount
};

// FrozenOr holds counts and borrowed pointers into the record's fields. Matrices are column-major,
// so column j of an r-row matrix starts at r * j.
struct FrozenOr {
  int intercept;
  const int *supports;        // 3 x n_s: cohort, date s, date t
  const double *support_par;  // 3 x n_s: x, y, z
  int n_s;
  // Rows: owner, block-means start, basis size (equal to the owner's kept count), control start,
  // control count, score flag 0/1.
  const int *blocks;          // 6 x n_b
  const double *block_par;    // 4 x n_b: lambda, alpha, v, delta
  int n_b;
  // Rows: kept start, kept count K, forcing-support start, forcing-support count F, start of the K
  // x F beta-forcing block.
  const int *owners;          // 5 x n_o
  int n_o;
  const int *kept;
  const double *beta;
  const double *score_mean;
  // k is the length of kept, coefficients and score mean, which must all agree.
  int k;
  const double *block_means;
  int64_t n_means;
  const int *controls;
  const double *alpha_forcing;
  int n_c;
  const int *forcing_supports;
  int n_fs;
  const double *beta_forcing;
  int64_t n_beta_forcing;
  const int *links;           // 3 x L: block, target support, adjoint start
  const double *link_par;     // 3 x L: offset, divisor, forcing coefficient
  int L;
  const double *adjoints;
  int64_t n_adjoints;
  int max_kept;               // largest owner kept count
};

R_xlen_t flat_length(SEXP x, SEXPTYPE type, const char *label) {
  return check_typed_vector(0, x, type, kRoutine, label);
}

// Cohorts are not compared, only the two dates.
bool same_dates(const FrozenOr &r, int j, int q) {
  return r.supports[3 * (int64_t)j + 1] == r.supports[3 * (int64_t)q + 1] &&
         r.supports[3 * (int64_t)j + 2] == r.supports[3 * (int64_t)q + 2];
}

// The caller must already have confirmed that record is a plain list of kFieldCount entries. Every
// index that or_row later follows into supports, blocks, owners, links, controls and flat arrays
// is range-checked here.
FrozenOr read_frozen_or(SEXP record, const BoundedPanel &bp) {
  FrozenOr r{};
  SEXP f[kFieldCount];
  for (int q = 0; q < kFieldCount; ++q) f[q] = VECTOR_ELT(record, q);
  r.intercept = read_binary_flag(0, kRoutine, f[kIntercept], "invalid intercept flag");
  r.n_s = check_flat_matrix(0, kRoutine, f[kSupports], INTSXP, 3, -1, "supports").cols;
  check_flat_matrix(0, kRoutine, f[kSupportPar], REALSXP, 3, r.n_s, "support parameters");
  r.n_b = check_flat_matrix(0, kRoutine, f[kBlocks], INTSXP, 6, -1, "blocks").cols;
  check_flat_matrix(0, kRoutine, f[kBlockPar], REALSXP, 4, r.n_b, "block parameters");
  r.n_o = check_flat_matrix(0, kRoutine, f[kOwners], INTSXP, 5, -1, "owners").cols;
  r.L = check_flat_matrix(0, kRoutine, f[kLinks], INTSXP, 3, -1, "links").cols;
  check_flat_matrix(0, kRoutine, f[kLinkPar], REALSXP, 3, r.L, "link parameters");
  if (r.n_s == 0 || r.n_b == 0 || r.n_o == 0 || r.L == 0)
    raise_malformed(0, kRoutine, "empty frozen operators");

  const R_xlen_t k = flat_length(f[kKept], INTSXP, "kept columns");
  const R_xlen_t n_beta = flat_length(f[kCoefficients], REALSXP, "coefficients");
  const R_xlen_t n_mean = flat_length(f[kScoreMean], REALSXP, "beta score mean");
  r.n_means = flat_length(f[kBlockMeans], REALSXP, "block means");
  const R_xlen_t n_c = flat_length(f[kControls], INTSXP, "control positions");
  const R_xlen_t n_alpha = flat_length(f[kAlphaForcing], REALSXP, "alpha forcing");
  const R_xlen_t n_fs = flat_length(f[kForcingSupports], INTSXP, "forcing supports");
  r.n_beta_forcing = flat_length(f[kBetaForcing], REALSXP, "beta forcing");
  r.n_adjoints = flat_length(f[kAdjoints], REALSXP, "adjoints");
  // Coefficients and the score mean run parallel to kept, and alpha forcing runs parallel to
  // controls, so their lengths must match.
  if (k > kMaxFlat || r.n_means > kMaxFlat || n_c > kMaxFlat || n_fs > kMaxFlat ||
      r.n_beta_forcing > kMaxFlat || r.n_adjoints > kMaxFlat || n_beta != k ||
      n_mean != k || n_alpha != n_c)
    raise_malformed(0, kRoutine, "inconsistent or oversized flat operators");
  r.k = (int)k;
  r.n_c = (int)n_c;
  r.n_fs = (int)n_fs;

  // read_sparse_chunk checks only the shape of the date bounds, so their contents are validated
  // here.
  check_date_bounds(0, kRoutine, bp);
  r.kept = INTEGER(f[kKept]);
  r.controls = INTEGER(f[kControls]);
  r.forcing_supports = INTEGER(f[kForcingSupports]);
  check_index_range(0, kRoutine, r.kept, k, bp.design_cols, "kept column outside design");
  check_index_range(0, kRoutine, r.controls, n_c, r.n_s, "control position outside supports");
  check_index_range(0, kRoutine, r.forcing_supports, n_fs, r.n_s, "forcing position outside supports");
  check_frozen_finite(0, kRoutine, record, kFieldCount);

  r.supports = INTEGER(f[kSupports]);
  r.support_par = REAL(f[kSupportPar]);
  r.blocks = INTEGER(f[kBlocks]);
  r.block_par = REAL(f[kBlockPar]);
  r.owners = INTEGER(f[kOwners]);
  r.beta = REAL(f[kCoefficients]);
  r.score_mean = REAL(f[kScoreMean]);
  r.block_means = REAL(f[kBlockMeans]);
  r.alpha_forcing = REAL(f[kAlphaForcing]);
  r.beta_forcing = REAL(f[kBetaForcing]);
  r.links = INTEGER(f[kLinks]);
  r.link_par = REAL(f[kLinkPar]);
  r.adjoints = REAL(f[kAdjoints]);

  for (int j = 0; j < r.n_s; ++j) {
    const int *sup = r.supports + 3 * (int64_t)j;
    if (sup[0] == NA_INTEGER || sup[0] < 1)
      raise_malformed(0, kRoutine, "invalid support cohort");
    // Both dates are 1-based columns of the date bounds.
    for (int d = 1; d <= 2; ++d)
      if (sup[d] == NA_INTEGER || sup[d] < 1 || sup[d] > bp.date_count)
        raise_malformed(0, kRoutine, "invalid support dates");
    const double *par = r.support_par + 3 * (int64_t)j;
    if (!(par[0] > 0.0) || !(par[1] > 0.0) || !(par[2] > 0.0))
      raise_malformed(0, kRoutine, "nonpositive fitted rate, repeat mass or weight multiplier");
  }
  for (int o = 0; o < r.n_o; ++o) {
    const int *own = r.owners + 5 * (int64_t)o;
    check_operator_span(0, kRoutine, own[0], own[1], r.k);
    check_operator_span(0, kRoutine, own[2], own[3], r.n_fs);
    // The K x F size is bounded in 64 bits before the span check multiplies in int. Example: K = 3
    // and F = 2 need six beta-forcing entries starting at own[4].
    if ((int64_t)own[1] * own[3] > kMaxFlat)
      raise_malformed(0, kRoutine, "forcing operator exceeds integer capacity");
    check_operator_span(0, kRoutine, own[4], own[1] * own[3], r.n_beta_forcing);
    // max_kept sizes the per-block score scratch.
    if (own[1] > r.max_kept) r.max_kept = own[1];
  }
  for (int b = 0; b < r.n_b; ++b) {
    const int *blk = r.blocks + 6 * (int64_t)b;
    if (blk[0] == NA_INTEGER || blk[0] < 1 || blk[0] > r.n_o)
      raise_malformed(0, kRoutine, "block owner outside operators");
    const int *own = r.owners + 5 * (int64_t)(blk[0] - 1);
    // A block scores on its owner's kept basis, so its basis size must equal the owner's kept
    // count, and its means span has that same length.
    if (blk[2] != own[1] || blk[5] == NA_INTEGER || blk[5] < 0 || blk[5] > 1)
      raise_malformed(0, kRoutine, "block basis or score flag differs from owner");
    check_operator_span(0, kRoutine, blk[1], blk[2], r.n_means);
    check_operator_span(0, kRoutine, blk[3], blk[4], r.n_c);
    const double *par = r.block_par + 4 * (int64_t)b;
    // v divides the block value only with an intercept, so it must be positive only then.
    if (blk[4] < 1 || !(par[0] > 0.0) || (r.intercept == 1 && !(par[2] > 0.0)))
      raise_malformed(0, kRoutine, "empty controls or nonpositive block duration/mass");
    const int first = r.controls[blk[3] - 1] - 1;
    for (int m = 1; m < blk[4]; ++m)
      if (!same_dates(r, first, r.controls[blk[3] - 1 + m] - 1))
        raise_malformed(0, kRoutine, "control supports differ in dates");
  }
  for (int l = 0; l < r.L; ++l) {
    const int *lnk = r.links + 3 * (int64_t)l;
    if (lnk[0] == NA_INTEGER || lnk[0] < 1 || lnk[0] > r.n_b)
      raise_malformed(0, kRoutine, "link block outside operators");
    if (lnk[1] == NA_INTEGER || lnk[1] < 1 || lnk[1] > r.n_s)
      raise_malformed(0, kRoutine, "link support outside operators");
    const int *blk = r.blocks + 6 * (int64_t)(lnk[0] - 1);
    check_operator_span(0, kRoutine, lnk[2], blk[2], r.n_adjoints);
    // The target support must share dates with the block's first control, and so with all of its
    // controls; the divisor lp[1] must be positive.
    if (!same_dates(r, lnk[1] - 1, r.controls[blk[3] - 1] - 1) ||
        !(r.link_par[3 * (int64_t)l + 1] > 0.0))
      raise_malformed(0, kRoutine, "link dates or direct normalization differ from block");
  }
  return r;
}

// Per-row scratch of one call.
struct RowScratch {
  unsigned char *present;  // n_s
  double *delta;           // n_s
  double *rate;            // n_s
  double *accumulator;     // k: owner scores in kept-column order
  double *block_value;     // n_b
  double *score;           // max K_o
};

// Fit sum_m (lambda * Z[a, c_m]) * beta_m over the owner's kept span;
// refuses a design value that is not finite.
double owner_fit(int held, const BoundedPanel &bp, const FrozenOr &r, const int *own,
                 int a, double lambda, const char *detail) {
  // The fit depends only on the unit, the owner and lambda, yet or_row recomputes it for each
  // present control and target.
  double fit = 0.0;
  for (int m = 0; m < own[1]; ++m) {
    const double z = design_value(bp, a, r.kept[own[0] - 1 + m]);
    if (!R_FINITE(z)) raise_malformed(held, kRoutine, detail);
    fit += (lambda * z) * r.beta[own[0] - 1 + m];
  }
  return fit;
}

// One chunk row, every link; false with the status set on a data failure.
bool or_row(int held, SparseCells *cells, const PanelReader &rd, const BoundedPanel &bp,
            const FrozenOr &r, RowScratch *s, int i, double *phi, int *status) {
  // N is phi's row count, so link l's column starts at N * l.
  const int N = rd.chunk_row_count;
  const int f = rd.chunk_rows[i] - 1;
  const int a = rd.units[f];
  const int h = rd.cohorts[f];
  const double w = rd.weights[f];
  // A row with unit 0 drops the fitted-rate term from its rates.
  const double has_unit = a != 0 ? 1.0 : 0.0;
  for (int j = 0; j < r.n_s; ++j) {
    const int *sup = r.supports + 3 * (int64_t)j;
    s->present[j] = 0;
    s->delta[j] = 0.0;
    s->rate[j] = 0.0;
    // Only supports of the row's own cohort can be present or carry a rate; the others keep zeros.
    if (sup[0] != h) continue;
    // Support dates are 1-based, while the cell table takes 0-based dates.
    if (pair_present(held, cells, i, a, sup[1] - 1, sup[2] - 1)) {
      double delta;
      const int code = checked_pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &delta);
      if (code == kStatusNonfiniteOutcome) {
        // Status arguments: code, layer 1, 1-based support, 1-based row.
        set_status(status, code, 1, j + 1, i + 1);
        return false;
      }
      // On a nonfinite difference, the delta and presence are stored before returning; on a
      // nonfinite outcome, neither is.
      s->delta[j] = delta;
      s->present[j] = 1;
      if (code != 0) {
        set_status(status, code, 1, j + 1, i + 1);
        return false;
      }
    }
    const double *par = r.support_par + 3 * (int64_t)j;
    // Example: w = 2, present, with a unit, x = 0.25, y = 0.5 gives 2 * (1 - 0.25) / 0.5 = 3; the
    // same support absent gives 2 * (0 - 0.25) / 0.5 = -1.
    s->rate[j] = (w * ((double)s->present[j] - has_unit * par[0])) / par[1];
  }
  // Slots follow positions in kept, so blocks sharing an owner add into the same slots.
  for (int q = 0; q < r.k; ++q) s->accumulator[q] = 0.0;
  for (int b = 0; b < r.n_b; ++b) {
    const int *blk = r.blocks + 6 * (int64_t)b;
    const int *own = r.owners + 5 * (int64_t)(blk[0] - 1);
    const double *par = r.block_par + 4 * (int64_t)b;
    const double lambda = par[0], alpha = par[1], v = par[2], offset = par[3];
    const int K = own[1];
    const double *means = r.block_means + (blk[1] - 1);
    for (int m = 0; m < K; ++m) s->score[m] = 0.0;
    // T sums the residual terms g over present controls, while U sums every control's rate times
    // its alpha forcing, whether present or not.
    double T = 0.0, U = 0.0;
    for (int c = 0; c < blk[4]; ++c) {
      const int pos = blk[3] - 1 + c;
      const int j = r.controls[pos] - 1;
      U += s->rate[j] * r.alpha_forcing[pos];
      if (!s->present[j]) continue;
      const double fit = owner_fit(held, bp, r, own, a, lambda, "nonfinite observed outcome design");
      const double g = (w * r.support_par[3 * (int64_t)j + 2]) * ((s->delta[j] - alpha) - fit);
      T += g;
      if (blk[5] == 1) {
        for (int m = 0; m < K; ++m) {
          const double z = lambda * design_value(bp, a, r.kept[own[0] - 1 + m]);
          // Scores are centered by the block means only when there is an intercept.
          s->score[m] += g * (z - (r.intercept ? means[m] : 0.0));
        }
      }
    }
    // Example: T = 4, offset = 1, U = 0.5 and v = 2 give 1.75. Without an intercept the value is
    // zero, and offset and v are unused.
    s->block_value[b] = r.intercept ? ((T - offset) + U) / v : 0.0;
    if (blk[5] == 1)
      for (int m = 0; m < K; ++m) s->accumulator[own[0] - 1 + m] += s->score[m];
  }
  // This pass runs after all blocks, so each owner's slots already hold the summed scores of all
  // its blocks.
  for (int o = 0; o < r.n_o; ++o) {
    const int *own = r.owners + 5 * (int64_t)o;
    for (int m = 0; m < own[1]; ++m) {
      double forced = 0.0;
      for (int q = 0; q < own[3]; ++q) {
        const int j = r.forcing_supports[own[2] - 1 + q] - 1;
        // Entry (m, q) of the owner's column-major K x F beta-forcing block lies at own[4] - 1 + m
        // + K * q.
        forced += s->rate[j] * r.beta_forcing[(int64_t)own[4] - 1 + m + (int64_t)own[1] * q];
      }
      double &acc = s->accumulator[own[0] - 1 + m];
      // Each slot is centered once and then forced, so an owner with no flagged block still gets
      // forced minus its score mean.
      acc = (acc - r.score_mean[own[0] - 1 + m]) + forced;
    }
  }
  for (int l = 0; l < r.L; ++l) {
    const int *lnk = r.links + 3 * (int64_t)l;
    const int b = lnk[0] - 1;
    const int j = lnk[1] - 1;
    const int *blk = r.blocks + 6 * (int64_t)b;
    const int *own = r.owners + 5 * (int64_t)(blk[0] - 1);
    const double *lp = r.link_par + 3 * (int64_t)l;
    double A = 0.0;
    for (int m = 0; m < own[1]; ++m)
      A += s->accumulator[own[0] - 1 + m] * r.adjoints[lnk[2] - 1 + m];
    double V = 0.0;
    // V stays zero unless the target is present. It reuses the block's lambda and alpha, then
    // subtracts lp[0] and divides by lp[1].
    if (s->present[j]) {
      const double *bpar = r.block_par + 4 * (int64_t)b;
      const double fit = owner_fit(held, bp, r, own, a, bpar[0], "nonfinite observed target design");
      V = ((w * r.support_par[3 * (int64_t)j + 2]) * (((s->delta[j] - bpar[1]) - fit) - lp[0])) / lp[1];
    }
    const double value = ((V - s->block_value[b]) - A) + s->rate[j] * lp[2];
    // The value is written before the finiteness test, so a failing entry remains in phi alongside
    // a status of layer 3, link l + 1 and row i + 1.
    phi[i + (int64_t)N * l] = value;
    if (!R_FINITE(value)) {
      set_status(status, kStatusNonfiniteValue, 3, l + 1, i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

SEXP C_gmm_or_sparse_if(SEXP outcomes, SEXP post_a_index, SEXP post_obs_index,
                        SEXP rows, SEXP cohort_index, SEXP a_index, SEXP w,
                        SEXP date_bounds, SEXP source_design, SEXP record,
                        SEXP max_matrix_entries) {
  enter_validated_routine();
  // A nonfinite budget skips the concurrency test below.
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  const BoundedPanel bp = read_sparse_chunk(kRoutine, &rd, outcomes, post_a_index, post_obs_index,
                                            rows, cohort_index, a_index, w, date_bounds,
                                            source_design);
  // The list shape is checked before read_frozen_or reads kFieldCount elements from it.
  if (!bounded_extent_usable(bp) || TYPEOF(record) != VECSXP || OBJECT(record) ||
      XLENGTH(record) != kFieldCount)
    raise_malformed(0, kRoutine, "empty dates/design or invalid frozen operator record");
  const FrozenOr r = read_frozen_or(record, bp);

  const int N = rd.chunk_row_count;
  const uint64_t output = charge_entries(0, N, r.L, budget, "sparse OR output");
  const uint64_t table = charge_entries(0, N, bp.date_count, budget, "sparse OR date table");
  if (R_FINITE(budget)) {
    // The date table is counted three times, once each for the cell table's positions, values and
    // states. The estimate also counts the output, the three per-support scratch arrays, the block
    // values, the accumulator, the score buffer and 1024 entries of slack.
    const long double concurrent = 3.0L * table + output + 3.0L * r.n_s + r.n_b + r.k +
                                   r.max_kept + 1024.0L;
    if (concurrent > (long double)budget)
      raise_condition(0, "Sparse OR concurrent buffers exceed their explicit bound.",
                      VASK_BOUND_ERROR);
  }

  // held counts protected objects, is passed to every later check, and is released in full by
  // UNPROTECT(held).
  int held = 0;
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, N, r.L));
  ++held;
  SEXP status = new_status_vector(&held);
  const SEXP sources[] = {outcomes, w, source_design};
  // phi must not share memory with the outcomes, weights, design or any double record field,
  // because those are read while phi is written.
  for (SEXP source : sources)
    refuse_if_aliased(held, phi, source, "Sparse OR output aliases source payload.");
  refuse_record_alias(held, phi, record, kFieldCount, "Sparse OR output aliases frozen operators.");
  double *out = REAL(phi);
  // This keeps later rows, and the failing row's later links, at zero.
  for (int64_t q = 0; q < (int64_t)N * r.L; ++q) out[q] = 0.0;

  SparseCells cells = attach_sparse_cells(kRoutine, &bp, N);
  RowScratch scratch;
  scratch.present = (unsigned char *)R_alloc((size_t)r.n_s, 1);
  scratch.delta = (double *)R_alloc((size_t)r.n_s, sizeof(double));
  scratch.rate = (double *)R_alloc((size_t)r.n_s, sizeof(double));
  // The + 1 keeps each allocation nonempty when k or max_kept is zero.
  scratch.accumulator = (double *)R_alloc((size_t)r.k + 1, sizeof(double));
  scratch.block_value = (double *)R_alloc((size_t)r.n_b, sizeof(double));
  scratch.score = (double *)R_alloc((size_t)r.max_kept + 1, sizeof(double));
  int *status_values = INTEGER(status);
  for (int i = 0; i < N; ++i) {
    if (i % 32 == 0) R_CheckUserInterrupt();
    // A bad frame row is refused through raise_malformed rather than reported in status.
    check_chunk_row(held, kRoutine, rd, bp, i, "invalid original frame row, cohort or weight");
    // A data failure ends the loop, and the rows already finished are returned with the status.
    if (!or_row(held, &cells, rd, bp, r, &scratch, i, out, status_values)) break;
  }

  static const char *const kNames[] = {"phi", "status"};
  const SEXP values[] = {phi, status};
  SEXP result = build_named_list(&held, 2, kNames, values);
  UNPROTECT(held);
  return result;
}
