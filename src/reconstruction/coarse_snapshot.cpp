// The coarse operation's view of the R layer: binding lookups that force
// nothing, the owner record check, and the snapshot of the reader machinery
// taken at creation and re-checked around every fast-path call.
//
// Nothing here evaluates R code of the caller: promises are resolved only
// when R has already forced them, active bindings count as unbound.
#include <cstring>

#include "reconstruction/reconstruction.h"

namespace {

// The eight bindings of the reader environment, in snapshot order.
const char *const kReaderBindings[] = {"read",     "plan",  "n_cells",
                                       "position", "cache", "seen",
                                       "reader",   "view"};
// Must equal the length of kReaderBindings. The snapshot's reader-values vector is built in this
// order, and snapshot_holds reads position 0 as "read", 6 as "reader" and 7 as "view" by number,
// so reordering the array breaks those lookups.
constexpr int kReaderBindingCount = 8;

// Base functions the reader machinery relies on, in snapshot order.
const char *const kBaseFunctions[] = {
    "typeof",  "is.object",  "is.environment",  "parent.env", "environment",
    "sort",    "ls",         "bindingIsActive", "get",        "attr",
    "identical", "body",     "quote",           "is.null",    "is.call",
    "length",  "as.name",    "is.integer",      "is.logical", "is.list",
    "attributes", "c",       "!",               "!=",         "==",
    "<",       "||",         "&&",              "[",          "[[",
    "$",       "attr<-",     "isTRUE"};
// Must equal the length of kBaseFunctions. It sizes the kBaseValues vector, and the size estimate
// in build_snapshot charges the same 33 as a literal.
constexpr int kBaseFunctionCount = 33;

// Snapshot entries (0-based).
enum SnapshotEntry {
  // Positions in the snapshot VECSXP. kSnapshotLength (12) is its length, which snapshot_holds
  // requires, and it matches the literal 12 in build_snapshot's estimate.
  kReaderEnv = 0,
  kReadEnv,
  kReaderValues,
  kReaderBody,
  kViewBody,
  kFunctions,
  kBaseValues,
  kCompleteCache,
  kReadBody,
  kReaderAttributes,
  kViewAttributes,
  kReadAttributes,
  kSnapshotLength
};

// Cost limit and depth limit for size_walk over the stored bodies, and the limit for
// build_snapshot's whole size estimate.
constexpr int kSizeWalkLimit = 640;
constexpr int kSizeWalkDepth = 65;
constexpr int kSnapshotEstimateLimit = 1024;

// The three symbols are installed once and cached. Symbols are unique, so comparing tags by
// pointer is enough.
bool is_source_reference(SEXP tag) {
  static SEXP srcref = nullptr, srcfile = nullptr, whole = nullptr;
  if (srcref == nullptr) {
    srcref = Rf_install("srcref");
    srcfile = Rf_install("srcfile");
    whole = Rf_install("wholeSrcref");
  }
  return tag == srcref || tag == srcfile || tag == whole;
}

// Advances past leading source-reference attributes, and only when ignore is true; otherwise the
// list is returned unchanged.
SEXP skip_source_references(SEXP a, bool ignore) {
  while (ignore && a != R_NilValue && is_source_reference(TAG(a))) a = CDR(a);
  return a;
}

// Attribute lists match tag by tag, values by identical(), same count.
bool attributes_match(SEXP x, SEXP y, bool ignore_source) {
  // Source references are skipped before the first pair and after every step, so they are ignored
  // wherever they sit. For example, with ignore_source set, x with (srcref, class) and y with
  // (class) both reduce to (class) and match.
  SEXP a = skip_source_references(ATTRIB(x), ignore_source);
  SEXP b = skip_source_references(ATTRIB(y), ignore_source);
  while (a != R_NilValue) {
    if (b == R_NilValue || TAG(a) != TAG(b) ||
        !R_compute_identical(CAR(a), CAR(b), IDENT_USE_CLOENV))
      return false;
    a = skip_source_references(CDR(a), ignore_source);
    b = skip_source_references(CDR(b), ignore_source);
  }
  return b == R_NilValue;
}

// Calls and pairlists both use CAR/CDR/TAG cells, so either kind can be walked cell by cell.
bool is_cell(SEXP x) { return TYPEOF(x) == LANGSXP || TYPEOF(x) == LISTSXP; }

bool bodies_match(SEXP a, SEXP b, bool outer);

// The fourth element of an outer body: a call of exactly three cells whose
// third element is compared structurally again.
bool inner_call_matches(SEXP a, SEXP b) {
  // Unlike the outer body, the inner call's own attributes are compared with source references
  // included.
  if (TYPEOF(a) != LANGSXP || TYPEOF(b) != LANGSXP) return false;
  if (!attributes_match(a, b, false)) return false;
  for (int k = 1; k <= 3; ++k) {
    if (!is_cell(a) || !is_cell(b) || TAG(a) != TAG(b)) return false;
    if (k >= 2 && !attributes_match(a, b, false)) return false;
    if (k < 3) {
      // The head and the second element must be identical(); only the third element is compared
      // structurally, as a four-cell body.
      if (!R_compute_identical(CAR(a), CAR(b), IDENT_USE_CLOENV)) return false;
    } else if (!bodies_match(CAR(a), CAR(b), false)) {
      return false;
    }
    a = CDR(a);
    b = CDR(b);
  }
  // Both calls must end after exactly three cells; a call with a fourth element fails here.
  return a == R_NilValue && b == R_NilValue;
}

// Structural comparison of a current body `a` with the expected `b`: five
// cells with the outer flag, four without; heads identical except the
// outer body's fourth.
bool bodies_match(SEXP a, SEXP b, bool outer) {
  if (TYPEOF(a) != LANGSXP || TYPEOF(b) != LANGSXP) return false;
  // The body's own attributes ignore source references, so a body carrying srcref still matches
  // one without.
  if (!attributes_match(a, b, true)) return false;
  const int cells = outer ? 5 : 4;
  // Nesting is outer body (5 cells) → fourth element as inner call (3 cells) → its third element
  // as body (4 cells); every other element must be identical().
  for (int k = 1; k <= cells; ++k) {
    if (!is_cell(a) || !is_cell(b) || TAG(a) != TAG(b)) return false;
    if (k >= 2 && !attributes_match(a, b, false)) return false;
    if (outer && k == 4) {
      if (!inner_call_matches(CAR(a), CAR(b))) return false;
    } else if (!R_compute_identical(CAR(a), CAR(b), IDENT_USE_CLOENV)) {
      return false;
    }
    a = CDR(a);
    b = CDR(b);
  }
  // Extra or missing trailing cells fail; the count is exact.
  return a == R_NilValue && b == R_NilValue;
}

// Size of a stored body: calls and pairlist cells 8 each, plain numeric and
// logical vectors their length + 8; strings, attributes and anything else
// fail, as do 65 levels or a total above 640.
bool size_walk(SEXP x, int level, int *total) {
  while (true) {
    // Level rises both on recursion into CAR and on each step along CDR. A call with 70 arguments
    // therefore fails at level 65 even though its 71 cells cost only 568.
    if (level >= kSizeWalkDepth) return false;
    // NULL and symbols cost nothing and end the branch.
    if (x == R_NilValue || TYPEOF(x) == SYMSXP) return true;
    // Any attribute on a node fails, so bodies that still carry source references are not accepted
    // here.
    if (ATTRIB(x) != R_NilValue) return false;
    switch (TYPEOF(x)) {
      case LANGSXP:
      case LISTSXP:
        *total += 8;
        if (*total > kSizeWalkLimit) return false;
        if (!size_walk(CAR(x), level + 1, total)) return false;
        x = CDR(x);
        level += 1;
        continue;
      case INTSXP:
      case REALSXP:
      case LGLSXP:
        // ALTREP vectors are refused outright rather than sized.
        if (ALTREP(x)) return false;
        *total += (int)(XLENGTH(x) > kSizeWalkLimit ? kSizeWalkLimit + 1
                                                     : XLENGTH(x)) + 8;
        return *total <= kSizeWalkLimit;
      default:
        return false;
    }
  }
}

int attribute_count(SEXP x) {
  int n = 0;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) ++n;
  return n;
}

// No attributes cost 0, and n attributes cost 2n + 8; for example, one attribute costs 10.
int attribute_cost(int n) { return n > 0 ? 2 * n + 8 : 0; }

// NULL for a closure without attributes, else (tag, value, tag, value, ...).
SEXP attribute_record(SEXP x) {
  const int n = attribute_count(x);
  if (n == 0) return R_NilValue;
  // Protected across the loop; the record's pairs follow ATTRIB order, which
  // attributes_match_record relies on.
  SEXP record = PROTECT(Rf_allocVector(VECSXP, 2 * n));
  int k = 0;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    SET_VECTOR_ELT(record, k++, TAG(a));
    SET_VECTOR_ELT(record, k++, CAR(a));
  }
  UNPROTECT(1);
  return record;
}

// Order-sensitive and with no source-reference skipping: every attribute, srcref included, must
// match the record pair for pair.
bool attributes_match_record(SEXP x, SEXP record) {
  if (record == R_NilValue) return ATTRIB(x) == R_NilValue;
  if (TYPEOF(record) != VECSXP) return false;
  const R_xlen_t n = XLENGTH(record);
  R_xlen_t k = 0;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    // x has more attributes than the record holds pairs. For example, a record of length 4 fails
    // on x's third attribute (k = 4). A record with extra pairs fails at the final k == n test
    // instead.
    if (k + 1 >= n) return false;
    if (TAG(a) != VECTOR_ELT(record, k) ||
        !R_compute_identical(CAR(a), VECTOR_ELT(record, k + 1),
                             IDENT_USE_CLOENV))
      return false;
    k += 2;
  }
  return k == n;
}

bool is_plain_environment(SEXP x) {
  // "Plain" means the OBJECT bit is clear, so the value carries no class.
  return TYPEOF(x) == ENVSXP && !OBJECT(x);
}

bool is_plain_closure(SEXP x) { return TYPEOF(x) == CLOSXP && !OBJECT(x); }

// The reader environment holds exactly the eight names, each once.
bool holds_reader_bindings(SEXP env) {
  // all = TRUE lists dot-prefixed names too, so a hidden extra binding such as a dot name makes
  // the count differ from eight and fails.
  SEXP names = PROTECT(R_lsInternal3(env, TRUE, FALSE));
  bool ok = TYPEOF(names) == STRSXP && XLENGTH(names) == kReaderBindingCount;
  for (int i = 0; ok && i < kReaderBindingCount; ++i) {
    int seen = 0;
    // Each expected name must occur exactly once among exactly eight names, so the frame's names
    // are exactly these eight.
    for (int j = 0; j < kReaderBindingCount; ++j)
      if (std::strcmp(CHAR(STRING_ELT(names, j)), kReaderBindings[i]) == 0)
        ++seen;
    ok = seen == 1;
  }
  UNPROTECT(1);
  return ok;
}

SEXP binding_named(SEXP env, const char *name, SEXP cache) {
  // Installs the symbol on every call and reads env's own frame only.
  return frame_binding(env, Rf_install(name), cache);
}

}  // namespace

// Looks in env's own frame only, never in enclosing frames. A non-plain environment, an absent
// name, an active binding or a missing argument all answer R_UnboundValue.
SEXP frame_binding(SEXP env, SEXP symbol, SEXP cache) {
  if (!is_plain_environment(env)) return R_UnboundValue;
  if (!R_existsVarInFrame(env, symbol)) return R_UnboundValue;
  if (R_BindingIsActive(symbol, env)) return R_UnboundValue;
  SEXP value = Rf_findVarInFrame3(env, symbol, TRUE);
  if (value == R_MissingArg) return R_UnboundValue;
  // Promises are handed to vask_legacy_promise_value with the shared cache, and its answer is
  // returned as is.
  if (TYPEOF(value) == PROMSXP)
    value = vask_legacy_promise_value(env, symbol, value, cache);
  return value;
}

SEXP owner_or_base_binding(SEXP owner, SEXP symbol, SEXP cache) {
  // The owner's frame wins when it has the symbol. If that binding is active, the result is
  // unbound; there is no fallback to base.
  if (is_plain_environment(owner) && R_existsVarInFrame(owner, symbol))
    return frame_binding(owner, symbol, cache);
  return frame_binding(R_BaseEnv, symbol, cache);
}

bool owner_record_holds(SEXP record) {
  // .owner must be an environment; every other named element must be the very object currently
  // bound to its name in the owner's or base frame.
  if (!is_named_list(record)) return false;
  SEXP owner = record_element(record, ".owner");
  if (TYPEOF(owner) != ENVSXP) return false;
  // One cache, made from the owner and protected for the whole loop, is shared by every lookup.
  SEXP cache = PROTECT(vask_legacy_binding_cache(owner));
  SEXP names = Rf_getAttrib(record, R_NamesSymbol);
  bool ok = true;
  const R_xlen_t n = XLENGTH(record);
  for (R_xlen_t i = 0; ok && i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    // NA or empty element names fail the whole record.
    if (name == NA_STRING || CHAR(name)[0] == '\0') {
      ok = false;
      break;
    }
    if (std::strcmp(CHAR(name), ".owner") == 0 ||
        std::strcmp(CHAR(name), ".live") == 0)
      continue;
    SEXP symbol = Rf_installChar(name);
    // A name bound in neither frame fails before any lookup.
    if (!R_existsVarInFrame(owner, symbol) &&
        !R_existsVarInFrame(R_BaseEnv, symbol)) {
      ok = false;
      break;
    }
    // Comparison is by pointer, so a copy with equal contents does not pass.
    ok = owner_or_base_binding(owner, symbol, cache) ==
         VECTOR_ELT(record, i);
  }
  UNPROTECT(1);
  return ok;
}

// Answers NULL whenever any check fails, and otherwise the twelve-slot snapshot that
// snapshot_holds later re-checks.
SEXP build_snapshot(SEXP view, SEXP state, SEXP owner_record) {
  SEXP live = record_element(owner_record, ".live");
  SEXP owner = record_element(owner_record, ".owner");
  if (!is_named_list(live)) return R_NilValue;
  SEXP reader = record_element(view, "reader");
  SEXP read = record_element(view, "read");
  if (TYPEOF(reader) != CLOSXP || TYPEOF(read) != CLOSXP) return R_NilValue;
  SEXP reader_env = R_ClosureEnv(reader);
  SEXP read_env = R_ClosureEnv(read);
  // Both closures must live in plain environments whose enclosure is the owner itself.
  if (!is_plain_environment(reader_env) || !is_plain_environment(read_env) ||
      ENCLOS(reader_env) != owner || ENCLOS(read_env) != owner)
    return R_NilValue;
  if (!holds_reader_bindings(reader_env)) return R_NilValue;

  SEXP cache = PROTECT(vask_legacy_binding_cache(owner));
  // held counts active protections (cache, later built), so the single exit at done unprotects the
  // right number.
  int held = 1;
  SEXP snapshot = R_NilValue;
  SEXP view_closure = binding_named(reader_env, "view", cache);
  SEXP complete_cache = binding_named(read_env, "complete_cache", cache);
  SEXP functions = record_element(live, "functions");
  SEXP reader_body = record_element(live, "reader_body");
  SEXP view_body = record_element(live, "view_body");
  int total = 0;
  if (TYPEOF(view_closure) != CLOSXP || !is_named_list(complete_cache) ||
      !is_named_list(functions) || XLENGTH(functions) != 3)
    goto done;
  // The live reader body must structurally match the recorded reader_body, and the view closure's
  // body must be identical() to view_body.
  if (!bodies_match(R_ClosureBody(reader), reader_body, true) ||
      !R_compute_identical(R_ClosureBody(view_closure), view_body,
                           IDENT_USE_CLOENV))
    goto done;
  // Both expected bodies add to one shared total, so their combined cost must stay within 640.
  if (!size_walk(reader_body, 0, &total) || !size_walk(view_body, 0, &total))
    goto done;
  // The complete cache must already hold this exact view and state.
  if (!R_compute_identical(record_element(complete_cache, "view"), view,
                           IDENT_USE_CLOENV) ||
      !R_compute_identical(record_element(complete_cache, "state"), state,
                           IDENT_USE_CLOENV))
    goto done;
  {
    SEXP function_names = Rf_getAttrib(functions, R_NamesSymbol);
    for (int i = 0; i < 3; ++i) {
      SEXP name = STRING_ELT(function_names, i);
      if (name == NA_STRING || CHAR(name)[0] == '\0') goto done;
      // Each of the three functions must be the object bound under its name in the owner's own
      // frame; base is not consulted here.
      if (frame_binding(owner, Rf_installChar(name), cache) !=
          VECTOR_ELT(functions, i))
        goto done;
    }
  }
  // For example, total 100 with one attribute on reader and none on the others gives 12 + 100 + 8
  // + 33 + 24 + 10 = 187, which is within the 1024 limit.
  if (12 + total + 8 + 33 + 24 + attribute_cost(attribute_count(reader)) +
          attribute_cost(attribute_count(view_closure)) +
          attribute_cost(attribute_count(read)) >
      kSnapshotEstimateLimit)
    goto done;
  {
    SEXP built = PROTECT(Rf_allocVector(VECSXP, kSnapshotLength));
    // From here two protections are held, so done unprotects both.
    ++held;
    // Left unprotected, but stored in the protected built before the next allocation, so it is
    // reachable when GC can run.
    SEXP reader_values = Rf_allocVector(VECSXP, kReaderBindingCount);
    SET_VECTOR_ELT(built, kReaderValues, reader_values);
    for (int i = 0; i < kReaderBindingCount; ++i) {
      SEXP value = binding_named(reader_env, kReaderBindings[i], cache);
      // Any unbound reader name aborts; snapshot stays NULL and the partly filled built is
      // dropped.
      if (value == R_UnboundValue) goto done;
      SET_VECTOR_ELT(reader_values, i, value);
    }
    SEXP base_values = Rf_allocVector(VECSXP, kBaseFunctionCount);
    SET_VECTOR_ELT(built, kBaseValues, base_values);
    for (int i = 0; i < kBaseFunctionCount; ++i) {
      SEXP value =
          owner_or_base_binding(owner, Rf_install(kBaseFunctions[i]), cache);
      if (value == R_UnboundValue) goto done;
      SET_VECTOR_ELT(base_values, i, value);
    }
    SET_VECTOR_ELT(built, kReaderEnv, reader_env);
    SET_VECTOR_ELT(built, kReadEnv, read_env);
    // Deep copies, so the snapshot's expected bodies do not follow later changes to the live
    // list's objects. The read body, by contrast, is kept by reference and compared by pointer.
    SET_VECTOR_ELT(built, kReaderBody, Rf_duplicate(reader_body));
    SET_VECTOR_ELT(built, kViewBody, Rf_duplicate(view_body));
    SET_VECTOR_ELT(built, kFunctions, functions);
    SET_VECTOR_ELT(built, kCompleteCache, complete_cache);
    SET_VECTOR_ELT(built, kReadBody, R_ClosureBody(read));
    SET_VECTOR_ELT(built, kReaderAttributes, attribute_record(reader));
    SET_VECTOR_ELT(built, kViewAttributes, attribute_record(view_closure));
    SET_VECTOR_ELT(built, kReadAttributes, attribute_record(read));
    snapshot = built;
  }
done:
  UNPROTECT(held);
  return snapshot;
}

// Looks a function up by name in the stored functions list.
SEXP snapshot_function(SEXP snapshot, const char *name) {
  return record_element(VECTOR_ELT(snapshot, kFunctions), name);
}

SEXP snapshot_complete_cache(SEXP snapshot) {
  return VECTOR_ELT(snapshot, kCompleteCache);
}

// Re-runs the creation checks against the recorded objects and returns false at the first
// mismatch; the final step repeats the full owner-record check.
bool snapshot_holds(SEXP snapshot, SEXP reader, SEXP view, SEXP state,
                    SEXP owner_record) {
  if (TYPEOF(snapshot) != VECSXP || XLENGTH(snapshot) != kSnapshotLength ||
      !is_plain_closure(reader))
    return false;
  SEXP owner = record_element(owner_record, ".owner");
  SEXP reader_env = VECTOR_ELT(snapshot, kReaderEnv);
  SEXP read_env = VECTOR_ELT(snapshot, kReadEnv);
  if (!is_plain_environment(reader_env) || !is_plain_environment(read_env) ||
      ENCLOS(reader_env) != owner || ENCLOS(read_env) != owner)
    return false;
  SEXP recorded = VECTOR_ELT(snapshot, kReaderValues);
  if (!holds_reader_bindings(reader_env)) return false;
  // reader must be the very closure recorded under "reader" (position 6), still in the recorded
  // environment.
  if (reader != VECTOR_ELT(recorded, 6) || R_ClosureEnv(reader) != reader_env)
    return false;

  SEXP cache = PROTECT(vask_legacy_binding_cache(owner));
  bool ok = true;
  // Every one of the eight bindings must still be the identical object recorded at creation.
  for (int i = 0; ok && i < kReaderBindingCount; ++i)
    ok = binding_named(reader_env, kReaderBindings[i], cache) ==
         VECTOR_ELT(recorded, i);
  // Positions 0 and 7 hold the recorded "read" and "view" closures.
  SEXP read = VECTOR_ELT(recorded, 0);
  SEXP view_closure = VECTOR_ELT(recorded, 7);
  ok = ok && is_plain_closure(read) && is_plain_closure(view_closure) &&
       R_ClosureEnv(read) == read_env &&
       R_ClosureEnv(view_closure) == reader_env;
  ok = ok &&
       bodies_match(R_ClosureBody(reader), VECTOR_ELT(snapshot, kReaderBody),
                    true) &&
       R_compute_identical(R_ClosureBody(view_closure),
                           VECTOR_ELT(snapshot, kViewBody), IDENT_USE_CLOENV) &&
       R_ClosureBody(read) == VECTOR_ELT(snapshot, kReadBody) &&
       attributes_match_record(reader,
                               VECTOR_ELT(snapshot, kReaderAttributes)) &&
       attributes_match_record(view_closure,
                               VECTOR_ELT(snapshot, kViewAttributes)) &&
       attributes_match_record(read, VECTOR_ELT(snapshot, kReadAttributes));
  SEXP complete_cache = VECTOR_ELT(snapshot, kCompleteCache);
  // read_env must still bind read_cell_score to this reader, and complete_cache to the recorded
  // cache object.
  ok = ok && binding_named(read_env, "read_cell_score", cache) == reader &&
       binding_named(read_env, "complete_cache", cache) == complete_cache &&
       R_compute_identical(record_element(complete_cache, "view"), view,
                           IDENT_USE_CLOENV) &&
       R_compute_identical(record_element(complete_cache, "state"), state,
                           IDENT_USE_CLOENV);
  SEXP core = record_element(state, "core");
  if (ok) {
    // The five read-environment bindings must be the very objects held in state; "backend" is
    // compared with state's core.
    const char *read_names[] = {"backend", "cells", "groups", "N", "B"};
    SEXP stored[] = {core, record_element(state, "cells"),
                     record_element(state, "groups"),
                     record_element(state, "N"), record_element(state, "B")};
    for (int i = 0; ok && i < 5; ++i)
      ok = binding_named(read_env, read_names[i], cache) == stored[i];
  }
  if (ok) {
    SEXP recipe = record_element(core, "outcome_recipe");
    SEXP sets = binding_named(read_env, "sets", cache);
    // The read recipe must be core's outcome_recipe object, sets must share state's cids object,
    // and the intercepts must be identical().
    ok = binding_named(read_env, "recipe", cache) == recipe &&
         is_named_list(sets) &&
         record_element(sets, "cids") == record_element(state, "cids") &&
         R_compute_identical(record_element(recipe, "intercept"),
                             record_element(state, "intercept"),
                             IDENT_USE_CLOENV);
  }
  if (ok) {
    SEXP functions = VECTOR_ELT(snapshot, kFunctions);
    SEXP function_names = Rf_getAttrib(functions, R_NamesSymbol);
    // The stored list's shape is re-checked before its names are read.
    ok = TYPEOF(functions) == VECSXP && XLENGTH(functions) == 3 &&
         TYPEOF(function_names) == STRSXP && XLENGTH(function_names) == 3;
    for (int i = 0; ok && i < 3; ++i) {
      SEXP name = STRING_ELT(function_names, i);
      ok = name != NA_STRING && CHAR(name)[0] != '\0' &&
           frame_binding(owner, Rf_installChar(name), cache) ==
               VECTOR_ELT(functions, i);
    }
    SEXP base_values = VECTOR_ELT(snapshot, kBaseValues);
    // Each of the 33 base functions must resolve to the same object as at creation, with the
    // owner's frame taking precedence.
    for (int i = 0; ok && i < kBaseFunctionCount; ++i)
      ok = owner_or_base_binding(owner, Rf_install(kBaseFunctions[i]),
                                 cache) == VECTOR_ELT(base_values, i);
  }
  if (ok) {
    SEXP names = Rf_getAttrib(owner_record, R_NamesSymbol);
    for (R_xlen_t i = 0; ok && i < XLENGTH(owner_record); ++i) {
      SEXP name = STRING_ELT(names, i);
      if (name == NA_STRING || CHAR(name)[0] == '\0') {
        ok = false;
        break;
      }
      if (std::strcmp(CHAR(name), ".owner") == 0 ||
          std::strcmp(CHAR(name), ".live") == 0)
        continue;
      SEXP symbol = Rf_installChar(name);
      // No name the owner record pins may have become an active binding in the owner's frame.
      ok = !(TYPEOF(owner) == ENVSXP && R_existsVarInFrame(owner, symbol) &&
             R_BindingIsActive(symbol, owner));
    }
  }
  UNPROTECT(1);
  // Only after every snapshot check passes is the owner record's full identity check rerun.
  return ok && owner_record_holds(owner_record);
}
