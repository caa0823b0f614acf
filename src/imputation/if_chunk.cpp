// Influence of the imputation estimator's links for one chunk of units:
// cohort rates, cell intercepts and group slopes of the imputation fits, the
// shared outcome-regression blocks and the treatment models, combined by the
// estimation method.
//
// Terms weighted by a unit's own cohort membership (the target and control
// sampling terms and the rate terms) vanish outside the link's cohorts; the
// influence of a fitted parameter (cell, group, OR block, treatment model)
// enters for every unit whose estimating equations it has support on, so a
// treated unit carries the treatment model's influence and a control unit
// the influence of the target cell's group slopes.
//
// The augmented estimator's chunk (aug_if_chunk.cpp) runs the same
// assembly with its prepared terms: the augmented change in the direct
// terms, its own fit loadings, the selection terms of the target and control
// means, the OR block's selection forcing and the reconstruction adjoint.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imputation/imputation.h"
#include "propensity/propensity.h"

namespace {

// Caps the coefficient count of each group, pooled OR fit, separate OR block and treatment model,
// and also sizes the fixed trt_cols buffer, so p_t can never overrun it.
constexpr int kMaxIfCoefficients = 256;

// Requests one extra slot so that n = 0 still asks for a buffer. A non-null result is what callers
// use to mark a term as computed.
double *zeros(size_t n) {
  double *v = sel_doubles(n + 1);
  if (v != nullptr) std::memset(v, 0, sizeof(double) * (n + 1));
  return v;
}

// A double vector element of exactly n entries (n = 0 accepts NULL).
const double *doubles_of(SEXP list, const char *name, R_xlen_t n) {
  SEXP x = list_element(list, name);
  // With n = 0 a missing element is accepted as nullptr, and read_doubles then reports success
  // without a pointer.
  if (n == 0 && x == R_NilValue) return nullptr;
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) return nullptr;
  // An empty double vector returns its REAL pointer directly, bypassing doubles_or_null.
  return n == 0 ? REAL(x) : doubles_or_null(x);
}
// Does the same as doubles_of and additionally refuses NaN or infinite entries. With n = 0 it
// succeeds even when *out is null, so callers pair the pointer with a zero count and never
// dereference it.
bool read_doubles(SEXP list, const char *name, R_xlen_t n, const double **out) {
  *out = doubles_of(list, name, n);
  if (n == 0) return true;
  if (*out == nullptr) return false;
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite((*out)[i])) return false;
  return true;
}

// The factor of a slope fit: the fit itself or its `slope_fit` list.
bool slope_fit_factor(SEXP fit, int p, const double **R, const int **pivot) {
  // A nested slope_fit list, when present, replaces the record as the source of R and pivot.
  if (TYPEOF(fit) != VECSXP) return false;
  SEXP inner = list_element(fit, "slope_fit");
  if (TYPEOF(inner) == VECSXP) fit = inner;
  SEXP Rm = list_element(fit, "R"), pv = list_element(fit, "pivot");
  // R must hold exactly p x p values. The pivot may be longer than p, and only its first p entries
  // are checked below.
  if (TYPEOF(Rm) != REALSXP || XLENGTH(Rm) != (R_xlen_t)p * p ||
      TYPEOF(pv) != INTSXP || XLENGTH(pv) < p)
    return false;
  *R = doubles_or_null(Rm);
  *pivot = ints_or_null(pv);
  if (*R == nullptr || *pivot == nullptr) return false;
  // A zero or non-finite diagonal entry would break the triangular solves in
  // scaled_information_solve, so such factors are refused. Each pivot entry must be a 1-based
  // position within 1..p.
  for (int k = 0; k < p; ++k) {
    const double d = (*R)[(size_t)k * p + k];
    if (!std::isfinite(d) || d == 0.0) return false;
    if ((*pivot)[k] == NA_INTEGER || (*pivot)[k] < 1 || (*pivot)[k] > p) return false;
  }
  return true;
}

// The per-unit arrays of the chunk's B rows, all indexed by chunk position i. They are filled once
// from the core fit and read by every later pass.
struct ChunkUnits {
  int B;
  int *unit;  // 0-based rows of F
  int *cohort;      // 1-based
  double *w;
  int *A;
  // The value is (seen - a[cohort]) * w / mass_F[cohort], and it stays zero when the cohort's mass
  // is not positive.
  double *rate;  // rate IF of the unit's own cohort
};

// rate[u, K]: nonzero only for units of cohort K.
inline double rate_of(const ChunkUnits &cu, int i, int K) {
  // For example, a unit of cohort 2 with rate 0.3 gives 0.3 for K = 2 and 0 for any other K, which
  // is how rate terms vanish outside a link's cohorts.
  return cu.cohort[i] == K ? cu.rate[i] : 0.0;
}

// Holds one group's slope fit, parsed on first use. score gathers the per-unit slope scores that
// cell_terms adds, and the group IF pass then solves them into IF.
struct Group {
  bool read;
  ImpLinear lin;
  double *score, *IF;  // B x p when computed
};

// Holds one imputation cell, parsed on first use. Its IF is null until cell_terms runs, and that
// null is how later passes tell computed cells from the rest.
struct Cell {
  bool read;
  int group, cohort;
  double L, alpha, mass;
  const double *mean_d;
  double *IF;  // B when computed
};

// Holds the state shared by the cell, group, block and link passes. The cell and group arrays are
// indexed by 1-based id minus one and are zeroed before use.
struct Context {
  const ImpCore *core;
  const ImpData *data;
  const double *F;
  int f_rows, f_cols;
  bool intercept;
  SEXP cells, groups;
  Cell *cell;
  Group *group;
  int n_cells, n_groups;
  ChunkUnits cu;
};

// Caches each group: the first successful call parses the record and later calls return true at
// once. Ids outside 1..n_groups, NA included, fail.
bool read_group(Context &cx, int id) {
  if (id == NA_INTEGER || id < 1 || id > cx.n_groups) return false;
  Group &g = cx.group[id - 1];
  if (g.read) return true;
  SEXP rec = VECTOR_ELT(cx.groups, id - 1);
  int p = 0;
  // The declared p must equal the number of kept columns that read_imp_linear found, and both are
  // bounded by kMaxIfCoefficients.
  if (TYPEOF(rec) != VECSXP || !index_element(rec, "p", false, 0, &p) || p < 0 ||
      p > kMaxIfCoefficients ||
      !read_imp_linear(rec, "kept_cols_F", "beta", nullptr, cx.f_cols,
                       kMaxIfCoefficients, &g.lin) ||
      g.lin.n != p)
    return false;
  g.read = true;
  return true;
}

// A successful read also reads the cell's group, so after it cx.group[c.group - 1] is valid and
// parsed. The cohort must lie in 1..h.
bool read_cell(Context &cx, int id) {
  if (id == NA_INTEGER || id < 1 || id > cx.n_cells) return false;
  Cell &c = cx.cell[id - 1];
  if (c.read) return true;
  SEXP rec = VECTOR_ELT(cx.cells, id - 1);
  if (TYPEOF(rec) != VECSXP || !index_element(rec, "group_id", false, 0, &c.group) ||
      !index_element(rec, "cohort_index", false, 0, &c.cohort) || c.cohort < 1 ||
      c.cohort > cx.core->h || !real_element(rec, "L", &c.L) ||
      !read_group(cx, c.group))
    return false;
  c.alpha = 0.0;
  c.mass = 0.0;
  c.mean_d = nullptr;
  // Only an intercept model needs alpha, mean_d (one entry per group slope) and mass. Without an
  // intercept these stay zero or null.
  if (cx.intercept) {
    const int p = cx.group[c.group - 1].lin.n;
    if (!real_element(rec, "alpha", &c.alpha) ||
        !read_doubles(rec, "mean_d", p, &c.mean_d))
      return false;
    SEXP mass = list_element(rec, "mass");
    // A missing mass leaves 0. cell_terms refuses that mass under an intercept, but only once the
    // pair has postings at both dates.
    if (mass != R_NilValue && !real_element(rec, "mass", &c.mass)) return false;
  }
  c.read = true;
  return true;
}

// Cell prediction at unit row u with slope multiplier L.
inline double cell_predict(const Context &cx, const Cell &c, int u, double L) {
  // Copies the group's predictor and substitutes the cell's own intercept, so the cells of one
  // group share slopes but not alphas.
  ImpLinear lin = cx.group[c.group - 1].lin;
  lin.alpha = cx.intercept ? c.alpha : 0.0;
  return imp_predict(lin, cx.F, cx.f_rows, u, L);
}

// Step 4: the residual terms of one cell over the chunk.
bool cell_terms(Context &cx, int id, SEXP pair) {
  Cell &c = cx.cell[id - 1];
  Group &g = cx.group[c.group - 1];
  const int p = g.lin.n;
  c.IF = zeros((size_t)cx.cu.B);
  if (c.IF == nullptr) return false;
  int s = 0, t = 0;
  if (!resolve_pair_dates(pair, *cx.data, &s, &t)) return false;
  const SelPanel &post = cx.data->postings;
  bool both = false;
  if (!pair_posting_ranges(post, s, t, &both)) return false;
  // c.IF is already allocated, so the cell counts as computed even though all its entries stay
  // zero.
  if (!both) return true;  // the cell's influence column stays zero
  // The mass becomes the divisor of the intercept influence, so it must be finite and nonzero.
  if (cx.intercept && !(c.mass != 0.0 && std::isfinite(c.mass))) return false;
  // hs and ht pass through every pair_change call of the loop, so whatever pair_change leaves in
  // them carries from one unit to the next.
  R_xlen_t hs = -1, ht = -1;
  for (int i = 0; i < cx.cu.B; ++i) {
    if (cx.cu.cohort[i] != c.cohort) continue;
    double dy = 0.0;
    const int found = pair_change(post, s, t, cx.cu.A[i], &hs, &ht, &dy);
    // A negative result from pair_change is an error and aborts the whole chunk; zero means this
    // unit has no change for the pair.
    if (found < 0) return false;
    if (found == 0) continue;
    const int u = cx.cu.unit[i];
    // The weighted residual of the unit's observed change against the cell's prediction at
    // multiplier L.
    const double v = (dy - cell_predict(cx, c, u, c.L)) * cx.cu.w[i];
    if (!std::isfinite(v)) return false;
    // For example, v = 0.6 with mass = 3 gives an intercept influence of 0.2 for this unit.
    if (cx.intercept) c.IF[i] = v / c.mass;
    if (g.score != nullptr) {
      for (int k = 0; k < p; ++k) {
        // Each slope column is scaled by L and, under an intercept, centered by the cell's mean_d.
        // Scores accumulate with += because several cells of one group write into the same B x p
        // matrix.
        double x = cx.F[(size_t)g.lin.cols[k] * cx.f_rows + u] * c.L;
        if (cx.intercept) x -= c.mean_d[k];
        g.score[(size_t)k * cx.cu.B + i] += x * v;
      }
    }
  }
  return true;
}

// Sum_k G[i, k] * coef[k] over a B x p matrix.
inline double row_dot(const double *G, int B, int i, const double *coef, int p) {
  // The matrix is column-major B x p, so entry (i, k) lies at k * B + i.
  double s = 0.0;
  for (int k = 0; k < p; ++k) s += G[(size_t)k * B + i] * coef[k];
  return s;
}

// OR block influence: three alpha vectors and three slope IF matrices.
struct Block {
  // A block is active when a requested id or link needs it, and computed only when named in bids,
  // which means its terms are accumulated. has_if marks that its buffers exist.
  bool active, computed, has_if;
  int p;
  ImpLinear lin;   // block columns, beta, alpha (under an intercept)
  double L, mass;
  const double *mu;
  double *aD, *aR, *aC;
  double *SD, *SR, *SC;  // scores, then IFs (B x p)
  const double *R;
  const int *pivot;
};

// Holds each treatment model: per-unit odds, the score-path influence GS and the rate-forcing
// influence GF, each B x p once solved.
struct Treatment {
  bool computed;
  int p;
  double *odds, *GS, *GF;
};

// The change a direct term averages: the imputed change m itself, or, for
// the augmented estimator, the augmented change of cell `cell` at chunk
// position i (false when the cell's changes were not evaluated).
bool direct_change(const AugChunkTerms *aug, int cell, int i, double *m) {
  // Without augmented terms the imputed change m passes through unchanged.
  if (aug == nullptr) return true;
  // Fails when the cell id is out of range or its augmented changes were not evaluated.
  if (cell < 1 || cell > aug->n_cells || aug->change[cell - 1] == nullptr) return false;
  *m = aug_change(aug->change[cell - 1][i], *m);
  return true;
}

// Columns of one augmented link over the chunk: the selection terms of its
// target and control means, the selection forcing of its OR block through
// d_bar_plus_or (PQ) and d_bar_minus_or (QQ), and its reconstruction
// adjoint.
struct AugLinkTerms {
  bool adjoint_T, adjoint_C;
  double *selT, *selC, *PQ, *QQ, *adj;
};

// Column of the upstream influence holding coordinate `id`: a coordinate
// requested twice fills only its later column.
int upstream_column(const AugChunkTerms &aug, int id) {
  // Searching from the last entry backwards returns the later column of a duplicated id.
  for (int k = aug.n_up - 1; k >= 0; --k)
    if (aug.up_ids[k] == id) return k;
  return -1;
}

// The upstream columns named by the link's `ids_name`, each with its row of
// the `rows` x n matrix `values_name`: *cols (n of them) and *coef.
bool upstream_loadings(const AugChunkTerms &aug, SEXP link, const char *ids_name,
                       const char *values_name, int rows, int *n, int **cols,
                       const double **coef) {
  // Overwrites the ids in place with their upstream column numbers. coef is rows x n column-major,
  // so coefficient (k, j) sits at k + rows * j.
  int *ids = read_id_values(list_element(link, ids_name), n);
  if (ids == nullptr || !read_doubles(link, values_name, (R_xlen_t)rows * *n, coef))
    return false;
  // Any id missing from the upstream columns fails the link.
  for (int j = 0; j < *n; ++j)
    if ((ids[j] = upstream_column(aug, ids[j])) < 0) return false;
  *cols = ids;
  return true;
}

// out[, k] = sum_j coef[k + rows j] Up[, cols[j]] (B x rows, zeroed first).
void combine_upstream(const AugChunkTerms &aug, int B, int rows, int n, const int *cols,
                      const double *coef, double *out) {
  // The output is cleared first, so a call replaces earlier contents instead of adding to them.
  for (size_t e = 0; e < (size_t)B * rows; ++e) out[e] = 0.0;
  for (int j = 0; j < n; ++j) {
    const double *up = aug.Up + (size_t)cols[j] * B;
    for (int k = 0; k < rows; ++k) {
      const double c = coef[k + (size_t)rows * j];
      if (c == 0.0) continue;
      for (int i = 0; i < B; ++i) out[(size_t)k * B + i] += c * up[i];
    }
  }
}

// Builds the five per-unit columns of one augmented link. A column stays zero when its source does
// not apply, for example PQ and QQ when the link has no OR block.
bool augmented_link_terms(const Context &cx, const AugChunkTerms &aug, SEXP link,
                          const Block *lb, const double *fR, const int *fpivot,
                          const double *dbpo, const double *dbmo, AugLinkTerms *at) {
  const int B = cx.cu.B;
  at->selT = zeros((size_t)B);
  at->selC = zeros((size_t)B);
  at->PQ = zeros((size_t)B);
  at->QQ = zeros((size_t)B);
  at->adj = zeros((size_t)B);
  if (at->selT == nullptr || at->selC == nullptr || at->PQ == nullptr ||
      at->QQ == nullptr || at->adj == nullptr)
    return false;
  int n = 0, *cols = nullptr;
  const double *coef = nullptr;
  // Selection terms: the derivatives of the target and control means by the
  // selection coordinates, applied to those coordinates' influence.
  if (!upstream_loadings(aug, link, "sel_T_ids", "sel_T", 1, &n, &cols, &coef)) return false;
  combine_upstream(aug, B, 1, n, cols, coef, at->selT);
  if (!upstream_loadings(aug, link, "sel_C_ids", "sel_C", 1, &n, &cols, &coef)) return false;
  combine_upstream(aug, B, 1, n, cols, coef, at->selC);
  // Selection forcing of the OR block: its alpha and slope scores move
  // with the selection coordinates through the augmented response.
  if (lb != nullptr) {
    const int pb = lb->p;
    // aQ and SQ carry the selection forcing on the block's intercept and slopes before they are
    // centered and combined with dbpo and dbmo.
    double *aQ = zeros((size_t)B), *SQ = zeros((size_t)B * pb);
    if (aQ == nullptr || SQ == nullptr) return false;
    if (cx.intercept) {
      if (!upstream_loadings(aug, link, "q_alpha_ids", "q_alpha", 1, &n, &cols, &coef))
        return false;
      combine_upstream(aug, B, 1, n, cols, coef, aQ);
    }
    if (pb > 0) {
      if (!upstream_loadings(aug, link, "q_beta_ids", "q_beta", pb, &n, &cols, &coef))
        return false;
      combine_upstream(aug, B, pb, n, cols, coef, SQ);
      // The slope forcing is solved against the block's factor (its own in separate mode, the
      // pooled one otherwise). A block with slopes but no factor fails.
      if (fR == nullptr ||
          !scaled_information_solve(fR, fpivot, SQ, SQ, B, pb, cx.core->N))
        return false;
    }
    // Applies the same centering as the block intercept influence: divide by mass, then subtract
    // each slope's influence times mean_d.
    if (cx.intercept) {
      for (int i = 0; i < B; ++i) aQ[i] /= lb->mass;
      for (int k = 0; k < pb; ++k) {
        if (lb->mu[k] == 0.0) continue;
        for (int i = 0; i < B; ++i) aQ[i] -= SQ[(size_t)k * B + i] * lb->mu[k];
      }
    }
    for (int i = 0; i < B; ++i) {
      at->PQ[i] = row_dot(SQ, B, i, dbpo, pb);
      if (cx.intercept) at->PQ[i] += aQ[i];
      // dbmo is set only for links that have both a treatment and an OR block, so otherwise QQ
      // stays zero.
      if (dbmo == nullptr) continue;
      at->QQ[i] = row_dot(SQ, B, i, dbmo, pb);
      if (cx.intercept) at->QQ[i] += aQ[i];
    }
  }
  // Reconstruction adjoint: the net loadings on every computed cell
  // intercept and group slope influence.
  at->adjoint_T = logical_true(list_element(link, "adjoint_T"));
  at->adjoint_C = logical_true(list_element(link, "adjoint_C"));
  // Without adjoint_T, adj stays zero and the link keeps its ordinary imputation-fit loadings.
  if (!at->adjoint_T) return true;
  if (aug.tilde_lambda == nullptr) return false;
  for (int c = 0; c < cx.n_cells; ++c) {
    const Cell &cell = cx.cell[c];
    // Only computed cells under an intercept with a nonzero tilde_lambda contribute. Groups
    // without an IF or with a NULL tilde_nu entry are skipped below.
    if (!cx.intercept || cell.IF == nullptr || aug.tilde_lambda[c] == 0.0) continue;
    for (int i = 0; i < B; ++i) at->adj[i] += aug.tilde_lambda[c] * cell.IF[i];
  }
  for (int g = 0; g < cx.n_groups; ++g) {
    const Group &grp = cx.group[g];
    SEXP tn = VECTOR_ELT(aug.tilde_nu, g);
    if (grp.IF == nullptr || tn == R_NilValue) continue;
    // A tilde_nu entry must be a finite double vector with one entry per group slope.
    if (TYPEOF(tn) != REALSXP || XLENGTH(tn) != grp.lin.n) return false;
    const double *v = doubles_or_null(tn);
    if (v == nullptr) return false;
    for (int k = 0; k < grp.lin.n; ++k)
      if (!std::isfinite(v[k])) return false;
    for (int i = 0; i < B; ++i) at->adj[i] += row_dot(grp.IF, B, i, v, grp.lin.n);
  }
  return true;
}

}  // namespace

// Returns a B x (requested links) matrix of per-unit influence, or NULL on any failure. The passes
// run in a fixed order: chunk units, group buffers, cell terms, group IF with intercept
// correction, OR blocks, treatments, then links. Blocks and links read the cell and group IF built
// earlier, so the order cannot change. A non-null aug switches the direct changes, loadings and
// extra terms to the augmented estimator.
SEXP imputation_influence_chunk(SEXP spec, SEXP core_arg, SEXP data_arg, SEXP F_arg,
                                SEXP rows, SEXP link_cols, SEXP ids, SEXP scope,
                                const AugChunkTerms *aug) {
  // Memory taken from R's transient allocation stack after this mark is released at every exit;
  // only the protected result survives.
  const void *mark = vmaxget();
  SEXP result = R_NilValue;
  int held = 0;
  ImpCore core;
  ImpData data;
  Context cx;
  // Zeroing leaves every cell and group array pointer and flag null or false until it is read.
  std::memset(&cx, 0, sizeof(cx));
  int f_rows = 0, f_cols = 0, B = 0, n_links_req = 0, method = 0, p_t = 0;
  int n_blocks = 0, n_trt = 0;
  bool core_scope = false, separate = false;
  const int *link_pos = nullptr;
  // The column buffer has room for kMaxIfCoefficients entries, which the later check on p_t
  // enforces.
  int trt_cols[kMaxIfCoefficients];
  SEXP cells, groups, links, shared_or, blocks = R_NilValue, treatments, out, dimnames,
       link_names, est;
  SEXP cids, gids, bids, tids;
  Block *block = nullptr;
  Treatment *trt = nullptr;
  // In pooled mode every block shares one buffer of three consecutive B x p slices for the direct,
  // rate and cell paths.
  double *shared_S = nullptr;  // pooled: SD, SR, SC (3 x B x p)
  int pooled_p = 0;
  ImpLinear pooled_lin;
  const double *pooled_R = nullptr;
  const int *pooled_pivot = nullptr;
  std::memset(&pooled_lin, 0, sizeof(pooled_lin));

  // ---- arguments ----
  if (TYPEOF(spec) != VECSXP || TYPEOF(ids) != VECSXP || TYPEOF(rows) != INTSXP ||
      TYPEOF(link_cols) != INTSXP || TYPEOF(scope) != STRSXP || XLENGTH(scope) != 1)
    goto fail;
  if (!read_imp_core(core_arg, kCoreWeights | kCoreRates | kCoreMass | kCoreUnits |
                                   kCoreLambda,
                     &core) ||
      !read_imp_data(data_arg, &data) ||
      !read_double_matrix_dims(F_arg, &f_rows, &f_cols) || f_rows != core.N)
    goto fail;
  cx.F = doubles_or_null(F_arg);
  if (cx.F == nullptr) goto fail;
  core_scope = string_is(scope, "core");
  est = list_element(spec, "est_method");
  // Any est_method other than "ipw" or "reg" selects method 3, the formula that combines both
  // sides.
  method = string_is(est, "ipw") ? 1 : string_is(est, "reg") ? 2 : 3;
  cx.core = &core;
  cx.data = &data;
  cx.f_rows = f_rows;
  cx.f_cols = f_cols;
  cx.intercept = logical_true(list_element(list_element(spec, "outcome_recipe"), "intercept"));
  cells = list_element(spec, "cells");
  groups = list_element(spec, "groups");
  links = list_element(spec, "links");
  shared_or = list_element(spec, "shared_or");
  treatments = list_element(spec, "treatments");
  if (TYPEOF(cells) != VECSXP || TYPEOF(groups) != VECSXP || TYPEOF(links) != VECSXP)
    goto fail;
  cx.cells = cells;
  cx.groups = groups;
  cx.n_cells = (int)XLENGTH(cells);
  cx.n_groups = (int)XLENGTH(groups);
  // The +1 keeps the request nonzero when there are no cells or groups; the memsets clear only the
  // real entries.
  cx.cell = static_cast<Cell *>(scratch_or_null((size_t)cx.n_cells + 1, sizeof(Cell)));
  cx.group = static_cast<Group *>(scratch_or_null((size_t)cx.n_groups + 1, sizeof(Group)));
  if (cx.cell == nullptr || cx.group == nullptr) goto fail;
  std::memset(cx.cell, 0, sizeof(Cell) * cx.n_cells);
  std::memset(cx.group, 0, sizeof(Group) * cx.n_groups);
  cids = list_element(ids, "cids");
  gids = list_element(ids, "gids");
  bids = list_element(ids, "bids");
  tids = list_element(ids, "tids");
  {
    // Each id vector may be NULL, meaning nothing of that kind is requested, or an integer vector.
    const SEXP id_vectors[4] = {cids, gids, bids, tids};
    for (SEXP v : id_vectors)
      if (v != R_NilValue && TYPEOF(v) != INTSXP) goto fail;
  }

  // ---- chunk units ----
  if (XLENGTH(rows) > INT_MAX || XLENGTH(link_cols) > INT_MAX) goto fail;
  // Chunk positions are stored as int, so both lengths must fit in int.
  B = (int)XLENGTH(rows);
  n_links_req = (int)XLENGTH(link_cols);
  cx.cu.B = B;
  cx.cu.unit = sel_ints((size_t)B + 1);
  cx.cu.cohort = sel_ints((size_t)B + 1);
  cx.cu.A = sel_ints((size_t)B + 1);
  cx.cu.w = zeros((size_t)B);
  cx.cu.rate = zeros((size_t)B);
  if (cx.cu.unit == nullptr || cx.cu.cohort == nullptr || cx.cu.A == nullptr ||
      cx.cu.w == nullptr || cx.cu.rate == nullptr)
    goto fail;
  {
    const int *r = B > 0 ? ints_or_null(rows) : nullptr;
    if (B > 0 && r == nullptr) goto fail;
    for (int i = 0; i < B; ++i) {
      if (r[i] == NA_INTEGER || r[i] < 1 || r[i] > core.N) goto fail;
      const int u = r[i] - 1;
      cx.cu.unit[i] = u;
      cx.cu.cohort[i] = core.cohort_index[u];
      if (cx.cu.cohort[i] == NA_INTEGER || cx.cu.cohort[i] < 1 || cx.cu.cohort[i] > core.h)
        goto fail;
      cx.cu.w[i] = core.w[u];
      cx.cu.A[i] = core.a_index[u];
      const int j = cx.cu.cohort[i] - 1;
      // For example, with a = 0.25, w = 2 and mass_F = 10, a seen unit (valid a_index of at least
      // 1) gets (1 - 0.25) * 2 / 10 = 0.15, and an unseen one -0.05.
      if (core.mass_F[j] > 0.0) {
        const double seen = (cx.cu.A[i] != NA_INTEGER && cx.cu.A[i] >= 1) ? 1.0 : 0.0;
        cx.cu.rate[i] = (seen - core.a[j]) * cx.cu.w[i] / core.mass_F[j];
      }
    }
    link_pos = B >= 0 ? ints_or_null(link_cols) : nullptr;
    if (n_links_req > 0 && link_pos == nullptr) goto fail;
    // Each requested link position must be a 1-based index of a list inside links.
    for (int l = 0; l < n_links_req; ++l)
      if (link_pos[l] == NA_INTEGER || link_pos[l] < 1 || link_pos[l] > XLENGTH(links) ||
          TYPEOF(VECTOR_ELT(links, link_pos[l] - 1)) != VECSXP)
        goto fail;
  }

  // ---- groups: score buffers ----
  for (R_xlen_t e = 0; gids != R_NilValue && e < XLENGTH(gids); ++e) {
    const int id = INTEGER(gids)[e];
    if (!read_group(cx, id)) goto fail;
    Group &g = cx.group[id - 1];
    if (g.lin.n >= 1 && g.score == nullptr) {
      g.score = zeros((size_t)B * g.lin.n);
      g.IF = zeros((size_t)B * g.lin.n);
      if (g.score == nullptr || g.IF == nullptr) goto fail;
    }
  }
  // ---- cells ----
  for (R_xlen_t e = 0; cids != R_NilValue && e < XLENGTH(cids); ++e) {
    const int id = INTEGER(cids)[e];
    if (!read_cell(cx, id)) goto fail;
    if (cx.cell[id - 1].IF != nullptr) continue;
    if (!cell_terms(cx, id, list_element(VECTOR_ELT(cells, id - 1), "pair"))) goto fail;
  }
  // ---- group IF ----
  for (int id = 1; id <= cx.n_groups; ++id) {
    Group &g = cx.group[id - 1];
    if (g.score == nullptr) continue;
    const double *R = nullptr;
    const int *pivot = nullptr;
    SEXP rec = VECTOR_ELT(groups, id - 1);
    // Solves each unit's slope score against the group's factor, scaled by N, into the group's
    // slope influence.
    if (!slope_fit_factor(list_element(rec, "fit"), g.lin.n, &R, &pivot) ||
        !scaled_information_solve(R, pivot, g.score, g.IF, B, g.lin.n, core.N))
      goto fail;
    // Under an intercept, each computed member cell subtracts the group's slope influence weighted
    // by its mean_d. For example, mean_d = (2) with slope influence 0.1 lowers the cell's
    // intercept influence by 0.2.
    if (!cx.intercept) continue;
    SEXP members = list_element(rec, "cell_ids");
    if (members != R_NilValue && TYPEOF(members) != INTSXP && TYPEOF(members) != REALSXP)
      goto fail;
    for (R_xlen_t e = 0; members != R_NilValue && e < XLENGTH(members); ++e) {
      const int c = as_index(members, e);
      if (c == NA_INTEGER || c < 1 || c > cx.n_cells) goto fail;
      Cell &cell = cx.cell[c - 1];
      // Skips cells that were not computed or whose group id differs from this group.
      if (cell.IF == nullptr || cell.group != id) continue;
      for (int i = 0; i < B; ++i) cell.IF[i] -= row_dot(g.IF, B, i, cell.mean_d, g.lin.n);
    }
  }

  // ---- shared OR blocks ----
  if (TYPEOF(shared_or) == VECSXP && bids != R_NilValue && XLENGTH(bids) > 0) {
    blocks = list_element(shared_or, "blocks");
    if (TYPEOF(blocks) != VECSXP) goto fail;
    n_blocks = (int)XLENGTH(blocks);
    separate = string_is(list_element(shared_or, "outcome_pooling"), "separate");
    block = static_cast<Block *>(scratch_or_null((size_t)n_blocks + 1, sizeof(Block)));
    if (block == nullptr) goto fail;
    std::memset(block, 0, sizeof(Block) * n_blocks);
    // Blocks named in bids are both active and computed. Blocks that only requested links name
    // become active, with zero buffers and no accumulated terms.
    for (R_xlen_t e = 0; e < XLENGTH(bids); ++e) {
      const int b = INTEGER(bids)[e];
      if (b == NA_INTEGER || b < 1 || b > n_blocks) goto fail;
      block[b - 1].active = block[b - 1].computed = true;
    }
    for (int l = 0; l < n_links_req; ++l) {
      int ob = 0;
      if (index_element(VECTOR_ELT(links, link_pos[l] - 1), "or_block_id", true, 0, &ob) &&
          ob >= 1 && ob <= n_blocks)
        block[ob - 1].active = true;
    }
    SEXP slope_cols = R_NilValue, ogroups = R_NilValue, bmap = R_NilValue;
    // In separate mode each block has its own outcome group, with columns chosen by keep through
    // slope_cols_F and its own factor. Pooled mode gives every block pooled_lin and the shared
    // buffer.
    if (separate) {
      SEXP og = list_element(shared_or, "outcome_groups");
      slope_cols = list_element(shared_or, "slope_cols_F");
      ogroups = list_element(og, "groups");
      bmap = list_element(list_element(og, "block_map"), "group_id");
      if (TYPEOF(ogroups) != VECSXP ||
          (TYPEOF(bmap) != INTSXP && TYPEOF(bmap) != REALSXP) ||
          (TYPEOF(slope_cols) != INTSXP && TYPEOF(slope_cols) != REALSXP))
        goto fail;
    } else {
      if (!index_element(shared_or, "p", false, 0, &pooled_p) || pooled_p < 0 ||
          pooled_p > kMaxIfCoefficients ||
          !read_imp_linear(shared_or, "kept_cols_F", "beta", nullptr, f_cols,
                           kMaxIfCoefficients, &pooled_lin) ||
          pooled_lin.n != pooled_p)
        goto fail;
      shared_S = zeros(3 * (size_t)B * pooled_p);
      if (shared_S == nullptr) goto fail;
    }
    for (int b = 0; b < n_blocks; ++b) {
      Block &bk = block[b];
      if (!bk.active) continue;
      SEXP rec = VECTOR_ELT(blocks, b);
      if (TYPEOF(rec) != VECSXP || !real_element(rec, "L", &bk.L)) goto fail;
      if (separate) {
        const int g = b < XLENGTH(bmap) ? as_index(bmap, b) : NA_INTEGER;
        SEXP grec = imp_list_at(ogroups, g);
        SEXP keep = list_element(grec, "keep");
        if (TYPEOF(grec) != VECSXP ||
            (keep != R_NilValue && TYPEOF(keep) != INTSXP && TYPEOF(keep) != REALSXP))
          goto fail;
        const R_xlen_t pb = keep == R_NilValue ? 0 : XLENGTH(keep);
        if (pb > kMaxIfCoefficients) goto fail;
        bk.p = (int)pb;
        bk.lin.n = bk.p;
        bk.lin.cols = sel_ints((size_t)bk.p + 1);
        if (bk.lin.cols == nullptr || !read_doubles(grec, "beta", bk.p, &bk.lin.beta))
          goto fail;
        for (int k = 0; k < bk.p; ++k) {
          // keep holds 1-based positions into slope_cols, whose entries are 1-based F columns,
          // stored here 0-based.
          const int pos = as_index(keep, k);
          if (pos == NA_INTEGER || pos < 1 || pos > XLENGTH(slope_cols)) goto fail;
          const int col = as_index(slope_cols, pos - 1);
          if (col == NA_INTEGER || col < 1 || col > f_cols) goto fail;
          bk.lin.cols[k] = col - 1;
        }
        // A factor is needed only for computed blocks with slopes, since active-only blocks are
        // never solved.
        if (bk.computed && bk.p > 0 &&
            !slope_fit_factor(list_element(grec, "fit"), bk.p, &bk.R, &bk.pivot))
          goto fail;
      } else {
        bk.p = pooled_p;
        bk.lin = pooled_lin;
      }
      bk.lin.alpha = 0.0;
      bk.mu = nullptr;
      if (cx.intercept) {
        // Under an intercept, the block mass must be nonzero because the intercept influences are
        // divided by it below.
        if (!real_element(rec, "alpha", &bk.lin.alpha) ||
            !real_element(rec, "mass", &bk.mass) || bk.mass == 0.0 ||
            !read_doubles(rec, "mean_d", bk.p, &bk.mu))
          goto fail;
      }
      bk.aD = zeros((size_t)B);
      bk.aR = zeros((size_t)B);
      bk.aC = zeros((size_t)B);
      if (bk.aD == nullptr || bk.aR == nullptr || bk.aC == nullptr) goto fail;
      if (separate) {
        bk.SD = zeros((size_t)B * bk.p);
        bk.SR = zeros((size_t)B * bk.p);
        bk.SC = zeros((size_t)B * bk.p);
        if (bk.SD == nullptr || bk.SR == nullptr || bk.SC == nullptr) goto fail;
      } else {
        // Every pooled block aliases the same three slices, so their scores sum together and are
        // solved once after the loop.
        bk.SD = shared_S;
        bk.SR = shared_S + (size_t)B * pooled_p;
        bk.SC = shared_S + 2 * (size_t)B * pooled_p;
      }
      bk.has_if = true;
      // Active-only blocks stop here, so their influence stays zero.
      if (!bk.computed) continue;
      const int pb = bk.p;
      SEXP ccells = list_element(rec, "control_cell_ids");
      if (ccells != R_NilValue && TYPEOF(ccells) != INTSXP && TYPEOF(ccells) != REALSXP)
        goto fail;
      const int n_c = ccells == R_NilValue ? 0 : (int)XLENGTH(ccells);
      const double *afa = nullptr, *afb = nullptr, *jfaa = nullptr, *jfba = nullptr;
      // One forcing entry per control cell: a_force_* scale the cohort rate influence, and
      // j_force_* map the cell's intercept and group-slope influence into the block. Matrices are
      // pb x n_c column-major.
      if (!read_doubles(rec, "a_force_alpha", n_c, &afa) ||
          !read_doubles(rec, "a_force_beta", (R_xlen_t)pb * n_c, &afb) ||
          !read_doubles(rec, "j_force_alpha_alpha", n_c, &jfaa) ||
          !read_doubles(rec, "j_force_beta_alpha", (R_xlen_t)pb * n_c, &jfba))
        goto fail;
      SEXP jfab = list_element(rec, "j_force_alpha_beta");
      SEXP jfbb = list_element(rec, "j_force_beta_beta");
      if (n_c > 0 && (TYPEOF(jfab) != VECSXP || XLENGTH(jfab) != n_c ||
                      TYPEOF(jfbb) != VECSXP || XLENGTH(jfbb) != n_c))
        goto fail;
      for (int J = 0; J < n_c; ++J) {
        const int cid = as_index(ccells, J);
        if (!read_cell(cx, cid)) goto fail;
        const Cell &cc = cx.cell[cid - 1];
        const Group &cg = cx.group[cc.group - 1];
        const int pg = cg.lin.n;
        const double *ab = nullptr, *bb = nullptr;
        SEXP jab = VECTOR_ELT(jfab, J), jbb = VECTOR_ELT(jfbb, J);
        if (TYPEOF(jab) != REALSXP || XLENGTH(jab) != pg || TYPEOF(jbb) != REALSXP ||
            XLENGTH(jbb) != (R_xlen_t)pb * pg)
          goto fail;
        ab = pg > 0 ? doubles_or_null(jab) : nullptr;
        bb = (size_t)pb * pg > 0 ? doubles_or_null(jbb) : nullptr;
        if ((pg > 0 && ab == nullptr) || ((size_t)pb * pg > 0 && bb == nullptr)) goto fail;
        const int K = cc.cohort;
        for (int i = 0; i < B; ++i) {
          const int u = cx.cu.unit[i];
          // Direct path: each unit of the control cell's cohort adds the weighted gap between the
          // cell's prediction (or augmented change) and the block's prediction, both at the
          // block's L.
          if (cx.cu.cohort[i] == K) {
            ImpLinear cl = cg.lin;
            cl.alpha = cx.intercept ? cc.alpha : 0.0;
            double mc = imp_predict(cl, cx.F, f_rows, u, bk.L);
            if (!direct_change(aug, cid, i, &mc)) goto fail;
            const double o = imp_predict(bk.lin, cx.F, f_rows, u, bk.L);
            const double item = cx.cu.w[i] * core.a[K - 1] * (mc - o);
            if (!std::isfinite(item)) goto fail;
            if (cx.intercept) bk.aD[i] += item;
            for (int k = 0; k < pb; ++k) {
              double z = cx.F[(size_t)bk.lin.cols[k] * f_rows + u] * bk.L;
              if (cx.intercept) z -= bk.mu[k];
              bk.SD[(size_t)k * B + i] += z * item;
            }
          }
          // Rate path: the cohort rate influence, nonzero only for units of cohort K, loads on the
          // block through a_force_alpha and a_force_beta.
          const double r = rate_of(cx.cu, i, K);
          if (r != 0.0) {
            if (cx.intercept && afa[J] != 0.0) bk.aR[i] += r * afa[J];
            for (int k = 0; k < pb; ++k)
              if (afb[(size_t)J * pb + k] != 0.0)
                bk.SR[(size_t)k * B + i] += r * afb[(size_t)J * pb + k];
          }
          // Cell-forcing path: the control cell's intercept influence and its group's slope
          // influence load through the j_force matrices. bb is pb x pg column-major, so entry (k,
          // k2) sits at k2 * pb + k.
          const double C = cc.IF != nullptr ? cc.IF[i] : 0.0;
          const double *G = cg.IF;
          if (cx.intercept) {
            if (C != 0.0 && jfaa[J] != 0.0) bk.aC[i] += C * jfaa[J];
            if (G != nullptr) bk.aC[i] += row_dot(G, B, i, ab, pg);
          }
          for (int k = 0; k < pb; ++k) {
            double add = 0.0;
            if (cx.intercept && C != 0.0 && jfba[(size_t)J * pb + k] != 0.0)
              add += C * jfba[(size_t)J * pb + k];
            if (G != nullptr)
              for (int k2 = 0; k2 < pg; ++k2)
                add = std::fma(G[(size_t)k2 * B + i], bb[(size_t)k2 * pb + k], add);
            bk.SC[(size_t)k * B + i] += add;
          }
        }
      }
      // Separate mode subtracts the stored score means from the direct scores and then solves each
      // path against the block's own factor.
      if (separate) {
        double sma = 0.0;
        const double *smb = nullptr;
        if (cx.intercept) {
          if (list_element(rec, "score_mean_alpha") != R_NilValue &&
              !real_element(rec, "score_mean_alpha", &sma))
            goto fail;
          for (int i = 0; i < B; ++i) bk.aD[i] -= sma;
        }
        if (pb > 0 && list_element(rec, "score_mean_beta") != R_NilValue) {
          if (!read_doubles(rec, "score_mean_beta", pb, &smb)) goto fail;
          for (int k = 0; k < pb; ++k)
            for (int i = 0; i < B; ++i) bk.SD[(size_t)k * B + i] -= smb[k];
        }
        if (pb > 0 &&
            (!scaled_information_solve(bk.R, bk.pivot, bk.SD, bk.SD, B, pb, core.N) ||
             !scaled_information_solve(bk.R, bk.pivot, bk.SR, bk.SR, B, pb, core.N) ||
             !scaled_information_solve(bk.R, bk.pivot, bk.SC, bk.SC, B, pb, core.N)))
          goto fail;
      }
    }
    // The pooled solve runs once over the three shared slices, after every block has added its
    // scores.
    if (!separate && pooled_p > 0) {
      if (!slope_fit_factor(list_element(shared_or, "fit"), pooled_p, &pooled_R,
                            &pooled_pivot))
        goto fail;
      for (int v = 0; v < 3; ++v) {
        double *S = shared_S + (size_t)v * B * pooled_p;
        if (!scaled_information_solve(pooled_R, pooled_pivot, S, S, B, pooled_p, core.N))
          goto fail;
      }
    }
    // Turns the accumulated intercept scores into intercept influence: divide by mass, then
    // subtract each slope's influence times mean_d. This needs the slope solves above to have run
    // first.
    if (cx.intercept) {
      for (int b = 0; b < n_blocks; ++b) {
        Block &bk = block[b];
        if (!bk.has_if) continue;
        for (int i = 0; i < B; ++i) {
          bk.aD[i] /= bk.mass;
          bk.aR[i] /= bk.mass;
          bk.aC[i] /= bk.mass;
        }
        for (int k = 0; k < bk.p; ++k) {
          if (bk.mu[k] == 0.0) continue;
          for (int i = 0; i < B; ++i) {
            bk.aD[i] -= bk.SD[(size_t)k * B + i] * bk.mu[k];
            bk.aR[i] -= bk.SR[(size_t)k * B + i] * bk.mu[k];
            bk.aC[i] -= bk.SC[(size_t)k * B + i] * bk.mu[k];
          }
        }
      }
    }
  }

  // ---- treatments ----
  if (TYPEOF(treatments) == VECSXP && tids != R_NilValue && XLENGTH(tids) > 0) {
    SEXP trecipe = list_element(spec, "treatment_recipe");
    if (!index_element(trecipe, "p", false, 0, &p_t) || p_t < 0 ||
        p_t > kMaxIfCoefficients ||
        (p_t > 0 && !read_f_columns(list_element(trecipe, "index"), f_cols, p_t, trt_cols)))
      goto fail;
    n_trt = (int)XLENGTH(treatments);
    trt = static_cast<Treatment *>(scratch_or_null((size_t)n_trt + 1, sizeof(Treatment)));
    if (trt == nullptr) goto fail;
    std::memset(trt, 0, sizeof(Treatment) * n_trt);
    for (R_xlen_t e = 0; e < XLENGTH(tids); ++e) {
      const int id = INTEGER(tids)[e];
      if (id == NA_INTEGER || id < 1 || id > n_trt) goto fail;
      Treatment &tr = trt[id - 1];
      if (tr.computed) continue;
      SEXP rec = VECTOR_ELT(treatments, id - 1);
      int target = 0;
      SEXP listed = list_element(rec, "all_cohort_indices");
      const double *gamma = nullptr, *H = nullptr, *af = nullptr;
      if (TYPEOF(rec) != VECSXP ||
          !index_element(rec, "target_cohort_index", false, 0, &target) ||
          (TYPEOF(listed) != INTSXP && TYPEOF(listed) != REALSXP) ||
          !read_doubles(rec, "coefficients", p_t, &gamma) ||
          !read_doubles(rec, "H_chol", (R_xlen_t)p_t * p_t, &H) ||
          !read_doubles(rec, "a_forcing", (R_xlen_t)p_t * XLENGTH(listed), &af))
        goto fail;
      const int n_listed = (int)XLENGTH(listed);
      int *listed_k = sel_ints((size_t)n_listed + 1);
      if (listed_k == nullptr) goto fail;
      for (int q = 0; q < n_listed; ++q) {
        listed_k[q] = as_index(listed, q);
        if (listed_k[q] == NA_INTEGER || listed_k[q] < 1 || listed_k[q] > core.h) goto fail;
      }
      // A treatment equal to one already computed shares its results.
      bool reused = false;
      // Two treatments match when they have the same target, the same listed cohorts in the same
      // order and bitwise-equal coefficients. A match copies the struct, so both share the same
      // buffers.
      for (int other = 0; other < n_trt && !reused; ++other) {
        if (!trt[other].computed) continue;
        SEXP orec = VECTOR_ELT(treatments, other);
        int ot = 0;
        const double *og = nullptr;
        SEXP olisted = list_element(orec, "all_cohort_indices");
        if (!index_element(orec, "target_cohort_index", false, 0, &ot) || ot != target ||
            XLENGTH(olisted) != n_listed ||
            !read_doubles(orec, "coefficients", p_t, &og))
          continue;
        bool same = true;
        for (int q = 0; q < n_listed && same; ++q)
          same = as_index(olisted, q) == as_index(listed, q);
        if (same && p_t > 0) same = std::memcmp(og, gamma, sizeof(double) * p_t) == 0;
        if (same) {
          tr = trt[other];
          reused = true;
        }
      }
      if (reused) continue;
      tr.p = p_t;
      tr.odds = zeros((size_t)B);
      tr.GS = zeros((size_t)B * p_t);
      tr.GF = zeros((size_t)B * p_t);
      if (tr.odds == nullptr || tr.GS == nullptr || tr.GF == nullptr) goto fail;
      // Units outside the listed cohorts, and every unit when p_t is 0, keep odds of 1 and zero
      // score and forcing rows.
      for (int i = 0; i < B; ++i) tr.odds[i] = 1.0;
      for (int i = 0; i < B; ++i) {
        const int j = cx.cu.cohort[i];
        bool listed_unit = false;
        for (int q = 0; q < n_listed; ++q) listed_unit |= listed_k[q] == j;
        if (!listed_unit || p_t == 0) continue;
        const int u = cx.cu.unit[i];
        double eta = 0.0;
        for (int l = 0; l < p_t; ++l)
          eta = std::fma(gamma[l], cx.F[(size_t)trt_cols[l] * f_rows + u], eta);
        if (!std::isfinite(eta)) goto fail;
        const double ex = std::exp(eta);
        // Above kLargeEta this form stays finite where ex / (ex + 1) would become inf / inf.
        const double pi = eta > kLargeEta ? 1.0 / (1.0 + std::exp(-eta)) : ex / (ex + 1.0);
        // Once the probability reaches kLogitProbCap the odds are fixed at kCappedOdds instead of
        // growing with ex.
        tr.odds[i] = pi < kLogitProbCap ? ex : kCappedOdds;
        // The residual is 1 - pi for target-cohort units and -pi for the other listed cohorts.
        const double resid = (j == target ? 1.0 : 0.0) - pi;
        for (int l = 0; l < p_t; ++l) {
          const double X = cx.F[(size_t)trt_cols[l] * f_rows + u];
          tr.GS[(size_t)l * B + i] = X * core.a[j - 1] * cx.cu.w[i] * resid;
          double f = 0.0;
          for (int q = 0; q < n_listed; ++q)
            if (listed_k[q] == j) f = std::fma(cx.cu.rate[i], af[(size_t)q * p_t + l], f);
          tr.GF[(size_t)l * B + i] = f;
        }
      }
      // Both paths are solved against H_chol with no pivot and a scale of 1.
      if (p_t > 0 &&
          (!scaled_information_solve(H, nullptr, tr.GS, tr.GS, B, p_t, 1.0) ||
           !scaled_information_solve(H, nullptr, tr.GF, tr.GF, B, p_t, 1.0)))
        goto fail;
      tr.computed = true;
    }
  }

  // ---- links ----
  out = alloc_double_matrix_or_null(B, n_links_req);
  if (out == R_NilValue) goto fail;
  PROTECT(out);
  ++held;
  link_names = alloc_vector_or_null(STRSXP, n_links_req);
  if (link_names == R_NilValue) goto fail;
  PROTECT(link_names);
  ++held;
  for (int l = 0; l < n_links_req; ++l) {
    SEXP link = VECTOR_ELT(links, link_pos[l] - 1);
    double *col = REAL(out) + (size_t)l * B;
    SEXP id = list_element(link, "link_id");
    // A string link_id is used as it stands; otherwise it must be an integer scalar and is
    // formatted in decimal.
    if (TYPEOF(id) == STRSXP && XLENGTH(id) == 1) {
      SET_STRING_ELT(link_names, l, STRING_ELT(id, 0));
    } else {
      int v = 0;
      char buf[32];
      if (!read_int_scalar(id, &v)) goto fail;
      std::snprintf(buf, sizeof buf, "%d", v);
      SET_STRING_ELT(link_names, l, Rf_mkChar(buf));
    }
    int g = 0, tcell = 0, ob = 0, trt_id = 0;
    double L = 0, d_plus = 0, T_gl = 0, a_T = 0;
    // or_block_id and trt_id are read with the optional flag. A link without them keeps 0, which
    // means no OR block and no treatment.
    if (!index_element(link, "target_cohort_index", false, 0, &g) || g < 1 || g > core.h ||
        !index_element(link, "target_cell_id", false, 0, &tcell) || !read_cell(cx, tcell) ||
        !real_element(link, "L", &L) || !real_element(link, "d_plus", &d_plus) ||
        !real_element(link, "T_gl", &T_gl) || !real_element(link, "a_coeff_T_g", &a_T) ||
        !index_element(link, "or_block_id", true, 0, &ob) ||
        !index_element(link, "trt_id", true, 0, &trt_id))
      goto fail;
    const Cell &tc = cx.cell[tcell - 1];
    const Group &tg = cx.group[tc.group - 1];
    // Loadings of the link on the target cell's intercept and group slopes:
    // 1 and `d_bar_plus_j`, or the augmented change's `lam_T` and `nu_T`.
    double t_load = 1.0;
    const double *dbpj = nullptr;
    if ((aug != nullptr && !real_element(link, "lam_T", &t_load)) ||
        !read_doubles(link, aug != nullptr ? "nu_T" : "d_bar_plus_j", tg.lin.n, &dbpj))
      goto fail;
    // Shared OR of the link.
    const Block *lb = nullptr;
    double B_gl = 0, a_Bg = 0;
    const double *dbpo = nullptr, *dbmo = nullptr;
    // A link uses a block only when ob falls within shared_or's blocks, and that block must have
    // buffers from the block pass.
    if (TYPEOF(shared_or) == VECSXP && ob >= 1 &&
        ob <= (int)XLENGTH(list_element(shared_or, "blocks"))) {
      if (block == nullptr || ob > n_blocks || !block[ob - 1].has_if) goto fail;
      lb = &block[ob - 1];
      if (!real_element(link, "B_gl", &B_gl) || !real_element(link, "a_coeff_Bg_g", &a_Bg) ||
          !read_doubles(link, "d_bar_plus_or", lb->p, &dbpo))
        goto fail;
    }
    // Treatment of the link.
    const Treatment *lt = nullptr;
    double d_minus = 0, C_ol = 0, B_ol = 0;
    int n_k = 0;
    int *ctrl_k = nullptr;
    const Cell **ctrl_cell = nullptr;
    const double **ctrl_dbm = nullptr;
    SEXP kk = R_NilValue, kc = R_NilValue, dbmjk = R_NilValue;
    const double *aCk = nullptr, *mmk = nullptr, *aBok = nullptr, *gC = nullptr, *gBo = nullptr;
    // The treatment side is read only for a positive trt_id, and it must name a computed
    // treatment.
    if (trt_id > 0 && TYPEOF(treatments) == VECSXP) {
      if (trt == nullptr || trt_id > n_trt || !trt[trt_id - 1].computed) goto fail;
      lt = &trt[trt_id - 1];
      kk = list_element(link, "control_cohort_indices");
      kc = list_element(link, "control_cell_ids");
      dbmjk = list_element(link, aug != nullptr ? "nu_C_k" : "d_bar_minus_j_k");
      if ((TYPEOF(kk) != INTSXP && TYPEOF(kk) != REALSXP) ||
          (TYPEOF(kc) != INTSXP && TYPEOF(kc) != REALSXP) || XLENGTH(kc) != XLENGTH(kk))
        goto fail;
      n_k = (int)XLENGTH(kk);
      if (!real_element(link, "d_minus", &d_minus) || !real_element(link, "C_ol", &C_ol) ||
          !read_doubles(link, "a_coeff_C_k", n_k, &aCk) ||
          !read_doubles(link, aug != nullptr ? "lam_C_k" : "m_minus_k", n_k, &mmk) ||
          !read_doubles(link, "g_C_gamma", lt->p, &gC) ||
          TYPEOF(dbmjk) != VECSXP || XLENGTH(dbmjk) != n_k)
        goto fail;
      ctrl_k = sel_ints((size_t)n_k + 1);
      ctrl_cell = static_cast<const Cell **>(scratch_or_null((size_t)n_k + 1, sizeof(Cell *)));
      ctrl_dbm = static_cast<const double **>(scratch_or_null((size_t)n_k + 1, sizeof(double *)));
      if (ctrl_k == nullptr || ctrl_cell == nullptr || ctrl_dbm == nullptr) goto fail;
      // Each control cohort brings its cell and that cell's group vector (d_bar_minus_j_k or
      // nu_C_k), whose length must equal the group's slope count.
      for (int q = 0; q < n_k; ++q) {
        const int k = as_index(kk, q), c = as_index(kc, q);
        if (k == NA_INTEGER || k < 1 || k > core.h || !read_cell(cx, c)) goto fail;
        const Group &cg = cx.group[cx.cell[c - 1].group - 1];
        SEXP v = VECTOR_ELT(dbmjk, q);
        if (TYPEOF(v) != REALSXP || XLENGTH(v) != cg.lin.n) goto fail;
        ctrl_k[q] = k;
        ctrl_cell[q] = &cx.cell[c - 1];
        ctrl_dbm[q] = cg.lin.n > 0 ? doubles_or_null(v) : nullptr;
        if (cg.lin.n > 0 && ctrl_dbm[q] == nullptr) goto fail;
      }
      if (lb != nullptr &&
          (!real_element(link, "B_ol", &B_ol) ||
           !read_doubles(link, "a_coeff_Bo_k", n_k, &aBok) ||
           !read_doubles(link, "g_Bo_gamma", lt->p, &gBo) ||
           !read_doubles(link, "d_bar_minus_or", lb->p, &dbmo)))
        goto fail;
    }
    AugLinkTerms at;
    std::memset(&at, 0, sizeof(at));
    if (aug != nullptr) {
      // The augmented forcing uses the block's own factor in separate mode and the pooled factor
      // otherwise.
      const double *fR = lb == nullptr ? nullptr : separate ? lb->R : pooled_R;
      const int *fpivot = lb == nullptr ? nullptr : separate ? lb->pivot : pooled_pivot;
      if (!augmented_link_terms(cx, *aug, link, lb, fR, fpivot, dbpo, dbmo, &at)) goto fail;
    }
    // Per unit: D terms are direct, R and Z are rate, CI and CIc are cell or group influence, P
    // and Q are OR-block influence, and X, V, W and U are treatment-model terms. A b or 2 suffix
    // marks the OR-block counterpart.
    for (int i = 0; i < B; ++i) {
      const int u = cx.cu.unit[i];
      const int c_i = cx.cu.cohort[i];
      double D1 = 0, R1 = 0, CI = 0, D2 = 0, R2 = 0, PD = 0, PR = 0, PC = 0;
      double Y = 0, Z = 0, CIc = 0, X = 0, W = 0, Yb = 0, Zb = 0, V = 0, U = 0;
      double QD = 0, QR = 0, QC = 0;
      const double rg = rate_of(cx.cu, i, g);
      if (c_i == g) {
        const double b = cx.cu.w[i] * core.a[g - 1];
        double m = cell_predict(cx, tc, u, L);
        if (!direct_change(aug, tcell, i, &m)) goto fail;
        // Direct terms apply only to target-cohort units. For example, w = 2, a = 0.25, m = 1.5,
        // T_gl = 1 and d_plus = 0.5 give D1 = 0.5 * 0.5 / 0.5 = 0.5.
        D1 = (m - T_gl) * b / d_plus;
        if (lb != nullptr) {
          const double o = imp_predict(lb->lin, cx.F, f_rows, u, L);
          D2 = (o - B_gl) * b / d_plus;
        }
      }
      R1 = a_T * rg;
      // Fit influence enters for every unit: the target cell's intercept influence scaled by
      // t_load, plus its group's slope influence weighted by dbpj.
      if (cx.intercept && tc.IF != nullptr) CI = t_load * tc.IF[i];
      if (tg.IF != nullptr) CI += row_dot(tg.IF, B, i, dbpj, tg.lin.n);
      if (lb != nullptr) {
        R2 = a_Bg * rg;
        PD = row_dot(lb->SD, B, i, dbpo, lb->p);
        PR = row_dot(lb->SR, B, i, dbpo, lb->p);
        PC = row_dot(lb->SC, B, i, dbpo, lb->p);
        if (cx.intercept) {
          PD += lb->aD[i];
          PR += lb->aR[i];
          PC += lb->aC[i];
        }
      }
      if (lt != nullptr) {
        for (int q = 0; q < n_k; ++q) {
          const int k = ctrl_k[q];
          const Cell &cc = *ctrl_cell[q];
          const Group &cg = cx.group[cc.group - 1];
          const double rk = rate_of(cx.cu, i, k);
          if (c_i == k) {
            // Control-cohort units are weighted by their treatment-model odds as well as by weight
            // and a.
            const double cw = core.a[k - 1] * cx.cu.w[i] * lt->odds[i];
            double mc = cell_predict(cx, cc, u, L);
            // The control cell's 1-based id is recovered from its pointer's position in cx.cell.
            if (!direct_change(aug, (int)(ctrl_cell[q] - cx.cell) + 1, i, &mc)) goto fail;
            Y += (mc - C_ol) * cw / d_minus;
            if (lb != nullptr)
              Yb += (imp_predict(lb->lin, cx.F, f_rows, u, L) - B_ol) * cw / d_minus;
          }
          Z += aCk[q] * rk;
          if (lb != nullptr) Zb += aBok[q] * rk;
          if (cx.intercept && cc.IF != nullptr) CIc += mmk[q] * cc.IF[i];
          if (cg.IF != nullptr)
            CIc += row_dot(cg.IF, B, i, ctrl_dbm[q], cg.lin.n);
        }
        // X and W load the treatment's score-path and rate-forcing influence through g_C_gamma; V
        // and U do the same through g_Bo_gamma for the block side.
        X = row_dot(lt->GS, B, i, gC, lt->p);
        W = row_dot(lt->GF, B, i, gC, lt->p);
        if (lb != nullptr) {
          V = row_dot(lt->GS, B, i, gBo, lt->p);
          U = row_dot(lt->GF, B, i, gBo, lt->p);
          QD = row_dot(lb->SD, B, i, dbmo, lb->p);
          QR = row_dot(lb->SR, B, i, dbmo, lb->p);
          QC = row_dot(lb->SC, B, i, dbmo, lb->p);
          if (cx.intercept) {
            QD += lb->aD[i];
            QR += lb->aR[i];
            QC += lb->aC[i];
          }
        }
      }
      // A reconstruction adjoint carries the link's whole imputation-fit
      // loading (and, with adjoint_C, the cell forcing of its OR block).
      if (at.adjoint_T) {
        CI = at.adj[i];
        CIc = 0.0;
      }
      if (at.adjoint_C) PC = QC = 0.0;
      double value;
      // Method 1 combines the target and control sides without OR terms, method 2 uses the target
      // side against the OR block, and method 3 uses all of them.
      if (method == 1) {
        value = D1 - Y + (R1 - Z) + (CI - CIc) - X - W;
        if (aug != nullptr) value += at.selT[i] - at.selC[i];
      } else if (method == 2) {
        value = CI + (D1 - D2) + (R1 - R2) - PD - PR - PC;
        if (aug != nullptr) value = value - at.PQ[i] + at.selT[i];
      } else {
        value = QC - PC + ((D1 - D2) - (Y - Yb) + ((R1 - R2) - (Z - Zb)) + (CI - CIc) -
                           (X - V) - (W - U) + (QD - PD) + (QR - PR));
        if (aug != nullptr)
          value = value + (at.QQ[i] - at.PQ[i]) + (at.selT[i] - at.selC[i]);
      }
      if (!std::isfinite(value)) goto fail;
      // The "core" scope multiplies each value by the core's lambda; any other scope keeps it
      // unscaled.
      col[i] = core_scope ? value * core.lambda : value;
    }
  }
  // Row names stay NULL and the column names are the link ids.
  dimnames = alloc_vector_or_null(VECSXP, 2);
  if (dimnames == R_NilValue) goto fail;
  SET_VECTOR_ELT(dimnames, 1, link_names);
  Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
  result = out;
fail:
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}

// The imputation estimator's entry point: the shared chunk assembly with no augmented terms, so
// direct changes pass through and the augmented columns stay unused.
SEXP C_vask_ia_imp_if_chunk(SEXP spec, SEXP core, SEXP data, SEXP F, SEXP rows,
                            SEXP link_cols, SEXP ids, SEXP scope) {
  return imputation_influence_chunk(spec, core, data, F, rows, link_cols, ids, scope,
                                    nullptr);
}
