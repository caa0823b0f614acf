// Readers of the reconstruction records (views, states, groups, templates)
// and the materialized-value walk the template checks rest on.
#include <climits>
#include <cmath>

#include "propensity/propensity.h"
#include "reconstruction/reconstruction.h"

bool is_named_list(SEXP x) {
  if (TYPEOF(x) != VECSXP || OBJECT(x) || ALTREP(x)) return false;
  SEXP attributes = ATTRIB(x);
  if (attributes == R_NilValue || CDR(attributes) != R_NilValue ||
      TAG(attributes) != R_NamesSymbol)
    return false;
  SEXP names = CAR(attributes);
  return is_plain_typed(names, STRSXP) && XLENGTH(names) == XLENGTH(x);
}

SEXP record_element(SEXP record, const char *name) {
  return list_element_named(record, name);
}

bool read_count_scalar(SEXP x, int64_t lower, int64_t *value) {
  double v;
  if (is_plain_typed(x, INTSXP) && XLENGTH(x) == 1) {
    if (INTEGER(x)[0] == NA_INTEGER) return false;
    v = INTEGER(x)[0];
  } else if (is_plain_typed(x, REALSXP) && XLENGTH(x) == 1) {
    v = REAL(x)[0];
    if (!R_FINITE(v) || v != std::floor(v)) return false;
  } else {
    return false;
  }
  if (v < (double)lower || v > (double)INT_MAX) return false;
  *value = (int64_t)v;
  return true;
}

// A double matrix whose only attributes are `dim` and optionally `dimnames`
// (not an object, not ALTREP), of exactly rows x cols.
bool is_plain_matrix(SEXP x, int64_t rows, int64_t cols) {
  if (TYPEOF(x) != REALSXP || OBJECT(x) || ALTREP(x)) return false;
  bool has_dim = false;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) == R_DimSymbol) {
      has_dim = true;
    } else if (TAG(a) != R_DimNamesSymbol) {
      return false;
    }
  }
  if (!has_dim) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (!is_plain_typed(dim, INTSXP) || XLENGTH(dim) != 2) return false;
  return INTEGER(dim)[0] == rows && INTEGER(dim)[1] == cols &&
         XLENGTH(x) == rows * cols;
}

// A typed integer vector, strictly increasing, every value in 1..limit.
bool is_increasing_ids(SEXP x, int64_t limit) {
  if (!is_plain_typed(x, INTSXP)) return false;
  const int *v = INTEGER(x);
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > limit) return false;
    if (i > 0 && v[i] <= v[i - 1]) return false;
  }
  return true;
}

// A cache entry: rr strictly increasing in 1..B (at most B of them), s_rr
// one double per position, d_rr an |rr| x p matrix.
bool is_cache_entry(SEXP e, int64_t B, int64_t p) {
  if (!is_named_list(e)) return false;
  SEXP rr = record_element(e, "rr");
  SEXP s_rr = record_element(e, "s_rr");
  SEXP d_rr = record_element(e, "d_rr");
  if (!is_increasing_ids(rr, B) || XLENGTH(rr) > B) return false;
  if (!is_plain_typed(s_rr, REALSXP) || XLENGTH(s_rr) != XLENGTH(rr))
    return false;
  return is_plain_matrix(d_rr, XLENGTH(rr), p);
}

// mean_d: a typed double of length p, or one whose only attribute is
// `names`, then identical to the group's kept_columns.
bool is_mean_vector(SEXP mean_d, SEXP kept_columns, int64_t p) {
  if (TYPEOF(mean_d) != REALSXP || OBJECT(mean_d) || ALTREP(mean_d) ||
      XLENGTH(mean_d) != p)
    return false;
  SEXP attributes = ATTRIB(mean_d);
  if (attributes == R_NilValue) return true;
  if (CDR(attributes) != R_NilValue || TAG(attributes) != R_NamesSymbol)
    return false;
  if (!is_plain_typed(kept_columns, STRSXP) || XLENGTH(kept_columns) != p)
    return false;
  return R_compute_identical(CAR(attributes), kept_columns, IDENT_USE_CLOENV);
}

namespace {

constexpr int kMaterializedDepth = 33;
constexpr int kMaterializedNodes = 65536;

// Depth-first walk; `level` counts from 1 at the root. Every visited node
// spends one unit of `budget`, attribute values included.
bool walk_materialized(SEXP x, int level, int *budget) {
  if (*budget <= 0 || level > kMaterializedDepth) return false;
  *budget -= 1;
  const int type = TYPEOF(x);
  if (type == PROMSXP || type == DOTSXP || type == BCODESXP) return false;
  if (ALTREP(x)) return false;
  if (x != R_NilValue && type != SYMSXP && type != ENVSXP &&
      type != CHARSXP) {
    for (SEXP a = ATTRIB(x); a != R_NilValue && TYPEOF(a) == LISTSXP;
         a = CDR(a)) {
      if (!walk_materialized(CAR(a), level + 1, budget)) return false;
    }
  }
  switch (type) {
    case VECSXP:
    case EXPRSXP: {
      const R_xlen_t n = XLENGTH(x);
      for (R_xlen_t i = 0; i < n; ++i)
        if (!walk_materialized(VECTOR_ELT(x, i), level + 1, budget))
          return false;
      return true;
    }
    case LISTSXP:
    case LANGSXP:
      return walk_materialized(CAR(x), level + 1, budget) &&
             walk_materialized(CDR(x), level + 1, budget);
    case CLOSXP:
      return walk_materialized(R_ClosureFormals(x), level + 1, budget) &&
             walk_materialized(R_ClosureBody(x), level + 1, budget);
    default:
      return true;
  }
}

}  // namespace

bool same_or_materialized(SEXP a, SEXP b, int budget) {
  if (a == b) return true;
  return walk_materialized(a, 1, &budget) && walk_materialized(b, 1, &budget);
}

extern "C" int vask_reconstruction_materialized(SEXP x) {
  int budget = kMaterializedNodes;
  return walk_materialized(x, 1, &budget) ? 1 : 0;
}
