// Per-chunk preparation of the sparse DR estimator: support rates, the
// global OR score, the treatment-score right-hand sides and the four direct
// coordinates of every treatment model, from the frozen DR operators.
//
// Status (code, layer, item, row): layer 1 rates (item support; 2, 3 an
// endpoint or the difference, 5 a rate that is not finite), layer 2
// treatment models (item model; 2, 3 as above, 27 a linear predictor,
// probability or odds that is not finite, 5 a right-hand side or direct
// coordinate that is not finite), layer 3 the global OR score (item OR
// column; 5 a score that is not finite).
#include "sparse/sparse.h"

namespace {

const char *const kRoutine = "C_gmm_dr_sparse_prepare";

// Bundles the output buffers, all column-major with N rows; `rhs` holds g columns per treatment
// model and `direct` four per model, each model's block starting at column g*k or 4*k, while
// `status` receives the first failure.
struct Prepared {
  double *up;        // N x m_s
  double *or_score;  // N x l
  double *rhs;       // N x g n_tm
  double *direct;    // N x 4 n_tm
  int *status;
};

// Unit index, cohort and weight of one chunk row, read from the original F row it points to.
struct RowView {
  int a;
  int cohort;
  double w;
};

inline RowView row_view(const PanelReader &rd, int i) {
  // `chunk_rows` is 1-based, so it is shifted before indexing the per-F-row arrays.
  const int f = rd.chunk_rows[i] - 1;
  return RowView{rd.units[f], rd.cohorts[f], rd.weights[f]};
}

// Returns false so a caller can write `return fail(...)`, which records the status and stops the
// whole preparation chain at once.
inline bool fail(int *status, int code, int layer, int item, int row) {
  set_status(status, code, layer, item, row);
  return false;
}

// present_j(r): the row is of the support's cohort and posted at both dates.
inline bool support_present(int held, SparseCells *cells, const FrozenDrRecord &r,
                            const RowView &v, int i, int j) {
  // Each support takes three ints: its cohort and two 1-based dates, turned into 0-based positions
  // for the pair lookup.
  const int *sup = r.supports + 3 * (int64_t)j;
  return v.cohort == sup[0] && pair_present(held, cells, i, v.a, sup[1] - 1, sup[2] - 1);
}

inline double support_delta(int held, SparseCells *cells, const FrozenDrRecord &r,
                            int i, int j) {
  const int *sup = r.supports + 3 * (int64_t)j;
  // Callers reach this only after support_present succeeded, so the flag from pair_delta is not
  // consulted.
  bool ignored = false;
  return pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &ignored);
}

// OR fit sum_c (lambda * Z[a, oc_c]) * beta_c.
double or_fit(const BoundedPanel &bp, const FrozenDrRecord &r, int a, double lambda) {
  // With l equal to 0 no term is added and the fit is 0.
  double fit = 0.0;
  for (int c = 0; c < r.l; ++c)
    fit += (lambda * design_value(bp, a, r.or_cols[c])) * r.beta[c];
  return fit;
}

// Fills `up` one support column at a time; rows of another cohort are skipped and keep the zero
// written before the call. For example w = 2, par = {0.25, 0.5}: a present row with a unit gives
// 2*(1-0.25)/0.5 = 3, an absent row with a unit gives -1, and a row with a < 1 that is absent
// gives 0.
bool prepare_rates(int held, SparseCells *cells, const PanelReader &rd,
                   const FrozenDrRecord &r, Prepared *out) {
  const int n = rd.chunk_row_count;
  for (int j = 0; j < r.m_s; ++j) {
    R_CheckUserInterrupt();
    const int *sup = r.supports + 3 * (int64_t)j;
    const double *par = r.support_par + 3 * (int64_t)j;
    for (int i = 0; i < n; ++i) {
      const RowView v = row_view(rd, i);
      if (v.cohort != sup[0]) continue;
      const bool present = support_present(held, cells, r, v, i, j);
      // The endpoint difference is checked only when an OR score will later use it; its value is
      // not used here, and a nonzero code is reported as given.
      if (present && r.l > 0) {
        double delta;
        const int code = checked_pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &delta);
        if (code != 0) return fail(out->status, code, 1, j + 1, i + 1);
      }
      const double has_unit = v.a >= 1 ? 1.0 : 0.0;
      const double rate = (v.w * ((present ? 1.0 : 0.0) - has_unit * par[0])) / par[1];
      if (!R_FINITE(rate)) return fail(out->status, kStatusNonfiniteValue, 1, j + 1, i + 1);
      out->up[i + (int64_t)n * j] = rate;
    }
  }
  return true;
}

// Each block adds, for every present control support, the weighted OR residual times the design
// centred by the block mean; the forcing terms then add rates from `up`, so prepare_rates must
// already have run.
bool prepare_or_score(int held, SparseCells *cells, const PanelReader &rd,
                      const BoundedPanel &bp, const FrozenDrRecord &r,
                      double *score, Prepared *out) {
  const int n = rd.chunk_row_count;
  const int l = r.l;
  for (int b = 0; b < r.n_gb; ++b) {
    R_CheckUserInterrupt();
    const int *blk = r.blocks + 3 * (int64_t)b;
    // Each block stores l + 2 doubles: lambda, alpha, then the l mean-design values used for
    // centring.
    const double *par = r.block_par + (int64_t)(l + 2) * b;
    const double lambda = par[0], alpha = par[1];
    const double *mean_design = par + 2;
    for (int i = 0; i < n; ++i) {
      const RowView v = row_view(rd, i);
      // The scratch is cleared per row and block, so one row's sum never leaks into the next.
      for (int c = 0; c < l; ++c) score[c] = 0.0;
      for (int m = 0; m < blk[1]; ++m) {
        // A block's controls sit together in `controls`, starting at the 1-based position blk[0],
        // blk[1] of them.
        const int j = r.controls[blk[0] - 1 + m] - 1;
        if (!support_present(held, cells, r, v, i, j)) continue;
        const double e = (support_delta(held, cells, r, i, j) - alpha) - or_fit(bp, r, v.a, lambda);
        const double weighted = (v.w * r.support_par[3 * (int64_t)j + 2]) * e;
        for (int c = 0; c < l; ++c) {
          const double d = lambda * design_value(bp, v.a, r.or_cols[c]) -
                           (r.intercept ? mean_design[c] : 0.0);
          score[c] += weighted * d;
        }
      }
      // Added rather than assigned, because every block adds to the same row of the score.
      for (int c = 0; c < l; ++c) out->or_score[i + (int64_t)n * c] += score[c];
    }
  }
  if (l > 0) {
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < l; ++c) {
        double forced = 0.0;
        // Each forcing support carries l coefficients, stored l per support in `forcing`.
        for (int f = 0; f < r.n_f; ++f)
          forced += out->up[i + (int64_t)n * (r.forcing_supports[f] - 1)] *
                    r.forcing[c + (int64_t)l * f];
        out->or_score[i + (int64_t)n * c] += forced;
      }
    }
  }
  // Checked column by column, so the reported failure is the lowest OR column, then its first row.
  for (int c = 0; c < l; ++c) {
    for (int i = 0; i < n; ++i) {
      if (!R_FINITE(out->or_score[i + (int64_t)n * c]))
        return fail(out->status, kStatusNonfiniteValue, 3, c + 1, i + 1);
    }
  }
  return true;
}

// A first pass checks every present endpoint difference of the model before anything is written,
// so a bad cell fails with no partial rhs or direct values for this model.
bool prepare_model(int held, SparseCells *cells, const PanelReader &rd,
                   const BoundedPanel &bp, const FrozenDrRecord &r, int k,
                   Prepared *out) {
  const int n = rd.chunk_row_count;
  const int g = r.g;
  const int *mdl = r.models + 4 * (int64_t)k;
  // The model's supports sit together from the 1-based position mdl[0], mdl[1] of them; the first
  // (q = 0) counts as treated (D = 1), the rest as comparisons.
  const int *own = r.model_supports + (mdl[0] - 1);
  const int count = mdl[1];
  const double *par = r.model_par + 6 * (int64_t)k;
  const double lambda = par[0], alpha = par[1], centre_t = par[2],
               centre_c = par[3], d_t = par[4], d_c = par[5];
  const double *gamma = r.gamma + (int64_t)g * k;

  for (int i = 0; i < n; ++i) {
    const RowView v = row_view(rd, i);
    for (int q = 0; q < count; ++q) {
      const int j = own[q] - 1;
      if (!support_present(held, cells, r, v, i, j)) continue;
      const int *sup = r.supports + 3 * (int64_t)j;
      double delta;
      const int code = checked_pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &delta);
      if (code != 0) return fail(out->status, code, 2, k + 1, i + 1);
    }
  }
  double *rhs = out->rhs + (int64_t)n * g * k;
  double *direct = out->direct + (int64_t)n * 4 * k;
  for (int i = 0; i < n; ++i) {
    const RowView v = row_view(rd, i);
    // Coordinates 2 and 3 start at minus their normaliser for every row; each present support then
    // adds its weight, so a row with no present support keeps -d_t and -d_c.
    direct[i + (int64_t)n * 2] = -d_t;
    direct[i + (int64_t)n * 3] = -d_c;
    for (int q = 0; q < count; ++q) {
      const int j = own[q] - 1;
      if (!support_present(held, cells, r, v, i, j)) continue;
      double eta = 0.0;
      for (int c = 0; c < g; ++c) eta += design_value(bp, v.a, r.trt_cols[c]) * gamma[c];
      double p, odds;
      logistic_odds(eta, &p, &odds);
      if (!R_FINITE(eta) || !R_FINITE(p) || !R_FINITE(odds))
        return fail(out->status, kStatusNonfiniteOdds, 2, k + 1, i + 1);
      const double D = q == 0 ? 1.0 : 0.0;
      const double omega = v.w * r.support_par[3 * (int64_t)j + 2];
      const double omega_t = omega * D;
      // Comparison rows are weighted by the fitted odds p/(1-p); treated rows by omega alone.
      const double omega_c = (omega * (1.0 - D)) * odds;
      for (int c = 0; c < g; ++c)
        rhs[i + (int64_t)n * c] = (omega * (D - p)) * design_value(bp, v.a, r.trt_cols[c]);
      const double e = support_delta(held, cells, r, i, j) - (alpha + or_fit(bp, r, v.a, lambda));
      direct[i] = (omega_t * (e - centre_t)) / d_t;
      direct[i + (int64_t)n] = (omega_c * (e - centre_c)) / d_c;
      direct[i + (int64_t)n * 2] += omega_t;
      direct[i + (int64_t)n * 3] += omega_c;
    }
    // Adds, for each of the model's supports, its rate times that support's g cross coefficients,
    // which are stored by position in the model-support list.
    for (int c = 0; c < g; ++c) {
      double cross = 0.0;
      for (int q = 0; q < count; ++q)
        cross += out->up[i + (int64_t)n * (own[q] - 1)] *
                 r.cross[c + (int64_t)g * (mdl[0] - 1 + q)];
      rhs[i + (int64_t)n * c] += cross;
    }
    // Rows are checked in order, so the status names the first row whose rhs or direct values are
    // not finite.
    bool finite = true;
    for (int c = 0; c < g; ++c) finite = finite && R_FINITE(rhs[i + (int64_t)n * c]);
    for (int m = 0; m < 4; ++m) finite = finite && R_FINITE(direct[i + (int64_t)n * m]);
    if (!finite) return fail(out->status, kStatusNonfiniteValue, 2, k + 1, i + 1);
  }
  return true;
}

}  // namespace

SEXP C_gmm_dr_sparse_prepare(SEXP outcomes, SEXP post_a_index,
                             SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                             SEXP a_index, SEXP w, SEXP date_bounds,
                             SEXP source_design, SEXP record,
                             SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  const BoundedPanel bp = read_sparse_chunk(kRoutine, &rd, outcomes, post_a_index, post_obs_index,
                                            rows, cohort_index, a_index, w, date_bounds,
                                            source_design);
  // Support dates are checked against the gathered date range here because every later pair lookup
  // takes sup - 1 without its own check.
  if (!bounded_extent_usable(bp))
    raise_malformed(0, kRoutine, "empty dates or source design");
  const FrozenDrRecord r = read_frozen_dr_record(0, record, bp.design_cols);
  check_date_bounds(0, kRoutine, bp);
  for (int j = 0; j < r.m_s; ++j) {
    const int *sup = r.supports + 3 * (int64_t)j;
    for (int d = 1; d <= 2; ++d) {
      if (sup[d] == NA_INTEGER || sup[d] < 1 || sup[d] > bp.date_count)
        raise_malformed(0, kRoutine, "support dates outside gather");
    }
  }

  const int N = rd.chunk_row_count;
  const int64_t rhs_cols = (int64_t)r.g * r.n_tm;
  const int64_t direct_cols = 4 * (int64_t)r.n_tm;
  // Each output is charged on its own first; the joint check then adds three endpoint tables, the
  // g + l scratch doubles and 1024 entries of slack, all in long double so the sum cannot wrap.
  const uint64_t rates = charge_entries(0, N, r.m_s, budget, "sparse DR rates");
  const uint64_t score = charge_entries(0, N, r.l, budget, "sparse DR global OR score");
  const uint64_t rhs_n = charge_entries(0, N, rhs_cols, budget, "sparse DR ALL model RHS");
  const uint64_t direct_n = charge_entries(0, N, direct_cols, budget,
                                           "sparse DR ALL four direct coordinates");
  const uint64_t table = charge_entries(0, N, bp.date_count, budget,
                                        "sparse DR endpoint table");
  if (R_FINITE(budget)) {
    const long double simultaneous =
        (long double)rates + score + rhs_n + direct_n + 3.0L * table + r.l + r.g + 1024.0L;
    if ((long double)budget < simultaneous)
      raise_condition(0, "Sparse DR preparation exceeds its explicit simultaneous bound.",
                      VASK_BOUND_ERROR);
  }

  int held = 0;
  // `held` counts each PROTECT so that errors raised later and the final UNPROTECT release exactly
  // what was protected.
  SEXP status = new_status_vector(&held);
  SEXP up = PROTECT(Rf_allocMatrix(REALSXP, N, r.m_s));
  ++held;
  SEXP or_score = PROTECT(Rf_allocMatrix(REALSXP, N, r.l));
  ++held;
  SEXP rhs = PROTECT(Rf_allocMatrix(REALSXP, N, (int)rhs_cols));
  ++held;
  SEXP direct = PROTECT(Rf_allocMatrix(REALSXP, N, (int)direct_cols));
  ++held;
  // Aliasing is refused before the zero-fill, which would otherwise overwrite a shared input or a
  // frozen operator.
  const SEXP outputs[] = {up, or_score, rhs, direct};
  const SEXP sources[] = {outcomes, source_design, w};
  for (SEXP o : outputs) {
    for (SEXP source : sources)
      refuse_if_aliased(held, o, source, "Sparse DR prepared output aliases source.");
    refuse_record_alias(held, o, record, 20, "Sparse DR prepared output aliases frozen operators.");
  }
  // The zero-fill is required: prepare_rates leaves rows of other cohorts untouched, and the OR
  // score is built up with +=.
  for (SEXP o : outputs) {
    double *v = REAL(o);
    for (R_xlen_t k = 0; k < XLENGTH(o); ++k) v[k] = 0.0;
  }
  check_chunk_rows(held, kRoutine, rd, bp, "invalid original F row/cohort/weight");

  SparseCells cells = attach_sparse_cells(kRoutine, &bp, N);
  double *score_scratch = (double *)R_alloc((size_t)r.g + (size_t)r.l, sizeof(double));
  Prepared out{REAL(up), REAL(or_score), REAL(rhs), REAL(direct), INTEGER(status)};
  // Rates come first because the forcing and cross terms read `up`; the chain stops at the first
  // failure, and the later outputs stay zero.
  bool ok = prepare_rates(held, &cells, rd, r, &out);
  if (ok) ok = prepare_or_score(held, &cells, rd, bp, r, score_scratch, &out);
  for (int k = 0; ok && k < r.n_tm; ++k) {
    R_CheckUserInterrupt();
    ok = prepare_model(held, &cells, rd, bp, r, k, &out);
  }

  static const char *const kNames[] = {"status", "up", "or_score", "rhs", "direct"};
  const SEXP values[] = {status, up, or_score, rhs, direct};
  SEXP result = build_named_list(&held, 5, kNames, values);
  UNPROTECT(held);
  return result;
}
