// Imputation and augmented estimators: per-cell weighted least-squares
// summaries of the outcome change (stage 1), moments of the imputed change
// over whole cohorts (stage 2), the forcing moments of the shared outcome
// regression and the treatment adjustments (stage 2/4), and the influence
// chunk of the links built on them. The panel postings are read with the
// selection readers (selection/selection.h); fits and solves are shared
// with propensity/ and selection/.
//
// Every reader here answers failure (false / nullptr) and never raises; each
// routine turns failure into R NULL. Indices taken from a record (cohort
// numbers, cohort ranges, column-map entries, recipe positions, F columns,
// chunk rows) are checked against the vector they select from before they
// are used: an out-of-range value is refused, never trusted.
#ifndef VASK_IMPUTATION_H
#define VASK_IMPUTATION_H

#include "frame/frame.h"
#include "selection/selection.h"

// Widest outcome recipe of the staged fits.
constexpr int kMaxImpSlopes = 60;

// ---- records -----------------------------------------------------------
// The core list. Readers fill what they are asked for (flags below) and
// leave the rest nullptr; every read vector has its full length (per unit:
// N, per cohort: the length of `cohorts`).
enum ImpCoreParts : unsigned {
  kCoreRanges = 1u,   // cohort_order, cohort_start, cohort_end
  kCoreWeights = 2u,  // w
  kCoreRates = 4u,    // a
  kCoreMass = 8u,     // mass_F
  kCoreUnits = 16u,   // cohort_index, a_index
  kCoreLambda = 32u,  // lambda
};
struct ImpCore {
  int N;
  int h;  // cohorts
  const int *cohort_order;   // 1-based rows of F, each checked in 1..N
  int *cohort_start, *cohort_end;  // 1-based; start > end for an empty cohort
  const double *w, *a, *mass_F;
  const int *cohort_index;  // checked in 1..h by the routine that reads it
  const int *a_index;       // NA or < 1: no postings
  double lambda;
};
bool read_imp_core(SEXP core, unsigned parts, ImpCore *out);

// The data list: calendar dates beside the postings of the selection reader.
struct ImpData {
  const double *all_times;
  int T;
  SelPanel postings;  // T, posting arrays and y only
};
bool read_imp_data(SEXP data, ImpData *out);

// Outcome recipe resolved through the column map: 0-based F columns.
struct ImpRecipe {
  int p;
  bool intercept;
  int intercept_col;  // -1 when F has no intercept column
  int slope_col[kMaxImpSlopes];
  SEXP columns;  // `slope_columns`, R_NilValue when p = 0
};
bool read_imp_recipe(SEXP recipe, SEXP colmap, int f_cols, ImpRecipe *out);

// Calendar positions (1-based) of a pair's two dates.
bool resolve_pair_dates(SEXP pair, const ImpData &data, int *s, int *t);
// Posting (0-based) of A-unit `a` at calendar position d (1-based) whose
// range the caller has checked, or -1. The previous hit (*hint, -1 for
// none) is tried, then its successor; a unit beyond the hint is found by
// galloping forward from it, any other by bisecting the date's range.
R_xlen_t posting_search(const SelPanel &postings, int d, int a, R_xlen_t *hint);
// *both tells whether dates s and t both have postings; when they do, each
// range must lie inside the postings (false otherwise).
bool pair_posting_ranges(const SelPanel &postings, int s, int t, bool *both);
// Outcome change y(t) - y(s) of A-unit a: 1 with *dy when the unit is at
// both dates, 0 when it is not, -1 for an observation index outside y or a
// non-finite change. The ranges must have passed pair_posting_ranges.
int pair_change(const SelPanel &postings, int s, int t, int a, R_xlen_t *hint_s,
                R_xlen_t *hint_t, double *dy);
// chunk_rows read as an integer; below 1 means a whole cohort (returned 0).
bool read_chunk_rows_arg(SEXP chunk_rows, int *value);

// A linear prediction L * sum_k F[u, cols[k]] beta[k] + alpha over `n`
// checked F columns (0-based).
struct ImpLinear {
  int n;
  int *cols;
  const double *beta;
  double alpha;
};
// `cols` (integer or double, each in 1..f_cols) and `beta` (double) of equal
// length at most `max_n`; alpha read from `alpha_name` (missing reads 0,
// present must be finite; nullptr for none).
bool read_imp_linear(SEXP record, const char *cols_name, const char *beta_name,
                     const char *alpha_name, int f_cols, int max_n,
                     ImpLinear *out);
// sum_k F[u, cols[k]] * L * beta[k] + alpha, summed in k order.
inline double imp_predict(const ImpLinear &fit, const double *F, int f_rows,
                          int u, double L) {
  double sum = 0.0;
  for (int k = 0; k < fit.n; ++k)
    sum += F[(size_t)fit.cols[k] * f_rows + u] * L * fit.beta[k];
  return sum + fit.alpha;
}
// 0-based columns from an integer or double vector of n entries in 1..f_cols.
bool read_f_columns(SEXP x, int f_cols, int n, int *out);

// ---- weighted least-squares summaries ----------------------------------
// S (min(m, n) x n) with S'S = A'A for the column-major m x n matrix A
// (leading dimension lda), by Householder QR with column pivoting; A is
// overwritten. False on a non-finite input or output entry.
bool pivoted_qr_compress(double *A, int m, int n, int lda, double *S_out);

// Streams the rows of one cell into a square-root summary of the augmented
// matrix sqrt(w) (1, L x_1, ..., L x_p, y) (no leading 1 without an
// intercept), holding at most `cap` rows at once.
struct WlsAccumulator {
  int p, q, cap;
  bool intercept;
  double L;
  R_xlen_t rows;
  double weight_mass, sum_wy;
  double *sumZ, *colmax, *anchor;
  int *constant;
  double *factor;  // q x q, first k rows used
  int k;
  int max_chunk_merge_rows, n_compressions;
  // current chunk
  int m;
  double *chunk;  // cap x q
  double chunk_w, chunk_wy;
  double *chunk_z, *chunk_anchor;
  int *chunk_constant;
  double *stack, *merged;  // 2q x q, q x q
};
bool wls_start(WlsAccumulator *acc, int p, bool intercept, double L, int cap);
// Adds one row (F row `unit`, 0-based) to the chunk, compressing it first
// when the chunk is full.
bool wls_add(WlsAccumulator *acc, const double *F, int f_rows,
             const ImpRecipe &recipe, int unit, double y, double w);
// Compresses and merges the rows held in the chunk.
bool wls_flush(WlsAccumulator *acc);
// The cell support record (L, summary, weight_mass, n, sumZ, sumY, colmax),
// unprotected, or R_NilValue.
SEXP wls_cell_support(const WlsAccumulator &acc, const ImpRecipe &recipe);

// Element `id` (1-based) of a list, or R_NilValue when `list` is not a list
// or id is out of range.
SEXP imp_list_at(SEXP list, int id);

// ---- small shared builders -----------------------------------------------
// A fresh list of n elements named `names`, or R_NilValue (unprotected).
SEXP imp_named_list(int n, const char *const names[]);
// Fresh zero-filled double vector / rows x cols matrix (unprotected), or
// R_NilValue.
SEXP imp_zero_doubles(int n);
SEXP imp_zero_matrix(int rows, int cols);
// dimnames list(rows, cols) on m when both are character vectors of the
// matrix's sizes (both positive); otherwise m is left as it is.
void imp_set_dimnames(SEXP m, SEXP rows, SEXP cols, int nr, int nc);
// Names v (n entries) by the recipe's slope names at `at` (0-based recipe
// positions) when `slope_columns` is a character vector of p names.
void imp_name_by_recipe(SEXP v, const ImpRecipe &recipe, const int *at, int n);
// Cell `id` (1-based) of `cells` and its group in `groups`: the cell's
// imputation prediction (the group's kept columns and slopes, the cell's
// alpha, 0 when missing) and its cohort, checked in 1..h.
bool read_imp_cell_model(SEXP cells, SEXP groups, int id, int f_cols, int h,
                         SEXP *cell, SEXP *group, ImpLinear *fit, int *cohort);
// Treatment odds of F row u under coefficients gamma over the 0-based F
// columns `cols`: exp(eta), or the capped odds once the probability reaches
// the cap; returns whether the row is active (not capped).
bool imp_treatment_odds(const double *F, int f_rows, const int *cols,
                        const double *gamma, int p_t, int u, double *odds);
// An OR block (`L`, `control_cell_ids`) with its block spec
// (`kept_or_cols_F`, `beta_or`, and under an intercept `alpha_b` and
// `mean_d_b`, one per `beta_or` entry; mean_d nullptr otherwise).
struct ImpBlockModel {
  double L;
  ImpLinear blin;
  SEXP ids;
  int n_c;
  const double *mean_d;
};
bool read_imp_block_model(SEXP block, SEXP bspec, bool intercept, int f_cols,
                          ImpBlockModel *bm);
// A link's treatment model and OR block: `trt_id` names its treatment fit
// in `trt_fits` (with p_t `coefficients`), `or_block_id` its OR block in
// `or_blocks` (`kept_or_cols_F`, `beta_or`, `alpha_b` under an intercept);
// an id naming no block means none, or refuses the link when `strict` and
// the id is not 0 while `or_blocks` is given.
struct ImpLinkModel {
  double L;
  const double *gamma;  // nullptr when p_t = 0
  bool has_or;
  ImpLinear blin;
  SEXP k_ids, c_ids;  // control cohorts and their control cells
  int nk;
};
bool read_imp_link_model(SEXP link, SEXP trt_fits, SEXP or_blocks,
                         bool intercept, int f_cols, int p_t, bool strict,
                         ImpLinkModel *lm);
// For each cohort listed in `active` (integer or double, each in 1..h with
// a and mass_F finite and > 0), the largest |F[unit, slope k]| over its
// units, stored at the cohort's position of `colmax_list`.
bool imp_active_colmax(const ImpCore &core, const double *F,
                       const ImpRecipe &recipe, SEXP active, SEXP colmax_list);

// ---- the augmented estimator ------------------------------------------
// Units are selection-weighted inside every cell. For cell c (cohort j,
// dates s and t, imputed prediction m_u = alpha_c + sum_k F[u, k] L beta_k)
// and each unit u of cohort j (the whole cohort range):
//   R_u  1 when the unit's A-unit is posted at both dates (change D_u);
//   q_u  the probability of the cell's selection cell sigma = q_of_cell[c]
//        (a cell of the selection backend) at row u when sigma >= 1 and
//        U[u] is TRUE; 1 otherwise (such a unit carries no selection model);
//   nu_u = R_u / max(q_u, 1e-6),  lambda_u = 1 - nu_u;
//   augmented change  Y~_u = m_u + nu_u (D_u - m_u)   (= m_u when R_u = 0);
//   kappa_u = d Y~_u / d eta_u = -nu_u (1 - q_u) (D_u - m_u) when R_u = 1,
//        sigma >= 1, U[u] and q_u > 1e-6 (the floor freezes the weight), else 0;
//   g_u  d eta_u / d(block coefficients) of sigma's block, in block
//        coefficient order (cell intercepts, then slopes; see selection.h).
// Y~ takes the place of m in every mean the imputation estimator forms
// over a cohort (target means, control means, the shared outcome
// regression's response). The stage-1 regressions are unchanged.
//
// Cell stage (per cell; sums over the cohort, v_u = a_j w_u, x_u the
// cell's kept columns times L, f_u the recipe slope columns unscaled):
//   Yaug_one = sum v Y~ / N,   Yaug_z = sum v Y~ f / N,
//   MW_one = sum v lambda / N, MW_d = sum v lambda x / N  (d mean / d fit),
//   MD_one = sum v nu / N,     MD_d = sum v nu x / N,
//   Rq_one = sum v kappa / N   (d Yaug_one / d eta, the cell intercept),
//   clipping: the short clipping block of the (q_u, w_u) with a model;
//   ctrl_acc: for the used control cells, the cell support record of the
//   WLS of Y~ on the recipe design with weights v (as stage 2 does for m);
//   cell_ev_cache: per cell, q_u of every cohort unit in cohort order.
// Forcing stage: the block forcing record of stage 2/4 with Y~ in place of
// m and v lambda in place of v in the j_force terms (d Y~ / d fit =
// lambda d m / d fit), plus Rq_dtilde_list [[J]]: the (1 + p_or) x nb
// matrix whose row 1 is sum v kappa g' / N (0 without an intercept) and
// row 1 + k is sum v kappa z_k g' / N. The link control record replaces
// m by Y~ (`sum_wm_Z`, `sum_w_odds_Z_by_k`, `sum_wdot_Z_X`) and adds per
// control cohort `lam_C_k` = sum J lambda, `nu_C_k` = sum J lambda x (a
// vector over the control cell's group columns) and `Rq_o_k` = sum J kappa g
// (J = a w odds; none of these divided by N).
// Stage routine details (C_vask_ia_aug_stage456):
// * stage is exactly 1 (cells) or 2 (forcing); both stages read the core,
//   the data (Y~ needs D) and the selection list; stage 1 ignores forcing
//   and control, stage 2 reads only `intercept` of the outcome recipe.
// * slope multipliers: the cell's L in stage 1, the OR block's L for m, x
//   and z of its block forcing record, the link's L for its control record.
// * Yaug_z is named by the recipe's slope names, MW_d, MD_d and
//   j_force_alpha_beta [[J]] by the group's `kept_columns` (when character);
//   j_force_alpha_beta is reported with or without an intercept.
// * Rq_dtilde_list [[J]] and Rq_o_k [[k]] have one column / entry per
//   coefficient of the control cell's selection block (block_score_width;
//   none when the cell has no selection model or a "zero_col" block).
// * clipping: over the units with a model (sigma >= 1 and U TRUE), observed
//   or not, with their unit weights `w`; q_u = 1 in cell_ev_cache elsewhere.
// * q_of_cell: NULL (no models) or one entry per cell (R's NA or 0: none);
//   sel_fit may be NULL only when no cell names a selection cell. used_ctrl
//   entries outside 1..(cells) and a link whose nonzero `or_block_id` names
//   no OR block (with `or_blocks` given) are refused; `or_block_id` 0 or
//   missing means no OR block.
// * A pair whose dates do not both have postings observes no unit (R_u = 0).
// * Any non-finite entry of a record refuses the call.
// Influence chunk: the terms of the imputation chunk with Y~ in the direct
// terms (D1, Y and the block's direct item w a (Y~ - o)), the imputation-fit
// loadings `lam_T`, `nu_T` (target) and `lam_C_k`, `nu_C_k` (control
// cohorts) in place of 1, `d_bar_plus_j`, `m_minus_k` and `d_bar_minus_j_k`,
// and two selection terms built from the upstream coordinate IF Up of the
// uids: SelT = sum_i sel_T[i] Up[, sel_T_ids[i]], SelC likewise, and the
// block's selection forcing entering as a fourth block variant: alpha_Q =
// sum_i q_alpha[i] Up[, q_alpha_ids[i]] / mass, Phi_Q = N (R'R)^-1 applied
// to sum_i q_beta[, i] Up[, q_beta_ids[i]] (the block's slope factor), then
// alpha_Q -= Phi_Q mu; P_Q = alpha_Q + Phi_Q d_bar_plus_or, Q_Q with
// d_bar_minus_or. The link records, as the R layer forms them from the
// stage records (J = a w odds over the control cohorts, b = w over the
// target cohort, v = a w over the block's control cells):
//   lam_T = sum b lambda / sum b, nu_T = sum b lambda x / sum b,
//   sel_T = sum b kappa g / sum b  (= d T_gl / d theta),
//   lam_C_k = `lam_C_k` / `sum_wm`, nu_C_k = `nu_C_k` / `sum_wm` (per
//   control cohort, normalised as m_minus_k is), sel_C = sum J kappa g /
//   sum J (= sum_k `Rq_o_k` / `sum_wm`),
//   q_alpha = sum v kappa g / N, q_beta = sum v kappa z g' / N (p_b x nb),
//   the sums over the block's control cells of the rows of `Rq_dtilde_list`.
// The combinations (the imputation chunk's, extended):
//   ipw: D1 - Y + (R1 - Z) + (CI - CI_c) - X - W + (SelT - SelC)
//   reg: CI + (D1 - D2) + (R1 - R2) - P_D - P_R - P_C - P_Q + SelT
//   dr:  Q_C - P_C + ((D1 - D2) - (Y - Yb) + ((R1 - R2) - (Z - Zb)) +
//        (CI - CI_c) - (X - V) - (W - U) + (Q_D - P_D) + (Q_R - P_R)) +
//        (Q_Q - P_Q) + (SelT - SelC).
// Each equals N w_u d effect / d w_u with every stage refitted (rates,
// selection logit, cell regressions, OR block, treatment model).
// A compact reconstruction adjoint (`tilde_lambda` per cell, `tilde_nu` per
// group) replaces, for links with `adjoint_T`, the imputation-fit term
// (CI - CI_c, or CI) by sum_c tilde_lambda[c] C_c + sum_g tilde_nu[[g]]' G_g,
// and, for links with `adjoint_C`, drops the cell forcing terms P_C and Q_C
// it then carries (the net loadings through every path).
struct AugUnit {
  int R;          // 1 when posted at both dates
  double dy;      // change when R = 1
  double q;       // selection probability (1 without a model)
  double nu, lambda, ytilde, kappa;
  CellEval eval;  // the selection cell's evaluation (valid when modelled)
  bool modelled;
};
struct AugCell {
  int sigma;  // selection cell, 0 for none
  CellModel model;
  int s, t;   // calendar positions
  bool posted;  // both dates have postings (their ranges checked)
};
// Reads cell `cell` (1-based) of `cells`: its pair (through the data's
// calendar), whether both dates have postings (an invalid posting range of
// either date is refused) and the selection cell q_of_cell [cell] (0 or NA:
// none).
bool prepare_aug_cell(const SelSpec *backend, const SelPanel &panel,
                      const ImpData &data, SEXP cells, SEXP q_of_cell, int cell,
                      AugCell *out);
// The augmented change of F row `row` (0-based) with imputed prediction m;
// hints: 3 entries (-1 at the start of a scan). False on an invalid
// observation index, a non-finite change or a failed selection lookup.
bool evaluate_aug_unit(const AugCell &cell, const SelSpec *backend,
                       const SelPanel &panel, int row, double m,
                       R_xlen_t *hints, AugUnit *out);

// ---- the influence chunk of the links --------------------------------------
// The augmented change of a unit in one cell, kept per chunk position:
// nu = R / max(q, 1e-6) and the outcome change dy (both 0 when the unit is
// not posted at both dates, so that aug_change gives m back).
struct AugChange {
  double nu, dy;
};
// Y~ = m + nu (dy - m), as evaluate_aug_unit forms it.
inline double aug_change(const AugChange &c, double m) { return m + c.nu * (c.dy - m); }
// What the augmented routine adds to the imputation chunk, prepared from
// its own arguments over the same chunk positions.
struct AugChunkTerms {
  int n_cells;           // cells of the chunk's cell list
  AugChange **change;    // per cell (id - 1); nullptr for a cell not evaluated
  const double *Up;      // chunk x n_up upstream coordinate influence
  const int *up_ids;     // coordinate id of each column
  int n_up;
  const double *tilde_lambda;  // per cell; nullptr without a reconstruction
  SEXP tilde_nu;               // list, one element per group
};
// The influence chunk of C_vask_ia_imp_if_chunk (aug == nullptr) and of
// C_vask_ia_aug_if_chunk: the matrix, or R_NilValue.
SEXP imputation_influence_chunk(SEXP spec, SEXP core, SEXP data, SEXP F,
                                SEXP rows, SEXP link_cols, SEXP ids, SEXP scope,
                                const AugChunkTerms *aug);

// ---- routines ----------------------------------------------------------
extern "C" {
SEXP C_vask_ia_check_design_matrix(SEXP Z, SEXP ref, SEXP rows, SEXP cols);
SEXP C_vask_ia_check_sign_matrix(SEXP x);
SEXP C_vask_ia_imp_stage1(SEXP core, SEXP data, SEXP F, SEXP cells,
                          SEXP recipe, SEXP colmap, SEXP chunk_rows);
SEXP C_vask_ia_imp_stage2_cells(SEXP core, SEXP F, SEXP cells, SEXP recipe,
                                SEXP colmap, SEXP chunk_rows, SEXP fits,
                                SEXP control_cells);
SEXP C_vask_ia_imp_stage24_forcing_links(SEXP core, SEXP F, SEXP stage,
                                         SEXP outcome_recipe,
                                         SEXP treatment_recipe,
                                         SEXP chunk_rows, SEXP cells,
                                         SEXP groups, SEXP control);
SEXP C_vask_ia_imp_if_chunk(SEXP spec, SEXP core, SEXP data, SEXP F,
                            SEXP rows, SEXP link_cols, SEXP ids, SEXP scope);
SEXP C_vask_ia_aug_if_chunk(SEXP spec, SEXP core, SEXP data, SEXP F, SEXP rows,
                            SEXP link_cols, SEXP ids, SEXP scope,
                            SEXP reconstruction);
SEXP C_vask_ia_aug_stage456(SEXP stage, SEXP core, SEXP data, SEXP F,
                            SEXP cells, SEXP groups, SEXP selection,
                            SEXP outcome, SEXP chunk_rows, SEXP forcing,
                            SEXP control);
// Replay records of the cells `cids` (positions in the `cells` of `spec`):
// per cell, its cohort walked in batches of chunk_rows (below 1: the whole
// cohort) and, for each unit posted at both dates in cohort order, `rows`
// (F rows), `d` (change), `m` (imputed prediction), `q` (selection
// probability of the cell's `q_of_cell` selection cell, 1 without a model),
// `score` (1 - q for a modelled unit, else 0), `ytilde` (augmented change),
// `Z` (the core's Z at z_cols; none given: the backend's `design_spec`
// slope_cols), `X` (F at f_cols) and `cohort`. Result: `records`, `rank` (column rank of each
// record's Z: pivots above 1e-7 times the first of a column-pivoted QR; 0
// without rows) and `batches` (batches walked per cell).
SEXP C_vask_ia_cell_replay_build(SEXP spec, SEXP core, SEXP data, SEXP F,
                                 SEXP cids, SEXP z_cols, SEXP f_cols,
                                 SEXP chunk_rows);
// Every selection block of the augmented estimator, fitted on the augmented
// state with `data` as its postings (no recipe) by the selection fits
// (selection.h). Each record of `blocks` names its cells by `cell_ids`
// (positions in `cells`). A block of one cell is a single cell: the cell fit
// on all columns of Z, its least-squares steps by the Householder QR of the
// block fits (with the slope means of `description` when the control's
// second flag is non-zero, without them otherwise). Every other
// block is a block fit under `description` (`has_intercept`, `slope_cols`:
// at most 128 columns of Z, at least one without intercepts); Z has at most
// 128 columns. control: (single_date, means flag, tol, max_iter), a double
// vector of exactly 4. Result: one positional fit per block, in order.
SEXP C_vask_ia_fit_sel_blocks(SEXP state, SEXP data, SEXP cells, SEXP blocks,
                              SEXP description, SEXP control);
}

#endif
