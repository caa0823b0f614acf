// DR influence of separately estimated models on the bounded posting
// layout: each model has its own local outcome regression (a local block of
// kept design columns with its control supports) and its own treatment
// model. A thirteen-field descriptor record and the V11 operator list,
// whose element names are verified against a fixed plan, describe them.
// One IF column per model, scattered to the model's output columns.
//
// Status (code, layer, item, row): (2 | 3, 1, support, row) an endpoint or
// the difference is not finite; (27, 2, model, row) a linear predictor,
// probability or odds that is not finite; (7, 2, model, row) a model IF
// value that is not finite. Models are finished in local-block order; no
// column is scattered once a status is set.
#include <cstring>

#include "sparse/sparse.h"

namespace {

// Routine name passed to every malformed-input and status report from this file.
const char *const kRoutine = "C_gmm_dr_separate_sparse_if";
constexpr int64_t kMaxIndexCount = 2147483647;  // 2^31 - 1
// Number of elements the descriptor record must have, in the order of the Descriptor enum.
constexpr int kDescriptorFields = 13;
constexpr int kV11Checked = 34;  // elements covered by the alias check

// Positions 0..12 of the thirteen-element descriptor record.
enum Descriptor : int {
  kIntercept = 0, kSupports, kQuantities, kLocalBlocks, kLocalBlockPar, kKept,
  kCoefficients, kMeanDesign, kModelBlocks, kGamma, kModelMeans, kLoadings,
  kTreatmentCols
};

// 0-based positions of the V11 elements the kernel reads.
enum V11 : int {
  // kP is position 10 and kV11End is 30, so twenty elements are name-checked. Each one's expected
  // name is kV11Names[position - kP].
  kP = 10, kModelOrder, kBlockStart, kBlockCount, kControlStart, kControlCount,
  kControlPos, kLinkOrder, kLinkStart, kLinkCount, kAdjStart, kOrAdj, kOrCenter,
  kOrUpStart, kOrUp, kEta, kSupportStart, kSupportCount, kSupportPos, kPropUp,
  kV11End
};
// These names must stay in the same order as the V11 enum, because read_projected compares them
// position by position.
const char *const kV11Names[] = {
    "p", "model_order", "block_start", "block_count", "control_start",
    "control_count", "control_pos", "link_order", "link_start", "link_count",
    "adj_start", "or_adj", "or_center", "or_up_start", "or_up", "eta",
    "support_start", "support_count", "support_pos", "prop_up"};

// Views into the descriptor record and the V11 list, obtained through INTEGER and REAL. They stay
// valid only while those R vectors are alive. Every offset and position stored here has been
// range-checked by read_projected.
struct Projected {
  int intercept;
  const int *supports;      // 3 x n_s
  const double *quantities; // 3 x n_s: q1, q2, q3
  int n_s;
  const int *blocks;        // 2 x n_lb: kept start, count
  const double *block_par;  // 2 x n_lb: lambda, alpha
  int n_lb;
  const int *kept;
  const double *beta;
  const double *mean_design;
  int k;
  const int *model_blocks;  // n_m
  int n_m;
  const double *gamma;      // n_t x n_m
  const double *model_means;  // 4 x n_m
  // One loading per support incidence, aligned element by element with support_pos and prop_up.
  const double *loadings;   // S
  // Total number of support incidences over all models. Each model owns the contiguous span given
  // by support_start and support_count.
  int64_t S;
  const int *trt_cols;
  int n_t;
  // V11
  const int *p;
  const int *model_order;
  const double *block_start;
  const int *block_count;
  const double *control_start;
  const int *control_count;
  const double *control_pos;
  int64_t n_control_pos;
  const int *link_order;
  // Number of output columns, taken from the length of link_order.
  int L_out;
  const double *link_start;
  const int *link_count;
  const double *adj_start;
  const double *or_adj;
  int64_t n_or_adj;
  const double *or_center;
  const double *or_up_start;
  const double *or_up;
  int64_t n_or_up;
  const double *eta;        // n_t x n_m
  const double *support_start;
  const int *support_count;
  const double *support_pos;
  const double *prop_up;
};

// Raises the malformed-input error with nothing held, so callers must use it only before anything
// is protected.
[[noreturn]] void refuse(const char *detail) { raise_malformed(0, kRoutine, detail); }

R_xlen_t typed_length(SEXP x, SEXPTYPE type, const char *label) {
  return check_typed_vector(0, x, type, kRoutine, label);
}

// A V11 element of `type` and, when `length` >= 0, that length.
SEXP v11_field(SEXP operators, int position, SEXPTYPE type, int64_t length) {
  SEXP x = VECTOR_ELT(operators, position);
  // Classed objects are refused even when their type and length match.
  if (TYPEOF(x) != type || OBJECT(x) || (length >= 0 && XLENGTH(x) != length))
    refuse("V11 field length differs");
  return x;
}

// A double-valued 1-based offset: finite and an integer value in
// 1..2^31 - 1.
int v11_offset(double start) {
  // For example, 3.0 yields 3, while 2.5, 0.0, NaN and anything above 2^31 - 1 are refused.
  if (!R_FINITE(start) || start != std::floor(start) || start < 1.0 ||
      start > (double)kMaxIndexCount)
    refuse("noninteger V11 offset");
  return (int)start;
}

void check_positions(const double *v, int64_t n, int n_s) {
  // Each position must be a whole number in 1..n_s, because it is later used as a 0-based support
  // column after subtracting 1.
  for (int64_t q = 0; q < n; ++q)
    if (!R_FINITE(v[q]) || v[q] != std::floor(v[q]) || v[q] < 1.0 || v[q] > n_s)
      refuse("V11 position outside its source index");
}

// Validates the descriptor record and the V11 list against each other and against the panel, then
// returns their views. Dimensions are checked before any pointer is read. Every span later used
// for indexing is proven in range and contiguous, so the kernels below index without checks.
Projected read_projected(SEXP d, SEXP operators, const BoundedPanel &bp) {
  Projected r{};
  SEXP f[kDescriptorFields];
  for (int q = 0; q < kDescriptorFields; ++q) f[q] = VECTOR_ELT(d, q);
  r.intercept = read_binary_flag(0, kRoutine, f[kIntercept], "invalid intercept flag");
  r.n_s = check_flat_matrix(0, kRoutine, f[kSupports], INTSXP, 3, -1, "supports").cols;
  check_flat_matrix(0, kRoutine, f[kQuantities], REALSXP, 3, r.n_s, "support quantities");
  r.n_lb = check_flat_matrix(0, kRoutine, f[kLocalBlocks], INTSXP, 2, -1, "local blocks").cols;
  check_flat_matrix(0, kRoutine, f[kLocalBlockPar], REALSXP, 2, r.n_lb, "local block parameters");
  const R_xlen_t k = typed_length(f[kKept], INTSXP, "local kept columns");
  const R_xlen_t n_beta = typed_length(f[kCoefficients], REALSXP, "local coefficients");
  const R_xlen_t n_mean = typed_length(f[kMeanDesign], REALSXP, "local mean design");
  const R_xlen_t n_m = typed_length(f[kModelBlocks], INTSXP, "model local blocks");
  const R_xlen_t n_t = typed_length(f[kTreatmentCols], INTSXP, "treatment columns");
  // The product n_m * n_t is bounded because gamma and eta are both n_t x n_m.
  if (r.n_s == 0 || r.n_lb == 0 || n_m < 1 || n_m > kMaxIndexCount || n_t < 1 ||
      n_t > kMaxIndexCount || k > kMaxIndexCount || (int64_t)n_m * n_t > kMaxIndexCount ||
      n_beta != k || n_mean != k)
    refuse("invalid local coefficient/model dimensions");
  r.k = (int)k;
  r.n_m = (int)n_m;
  r.n_t = (int)n_t;
  check_flat_matrix(0, kRoutine, f[kGamma], REALSXP, r.n_t, r.n_m,
                    "actual fitted treatment coefficients");
  check_flat_matrix(0, kRoutine, f[kModelMeans], REALSXP, 4, r.n_m, "model means and normalizers");
  r.S = typed_length(f[kLoadings], REALSXP, "selection loadings");
  if (r.S > kMaxIndexCount) refuse("model support incidence exceeds integer capacity");

  // The V11 plan: names verified at their positions, then types and lengths.
  if (TYPEOF(operators) != VECSXP || OBJECT(operators) || XLENGTH(operators) <= 33)
    refuse("V11 field layout differs from its issued plan");
  SEXP names = Rf_getAttrib(operators, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(operators))
    refuse("V11 field layout differs from its issued plan");
  // Only positions 10..29 are compared by name. The remaining elements are only counted.
  for (int q = kP; q < kV11End; ++q) {
    SEXP name = STRING_ELT(names, q);
    if (name == NA_STRING || std::strcmp(CHAR(name), kV11Names[q - kP]) != 0)
      refuse("V11 field layout differs from its issued plan");
  }
  const int64_t n_lb = r.n_lb, models = r.n_m;
  r.p = INTEGER(v11_field(operators, kP, INTSXP, n_lb));
  r.model_order = INTEGER(v11_field(operators, kModelOrder, INTSXP, models));
  r.block_start = REAL(v11_field(operators, kBlockStart, REALSXP, n_lb));
  r.block_count = INTEGER(v11_field(operators, kBlockCount, INTSXP, n_lb));
  r.control_start = REAL(v11_field(operators, kControlStart, REALSXP, n_lb));
  r.control_count = INTEGER(v11_field(operators, kControlCount, INTSXP, n_lb));
  SEXP control_pos = v11_field(operators, kControlPos, REALSXP, -1);
  SEXP link_order = v11_field(operators, kLinkOrder, INTSXP, -1);
  r.link_start = REAL(v11_field(operators, kLinkStart, REALSXP, models));
  r.link_count = INTEGER(v11_field(operators, kLinkCount, INTSXP, models));
  r.adj_start = REAL(v11_field(operators, kAdjStart, REALSXP, models));
  SEXP or_adj = v11_field(operators, kOrAdj, REALSXP, -1);
  r.or_center = REAL(v11_field(operators, kOrCenter, REALSXP, models));
  r.or_up_start = REAL(v11_field(operators, kOrUpStart, REALSXP, models));
  SEXP or_up = v11_field(operators, kOrUp, REALSXP, -1);
  r.eta = REAL(v11_field(operators, kEta, REALSXP, (int64_t)r.n_t * r.n_m));
  r.support_start = REAL(v11_field(operators, kSupportStart, REALSXP, models));
  r.support_count = INTEGER(v11_field(operators, kSupportCount, INTSXP, models));
  r.support_pos = REAL(v11_field(operators, kSupportPos, REALSXP, r.S));
  r.prop_up = REAL(v11_field(operators, kPropUp, REALSXP, r.S));
  r.n_control_pos = XLENGTH(control_pos);
  r.n_or_adj = XLENGTH(or_adj);
  r.n_or_up = XLENGTH(or_up);
  if (r.n_control_pos > kMaxIndexCount || r.n_or_adj > kMaxIndexCount ||
      r.n_or_up > kMaxIndexCount)
    refuse("V11 operator exceeds integer capacity");
  const R_xlen_t L_out = XLENGTH(link_order);
  if (L_out < 1 || L_out > kMaxIndexCount) refuse("invalid output width");
  r.L_out = (int)L_out;
  r.control_pos = REAL(control_pos);
  r.or_adj = REAL(or_adj);
  r.or_up = REAL(or_up);
  r.link_order = INTEGER(link_order);

  r.kept = INTEGER(f[kKept]);
  r.trt_cols = INTEGER(f[kTreatmentCols]);
  r.model_blocks = INTEGER(f[kModelBlocks]);
  // Kept and treatment columns must index the source design. model_blocks must index local blocks,
  // and both orders must index their own ranges.
  check_index_range(0, kRoutine, r.kept, k, bp.design_cols, "local column outside source design");
  check_index_range(0, kRoutine, r.trt_cols, n_t, bp.design_cols, "treatment column outside source design");
  check_index_range(0, kRoutine, r.model_blocks, n_m, r.n_lb, "model outside local blocks");
  check_index_range(0, kRoutine, r.model_order, n_m, r.n_m, "model order outside requested models");
  check_index_range(0, kRoutine, r.link_order, L_out, r.L_out, "link order outside output");
  check_positions(r.control_pos, r.n_control_pos, r.n_s);
  check_positions(r.support_pos, r.S, r.n_s);
  check_date_bounds(0, kRoutine, bp);

  r.supports = INTEGER(f[kSupports]);
  r.quantities = REAL(f[kQuantities]);
  r.blocks = INTEGER(f[kLocalBlocks]);
  r.block_par = REAL(f[kLocalBlockPar]);
  r.beta = REAL(f[kCoefficients]);
  r.mean_design = REAL(f[kMeanDesign]);
  r.gamma = REAL(f[kGamma]);
  r.model_means = REAL(f[kModelMeans]);
  r.loadings = REAL(f[kLoadings]);
  // Each support column holds a cohort and two date indices. q2 is its rate divisor, so it must be
  // finite and nonzero.
  for (int j = 0; j < r.n_s; ++j) {
    const int *sup = r.supports + 3 * (int64_t)j;
    if (sup[0] == NA_INTEGER || sup[0] < 1) refuse("invalid support cohort");
    for (int e = 1; e <= 2; ++e)
      if (sup[e] == NA_INTEGER || sup[e] < 1 || sup[e] > bp.date_count)
        refuse("support date outside gather");
    // the rate divides by q2
    const double q2 = r.quantities[3 * (int64_t)j + 1];
    if (!R_FINITE(q2) || q2 == 0.0) refuse("zero or nonfinite support divisor");
  }
  // Block b's models must start exactly where block b - 1's ended. For example, block counts 2 and
  // 1 need starts 1 and 3, and n_m = 3.
  int64_t model_next = 1;
  for (int b = 0; b < r.n_lb; ++b) {
    const int *blk = r.blocks + 2 * (int64_t)b;
    check_operator_span(0, kRoutine, blk[0], blk[1], r.k);
    if (blk[1] != r.p[b]) refuse("local basis differs from V11 owner");
    const int model_start = v11_offset(r.block_start[b]);
    check_operator_span(0, kRoutine, model_start, r.block_count[b], r.n_m);
    const int control_start = v11_offset(r.control_start[b]);
    check_operator_span(0, kRoutine, control_start, r.control_count[b], r.n_control_pos);
    // Every model in block b's span of model_order must name b as its local block.
    for (int q = 0; q < r.block_count[b]; ++q)
      if (r.model_blocks[r.model_order[model_start - 1 + q] - 1] != b + 1)
        refuse("model order differs from its frozen outcome owner");
    if (model_start != model_next)
      refuse("V11 model/link spans do not cover requested outputs");
    model_next += r.block_count[b];
  }
  if (model_next - 1 != r.n_m) refuse("V11 model/link spans do not cover requested outputs");
  // Walked in model_order, the support and link spans must tile 1..S and 1..L_out with no gaps or
  // overlaps.
  int64_t support_next = 1;
  int64_t link_next = 1;
  for (int q = 0; q < r.n_m; ++q) {
    const int m = r.model_order[q] - 1;
    const int b = r.model_blocks[m] - 1;
    check_operator_span(0, kRoutine, v11_offset(r.adj_start[m]), r.blocks[2 * (int64_t)b + 1],
                        r.n_or_adj);
    check_operator_span(0, kRoutine, v11_offset(r.or_up_start[m]), r.control_count[b],
                        r.n_or_up);
    const int support_start = v11_offset(r.support_start[m]);
    check_operator_span(0, kRoutine, support_start, r.support_count[m], r.S);
    const int link_start = v11_offset(r.link_start[m]);
    check_operator_span(0, kRoutine, link_start, r.link_count[m], r.L_out);
    if (support_start != support_next || link_start != link_next)
      refuse("V11 link/support spans are not the original partition");
    // Each model needs at least two supports. The first one of its span is the one model_value
    // weights with D = 1.
    if (r.support_count[m] < 2) refuse("empty actual model risk set");
    support_next += r.support_count[m];
    link_next += r.link_count[m];
  }
  if (support_next - 1 != r.S || link_next - 1 != r.L_out)
    refuse("V11 model/link spans do not cover requested outputs");
  return r;
}

// Rates of every support (N x n_s); false with the status set on a failure.
bool support_rates(int held, SparseCells *cells, const PanelReader &rd, const Projected &r,
                   double *rates, int *status) {
  const int N = rd.chunk_row_count;
  for (int j = 0; j < r.n_s; ++j) {
    R_CheckUserInterrupt();
    const int *sup = r.supports + 3 * (int64_t)j;
    const double *q = r.quantities + 3 * (int64_t)j;
    for (int i = 0; i < N; ++i) {
      const int f = rd.chunk_rows[i] - 1;
      // Rows of other cohorts leave their rate at the zero the caller wrote.
      if (rd.cohorts[f] != sup[0]) continue;
      const int a = rd.units[f];
      double present = 0.0;
      if (pair_present(held, cells, i, a, sup[1] - 1, sup[2] - 1)) {
        bool nonfinite = false;
        pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &nonfinite);
        if (nonfinite) {
          set_status(status, kStatusNonfiniteOutcome, 1, j + 1, i + 1);
          return false;
        }
        present = 1.0;
      }
      // For example, with w = 2, a present pair, a = 3, q1 = 0.25 and q2 = 0.5, the rate is 2 * (1
      // - 0.25) / 0.5 = 3. An absent pair with a = 0 gives 0.
      rates[i + (int64_t)N * j] = (rd.weights[f] * (present - (a != 0 ? 1.0 : 0.0) * q[0])) / q[1];
    }
    // The second pass checks the value pair_delta returns, not its flag. This failure is reported
    // with the non-finite difference status.
    for (int i = 0; i < N; ++i) {
      const int f = rd.chunk_rows[i] - 1;
      if (rd.cohorts[f] != sup[0] || !pair_present(held, cells, i, rd.units[f], sup[1] - 1, sup[2] - 1))
        continue;
      bool ignored = false;
      if (!R_FINITE(pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &ignored))) {
        set_status(status, kStatusNonfiniteDifference, 1, j + 1, i + 1);
        return false;
      }
    }
  }
  return true;
}

// IF of model m at chunk row i; false with the status set on a failure.
bool model_value(int held, SparseCells *cells, const PanelReader &rd, const BoundedPanel &bp,
                 const Projected &r, const double *rates, int m, int i, double *value,
                 int *status) {
  const int N = rd.chunk_row_count;
  const int f = rd.chunk_rows[i] - 1;
  const int a = rd.units[f];
  const int h = rd.cohorts[f];
  const double w = rd.weights[f];
  // b is the model's local block, which supplies the kept columns, the basis width K and the
  // parameters lambda and alpha.
  const int b = r.model_blocks[m] - 1;
  const int kept_start = r.blocks[2 * (int64_t)b] - 1;
  const int K = r.blocks[2 * (int64_t)b + 1];
  const double lambda = r.block_par[2 * (int64_t)b], alpha = r.block_par[2 * (int64_t)b + 1];
  // fit and the adjoint-weighted design need a design row: only rows posted
  // at some support (a >= 1) reach them
  auto fit_of = [&]() {
    double fit = 0.0;
    for (int q = 0; q < K; ++q)
      fit += (lambda * design_value(bp, a, r.kept[kept_start + q])) * r.beta[kept_start + q];
    return fit;
  };
  // pair_of yields a difference only for supports of this row's cohort whose pair is present.
  // Callers skip the support otherwise.
  auto pair_of = [&](int j, double *delta) {
    const int *sup = r.supports + 3 * (int64_t)j;
    if (sup[0] != h || !pair_present(held, cells, i, a, sup[1] - 1, sup[2] - 1)) return false;
    bool ignored = false;
    *delta = pair_delta(held, cells, i, sup[1] - 1, sup[2] - 1, &ignored);
    return true;
  };

  double F = 0.0;
  // A block with no kept columns contributes no outcome-regression term, so F stays 0.
  if (K > 0) {
    // The offset casts are exact because read_projected accepted them through v11_offset.
    const int control_start = (int)r.control_start[b] - 1;
    const int controls = r.control_count[b];
    double G, H = 0.0;
    // With no controls, G is just -or_center[m] and H stays 0.
    if (controls == 0) {
      G = -r.or_center[m];
    } else {
      double sum = 0.0;
      for (int c = 0; c < controls; ++c) {
        const int x = (int)r.control_pos[control_start + c] - 1;
        double delta;
        if (!pair_of(x, &delta)) continue;
        const double e = (delta - alpha) - fit_of();
        const int adj = (int)r.adj_start[m] - 1;
        double A = 0.0;
        for (int q = 0; q < K; ++q)
          A += (lambda * design_value(bp, a, r.kept[kept_start + q]) -
                (r.intercept ? r.mean_design[kept_start + q] : 0.0)) *
               r.or_adj[adj + q];
        // Each present control pair adds its residual times the adjoint-weighted design, scaled by
        // the row weight and the control support's q3.
        sum += ((w * r.quantities[3 * (int64_t)x + 2]) * e) * A;
      }
      G = sum - r.or_center[m];
      const int up_start = (int)r.or_up_start[m] - 1;
      // H reads the rate of every control for this row, including rows whose pair is absent. Those
      // rates are zero only when the row's cohort differs.
      for (int c = 0; c < controls; ++c) {
        const int x = (int)r.control_pos[control_start + c] - 1;
        H += rates[i + (int64_t)N * x] * r.or_up[up_start + c];
      }
    }
    F = -(G + H);
  }
  const double *means = r.model_means + 4 * (int64_t)m;
  const int support_start = (int)r.support_start[m] - 1;
  double T = 0.0, Kc = 0.0, P = 0.0, R1 = 0.0, R2 = 0.0;
  // R1 and R2 accumulate over every support of the model. T, Kc and P only accumulate at supports
  // where this row's pair is present.
  for (int s = 0; s < r.support_count[m]; ++s) {
    const int j = (int)r.support_pos[support_start + s] - 1;
    const double u = rates[i + (int64_t)N * j];
    R1 += u * r.prop_up[support_start + s];
    R2 += u * r.loadings[support_start + s];
    double delta;
    if (!pair_of(j, &delta)) continue;
    const double e = (delta - alpha) - fit_of();
    double eta = 0.0, C = 0.0;
    for (int t = 0; t < r.n_t; ++t) {
      const double z = design_value(bp, a, r.trt_cols[t]);
      eta += z * r.gamma[(int64_t)r.n_t * m + t];
      C += z * r.eta[(int64_t)r.n_t * m + t];
    }
    double p, odds;
    logistic_odds(eta, &p, &odds);
    if (!R_FINITE(eta) || !R_FINITE(p) || !R_FINITE(odds)) {
      set_status(status, kStatusNonfiniteOdds, 2, m + 1, i + 1);
      return false;
    }
    // D is 1 only at the first support of the model's span. The treated term T uses means[0] and
    // means[2], and the control term Kc uses the odds with means[1] and means[3].
    const double D = s == 0 ? 1.0 : 0.0;
    const double omega = w * r.quantities[3 * (int64_t)j + 2];
    T += ((omega * D) * (e - means[0])) / means[2];
    Kc += (((omega * (1.0 - D)) * odds) * (e - means[1])) / means[3];
    P += (omega * (D - p)) * C;
  }
  *value = ((-P - R1) + ((T - Kc) + F)) + R2;
  if (!R_FINITE(*value)) {
    set_status(status, kStatusNonfiniteDrIf, 2, m + 1, i + 1);
    return false;
  }
  return true;
}

}  // namespace

// Allocates phi (N x L_out) and a status vector. It computes the support rates, then one IF per
// model in local-block order, and copies each model's IF into its link columns. It returns
// list(phi, status), with phi left all zero when a status was set.
SEXP C_gmm_dr_separate_sparse_if(SEXP outcomes, SEXP post_a_index,
                                 SEXP post_obs_index, SEXP rows,
                                 SEXP cohort_index, SEXP a_index, SEXP w,
                                 SEXP date_bounds, SEXP source_design,
                                 SEXP descriptors, SEXP operators,
                                 SEXP max_matrix_entries) {
  enter_validated_routine();
  // The budget may be unbounded, in which case R_FINITE is false and the combined check below is
  // skipped.
  const double budget = entry_budget_or_unbounded(max_matrix_entries);
  PanelReader rd;
  const BoundedPanel bp = read_sparse_chunk(kRoutine, &rd, outcomes, post_a_index, post_obs_index,
                                            rows, cohort_index, a_index, w, date_bounds,
                                            source_design);
  if (!bounded_extent_usable(bp) || TYPEOF(descriptors) != VECSXP || OBJECT(descriptors) ||
      XLENGTH(descriptors) != kDescriptorFields)
    raise_malformed(0, kRoutine, "invalid sparse projected descriptor record");
  const Projected r = read_projected(descriptors, operators, bp);

  const int N = rd.chunk_row_count;
  const uint64_t output = charge_entries(0, N, r.L_out, budget, "projected separate DR output");
  const uint64_t table = charge_entries(0, N, bp.date_count, budget, "projected sparse endpoint table");
  const uint64_t rate_n = charge_entries(0, N, r.n_s, budget, "projected sparse rate scores");
  const uint64_t model_n = charge_entries(0, N, r.n_m, budget, "projected scalar model IFs");
  // The combined bound counts three endpoint tables, the three row buffers, the per-model and
  // per-link bytes and a fixed 1024 slack against the budget.
  if (R_FINITE(budget) &&
      3.0L * table + output + rate_n + model_n + r.n_m + r.L_out + 1024.0L > (long double)budget)
    raise_condition(0, "Projected separate DR concurrent buffers exceed their explicit bound.",
                    VASK_BOUND_ERROR);

  int held = 0;
  SEXP phi = PROTECT(Rf_allocMatrix(REALSXP, N, r.L_out));
  ++held;
  SEXP status = new_status_vector(&held);
  // phi must not share storage with any input it is computed from, including the first 34 V11
  // elements.
  const SEXP sources[] = {outcomes, source_design, w};
  for (SEXP source : sources)
    refuse_if_aliased(held, phi, source, "Projected separate DR output aliases source.");
  refuse_record_alias(held, phi, descriptors, kDescriptorFields,
                      "Projected separate DR output aliases descriptors.");
  for (int q = 0; q < kV11Checked; ++q)
    refuse_if_aliased(held, phi, VECTOR_ELT(operators, q),
                      "Projected separate DR output aliases V11 operators.");
  // The first n_m bytes mark models and the next L_out bytes mark links. Refusing duplicates,
  // together with the earlier range checks, makes both orders permutations.
  unsigned char *seen = (unsigned char *)R_alloc((size_t)r.n_m + (size_t)r.L_out, 1);
  std::memset(seen, 0, (size_t)r.n_m + (size_t)r.L_out);
  for (int q = 0; q < r.n_m; ++q) {
    if (seen[r.model_order[q] - 1]) raise_malformed(held, kRoutine, "duplicate model order");
    seen[r.model_order[q] - 1] = 1;
  }
  for (int q = 0; q < r.L_out; ++q) {
    unsigned char &mark = seen[r.n_m + r.link_order[q] - 1];
    if (mark) raise_malformed(held, kRoutine, "duplicate link order");
    mark = 1;
  }
  double *out = REAL(phi);
  for (int64_t q = 0; q < (int64_t)N * r.L_out; ++q) out[q] = 0.0;
  check_chunk_rows(held, kRoutine, rd, bp, "invalid source F row/cohort/weight");

  SparseCells cells = attach_sparse_cells(kRoutine, &bp, N);
  // Rates must start at zero because support_rates writes only rows in each support's cohort.
  double *rates = (double *)R_alloc((size_t)N * r.n_s, sizeof(double));
  for (int64_t q = 0; q < (int64_t)N * r.n_s; ++q) rates[q] = 0.0;
  // model_if is not cleared. Every entry is written before the scatter, which runs only if all
  // models succeed.
  double *model_if = (double *)R_alloc((size_t)N * r.n_m, sizeof(double));
  int *status_values = INTEGER(status);
  bool ok = support_rates(held, &cells, rd, r, rates, status_values);
  // Models are finished block by block, in model_order within each block. The first failure stops
  // all later models.
  for (int b = 0; ok && b < r.n_lb; ++b) {
    R_CheckUserInterrupt();
    const int start = (int)r.block_start[b] - 1;
    for (int q = 0; ok && q < r.block_count[b]; ++q) {
      const int m = r.model_order[start + q] - 1;
      for (int i = 0; ok && i < N; ++i)
        ok = model_value(held, &cells, rd, bp, r, rates, m, i, model_if + i + (int64_t)N * m,
                         status_values);
    }
  }
  // Each model's IF column is copied unchanged into each of its link_count output columns.
  for (int m = 0; ok && m < r.n_m; ++m) {
    const int start = (int)r.link_start[m] - 1;
    for (int q = 0; q < r.link_count[m]; ++q) {
      double *target = out + (int64_t)N * (r.link_order[start + q] - 1);
      for (int i = 0; i < N; ++i) target[i] = model_if[i + (int64_t)N * m];
    }
  }

  static const char *const kNames[] = {"phi", "status"};
  const SEXP values[] = {phi, status};
  SEXP result = build_named_list(&held, 2, kNames, values);
  UNPROTECT(held);
  return result;
}
