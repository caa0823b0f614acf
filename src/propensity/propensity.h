// Logistic propensity fits and the IPW kernels built on them, plus the small
// numerical routines other folders reuse: list lookup by element name, the
// strict full-rank QR least-squares step and the validated Cholesky factor.
// Every routine here answers unusable input with R NULL and never raises.
#ifndef VASK_PROPENSITY_H
#define VASK_PROPENSITY_H

#include "frame/frame.h"

// ---- shared constants of the logit fits --------------------------------
// Fitted probabilities must lie strictly between these (ten machine epsilons
// away from 0 and 1).
constexpr double kLogitProbFloor = 2.220446049250313e-15;
constexpr double kLogitProbCeiling = 0.9999999999999978;
// Every fitted linear predictor must stay strictly inside (-30, 30).
constexpr double kLogitEtaBound = 30.0;
// Probabilities at or above the cap are capped; their odds become kCappedOdds
// (0.999999 / (1 - 0.999999) in binary64).
constexpr double kLogitProbCap = 0.999999;
constexpr double kCappedOdds = 999998.9999712444;
// Floor applied to sampling rates (reported as the clipping `eps`).
constexpr double kRateFloor = 1e-6;
// Above this linear predictor the probability is 1 / (1 + exp(-eta)).
constexpr double kLargeEta = 40.0;
constexpr double kLn2 = 0.6931471805599453;
// Widest model the fits accept, and the fixed workspace of qr_least_squares.
constexpr int kMaxLogitColumns = 128;
constexpr int kMaxQrColumns = 256;

// ---- shared numerical routines -----------------------------------------
// First element of `list` whose name equals `name` byte for byte (NA names
// skipped). R_UnboundValue, never NULL, when `list` is not a list, its names
// are not a character vector of its length, or nothing matches.
SEXP list_element_named(SEXP list, const char *name);

// Least squares min |z - Xw b| through dqrls_ with tolerance `tol`, refusing
// (0) unless the rank is full and no column was pivoted. `Xw` (n x p) is
// overwritten by the compact QR factor; `coef` receives p coefficients and
// `factor` the p x p upper triangle (full_block == 0) or the whole leading
// p x p block of the compact factor. Returns 1 only when every copied entry
// and coefficient is finite and every diagonal entry of R is nonzero.
int qr_least_squares(double *Xw, const double *z, double *factor, double *coef,
                     int n, int p, double tol, int full_block);

// Upper Cholesky factor (dpotrf_ "U") of the upper triangle of the p x p
// matrix `A` into `out` (strict lower part zero). Returns 1 only when every
// input and output entry is finite and the diagonal is positive.
int cholesky_upper(const double *A, double *out, int p);

// Position (1-based, within lo..hi) of `target` in the ascending integer
// array sorted[0..hi), or -1 when it is absent. When *remembered lies in
// lo..hi and its value does not exceed the target, the search gallops
// forward from it (probes + 1, + 3, + 7, ...) before bisecting; otherwise it
// bisects lo..hi. Afterwards *remembered is the found position, or on a miss
// the insertion point when that lies in lo..hi (else it is left alone).
// Reads only positions lo..hi; never allocates.
int64_t gallop_search(const int *sorted, int64_t lo, int64_t hi, int target,
                      int64_t *remembered);

// ---- folder-shared helpers ---------------------------------------------
// A logit design: a non-object double matrix with 1..kMaxLogitColumns
// columns, at least as many rows, and a dim that matches its length.
struct LogitDesign {
  const double *X;
  int n;
  int p;
};
bool read_logit_design(SEXP X, LogitDesign *design);

// The (epsilon, maxit) control pair of the fits: a double vector of length 2,
// epsilon finite and > 0, maxit the second value truncated toward zero, >= 1.
bool read_fit_control(SEXP control, double *epsilon, int *maxit);

// Column and row names of a matrix's dimnames when they are a character
// vector of the matching length; R_NilValue otherwise.
SEXP matrix_column_names(SEXP x, int cols);
SEXP matrix_row_names(SEXP x, int rows);

// Weighted logistic IRLS from eta = 0, mu = 1/2, beta = 0 with a full-rank
// QR step per iteration. Rows with w = 0 are allowed only when
// `allow_zero_weights` is set; they get working weight 0, stay out of the
// deviance, and must still end with a bounded eta and probability.
struct LogitIrlsProblem {
  const double *X;  // n x p, column-major
  const double *y;  // 0/1 responses
  const double *w;  // prior weights
  int n;
  int p;
  double epsilon;          // relative deviance change that ends the iteration
  int maxit;               // most iterations allowed
  double start_deviance;   // deviance the first change is measured against
  bool allow_zero_weights;
  int full_block;          // passed to qr_least_squares
  // Another least-squares step (A n x p and b overwritten, the p x p upper
  // factor and the coefficients written); nullptr: qr_least_squares.
  bool (*least_squares)(double *A, double *b, double *R_out, double *x_out,
                        int n, int p);
};
struct LogitIrlsFit {
  double *beta;    // p
  double *factor;  // p x p, from the last QR step
  double *eta;     // n
  double *mu;      // n
  int iter;
  double deviance;
  double qr_tol;
};
// Scratch comes from R_alloc; the caller brackets it with vmaxget/vmaxset.
// Returns false on any numerical failure.
bool logit_irls(const LogitIrlsProblem &problem, LogitIrlsFit *fit);

// Screen of the design before a logit fit: false when an entry of X is not
// finite, or when a column's nonzero entries, signed by the response (kept
// where y = 1, negated otherwise), all share one strict sign (the column
// separates the responses). Only rows with w > 0 are signed when `w` is
// given; all rows when it is nullptr. With `refuse_degenerate`, an all-zero
// column or a column equal entry by entry to an earlier one is refused too.
bool logit_design_screen(const double *X, const double *y, const double *w,
                         int n, int p, bool refuse_degenerate);

// 2p - 2 * (binomial log-likelihood of the rows with w > 0), the log
// density taken at the rounded counts round(w y) of round(w) trials.
double binomial_aic(const double *y, const double *w, const double *mu, int n,
                    int p);

// ---- raw IPW pair scans ----------------------------------------------------
// A date pair is two posting ranges (1-based, inclusive) of post_a_index,
// each ordered by strictly increasing A-unit. A range is usable when
// 1 <= first <= last <= posting count (NA fails).
inline bool posting_range_usable(int first, int last, int64_t posting_count) {
  return first != NA_INTEGER && last != NA_INTEGER && first >= 1 &&
         last >= first && (int64_t)last <= posting_count;
}

// Two cursors walking the s-range and the t-range of one pair in step.
struct PairMerge {
  const int *units;  // post_a_index
  int64_t s, s_last;
  int64_t t, t_last;
};
inline PairMerge pair_merge(const int *units, int s_first, int s_last,
                            int t_first, int t_last) {
  return PairMerge{units, s_first, s_last, t_first, t_last};
}
// Advances to the next A-unit posted in both ranges and returns it with its
// two positions; false when a range is exhausted or when the larger current
// A-unit exceeds `limit` (the cursors then stay where they are).
bool next_pair_observation(PairMerge *merge, int64_t limit, int *unit,
                           int64_t *at_s, int64_t *at_t);
// First position of first..last whose A-unit is at least `unit` (last + 1
// when there is none), by bisection of the ordered range.
int64_t first_posting_at_least(const int *units, int64_t first, int64_t last,
                               int unit);

// Fingerprint sums of a set of A-units, modulo kFingerprintPrime: the sums
// of k, k^2 and k^3 for k = A-unit mod the prime, each kept reduced.
constexpr int64_t kFingerprintPrime = 67108859;  // 2^26 - 5
inline void add_fingerprint(int unit, int64_t *s1, int64_t *s2, int64_t *s3) {
  const int64_t k = (int64_t)unit % kFingerprintPrime;
  const int64_t square = (k * k) % kFingerprintPrime;
  *s1 = (*s1 + k) % kFingerprintPrime;
  *s2 = (*s2 + square) % kFingerprintPrime;
  *s3 = (*s3 + (k * square) % kFingerprintPrime) % kFingerprintPrime;
}

// ---- routines ----------------------------------------------------------
extern "C" {
SEXP C_vask_logit_exact_alias(SEXP X);
SEXP C_vask_clip_logit(SEXP x, SEXP beta);
SEXP C_vask_cp04_logit_fast(SEXP X, SEXP y, SEXP w, SEXP tol, SEXP maxit,
                            SEXP N);
// Plain mode: y_or_group the 0/1 response, setup the (epsilon, maxit) pair.
// Risk-set mode (an integer y_or_group and a list setup of length 3): the
// group index and setup = list(info, risk_a_idx, control).
SEXP C_vask_ipw_glm_fit(SEXP X, SEXP y_or_group, SEXP weights, SEXP setup);
// First mode (a double matrix first): Z_use, fit_weights, prob_use, risk_gi,
// risk_w, rates, control = c(N, m). Second mode (a list first): the risk-set
// record, the first-mode factors, y, base index, target index, q, labels.
SEXP C_vask_ipw_hessian(SEXP z_or_fit, SEXP fit_w_or_factors, SEXP prob_or_y,
                        SEXP group_or_base, SEXP risk_w_or_target,
                        SEXP rates_or_q, SEXP control_or_labels);
// Risk set of one date pair for a model whose design is given per A-unit.
SEXP C_vask_custom_ipw_collect(SEXP post_a_index, SEXP post_obs_index,
                               SEXP bounds, SEXP unit_cohorts,
                               SEXP unit_weights, SEXP design, SEXP y,
                               SEXP cohort_groups, SEXP control);
// Dense influence columns of a chunk of consecutive A-units, one per model.
SEXP C_vask_custom_ipw_if_chunk(SEXP chunk, SEXP multipliers,
                                SEXP unit_cohorts, SEXP cohort_groups,
                                SEXP model_units, SEXP model_values,
                                SEXP model_coefficients, SEXP model_scales);
// Complete-frame IPW influence of selection-weighted treatment contrasts
// for a chunk of state rows; NULL for unusable arguments.
SEXP C_gmm_legacy_ipw_chunk(SEXP bundle, SEXP treatment_design, SEXP fits,
                            SEXP chunk, SEXP treatment_ids,
                            SEXP selection_ids, SEXP pair_evaluator,
                            SEXP functions, SEXP budget);
SEXP C_vask_ipw_raw_pair_summary(SEXP post_a_index, SEXP bounds,
                                 SEXP cohort_index, SEXP weight, SEXP control);
SEXP C_vask_ipw_raw_masks_ops(SEXP operation, SEXP post_a_index,
                              SEXP post_obs_index, SEXP bounds,
                              SEXP cohort_index, SEXP cohort_mask, SEXP last);
SEXP C_vask_ipw_raw_if_chunk(SEXP units, SEXP post_a_index,
                             SEXP post_obs_index, SEXP y, SEXP cohort_index,
                             SEXP weight, SEXP design, SEXP pairs, SEXP mask,
                             SEXP models, SEXP parameters);
}

#endif
