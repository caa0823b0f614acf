// C_vask_ipw_raw_pair_summary: per cohort, the A-units posted at both dates
// of one pair, their weight, set fingerprints, and a cost estimate of the
// scan, walked chunk by chunk of A-units.
#include "propensity/propensity.h"

#include <climits>
#include <cmath>

namespace {

// Counts, for one pair of dates, the A-units posted at both dates, grouped by cohort, together
// with their summed weight and three fingerprints per cohort. It walks the A-units in fixed-size
// chunks. read_summary_inputs validates and unpacks the inputs. scan_pair then drives a pair
// merge, or direct indexing in dense mode, chunk by chunk: observe adds each A-unit to a
// CohortTally, and flush_chunk folds the chunk's weight sums into the output after every chunk.
// Without bounds no scan is made, and only the chunk count and cost are filled in. A failed check
// or a count overflow returns NULL.
constexpr int64_t kMostEmptyCohorts = 65536;

struct SummaryInputs {
  const int *units;  // post_a_index
  int64_t posting_count;
  bool scanned;      // bounds given
  int s_first, s_last, t_first, t_last;
  const int *cohort;
  const double *weight;
  int cohorts;       // K
  int64_t unit_count;  // n_A
  int64_t chunk;
  bool dense;
};

bool read_summary_inputs(SEXP post_a_index, SEXP bounds, SEXP cohort_index,
                         SEXP weight, SEXP control, SummaryInputs *in) {
  in->units = plain_ints_or_null(post_a_index);
  if (in->units == nullptr) return false;
  in->posting_count = XLENGTH(post_a_index);
  int64_t ctl[4];
  // control holds, in order, the cohort count K, the A-unit count n_A, the chunk size and a dense
  // flag; the first three must be at least 1.
  if (!read_exact_counts(control, 4, ctl)) return false;
  if (ctl[0] < 1 || ctl[1] < 1 || ctl[2] < 1) return false;
  // More cohorts than A-units (beyond a small allowance) would only size
  // per-cohort vectors that are almost all empty.
  if (ctl[0] > ctl[1] && ctl[0] > kMostEmptyCohorts) return false;
  // For instance, K = 70000 with n_A = 50000 fails the check above, while K = 70000 with n_A =
  // 80000 passes.
  in->cohorts = (int)ctl[0];
  in->unit_count = ctl[1];
  in->chunk = ctl[2];
  in->dense = ctl[3] != 0;
  in->cohort = plain_ints_or_null(cohort_index);
  in->weight = plain_doubles_or_null(weight);
  if (in->cohort == nullptr || in->weight == nullptr) return false;
  if (XLENGTH(cohort_index) != in->unit_count ||
      XLENGTH(weight) != in->unit_count) {
    return false;
  }
  // A NULL bounds skips the scan; the range fields are then left unset and are never read.
  in->scanned = bounds != R_NilValue;
  if (!in->scanned) return true;
  const int *b = plain_ints_or_null(bounds);
  if (b == nullptr || XLENGTH(bounds) != 4) return false;
  if (!posting_range_usable(b[0], b[1], in->posting_count) ||
      !posting_range_usable(b[2], b[3], in->posting_count)) {
    return false;
  }
  in->s_first = b[0];
  in->s_last = b[1];
  in->t_first = b[2];
  in->t_last = b[3];
  // Dense mode reads position first + k - 1 for every A-unit k up to n_A, so each range must hold
  // at least n_A postings.
  if (in->dense && ((int64_t)in->s_last - in->s_first + 1 < in->unit_count ||
                    (int64_t)in->t_last - in->t_first + 1 < in->unit_count)) {
    return false;
  }
  return true;
}

// Per-cohort running results; the chunk sums are flushed after each chunk.
struct CohortTally {
  int64_t *count;
  int64_t *fp1, *fp2, *fp3;
  // These are long double sums for the current chunk only; they are reset to zero when flushed.
  long double *chunk_mass;
  int *touched;  // cohorts with a chunk sum, in first-touch order
  int touched_count;
  // is_touched[c] marks cohorts already in touched. Each cohort therefore enters the list once per
  // chunk, and a flush visits only the cohorts seen in that chunk instead of all K.
  unsigned char *is_touched;
  double *mass;  // the output cohort_pair_mass
  int64_t observed;
};

void observe(const SummaryInputs &in, CohortTally *tally, int unit) {
  // observed counts every A-unit passed in, even one whose cohort is rejected just below.
  ++tally->observed;
  const int k = in.cohort[unit - 1];
  if (k < 1 || k > in.cohorts) return;  // NA is negative
  const int c = k - 1;
  ++tally->count[c];
  tally->chunk_mass[c] += in.weight[unit - 1];
  if (!tally->is_touched[c]) {
    tally->is_touched[c] = 1;
    tally->touched[tally->touched_count++] = c;
  }
  add_fingerprint(unit, &tally->fp1[c], &tally->fp2[c], &tally->fp3[c]);
}

void flush_chunk(CohortTally *tally) {
  for (int j = 0; j < tally->touched_count; ++j) {
    const int c = tally->touched[j];
    // Each chunk's sum is kept in long double and added to the double output once, so per-unit
    // rounding stays inside the chunk sum.
    tally->mass[c] += (double)tally->chunk_mass[c];
    tally->chunk_mass[c] = 0.0L;
    tally->is_touched[c] = 0;
  }
  tally->touched_count = 0;
}

// The chunked scan. False when a dense range does not hold its A-units at
// their positions, or when an ordered merge meets an A-unit outside the
// chunk (the ranges are not ordered by A-unit).
bool scan_pair(const SummaryInputs &in, CohortTally *tally, int64_t *chunks,
               double *ops) {
  PairMerge merge =
      pair_merge(in.units, in.s_first, in.s_last, in.t_first, in.t_last);
  for (int64_t h = 1; h <= in.unit_count; h += in.chunk) {
    // end is the last A-unit of the chunk, clipped to n_A. With n_A = 10 and chunk = 4 the chunks
    // are 1..4, 5..8 and 9..10; the last is clipped because 4 > 10 - 9.
    const int64_t end = in.chunk > in.unit_count - h
                            ? in.unit_count
                            : h + in.chunk - 1;
    // The interrupt check runs once per chunk, so a long scan can be interrupted from R.
    R_CheckUserInterrupt();
    if (in.dense) {
      for (int64_t k = h; k <= end; ++k) {
        // Dense mode expects A-unit k at 1-based position first + k - 1 of both ranges. For
        // example, with s_first = 10, unit 1 must sit at units[9].
        if (in.units[in.s_first + k - 2] != k ||
            in.units[in.t_first + k - 2] != k) {
          return false;
        }
        observe(in, tally, (int)k);
      }
    } else {
      while (merge.s <= merge.s_last && in.units[merge.s - 1] < h) ++merge.s;
      while (merge.t <= merge.t_last && in.units[merge.t - 1] < h) ++merge.t;
      int unit = 0;
      int64_t at_s = 0, at_t = 0;
      while (next_pair_observation(&merge, end, &unit, &at_s, &at_t)) {
        if (unit < h) return false;
        observe(in, tally, unit);
      }
    }
    flush_chunk(tally);
    *ops += 4.0 * (double)(end - h + 1);
    ++*chunks;
  }
  return true;
}

}  // namespace

SEXP C_vask_ipw_raw_pair_summary(SEXP post_a_index, SEXP bounds,
                                 SEXP cohort_index, SEXP weight,
                                 SEXP control) {
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = R_NilValue;
  SummaryInputs in;
  CohortTally tally;
  int64_t chunks = 0;
  double ops = 0.0;
  SEXP count = R_NilValue, mass = R_NilValue, fp[3] = {R_NilValue, R_NilValue,
                                                         R_NilValue};
  if (!read_summary_inputs(post_a_index, bounds, cohort_index, weight, control,
                           &in)) {
    goto fail;
  }
  count = alloc_vector_or_null(INTSXP, in.cohorts);
  if (count == R_NilValue) goto fail;
  PROTECT(count);
  ++held;
  mass = alloc_vector_or_null(REALSXP, in.cohorts);
  if (mass == R_NilValue) goto fail;
  PROTECT(mass);
  ++held;
  for (int j = 0; j < 3; ++j) {
    fp[j] = alloc_vector_or_null(REALSXP, in.cohorts);
    if (fp[j] == R_NilValue) goto fail;
    PROTECT(fp[j]);
    ++held;
  }
  tally.count = (int64_t *)scratch_or_null(in.cohorts, sizeof(int64_t));
  tally.fp1 = (int64_t *)scratch_or_null(in.cohorts, sizeof(int64_t));
  tally.fp2 = (int64_t *)scratch_or_null(in.cohorts, sizeof(int64_t));
  tally.fp3 = (int64_t *)scratch_or_null(in.cohorts, sizeof(int64_t));
  tally.chunk_mass =
      (long double *)scratch_or_null(in.cohorts, sizeof(long double));
  tally.touched = (int *)scratch_or_null(in.cohorts, sizeof(int));
  tally.is_touched =
      (unsigned char *)scratch_or_null(in.cohorts, 1);
  if (tally.count == nullptr || tally.fp1 == nullptr || tally.fp2 == nullptr ||
      tally.fp3 == nullptr || tally.chunk_mass == nullptr ||
      tally.touched == nullptr || tally.is_touched == nullptr) {
    goto fail;
  }
  tally.touched_count = 0;
  tally.mass = REAL(mass);
  tally.observed = 0;
  for (int c = 0; c < in.cohorts; ++c) tally.mass[c] = 0.0;
  if (in.scanned) {
    if (!scan_pair(in, &tally, &chunks, &ops)) goto fail;
  } else {
    // Without a scan, chunks is ceil(n_A / chunk), which is 3 for 10 and 4. The cost is n_A rather
    // than 4 * n_A, and no A-unit is observed.
    chunks = (int64_t)std::ceil((double)in.unit_count / (double)in.chunk);
    ops = (double)in.unit_count;
  }
  // R integer vectors cannot hold counts above INT_MAX, so a larger total or per-cohort count
  // fails the call.
  if (tally.observed > INT_MAX) goto fail;
  for (int c = 0; c < in.cohorts; ++c) {
    if (tally.count[c] > INT_MAX) goto fail;
    INTEGER(count)[c] = (int)tally.count[c];
    REAL(fp[0])[c] = (double)tally.fp1[c];
    REAL(fp[1])[c] = (double)tally.fp2[c];
    REAL(fp[2])[c] = (double)tally.fp3[c];
  }
  {
    static const char *names[] = {"n_observed_pair_all", "cohort_pair_count",
                                  "cohort_pair_mass",    "cohort_fp_s1",
                                  "cohort_fp_s2",        "cohort_fp_s3",
                                  "chunks",              "ops",
                                  ""};
    // result is protected because each SET_VECTOR_ELT of a freshly made scalar allocates.
    result = PROTECT(Rf_mkNamed(VECSXP, names));
    ++held;
    SET_VECTOR_ELT(result, 0, Rf_ScalarInteger((int)tally.observed));
    SET_VECTOR_ELT(result, 1, count);
    SET_VECTOR_ELT(result, 2, mass);
    SET_VECTOR_ELT(result, 3, fp[0]);
    SET_VECTOR_ELT(result, 4, fp[1]);
    SET_VECTOR_ELT(result, 5, fp[2]);
    SET_VECTOR_ELT(result, 6, Rf_ScalarInteger((int)chunks));
    SET_VECTOR_ELT(result, 7, Rf_ScalarReal(ops));
  }
  goto done;
// On failure, held covers exactly the vectors protected so far, so the shared UNPROTECT below
// balances either path.
fail:
  result = R_NilValue;
done:
  // Restores the R_alloc mark taken at entry.
  vmaxset(mark);
  UNPROTECT(held);
  return result;
}
