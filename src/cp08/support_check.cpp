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

}  // namespace

int check_support_rows(PanelReader *reader, const int *cohorts, int n_cohorts,
                       int g_s, int g_t, bool lookups_only, int *failing_row) {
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
