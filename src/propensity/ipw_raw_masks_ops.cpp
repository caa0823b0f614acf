// C_vask_ipw_raw_masks_ops: whether two date pairs select the same eligible
// A-units (operation 1), and the observation indices of an expected list of
// eligible A-units at one pair (operation 2).
#include "propensity/propensity.h"

namespace {

// Eligibility of an A-unit observed at a pair: its cohort lies in
// 1..length(mask) and the cohort's mask entry is set (nonzero, not NA).
struct Eligibility {
  // Answers two questions about A-units posted at pairs of dates, passing each observation through
  // a cohort mask. Operation 1 walks two pair merges side by side and reports whether they yield
  // the same sequence of eligible A-units. Operation 2 walks one pair merge and checks its
  // eligible A-units, in order, against an expected list. On an exact match it returns the
  // observation indices of those units at both dates. Both operations use next_eligible, which
  // applies the eligibility test to every observation a merge yields. An input that fails a check
  // gives NULL.
  const int *cohort;
  int64_t unit_count;
  const int *mask;
  int64_t cohorts;
};

bool eligible(const Eligibility &e, int unit) {
  // unit is 1-based; 0, negatives and units past the cohort table are ineligible rather than read
  // out of range.
  if (unit < 1 || (int64_t)unit > e.unit_count) return false;
  const int k = e.cohort[unit - 1];
  // An NA cohort is the most negative int, so k < 1 rejects it along with 0 and negatives.
  if (k < 1 || (int64_t)k > e.cohorts) return false;
  const int flag = e.mask[k - 1];
  return flag != 0 && flag != NA_INTEGER;
}

bool next_eligible(PairMerge *merge, const Eligibility &e, int *unit,
                   int64_t *at_s, int64_t *at_t) {
  // INT64_MAX as the limit lets the merge run to the end of both ranges. Ineligible observations
  // are skipped, so callers see only eligible units, with at_s and at_t holding the 1-based
  // positions of the one returned.
  while (next_pair_observation(merge, INT64_MAX, unit, at_s, at_t)) {
    if (eligible(e, *unit)) return true;
  }
  return false;
}

// A range pair that is not usable selects nothing.
PairMerge merge_or_empty(const int *units, const int *b, int64_t count) {
  if (posting_range_usable(b[0], b[1], count) &&
      posting_range_usable(b[2], b[3], count)) {
    return pair_merge(units, b[0], b[1], b[2], b[3]);
  }
  return pair_merge(units, 1, 0, 1, 0);
}

SEXP same_selection(const int *units, int64_t count, SEXP bounds, SEXP last,
                    const Eligibility &e) {
  const int *b = plain_ints_or_null(bounds);
  // bounds holds two pairs of ranges: entries 0..3 for the first pair and 4..7 for the second,
  // each as first and last at s, then first and last at t.
  if (b == nullptr || XLENGTH(bounds) != 8) return R_NilValue;
  if (TYPEOF(last) != INTSXP || XLENGTH(last) != 2) return R_NilValue;
  PairMerge first = merge_or_empty(units, b, count);
  PairMerge second = merge_or_empty(units, b + 4, count);
  int unit_1 = 0, unit_2 = 0;
  // Both walks write their positions into the same s and t, which this operation never reads.
  int64_t s = 0, t = 0;
  for (;;) {
    const bool has_1 = next_eligible(&first, e, &unit_1, &s, &t);
    const bool has_2 = next_eligible(&second, e, &unit_2, &s, &t);
    // This is a lockstep comparison. Once the second walk ends, the answer is TRUE only if the
    // first has ended too. For example, 3,5,7 against 3,5 gives FALSE on the third step, while 3,5
    // against 3,5 gives TRUE.
    if (!has_2) return Rf_ScalarLogical(!has_1);
    if (!has_1 || unit_1 != unit_2) return Rf_ScalarLogical(FALSE);
  }
}

SEXP expected_observations(const int *units, int64_t count, SEXP post_obs_index,
                           SEXP bounds, SEXP expected, const Eligibility &e) {
  const int *obs = plain_ints_or_null(post_obs_index);
  // post_obs_index runs parallel to post_a_index, so a posting position returned by the merge
  // indexes both.
  if (obs == nullptr || XLENGTH(post_obs_index) != count) return R_NilValue;
  const int *b = plain_ints_or_null(bounds);
  if (b == nullptr || XLENGTH(bounds) != 4) return R_NilValue;
  if (!posting_range_usable(b[0], b[1], count) ||
      !posting_range_usable(b[2], b[3], count)) {
    return R_NilValue;
  }
  const int *want = plain_ints_or_null(expected);
  if (want == nullptr) return R_NilValue;
  const R_xlen_t n = XLENGTH(expected);
  // held counts the protections taken, so the single UNPROTECT below matches every path.
  int held = 0;
  SEXP obs_s = alloc_vector_or_null(INTSXP, n);
  if (obs_s == R_NilValue) return R_NilValue;
  PROTECT(obs_s);
  ++held;
  SEXP obs_t = alloc_vector_or_null(INTSXP, n);
  SEXP result = R_NilValue;
  if (obs_t != R_NilValue) {
    PROTECT(obs_t);
    ++held;
    PairMerge merge = pair_merge(units, b[0], b[1], b[2], b[3]);
    int *out_s = INTEGER(obs_s), *out_t = INTEGER(obs_t);
    R_xlen_t matched = 0;
    int unit = 0;
    int64_t at_s = 0, at_t = 0;
    bool agrees = true;
    while (next_eligible(&merge, e, &unit, &at_s, &at_t)) {
      // More eligible units than expected, or a unit out of order, ends the walk and leaves result
      // NULL.
      if (matched >= n || want[matched] != unit) {
        agrees = false;
        break;
      }
      // at_s and at_t are 1-based positions in the posting vectors, hence the -1.
      out_s[matched] = obs[at_s - 1];
      out_t[matched] = obs[at_t - 1];
      ++matched;
    }
    // Fewer eligible units than expected also leaves NULL. Only an exact, ordered match returns
    // the named list.
    if (agrees && matched == n) {
      static const char *names[] = {"obs_s", "obs_t", ""};
      result = Rf_mkNamed(VECSXP, names);
      SET_VECTOR_ELT(result, 0, obs_s);
      SET_VECTOR_ELT(result, 1, obs_t);
    }
  }
  UNPROTECT(held);
  return result;
}

}  // namespace

SEXP C_vask_ipw_raw_masks_ops(SEXP operation, SEXP post_a_index,
                              SEXP post_obs_index, SEXP bounds,
                              SEXP cohort_index, SEXP cohort_mask, SEXP last) {
  // vmaxget and vmaxset bracket the call, so transient R_alloc memory taken by the helpers is
  // released on return.
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int op = 0;
  const int *units = plain_ints_or_null(post_a_index);
  Eligibility e;
  e.cohort = plain_ints_or_null(cohort_index);
  // The mask must be an integer vector; any other type, a logical mask for instance, makes the
  // call return NULL.
  e.mask = TYPEOF(cohort_mask) == INTSXP ? ints_or_null(cohort_mask) : nullptr;
  if (!read_int_scalar(operation, &op) || units == nullptr ||
      e.cohort == nullptr || e.mask == nullptr ||
      XLENGTH(cohort_index) < 1 || XLENGTH(cohort_mask) < 1) {
    goto done;
  }
  e.unit_count = XLENGTH(cohort_index);
  e.cohorts = XLENGTH(cohort_mask);
  // Operations other than 1 and 2 leave result NULL.
  if (op == 1) {
    result = same_selection(units, XLENGTH(post_a_index), bounds, last, e);
  } else if (op == 2) {
    // Operation 2 receives `last` as its expected list of A-units.
    result = expected_observations(units, XLENGTH(post_a_index), post_obs_index,
                                   bounds, last, e);
  }
done:
  vmaxset(mark);
  return result;
}
