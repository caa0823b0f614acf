// Reader of the twenty-field frozen DR operator record shared by the sparse
// DR prepare and assemble kernels. Every count, range, span and partition
// that the kernels rely on is checked here, so the kernels index freely.
#include "sparse/sparse.h"

namespace {

// Validates a twenty-field frozen DR operator list and returns a FrozenDrRecord of counts and raw
// pointers into its fields. read_frozen_dr_record checks the list shape first. It then checks the
// coefficient and output counts, each flat matrix against those counts, and overflow bounds on
// every derived length. Index ranges and the finiteness of all double fields follow, and the
// per-support, per-block and per-model structure comes last. The returned record borrows the
// list's memory, so the list must stay reachable while the record is used.
const char *const kLabel = "C_gmm_dr_sparse";
const char *const kInconsistent = "empty, inconsistent or oversized DR operators";
// Lengths are capped at INT_MAX so each count fits the record's int fields.
constexpr int64_t kMaxIndexCount = 2147483647;  // 2^31 - 1
// This caps g, n_tm and t; four times it, 2^31 - 4, still lies below 2^31.
constexpr int64_t kMaxModelCount = 536870911;   // 2^29 - 1

// These are field positions within the record list, and kFieldCount is the required list length.
enum Field : int {
  kIntercept = 0, kSupports, kSupportPar, kBlocks, kBlockPar, kControls,
  kOrCols, kBeta, kForcingSupports, kForcing, kTrtCols, kModels, kModelPar,
  kModelSupports, kGamma, kCross, kBetaPartials, kUpstream, kLoadings, kLinks,
  kFieldCount
};

// A double field of exactly `length` entries, else the inconsistency detail.
const double *double_field_of_length(int held, SEXP x, int64_t length) {
  if (TYPEOF(x) != REALSXP || OBJECT(x) || XLENGTH(x) != length)
    raise_malformed(held, kLabel, kInconsistent);
  return REAL(x);
}

// Supports form a 3 x m_s column-major matrix of (cohort, date s, date t). Two supports share
// dates when rows 2 and 3 of their columns match, whatever their cohorts.
bool same_dates(const FrozenDrRecord &r, int j, int k) {
  return r.supports[3 * (int64_t)j + 1] == r.supports[3 * (int64_t)k + 1] &&
         r.supports[3 * (int64_t)j + 2] == r.supports[3 * (int64_t)k + 2];
}

}  // namespace

FrozenDrRecord read_frozen_dr_record(int held, SEXP record, int design_cols) {
  if (TYPEOF(record) != VECSXP || OBJECT(record) || XLENGTH(record) != kFieldCount)
    raise_malformed(held, kLabel, "expected twenty frozen DR operator fields");
  FrozenDrRecord r{};
  r.record = record;
  SEXP f[kFieldCount];
  for (int k = 0; k < kFieldCount; ++k) f[k] = VECTOR_ELT(record, k);

  r.intercept = read_binary_flag(held, kLabel, f[kIntercept], "invalid intercept flag");

  const R_xlen_t l = check_typed_vector(held, f[kOrCols], INTSXP, kLabel, "OR kept columns");
  const R_xlen_t g = check_typed_vector(held, f[kTrtCols], INTSXP, kLabel, "treatment columns");
  const R_xlen_t e = check_typed_vector(held, f[kLinks], INTSXP, kLabel, "link positions");
  // g must lie in 1..2^29 - 1 and at least one link is required. l may be zero but must stay two
  // below INT_MAX, because the block parameter matrix has l + 2 rows.
  if (g < 1 || g > kMaxModelCount || l > kMaxIndexCount - 2 || e < 1 ||
      e > kMaxIndexCount)
    raise_malformed(held, kLabel, "invalid coefficient or output dimensions");
  SEXP beta = f[kBeta];
  if (TYPEOF(beta) != REALSXP || OBJECT(beta) || XLENGTH(beta) != l)
    raise_malformed(held, kLabel, "invalid coefficient or output dimensions");
  r.l = (int)l;
  r.g = (int)g;
  r.e = (int)e;

  // Each column count read here becomes the required column count of the matching parameter
  // matrix, so the tables agree column for column. Example: with g = 3 and 5 models, the beta
  // partials must be 12 x 5.
  r.m_s = check_flat_matrix(held, kLabel, f[kSupports], INTSXP, 3, -1, "DR supports").cols;
  check_flat_matrix(held, kLabel, f[kSupportPar], REALSXP, 3, r.m_s, "DR support parameters");
  r.n_gb = check_flat_matrix(held, kLabel, f[kBlocks], INTSXP, 3, -1, "global beta blocks").cols;
  check_flat_matrix(held, kLabel, f[kBlockPar], REALSXP, r.l + 2, r.n_gb,
                    "global beta block parameters");
  r.n_tm = check_flat_matrix(held, kLabel, f[kModels], INTSXP, 4, -1, "treatment models").cols;
  check_flat_matrix(held, kLabel, f[kModelPar], REALSXP, 6, r.n_tm, "treatment model parameters");
  check_flat_matrix(held, kLabel, f[kGamma], REALSXP, r.g, r.n_tm,
                    "fitted treatment coefficients");
  check_flat_matrix(held, kLabel, f[kBetaPartials], REALSXP, 4 * r.g, r.n_tm,
                    "all four beta partials");
  check_flat_matrix(held, kLabel, f[kLoadings], REALSXP, r.l, r.n_tm, "pooled OR loadings");

  const R_xlen_t o = check_typed_vector(held, f[kControls], INTSXP, kLabel,
                                        "global control incidences");
  const R_xlen_t n_f = check_typed_vector(held, f[kForcingSupports], INTSXP, kLabel,
                                          "global beta forcing supports");
  const R_xlen_t t = check_typed_vector(held, f[kModelSupports], INTSXP, kLabel,
                                        "actual model supports");
  const int64_t n_tm = r.n_tm;
  // These bounds keep every product later used as a length or index inside int: 4*g*n_tm for the
  // beta partials, g*n_tm, and t*g for the cross field.
  bool sizes_ok = n_tm >= 1 && n_tm <= kMaxModelCount && r.m_s >= 1 &&
                  4 * (int64_t)g * n_tm < ((int64_t)1 << 31) &&
                  (int64_t)g * n_tm <= kMaxIndexCount && t <= kMaxModelCount &&
                  (int64_t)t * g <= kMaxIndexCount;
  // With coefficients (l > 0), at least one global block is required. With none, there may be no
  // blocks, controls or forcing supports, so forcing has length zero.
  if (l > 0) {
    sizes_ok = sizes_ok && o <= kMaxIndexCount && n_f <= kMaxIndexCount &&
               (int64_t)l * n_f <= kMaxIndexCount && r.n_gb >= 1;
  } else {
    sizes_ok = sizes_ok && r.n_gb == 0 && o == 0 && n_f == 0;
  }
  if (!sizes_ok) raise_malformed(held, kLabel, kInconsistent);
  r.o = (int)o;
  r.n_f = (int)n_f;
  r.t = (int)t;
  // Forcing has l * n_f entries, cross has t * g, and upstream has four per model support.
  r.forcing = double_field_of_length(held, f[kForcing], (int64_t)l * n_f);
  r.cross = double_field_of_length(held, f[kCross], (int64_t)t * g);
  r.upstream = double_field_of_length(held, f[kUpstream], 4 * (int64_t)t);

  r.or_cols = INTEGER(f[kOrCols]);
  r.trt_cols = INTEGER(f[kTrtCols]);
  r.controls = INTEGER(f[kControls]);
  r.forcing_supports = INTEGER(f[kForcingSupports]);
  r.model_supports = INTEGER(f[kModelSupports]);
  r.links = INTEGER(f[kLinks]);
  // Each index is 1-based; link positions must lie in 1..e.
  check_index_range(held, kLabel, r.or_cols, l, design_cols, "OR column outside source design");
  check_index_range(held, kLabel, r.trt_cols, g, design_cols,
                    "treatment column outside source design");
  check_index_range(held, kLabel, r.controls, o, r.m_s, "global control outside supports");
  check_index_range(held, kLabel, r.forcing_supports, n_f, r.m_s, "global forcing outside supports");
  check_index_range(held, kLabel, r.model_supports, t, r.m_s, "model support outside supports");
  check_index_range(held, kLabel, r.links, e, e, "link position outside requested columns");

  // This runs after every field's type and length is settled, so each double field is scanned in
  // full.
  check_frozen_finite(held, kLabel, record, kFieldCount);

  r.supports = INTEGER(f[kSupports]);
  r.support_par = REAL(f[kSupportPar]);
  r.blocks = INTEGER(f[kBlocks]);
  r.block_par = REAL(f[kBlockPar]);
  r.beta = REAL(beta);
  r.models = INTEGER(f[kModels]);
  r.model_par = REAL(f[kModelPar]);
  r.gamma = REAL(f[kGamma]);
  r.beta_partials = REAL(f[kBetaPartials]);
  r.loadings = REAL(f[kLoadings]);

  // !(x > 0.0) refuses zero, negatives and NaN alike.
  for (int j = 0; j < r.m_s; ++j) {
    const int cohort = r.supports[3 * (int64_t)j];
    if (cohort == NA_INTEGER || cohort < 1)
      raise_malformed(held, kLabel, "invalid support cohort");
    const double *par = r.support_par + 3 * (int64_t)j;
    if (!(par[0] > 0.0) || !(par[1] > 0.0) || !(par[2] > 0.0))
      raise_malformed(held, kLabel, "nonpositive fitted support quantities");
  }
  // Each block covers a nonempty span of controls. Its lambda is row 1 of its column in the (l +
  // 2)-row block parameter matrix. Every control in a block must share the dates of the block's
  // first control.
  for (int b = 0; b < r.n_gb; ++b) {
    const int *blk = r.blocks + 3 * (int64_t)b;
    check_operator_span(held, kLabel, blk[0], blk[1], r.o);
    const double lambda = r.block_par[(int64_t)(r.l + 2) * b];
    if (blk[1] == 0 || blk[2] == NA_INTEGER || blk[2] < 1 || !(lambda > 0.0))
      raise_malformed(held, kLabel, "invalid global beta block");
    // Controls hold 1-based support indices that were range-checked against m_s above.
    const int first = r.controls[blk[0] - 1] - 1;
    for (int m = 1; m < blk[1]; ++m) {
      if (!same_dates(r, first, r.controls[blk[0] - 1 + m] - 1))
        raise_malformed(held, kLabel, "global block controls differ in dates");
    }
  }
  // Models must tile model_supports and links in order with no gaps: each start equals one past
  // the previous model's end. Example: support counts 2 and 3 give starts 1 and 3, support_next
  // ends at 6, and t must be 5.
  int64_t support_next = 1;
  int64_t link_next = 1;
  for (int k = 0; k < r.n_tm; ++k) {
    const int *mdl = r.models + 4 * (int64_t)k;
    check_operator_span(held, kLabel, mdl[0], mdl[1], r.t);
    check_operator_span(held, kLabel, mdl[2], mdl[3], r.e);
    const double *par = r.model_par + 6 * (int64_t)k;
    if (mdl[0] != support_next || mdl[2] != link_next || mdl[1] < 2 ||
        !(par[0] > 0.0) || !(par[4] > 0.0) || !(par[5] > 0.0))
      raise_malformed(held, kLabel, "model support/link ranges or normalizers differ");
    const int *own = r.model_supports + (mdl[0] - 1);
    // Within a model, every support shares dates with the first and no two share a cohort; cohorts
    // are compared pairwise, at quadratic cost in the count.
    for (int i = 1; i < mdl[1]; ++i) {
      if (!same_dates(r, own[0] - 1, own[i] - 1))
        raise_malformed(held, kLabel, "model supports differ in dates");
      for (int q = 0; q < i; ++q) {
        if (r.supports[3 * (int64_t)(own[q] - 1)] == r.supports[3 * (int64_t)(own[i] - 1)])
          raise_malformed(held, kLabel, "duplicate actual model cohort");
      }
    }
    support_next += mdl[1];
    link_next += mdl[3];
  }
  // The spans must cover exactly t supports and e links, so no entry is left outside a model.
  if (support_next - 1 != r.t || link_next - 1 != r.e)
    raise_malformed(held, kLabel, "model spans do not partition frozen inputs");
  return r;
}
