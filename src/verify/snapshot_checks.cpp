// The function snapshot check (mode 6) and the pruning of retained values to
// plain data (mode 7).
#include <cstring>

#include "verify/verify.h"

namespace {

// Nesting deeper than this is not pruned natively (the R layer's fallback
// handles it), so a hostile list cannot exhaust the C stack.
constexpr int kMaxPruneDepth = 256;

const char kFallbackMarker[] = "VASK_FALLBACK_DF";

bool is_function(SEXP x) {
  const int type = TYPEOF(x);
  return type == CLOSXP || type == BUILTINSXP || type == SPECIALSXP;
}

// 1 TRUE, 0 FALSE, -1 NULL.
int function_snapshot_holds(SEXP names, SEXP from, SEXP to) {
  const R_xlen_t n = XLENGTH(names);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name == NA_STRING) return 0;
    const size_t bytes = std::strlen(CHAR(name));
    if (bytes == 0 || bytes > 10000) return -1;
    SEXP symbol = Rf_installTrChar(name);
    const BindingProbe have = probe_binding(from, symbol, from);
    if (have.value == R_UnboundValue) return -1;
    if (!is_function(have.value)) return 0;
    if (OBJECT(have.value) && has_class(have.value, "functionWithTrace"))
      return 0;
    const BindingProbe mirror = probe_binding(to, symbol, from);
    if (!same_object(mirror.value, have.value)) return -1;
  }
  return 1;
}

bool is_atomic_type(int type) {
  switch (type) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case STRSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// Only names, and for vectors dim and dimnames, among the attributes.
bool only_plain_attributes(SEXP x, bool vector) {
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    SEXP tag = TAG(a);
    if (tag == R_NamesSymbol) continue;
    if (vector && (tag == R_DimSymbol || tag == R_DimNamesSymbol)) continue;
    return false;
  }
  return true;
}

bool is_plain(SEXP x, int depth) {
  const int type = TYPEOF(x);
  if (is_atomic_type(type))
    return !OBJECT(x) && only_plain_attributes(x, true);
  if (type != VECSXP || OBJECT(x) || !only_plain_attributes(x, false) ||
      depth >= kMaxPruneDepth)
    return false;
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP e = VECTOR_ELT(x, i);
    if (e == R_NilValue || !is_plain(e, depth + 1)) return false;
  }
  return true;
}

bool is_dropped(SEXP x) {
  const int type = TYPEOF(x);
  return is_function(x) || type == ENVSXP || type == EXTPTRSXP;
}

// The pruned value, R_NilValue for a dropped one; sets *failed when `x`
// cannot be pruned. The result is protected by the caller.
SEXP prune(SEXP x, int depth, bool *failed) {
  if (x == R_NilValue || is_dropped(x)) return R_NilValue;
  if (is_plain(x, depth)) return x;
  const int type = TYPEOF(x);
  if (type != VECSXP || IS_S4_OBJECT(x) || has_class(x, "data.frame") ||
      depth >= kMaxPruneDepth) {
    *failed = true;
    return R_NilValue;
  }
  // Pruned elements and their names, kept in order; `out` is cut to the
  // kept count at the end.
  const R_xlen_t n = XLENGTH(x);
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  const bool named = TYPEOF(names) == STRSXP && XLENGTH(names) == n;
  SEXP pruned = PROTECT(alloc_vector_or_null(VECSXP, n));
  SEXP pruned_names = PROTECT(named ? alloc_vector_or_null(STRSXP, n)
                                    : R_NilValue);
  if ((pruned == R_NilValue || (named && pruned_names == R_NilValue)) &&
      n > 0) {
    *failed = true;
    UNPROTECT(2);
    return R_NilValue;
  }
  R_xlen_t kept = 0;
  for (R_xlen_t i = 0; i < n && !*failed; ++i) {
    SEXP e = prune(VECTOR_ELT(x, i), depth + 1, failed);
    if (e == R_NilValue) continue;
    SET_VECTOR_ELT(pruned, kept, e);
    if (named) SET_STRING_ELT(pruned_names, kept, STRING_ELT(names, i));
    ++kept;
  }
  SEXP out = PROTECT(*failed ? R_NilValue : alloc_vector_or_null(VECSXP, kept));
  SEXP out_names = PROTECT(*failed || !named || out == R_NilValue
                               ? R_NilValue
                               : alloc_vector_or_null(STRSXP, kept));
  if (!*failed && (out == R_NilValue || (named && out_names == R_NilValue))) {
    *failed = true;
  }
  if (*failed) {
    UNPROTECT(4);
    return R_NilValue;
  }
  for (R_xlen_t k = 0; k < kept; ++k) {
    SET_VECTOR_ELT(out, k, VECTOR_ELT(pruned, k));
    if (named) SET_STRING_ELT(out_names, k, STRING_ELT(pruned_names, k));
  }
  if (named) Rf_setAttrib(out, R_NamesSymbol, out_names);
  UNPROTECT(4);
  return out;
}

}  // namespace

SEXP verify_function_snapshot(SEXP obj, SEXP value, SEXP q) {
  if (TYPEOF(obj) != STRSXP || TYPEOF(value) != ENVSXP || TYPEOF(q) != ENVSXP)
    return R_NilValue;
  const int answer = function_snapshot_holds(obj, value, q);
  return answer < 0 ? R_NilValue : Rf_ScalarLogical(answer);
}

SEXP prune_plain_data(SEXP obj) {
  bool failed = false;
  SEXP out = PROTECT(prune(obj, 0, &failed));
  SEXP answer = failed ? Rf_mkString(kFallbackMarker) : out;
  UNPROTECT(1);
  return answer;
}
