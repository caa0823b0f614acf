// Selection-model estimators: the list-form panel, recipe and spec
// records, the row lookups every selection routine shares, the selection
// logit fits and the influence pieces built on them. The imputation,
// augmented and custom IPW kernels read the same records through these
// readers, so each reader takes the smallest argument it can (the state
// list and the owner list separately, not only the panel pair).
//
// Every reader and lookup answers failure (false / -1) and never raises;
// the routines turn failure into R NULL. A reader refuses a missing,
// mistyped, mis-sized or out-of-range element before any index taken from
// it is used: cohort rows, cohort ranges and per-date posting ranges are
// checked once when the panel is read, so the lookups can trust them; the
// values that select an element of another vector (A-units, observation
// indices, first observations, design rows, slope columns) are checked where
// they are used. A present NULL element and a missing one read the same.
//
// Records the influence chunks and the fits share (all 1-based in R):
//
// * Upstream score of a treatment row: h = d log m / d(upstream), m the
//   row's inverse-selection weight a * w / (max(q, 1e-6) * rho). Its first
//   entry is 1 / a (the cohort rate coordinate); then, per selection
//   coefficient, -(1 - q) * d eta / d coefficient while q > 1e-6 (0 below,
//   where the floor freezes m). Single-cell fits: d eta = the design row.
//   Block fits (treatment mode 2): per cohort, the rate column, then the
//   coefficients of the block of the pair cell (independent period logit:
//   the block of the s cell, then the block of the t cell, each (1 - p) of
//   its own period), a block contributing its `alpha` (with an intercept)
//   then its `beta`; a "zero_col" block contributes no column. The R layer
//   lists the coordinate ids of these columns as the fit's `upstream_ids`.
// * Effect vector of a treatment row: o = ((dy - mean_t) a / mass_t,
//   (dy - mean_c) b / mass_c, a, b) with a = D m, b = (1 - D) m odds.
//   cross = sum s h' / N (s = (D - pi) m x, the treatment score), the
//   upstream partials = sum o h' / N: row 1 is d mean_t / d upstream, row 2
//   d mean_c / d upstream, rows 3 and 4 those of mass_t and mass_c.
// * Beta partials (4 x q): the derivatives of mean_t, mean_c, mass_t, mass_c
//   with respect to the treatment coefficients: rows 1 and 3 are zero, row
//   2 = sum (dy - mean_c) b x / (N mass_c), row 4 = sum b x / N, capped rows
//   (constant odds) left out.
// * With these the effect's IF at a row is direct + Up (PU1 - PU2) +
//   V (PB1 - PB2), V = H^-1 (s + cross Up), which equals own + Up' b with
//   own = direct + (PB1 - PB2)' H^-1 s and the loadings
//   b = (PU1 - PU2) + cross' H^-1 (PB1 - PB2).
// * Per-row records of a treatment fit: element 9 the state rows of the fit
//   (integer, fit order), element 10 an n x 3 matrix (pi, q, m), element 11
//   psi_obs = own * n / N, so that the stored-IF mode with obs_rows =
//   element 9, n_risk = n and loadings b reproduces the effect's IF.
// * Treatment rows are the rows with U TRUE of the listed cohorts whose
//   A-unit is at both dates: the rows whose selection the fits model.
// * Outcome-adjusted fits (treatment mode 3, influence modes 3 to 5): the
//   effect vector and partials use the adjusted change e = dy - alpha -
//   L x' beta in place of dy; `d_bar_diff` carries d effect / d beta. An
//   outcome regression's `forcing_beta` [k, m] is the derivative of its
//   slope score by upstream column m over N: sum omega h_m (z_k - mu_k)
//   resid / N (h the row's upstream score), the score's own mean
//   `score_mean_beta` (0 at the fit) is subtracted, and V_g = N (R'R)^-1
//   (score + forcing Up) with R the factor of the weighted centred design.
// * Support collection (mode 1 single-cell fits, 2 pair cohorts through
//   the support's `selection_id`, 3 no selection model): row record = the
//   A-unit of each row (integer), row mask over the state rows, summary =
//   (n, sum of weights, sum of weight * dy, number of distinct A-units, N).
#ifndef VASK_SELECTION_H
#define VASK_SELECTION_H

#include <cmath>

#include "frame/frame.h"

// ---- element readers ---------------------------------------------------
// The element of `list` named `name`, or R_NilValue (missing and NULL alike).
SEXP list_element(SEXP list, const char *name);
// Element `position` (0-based) of an integer or double vector as an int: a
// double must be finite, integral and within the 32-bit range. NA_INTEGER
// for anything else (R's integer NA included).
int as_index(SEXP x, R_xlen_t position);
// A named scalar element read with as_index; `fallback` when missing/NULL.
// False when present but not a usable integer.
bool index_element(SEXP list, const char *name, bool optional, int fallback,
                   int *value);
// A named element read as one finite double.
bool real_element(SEXP list, const char *name, double *value);
// A character vector of length 1 equal to `text` / a logical TRUE of length 1.
bool string_is(SEXP x, const char *text);
bool logical_true(SEXP x);

// The elements of an integer or double vector as ints read with as_index
// (whole numbers only); R NULL reads as empty. nullptr when unusable.
int *read_id_values(SEXP x, int *n);

// Result elements: a fresh double vector / rows x cols matrix holding a
// copy of `values`, set at position `at` of the protected list `out`.
void set_double_vector(SEXP out, int at, const double *values, int n);
void set_double_matrix(SEXP out, int at, const double *values, int rows, int cols);
void set_int_vector(SEXP out, int at, const int *values, int n);

// ---- records -----------------------------------------------------------
struct SelPanel {
  int g;                      // state rows
  int h;                      // cohorts
  int T;                      // calendar dates
  R_xlen_t n_post, n_y;
  int n_A;                    // A-units, -1 when unreadable
  const int *a_index, *cohort_index, *cohort_order;
  int *cohort_start, *cohort_end;  // 1-based, start > end for an empty cohort
  const int *U;
  const double *rho, *w, *a, *mass_U;
  const double *Z;            // g x z_cols, nullptr when absent
  int z_cols;
  double N;
  const int *date_start, *date_end, *date_count;
  const int *post_a_index, *post_obs_index;
  const double *y;
  // Singleton units (tables read only when requested and present).
  int n_singleton;
  SEXP id;
  const double *unit_id_key;
  R_xlen_t n_units;
  const int *n_obs;
  SEXP obs_start;
  const int *calendar_index;
  R_xlen_t n_calendar_index;
};

struct SelDesign {
  bool present;
  bool dated;
  const double *keys;
  R_xlen_t n_keys;
  const double *M;
  int rows, cols;
};

struct SelRecipe {
  bool present;
  double n_plus_one;
  int R;
  SEXP design_index, weight_index;
  const double *weight_keys, *weights;
  R_xlen_t n_weights;
  SelDesign x, role;
  bool has_stats;
  const double *stat_a, *stat_mass;
  int stat_cols;
};

struct SelSpec {
  int independent;  // 1 for "independent_period_logit"
  int d;
  const int *slope_cols;
  int n_slope;
  SEXP cells, blocks, block_specs, pair_cohorts;
  R_xlen_t n_cells, n_blocks, n_pair_cohorts;
};

// state: the state list; owner: the panel_owner list.
bool read_sel_state_owner(SEXP state, SEXP owner, bool want_singletons,
                          SelPanel *panel);
// The state of the augmented imputation estimator, with `data` (an
// imputation data list) as the owner: `cohort_index` may be missing (each
// row's cohort is then taken from the cohort ranges, which must cover every
// row exactly once) and so may `rho` (then 1 for every row).
bool read_aug_state(SEXP state, SEXP data, bool want_singletons, SelPanel *p);
// panel = list(state, panel_ref): finds the owner in the environment (an
// unforced promise, an active binding or a missing marker is refused).
bool read_sel_panel(SEXP panel, bool want_singletons, SelPanel *out);
bool read_sel_recipe(SEXP recipe, SelRecipe *out);
bool read_sel_spec(SEXP spec, SelSpec *out);
// Only the `postings` and `observations` of `owner` (a panel owner or an
// imputation data list): T, n_post, n_y and the posting arrays, with every
// date range that a lookup searches checked.
bool read_sel_postings(SEXP owner, SelPanel *out);

// ---- lookups -----------------------------------------------------------
// A view of a design matrix (rows x cols, column-major).
struct SelDesignView {
  const double *M;
  R_xlen_t rows;
  int cols;
};
// Position (0-based) of `key` in the ascending `v`, or -1; *hint carries the
// last hit (-1 for none).
R_xlen_t hinted_search(const double *v, R_xlen_t n, double key, R_xlen_t *hint);
// a or mass_U of the recipe stats at [reference, cohort].
bool stat_lookup(const SelRecipe &recipe, int reference, int cohort,
                 bool mass, double *value);
bool weight_lookup(const SelRecipe &recipe, int reference, int row,
                   R_xlen_t *hint, double *weight);
// 0-based design row, or -1.
R_xlen_t design_row(const SelRecipe &recipe, const SelDesign &design,
                    int reference, int row, R_xlen_t *hint);
bool selection_design(const SelPanel &panel, const SelRecipe &recipe,
                      SelDesignView *view);
R_xlen_t selection_design_row(const SelPanel &panel, const SelRecipe &recipe,
                              int reference, int row, R_xlen_t *hint);
// Posting (0-based) of A-unit `a` within units[first..last] (ascending),
// or -1; only the successor of *hint is tried before bisecting.
R_xlen_t find_posting_in_range(const int *units, R_xlen_t first,
                               R_xlen_t last, int a, R_xlen_t *hint);
// Posting (0-based) of A-unit `a` at date d, or -1; *hint inside the range.
R_xlen_t find_date_posting(const SelPanel &panel, int d, int a, R_xlen_t *hint);
// Membership of a singleton row (no postings) at date d through the unit
// table: a unit with one observation whose calendar date is d.
int singleton_member(const SelPanel &panel, int row, int d, R_xlen_t *unit_hint);
int date_member(const SelPanel &panel, int row, int d, R_xlen_t *post_hint,
                R_xlen_t *unit_hint);
bool pair_member(const SelPanel &panel, int row, int s, int t, bool want_diff,
                 int *present, double *diff, R_xlen_t *hint_s,
                 R_xlen_t *hint_t);
// Arrays indexed by A-unit 0..n_A: observation index (1-based) at s and at t
// (0 when the unit is not at both dates). obs_s may be nullptr.
bool pair_join(const SelPanel &panel, int s, int t, int *obs_s, int *obs_t);

// Cell probability with what its derivative needs.
struct CellEval {
  double p;
  double eta;
  int block;          // 1-based block id
  bool zero_col;      // constant 0.5
  bool separate;      // "cp04_separate_pair"
  bool intercept;     // common slope block with an intercept
  int local_b;        // intercept position (1-based) when intercept
  R_xlen_t row;       // 0-based design row (-1 for zero_col)
};
bool cell_probability(const SelSpec &spec, const SelPanel &panel,
                      const SelRecipe &recipe, int cell, int row,
                      R_xlen_t *hint, CellEval *eval);
// A cell's records read once (scans over many rows prepare each cell once
// and evaluate it per row without name lookups).
struct CellModel {
  int block;
  bool zero_col, separate, intercept;
  int local_b, reference;
  double alpha;
  const double *beta;          // common slopes, one per slope column
  const double *coefficients;  // "cp04_separate_pair": one per design column
  SelDesignView design;
};
bool prepare_cell(const SelSpec &spec, const SelPanel &panel,
                  const SelRecipe &recipe, int cell, CellModel *model);
bool evaluate_cell(const CellModel &model, const SelSpec &spec,
                   const SelPanel &panel, const SelRecipe &recipe, int row,
                   R_xlen_t *hint, CellEval *eval);
struct PairEval {
  double q, p_s, p_t, m, a;
  CellEval s, t;  // independent period logit: the two period cells; else s
};
bool pair_probability(const SelSpec &spec, const SelPanel &panel,
                      const SelRecipe &recipe, int pair_cohort, int row,
                      R_xlen_t *hint_s, R_xlen_t *hint_t, R_xlen_t *hint_w,
                      PairEval *eval);
struct PairModel {
  int cohort, reference;
  double a;
  CellModel s, t;
};
bool prepare_pair(const SelSpec &spec, const SelPanel &panel,
                  const SelRecipe &recipe, int pair_cohort, PairModel *model);
bool evaluate_pair(const PairModel &model, const SelSpec &spec,
                   const SelPanel &panel, const SelRecipe &recipe, int row,
                   R_xlen_t *hint_s, R_xlen_t *hint_t, R_xlen_t *hint_w,
                   PairEval *eval);
// Where selection probabilities come from: single-cell fits (a list of
// records with `coefficients`, spec == nullptr), a spec record's pair
// cohorts, or nothing (fits == R_NilValue and spec == nullptr: q = 1 and
// the row's state weight).
struct SelSource {
  SEXP fits;
  const SelSpec *spec;
};
// The selection weight model of selection id `sid` (a fit, or a pair
// cohort), read once; evaluated per row it gives q, m and a (hints: 3
// entries, -1 at the start of a scan).
struct SelWeightModel {
  int kind;  // 0 none, 1 single-cell fit, 2 pair cohort
  const double *gamma;
  SelDesignView design;
  PairModel pair;
};
bool prepare_selection_weight(const SelSource &source, const SelPanel &panel,
                              const SelRecipe &recipe, int sid,
                              SelWeightModel *model);
bool evaluate_selection_weight(const SelWeightModel &model,
                               const SelSource &source, const SelPanel &panel,
                               const SelRecipe &recipe, int reference, int cohort,
                               int row, R_xlen_t *hints, PairEval *ev);
// The rows, in cohort_order order, of the listed cohorts with U TRUE whose
// A-unit is at both dates and whose outcome change is finite; pos is the
// row's position in `cohorts`, eval its selection weight.
struct PairRows {
  int n;
  int *row;  // 1-based state rows
  int *pos;
  double *dy;
  PairEval *eval;
};
bool collect_pair_rows(const SelPanel &panel, const SelRecipe &recipe,
                       const SelSource &source, int s, int t,
                       const int *cohorts, const int *sel_ids, int n_cohorts,
                       int reference, PairRows *out);
// Number of coefficients a block contributes to an upstream score (see
// above): 0 for "zero_col", -1 when unusable (a separate-pair block).
int block_score_width(const SelSpec &spec, int block);
// Adds scale * d eta / d coefficient of `eval`'s cell into out[0..width).
bool add_block_eta_derivative(const SelSpec &spec, const SelPanel &panel,
                              const SelRecipe &recipe, const CellEval &eval,
                              double scale, double *out, int width);

// ---- selection logit fits ----------------------------------------------
// mode: 1 block fit, 2 cell fit with the slope means, 3 cell fit; with
// single_date the cells of a block fit are period cells (their
// `date_spec`), else pair cells (their `pair`; cell fits always are).
struct SelFitControl {
  int mode;
  bool single_date;
  double tol;
  int max_iter;
};
// Per-cell intercepts and shared slopes over the cells ids[0..nc) (1-based
// positions in `cells`) under `block` (`has_intercept`, `slope_cols`): the
// unnamed 11-element result, unprotected, or R_NilValue.
SEXP sel_block_fit(const SelPanel &panel, const SelRecipe &recipe,
                   const SelFitControl &control, SEXP cells, const int *ids,
                   int nc, SEXP block);
// One pair cell on every design column: the unnamed 7-element result
// (mode 2 reads `block` for the slope means), unprotected, or R_NilValue.
SEXP sel_cell_fit(const SelPanel &panel, const SelRecipe &recipe,
                  const SelFitControl &control, SEXP cell, SEXP block);

// ---- numerical pieces --------------------------------------------------
// Logistic probability: 1 / (1 + exp(-eta)) above eta = 40, else
// exp(eta) / (exp(eta) + 1).
inline double sel_logistic(double eta) {
  if (eta > 40.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (e + 1.0);
}
// The capped logit of the treatment fits: the probability, and the odds,
// capped at 999998.9999712444 once the probability reaches 0.999999.
// Returns whether the row is active (not capped).
inline bool sel_capped_logit(double eta, double *prob, double *odds) {
  *prob = sel_logistic(eta);
  const bool active = *prob < 0.999999;
  *odds = active ? std::exp(eta) : 999998.9999712444;
  return active;
}
// A design matrix whose rows are A-units (Z_a of `record`) or, with a
// recipe, its x design keyed by (reference, row).
bool read_unit_design(SEXP record, const SelRecipe &recipe, SelDesignView *view);
R_xlen_t unit_design_row(const SelDesignView &view, const SelPanel &panel,
                         const SelRecipe &recipe, int reference, int row,
                         R_xlen_t *hint);
// Upper Cholesky factor U of H = X' diag(W) X / N (X n x p); false when an
// entry of H is not finite or the factor is refused.
bool information_factor(const double *X, const double *W, int n, int p,
                        double N, double *U);
// Compensated dot product step (Dot2 of Ogita, Rump and Oishi).
void dot2_accumulate(double *sum, double *correction, double a, double b);
// Householder least squares with compensated sums; A (n x p) overwritten,
// R_out p x p upper. b and x_out may be nullptr (factor only).
bool householder_lsq(double *A, double *b, double *R_out, double *x_out, int n,
                     int p);
// Upper Cholesky factor of the p x p H (every entry finite, positive
// largest diagonal).
bool cholesky_factor(const double *H, double *U_out, int p);
// (R'R) v = w for each of `rows` right-hand sides (rows x p, column-major),
// scaled: out = scale * v. pivot (1-based, may be nullptr) permutes columns.
bool scaled_information_solve(const double *R, const int *pivot,
                              const double *rhs, double *out, int rows, int p,
                              double scale);
// The named clipping list over n >= 1 rows; p and D may be nullptr (short
// form). Returns an unprotected list or R_NilValue.
SEXP selection_clipping_block(const double *p, const double *q, const double *D,
                              const double *w, R_xlen_t n, bool full);
// Typed transient scratch that never raises (nullptr when refused).
inline double *sel_doubles(size_t count) {
  return static_cast<double *>(scratch_or_null(count, sizeof(double)));
}
inline int *sel_ints(size_t count) {
  return static_cast<int *>(scratch_or_null(count, sizeof(int)));
}

// The upstream coordinate IF of a chunk (see C_vask_sel_upstream_chunk).
bool upstream_coordinate_if(const SelSpec &spec, SEXP up_map,
                            const SelPanel &panel, const SelRecipe &recipe,
                            const int *rows, int n_rows, const int *coords,
                            int n_coords, SEXP active, double *out,
                            int *n_cells, int *n_blocks);
// list(matrix, n_cells, n_blocks), the result of the influence chunks.
SEXP chunk_result(SEXP matrix, int n_cells, int n_blocks);
// Chunk rows: integer or double without a class, non-empty, each in 1..g.
int *read_chunk_rows(SEXP rows, int g, int *n);

// ---- routines ----------------------------------------------------------
extern "C" {
SEXP C_vask_sel_ref_lookup(SEXP x, SEXP table);
SEXP C_vask_sel_ref_slice(SEXP mode, SEXP index, SEXP bounds, SEXP keys,
                          SEXP values, SEXP cols);
SEXP C_vask_sel_date_rows(SEXP rows, SEXP a_index, SEXP post_a_index,
                          SEXP range, SEXP singletons, SEXP date);
SEXP C_vask_sel_fit_block(SEXP panel, SEXP cells, SEXP cell_ids, SEXP block,
                          SEXP recipe, SEXP control);
SEXP C_vask_sel_upstream_chunk(SEXP spec, SEXP up_map, SEXP panel,
                               SEXP recipe, SEXP rows, SEXP coords,
                               SEXP active);
SEXP C_vask_sel_trt_fit(SEXP mode, SEXP panel, SEXP trt_spec, SEXP source,
                        SEXP channels, SEXP recipe, SEXP or_record,
                        SEXP design, SEXP control);
SEXP C_vask_sel_support_collect(SEXP mode, SEXP panel, SEXP support_spec,
                                SEXP source, SEXP channels, SEXP chunk,
                                SEXP recipe, SEXP design);
SEXP C_vask_sel_if_chunk(SEXP mode, SEXP bundle, SEXP panel, SEXP X,
                         SEXP recipe, SEXP rows, SEXP link_cols, SEXP ids,
                         SEXP extra);
}

#endif
