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

}  // namespace

int check_support_rows(PanelReader *reader, const int *cohorts, int n_cohorts,
                       int g_s, int g_t, bool lookups_only, int *failing_row) {
  const int n = reader->chunk_row_count;
  for (int i = 0; i < n; ++i) {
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
