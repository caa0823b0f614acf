// C_gmm_cp08_pair_rows: outcome differences y(t) - y(s) of a list of frame
// rows under the balanced posting slot rule, walked in frame-row groups.
#include "cp08/cp08.h"

#include <climits>

namespace {

const char *const kRoutine = "C_gmm_cp08_pair_rows";

}  // namespace

extern "C" SEXP C_gmm_cp08_pair_rows(SEXP y, SEXP date_start,
                                     SEXP post_a_index, SEXP post_obs_index,
                                     SEXP rows, SEXP a_index, SEXP dates,
                                     SEXP chunk, SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  int64_t n_cal = 0;
  SlotPanel panel = read_slot_postings(kRoutine, y, date_start, post_a_index,
                                       post_obs_index, &n_cal);
  const R_xlen_t n_rows = check_typed_vector(0, rows, INTSXP, kRoutine, "rows");
  const R_xlen_t n_frame =
      check_typed_vector(0, a_index, INTSXP, kRoutine, "a_index");
  const R_xlen_t n_dates =
      check_typed_vector(0, dates, INTSXP, kRoutine, "dates");
  const R_xlen_t n_chunk =
      check_typed_vector(0, chunk, INTSXP, kRoutine, "chunk");
  // The frame must be nonempty and int-sized, dates must be one pair and chunk a single value.
  if (n_frame == 0 || n_frame > INT_MAX || n_frame < n_rows || n_dates != 2 ||
      n_chunk != 1)
    raise_malformed(0, kRoutine,
                    "rows exceed the frame, or dates/chunk have the wrong length");
  const int *row = INTEGER(rows);
  for (R_xlen_t i = 0; i < n_rows; ++i) {
    if (row[i] == NA_INTEGER || row[i] < 1 || row[i] > n_frame)
      raise_malformed(0, kRoutine, "rows outside the frame");
  }
  // Together with the range check above, strict increase rules out duplicate rows.
  for (R_xlen_t i = 1; i < n_rows; ++i) {
    if (row[i] <= row[i - 1])
      raise_malformed(0, kRoutine, "rows must strictly increase");
  }
  const int s = INTEGER(dates)[0];
  const int t = INTEGER(dates)[1];
  // Both dates are 1-based calendar positions in 1..n_cal, n_cal having been set by
  // read_slot_postings.
  if (s == NA_INTEGER || s < 1 || s > n_cal || t == NA_INTEGER || t < 1 ||
      t > n_cal)
    raise_malformed(0, kRoutine, "pair dates outside the calendar");
  const int width = INTEGER(chunk)[0];
  if (width == NA_INTEGER || width < 1)
    raise_malformed(0, kRoutine, "chunk must be a positive count");

  // At least one entry is charged, even for an empty row list.
  charge_entries(0, (uint64_t)(n_rows > 0 ? n_rows : 1), 1, budget,
                 "C_gmm_cp08_pair_rows differences");

  SEXP dy = PROTECT(Rf_allocVector(REALSXP, n_rows));
  // Starts at 1 to count dy's PROTECT, so the refusal and the final UNPROTECT cover it.
  int held = 1;
  SEXP status = new_status_vector(&held);
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 2));
  ++held;
  refuse_if_aliased(held, dy, y,
                    "Allocated output aliases input in `C_gmm_cp08_pair_rows`.");

  double *dy_out = REAL(dy);
  int *status_out = INTEGER(status);
  // Cleared first, so rows not reached by a failing walk read as zero.
  for (R_xlen_t i = 0; i < n_rows; ++i) dy_out[i] = 0.0;

  // Attached only after the frame rows have been validated against its length.
  panel.a_index = INTEGER(a_index);
  PairWalkCounts work = {0.0, 0.0};
  int group = 0;
  int64_t failing = 0;
  const int code = grouped_pair_walk(&panel, row, n_rows, width, s, t, dy_out,
                                     &work, true, &group, &failing);
  // The walk reports a 0-based failing position, which the status records 1-based along with its
  // group.
  if (code != 0) set_status(status_out, code, 2, group, (int)(failing + 1));
  REAL(counts)[0] = work.lookups;
  REAL(counts)[1] = work.reads;

  const char *const names[] = {"dy", "status", "counts"};
  const SEXP values[] = {dy, status, counts};
  SEXP out = build_named_list(&held, 3, names, values);
  UNPROTECT(held);
  return out;
}
