// Identity checks of the retained influence-function stores: the point
// store of the IPW estimators (mode 2, TRUE or FALSE) and the cp04 store
// (mode 3, its identifying values or NULL). A store is an environment; its
// bindings are read without evaluating anything.
#include <cstring>

#include "verify/verify.h"
#include "cp08/cp08.h"

namespace {

SEXP logical(bool x) { return Rf_ScalarLogical(x ? TRUE : FALSE); }

// The character value of a string scalar, or nullptr.
const char *string_scalar(SEXP x) {
  // A classed character vector, one whose length is not 1, or an NA element all give nullptr, and
  // callers treat nullptr as a failed check.
  if (TYPEOF(x) != STRSXP || OBJECT(x) || XLENGTH(x) != 1) return nullptr;
  SEXP s = STRING_ELT(x, 0);
  return s == NA_STRING ? nullptr : CHAR(s);
}

// Only the first `n` entries of `set` are searched. point_store_holds passes 2 to ask for the open
// states alone, which relies on the order of kStates.
bool is_one_of(const char *s, const char *const *set, int n) {
  for (int i = 0; i < n; ++i)
    if (std::strcmp(s, set[i]) == 0) return true;
  return false;
}

// Only a missing binding counts as absent. A binding whose value cannot be read without
// evaluation, such as a promise or an active binding, still exists and so is not absent.
bool absent(SEXP env, const char *name) { return !probe_named(env, name).exists; }

// `name` exists, its binding is not locked, and its value is `*value`.
bool unlocked_binding(SEXP env, const char *name, SEXP *value) {
  // `*value` is written even when the answer is false, so callers may use it only after a true
  // answer. A binding that exists but has no plain value fails.
  const BindingProbe probe = probe_named(env, name);
  *value = probe.value;
  return probe.exists && !probe.locked && probe.value != R_UnboundValue;
}

// An unbound name gives R_UnboundValue, which is neither an integer nor a double, so it fails. An
// integral double such as 5.0 is accepted as 5.
bool bound_int_scalar(SEXP env, const char *name, int *value) {
  return as_int_scalar(bound_value(env, name), value);
}

// `phi` and its raw reference: `phi` unlocked, `raw_ref` unlocked and a
// locked root environment whose own unlocked `phi` is the same matrix.
bool raw_phi_holds(SEXP env, SEXP *phi) {
  // The checks run in order and stop at the first failure, so `raw_ref` is only tested as a locked
  // root environment once both bindings are known to be unlocked and plainly bound.
  SEXP raw_ref = R_NilValue;
  if (!unlocked_binding(env, "phi", phi) ||
      !unlocked_binding(env, "raw_ref", &raw_ref) ||
      !is_locked_root_env(raw_ref))
    return false;
  // The raw reference must hold its own unlocked `phi` that is the very object bound in the store.
  // A copy with equal contents fails.
  const BindingProbe raw_phi = probe_named(raw_ref, "phi");
  return raw_phi.exists && !raw_phi.locked && same_object(raw_phi.value, *phi);
}

bool is_double_matrix(SEXP x, int rows, int cols) {
  int r = 0, c = 0;
  // Both dimensions must match exactly. With rows 3 and cols 2, only a 3 x 2 double matrix passes,
  // and a 2 x 3 one fails.
  return read_double_matrix_dims(x, &r, &c) && r == rows && c == cols;
}

// ---- mode 2 ---------------------------------------------------------------

// Every binding of the seal environment is locked there and in the store,
// to the same object.
bool seal_bindings_hold(SEXP store, SEXP seal) {
  // The listing includes names starting with a dot, so every binding of the seal is compared. It
  // is protected because installing symbols in the loop may allocate. A seal with no bindings
  // passes.
  SEXP names = PROTECT(R_lsInternal3(seal, TRUE, FALSE));
  // A listing that is not a character vector fails, and the loop is skipped.
  bool ok = TYPEOF(names) == STRSXP;
  const R_xlen_t n = ok ? XLENGTH(names) : 0;
  // The loop stops at the first binding that fails, leaving `ok` false.
  for (R_xlen_t i = 0; ok && i < n; ++i) {
    SEXP symbol = Rf_installTrChar(STRING_ELT(names, i));
    const BindingProbe in_seal = probe_binding(seal, symbol, nullptr);
    const BindingProbe in_store = probe_binding(store, symbol, nullptr);
    // The binding must be locked on both sides and hold the same object, so a store binding that
    // was rebound or unlocked after sealing fails.
    ok = in_seal.exists && in_seal.locked && in_store.exists &&
         in_store.locked && same_object(in_seal.value, in_store.value);
  }
  UNPROTECT(1);
  return ok;
}

// The link count a point plan declares, by plan kind.
bool point_plan_links(SEXP store, SEXP plan, int *links) {
  SEXP kind = element(plan, "kind");
  SEXP plan_kind = bound_value(store, "plan_kind");
  // The plan's kind must match the store's `plan_kind` and be a single string. Its value then
  // decides where the link count is read from.
  if (!same_strings(kind, plan_kind) || XLENGTH(kind) != 1) return false;
  SEXP k = STRING_ELT(kind, 0);
  if (k == NA_STRING) return false;
  // In a batch plan the count is `batch$n_links`, and the store's `fitted_ref` must be the very
  // `fitted_view$ref` object.
  if (std::strcmp(CHAR(k), "vask_ipw_point_if_batch_plan") == 0) {
    SEXP batch = element(plan, "batch");
    SEXP fitted_view = element(plan, "fitted_view");
    return TYPEOF(batch) == VECSXP && TYPEOF(fitted_view) == VECSXP &&
           as_int_scalar(element(batch, "n_links"), links) &&
           same_object(bound_value(store, "fitted_ref"),
                       element(fitted_view, "ref"));
  }
  // In a general plan the count is at the top level, and both the fitted and the nuisance
  // reference lists must be the plan's own objects.
  if (std::strcmp(CHAR(k), "vask_ipw_point_if_general_plan") == 0) {
    return as_int_scalar(element(plan, "n_links"), links) &&
           same_object(bound_value(store, "fitted_refs"),
                       element(plan, "fitted_refs")) &&
           same_object(bound_value(store, "nuisance_refs"),
                       element(plan, "nuisance_refs"));
  }
  // A custom plan supplies only its link count; no reference is compared.
  if (std::strcmp(CHAR(k), "vask_custom_ipw_if_plan") == 0)
    return as_int_scalar(element(plan, "n_links"), links);
  // Any other plan kind fails.
  return false;
}

bool point_store_holds(SEXP store, SEXP plan, SEXP q) {
  // The store must be an environment whose parent is the empty environment; any other parent
  // fails.
  if (TYPEOF(store) != ENVSXP || ENCLOS(store) != R_EmptyEnv) return false;
  if (!is_string_scalar(bound_value(store, "kind"), "ipw_point_if_retained"))
    return false;
  // The first two states are the open ones, before `phi` exists; the test of `open` below depends
  // on this order.
  static const char *const kStates[] = {"reserved", "filling", "filled",
                                        "slicing"};
  const BindingProbe state_probe = probe_named(store, "state");
  const char *state = string_scalar(state_probe.value);
  // The state binding must exist, stay unlocked and hold one of the four states.
  if (!state_probe.exists || state_probe.locked || state == nullptr ||
      !is_one_of(state, kStates, 4))
    return false;
  // A non-NULL `q` requires the store to be in exactly that state. For example, `q` "filled" fails
  // against a store in "filling".
  if (q != R_NilValue && !is_string_scalar(q, state)) return false;

  const BindingProbe seal = probe_named(store, "seal");
  // The seal must be bound and locked in the store, be a locked root environment, and mirror each
  // of its bindings into the store.
  if (!seal.exists || !seal.locked || !is_locked_root_env(seal.value) ||
      !seal_bindings_hold(store, seal.value))
    return false;

  const bool open = is_one_of(state, kStates, 2);  // reserved or filling
  int passes = -1;
  // An open store must have no `phi` or `raw_ref` binding at all, and its `producer_passes` must
  // be exactly 0.
  if (open && (!absent(store, "phi") || !absent(store, "raw_ref") ||
               !bound_int_scalar(store, "producer_passes", &passes) ||
               passes != 0))
    return false;

  SEXP snapshot = R_NilValue, verifications = R_NilValue;
  // The store's unlocked `plan_snapshot` must be the plan passed in, as the same pointer.
  // `verifications` must be an integer vector of length 1; its value is not read.
  if (TYPEOF(plan) != VECSXP ||
      !unlocked_binding(store, "plan_snapshot", &snapshot) ||
      snapshot != plan ||
      !unlocked_binding(store, "verifications", &verifications) ||
      TYPEOF(verifications) != INTSXP || XLENGTH(verifications) != 1)
    return false;

  int links = 0;
  if (!point_plan_links(store, plan, &links)) return false;

  SEXP frame_owner = element(plan, "frame_owner");
  // The plan's reference and its frame owner's frame and panel references must be the very objects
  // the store binds.
  if (TYPEOF(frame_owner) != VECSXP ||
      !same_object(element(plan, "ref"), bound_value(store, "plan_ref")) ||
      !same_object(element(frame_owner, "ref"), bound_value(store, "frame_ref")) ||
      !same_object(element(frame_owner, "panel_ref"),
                   bound_value(store, "panel_ref")))
    return false;
  int N = 0, L = 0, B = 0, n_a_units = 0, step = 0;
  // The dimensions tie together: N equals the plan's `n_a_units`, L equals the link count, and
  // `step` equals B. For example, B = 50 requires step = 50.
  if (!bound_int_scalar(store, "N", &N) || !bound_int_scalar(store, "L", &L) ||
      !bound_int_scalar(store, "B", &B) ||
      !as_int_scalar(element(plan, "n_a_units"), &n_a_units) ||
      !bound_int_scalar(store, "step", &step) || N != n_a_units ||
      L != links || step != B)
    return false;
  SEXP link_ids = bound_value(store, "link_ids");
  if (!same_object(element(plan, "link_ids"), link_ids)) return false;
  // An open store stops here, since its influence matrix does not exist yet.
  if (open) return true;

  SEXP phi = R_NilValue;
  // A filled or slicing store must hold an N x L double `phi` that is shared with its raw
  // reference.
  if (!raw_phi_holds(store, &phi) || !is_double_matrix(phi, N, L)) return false;
  SEXP dimnames = Rf_getAttrib(phi, R_DimNamesSymbol);
  // The column names must hold the same strings as `link_ids`. Equal strings are enough here, not
  // the same object.
  return TYPEOF(dimnames) == VECSXP && XLENGTH(dimnames) == 2 &&
         same_strings(VECTOR_ELT(dimnames, 1), link_ids);
}

// ---- mode 3 ---------------------------------------------------------------

struct BackendKind {
  // The class that marks the backend; only the first match in kBackendKinds is used.
  const char *klass;
  // The name under which the backend itself must be sealed.
  const char *seal_name;
  // When true, frame and panel are reached through a sealed cp04 reader; when false, through the
  // backend's own owner snapshot.
  bool reader_chain;
};

// The table is searched in order, so a backend carrying several of these classes is checked as the
// earliest one.
const BackendKind kBackendKinds[] = {
    {"vask_ipw_raw_backend", "ipw_raw_backend", false},
    {"vask_dr_baseline", "dr_baseline_backend", true},
    {"vask_or_baseline", "or_baseline_backend", true},
    {"vask_cp04_corollary1", "cp04_backend", true},
    {"vask_or_corollary1", "or_corollary1_backend", true},
    {"vask_dr_corollary1", "dr_corollary1_backend", true},
    {"vask_imputation_backend", "imputation_backend", true},
    {"vask_augmented_backend", "augmented_backend", true},
    {"vask_cp04_custom_backend", "cp04_custom_backend", true},
    {"vask_reference_ipw_backend", "reference_ipw_backend", true},
};

const BackendKind *backend_kind(SEXP backend) {
  for (const BackendKind &kind : kBackendKinds)
    if (has_class(backend, kind.klass)) return &kind;
  return nullptr;
}

// The store's value bound to `name`; false when it has none.
bool bound(SEXP store, const char *name, SEXP *value) {
  *value = bound_value(store, name);
  // A binding to NULL counts as bound; only an unbound name gives false.
  return *value != R_UnboundValue;
}

// An optional reference of the backend: the backend's `element` is the
// store's `ref_name`; when not NULL, its `owner` binding is locked, the
// store's `snapshot_name` and sealed as `owner`.
bool optional_owner_holds(SEXP store, SEXP backend, const char *element_name,
                          const char *ref_name, const char *owner,
                          const char *snapshot_name) {
  SEXP ref = element_or_null(backend, element_name);
  // An absent backend element reads as NULL, so the store must then bind NULL under `ref_name`. An
  // unbound store name fails.
  if (!same_object(bound_value(store, ref_name), ref)) return false;
  // With no reference present, there is no owner to check.
  if (ref == R_NilValue) return true;
  SEXP snapshot = bound_value(store, snapshot_name);
  return locked_binding_is(ref, owner, snapshot) && is_sealed_as(snapshot, owner);
}

bool selection_holds(SEXP store, SEXP backend) {
  SEXP selection = element_or_null(backend, "selection_backend");
  // Without a selection backend, the store must bind `selection_ref` to NULL; an unbound name
  // fails, since R_UnboundValue is not R_NilValue.
  if (selection == R_NilValue)
    return bound_value(store, "selection_ref") == R_NilValue;
  if (!same_object(bound_value(store, "selection_snapshot"), selection) ||
      !same_object(element(selection, "ref"), bound_value(store, "selection_ref")) ||
      !is_sealed_as(selection, "selection_models"))
    return false;
  // The selection's reader must be a locked binding holding the store's selection reader snapshot.
  const BindingProbe reader =
      probe_named(element(selection, "reader_ref"), "cp04_reader");
  return reader.exists && reader.locked &&
         same_object(reader.value, bound_value(store, "selection_reader_snapshot"));
}

bool layout_holds(SEXP store, SEXP backend) {
  SEXP layout = element_or_null(backend, "layout");
  SEXP snapshot = bound_value(store, "layout_snapshot");
  // An absent layout requires a NULL snapshot. Otherwise both the layout and its `state` element
  // must be the very objects the store holds.
  if (layout == R_NilValue) return snapshot == R_NilValue;
  return same_object(snapshot, layout) &&
         same_object(element(layout, "state"),
                     bound_value(store, "layout_state_snapshot"));
}

// The link vector given by the caller holds exactly the store's links.
bool links_agree(SEXP links, SEXP q) {
  // `q` may be a non-object integer or double vector, while the store's links must be integers.
  if (TYPEOF(links) != INTSXP || OBJECT(q) ||
      (TYPEOF(q) != INTSXP && TYPEOF(q) != REALSXP))
    return false;
  const R_xlen_t n = XLENGTH(links);
  if (XLENGTH(q) != n) return false;
  const int *have = ints_or_null(links);
  // A null data pointer is allowed only when both vectors are empty, in which case the check
  // passes.
  if (have == nullptr && n > 0) return false;
  if (TYPEOF(q) == INTSXP) {
    const int *given = ints_or_null(q);
    if (given == nullptr && n > 0) return false;
    // Integers are compared directly, so an NA link matches an NA in `q`.
    for (R_xlen_t i = 0; i < n; ++i)
      if (have[i] != given[i]) return false;
    return true;
  }
  if (TYPEOF(q) != REALSXP) return false;
  const double *given = doubles_or_null(q);
  if (given == nullptr && n > 0) return false;
  // Each double must be finite and equal the integer link, and an NA link fails. For example, c(1,
  // 2) matches 1L, 2L, while c(1, 2.5) fails.
  for (R_xlen_t i = 0; i < n; ++i)
    if (have[i] == NA_INTEGER || !R_FINITE(given[i]) ||
        given[i] != static_cast<double>(have[i]))
      return false;
  return true;
}

bool cp04_store_holds(SEXP store, SEXP backend, SEXP q, SEXP r) {
  // `r` carries the caller's expected B, scale and flag in its first three elements.
  if (TYPEOF(store) != ENVSXP || TYPEOF(backend) != VECSXP ||
      TYPEOF(r) != VECSXP || XLENGTH(r) < 3)
    return false;
  if (!is_string_scalar(bound_value(store, "kind"), "cp04_retained_if"))
    return false;
  const char *state = string_scalar(bound_value(store, "state"));
  // Any non-NA state other than "released" passes. Unlike mode 2, there is no fixed set and no
  // lock check.
  if (state == nullptr || std::strcmp(state, "released") == 0) return false;
  if (!same_object(bound_value(store, "backend_snapshot"), backend) ||
      !same_object(bound_value(store, "backend_ref"), element(backend, "ref")))
    return false;

  const BackendKind *kind = backend_kind(backend);
  // The backend's class chooses the seal name it must carry.
  if (kind == nullptr || !is_sealed_as(backend, kind->seal_name)) return false;

  SEXP frame_snapshot, panel_snapshot, frame_ref, panel_ref, reader_snapshot,
      state_snapshot, reader_ref;
  // All seven bindings must exist, though some may be NULL, which the branches below require.
  if (!bound(store, "frame_snapshot", &frame_snapshot) ||
      !bound(store, "panel_snapshot", &panel_snapshot) ||
      !bound(store, "frame_ref", &frame_ref) ||
      !bound(store, "panel_ref", &panel_ref) ||
      !bound(store, "reader_snapshot", &reader_snapshot) ||
      !bound(store, "state_snapshot", &state_snapshot) ||
      !bound(store, "reader_ref", &reader_ref))
    return false;
  // Frame and panel must each be owned through a locked root reference whose sealed owner record
  // is the store's snapshot. The frame owner's `panel_ref` ties the two together.
  if (!is_locked_root_env(frame_ref) || !is_locked_root_env(panel_ref) ||
      !locked_binding_is(frame_ref, "frame_owner", frame_snapshot) ||
      !locked_binding_is(panel_ref, "panel_owner", panel_snapshot) ||
      !is_sealed_as(frame_snapshot, "frame_owner") ||
      !is_sealed_as(panel_snapshot, "panel_owner") ||
      !same_object(element(frame_snapshot, "panel_ref"), panel_ref))
    return false;

  if (!kind->reader_chain) {
    SEXP owners = element(backend, "owner_snapshot");
    // A backend without a reader chain must have all three reader bindings NULL. Its own frame and
    // panel references and its owner snapshot must match the store's.
    if (reader_snapshot != R_NilValue || state_snapshot != R_NilValue ||
        reader_ref != R_NilValue ||
        !same_object(element(backend, "frame_ref"), frame_ref) ||
        !same_object(element(backend, "panel_ref"), panel_ref) ||
        TYPEOF(owners) != VECSXP ||
        !same_object(element(owners, "frame"), frame_snapshot) ||
        !same_object(element(owners, "panel"), panel_snapshot))
      return false;
  } else {
    // Here the chain runs backend to reader reference to sealed reader snapshot, whose state,
    // frame and panel must match the store. A `complete_support` element fails.
    if (!same_object(element(backend, "reader_ref"), reader_ref) ||
        !is_locked_root_env(reader_ref) ||
        !locked_binding_is(reader_ref, "cp04_reader", reader_snapshot) ||
        !is_sealed_as(reader_snapshot, "cp04_reader") ||
        !same_object(element(reader_snapshot, "state"), state_snapshot) ||
        !same_object(element(reader_snapshot, "frame_ref"), frame_ref) ||
        !same_object(element(reader_snapshot, "panel_ref"), panel_ref) ||
        element_or_null(backend, "complete_support") != R_NilValue)
      return false;
  }

  // The optional parts must be identical on both sides, or absent from the backend and NULL in the
  // store.
  if (!optional_owner_holds(store, backend, "reference_ref", "reference_ref",
                            "reference_reader", "reference_snapshot") ||
      !selection_holds(store, backend) ||
      !optional_owner_holds(store, backend, "design_ref", "design_ref",
                            "imputation_design_owner", "design_snapshot") ||
      !layout_holds(store, backend) ||
      !same_object(bound_value(store, "X_F_snapshot"),
                   element_or_null(backend, "X_F")) ||
      !same_object(bound_value(store, "pair_outcomes_snapshot"),
                   element_or_null(backend, "pair_outcomes")))
    return false;

  int B = 0, B0 = 0, flag = 0;
  if (!bound_int_scalar(store, "B", &B) || !as_int_scalar(VECTOR_ELT(r, 0), &B0))
    return false;
  // A B different from the caller's passes only for a filled store whose GMM transfer has that
  // many chunk rows. For example, B = 200 with B0 = 50 needs `chunk_rows` = 50.
  if (B != B0) {
    SEXP transfer = bound_value(store, "gmm_transfer");
    int chunk_rows = 0;
    if (std::strcmp(state, "filled") != 0 || TYPEOF(transfer) != VECSXP ||
        !as_int_scalar(element(transfer, "chunk_rows"), &chunk_rows) ||
        chunk_rows != B0)
      return false;
  }
  // The flag must be a non-NA, nonzero integer count, such as 1.
  if (!same_strings(bound_value(store, "scale"), VECTOR_ELT(r, 1)) ||
      !links_agree(bound_value(store, "links"), q) ||
      !as_int_scalar(VECTOR_ELT(r, 2), &flag) || flag == 0)
    return false;

  // Only a filled store must already hold its N x L influence matrix.
  if (std::strcmp(state, "filled") == 0) {
    SEXP phi = R_NilValue;
    int N = 0, L = 0;
    if (!raw_phi_holds(store, &phi) || !bound_int_scalar(store, "N", &N) ||
        !bound_int_scalar(store, "L", &L) || !is_double_matrix(phi, N, L))
      return false;
  }
  return true;
}

}  // namespace

SEXP verify_point_store(SEXP obj, SEXP value, SEXP q) {
  // Mode 2 always answers TRUE or FALSE and never NULL.
  return logical(point_store_holds(obj, value, q));
}

SEXP verify_cp04_store(SEXP obj, SEXP value, SEXP q, SEXP r) {
  // Mode 3 answers NULL when the check fails or any identifying value is unbound. The values are
  // returned as bound, without further checks.
  if (!cp04_store_holds(obj, value, q, r)) return R_NilValue;
  static const char *const names[] = {"id", "N", "n_A", "lambda"};
  SEXP values[4];
  for (int i = 0; i < 4; ++i) {
    values[i] = bound_value(obj, names[i]);
    if (values[i] == R_UnboundValue) return R_NilValue;
  }
  // `held` counts the protections build_named_list leaves in place, and they are released before
  // returning.
  int held = 0;
  SEXP out = build_named_list(&held, 4, names, values);
  UNPROTECT(held);
  return out;
}
