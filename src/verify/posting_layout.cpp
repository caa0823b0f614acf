// Mode 11: the observed and missing row tables, the per-unit pair
// bookkeeping and the posting arrays (post_a_index, post_obs_index,
// date_start, date_end, date_count) of a long panel whose rows are sorted by
// unit.
//
// A posting is an observed row of a unit with at least two observed rows.
// Postings are grouped by calendar date and, within a date, ordered by
// strictly increasing A-unit, so a date's block can be binary-searched and,
// when every A-unit is observed at every date, read by the balanced slot
// rule. That order holds only for an ascending calendar and at most one row
// per unit and date: both are checked, with the groups and outcomes, before
// anything is allocated. Memory is linear in the rows and dates: the unit
// count may not exceed the row count (the per-unit results would otherwise
// outgrow the panel without bound).
#include <climits>

#include "cp08/cp08.h"
#include "verify/verify.h"

namespace {

// First index in [lo, hi) whose calendar value is >= t, or hi.
int64_t lower_bound(const double *calendar, int64_t lo, int64_t hi, double t) {
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (calendar[mid] < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// 0-based calendar position of time t, or -1. The search gallops forward
// from `from` (the unit's previous position) while the calendar is below t,
// so a unit's rows in time order cost O(log gap) each; a time behind `from`
// is found by binary search over the whole calendar.
int64_t find_time(const double *calendar, int64_t T, double t, int64_t from) {
  if (ISNAN(t)) return -1;
  int64_t at;
  if (from < T && calendar[from] < t) {
    int64_t lo = from, step = 1, hi = from + 1;
    while (hi < T && calendar[hi] < t) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    at = lower_bound(calendar, lo + 1, hi < T ? hi : T, t);
  } else if (from < T && calendar[from] == t) {
    at = from;
  } else {
    at = lower_bound(calendar, 0, T, t);
  }
  return at < T && calendar[at] == t ? at : -1;
}

struct LongPanel {
  const int *unit;
  const double *time;
  const double *y;
  const double *group;
  const double *calendar;
  int64_t n;
  int64_t T;
  int U;
};

bool read_long_panel(SEXP obj, SEXP value, SEXP q, SEXP r, LongPanel *p) {
  if (TYPEOF(obj) != INTSXP || OBJECT(obj)) return false;
  const R_xlen_t n = XLENGTH(obj);
  if (n < 1 || n > INT_MAX) return false;
  if (TYPEOF(value) != REALSXP || OBJECT(value) || XLENGTH(value) != n ||
      TYPEOF(q) != REALSXP || OBJECT(q) || XLENGTH(q) != n ||
      TYPEOF(r) != VECSXP || XLENGTH(r) < 3)
    return false;
  SEXP group = VECTOR_ELT(r, 0);
  SEXP calendar = VECTOR_ELT(r, 2);
  if (TYPEOF(group) != REALSXP || OBJECT(group) || XLENGTH(group) != n ||
      !as_int_scalar(VECTOR_ELT(r, 1), &p->U) || p->U <= 0 || p->U > n ||
      TYPEOF(calendar) != REALSXP || OBJECT(calendar) ||
      XLENGTH(calendar) < 1 || XLENGTH(calendar) > INT_MAX)
    return false;
  p->n = n;
  p->T = XLENGTH(calendar);
  p->unit = ints_or_null(obj);
  p->time = doubles_or_null(value);
  p->y = doubles_or_null(q);
  p->group = doubles_or_null(group);
  p->calendar = doubles_or_null(calendar);
  if (!p->unit || !p->time || !p->y || !p->group || !p->calendar) return false;
  // Finite and strictly ascending: the lookups and the posting order rely on
  // it.
  for (int64_t c = 0; c < p->T; ++c) {
    if (!R_FINITE(p->calendar[c])) return false;
    if (c > 0 && !(p->calendar[c] > p->calendar[c - 1])) return false;
  }
  return true;
}

// Validation pass: units in 1..U and not decreasing; one group per unit, not
// NaN and not -Inf; outcomes finite or NA; every time in the calendar and at
// most one row per unit and date. Fills the row's 0-based calendar position;
// `last_unit` (T entries, zero) is scratch.
bool validate_rows(const LongPanel &p, int *row_date, int *last_unit) {
  int64_t from = 0;
  double unit_group = 0.0;
  for (int64_t i = 0; i < p.n; ++i) {
    const int u = p.unit[i];
    if (u == NA_INTEGER || u < 1 || u > p.U) return false;
    const bool same_unit = i > 0 && u == p.unit[i - 1];
    if (i > 0 && u < p.unit[i - 1]) return false;
    const double g = p.group[i];
    if (ISNAN(g) || g == R_NegInf) return false;
    if (!same_unit) {
      unit_group = g;
      from = 0;
    } else if (g != unit_group) {
      return false;
    }
    if (!R_FINITE(p.y[i]) && !R_IsNA(p.y[i])) return false;
    const int64_t c = find_time(p.calendar, p.T, p.time[i], from);
    if (c < 0 || last_unit[c] == u) return false;
    last_unit[c] = u;
    row_date[i] = static_cast<int>(c);
    from = c;
  }
  return true;
}

enum Field {
  kNr, kNo, kNaU, kUg, kByUnit, kTotalPairs, kObsStart, kObsEnd, kNaStart,
  kNaEnd, kUnobserved, kSingleton, kEligible, kUnitToA, kSingle, kUnobs,
  kAUnitIndex, kOu, kOt, kOy, kOcal, kObsAIndex, kNaUnit, kNaTime, kNaCal,
  kFirst, kLast, kSy, kSingletonTime, kDateCount, kDateStart, kDateEnd,
  kPostA, kPostUnit, kPostObs, kQa, kFields
};

const char *const kFieldNames[kFields] = {
    "nr", "no", "n_na_u", "ug", "by_unit", "total_pairs", "obs_start",
    "obs_end", "na_start", "na_end", "is_unobserved", "is_singleton",
    "pair_eligible", "unit_to_a", "single", "unobs", "a_unit_index", "ou",
    "ot", "oy", "ocal", "obs_a_index", "na_u", "na_t", "na_cal", "first",
    "last", "sy", "singleton_time", "date_count", "date_start", "date_end",
    "post_a_index", "post_unit_index", "post_obs_index", "q_a"};

// The result under construction: every field protected once allocated.
struct Layout {
  SEXP field[kFields];
  int held;
  bool ok;
};

void allocate(Layout *out, int k, SEXPTYPE type, int64_t length) {
  if (!out->ok) return;
  out->field[k] = PROTECT(alloc_vector_or_null(type, length));
  ++out->held;
  if (out->field[k] == R_NilValue) out->ok = false;
}

int *ints(Layout *out, int k) { return INTEGER(out->field[k]); }
double *reals(Layout *out, int k) { return REAL(out->field[k]); }
int *flags(Layout *out, int k) { return LOGICAL(out->field[k]); }

// Per-unit row counts and groups.
void count_units(const LongPanel &p, Layout *out) {
  int *nr = ints(out, kNr), *no = ints(out, kNo), *n_na = ints(out, kNaU);
  double *ug = reals(out, kUg);
  for (int k = 0; k < p.U; ++k) {
    nr[k] = no[k] = n_na[k] = 0;
    ug[k] = NA_REAL;
  }
  for (int64_t i = 0; i < p.n; ++i) {
    const int k = p.unit[i] - 1;
    if (nr[k]++ == 0) ug[k] = p.group[i];
    if (ISNAN(p.y[i])) ++n_na[k]; else ++no[k];
  }
}

// Pair counts, table ranges, flags and A-unit numbers per unit; the sizes
// of the unit lists.
void unit_bookkeeping(const LongPanel &p, Layout *out, int64_t *n_single,
                      int64_t *n_unobs, int64_t *n_a) {
  const int *no = ints(out, kNo), *n_na = ints(out, kNaU);
  double *by_unit = reals(out, kByUnit);
  double *obs_start = reals(out, kObsStart), *obs_end = reals(out, kObsEnd);
  double *na_start = reals(out, kNaStart), *na_end = reals(out, kNaEnd);
  int *unobserved = flags(out, kUnobserved), *singleton = flags(out, kSingleton);
  int *eligible = flags(out, kEligible), *unit_to_a = ints(out, kUnitToA);
  double total_pairs = 0.0, observed = 0.0, missing = 0.0;
  int64_t singles = 0, unobs = 0, a = 0;
  for (int k = 0; k < p.U; ++k) {
    const double m = no[k];
    by_unit[k] = no[k] >= 2 ? m * (m - 1.0) / 2.0 : 0.0;
    total_pairs += by_unit[k];
    obs_start[k] = observed + 1.0;
    observed += m;
    obs_end[k] = observed;
    na_start[k] = missing + 1.0;
    missing += n_na[k];
    na_end[k] = missing;
    unobserved[k] = no[k] == 0;
    singleton[k] = no[k] == 1;
    eligible[k] = no[k] >= 2;
    unit_to_a[k] = no[k] >= 2 ? static_cast<int>(++a) : 0;
    if (no[k] == 0) ++unobs;
    if (no[k] == 1) ++singles;
  }
  reals(out, kTotalPairs)[0] = total_pairs;
  *n_single = singles;
  *n_unobs = unobs;
  *n_a = a;
}

void unit_lists(const LongPanel &p, Layout *out) {
  const int *no = ints(out, kNo);
  int *single = ints(out, kSingle), *unobs = ints(out, kUnobs);
  int *a_units = ints(out, kAUnitIndex);
  for (int k = 0; k < p.U; ++k) {
    if (no[k] == 0) *unobs++ = k + 1;
    else if (no[k] == 1) *single++ = k + 1;
    else *a_units++ = k + 1;
  }
}

// Observed and missing tables in input order; postings counted per date.
void row_tables(const LongPanel &p, const int *row_date, Layout *out) {
  const int *unit_to_a = ints(out, kUnitToA);
  int *ou = ints(out, kOu), *ocal = ints(out, kOcal);
  int *obs_a = ints(out, kObsAIndex);
  double *ot = reals(out, kOt), *oy = reals(out, kOy);
  int *na_u = ints(out, kNaUnit), *na_cal = ints(out, kNaCal);
  double *na_t = reals(out, kNaTime);
  int *date_count = ints(out, kDateCount);
  for (int64_t c = 0; c < p.T; ++c) date_count[c] = 0;
  int64_t o = 0, m = 0;
  for (int64_t i = 0; i < p.n; ++i) {
    const int u = p.unit[i];
    if (ISNAN(p.y[i])) {
      na_u[m] = u;
      na_t[m] = p.time[i];
      na_cal[m] = row_date[i] + 1;
      ++m;
      continue;
    }
    ou[o] = u;
    ot[o] = p.time[i];
    oy[o] = p.y[i];
    ocal[o] = row_date[i] + 1;
    obs_a[o] = unit_to_a[u - 1];
    if (obs_a[o] != 0) ++date_count[row_date[i]];
    ++o;
  }
}

void unit_endpoints(const LongPanel &p, Layout *out) {
  const int *no = ints(out, kNo);
  const double *obs_start = reals(out, kObsStart), *obs_end = reals(out, kObsEnd);
  const double *ot = reals(out, kOt), *oy = reals(out, kOy);
  double *first = reals(out, kFirst), *last = reals(out, kLast);
  double *sy = reals(out, kSy), *singleton_time = reals(out, kSingletonTime);
  for (int k = 0; k < p.U; ++k) {
    const int64_t s = static_cast<int64_t>(obs_start[k]) - 1;
    const int64_t e = static_cast<int64_t>(obs_end[k]) - 1;
    first[k] = no[k] > 0 ? ot[s] : NA_REAL;
    last[k] = no[k] > 0 ? ot[e] : NA_REAL;
    sy[k] = no[k] == 1 ? oy[s] : NA_REAL;
    singleton_time[k] = no[k] == 1 ? ot[s] : NA_REAL;
  }
}

// Date blocks by cumulative counts, then each posting at its date's next
// free position (`cursor`, T entries, is scratch).
void place_postings(const LongPanel &p, int64_t n_observed, int *cursor,
                    Layout *out) {
  const int *date_count = ints(out, kDateCount);
  int *date_start = ints(out, kDateStart), *date_end = ints(out, kDateEnd);
  int64_t total = 0;
  for (int64_t c = 0; c < p.T; ++c) {
    date_start[c] = static_cast<int>(total + 1);
    cursor[c] = static_cast<int>(total);
    total += date_count[c];
    date_end[c] = static_cast<int>(total);
  }
  const int *ou = ints(out, kOu), *ocal = ints(out, kOcal);
  const int *obs_a = ints(out, kObsAIndex);
  int *post_a = ints(out, kPostA), *post_unit = ints(out, kPostUnit);
  int *post_obs = ints(out, kPostObs);
  for (int64_t o = 0; o < n_observed; ++o) {
    if (obs_a[o] == 0) continue;
    const int q = cursor[ocal[o] - 1]++;
    post_a[q] = obs_a[o];
    post_unit[q] = ou[o];
    post_obs[q] = static_cast<int>(o + 1);
  }
  ints(out, kQa)[0] = static_cast<int>(total);
}

}  // namespace

SEXP layout_postings(SEXP obj, SEXP value, SEXP q, SEXP r) {
  LongPanel p;
  if (!read_long_panel(obj, value, q, r, &p)) return R_NilValue;
  Layout out;
  out.held = 0;
  out.ok = true;
  SEXP row_date_vec = PROTECT(alloc_vector_or_null(INTSXP, p.n));
  SEXP scratch_vec = PROTECT(alloc_vector_or_null(INTSXP, p.T));
  int scratch_held = 2;
  if (row_date_vec == R_NilValue || scratch_vec == R_NilValue) {
    UNPROTECT(scratch_held);
    return R_NilValue;
  }
  int *row_date = INTEGER(row_date_vec);
  int *scratch = INTEGER(scratch_vec);
  for (int64_t c = 0; c < p.T; ++c) scratch[c] = 0;
  if (!validate_rows(p, row_date, scratch)) {
    UNPROTECT(scratch_held);
    return R_NilValue;
  }

  // Per-unit counts decide every other size.
  allocate(&out, kNr, INTSXP, p.U);
  allocate(&out, kNo, INTSXP, p.U);
  allocate(&out, kNaU, INTSXP, p.U);
  allocate(&out, kUg, REALSXP, p.U);
  if (out.ok) count_units(p, &out);
  const SEXPTYPE per_unit[] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
                               REALSXP, LGLSXP,  LGLSXP,  LGLSXP,  INTSXP};
  for (int k = kByUnit; k <= kUnitToA; ++k)
    allocate(&out, k, per_unit[k - kByUnit], k == kTotalPairs ? 1 : p.U);
  int64_t n_single = 0, n_unobs = 0, n_a = 0;
  if (out.ok) unit_bookkeeping(p, &out, &n_single, &n_unobs, &n_a);
  allocate(&out, kSingle, INTSXP, n_single);
  allocate(&out, kUnobs, INTSXP, n_unobs);
  allocate(&out, kAUnitIndex, INTSXP, n_a);
  if (out.ok) unit_lists(p, &out);

  int64_t n_observed = 0;
  if (out.ok) {
    const int *no = ints(&out, kNo);
    for (int k = 0; k < p.U; ++k) n_observed += no[k];
  }
  const int64_t n_missing = p.n - n_observed;
  allocate(&out, kOu, INTSXP, n_observed);
  allocate(&out, kOt, REALSXP, n_observed);
  allocate(&out, kOy, REALSXP, n_observed);
  allocate(&out, kOcal, INTSXP, n_observed);
  allocate(&out, kObsAIndex, INTSXP, n_observed);
  allocate(&out, kNaUnit, INTSXP, n_missing);
  allocate(&out, kNaTime, REALSXP, n_missing);
  allocate(&out, kNaCal, INTSXP, n_missing);
  for (int k = kFirst; k <= kSingletonTime; ++k)
    allocate(&out, k, REALSXP, p.U);
  for (int k = kDateCount; k <= kDateEnd; ++k) allocate(&out, k, INTSXP, p.T);
  if (out.ok) {
    row_tables(p, row_date, &out);
    unit_endpoints(p, &out);
  }
  int64_t n_postings = 0;
  if (out.ok) {
    const int *date_count = ints(&out, kDateCount);
    for (int64_t c = 0; c < p.T; ++c) n_postings += date_count[c];
  }
  for (int k = kPostA; k <= kPostObs; ++k)
    allocate(&out, k, INTSXP, n_postings);
  allocate(&out, kQa, INTSXP, 1);
  if (out.ok) place_postings(p, n_observed, scratch, &out);

  SEXP result = R_NilValue;
  if (out.ok) {
    int held = out.held;
    result = build_named_list(&held, kFields, kFieldNames, out.field);
    out.held = held;
  }
  UNPROTECT(out.held + scratch_held);
  return result;
}
