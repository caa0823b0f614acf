// Mode 10: recoding of a sorted long panel (unit id, time, outcome, group)
// into per-unit and per-row vectors and its distinct-time calendar, or, with
// no panel given, the check that gathered columns equal indexed source
// columns. Single linear passes; the input is validated completely before
// anything is allocated.
#include <climits>
#include <cstring>

#include "cp08/cp08.h"
#include "verify/verify.h"

namespace {

// More distinct times than this are not recoded natively.
constexpr int kMaxCalendar = 256;

// An integer or double column of the panel, read without coercion.
struct Column {
  int type;
  const int *ints;
  const double *doubles;
};

bool read_column(SEXP x, R_xlen_t n, Column *column) {
  const int type = TYPEOF(x);
  if ((type != INTSXP && type != REALSXP) || OBJECT(x) || XLENGTH(x) != n)
    return false;
  column->type = type;
  column->ints = type == INTSXP ? ints_or_null(x) : nullptr;
  column->doubles = type == REALSXP ? doubles_or_null(x) : nullptr;
  return column->ints != nullptr || column->doubles != nullptr;
}

// An id or a time: an integer that is not NA, or a finite double, with -0
// read as +0.
bool read_key(const Column &c, R_xlen_t i, double *key) {
  if (c.type == INTSXP) {
    if (c.ints[i] == NA_INTEGER) return false;
    *key = c.ints[i];
    return true;
  }
  const double v = c.doubles[i];
  if (!R_FINITE(v)) return false;
  *key = v == 0.0 ? 0.0 : v;
  return true;
}

// A double outcome is finite or R's NA (other NaNs and infinities fail).
bool usable_outcome(const Column &c, R_xlen_t i) {
  if (c.type == INTSXP) return true;
  const double v = c.doubles[i];
  return R_FINITE(v) || R_IsNA(v);
}

bool observed_outcome(const Column &c, R_xlen_t i) {
  return c.type == INTSXP ? c.ints[i] != NA_INTEGER : !ISNAN(c.doubles[i]);
}

double outcome_value(const Column &c, R_xlen_t i) {
  if (c.type == REALSXP) return c.doubles[i];
  return c.ints[i] == NA_INTEGER ? NA_REAL : c.ints[i];
}

// Groups: integer not NA; double not NaN. Without the flag a group must be
// finite (integer: any) and not negative; with it, not -Inf.
bool read_group(const Column &c, R_xlen_t i, bool flag, double *group) {
  if (c.type == INTSXP) {
    const int g = c.ints[i];
    if (g == NA_INTEGER || (!flag && g < 0)) return false;
    *group = g;
    return true;
  }
  const double g = c.doubles[i];
  if (ISNAN(g)) return false;
  if (flag ? g == R_NegInf : (!R_FINITE(g) || g < 0.0)) return false;
  *group = g;
  return true;
}

// Inserts `t` into the ascending array `times` of *count entries unless it
// is there; false when that would exceed kMaxCalendar.
bool note_time(double *times, int *count, double t) {
  int lo = 0, hi = *count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (times[mid] < t) lo = mid + 1; else hi = mid;
  }
  if (lo < *count && times[lo] == t) return true;
  if (*count == kMaxCalendar) return false;
  std::memmove(times + lo + 1, times + lo, sizeof(double) * (*count - lo));
  times[lo] = t;
  ++*count;
  return true;
}

struct Panel {
  Column id, time, outcome, group;
  R_xlen_t n;
  bool flag;
};

// Validation pass: every rule of the recoding, and the unit count and
// calendar. False for any unusable row.
bool validate_panel(const Panel &p, double *calendar, int *n_times,
                    R_xlen_t *n_units) {
  double previous_id = 0.0, previous_time = 0.0, previous_group = 0.0;
  R_xlen_t units = 0;
  for (R_xlen_t i = 0; i < p.n; ++i) {
    double id = 0.0, t = 0.0, g = 0.0;
    if (!read_key(p.id, i, &id) || !read_key(p.time, i, &t) ||
        !usable_outcome(p.outcome, i) || !read_group(p.group, i, p.flag, &g))
      return false;
    if (i > 0 && id < previous_id) return false;
    if (i > 0 && id == previous_id) {
      if (!(t > previous_time) || g != previous_group) return false;
    } else {
      ++units;
    }
    if (!note_time(calendar, n_times, t)) return false;
    previous_id = id;
    previous_time = t;
    previous_group = g;
  }
  *n_units = units;
  return true;
}

// The reference ids equal the recoded unit ids, element by element.
bool ids_equal(SEXP reference, SEXP unit_id) {
  if (OBJECT(reference) || TYPEOF(reference) != TYPEOF(unit_id) ||
      XLENGTH(reference) != XLENGTH(unit_id))
    return false;
  const R_xlen_t u = XLENGTH(unit_id);
  if (TYPEOF(unit_id) == INTSXP) {
    const int *a = ints_or_null(reference);
    const int *b = INTEGER(unit_id);
    if (a == nullptr) return false;
    for (R_xlen_t k = 0; k < u; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  const double *a = doubles_or_null(reference);
  const double *b = REAL(unit_id);
  if (a == nullptr) return false;
  for (R_xlen_t k = 0; k < u; ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}

SEXP recode(SEXP obj, SEXP value, SEXP r) {
  if (TYPEOF(obj) != VECSXP || XLENGTH(obj) < 4) return R_NilValue;
  SEXP ids = VECTOR_ELT(obj, 0);
  if (TYPEOF(ids) != INTSXP && TYPEOF(ids) != REALSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(ids);
  if (n < 1 || n > INT_MAX) return R_NilValue;
  Panel p;
  p.n = n;
  int flag_value = 0;
  p.flag = r != R_NilValue && read_int_scalar(r, &flag_value) && flag_value == 1;
  if (!read_column(VECTOR_ELT(obj, 0), n, &p.id) ||
      !read_column(VECTOR_ELT(obj, 1), n, &p.time) ||
      !read_column(VECTOR_ELT(obj, 2), n, &p.outcome) ||
      !read_column(VECTOR_ELT(obj, 3), n, &p.group))
    return R_NilValue;
  double times[kMaxCalendar];
  int n_times = 0;
  R_xlen_t u = 0;
  if (!validate_panel(p, times, &n_times, &u)) return R_NilValue;

  int held = 0;
  const SEXPTYPE id_type = static_cast<SEXPTYPE>(p.id.type);
  const SEXPTYPE group_type = static_cast<SEXPTYPE>(p.group.type);
  const struct { SEXPTYPE type; R_xlen_t length; } shapes[13] = {
      {INTSXP, u},  {id_type, u}, {REALSXP, u},      {INTSXP, n},
      {group_type, u}, {REALSXP, u}, {INTSXP, u},    {REALSXP, n_times},
      {REALSXP, n}, {REALSXP, n}, {REALSXP, n},      {INTSXP, 1},
      {LGLSXP, 1}};
  SEXP values[13];
  for (int k = 0; k < 13; ++k) {
    values[k] = PROTECT(alloc_vector_or_null(shapes[k].type, shapes[k].length));
    ++held;
    if (values[k] == R_NilValue) {
      UNPROTECT(held);
      return R_NilValue;
    }
  }
  int *first = INTEGER(values[0]);
  double *unit_key = REAL(values[2]);
  int *pos_unit = INTEGER(values[3]);
  double *g_unit_int = REAL(values[5]);
  int *n_obs_unit = INTEGER(values[6]);
  double *tt_d = REAL(values[8]);
  double *y_ord = REAL(values[9]);
  double *g_ord = REAL(values[10]);
  std::memcpy(REAL(values[7]), times, sizeof(double) * n_times);

  int recoded = 0;
  R_xlen_t unit = -1;
  double previous_id = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    double id = 0.0, t = 0.0, g = 0.0;
    read_key(p.id, i, &id);
    read_key(p.time, i, &t);
    read_group(p.group, i, p.flag, &g);
    if (i == 0 || id != previous_id) {
      ++unit;
      first[unit] = static_cast<int>(i + 1);
      unit_key[unit] = id;
      if (id_type == INTSXP) INTEGER(values[1])[unit] = p.id.ints[i];
      else REAL(values[1])[unit] = p.id.doubles[i];
      if (group_type == INTSXP) INTEGER(values[4])[unit] = p.group.ints[i];
      else REAL(values[4])[unit] = p.group.doubles[i];
      if (!p.flag && g == 0.0) {
        g = R_PosInf;
        ++recoded;
      }
      g_unit_int[unit] = g;
      n_obs_unit[unit] = 0;
      previous_id = id;
    }
    pos_unit[i] = static_cast<int>(unit + 1);
    tt_d[i] = t;
    y_ord[i] = outcome_value(p.outcome, i);
    g_ord[i] = g_unit_int[unit];
    if (observed_outcome(p.outcome, i)) ++n_obs_unit[unit];
  }
  INTEGER(values[11])[0] = recoded;
  LOGICAL(values[12])[0] = ids_equal(value, values[1]) ? TRUE : FALSE;

  static const char *const names[13] = {
      "first", "unit_id", "unit_key", "pos_unit", "g_unit", "g_unit_int",
      "n_obs_unit", "calendar", "tt_d", "y_ord", "g_ord", "n_recoded",
      "fid_eq"};
  SEXP out = build_named_list(&held, 13, names, values);
  UNPROTECT(held);
  return out;
}

// A gathered or source column: both double or both integer, not objects.
struct Pair {
  const int *gathered_ints, *source_ints;
  const double *gathered_doubles, *source_doubles;
  R_xlen_t source_length;
};

// 1 all equal, 0 some differ, -1 a gathered NaN or NA, 2 unusable.
int check_gathered(SEXP q) {
  if (TYPEOF(q) != VECSXP || XLENGTH(q) < 3) return 2;
  SEXP gathered = VECTOR_ELT(q, 0);
  SEXP sources = VECTOR_ELT(q, 1);
  SEXP index = VECTOR_ELT(q, 2);
  if (TYPEOF(gathered) != VECSXP || TYPEOF(sources) != VECSXP ||
      XLENGTH(gathered) != XLENGTH(sources) || TYPEOF(index) != INTSXP)
    return 2;
  const R_xlen_t m = XLENGTH(index);
  const int *at = ints_or_null(index);
  if (at == nullptr) return 2;
  bool equal = true;
  const R_xlen_t columns = XLENGTH(gathered);
  for (R_xlen_t c = 0; c < columns; ++c) {
    SEXP g = VECTOR_ELT(gathered, c);
    SEXP s = VECTOR_ELT(sources, c);
    if (OBJECT(g) || OBJECT(s) || TYPEOF(g) != TYPEOF(s) ||
        (TYPEOF(g) != REALSXP && TYPEOF(g) != INTSXP) || XLENGTH(g) != m)
      return 2;
    const R_xlen_t source_length = XLENGTH(s);
    if (TYPEOF(g) == REALSXP) {
      const double *gv = doubles_or_null(g);
      const double *sv = doubles_or_null(s);
      if (gv == nullptr || sv == nullptr) return 2;
      for (R_xlen_t j = 0; j < m; ++j) {
        if (ISNAN(gv[j])) return -1;
        if (at[j] == NA_INTEGER || at[j] < 1 || at[j] > source_length) return 2;
        if (equal && !(gv[j] == sv[at[j] - 1])) equal = false;
      }
    } else {
      const int *gv = ints_or_null(g);
      const int *sv = ints_or_null(s);
      if (gv == nullptr || sv == nullptr) return 2;
      for (R_xlen_t j = 0; j < m; ++j) {
        if (gv[j] == NA_INTEGER) return -1;
        if (at[j] == NA_INTEGER || at[j] < 1 || at[j] > source_length) return 2;
        if (equal && gv[j] != sv[at[j] - 1]) equal = false;
      }
    }
  }
  return equal ? 1 : 0;
}

}  // namespace

SEXP recode_panel(SEXP obj, SEXP value, SEXP q, SEXP r) {
  if (obj != R_NilValue) return recode(obj, value, r);
  const int answer = check_gathered(q);
  return answer == 2 ? R_NilValue : Rf_ScalarInteger(answer);
}
