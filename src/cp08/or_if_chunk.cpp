// Influence columns of the outcome-regression estimator for one chunk of
// frame rows: supports (a cohort with a pair of gather dates) give the
// endpoint differences, blocks fit an intercept on control supports, and
// each link joins a target support to a block as one output column. An
// optional slope part (regression on columns of an A-unit design) adds a
// slope IF that enters block and link columns.
#include <cmath>

#include "cp08/cp08.h"

namespace {

const char *const kRoutine = "C_gmm_cp08_or_if_chunk";
const char *const kAliasMessage =
    "Allocated output aliases input in `C_gmm_cp08_or_if_chunk`.";
constexpr int64_t kMaxIndexCount = 2147483647;  // 2^31 - 1

// The slope part; p == 0 when the call carries no slope descriptor.
struct Slope {
  int p;
  const double *design;  // A-unit rows x design columns
  int design_rows;
  const int *cols;       // p one-based design columns, or nullptr for 1..p
  const double *beta;
  const double *factor;  // p x p upper-triangular R
  const int *pivot;
  double normalizer;
  const int *beta_blk;
  int beta_blk_count;
  const double *beta_par;  // (p + 2) x beta_blk_count
  const int *ctrl_sup;
  int ctrl_count;
  const double *forcing_beta;  // p x ctrl_count
  const double *blk_L_meand;   // (p + 1) x n_b: lambda, mean design
  const double *lnk_c;         // p x L
};

// ---- per-row accessors --------------------------------------------------

inline int row_cohort(const PanelReader &rd, int i) {
  return rd.cohorts[rd.chunk_rows[i] - 1];
}
inline int row_unit(const PanelReader &rd, int i) {
  return rd.units[rd.chunk_rows[i] - 1];
}
inline double row_weight(const PanelReader &rd, int i) {
  return rd.weights[rd.chunk_rows[i] - 1];
}
inline int support_cohort(const SupportDescriptor &sup, int k) {
  return sup.sup[3 * (int64_t)k];
}
inline bool row_in_support(const PanelReader &rd, const SupportDescriptor &sup,
                           int i, int k) {
  return row_cohort(rd, i) == support_cohort(sup, k);
}
// Endpoint difference of chunk row i for support k (after its check).
inline double support_difference(const PanelReader &rd,
                                 const SupportDescriptor &sup, int i, int k) {
  return endpoint_difference(&rd, i, sup.sup[3 * (int64_t)k + 1] - 1,
                             sup.sup[3 * (int64_t)k + 2] - 1);
}
// Forcing term u_k of chunk row i for support k; 0 for another cohort.
inline double row_forcing(const PanelReader &rd, const SupportDescriptor &sup,
                          int i, int k) {
  if (!row_in_support(rd, sup, i, k)) return 0.0;
  const double *par = sup.par + 3 * (int64_t)k;
  return support_forcing(row_weight(rd, i), row_unit(rd, i), par[0], par[1]);
}
// Status of a data failure; false so that callers can return it. Layer 1
// (supports) uses the pair-walk codes 1-3; layer 2 (slope) 10 non-finite
// endpoint difference, 11 non-finite forced score, 12 non-finite slope IF;
// layer 3 (output) 5 non-finite phi entry.
inline bool fail(int *status, int code, int layer, int item, int row) {
  set_status(status, code, layer, item, row);
  return false;
}

inline double design_at(const Slope &sl, int unit, int m) {
  const int col = sl.cols ? sl.cols[m] : m + 1;
  return sl.design[(unit - 1) + (int64_t)sl.design_rows * (col - 1)];
}
// One-based A-unit of chunk row i, refused when it has no design row.
int slope_unit(int held, const PanelReader &rd, const Slope &sl, int i) {
  const int a = row_unit(rd, i);
  if (a == NA_INTEGER || a < 1 || a > sl.design_rows)
    raise_malformed(held, kRoutine, "A-unit outside Z_a rows");
  return a;
}
// Slope fit sum_k (scale * Z[a, c_k]) * beta_k; 0 without a slope part.
double slope_fit(int held, const PanelReader &rd, const Slope &sl, int i,
                 double scale) {
  if (sl.p == 0) return 0.0;
  const int a = slope_unit(held, rd, sl, i);
  double fit = 0.0;
  for (int m = 0; m < sl.p; ++m) fit += (scale * design_at(sl, a, m)) * sl.beta[m];
  return fit;
}

// ---- argument readers ---------------------------------------------------

// Support indices (one-based) of an integer slope element, all in 1..n_s.
const int *read_support_list(int held, SEXP x, const char *arg, int n_s,
                             int *count, const char *empty_detail,
                             const char *outside_detail) {
  const R_xlen_t n = check_typed_vector(held, x, INTSXP, kRoutine, arg);
  if (n < 1 || n > kMaxIndexCount) raise_malformed(held, kRoutine, empty_detail);
  const int *v = INTEGER(x);
  for (R_xlen_t m = 0; m < n; ++m) {
    if (v[m] == NA_INTEGER || v[m] < 1 || v[m] > n_s)
      raise_malformed(held, kRoutine, outside_detail);
  }
  *count = (int)n;
  return v;
}

// Elements 1-9 of the slope descriptor; the OR slope tail (element 10) is
// read only once the slope IF has been formed.
Slope read_slope(int held, SEXP slope, int n_s) {
  if (TYPEOF(slope) != VECSXP || XLENGTH(slope) != 10)
    raise_malformed(held, kRoutine, "slope descriptor must be a 10-element list");
  Slope sl{};
  SEXP design = VECTOR_ELT(slope, 0);
  if (TYPEOF(design) == VECSXP && XLENGTH(design) == 2) {
    SEXP z = VECTOR_ELT(design, 0);
    SEXP cols = VECTOR_ELT(design, 1);
    const MatrixShape zs =
        check_typed_matrix(held, z, REALSXP, kRoutine, "slope$Z_a", 0, 0);
    const R_xlen_t p = check_typed_vector(held, cols, INTSXP, kRoutine, "slope$cols");
    if (p < 1 || p > zs.cols) raise_malformed(held, kRoutine, "slope$cols length out of range");
    const int *c = INTEGER(cols);
    for (R_xlen_t m = 0; m < p; ++m) {
      if (c[m] == NA_INTEGER || c[m] < 1 || c[m] > zs.cols)
        raise_malformed(held, kRoutine, "slope$cols outside Z_a columns");
    }
    sl.design = REAL(z);
    sl.design_rows = zs.rows;
    sl.cols = c;
    sl.p = (int)p;
  } else {
    const MatrixShape zs =
        check_typed_matrix(held, design, REALSXP, kRoutine, "slope$z_a", 0, 0);
    sl.design = REAL(design);
    sl.design_rows = zs.rows;
    sl.cols = nullptr;
    sl.p = zs.cols;
  }
  const int p = sl.p;
  SEXP beta = VECTOR_ELT(slope, 1);
  if (check_typed_vector(held, beta, REALSXP, kRoutine, "slope$beta") != p)
    raise_malformed(held, kRoutine, "slope$beta length mismatch");
  sl.beta = REAL(beta);
  SEXP factor = VECTOR_ELT(slope, 2);
  check_typed_matrix(held, factor, REALSXP, kRoutine, "slope$R", p, p);
  sl.factor = REAL(factor);
  SEXP pivot = VECTOR_ELT(slope, 3);
  if (check_typed_vector(held, pivot, INTSXP, kRoutine, "slope$pivot") != p)
    raise_malformed(held, kRoutine, "slope$pivot length mismatch");
  sl.pivot = INTEGER(pivot);
  for (int l = 0; l < p; ++l) {
    if (sl.pivot[l] == NA_INTEGER || sl.pivot[l] < 1 || sl.pivot[l] > p)
      raise_malformed(held, kRoutine, "slope$pivot outside 1..p");
  }
  SEXP normalizer = VECTOR_ELT(slope, 4);
  if (TYPEOF(normalizer) != REALSXP || XLENGTH(normalizer) != 1)
    raise_malformed(held, kRoutine, "slope$normalizer must be a scalar");
  sl.normalizer = REAL(normalizer)[0];
  if (!std::isfinite(sl.normalizer) || !(sl.normalizer > 0.0))
    raise_malformed(held, kRoutine, "slope$normalizer must be positive finite");
  sl.beta_blk = read_support_list(
      held, VECTOR_ELT(slope, 5), "slope$beta_blk", n_s, &sl.beta_blk_count,
      "slope$beta_blk must have an integer-sized nonempty incidence",
      "slope$beta_blk outside supports");
  SEXP beta_par = VECTOR_ELT(slope, 6);
  check_typed_matrix(held, beta_par, REALSXP, kRoutine, "slope$beta_par", p + 2,
                     sl.beta_blk_count);
  sl.beta_par = REAL(beta_par);
  sl.ctrl_sup = read_support_list(held, VECTOR_ELT(slope, 7), "slope$ctrl_sup",
                                  n_s, &sl.ctrl_count,
                                  "slope$ctrl_sup must be nonempty",
                                  "slope$ctrl_sup outside supports");
  SEXP forcing_beta = VECTOR_ELT(slope, 8);
  check_typed_matrix(held, forcing_beta, REALSXP, kRoutine, "slope$forcing_beta",
                     p, sl.ctrl_count);
  sl.forcing_beta = REAL(forcing_beta);
  return sl;
}

void read_slope_tail(int held, SEXP slope, Slope *sl, int n_b, int n_links) {
  SEXP tail = VECTOR_ELT(slope, 9);
  if (TYPEOF(tail) != VECSXP || XLENGTH(tail) != 2)
    raise_malformed(held, kRoutine, "OR slope tail must be list(blk_L_meand, lnk_c)");
  SEXP meand = VECTOR_ELT(tail, 0);
  SEXP lnk_c = VECTOR_ELT(tail, 1);
  check_typed_matrix(held, meand, REALSXP, kRoutine, "blk_L_meand", sl->p + 1, n_b);
  check_typed_matrix(held, lnk_c, REALSXP, kRoutine, "lnk_c", sl->p, n_links);
  sl->blk_L_meand = REAL(meand);
  sl->lnk_c = REAL(lnk_c);
}

// ---- computation layers -------------------------------------------------

// Slope IF of every chunk row into `slope_if` (B x p, zero on entry): the
// score of the slope blocks plus the control forcing, pulled back through
// the pivoted triangular factor. False with the status set on a failure.
bool form_slope_if(int held, const PanelReader &rd, const SupportDescriptor &sup,
                   const Slope &sl, double *slope_if, int *status) {
  const int n = rd.chunk_row_count;
  const int p = sl.p;
  double *score = slope_if;  // the score is solved in place, row by row
  for (int b = 0; b < sl.beta_blk_count; ++b) {
    R_CheckUserInterrupt();
    const double *par = sl.beta_par + (int64_t)(p + 2) * b;
    const double D = par[0], E = par[1];
    const double *q = par + 2;
    const int k = sl.beta_blk[b] - 1;
    const double F = std::fabs(sup.par[3 * (int64_t)k + 2]);
    for (int i = 0; i < n; ++i) {
      if (!row_in_support(rd, sup, i, k)) continue;
      const int a = slope_unit(held, rd, sl, i);
      const double d = support_difference(rd, sup, i, k);
      if (!std::isfinite(d)) return fail(status, 10, 2, b + 1, i + 1);
      double fit = 0.0;
      for (int m = 0; m < p; ++m) fit += (D * design_at(sl, a, m)) * sl.beta[m];
      const double residual = (row_weight(rd, i) * F) * ((d - E) - fit);
      for (int l = 0; l < p; ++l)
        score[i + (int64_t)n * l] += residual * (D * design_at(sl, a, l) - q[l]);
    }
  }
  for (int l = 0; l < p; ++l) {
    for (int i = 0; i < n; ++i) {
      // forcing of the control supports, summed in their listed order
      double forced = 0.0;
      for (int m = 0; m < sl.ctrl_count; ++m) {
        const int k = sl.ctrl_sup[m] - 1;
        forced += row_in_support(rd, sup, i, k)
                      ? row_forcing(rd, sup, i, k) *
                            sl.forcing_beta[l + (int64_t)p * m]
                      : 0.0;
      }
      double &s = score[i + (int64_t)n * l];
      s += forced;
      if (!std::isfinite(s)) return fail(status, 11, 2, l + 1, i + 1);
    }
  }
  double *f = (double *)R_alloc((size_t)p, sizeof(double));
  double *g = (double *)R_alloc((size_t)p, sizeof(double));
  double *h = (double *)R_alloc((size_t)p, sizeof(double));
  const double *R = sl.factor;
  for (int i = 0; i < n; ++i) {
    for (int l = 0; l < p; ++l) f[l] = score[i + (int64_t)n * (sl.pivot[l] - 1)];
    // R' g = f, forward
    for (int l = 0; l < p; ++l) {
      double acc = f[l];
      for (int j = 0; j < l; ++j) acc -= R[j + (int64_t)p * l] * g[j];
      g[l] = acc / R[l + (int64_t)p * l];
    }
    // R h = g, backward
    for (int l = p - 1; l >= 0; --l) {
      double acc = g[l];
      for (int j = l + 1; j < p; ++j) acc -= R[l + (int64_t)p * j] * h[j];
      h[l] = acc / R[l + (int64_t)p * l];
    }
    // a repeated pivot leaves some coordinates unwritten: they stay zero
    for (int l = 0; l < p; ++l) score[i + (int64_t)n * l] = 0.0;
    for (int l = 0; l < p; ++l) {
      const double value = sl.normalizer * h[l];
      score[i + (int64_t)n * (sl.pivot[l] - 1)] = value;
      if (!std::isfinite(value)) return fail(status, 12, 2, l + 1, i + 1);
    }
  }
  return true;
}

// Block IF columns psi (B x n_b).
void form_block_columns(int held, const PanelReader &rd,
                        const SupportDescriptor &sup, const BlockDescriptor &blk,
                        const double *blk_par, const Slope &sl,
                        const double *slope_if, double *psi) {
  const int n = rd.chunk_row_count;
  const int p = sl.p;
  for (int b = 0; b < blk.count; ++b) {
    R_CheckUserInterrupt();
    const double *par = blk_par + 3 * (int64_t)b;
    const double alpha = par[0], divisor = par[1];
    const double lambda = p ? sl.blk_L_meand[(int64_t)(p + 1) * b] : 0.0;
    const double *mean_design = p ? sl.blk_L_meand + (int64_t)(p + 1) * b + 1 : nullptr;
    for (int i = 0; i < n; ++i) {
      double correction = 0.0;  // kappa_b: slope IF against the block's mean design
      for (int k = 0; k < p; ++k)
        correction += slope_if[i + (int64_t)n * k] * mean_design[k];
      const double w = row_weight(rd, i);
      double value;
      if (!blk.ragged) {
        const int k = blk.support[b] - 1;
        double x = 0.0, u = 0.0;
        if (row_in_support(rd, sup, i, k)) {
          const double fit = slope_fit(held, rd, sl, i, lambda);
          const double d = support_difference(rd, sup, i, k);
          x = ((d - alpha) - fit) * (w * sup.par[3 * (int64_t)k + 2]);
          u = row_forcing(rd, sup, i, k);
        }
        value = ((0.0 + x) + (0.0 + par[2] * u)) / divisor - correction;
      } else {
        double residuals = 0.0;  // T: own-cohort residuals of the incidences
        double forcing = 0.0;    // U: forcing of every incidence
        bool have_fit = false;
        double fit = 0.0;
        for (int m = blk.offsets[b] - 1; m < blk.offsets[b + 1] - 1; ++m) {
          const int k = blk.positions[m] - 1;
          if (row_in_support(rd, sup, i, k)) {
            if (!have_fit) {
              fit = slope_fit(held, rd, sl, i, lambda);
              have_fit = true;
            }
            const double d = support_difference(rd, sup, i, k);
            residuals += (w * sup.par[3 * (int64_t)k + 2]) * ((d - alpha) - fit);
          }
          forcing += blk.forcing[m] * row_forcing(rd, sup, i, k);
        }
        value = (residuals + forcing) / divisor - correction;
      }
      psi[i + (int64_t)n * b] = value;
    }
  }
}

void form_link_columns(int held, const PanelReader &rd,
                       const SupportDescriptor &sup, const double *blk_par,
                       const LinkDescriptor &lnk, const Slope &sl,
                       const double *slope_if, const double *psi, double *phi) {
  const int n = rd.chunk_row_count;
  const int p = sl.p;
  for (int l = 0; l < lnk.count; ++l) {
    R_CheckUserInterrupt();
    const int k = lnk.lnk[2 * (int64_t)l] - 1;
    const int b = lnk.lnk[2 * (int64_t)l + 1] - 1;
    const double alpha = blk_par[3 * (int64_t)b];
    const double *par = lnk.par + 3 * (int64_t)l;
    const double offset = par[0], divisor = par[1], coefficient = par[2];
    const double lambda = p ? sl.blk_L_meand[(int64_t)(p + 1) * b] : 0.0;
    const double s3 = sup.par[3 * (int64_t)k + 2];
    for (int i = 0; i < n; ++i) {
      double V = 0.0, U = 0.0;
      if (row_in_support(rd, sup, i, k)) {
        const double fit = slope_fit(held, rd, sl, i, lambda);
        const double d = support_difference(rd, sup, i, k);
        V = ((row_weight(rd, i) * s3) * (((d - alpha) - fit) - offset)) / divisor;
        U = row_forcing(rd, sup, i, k);
      }
      double slope_term = 0.0;
      for (int m = 0; m < p; ++m)
        slope_term += slope_if[i + (int64_t)n * m] * sl.lnk_c[m + (int64_t)p * l];
      phi[i + (int64_t)n * l] =
          ((V - psi[i + (int64_t)n * b]) - slope_term) + (0.0 + coefficient * U);
    }
  }
}

}  // namespace

SEXP C_gmm_cp08_or_if_chunk(SEXP y, SEXP date_start, SEXP post_a_index,
                            SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                            SEXP a_index, SEXP w, SEXP dates, SEXP sup,
                            SEXP sup_par, SEXP blk, SEXP blk_par, SEXP lnk,
                            SEXP lnk_par, SEXP dimnames,
                            SEXP max_matrix_entries) {
  enter_validated_routine();
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  read_frame(kRoutine, &rd, rows, cohort_index, a_index, w);
  read_postings(kRoutine, &rd, y, date_start, post_a_index, post_obs_index, dates);
  const SupportDescriptor supports = read_support_descriptor(kRoutine, sup, sup_par);
  const BlockDescriptor blocks = read_block_descriptor(kRoutine, blk);
  check_typed_matrix(0, blk_par, REALSXP, kRoutine, "blk_par", 3, blocks.count);
  const LinkDescriptor links = read_link_descriptor(kRoutine, lnk, lnk_par);
  if (dimnames != R_NilValue) check_dimnames_tail(dimnames, links.count, kRoutine);
  check_support_ranges(kRoutine, &supports, rd.gather_date_count);
  check_block_supports(kRoutine, &blocks, supports.count);
  check_link_ranges(kRoutine, &links, supports.count, blocks.count);

  const int B = rd.chunk_row_count;
  const int G = rd.gather_date_count;
  const int L = links.count;
  charge_entries(0, B, L, budget, "C_gmm_cp08_or_if_chunk IF (B x L)");
  charge_entries(0, B, blocks.count, budget,
                 "C_gmm_cp08_or_if_chunk block IF columns");
  charge_entries(0, B, G, budget, "C_gmm_cp08_or_if_chunk endpoint gather");

  int held = 0;
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, B, L));
  ++held;
  SEXP status = new_status_vector(&held);
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 4));
  ++held;
  refuse_if_aliased(held, phi, y, kAliasMessage);
  refuse_if_aliased(held, phi, w, kAliasMessage);
  if (blocks.ragged)
    refuse_if_aliased(held, phi, blocks.forcing_vector, kAliasMessage);

  double *phi_values = REAL(phi);
  for (int64_t e = 0; e < (int64_t)B * L; ++e) phi_values[e] = 0.0;
  int *status_values = INTEGER(status);
  if (dimnames != R_NilValue) {
    SEXP link_names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(link_names, 1, VECTOR_ELT(dimnames, 1));
    Rf_setAttrib(phi, R_DimNamesSymbol, link_names);
    UNPROTECT(1);
  }
  double *psi = (double *)R_alloc((size_t)B * blocks.count, sizeof(double));
  attach_reader_caches(&rd, (double *)R_alloc((size_t)B * G, sizeof(double)),
                       (unsigned char *)R_alloc((size_t)B * G, 1));
  const double *block_par = REAL(blk_par);

  // Layer 1: every support's rows posted, finite and differenced.
  bool ok = true;
  for (int k = 0; ok && k < supports.count; ++k) {
    R_CheckUserInterrupt();
    const int cohort = support_cohort(supports, k);
    int row = 0;
    const int code = check_support_rows(&rd, &cohort, 1,
                                        supports.sup[3 * (int64_t)k + 1] - 1,
                                        supports.sup[3 * (int64_t)k + 2] - 1,
                                        false, &row);
    if (code != 0) ok = fail(status_values, code, 1, k + 1, row);
  }
  // Layer 2: the slope IF, when the call carries a slope descriptor.
  Slope slope{};
  double *slope_if = nullptr;
  SEXP slope_descriptor =
      dimnames == R_NilValue ? R_NilValue : VECTOR_ELT(dimnames, 0);
  if (ok && slope_descriptor != R_NilValue) {
    slope = read_slope(held, slope_descriptor, supports.count);
    charge_entries(held, B, slope.p, budget, "cp08_or_slope_if slope IF (B x p)");
    slope_if = (double *)R_alloc((size_t)B * slope.p, sizeof(double));
    for (int64_t e = 0; e < (int64_t)B * slope.p; ++e) slope_if[e] = 0.0;
    ok = form_slope_if(held, rd, supports, slope, slope_if, status_values);
    if (ok) read_slope_tail(held, slope_descriptor, &slope, blocks.count, L);
  }
  // Layer 3: block columns, then the link columns of the output.
  if (ok) {
    form_block_columns(held, rd, supports, blocks, block_par, slope, slope_if, psi);
    form_link_columns(held, rd, supports, block_par, links, slope, slope_if, psi,
                      phi_values);
    for (int l = 0; ok && l < L; ++l) {
      for (int i = 0; i < B; ++i) {
        if (!std::isfinite(phi_values[i + (int64_t)B * l])) {
          ok = fail(status_values, 5, 3, l + 1, i + 1);
          break;
        }
      }
    }
  }

  double *count_values = REAL(counts);
  count_values[0] = rd.lookup_counter;
  count_values[1] = rd.read_counter;
  count_values[2] = G;
  count_values[3] = (double)B * (double)L;

  static const char *const kNames[] = {"phi", "status", "counts"};
  const SEXP values[] = {phi, status, counts};
  SEXP out = build_named_list(&held, 3, kNames, values);
  UNPROTECT(held);
  return out;
}
