// Reading lazily created bindings without forcing them: a promise's value is
// returned only when R has already forced it. Promises known to be forced and
// holding functions are remembered in a 512-slot direct-mapped list that the
// R side binds in the package namespace.
#include <cstdint>

#include "frame/frame.h"

namespace {

constexpr R_xlen_t kCacheSlots = 512;

SEXP cache_symbol() {
  static SEXP symbol = nullptr;
  if (symbol == nullptr) symbol = Rf_install(".vask_legacy_forced_promises");
  return symbol;
}

bool usable_cache(SEXP cache) {
  return cache != nullptr && TYPEOF(cache) == VECSXP && !ALTREP(cache) &&
         XLENGTH(cache) == kCacheSlots;
}

R_xlen_t promise_slot(SEXP promise) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(promise);
  return static_cast<R_xlen_t>(((a >> 4) ^ (a >> 12)) & 511u);
}

// A plain (non-active) binding of `symbol` in the frame of `env`.
bool has_plain_binding(SEXP env, SEXP symbol) {
  return R_existsVarInFrame(env, symbol) && !R_BindingIsActive(symbol, env);
}

bool is_function(SEXP x) {
  const int type = TYPEOF(x);
  return type == CLOSXP || type == BUILTINSXP || type == SPECIALSXP;
}

// The value of a binding that is known not to be lazy. An unforced promise
// is never run here, whatever the lazy-binding test answered, and a plain
// value (a symbol or call included) is returned as it stands, not evaluated.
SEXP forced_value(SEXP object, SEXP env) {
  if (TYPEOF(object) != PROMSXP) return object;
  if (PRVALUE(object) == R_UnboundValue) return R_UnboundValue;
  return Rf_eval(object, env);
}

// rlang::env_binding_are_lazy(env, name) == FALSE, exactly.
bool binding_known_forced(SEXP env, SEXP symbol) {
  SEXP lookup = PROTECT(Rf_lang3(R_DoubleColonSymbol, Rf_install("rlang"),
                                 Rf_install("env_binding_are_lazy")));
  SEXP lazy_test = PROTECT(Rf_eval(lookup, R_BaseEnv));
  SEXP name = PROTECT(Rf_ScalarString(PRINTNAME(symbol)));
  SEXP call = PROTECT(Rf_lang3(lazy_test, env, name));
  SEXP answer = PROTECT(Rf_eval(call, R_BaseEnv));
  const bool forced = TYPEOF(answer) == LGLSXP && XLENGTH(answer) == 1 &&
                      LOGICAL(answer)[0] == FALSE;
  UNPROTECT(5);
  return forced;
}

}  // namespace

extern "C" SEXP vask_legacy_binding_cache(SEXP environment) {
  if (environment != R_BaseEnv &&
      !(TYPEOF(environment) == ENVSXP && R_EnvironmentIsLocked(environment))) {
    return R_NilValue;
  }
  SEXP symbol = cache_symbol();
  SEXP call = PROTECT(Rf_lang2(Rf_install("getNamespace"), Rf_mkString("vask")));
  SEXP ns = PROTECT(Rf_eval(call, R_BaseEnv));
  SEXP value = R_NilValue;
  if ((environment == ns || environment == R_BaseEnv) &&
      TYPEOF(ns) == ENVSXP && has_plain_binding(ns, symbol)) {
    value = Rf_findVarInFrame(ns, symbol);
  }
  UNPROTECT(2);
  return usable_cache(value) ? value : R_NilValue;
}

extern "C" SEXP vask_legacy_promise_value(SEXP environment, SEXP symbol,
                                          SEXP promise, SEXP cache) {
  int held = 0;
  PROTECT(promise);
  ++held;
  if (cache == nullptr) {
    cache = vask_legacy_binding_cache(environment);
  }
  PROTECT(cache);
  ++held;
  const bool cached = usable_cache(cache);
  const R_xlen_t slot = promise_slot(promise);

  SEXP value = R_UnboundValue;
  if (cached && VECTOR_ELT(cache, slot) == promise) {
    value = forced_value(promise, environment);
  } else if (TYPEOF(environment) == ENVSXP && TYPEOF(symbol) == SYMSXP &&
             binding_known_forced(environment, symbol) &&
             has_plain_binding(environment, symbol) &&
             Rf_findVarInFrame(environment, symbol) == promise) {
    value = PROTECT(forced_value(promise, environment));
    ++held;
    if (cached && TYPEOF(promise) == PROMSXP && is_function(value)) {
      SET_VECTOR_ELT(cache, slot, promise);
    }
  }
  UNPROTECT(held);
  return value;
}
