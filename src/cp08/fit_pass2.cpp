// C_gmm_cp08_fit_pass2: per block, over the control cohort's rows, the
// residual moments of the fitted outcome regression, its slope score and the
// third moment built from ystar.
#include "cp08/cp08.h"

#include <climits>
#include <cmath>

namespace {

const char *const kRoutine = "C_gmm_cp08_fit_pass2";

}  // namespace

extern "C" SEXP C_gmm_cp08_fit_pass2(SEXP y, SEXP date_start,
                                     SEXP post_a_index, SEXP post_obs_index,
                                     SEXP cohort_order, SEXP a_index, SEXP w,
                                     SEXP Z_a, SEXP blk, SEXP blk_par,
                                     SEXP cols, SEXP beta, SEXP ystar,
                                     SEXP ctl, SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  const CohortPanel arrays =
      read_cohort_panel(kRoutine, y, date_start, post_a_index, post_obs_index,
                        cohort_order, a_index, w, Z_a);
  const SlotPanel &panel = arrays.panel;
  const int64_t n_cal = arrays.calendar_size;
  const int64_t n_order = arrays.order_count;
  const int64_t n_frame = arrays.frame_count;
  const MatrixShape design = arrays.design;
  const MatrixShape blocks =
      check_typed_matrix(0, blk, INTSXP, kRoutine, "blk", 2, 0);
  check_typed_matrix(0, blk_par, REALSXP, kRoutine, "blk_par", 4, blocks.cols);
  const R_xlen_t q = check_typed_vector(0, cols, INTSXP, kRoutine, "cols");
  const R_xlen_t n_beta = check_typed_vector(0, beta, REALSXP, kRoutine, "beta");
  const R_xlen_t n_ctl = check_typed_vector(0, ctl, INTSXP, kRoutine, "ctl");
  // Requires at most as many slope columns as Z_a has columns, one coefficient in beta per slope
  // column, and exactly three ctl entries.
  if (q > design.cols || n_beta != q || n_ctl != 3)
    raise_malformed(0, kRoutine, "cols, beta or ctl have invalid lengths");
  const int *col = INTEGER(cols);
  for (R_xlen_t l = 0; l < q; ++l) {
    if (col[l] == NA_INTEGER || col[l] < 1 || col[l] > design.cols)
      raise_malformed(0, kRoutine, "slope columns outside Z_a");
  }
  // This ctl is ordered (ctrl_first, ctrl_last, chunk_rows), unlike fit_pass1's four-entry ctl,
  // which starts with the intercept column and chunk_rows. All three are 1-based positions or
  // counts into cohort_order.
  const int ctrl_first = INTEGER(ctl)[0];
  const int ctrl_last = INTEGER(ctl)[1];
  const int chunk_rows = INTEGER(ctl)[2];
  if (ctrl_first == NA_INTEGER || ctrl_last == NA_INTEGER ||
      chunk_rows == NA_INTEGER || ctrl_first < 1 || ctrl_last < ctrl_first ||
      ctrl_last > n_order || chunk_rows < 1)
    raise_malformed(0, kRoutine,
                    "ctl (ctrl_first, ctrl_last, chunk_rows) out of range");
  const int n_c = ctrl_last - ctrl_first + 1;
  const R_xlen_t n_ystar =
      check_typed_vector(0, ystar, REALSXP, kRoutine, "ystar");
  // With slope columns, ystar must hold one value per control position. With q = 0 it may be
  // empty, matching what fit_pass1 returns, or full length; it is then never read.
  if (q >= 1 ? n_ystar != n_c : (n_ystar != 0 && n_ystar != n_c))
    raise_malformed(0, kRoutine, "ystar length does not match control cohort");
  const int *block = INTEGER(blk);
  // blk is 2 x blocks, so this checks both the s and t date of every block against the calendar.
  for (int64_t k = 0; k < 2 * (int64_t)blocks.cols; ++k) {
    if (block[k] == NA_INTEGER || block[k] < 1 || block[k] > n_cal)
      raise_malformed(0, kRoutine, "block dates outside calendar");
  }
  const int *order = INTEGER(cohort_order);
  // Only the control positions are walked, so only their frame rows are checked here. Their
  // A-units are checked during the walk.
  for (int p = ctrl_first; p <= ctrl_last; ++p) {
    const int row = order[p - 1];
    if (row == NA_INTEGER || row < 1 || row > n_frame)
      raise_malformed(0, kRoutine, "control rows outside the frame");
  }

  // Charges only the outputs sized by the block count. The chunk walk allocates no scratch.
  charge_entries(0, 3, (uint64_t)blocks.cols, budget,
                 "C_gmm_cp08_fit_pass2 block moments");
  if (q >= 1)
    charge_entries(0, (uint64_t)q, (uint64_t)blocks.cols, budget,
                   "C_gmm_cp08_fit_pass2 block slope moments");

  int held = 0;
  SEXP status = new_status_vector(&held);
  SEXP moments = PROTECT(Rf_allocMatrix(REALSXP, 3, blocks.cols));
  ++held;
  SEXP g_slope = PROTECT(Rf_allocMatrix(REALSXP, (int)q, blocks.cols));
  ++held;
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 3));
  ++held;

  int *status_out = INTEGER(status);
  double *moment = REAL(moments);
  double *score = REAL(g_slope);
  // Zeroed so that blocks after a failing one come back as zero moments and scores.
  for (R_xlen_t k = 0; k < XLENGTH(moments); ++k) moment[k] = 0.0;
  for (R_xlen_t k = 0; k < XLENGTH(g_slope); ++k) score[k] = 0.0;

  const double *par = REAL(blk_par);
  const double *weights = REAL(w);
  const double *Z = REAL(Z_a);
  const double *coef = REAL(beta);
  const double *ystar_in = REAL(ystar);
  const int Z_rows = design.rows;
  double lookups = 0.0;
  double reads = 0.0;
  double chunks = 0.0;

  // The loop stops at the first block whose walk set a nonzero status. Each block reads its own
  // blk_par column and its (s, t) date pair.
  for (int j = 0; j < blocks.cols && status_out[0] == 0; ++j) {
    const double S = par[4 * (int64_t)j];
    const double B = par[4 * (int64_t)j + 1];
    const double alpha = par[4 * (int64_t)j + 2];
    const double delta = par[4 * (int64_t)j + 3];
    const int s = block[2 * (int64_t)j];
    const int t = block[2 * (int64_t)j + 1];
    // Column j of the q x blocks slope-score matrix. With q = 0 it is never written.
    double *slope_score = score + (int64_t)q * j;
    double weighted_residual = 0.0;  // M1: sum of w * r
    double weighted_square = 0.0;    // M2: sum of (w * r) * r
    double ystar_moment = 0.0;       // M3: sum of (B * w) * u^2
    int chunk_number = 0;
    const SlotPrefetch prefetch = slot_prefetch(panel, s, t);
    // Splits the control positions into chunks of chunk_rows. For example, ctrl_first = 5,
    // ctrl_last = 14 and chunk_rows = 4 give chunks 5..8, 9..12 and 13..14.
    for (int64_t begin = ctrl_first; begin <= ctrl_last; begin += chunk_rows) {
      R_CheckUserInterrupt();
      chunks += 1.0;
      ++chunk_number;
      const int64_t stop =
          begin + chunk_rows - 1 < ctrl_last ? begin + chunk_rows - 1
                                             : (int64_t)ctrl_last;
      int code = 0;
      // Declared outside the row loop so that a break leaves the failing position. The status then
      // reports it 1-based within the chunk as position - begin + 1.
      int64_t position = begin;
      const int *chunk_order = order + (begin - 1);
      const int64_t chunk_length = stop - begin + 1;
      for (; position <= stop; ++position) {
        prefetch_ahead(prefetch, panel.a_index, chunk_order, position - begin,
                       chunk_length);
        const int row = order[position - 1] - 1;
        const int unit = panel.a_index[row];
        // A bad A-unit raises an R error. It does not set a status like missing postings or
        // non-finite values do.
        if (unit == NA_INTEGER || unit < 1 || unit > Z_rows)
          raise_malformed(held, kRoutine, "A-unit outside the design rows");
        // Lookups count both posting searches even when one of them fails. Reads are counted only
        // once both postings exist.
        lookups += 2.0;
        const int64_t q_s = slot_posting(panel.date_start, panel.post_a_index,
                                         panel.posting_count, unit, s);
        const int64_t q_t = slot_posting(panel.date_start, panel.post_a_index,
                                         panel.posting_count, unit, t);
        if (q_s == 0 || q_t == 0) {
          code = kStatusMissingPosting;
          break;
        }
        reads += 2.0;
        const double at_s = slot_outcome(panel.post_obs_index, panel.y,
                                         panel.outcome_count, q_s);
        const double at_t = slot_outcome(panel.post_obs_index, panel.y,
                                         panel.outcome_count, q_t);
        if (!std::isfinite(at_s) || !std::isfinite(at_t)) {
          code = kStatusNonfiniteOutcome;
          break;
        }
        // Two finite outcomes can still give an infinite difference, for example 1e308 - (-1e308).
        const double d = at_t - at_s;
        if (!std::isfinite(d)) {
          code = kStatusNonfiniteDifference;
          break;
        }
        const double weight = weights[row];
        const double *z_row = Z + (unit - 1);
        // The fit is S * Z_a[unit, col[l]] * beta[l] summed over slope columns in order. The
        // intercept alpha is subtracted separately.
        double fitted = 0.0;  // slope part of the fit, columns in order
        for (R_xlen_t l = 0; l < q; ++l)
          fitted += (S * z_row[(int64_t)Z_rows * (col[l] - 1)]) * coef[l];
        // The residual subtracts alpha before the slope fit. This fixes the rounding order.
        const double r = (d - alpha) - fitted;
        if (q >= 1) {
          for (R_xlen_t l = 0; l < q; ++l)
            slope_score[l] +=
                (weight * r) * (S * z_row[(int64_t)Z_rows * (col[l] - 1)]);
          // ystar is indexed by the offset from ctrl_first. This is valid because ystar holds n_c
          // values whenever q >= 1.
          const double u = (d - S * ystar_in[position - ctrl_first]) - delta;
          ystar_moment += (B * weight) * (u * u);
        }
        weighted_residual += weight * r;
        weighted_square += (weight * r) * r;
      }
      // A failure ends this block's chunk loop. The partial sums reached so far are still written
      // below, and the outer loop condition then skips the remaining blocks.
      if (code != 0) {
        set_status(status_out, code, j + 1, chunk_number,
                   (int)(position - begin + 1));
        break;
      }
    }
    moment[3 * (int64_t)j] = weighted_residual;
    moment[3 * (int64_t)j + 1] = weighted_square;
    moment[3 * (int64_t)j + 2] = ystar_moment;
  }
  // Work counters across all blocks: posting lookups, outcome reads and chunks visited.
  REAL(counts)[0] = lookups;
  REAL(counts)[1] = reads;
  REAL(counts)[2] = chunks;

  const char *const names[] = {"status", "moments", "g_slope", "counts"};
  const SEXP values[] = {status, moments, g_slope, counts};
  SEXP out = build_named_list(&held, 4, names, values);
  UNPROTECT(held);
  return out;
}
