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
}

#endif
