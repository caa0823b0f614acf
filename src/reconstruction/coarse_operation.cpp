// The coarse reconstruction operation: a view, a state and an owner record
// validated and charged once, then pulled back many times. A pullback
// re-establishes mostly by pointer identity that nothing it relies on has
// changed; every refusal answers NULL so the R layer takes its slower path.
#include <climits>
#include <cstring>

#include "reconstruction/reconstruction.h"

namespace {

// The external pointer's protected list.
enum StoredObject {
  // Slots of the list held as the external pointer's protected value. kStoredCount is its length,
  // and a pullback checks that length before reading any slot.
  kStoredView = 0,
  kStoredState,
  kStoredAlternative,
  kStoredOwner,
  kStoredBound,
  kStoredSnapshot,
  kStoredCount
};

// Scalars copied from the state at creation. matches_stored compares an incoming state against B,
// N and intercept. cell_count and group_count bound the requested cells, excluded groups, r, s and
// templates.
struct CoarseOperation {
  int B;
  int cell_count;
  int group_count;
  int widest;  // largest p over the groups
  int intercept;
  int N;
  double summed_p;
  double bound;
};

// The symbol is interned on the first call and cached. A pullback refuses any external pointer
// carrying a different tag.
SEXP coarse_tag() {
  static SEXP tag = nullptr;
  if (tag == nullptr) tag = Rf_install("vask_reconstruction_coarse_operation");
  return tag;
}

// Frees the C record and clears both the address and the protected list, so the stored R objects
// can be collected. It runs from the finalizer and from an all-NULL pullback. A second call finds
// a null address and only clears again.
void release_operation(SEXP pointer) {
  CoarseOperation *op =
      static_cast<CoarseOperation *>(R_ExternalPtrAddr(pointer));
  if (op != nullptr) R_Free(op);
  R_ClearExternalPtr(pointer);
  R_SetExternalPtrProtected(pointer, R_NilValue);
}

void finalize_operation(SEXP pointer) { release_operation(pointer); }

// Accepts a length-one double, or a length-one non-NA integer, that is finite and above zero.
// Example: 0L and a double NA are both refused, and 1e6 is accepted.
bool read_bound(SEXP bound, double *value) {
  if (is_plain_typed(bound, REALSXP) && XLENGTH(bound) == 1) {
    *value = REAL(bound)[0];
  } else if (is_plain_typed(bound, INTSXP) && XLENGTH(bound) == 1 &&
             INTEGER(bound)[0] != NA_INTEGER) {
    *value = INTEGER(bound)[0];
  } else {
    return false;
  }
  return R_FINITE(*value) && *value > 0.0;
}

// The INT_MAX limit is what lets creation later store the cell and group counts in int fields.
bool is_typed_list_of_index_length(SEXP x) {
  return is_plain_typed(x, VECSXP) && XLENGTH(x) <= INT_MAX;
}

// Excluded groups: a typed integer with values in 1..groups.
bool read_excluded(SEXP excluded, int64_t groups) {
  // An empty integer vector passes, meaning no group is excluded.
  if (!is_plain_typed(excluded, INTSXP)) return false;
  const int *v = INTEGER(excluded);
  for (R_xlen_t i = 0; i < XLENGTH(excluded); ++i)
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > groups) return false;
  return true;
}

// A linear scan, run once or twice per group in full_pullback, so the cost grows with groups times
// excluded length. It relies on read_excluded having passed.
bool is_excluded(SEXP excluded, int g) {
  const int *v = INTEGER(excluded);
  for (R_xlen_t i = 0; i < XLENGTH(excluded); ++i)
    if (v[i] == g) return true;
  return false;
}

// Relies on cells_hold having accepted mass as a length-one real or a non-NA integer.
double mass_of(SEXP cell) {
  SEXP mass = record_element(cell, "mass");
  return TYPEOF(mass) == INTSXP ? (double)INTEGER(mass)[0] : REAL(mass)[0];
}

// Requested cells: a typed integer, values in 1..cells, each owning a cache
// slot.
bool read_requested_cells(SEXP cells, SEXP position, int64_t cell_count) {
  // position has been checked by positions_hold at creation, and slot zero means the cell has no
  // cache entry. Any requested cell without a slot, or outside 1..cells, refuses the call.
  if (!is_plain_typed(cells, INTSXP)) return false;
  const int *v = INTEGER(cells);
  const int *slot = INTEGER(position);
  for (R_xlen_t i = 0; i < XLENGTH(cells); ++i)
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > cell_count ||
        slot[v[i] - 1] == 0)
      return false;
  return true;
}

// ---- creation checks (each false answers NULL) ----------------------------

struct GroupTotals {
  // Counts summed over all groups: listed cell ids, the sum of p, and the largest p.
  int64_t cell_ids;
  int64_t summed_p;
  int64_t widest;
};

// Each group must be a named list with a count p of at least zero, integer cell_ids and a
// materialized fit. Every listed cell must name this group as its owner through group_id == j+1.
// The sum of id lengths must then equal the number of cells. Example: three cells with group_ids
// 1,1,2 and groups {1,2},{3} give cell_ids 3, summed_p p1+p2 and widest max(p1,p2).
bool groups_hold(SEXP groups, SEXP cells, GroupTotals *totals) {
  const int64_t cell_count = XLENGTH(cells);
  *totals = {0, 0, 0};
  for (R_xlen_t j = 0; j < XLENGTH(groups); ++j) {
    SEXP group = VECTOR_ELT(groups, j);
    if (!is_named_list(group)) return false;
    int64_t p;
    if (!read_count_scalar(record_element(group, "p"), 0, &p)) return false;
    SEXP ids = record_element(group, "cell_ids");
    if (!is_plain_typed(ids, INTSXP)) return false;
    if (!vask_reconstruction_materialized(record_element(group, "fit")))
      return false;
    const int *v = INTEGER(ids);
    for (R_xlen_t k = 0; k < XLENGTH(ids); ++k) {
      if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > cell_count) return false;
      SEXP cell = VECTOR_ELT(cells, v[k] - 1);
      int64_t owner;
      if (!is_named_list(cell) ||
          !read_count_scalar(record_element(cell, "group_id"), 1, &owner) ||
          owner != j + 1)
        return false;
    }
    totals->cell_ids += XLENGTH(ids);
    totals->summed_p += p;
    if (p > totals->widest) totals->widest = p;
  }
  return totals->cell_ids == cell_count;
}

// The cell's group record and p, for a cell already known to be a named
// list with a valid group_id.
SEXP group_of(SEXP cell, SEXP groups, int64_t *p) {
  // The return values of read_count_scalar are ignored here, so every caller must have validated
  // group_id and the group's p beforehand.
  int64_t g;
  read_count_scalar(record_element(cell, "group_id"), 1, &g);
  SEXP group = VECTOR_ELT(groups, g - 1);
  read_count_scalar(record_element(group, "p"), 0, p);
  return group;
}

bool cells_hold(SEXP cells, SEXP groups) {
  // The group_id range check must come before group_of, which indexes groups by that id without
  // checking it. Each cell's mean_d is checked against its group's kept_columns and p, and its
  // mass must be a numeric scalar.
  for (R_xlen_t c = 0; c < XLENGTH(cells); ++c) {
    SEXP cell = VECTOR_ELT(cells, c);
    int64_t g;
    if (!is_named_list(cell) ||
        !read_count_scalar(record_element(cell, "group_id"), 1, &g) ||
        g > XLENGTH(groups))
      return false;
    int64_t p;
    SEXP group = group_of(cell, groups, &p);
    if (!is_mean_vector(record_element(cell, "mean_d"),
                        record_element(group, "kept_columns"), p))
      return false;
    SEXP mass = record_element(cell, "mass");
    const bool mass_ok =
        (is_plain_typed(mass, REALSXP) && XLENGTH(mass) == 1) ||
        (is_plain_typed(mass, INTSXP) && XLENGTH(mass) == 1 &&
         INTEGER(mass)[0] != NA_INTEGER);
    if (!mass_ok) return false;
  }
  return true;
}

// Every cell that owns a cache slot has a seen, valid entry (or none).
bool cache_holds(SEXP view, SEXP state, SEXP alternative, int64_t B,
                 bool intercept) {
  // Walks the cells listed in cids. Each one's slot e must fall in 1..|cache| and be marked seen.
  // A NULL entry counts as valid. Any other entry must fit B and the group's p. When an
  // alternative list is given and both intercept and p>0 hold, its slot e must be a matrix with as
  // many rows as the entry's rr and p columns.
  SEXP cache = record_element(view, "cache");
  SEXP seen = record_element(view, "seen");
  SEXP position = record_element(view, "position");
  SEXP cids = record_element(state, "cids");
  SEXP cells = record_element(state, "cells");
  SEXP groups = record_element(state, "groups");
  const int *slot = INTEGER(position);
  const int *owners = INTEGER(cids);
  for (R_xlen_t k = 0; k < XLENGTH(cids); ++k) {
    // This indexing through position relies on positions_hold and the cids check having run first
    // at creation.
    const int e = slot[owners[k] - 1];
    if (e < 1 || e > XLENGTH(cache) || LOGICAL(seen)[e - 1] != TRUE)
      return false;
    SEXP entry = VECTOR_ELT(cache, e - 1);
    if (entry == R_NilValue) continue;
    int64_t p;
    group_of(VECTOR_ELT(cells, owners[k] - 1), groups, &p);
    if (!is_cache_entry(entry, B, p)) return false;
    if (alternative != R_NilValue && p > 0 && intercept &&
        !is_plain_matrix(VECTOR_ELT(alternative, e - 1),
                         XLENGTH(record_element(entry, "rr")), p))
      return false;
  }
  return true;
}

// position maps the cells of cids, and only those, onto 1..|cache| in order.
bool positions_hold(SEXP position, SEXP cids, R_xlen_t cache_length) {
  // Example: four cells with cids {2,4} and a cache of length 2 require position {0,1,0,2}.
  // Counting nonzero slots against |cids|, and then checking each cid's slot against its ordinal,
  // forces every cell outside cids to zero.
  if (XLENGTH(cids) != cache_length) return false;
  const int *slot = INTEGER(position);
  R_xlen_t nonzero = 0;
  for (R_xlen_t c = 0; c < XLENGTH(position); ++c) {
    if (slot[c] == NA_INTEGER || slot[c] < 0 || slot[c] > cache_length)
      return false;
    if (slot[c] != 0) ++nonzero;
  }
  if (nonzero != XLENGTH(cids)) return false;
  const int *owners = INTEGER(cids);
  for (R_xlen_t j = 0; j < XLENGTH(cids); ++j)
    if (slot[owners[j] - 1] != j + 1) return false;
  return true;
}

// ---- pullback checks ---------------------------------------------------

// The state and view given to a plain or full pullback are those the
// operation was created with, as far as the pullback reads them.
bool matches_stored(const CoarseOperation *op, SEXP stored, SEXP view,
                    SEXP state) {
  // Scalars are compared by value against op, and cids element by element against the stored
  // state. The cells, groups, cache, position and seen fields must be the very same R objects, so
  // an equal-valued copy fails. The owner record is checked again on every call.
  if (!is_named_list(view) || !is_named_list(state)) return false;
  SEXP stored_view = VECTOR_ELT(stored, kStoredView);
  SEXP stored_state = VECTOR_ELT(stored, kStoredState);
  int64_t B, N;
  if (!read_count_scalar(record_element(state, "B"), 1, &B) || B != op->B)
    return false;
  if (!read_count_scalar(record_element(state, "N"), 1, &N) || N != op->N)
    return false;
  SEXP intercept = record_element(state, "intercept");
  if (!is_plain_typed(intercept, LGLSXP) || XLENGTH(intercept) != 1 ||
      LOGICAL(intercept)[0] != op->intercept)
    return false;
  SEXP cids = record_element(state, "cids");
  SEXP stored_cids = record_element(stored_state, "cids");
  if (!is_plain_typed(cids, INTSXP) ||
      XLENGTH(cids) != XLENGTH(stored_cids))
    return false;
  for (R_xlen_t k = 0; k < XLENGTH(cids); ++k) {
    const int v = INTEGER(cids)[k];
    if (v == NA_INTEGER || v < 1 || v > op->cell_count ||
        v != INTEGER(stored_cids)[k])
      return false;
  }
  if (!owner_record_holds(VECTOR_ELT(stored, kStoredOwner))) return false;
  const char *state_fields[] = {"cells", "groups"};
  for (const char *name : state_fields)
    if (record_element(state, name) != record_element(stored_state, name))
      return false;
  const char *view_fields[] = {"cache", "position", "seen"};
  for (const char *name : view_fields)
    if (record_element(view, name) != record_element(stored_view, name))
      return false;
  // read_count_scalar already matched N by value. This identical() check additionally refuses an N
  // whose type or attributes differ from the stored one.
  return R_compute_identical(record_element(state, "N"),
                             record_element(stored_state, "N"),
                             IDENT_USE_CLOENV);
}

// Full-path arguments: r and s per cell, templates per group, each template
// built from the very group and cell records of the state.
bool full_arguments_hold(const CoarseOperation *op, SEXP state, SEXP r,
                         SEXP s, SEXP templates) {
  // r must be a double of one value per cell. s must be a list holding one mean vector per cell,
  // shaped for the cell's group. templates needs one slot per group, and NULL slots are skipped.
  SEXP cells = record_element(state, "cells");
  SEXP groups = record_element(state, "groups");
  SEXP N = record_element(state, "N");
  if (!is_plain_typed(r, REALSXP) || XLENGTH(r) != op->cell_count)
    return false;
  if (!is_plain_typed(s, VECSXP) || XLENGTH(s) != op->cell_count)
    return false;
  if (!is_plain_typed(templates, VECSXP) ||
      XLENGTH(templates) != op->group_count)
    return false;
  for (int c = 0; c < op->cell_count; ++c) {
    int64_t p;
    SEXP group = group_of(VECTOR_ELT(cells, c), groups, &p);
    if (!is_mean_vector(VECTOR_ELT(s, c),
                        record_element(group, "kept_columns"), p))
      return false;
  }
  for (int k = 0; k < op->group_count; ++k) {
    SEXP saved = VECTOR_ELT(templates, k);
    if (saved == R_NilValue) continue;
    SEXP group = VECTOR_ELT(groups, k);
    SEXP ids = record_element(group, "cell_ids");
    int64_t p;
    read_count_scalar(record_element(group, "p"), 0, &p);
    if (!is_named_list(saved)) return false;
    SEXP lambda = record_element(saved, "lambda");
    SEXP nu = record_element(saved, "nu");
    SEXP saved_cells = record_element(saved, "cells");
    SEXP saved_N = record_element(saved, "N");
    if (!is_plain_typed(lambda, REALSXP) || XLENGTH(lambda) != XLENGTH(ids))
      return false;
    if (!is_plain_typed(nu, REALSXP) || XLENGTH(nu) != p) return false;
    // Template group, cells and N must be the same objects the state holds. Templates written by
    // full_pullback store exactly these, so they pass on a later call with the same state.
    if (record_element(saved, "group") != group) return false;
    if (!is_plain_typed(saved_cells, VECSXP) ||
        XLENGTH(saved_cells) != XLENGTH(ids))
      return false;
    for (R_xlen_t l = 0; l < XLENGTH(ids); ++l)
      if (VECTOR_ELT(saved_cells, l) !=
          VECTOR_ELT(cells, INTEGER(ids)[l] - 1))
        return false;
    if (!((is_plain_typed(saved_N, INTSXP) ||
           is_plain_typed(saved_N, REALSXP)) &&
          XLENGTH(saved_N) == 1) ||
        !R_compute_identical(saved_N, N, IDENT_USE_CLOENV))
      return false;
  }
  return true;
}

// Allocates a list whose elements are NULL and attaches the names. The result is unprotected on
// return, so the caller must protect it before allocating again.
SEXP named_list(int n, const char *const *names) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(2);
  return out;
}

// The full path: the adjoint built group by group, then pulled back.
SEXP full_pullback(const CoarseOperation *op, SEXP stored, SEXP view,
                   SEXP state, SEXP r, SEXP s, SEXP excluded, SEXP cells_req,
                   SEXP templates) {
  SEXP owner = VECTOR_ELT(stored, kStoredOwner);
  SEXP cells = record_element(state, "cells");
  SEXP groups = record_element(state, "groups");
  SEXP N = record_element(state, "N");
  const bool intercept = op->intercept != 0;
  const int groups_n = op->group_count;

  vask_pair_operation_arithmetic();

  SEXP tilde_lambda = PROTECT(Rf_allocVector(REALSXP, op->cell_count));
  double *lambda_out = REAL(tilde_lambda);
  for (int c = 0; c < op->cell_count; ++c) lambda_out[c] = 0.0;
  SEXP tilde_nu = PROTECT(Rf_allocVector(VECSXP, groups_n));
  // A shallow duplicate, so new templates are written into a copy and the caller's list stays as
  // it was.
  SEXP fresh = PROTECT(Rf_shallow_duplicate(templates));
  int solves = 0, reused = 0, zero_hits = 0;

  SEXP group_index = PROTECT(Rf_allocVector(INTSXP, 1));
  SEXP excluded_flag = PROTECT(Rf_allocVector(LGLSXP, 1));
  // Built once and reused. The call's arguments are fresh, group_index, excluded_flag, a slot
  // filled with each group in turn, cells and N. group_index and excluded_flag are rewritten in
  // place on each pass.
  SEXP template_call = PROTECT(Rf_lcons(
      record_element(owner, "reconstruction_zero_template"),
      Rf_list6(fresh, group_index, excluded_flag, R_NilValue, cells, N)));
  SEXP solver = record_element(
      owner, intercept ? "or_pooled_wls_gram_solve" : "or_wls_gram_solve");
  // Evaluates solver(fit, G, normalizer = N). The first two argument slots are filled for each
  // group before evaluation.
  SEXP solve_call =
      PROTECT(Rf_lang4(solver, R_NilValue, R_NilValue, N));
  SET_TAG(CDR(CDR(CDR(solve_call))), Rf_install("normalizer"));
  SEXP convert_call =
      PROTECT(Rf_lang2(record_element(owner, "as.double"), R_NilValue));
  // Counts the PROTECTs above: tilde_lambda, tilde_nu, fresh, group_index, excluded_flag and the
  // three calls.
  const int held = 8;

  int g = 1;
  while (g <= groups_n) {
    // Checked every 256 groups, and R_CheckUserInterrupt can leave the function without returning.
    if (g % 256 == 0) R_CheckUserInterrupt();
    SEXP group = VECTOR_ELT(groups, g - 1);
    SEXP ids = record_element(group, "cell_ids");
    const int *cell_ids = INTEGER(ids);
    const R_xlen_t n = XLENGTH(ids);
    int64_t p;
    read_count_scalar(record_element(group, "p"), 0, &p);
    const bool excluded_g = is_excluded(excluded, g);

    INTEGER(group_index)[0] = g;
    LOGICAL(excluded_flag)[0] = excluded_g ? TRUE : FALSE;
    SETCAR(CDR(CDR(CDR(CDR(template_call)))), group);
    SEXP found = PROTECT(Rf_eval(template_call, R_BaseEnv));
    if (found != R_NilValue) {
      SEXP found_lambda = record_element(found, "lambda");
      // A template lambda that is not double, or is shorter than the group, makes the whole
      // pullback answer NULL. held + 1 also releases found.
      if (TYPEOF(found_lambda) != REALSXP || XLENGTH(found_lambda) < n) {
        UNPROTECT(held + 1);
        return R_NilValue;
      }
      for (R_xlen_t k = 0; k < n; ++k)
        lambda_out[cell_ids[k] - 1] = REAL(found_lambda)[k];
      SEXP found_nu = record_element(found, "nu");
      SET_VECTOR_ELT(tilde_nu, g - 1,
                     found_nu == R_UnboundValue ? R_NilValue : found_nu);
      reused += 1;
      UNPROTECT(1);
      int h = g + 1;
      // A run is tried only when g+1 is below groups_n and g+1 is not excluded. Example: with five
      // groups and a template at g=2, hits at 3 and 4 followed by a miss at 5 leave h=5, and group
      // 5 is handled on the next pass. With a template at g=4 no run is tried.
      if (g + 1 < groups_n && !is_excluded(excluded, g + 1)) {
        int64_t run_cells = 0, run_nu = 0;
        SEXP hit_ids, hit_lambda, hit_nu;
        while (h <= groups_n &&
               vask_reconstruction_zero_hit(fresh, groups, cells, excluded, N,
                                            h, &hit_ids, &hit_lambda,
                                            &hit_nu)) {
          // A run also ends before its cumulative cell count would pass cell_count, or its nu
          // length would pass INT_MAX.
          if (run_cells + XLENGTH(hit_ids) > op->cell_count) break;
          if (run_nu + XLENGTH(hit_nu) > INT_MAX) break;
          run_cells += XLENGTH(hit_ids);
          run_nu += XLENGTH(hit_nu);
          for (R_xlen_t k = 0; k < XLENGTH(hit_ids); ++k)
            lambda_out[INTEGER(hit_ids)[k] - 1] = REAL(hit_lambda)[k];
          SET_VECTOR_ELT(tilde_nu, h - 1, hit_nu);
          zero_hits += 1;
          h += 1;
        }
      }
      // Skips past every group filled by the template or the run.
      g = h;
      continue;
    }
    UNPROTECT(1);

    // No template: the group's right-hand side G, then its solve.
    SEXP G = PROTECT(Rf_allocVector(REALSXP, p));
    double *rhs = REAL(G);
    for (int64_t l = 0; l < p; ++l) rhs[l] = 0.0;
    for (R_xlen_t k = 0; k < n; ++k) {
      const int c = cell_ids[k];
      SEXP cell = VECTOR_ELT(cells, c - 1);
      double rho = 0.0;
      // With an intercept, rho is the cell's r and lambda becomes r over mass. Without one, rho
      // stays 0, lambda stays at its initial 0, and G is simply the sum of the s vectors.
      if (intercept) {
        rho = REAL(r)[c - 1];
        volatile double share = rho / mass_of(cell);
        lambda_out[c - 1] = share;
      }
      SEXP s_c = VECTOR_ELT(s, c - 1);
      SEXP mean_d = record_element(cell, "mean_d");
      const double *sv = REAL(s_c);
      const double *md = REAL(mean_d);
      // G accumulates s_c - mean_d * rho over the group's cells in cell_ids order. Example: one
      // cell with s=(1,2), mean_d=(0.5,1), r=4 and mass 2 gives lambda 2 and G=(1-2, 2-4)=(-1,-2).
      for (int64_t l = 0; l < p; ++l) {
        // Each step rounded on its own, as the R layer's own sum would be.
        volatile double sum = sv[l] + rhs[l];
        volatile double shift = md[l] * rho;
        volatile double next = sum - shift;
        rhs[l] = next;
      }
      // G takes its names from the first cell whose s, or failing that mean_d, carries names. Once
      // set they are not replaced.
      if (p > 0 && Rf_getAttrib(G, R_NamesSymbol) == R_NilValue) {
        SEXP names = Rf_getAttrib(s_c, R_NamesSymbol);
        if (names == R_NilValue) names = Rf_getAttrib(mean_d, R_NamesSymbol);
        if (names != R_NilValue) Rf_setAttrib(G, R_NamesSymbol, names);
      }
    }
    // solved stays protected while as.double runs. The call's argument is reset to NULL afterwards
    // so the reused call does not keep solved alive.
    if (p > 0) {
      SETCADR(solve_call, record_element(group, "fit"));
      SETCADDR(solve_call, G);
      SEXP solved = PROTECT(Rf_eval(solve_call, R_BaseEnv));
      SETCADR(convert_call, solved);
      SEXP converted = Rf_eval(convert_call, R_BaseEnv);
      SETCADR(convert_call, R_NilValue);
      SET_VECTOR_ELT(tilde_nu, g - 1, converted);
      solves += 1;
      UNPROTECT(1);
    } else {
      // A group with p of zero gets an empty double vector and costs no solve.
      SET_VECTOR_ELT(tilde_nu, g - 1, Rf_allocVector(REALSXP, 0));
    }
    UNPROTECT(1);  // G

    // Templates are recorded only for groups that are not excluded. lambda is copied from
    // lambda_out, while nu, the group, its cells and N are stored as the same objects, so that
    // full_arguments_hold later accepts them by identity.
    if (!excluded_g) {
      const char *fields[] = {"lambda", "nu", "group", "cells", "N"};
      SEXP saved = PROTECT(named_list(5, fields));
      SEXP saved_lambda = Rf_allocVector(REALSXP, n);
      SET_VECTOR_ELT(saved, 0, saved_lambda);
      SEXP saved_cells = Rf_allocVector(VECSXP, n);
      SET_VECTOR_ELT(saved, 3, saved_cells);
      for (R_xlen_t k = 0; k < n; ++k) {
        REAL(saved_lambda)[k] = lambda_out[cell_ids[k] - 1];
        SET_VECTOR_ELT(saved_cells, k, VECTOR_ELT(cells, cell_ids[k] - 1));
      }
      SET_VECTOR_ELT(saved, 1, VECTOR_ELT(tilde_nu, g - 1));
      SET_VECTOR_ELT(saved, 2, group);
      SET_VECTOR_ELT(saved, 4, N);
      SET_VECTOR_ELT(fresh, g - 1, saved);
      UNPROTECT(1);
    }
    g += 1;
  }

  const char *adjoint_fields[] = {"tilde_lambda", "tilde_nu"};
  SEXP adjoint = PROTECT(named_list(2, adjoint_fields));
  SET_VECTOR_ELT(adjoint, 0, tilde_lambda);
  SET_VECTOR_ELT(adjoint, 1, tilde_nu);
  SEXP phi = PROTECT(C_gmm_reconstruction_score_pullback(
      view, state, adjoint, cells_req, VECTOR_ELT(stored, kStoredAlternative),
      VECTOR_ELT(stored, kStoredBound)));
  // Every input was admitted before this call, so a NULL here raises an error instead of answering
  // NULL.
  if (phi == R_NilValue)
    vask_pair_operation_error(
        "Coarse pullback's admitted score shape changed during execution.",
        VASK_BOUND_ERROR);
  const char *result_fields[] = {"phi", "templates", "adjoint", "counts"};
  SEXP result = PROTECT(named_list(4, result_fields));
  SET_VECTOR_ELT(result, 0, phi);
  SET_VECTOR_ELT(result, 1, fresh);
  SET_VECTOR_ELT(result, 2, adjoint);
  SEXP counts = Rf_allocVector(INTSXP, 3);
  SET_VECTOR_ELT(result, 3, counts);
  INTEGER(counts)[0] = solves;
  INTEGER(counts)[1] = reused;
  INTEGER(counts)[2] = zero_hits;
  // held plus adjoint, phi and result.
  UNPROTECT(held + 3);
  return result;
}

}  // namespace

// Any failed check answers NULL. The order matters: cids is checked before positions_hold indexes
// position through it. Positions are checked before cache_holds reads slots. groups_hold validates
// every group's p before cells_hold and cache_holds read it through group_of.
extern "C" SEXP C_gmm_reconstruction_coarse_create(SEXP view, SEXP state,
                                                   SEXP alternative,
                                                   SEXP owner, SEXP bound) {
  double limit;
  if (!is_named_list(view) || !is_named_list(state) ||
      !owner_record_holds(owner) || !read_bound(bound, &limit))
    return R_NilValue;
  SEXP cache = record_element(view, "cache");
  SEXP seen = record_element(view, "seen");
  SEXP position = record_element(view, "position");
  SEXP cells = record_element(state, "cells");
  SEXP groups = record_element(state, "groups");
  SEXP cids = record_element(state, "cids");
  SEXP intercept = record_element(state, "intercept");
  if (!is_plain_typed(cache, VECSXP) || !is_plain_typed(seen, LGLSXP) ||
      XLENGTH(seen) != XLENGTH(cache))
    return R_NilValue;
  if (!is_typed_list_of_index_length(cells) ||
      !is_typed_list_of_index_length(groups))
    return R_NilValue;
  int64_t B, N;
  if (!read_count_scalar(record_element(state, "B"), 1, &B))
    return R_NilValue;
  if (!is_plain_typed(position, INTSXP) || XLENGTH(position) != XLENGTH(cells))
    return R_NilValue;
  if (!is_increasing_ids(cids, XLENGTH(cells))) return R_NilValue;
  if (!is_plain_typed(intercept, LGLSXP) || XLENGTH(intercept) != 1 ||
      LOGICAL(intercept)[0] == NA_LOGICAL)
    return R_NilValue;
  if (alternative != R_NilValue && (!is_plain_typed(alternative, VECSXP) ||
                                    XLENGTH(alternative) != XLENGTH(cache)))
    return R_NilValue;
  if (!read_count_scalar(record_element(state, "N"), 1, &N)) return R_NilValue;
  if (!positions_hold(position, cids, XLENGTH(cache))) return R_NilValue;
  GroupTotals totals;
  if (!groups_hold(groups, cells, &totals)) return R_NilValue;
  if (!cells_hold(cells, groups)) return R_NilValue;
  const bool has_intercept = LOGICAL(intercept)[0] != 0;
  if (!cache_holds(view, state, alternative, B, has_intercept))
    return R_NilValue;
  // Everything the operation and its pullbacks hold, charged once.
  const double n = (double)XLENGTH(cells), m = (double)XLENGTH(groups);
  const double S = (double)totals.summed_p, P = (double)totals.widest;
  const double E = 4.0 * n + 4096.0 + 128.0 * m + 4.0 * S + 32.0 * P * P +
                   (4.0 * P + 8.0) * (double)B;
  if (!R_FINITE(E) || E + 2048.0 > limit) return R_NilValue;
  // The product is formed in long double so it cannot overflow, and anything above 2^52 is
  // refused.
  if ((long double)P * (long double)B > 4503599627370496.0L)  // 2^52
    return R_NilValue;

  vask_pair_operation_arithmetic();

  // Every R object a pullback reads is kept in this list. It becomes the pointer's protected
  // value, so these objects live as long as the pointer does.
  SEXP stored = PROTECT(Rf_allocVector(VECSXP, kStoredCount));
  SET_VECTOR_ELT(stored, kStoredView, view);
  SET_VECTOR_ELT(stored, kStoredState, state);
  SET_VECTOR_ELT(stored, kStoredAlternative, alternative);
  SET_VECTOR_ELT(stored, kStoredOwner, owner);
  SET_VECTOR_ELT(stored, kStoredBound, bound);
  SET_VECTOR_ELT(stored, kStoredSnapshot, build_snapshot(view, state, owner));
  // The pointer starts with a null address, so if the finalizer runs before op is attached,
  // release frees nothing.
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, coarse_tag(), stored));
  R_RegisterCFinalizerEx(pointer, finalize_operation, TRUE);
  CoarseOperation *op = R_Calloc(1, CoarseOperation);
  op->B = (int)B;
  // These casts fit because both lists were limited to INT_MAX entries at the start.
  op->cell_count = (int)XLENGTH(cells);
  op->group_count = (int)XLENGTH(groups);
  op->widest = (int)totals.widest;
  op->intercept = has_intercept ? 1 : 0;
  op->N = (int)N;
  op->summed_p = S;
  op->bound = limit;
  R_SetExternalPtrAddr(pointer, op);
  UNPROTECT(2);
  return pointer;
}

extern "C" SEXP C_gmm_reconstruction_coarse_pullback(
    SEXP operation, SEXP view_or_reader, SEXP state, SEXP r, SEXP s,
    SEXP excluded, SEXP cells, SEXP templates) {
  // Dispatch by arguments: all NULL releases the operation; a closure reader with only r and cells
  // takes the snapshot fast path; otherwise the stored view and state must match. With s, excluded
  // and templates all NULL the plain score pullback runs, and anything else takes the full path.
  if (TYPEOF(operation) != EXTPTRSXP ||
      R_ExternalPtrTag(operation) != coarse_tag())
    return R_NilValue;
  if (view_or_reader == R_NilValue && state == R_NilValue &&
      r == R_NilValue && s == R_NilValue && excluded == R_NilValue &&
      cells == R_NilValue && templates == R_NilValue) {
    // After release the address is null, so every later pullback on this pointer answers NULL.
    release_operation(operation);
    return R_NilValue;
  }
  const CoarseOperation *op =
      static_cast<const CoarseOperation *>(R_ExternalPtrAddr(operation));
  SEXP stored = R_ExternalPtrProtected(operation);
  if (op == nullptr || TYPEOF(stored) != VECSXP ||
      XLENGTH(stored) != kStoredCount)
    return R_NilValue;
  SEXP stored_view = VECTOR_ELT(stored, kStoredView);
  SEXP stored_state = VECTOR_ELT(stored, kStoredState);
  SEXP stored_owner = VECTOR_ELT(stored, kStoredOwner);
  SEXP snapshot = VECTOR_ELT(stored, kStoredSnapshot);

  if (TYPEOF(view_or_reader) == CLOSXP && state == R_NilValue &&
      s == R_NilValue && excluded == R_NilValue && templates == R_NilValue) {
    // Fast path: the R layer names the cells, the adjoint is given.
    if (!is_plain_typed(cells, INTSXP) || snapshot == R_NilValue ||
        snapshot_function(snapshot, "reconstruction_sparse_adjoint_ids") ==
            R_UnboundValue ||
        !snapshot_holds(snapshot, view_or_reader, stored_view, stored_state,
                        stored_owner))
      return R_NilValue;
    // snapshot_holds is checked both before and after the R callback runs, so a result is produced
    // only if the snapshot still holds after that R code.
    SEXP call = PROTECT(
        Rf_lang3(snapshot_function(snapshot, "reconstruction_sparse_adjoint_ids"),
                 snapshot_complete_cache(snapshot), cells));
    SEXP ids = PROTECT(Rf_eval(call, R_BaseEnv));
    SEXP result = R_NilValue;
    if (ids != R_NilValue &&
        snapshot_holds(snapshot, view_or_reader, stored_view, stored_state,
                       stored_owner))
      result = C_gmm_reconstruction_score_pullback(
          stored_view, stored_state, r, ids,
          VECTOR_ELT(stored, kStoredAlternative),
          VECTOR_ELT(stored, kStoredBound));
    UNPROTECT(2);
    return result;
  }

  if (!matches_stored(op, stored, view_or_reader, state)) return R_NilValue;
  SEXP position = record_element(stored_view, "position");
  if (!read_requested_cells(cells, position, op->cell_count))
    return R_NilValue;
  // Plain path: the caller's view and state have just been matched to the stored ones, so they are
  // passed straight through.
  if (s == R_NilValue && excluded == R_NilValue && templates == R_NilValue)
    return C_gmm_reconstruction_score_pullback(
        view_or_reader, state, r, cells,
        VECTOR_ELT(stored, kStoredAlternative),
        VECTOR_ELT(stored, kStoredBound));
  if (!read_excluded(excluded, op->group_count) ||
      !full_arguments_hold(op, state, r, s, templates))
    return R_NilValue;
  const char *callbacks[] = {"reconstruction_zero_template", "as.double",
                             op->intercept ? "or_pooled_wls_gram_solve"
                                           : "or_wls_gram_solve"};
  // Every callback full_pullback evaluates must be present in the owner record before any group is
  // visited.
  for (const char *name : callbacks)
    if (record_element(stored_owner, name) == R_UnboundValue)
      return R_NilValue;
  return full_pullback(op, stored, view_or_reader, state, r, s, excluded,
                       cells, templates);
}
