// Readers of the verification checks: scalars, strings, list elements and
// environment bindings, none of which evaluates anything it reads.
#include <cstring>

#include "propensity/propensity.h"
#include "verify/verify.h"

namespace {

// R refuses symbols of more bytes than this.
constexpr size_t kMaxSymbolBytes = 10000;

// Carries the arguments in and the result out through R_tryCatchError's data pointer. value starts
// as R_UnboundValue.
struct PromiseRequest {
  SEXP env;
  SEXP symbol;
  SEXP promise;
  SEXP cache_env;
  SEXP value;
};

// The body run under the error catcher. The binding cache is looked up only when a cache
// environment was given.
SEXP resolve_requested(void *data) {
  PromiseRequest *request = static_cast<PromiseRequest *>(data);
  SEXP cache = request->cache_env == nullptr
                   ? nullptr
                   : vask_legacy_binding_cache(request->cache_env);
  request->value = vask_legacy_promise_value(request->env, request->symbol,
                                             request->promise, cache);
  return R_NilValue;
}

// On any error of the body, the result reads as no value.
SEXP resolve_refused(SEXP, void *data) {
  static_cast<PromiseRequest *>(data)->value = R_UnboundValue;
  return R_NilValue;
}

// The value of a promise R has already forced, through the namespace
// promise helper; an unforced promise has none (and is never run). Errors
// of the helper's lookups (a missing namespace or package) read as no value.
SEXP forced_promise_value(SEXP env, SEXP symbol, SEXP promise, SEXP cache_env) {
  // An unforced promise returns here before the helper is reached, so it is never evaluated.
  if (PRVALUE(promise) == R_UnboundValue) return R_UnboundValue;
  PromiseRequest request = {env, symbol, promise, cache_env, R_UnboundValue};
  R_tryCatchError(resolve_requested, &request, resolve_refused, &request);
  return request.value;
}

}  // namespace

// Classed integers such as factors are refused. value is written only when read_scalar_count
// succeeds.
bool as_int_scalar(SEXP x, int *value) {
  if (TYPEOF(x) == INTSXP && OBJECT(x)) return false;
  int64_t count = 0;
  if (!read_scalar_count(x, &count)) return false;
  *value = static_cast<int>(count);
  return true;
}

// Requires an unclassed length-one character vector whose element is not NA and matches text byte
// for byte.
bool is_string_scalar(SEXP x, const char *text) {
  if (TYPEOF(x) != STRSXP || OBJECT(x) || XLENGTH(x) != 1) return false;
  SEXP s = STRING_ELT(x, 0);
  return s != NA_STRING && std::strcmp(CHAR(s), text) == 0;
}

// The same object matches at once. Otherwise elements are compared by CHARSXP pointer, through R's
// string cache, not by their bytes.
bool same_strings(SEXP a, SEXP b) {
  if (TYPEOF(a) != STRSXP || TYPEOF(b) != STRSXP) return false;
  if (a == b) return true;
  const R_xlen_t n = XLENGTH(a);
  if (XLENGTH(b) != n) return false;
  for (R_xlen_t i = 0; i < n; ++i)
    if (STRING_ELT(a, i) != STRING_ELT(b, i)) return false;
  return true;
}

// Only objects are examined, and NA class entries never match.
bool has_class(SEXP x, const char *name) {
  if (!OBJECT(x)) return false;
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP) return false;
  const R_xlen_t n = XLENGTH(klass);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(klass, i);
    if (s != NA_STRING && std::strcmp(CHAR(s), name) == 0) return true;
  }
  return false;
}

SEXP element(SEXP list, const char *name) {
  return list_element_named(list, name);
}

// An absent name, reported as R_UnboundValue, becomes NULL.
SEXP element_or_null(SEXP list, const char *name) {
  SEXP x = list_element_named(list, name);
  return x == R_UnboundValue ? R_NilValue : x;
}

// Looks only in env's own frame. exists and locked are set for any binding there. value stays
// unbound for active bindings, missing arguments, unforced promises and failed promise lookups.
BindingProbe probe_binding(SEXP env, SEXP symbol, SEXP cache_env) {
  BindingProbe probe = {false, false, R_UnboundValue};
  if (TYPEOF(env) != ENVSXP || symbol == nullptr) return probe;
  if (!R_existsVarInFrame(env, symbol)) return probe;
  probe.exists = true;
  probe.locked = R_BindingIsLocked(symbol, env);
  // An active binding's value is its function's result: never read.
  if (R_BindingIsActive(symbol, env)) return probe;
  SEXP value = Rf_findVarInFrame(env, symbol);
  if (value == R_MissingArg || value == R_UnboundValue) return probe;
  if (TYPEOF(value) == PROMSXP)
    value = forced_promise_value(env, symbol, value, cache_env);
  probe.value = value;
  return probe;
}

BindingProbe probe_named(SEXP env, const char *name) {
  return probe_binding(env, Rf_install(name), nullptr);
}

SEXP bound_value(SEXP env, const char *name) {
  return probe_named(env, name).value;
}

// The environment must be locked and enclosed directly by the empty environment.
bool is_locked_root_env(SEXP x) {
  return TYPEOF(x) == ENVSXP && ENCLOS(x) == R_EmptyEnv &&
         R_EnvironmentIsLocked(x);
}

bool locked_binding_is(SEXP env, const char *name, SEXP expected) {
  const BindingProbe probe = probe_named(env, name);
  return probe.exists && probe.locked && same_object(probe.value, expected);
}

// Returns nullptr for a non-character, NA, empty or over-long name, so is_sealed then answers
// false.
SEXP seal_symbol(SEXP seal_name) {
  if (TYPEOF(seal_name) != STRSXP || XLENGTH(seal_name) != 1) return nullptr;
  SEXP s = STRING_ELT(seal_name, 0);
  if (s == NA_STRING) return nullptr;
  const size_t bytes = std::strlen(CHAR(s));
  if (bytes == 0 || bytes > kMaxSymbolBytes) return nullptr;
  return Rf_installTrChar(s);
}

// o is sealed when its "ref" is a locked root environment holding a locked binding of symbol to o
// itself.
bool is_sealed(SEXP o, SEXP symbol) {
  if (TYPEOF(o) != VECSXP || symbol == nullptr) return false;
  SEXP ref = element(o, "ref");
  if (!is_locked_root_env(ref)) return false;
  const BindingProbe probe = probe_binding(ref, symbol, nullptr);
  return probe.exists && probe.locked && same_object(probe.value, o);
}

bool is_sealed_as(SEXP o, const char *name) {
  return is_sealed(o, Rf_install(name));
}
