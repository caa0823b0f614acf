// Identity checks of owner-linked retained objects: the custom IPW influence
// plan (mode 1), an object linked to the frame and panel owners (mode 4),
// the link views of a frame owner (mode 5) and the plain seal test (mode 8).
// Each answers TRUE or FALSE.
#include <cstring>

#include "verify/verify.h"

namespace {

SEXP logical(bool x) { return Rf_ScalarLogical(x ? TRUE : FALSE); }

bool is_list(SEXP x) { return TYPEOF(x) == VECSXP; }

bool list_of_length(SEXP x, R_xlen_t n) {
  return TYPEOF(x) == VECSXP && XLENGTH(x) == n;
}

// The frame and panel owners of a custom plan and the references every link
// must point at.
struct OwnerRefs {
  SEXP frame_ref;  // the frame owner's `ref`
  SEXP panel_ref;  // the frame owner's `panel_ref`
};

// Both links must match the owners' objects: the holder's `frame_ref` with the frame owner's
// `ref`, and its `panel_ref` with the frame owner's `panel_ref`.
bool refers_to_owners(SEXP x, const OwnerRefs &owners) {
  return same_object(element(x, "frame_ref"), owners.frame_ref) &&
         same_object(element(x, "panel_ref"), owners.panel_ref);
}

// A non-empty, non-NA `link_id` of the point link must be the plan's i-th.
bool link_id_agrees(SEXP W, SEXP link_ids, R_xlen_t i) {
  // A missing or NULL `link_id` passes. A `link_id` that is not one string fails. An NA or empty
  // string passes. Otherwise it must equal `link_ids[i]`; for example "b" at i = 1 of c("a", "b")
  // passes.
  SEXP id = element(W, "link_id");
  if (id == R_UnboundValue || id == R_NilValue) return true;
  if (TYPEOF(id) != STRSXP || XLENGTH(id) != 1) return false;
  SEXP s = STRING_ELT(id, 0);
  if (s == NA_STRING || CHAR(s)[0] == '\0') return true;
  SEXP expected = STRING_ELT(link_ids, i);
  // An NA expected id fails even against a non-empty id.
  return expected != NA_STRING && std::strcmp(CHAR(s), CHAR(expected)) == 0;
}

// The eight lists are read per link at the same index i, and `link_ids` is the plan's string
// vector. `custom_plan_holds` checks that each list has length n before `custom_link_holds`
// indexes them.
struct CustomPlanLists {
  SEXP point_links, link_views, nuisance_views;
  SEXP obs_a_idx_refs, psi_obs_refs, b_rate_refs;
  SEXP frozen, links, link_ids;
};

bool custom_link_holds(const CustomPlanLists &p, const OwnerRefs &owners,
                       R_xlen_t i) {
  SEXP W = VECTOR_ELT(p.point_links, i);
  SEXP X = VECTOR_ELT(p.link_views, i);
  SEXP Y = VECTOR_ELT(p.nuisance_views, i);
  SEXP Fz = VECTOR_ELT(p.frozen, i);
  // The point link must be the very object stored at `norm$links[i]`, compared by pointer rather
  // than through `same_object`.
  if (!is_sealed_as(W, "custom_ipw_link") ||
      !is_sealed_as(Fz, "custom_ipw_if_frozen") ||
      !same_object(element(W, "ref"), element(Fz, "source_ref")) ||
      W != VECTOR_ELT(p.links, i))
    return false;
  if (!is_sealed_as(X, "link_view")) return false;
  SEXP view_ref = element(X, "ref");
  // The point link has two references to the view, and both must match the view's `ref`.
  if (!same_object(element(W, "link_view_ref"), view_ref) ||
      !same_object(element(W, "link_ref"), view_ref))
    return false;
  if (!refers_to_owners(W, owners) || !refers_to_owners(X, owners))
    return false;
  SEXP nuisance_ref = element(X, "nuisance_ref");
  if (!same_object(element(W, "nuisance_view_ref"), nuisance_ref) ||
      !same_object(element(W, "nuisance_ref"), nuisance_ref))
    return false;
  // A NULL nuisance view is accepted only when the link view names no nuisance ref. Otherwise the
  // nuisance view must be sealed, share that ref and point at the same owners.
  if (Y != R_NilValue) {
    if (!is_sealed_as(Y, "nuisance_view") ||
        !same_object(element(Y, "ref"), nuisance_ref) ||
        !refers_to_owners(Y, owners))
      return false;
  } else if (nuisance_ref != R_NilValue) {
    return false;
  }
  // The per-link retained objects must be the plan's entries at i, and the link id is checked
  // last.
  return same_object(element(W, "obs_a_idx"),
                     VECTOR_ELT(p.obs_a_idx_refs, i)) &&
         same_object(element(W, "psi_obs"), VECTOR_ELT(p.psi_obs_refs, i)) &&
         same_object(element(W, "b_rate"), VECTOR_ELT(p.b_rate_refs, i)) &&
         link_id_agrees(W, p.link_ids, i);
}

bool custom_plan_holds(SEXP obj, SEXP value) {
  if (!is_list(obj) ||
      !is_string_scalar(element(obj, "kind"), "vask_custom_ipw_if_plan") ||
      !is_sealed_as(obj, "custom_ipw_if_plan"))
    return false;
  // The plan passes if either of its two control fields matches `value`.
  if (!same_object(element(obj, "control_in"), value) &&
      !same_object(element(obj, "control"), value))
    return false;
  int n = 0, norm_n = 0;
  // A zero, negative or non-scalar `n_links` fails, so the loop below runs at least once.
  if (!as_int_scalar(element(obj, "n_links"), &n) || n <= 0) return false;
  SEXP norm = element(obj, "norm");
  SEXP frame_owner = element(obj, "frame_owner");
  SEXP panel_owner = element(obj, "panel_owner");
  if (!is_list(norm) || !is_list(frame_owner) || !is_list(panel_owner))
    return false;
  if (!as_int_scalar(element(norm, "n_links"), &norm_n) || norm_n != n)
    return false;
  if (!same_object(element(norm, "frame_owner"), frame_owner) ||
      !same_object(element(norm, "panel_owner"), panel_owner))
    return false;
  CustomPlanLists p = {
      element(obj, "point_links"),    element(obj, "link_views"),
      element(obj, "nuisance_views"), element(obj, "obs_a_idx_refs"),
      element(obj, "psi_obs_refs"),   element(obj, "b_rate_refs"),
      element(norm, "frozen"),        element(norm, "links"),
      element(obj, "link_ids")};
  // The plan's `link_ids` must equal the normaliser's and number exactly n.
  if (!same_strings(p.link_ids, element(norm, "link_ids")) ||
      XLENGTH(p.link_ids) != n)
    return false;
  const SEXP per_link[] = {p.point_links,    p.link_views,   p.nuisance_views,
                           p.obs_a_idx_refs, p.psi_obs_refs, p.b_rate_refs,
                           p.frozen,         p.links};
  // Each per-link list needs exactly n elements, so no VECTOR_ELT(..., i) with i < n in
  // `custom_link_holds` can go out of range.
  for (SEXP x : per_link)
    if (!list_of_length(x, n)) return false;
  if (!is_sealed_as(frame_owner, "frame_owner") ||
      !is_sealed_as(panel_owner, "panel_owner"))
    return false;
  const OwnerRefs owners = {element(frame_owner, "ref"),
                            element(frame_owner, "panel_ref")};
  // The frame owner's `panel_ref` must be the panel owner's own `ref`, which ties both owners into
  // one pair.
  if (!same_object(owners.panel_ref, element(panel_owner, "ref"))) return false;
  // Each of the n links must hold, and the first failing link ends the check.
  for (R_xlen_t i = 0; i < n; ++i)
    if (!custom_link_holds(p, owners, i)) return false;
  return true;
}

// The owner binding `name` of a reference environment: present, locked, the
// very owner given, and sealed under its own name.
bool owner_env_holds(SEXP env, const char *name, SEXP owner) {
  return is_locked_root_env(env) && locked_binding_is(env, name, owner) &&
         is_sealed_as(owner, name);
}

// `value` is a list of at least six elements, in this order: `obj` itself, its seal name, a reader
// or NULL, the frame owner, the panel owner, and the expected frame ref.
bool owner_linked_holds(SEXP obj, SEXP value) {
  if (TYPEOF(value) != VECSXP || XLENGTH(value) < 6) return false;
  if (VECTOR_ELT(value, 0) != obj) return false;
  SEXP name = VECTOR_ELT(value, 1);
  if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 ||
      !is_sealed(obj, seal_symbol(name)))
    return false;
  SEXP reader = VECTOR_ELT(value, 2);
  SEXP holder = obj;
  // With a reader, `obj`'s `reader_ref` environment must bind that reader under "cp04_reader". The
  // owner refs are then read from the reader instead of `obj`.
  if (reader != R_NilValue) {
    SEXP reader_ref = element(obj, "reader_ref");
    if (!owner_env_holds(reader_ref, "cp04_reader", reader)) return false;
    holder = reader;
  }
  SEXP frame_owner = VECTOR_ELT(value, 3);
  SEXP panel_owner = VECTOR_ELT(value, 4);
  SEXP frame_ref = element(holder, "frame_ref");
  SEXP panel_ref = element(holder, "panel_ref");
  // The final check ties the frame owner's `panel_ref` to the panel ref held by the reader or by
  // `obj`.
  return same_object(frame_ref, VECTOR_ELT(value, 5)) &&
         owner_env_holds(frame_ref, "frame_owner", frame_owner) &&
         owner_env_holds(panel_ref, "panel_owner", panel_owner) &&
         same_object(element(frame_owner, "panel_ref"), panel_ref);
}

// `value` is the frame owner and `obj` a list of views. An empty list passes because the loop
// never runs.
bool link_views_hold(SEXP obj, SEXP value) {
  if (!is_sealed_as(value, "frame_owner") || TYPEOF(obj) != VECSXP)
    return false;
  SEXP frame_ref = element(value, "ref");
  SEXP panel_ref = element(value, "panel_ref");
  const R_xlen_t n = XLENGTH(obj);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP view = VECTOR_ELT(obj, i);
    // Every view needs the class, the seal and both owner refs, and its `nuisance_ref` must be
    // exactly NULL.
    if (TYPEOF(view) != VECSXP || !has_class(view, "vask_ipw_link_view") ||
        !is_sealed_as(view, "link_view") ||
        !same_object(element(view, "frame_ref"), frame_ref) ||
        !same_object(element(view, "panel_ref"), panel_ref) ||
        element(view, "nuisance_ref") != R_NilValue)
      return false;
  }
  return true;
}

}  // namespace

SEXP verify_custom_ipw_plan(SEXP obj, SEXP value) {
  return logical(custom_plan_holds(obj, value));
}

SEXP verify_owner_linked(SEXP obj, SEXP value) {
  return logical(owner_linked_holds(obj, value));
}

SEXP verify_link_views(SEXP obj, SEXP value) {
  return logical(link_views_hold(obj, value));
}

// The seal name must be a plain character vector without a class attribute before it is turned
// into a symbol.
SEXP verify_sealed(SEXP obj, SEXP value) {
  const bool sealed = TYPEOF(obj) == VECSXP && TYPEOF(value) == STRSXP &&
                      !OBJECT(value) && is_sealed(obj, seal_symbol(value));
  return logical(sealed);
}
