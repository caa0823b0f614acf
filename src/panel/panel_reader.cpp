// The two panel readers and the cached balanced-layout cell lookups.
#include "panel/panel.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The reader stores chunk row and gather date counts in int fields, so any count above this bound
// is refused before the narrowing casts below.
constexpr int64_t kMaxIndexCount = INT_MAX;  // 2^31 - 1

}  // namespace

// Every check passes held count 0 and runs before the reader is written, so a refused vector
// leaves the reader as it was. The length comparisons come after all four type checks, so a wrong
// type is reported before a length mismatch.
void read_frame(const char *routine, PanelReader *reader, SEXP rows,
                SEXP cohort_index, SEXP a_index, SEXP w) {
  const R_xlen_t n_rows = check_typed_vector(0, rows, INTSXP, routine, "rows");
  const R_xlen_t n_frame =
      check_typed_vector(0, cohort_index, INTSXP, routine, "cohort_index");
  const R_xlen_t n_units =
      check_typed_vector(0, a_index, INTSXP, routine, "a_index");
  if (n_units != n_frame)
    raise_malformed(0, routine,
                    "reader cohort, A-index and weight vectors differ in length");
  if (check_typed_vector(0, w, REALSXP, routine, "w") != n_frame)
    raise_malformed(0, routine,
                    "reader cohort, A-index and weight vectors differ in length");
  // An empty chunk or frame is refused here, as is any count that would not fit chunk_row_count's
  // int.
  if (n_rows == 0 || n_rows > kMaxIndexCount || n_frame == 0 ||
      n_frame > kMaxIndexCount)
    raise_malformed(0, routine, "empty or oversized row chunk or frame");
  const int *row = INTEGER(rows);
  // Each chunk row must name a frame row in 1..n_frame, which is what lets cell_slot index
  // units[chunk_rows[i] - 1] unchecked. Example: with n_frame 5, rows c(1, 5) pass, while 0, 6 or
  // NA raise.
  for (R_xlen_t i = 0; i < n_rows; ++i) {
    if (row[i] == NA_INTEGER || row[i] < 1 || (int64_t)row[i] > n_frame)
      raise_malformed(0, routine, "chunk rows outside the frame");
  }

  // Zeroing the whole reader clears the posting pointers, the cache pointers and both counters.
  // read_postings and attach_reader_caches must therefore come after this call, not before it.
  std::memset(reader, 0, sizeof(*reader));
  reader->chunk_rows = row;
  reader->chunk_row_count = (int)n_rows;
  reader->frame_size = n_frame;
  reader->cohorts = INTEGER(cohort_index);
  reader->units = INTEGER(a_index);
  reader->weights = REAL(w);
}

PostingArrays check_posting_arrays(const char *routine, SEXP y,
                                   SEXP date_start, SEXP post_a_index,
                                   SEXP post_obs_index) {
  // Only the two posting vectors are compared in length; y and date_start may have any lengths,
  // and slot_posting and slot_outcome bound each index against them.
  const R_xlen_t n_y = check_typed_vector(0, y, REALSXP, routine, "y");
  const R_xlen_t n_cal =
      check_typed_vector(0, date_start, INTSXP, routine, "date_start");
  const R_xlen_t n_post =
      check_typed_vector(0, post_a_index, INTSXP, routine, "post_a_index");
  const R_xlen_t n_obs =
      check_typed_vector(0, post_obs_index, INTSXP, routine, "post_obs_index");
  if (n_post != n_obs)
    raise_malformed(0, routine,
                    "posting A-unit and observation vectors differ in length");
  return PostingArrays{REAL(y),         n_y,
                       INTEGER(date_start), n_cal,
                       INTEGER(post_a_index), INTEGER(post_obs_index),
                       n_post};
}

void read_postings(const char *routine, PanelReader *reader, SEXP y,
                   SEXP date_start, SEXP post_a_index, SEXP post_obs_index,
                   SEXP dates) {
  const PostingArrays postings =
      check_posting_arrays(routine, y, date_start, post_a_index, post_obs_index);
  const int64_t n_cal = postings.calendar_size;
  const R_xlen_t n_dates =
      check_typed_vector(0, dates, INTSXP, routine, "dates");
  // The calendar and gather date counts are checked against the int range for the same reason as
  // the frame counts.
  if (n_dates == 0 || n_dates > kMaxIndexCount || n_cal == 0 ||
      n_cal > kMaxIndexCount)
    raise_malformed(0, routine, "empty or oversized gather dates or calendar");
  const int *date = INTEGER(dates);
  // Each gather date must lie in 1..n_cal, the precondition slot_posting relies on to read
  // date_start[date - 1].
  for (R_xlen_t j = 0; j < n_dates; ++j) {
    if (date[j] == NA_INTEGER || date[j] < 1 || (int64_t)date[j] > n_cal)
      raise_malformed(0, routine, "gather dates outside the calendar");
  }

  reader->outcomes = postings.outcomes;
  reader->outcome_count = postings.outcome_count;
  reader->date_starts = postings.date_starts;
  reader->calendar_size = postings.calendar_size;
  reader->posting_units = postings.posting_units;
  reader->posting_observations = postings.posting_observations;
  reader->posting_count = postings.posting_count;
  reader->gather_dates = date;
  reader->gather_date_count = (int)n_dates;
}

void attach_reader_caches(PanelReader *reader, double *outcome_cache,
                          unsigned char *lookup_states) {
  const int64_t cells =
      (int64_t)reader->chunk_row_count * reader->gather_date_count;
  // Every cell starts as NaN, so a cached value that never became finite reads as NaN rather than
  // stale memory.
  for (int64_t k = 0; k < cells; ++k) outcome_cache[k] = R_NaN;
  std::memset(lookup_states, kCellUnknown, (size_t)cells);
  reader->outcome_cache = outcome_cache;
  reader->lookup_states = lookup_states;
}

namespace {

// Slot position of the posting behind cell (i, j), 0 when there is none.
inline int64_t cell_slot(const PanelReader *reader, int i, int j) {
  // The chunk row is a 1-based frame row, so its A-unit is read at position row - 1 of units. The
  // calendar date is then taken from gather column j.
  const int unit = reader->units[reader->chunk_rows[i] - 1];
  return slot_posting(reader->date_starts, reader->posting_units,
                      reader->posting_count, unit, reader->gather_dates[j]);
}

}  // namespace

// Only first lookups are counted. Once the state is set, cell_has_posting answers later calls
// inline without coming here.
bool lookup_cell_posting(PanelReader *reader, int64_t k, int i, int j) {
  const bool posted = cell_slot(reader, i, j) != 0;
  reader->lookup_states[k] = posted ? kCellPosted : kCellAbsent;
  reader->lookup_counter += 1.0;
  return posted;
}

bool read_cell_outcome(PanelReader *reader, int64_t k, int i, int j) {
  // Reached only from cell_outcome with the state kCellPosted, so the recomputed slot is non-zero
  // and a valid position for slot_outcome. An observation index outside y comes back as NaN.
  const double value =
      slot_outcome(reader->posting_observations, reader->outcomes,
                   reader->outcome_count, cell_slot(reader, i, j));
  reader->read_counter += 1.0;
  // NaN, infinities and unreadable observations all end in kCellNonfinite. outcome_cache is
  // written only for finite values.
  if (std::isfinite(value)) {
    reader->outcome_cache[k] = value;
    reader->lookup_states[k] = kCellFinite;
    return true;
  }
  reader->lookup_states[k] = kCellNonfinite;
  return false;
}
