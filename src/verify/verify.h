// Sealing and verification of the objects the R layer retains between calls
// (plans, influence stores, backends, owner records, link and nuisance
// views), and the fast panel utilities that share the verification entry:
// identity matching, recoding of a sorted long panel and the posting layout.
//
// Identity is always the same R object, never equal contents. Verification
// never evaluates a bound value, never runs a promise's expression and never
// calls an active binding: a binding without a plain value fails the check
// that needs it. Both routines answer unusable input without raising.
#ifndef VASK_VERIFY_H
#define VASK_VERIFY_H

#include "frame/frame.h"

extern "C" {
SEXP C_vask_fast_seal(SEXP x, SEXP seal_name);
SEXP C_vask_verify_fast(SEXP mode, SEXP obj, SEXP value, SEXP q, SEXP r);
}

// ---- helpers shared by the files of this folder -------------------------

// An exact 32-bit count: a non-object integer of length 1 that is not NA, or
// a double of length 1 that is finite, integral and in R's int range.
bool as_int_scalar(SEXP x, int *value);
// A non-object character vector of length 1, not NA, equal to `text`.
bool is_string_scalar(SEXP x, const char *text);
// Two character vectors that are the same object, or of one length with the
// same cached strings position by position.
bool same_strings(SEXP a, SEXP b);
// `a` is present (not R_UnboundValue) and the very object `b`.
inline bool same_object(SEXP a, SEXP b) { return a != R_UnboundValue && a == b; }
// The class attribute of `x` (read directly, no S4 superclass lookup, which
// could run R code) holds `name`.
bool has_class(SEXP x, const char *name);

// Element `name` of a named list; R_UnboundValue when absent.
SEXP element(SEXP list, const char *name);
// The same, with an absent element read as NULL.
SEXP element_or_null(SEXP list, const char *name);

// A binding of an environment's own frame, read without running anything.
// `value` is R_UnboundValue when there is none to be had without
// evaluation: an active binding, the missing argument, a promise R has not
// forced. A forced promise is resolved by the namespace promise helper,
// with the binding cache of `cache_env` (or of `env` when that is nullptr).
struct BindingProbe {
  bool exists;
  bool locked;
  SEXP value;
};
BindingProbe probe_binding(SEXP env, SEXP symbol, SEXP cache_env);
BindingProbe probe_named(SEXP env, const char *name);
// The value bound to `name`, or R_UnboundValue (see probe_binding).
SEXP bound_value(SEXP env, const char *name);
// A locked environment whose parent is the empty environment.
bool is_locked_root_env(SEXP x);
// `name` is bound and locked in `env` to the very object `expected`.
bool locked_binding_is(SEXP env, const char *name, SEXP expected);

// The symbol of a seal name given as a character vector of length 1, or
// nullptr when it cannot name a binding (NA, empty, over-long).
SEXP seal_symbol(SEXP seal_name);
// `o` is a named list whose first `ref` element is a locked environment with
// the empty parent, holding a plain locked binding of `symbol` to `o` itself.
bool is_sealed(SEXP o, SEXP symbol);
bool is_sealed_as(SEXP o, const char *name);

// ---- the verification modes ------------------------------------------------
// Modes 1-8: identity checks of retained objects; modes 9-11: panel
// utilities. Each returns its answer, or R_NilValue where the mode answers
// NULL; the caller restores the transient-allocation mark.
SEXP verify_custom_ipw_plan(SEXP obj, SEXP value);               // mode 1
SEXP verify_point_store(SEXP obj, SEXP value, SEXP q);           // mode 2
SEXP verify_cp04_store(SEXP obj, SEXP value, SEXP q, SEXP r);    // mode 3
SEXP verify_owner_linked(SEXP obj, SEXP value);                  // mode 4
SEXP verify_link_views(SEXP obj, SEXP value);                    // mode 5
SEXP verify_function_snapshot(SEXP obj, SEXP value, SEXP q);     // mode 6
SEXP prune_plain_data(SEXP obj);                                 // mode 7
SEXP verify_sealed(SEXP obj, SEXP value);                        // mode 8
SEXP match_identical_elements(SEXP obj, SEXP value);             // mode 9
SEXP recode_panel(SEXP obj, SEXP value, SEXP q, SEXP r);         // mode 10
SEXP layout_postings(SEXP obj, SEXP value, SEXP q, SEXP r);      // mode 11

#endif
