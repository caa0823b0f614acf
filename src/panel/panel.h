// The panel array reader: the frame rows, the sparse long panel of postings
// and the gather dates that every chunk kernel reads, with the two layouts
// that locate the posting of an A-unit at a calendar date.
//
// Balanced layout: every date's block holds the A-units 1..n_A in order, so
// the posting of A-unit a at date d sits at date_start[d] + a - 1 and is
// accepted only when post_a_index there names a. Bounded layout: a 2 x n_cal
// matrix of (first, last) posting positions per date, (0, 0) for an empty
// date, A-units strictly increasing inside a block; found by binary search.
//
// All positions exchanged with R are 1-based. Nothing here allocates; the
// readers refuse malformed arrays through the frame (held 0, they run before
// any allocation), the lookups never read outside a vector whatever the
// values, and a missing posting or a non-finite outcome is data, not an error.
#ifndef VASK_PANEL_H
#define VASK_PANEL_H

#include <cstdint>
#include <cstring>

#include "frame/frame.h"

// Lookup state of one (chunk row, gather date) cell of the reader caches.
enum CellState : unsigned char {
  kCellUnknown = 0,    // not yet looked up
  kCellPosted = 1,     // a posting exists, outcome not yet read
  kCellAbsent = 2,     // no posting
  kCellFinite = 3,     // outcome read, finite, held in the outcome cache
  kCellNonfinite = 4,  // outcome read and not finite (or unreadable)
};

// One kernel call's view of the panel. It refers to R's vectors and owns
// nothing; the two caches are scratch the kernel attaches after the readers
// have run (attach_reader_caches).
struct PanelReader {
  const double *outcomes;          // y
  int64_t outcome_count;           // length(y)
  const int *date_starts;          // date_start
  int64_t calendar_size;           // n_cal
  const int *posting_units;        // post_a_index
  const int *posting_observations; // post_obs_index
  int64_t posting_count;
  const int *chunk_rows;           // rows (1-based frame rows)
  int chunk_row_count;
  int64_t frame_size;              // n_frame
  const int *cohorts;              // cohort_index
  const int *units;                // a_index
  const double *weights;           // w
  const int *gather_dates;         // dates (1-based calendar indices)
  int gather_date_count;
  double *outcome_cache;           // chunk_row_count x gather_date_count
  unsigned char *lookup_states;    // same layout, CellState values
  double lookup_counter;
  double read_counter;
};

// The sparse long panel as given: `y` (double) and `date_start`,
// `post_a_index`, `post_obs_index` (integer, the two posting vectors of one
// length), checked in that order ("posting A-unit and observation vectors
// differ in length"). Every kernel that reads postings starts here.
struct PostingArrays {
  const double *outcomes;          // y
  int64_t outcome_count;
  const int *date_starts;          // date_start
  int64_t calendar_size;
  const int *posting_units;        // post_a_index
  const int *posting_observations; // post_obs_index
  int64_t posting_count;
};
PostingArrays check_posting_arrays(const char *routine, SEXP y,
                                   SEXP date_start, SEXP post_a_index,
                                   SEXP post_obs_index);

// Validates and stores rows, cohort_index, a_index and w; clears the posting
// part, the caches and the counters. Must run before read_postings.
void read_frame(const char *routine, PanelReader *reader, SEXP rows,
                SEXP cohort_index, SEXP a_index, SEXP w);
// Validates and stores y, date_start, post_a_index, post_obs_index, dates.
void read_postings(const char *routine, PanelReader *reader, SEXP y,
                   SEXP date_start, SEXP post_a_index, SEXP post_obs_index,
                   SEXP dates);
// Points the reader at caller-owned caches of chunk_row_count x
// gather_date_count cells and resets them (values NaN, states unknown).
void attach_reader_caches(PanelReader *reader, double *outcome_cache,
                          unsigned char *lookup_states);

// As attach_reader_caches for an outcome cache the caller never reads
// outside the finite cells of a successful check (nor hands back): only the
// states are reset, the outcome values are left as they are.
inline void attach_reader_states(PanelReader *reader, double *outcome_cache,
                                 unsigned char *lookup_states) {
  const int64_t cells =
      (int64_t)reader->chunk_row_count * reader->gather_date_count;
  std::memset(lookup_states, kCellUnknown, (size_t)cells);
  reader->outcome_cache = outcome_cache;
  reader->lookup_states = lookup_states;
}

// Balanced-layout cell lookups through the caches (0-based chunk row i and
// gather column j); each cell is looked up and read at most once per call.
// True when the A-unit of chunk row i has a posting at gather date j.
// The first lookup of a cell (k its cache position) goes out of line; a
// cell already looked up is answered from its state inline.
bool lookup_cell_posting(PanelReader *reader, int64_t k, int i, int j);
bool read_cell_outcome(PanelReader *reader, int64_t k, int i, int j);
inline bool cell_has_posting(PanelReader *reader, int i, int j) {
  const int64_t k = i + (int64_t)reader->chunk_row_count * j;
  const unsigned char state = reader->lookup_states[k];
  if (state != kCellUnknown) return state != kCellAbsent;
  return lookup_cell_posting(reader, k, i, j);
}
// After cell_has_posting: true when that posting's outcome is finite (then
// held in outcome_cache[i + chunk_row_count * j]).
inline bool cell_outcome(PanelReader *reader, int i, int j) {
  const int64_t k = i + (int64_t)reader->chunk_row_count * j;
  const unsigned char state = reader->lookup_states[k];
  if (state != kCellPosted) return state == kCellFinite;
  return read_cell_outcome(reader, k, i, j);
}
inline double cell_value(const PanelReader *reader, int i, int j) {
  return reader->outcome_cache[i + (int64_t)reader->chunk_row_count * j];
}

// ---- balanced posting slot rule, without caches -------------------------
// 1-based posting position of A-unit `unit` at 1-based calendar date `date`,
// or 0 when the A-unit has no posting there (unit NA or not positive,
// date_start NA, slot outside the postings, or another A-unit in the slot).
// `date` must already lie in 1..length(date_start).
inline int64_t slot_posting(const int *date_start, const int *post_a_index,
                            int64_t posting_count, int unit, int date) {
  if (unit == NA_INTEGER || unit <= 0) return 0;
  const int start = date_start[date - 1];
  if (start == NA_INTEGER) return 0;
  const int64_t q = (int64_t)start + (int64_t)unit - 1;
  if (q < 1 || q > posting_count) return 0;
  return post_a_index[q - 1] == unit ? q : 0;
}
// Outcome of the posting at 1-based position q (1..posting count): y[o] for
// o = post_obs_index[q] inside y, NaN for an unreadable observation.
inline double slot_outcome(const int *post_obs_index, const double *y,
                           int64_t outcome_count, int64_t q) {
  const int o = post_obs_index[q - 1];
  if (o == NA_INTEGER || o < 1 || (int64_t)o > outcome_count) return R_NaN;
  return y[o - 1];
}

// ---- bounded layout ------------------------------------------------------
// Binary search for A-unit `unit` (positive) over the 1-based posting
// positions first..last, sorted by ascending A-unit; returns the position or
// 0. Refuses an NA A-index met on the way ("a visited posting A-index is
// NA"). first..last must lie inside the postings.
int64_t search_posting_block(int held, const char *routine,
                             const int *post_a_index, int64_t first,
                             int64_t last, int unit);

// `bounds` is the 2 x D date-bounds matrix (validated by the caller: each
// column (0, 0) or 1 <= start <= end <= posting count). Caches hold one entry
// per (row, date) cell at row + stride * date, 0-based row and date column.

// 1-based position of A-unit `unit` at date column `date`, or 0. A negative
// position-cache entry means not yet searched. Refuses an NA A-index met
// during the search ("a visited posting A-index is NA").
int find_posting(int held, const char *routine, const int *post_a_index,
                 const int *bounds, int64_t stride, int64_t row, int date,
                 int unit, int *position_cache);
// Position at date t when the A-unit has postings at both s and t, else 0.
int find_pair_postings(int held, const char *routine, const int *post_a_index,
                       const int *bounds, int64_t stride, int64_t row, int s,
                       int t, int unit, int *position_cache);
// Outcome of the posting at 1-based `position` for cell (row, date); read
// once and cached (states: 0 unread, 1 held). `position` must be one that
// find_posting or find_pair_postings returned non-zero. Refuses an observation index
// outside y ("observed posting endpoint outside outcomes"). The value is not
// judged: it may be NA or infinite.
double posting_outcome(int held, const char *routine,
                       const int *post_obs_index, const double *y,
                       int64_t outcome_count, int64_t stride, int64_t row,
                       int date, int position, double *values,
                       unsigned char *states);
// y(t) - y(s) for the row, positions taken from the position cache filled
// by find_posting (both found, non-zero). When `nonfinite` is given it is set when either outcome
// is not finite (and left alone otherwise).
double pair_difference(int held, const char *routine,
                       const int *post_obs_index, const double *y,
                       int64_t outcome_count, int64_t stride, int64_t row,
                       const int *positions, int s, int t, double *values,
                       unsigned char *states, bool *nonfinite);

// ---- progress points of the fallback scans --------------------------------
// With an R function and an environment, each progress point evaluates a
// call of the function with no arguments in that environment; otherwise it
// checks for a user interrupt. The call is built once (begin_progress
// protects it; *held counts it).
struct ProgressPoint {
  SEXP call;  // R_NilValue: interrupt checks only
  SEXP env;
};
ProgressPoint begin_progress(SEXP callback, SEXP env, int *held);
// False when the callback raised (the error is caught, never propagated).
bool progress_point(const ProgressPoint &progress);

// ---- routines of the panel -------------------------------------------------
extern "C" {
SEXP C_vask_match_sorted_double(SEXP values, SEXP table, SEXP from, SEXP to);
SEXP C_vask_pair_support_scan(SEXP post_a_index, SEXP bounds, SEXP unit_cell,
                              SEXP unit_mass, SEXP cell_remap, SEXP sizes,
                              SEXP chunk, SEXP callback, SEXP env);
SEXP C_vask_occupancy_accumulate(SEXP row_unit, SEXP hist_len,
                                 SEXP hist_start, SEXP row_label,
                                 SEXP hist_dates, SEXP ctl);
SEXP C_vask_catalog_row_mappings(SEXP catalog, SEXP controls, SEXP requests);
SEXP C_vask_num_id_tracker(SEXP op, SEXP state, SEXP values, SEXP a3, SEXP a4);
SEXP C_gmm_cp08_payload(SEXP x, SEXP flag, SEXP env);
SEXP C_gmm_cp04_diagnostic_fields(SEXP x, SEXP fields, SEXP env);
SEXP C_vask_point_payload_budget(SEXP x, SEXP max_entries, SEXP max_work);
}

#endif
