// The endpoint-gather support check: posting presence, finite outcomes and
// finite differences of a support's chunk rows, through the reader caches.
#include <cmath>

#include "cp08/cp08.h"

namespace {

bool cohort_selected(int cohort, const int *cohorts, int n_cohorts) {
  if (cohort == NA_INTEGER) return false;
  for (int c = 0; c < n_cohorts; ++c)
    if (cohorts[c] == cohort) return true;
  return false;
}

// The A-unit of chunk row i when that row belongs to a selected cohort and
// lies inside the chunk, otherwise 0 (nothing to prefetch).
int selected_unit(const PanelReader *reader, const int *cohorts, int n_cohorts,
                  int64_t i) {
  if (i >= reader->chunk_row_count) return 0;
  const int row = reader->chunk_rows[i] - 1;
  return cohort_selected(reader->cohorts[row], cohorts, n_cohorts)
             ? reader->units[row]
             : 0;
}

// One walk over the chunk rows of the selected cohorts at two distinct
// gather columns whose cells of those rows are all still unknown: both
// postings, both outcomes and their difference row by row. When every row
// passes, the caches and counters end as the three passes of
// check_support_rows leave them (every cell looked up, read and finite; two
// lookups and two reads per row) and the answer is true. At the first row
// that would fail a pass, the cells visited so far are set back to unknown
// (their cache back to NaN) and the answer is false.
bool walk_support_rows(PanelReader *reader, const int *cohorts, int n_cohorts,
                       int g_s, int g_t) {
  const int n = reader->chunk_row_count;
  unsigned char *state_s = reader->lookup_states + (int64_t)n * g_s;
  unsigned char *state_t = reader->lookup_states + (int64_t)n * g_t;
  double *value_s = reader->outcome_cache + (int64_t)n * g_s;
  double *value_t = reader->outcome_cache + (int64_t)n * g_t;
  const int *frame_cohorts = reader->cohorts;
  const int *units = reader->units;
  const int *rows = reader->chunk_rows;
  const int date_s = reader->gather_dates[g_s];
  const int date_t = reader->gather_dates[g_t];
  // The reader's arrays in locals: the state stores below may alias
  // anything, and would otherwise force their reloads on every row.
  const int *date_starts = reader->date_starts;
  const int *posting_units = reader->posting_units;
  const int *posting_observations = reader->posting_observations;
  const double *outcomes = reader->outcomes;
  const int64_t posting_count = reader->posting_count;
  const int64_t outcome_count = reader->outcome_count;
  const SlotPrefetch prefetch =
      slot_prefetch(outcomes, outcome_count, date_starts, posting_units,
                    posting_observations, posting_count, date_s, date_t);
  double checked = 0.0;
  int i = 0;
  for (; i < n; ++i) {
    prefetch_postings(prefetch, selected_unit(reader, cohorts, n_cohorts,
                                              i + kPostingLookahead));
    prefetch_outcomes(prefetch, selected_unit(reader, cohorts, n_cohorts,
                                              i + kOutcomeLookahead));
    const int row = rows[i] - 1;
    if (!cohort_selected(frame_cohorts[row], cohorts, n_cohorts)) continue;
    const int unit = units[row];
    const int64_t q_s =
        slot_posting(date_starts, posting_units, posting_count, unit, date_s);
    const int64_t q_t =
        slot_posting(date_starts, posting_units, posting_count, unit, date_t);
    if (q_s == 0 || q_t == 0) break;
    const double at_s =
        slot_outcome(posting_observations, outcomes, outcome_count, q_s);
    const double at_t =
        slot_outcome(posting_observations, outcomes, outcome_count, q_t);
    // Finite only when both outcomes are finite and the difference does not
    // overflow.
    if (!std::isfinite(at_t - at_s)) break;
    state_s[i] = state_t[i] = kCellFinite;
    value_s[i] = at_s;
    value_t[i] = at_t;
    checked += 1.0;
  }
  if (i == n) {
    reader->lookup_counter += 2.0 * checked;
    reader->read_counter += 2.0 * checked;
    return true;
  }
  for (int j = 0; j < i; ++j) {
    if (!cohort_selected(frame_cohorts[rows[j] - 1], cohorts, n_cohorts))
      continue;
    state_s[j] = state_t[j] = kCellUnknown;
    value_s[j] = value_t[j] = R_NaN;
  }
  return false;
}

// The support check as one walk (walk_support_rows) when the selected rows'
// cells at both gather columns are all still unknown; false otherwise or
// when a row fails, so that the passes can run and report the failure their
// order decides.
bool single_pass_support_check(PanelReader *reader, const int *cohorts,
                               int n_cohorts, int g_s, int g_t) {
  const int n = reader->chunk_row_count;
  const unsigned char *state_s = reader->lookup_states + (int64_t)n * g_s;
  const unsigned char *state_t = reader->lookup_states + (int64_t)n * g_t;
  const int *frame_cohorts = reader->cohorts;
  const int *rows = reader->chunk_rows;
  for (int i = 0; i < n; ++i) {
    if (cohort_selected(frame_cohorts[rows[i] - 1], cohorts, n_cohorts) &&
        (state_s[i] != kCellUnknown || state_t[i] != kCellUnknown))
      return false;
  }
  return walk_support_rows(reader, cohorts, n_cohorts, g_s, g_t);
}

}  // namespace

int check_support_rows(PanelReader *reader, const int *cohorts, int n_cohorts,
                       int g_s, int g_t, bool lookups_only, int *failing_row) {
  if (!lookups_only && g_s != g_t &&
      single_pass_support_check(reader, cohorts, n_cohorts, g_s, g_t))
    return 0;
  const int n = reader->chunk_row_count;
  const SlotPrefetch prefetch = slot_prefetch(
      reader->outcomes, reader->outcome_count, reader->date_starts,
      reader->posting_units, reader->posting_observations,
      reader->posting_count, reader->gather_dates[g_s],
      reader->gather_dates[g_t]);
  for (int i = 0; i < n; ++i) {
    prefetch_postings(prefetch, selected_unit(reader, cohorts, n_cohorts,
                                              i + kPostingLookahead));
    if (!cohort_selected(reader->cohorts[reader->chunk_rows[i] - 1], cohorts,
                         n_cohorts))
      continue;
    // Both cells are looked up even when the first is absent.
    const bool at_s = cell_has_posting(reader, i, g_s);
    const bool at_t = cell_has_posting(reader, i, g_t);
    if (!at_s || !at_t) {
      *failing_row = i + 1;
      return kStatusMissingPosting;
    }
  }
  if (lookups_only) return 0;
  for (int i = 0; i < n; ++i) {
    prefetch_postings(prefetch, selected_unit(reader, cohorts, n_cohorts,
                                              i + kPostingLookahead));
    prefetch_outcomes(prefetch, selected_unit(reader, cohorts, n_cohorts,
                                              i + kOutcomeLookahead));
    if (!cohort_selected(reader->cohorts[reader->chunk_rows[i] - 1], cohorts,
                         n_cohorts))
      continue;
    const bool finite_s = cell_outcome(reader, i, g_s);
    const bool finite_t = cell_outcome(reader, i, g_t);
    if (!finite_s || !finite_t) {
      *failing_row = i + 1;
      return kStatusNonfiniteOutcome;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!cohort_selected(reader->cohorts[reader->chunk_rows[i] - 1], cohorts,
                         n_cohorts))
      continue;
    if (!std::isfinite(endpoint_difference(reader, i, g_s, g_t))) {
      *failing_row = i + 1;
      return kStatusNonfiniteDifference;
    }
  }
  return 0;
}

bool check_supports_in_one_walk(PanelReader *reader,
                                const SupportDescriptor &sup) {
  constexpr int kMaxSupports = 64;
  const int count = sup.count;
  if (count < 1 || count > kMaxSupports) return false;
  const int g_s = sup.sup[1] - 1;
  const int g_t = sup.sup[2] - 1;
  if (g_s == g_t) return false;
  int cohorts[kMaxSupports];
  for (int k = 0; k < count; ++k) {
    const int *column = sup.sup + 3 * (int64_t)k;
    if (column[1] - 1 != g_s || column[2] - 1 != g_t) return false;
    cohorts[k] = column[0];
    for (int h = 0; h < k; ++h)
      if (cohorts[h] == cohorts[k]) return false;
  }
  return walk_support_rows(reader, cohorts, count, g_s, g_t);
}
