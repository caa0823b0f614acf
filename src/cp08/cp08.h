// The chunked moment kernels of the cp08 family: the routines, and what
// their kernels share: the four-integer status vector, the slot-rule pair
// walk (lookup, read and check passes) with the intercept pass, the
// extended-precision conversion, the support, block and link descriptor
// readers, the endpoint-gather support check and the support forcing term.
//
// Data problems met while walking the panel are reported in the status
// vector (code, second, third, fourth; all 1-based, zeros on success) and
// never raise; malformed arguments raise through the frame.
#ifndef VASK_CP08_H
#define VASK_CP08_H

#include <cstdint>

#include "frame/frame.h"
#include "panel/panel.h"

// ---- status vector ------------------------------------------------------
enum Cp08StatusCode : int {
  kStatusMissingPosting = 1,     // no posting at s or t, or unusable A-index
  kStatusNonfiniteOutcome = 2,   // an outcome read is not finite
  kStatusNonfiniteDifference = 3,// y(t) - y(s) overflowed
  kStatusBadIntercept = 4,       // design intercept is not exactly 1
  kStatusNonfiniteTotal = 13,    // fit pass 1: weighted difference, norm, total
};

inline void set_status(int *status, int code, int second, int third,
                       int fourth) {
  status[0] = code;
  status[1] = second;
  status[2] = third;
  status[3] = fourth;
}

// Allocates and protects (adding 1 to *held) a list of n elements with the
// given names and values; the values must already be protected.
SEXP build_named_list(int *held, int n, const char *const names[],
                      const SEXP values[]);
// A fresh integer status vector of zeros, protected (adding 1 to *held).
SEXP new_status_vector(int *held);
// Gives a B x L output the dimnames list(NULL, link IDs) from a `dimnames`
// argument already checked by check_dimnames_tail (nothing when it is NULL).
void set_link_dimnames(SEXP phi, SEXP dimnames);

// ---- extended precision -------------------------------------------------
// Rounds an extended-precision sum to double once: beyond the largest
// finite double it becomes an infinity of its sign, otherwise it is
// rounded to nearest (NaN stays NaN).
double extended_to_double(long double sum);

// ---- slot-rule pair walk -------------------------------------------------
// The balanced-layout panel as the pair kernels read it directly, without
// the reader caches.
struct SlotPanel {
  const double *y;
  int64_t outcome_count;
  const int *date_start;
  const int *post_a_index;
  const int *post_obs_index;
  int64_t posting_count;
  const int *a_index;  // frame row -> A-unit, rows already validated
};

// The posting part of the panel (a_index left null) after
// check_posting_arrays, with the calendar size.
SlotPanel read_slot_postings(const char *routine, SEXP y, SEXP date_start,
                             SEXP post_a_index, SEXP post_obs_index,
                             int64_t *calendar_size);

// The arrays of the support and fit kernels, checked in this order: the
// postings (read_slot_postings), `cohort_order` and `a_index` integer, `w`
// double of a_index's length, non-empty and within R's integer index
// ("weights and A-indices differ in length or are empty"), and `Z_a` a
// double matrix with positive dimensions.
struct CohortPanel {
  SlotPanel panel;        // a_index set
  int64_t calendar_size;  // length(date_start)
  int64_t order_count;    // length(cohort_order)
  int64_t frame_count;    // n_frame
  MatrixShape design;     // dim(Z_a)
};
CohortPanel read_cohort_panel(const char *routine, SEXP y, SEXP date_start,
                              SEXP post_a_index, SEXP post_obs_index,
                              SEXP cohort_order, SEXP a_index, SEXP w,
                              SEXP Z_a);

// Prefetching along the slot rule. The outcome of a row is the end of a
// chain of dependent loads (frame row -> A-unit -> posting -> observation ->
// outcome) that mostly miss the cache when A-units or observations are
// scattered, so the row walks ask for the postings of a row some rows ahead
// and for its outcomes a few rows ahead, once those postings have arrived.
// Prefetches only touch positions inside their vectors and change nothing.
struct SlotPrefetch {
  const int *post_a_index;
  const int *post_obs_index;
  const double *y;
  int64_t posting_count;
  int64_t outcome_count;
  int64_t offset[2];  // date_start[d] - 2 of the two dates (0-based slot - a)
  int dates;          // 0 when either date_start is NA: nothing to prefetch
};
// Rows between the posting prefetch and the row's own walk, and between the
// outcome prefetch and the walk.
constexpr int64_t kPostingLookahead = 64;
constexpr int64_t kOutcomeLookahead = 32;
inline SlotPrefetch slot_prefetch(const double *y, int64_t outcome_count,
                                  const int *date_start,
                                  const int *post_a_index,
                                  const int *post_obs_index,
                                  int64_t posting_count, int s, int t) {
  SlotPrefetch pf = {post_a_index, post_obs_index, y, posting_count,
                     outcome_count, {0, 0}, 2};
  const int start_s = date_start[s - 1];
  const int start_t = date_start[t - 1];
  if (start_s == NA_INTEGER || start_t == NA_INTEGER) {
    pf.dates = 0;
  } else {
    pf.offset[0] = (int64_t)start_s - 2;
    pf.offset[1] = (int64_t)start_t - 2;
  }
  return pf;
}
inline SlotPrefetch slot_prefetch(const SlotPanel &panel, int s, int t) {
  return slot_prefetch(panel.y, panel.outcome_count, panel.date_start,
                       panel.post_a_index, panel.post_obs_index,
                       panel.posting_count, s, t);
}
// Both postings of A-unit `unit` (any value).
inline void prefetch_postings(const SlotPrefetch &pf, int unit) {
  for (int d = 0; d < pf.dates; ++d) {
    const int64_t q = pf.offset[d] + unit;
    if (unit > 0 && q >= 0 && q < pf.posting_count) {
      __builtin_prefetch(pf.post_a_index + q);
      __builtin_prefetch(pf.post_obs_index + q);
    }
  }
}
// Both outcomes of A-unit `unit` (reads the observation indices).
inline void prefetch_outcomes(const SlotPrefetch &pf, int unit) {
  for (int d = 0; d < pf.dates; ++d) {
    const int64_t q = pf.offset[d] + unit;
    if (unit > 0 && q >= 0 && q < pf.posting_count) {
      const int o = pf.post_obs_index[q];
      if (o >= 1 && o <= pf.outcome_count) __builtin_prefetch(pf.y + (o - 1));
    }
  }
}
// Both stages for the row walk at index i over frame_rows[0..n) with A-units
// `units` (frame rows valid).
inline void prefetch_ahead(const SlotPrefetch &pf, const int *units,
                           const int *frame_rows, int64_t i, int64_t n) {
  if (i + kPostingLookahead < n)
    prefetch_postings(pf, units[frame_rows[i + kPostingLookahead] - 1]);
  if (i + kOutcomeLookahead < n)
    prefetch_outcomes(pf, units[frame_rows[i + kOutcomeLookahead] - 1]);
}

struct PairWalkCounts {
  double lookups;  // attempted slot lookups (a failing one counts)
  double reads;    // outcome reads (two per row reaching the read pass)
};

// Runs the lookup, read and check passes over frame_rows[0..n) (1-based
// frame rows) for calendar dates s and t (1-based, inside the calendar),
// each pass over all rows before the next begins, stopping at the first
// failure. Stores y(t) - y(s) at dy[i * dy_stride] for every row whose two
// outcomes are finite. Returns the status code (0 when all rows pass) and the
// 0-based index of the failing row in *failing. With poll_rows, checks for a
// user interrupt at every index that is a positive multiple of 4096 in the
// lookup and read passes.
int pair_walk(const SlotPanel *panel, const int *frame_rows, int64_t n, int s,
              int t, double *dy, int64_t dy_stride, PairWalkCounts *counts,
              bool poll_rows, int64_t *failing);

// pair_walk (dy contiguous) followed, when it passes, by intercept_pass: the
// same status, failing index, counts and differences, in one walk over the
// rows when every row passes.
int pair_walk_with_intercept(int held, const char *routine,
                             const SlotPanel *panel, const int *frame_rows,
                             int64_t n, int s, int t, double *dy,
                             PairWalkCounts *counts, bool poll_rows,
                             const double *Z_a, int Z_rows, int intercept_col,
                             int64_t *failing);

// pair_walk over frame_rows[0..n) (strictly increasing) group by group, a
// group being a maximal run of rows sharing floor((row - 1) / width); dy is
// contiguous. Checks for a user interrupt at every group start when
// poll_each_group is set, otherwise at a group start whose 0-based position
// is a non-zero multiple of 4096. On a failure returns the code with the
// 1-based group number and the 0-based index of the failing row.
int grouped_pair_walk(const SlotPanel *panel, const int *frame_rows, int64_t n,
                      int width, int s, int t, double *dy,
                      PairWalkCounts *counts, bool poll_each_group,
                      int *group_number, int64_t *failing);

// Intercept pass over frame_rows[0..n) after a successful pair_walk (every
// A-index positive): refuses an A-unit beyond the design rows ("A-unit
// outside the design rows", releasing `held`), and returns
// kStatusBadIntercept with the failing index when Z_a[a, intercept_col]
// (0-based column) is not exactly 1; 0 otherwise.
int intercept_pass(int held, const char *routine, const SlotPanel *panel,
                   const int *frame_rows, int64_t n, const double *Z_a,
                   int Z_rows, int intercept_col, int64_t *failing);

// ---- support, block and link descriptors ------------------------------------
// `sup` integer 3 x n_s (cohort; gather column of s; gather column of t) and
// `sup_par` double 3 x n_s (s1; s2; s3).
struct SupportDescriptor {
  const int *sup;
  const double *par;
  int count;
};
SupportDescriptor read_support_descriptor(const char *routine, SEXP sup,
                                          SEXP sup_par);
// The chunk panel of the endpoint-gather kernels, checked in this order:
// read_frame, read_postings, then `sup` and `sup_par`.
SupportDescriptor read_gather_chunk(const char *routine, PanelReader *reader,
                                    SEXP y, SEXP date_start, SEXP post_a_index,
                                    SEXP post_obs_index, SEXP rows,
                                    SEXP cohort_index, SEXP a_index, SEXP w,
                                    SEXP dates, SEXP sup, SEXP sup_par);
// Per support in order: gather columns inside 1..gather_count ("support
// gather columns outside the dates"; skipped when gather_count <= 0), then
// the cohort not NA ("support cohort is NA").
void check_support_ranges(const char *routine, const SupportDescriptor *sup,
                          int gather_count);

// `blk`: an integer vector of one control support per block, or the ragged
// list (block offsets, block support positions, block forcing).
struct BlockDescriptor {
  int count;                // n_b
  bool ragged;
  const int *support;       // integer form: control support of each block
  const int *offsets;       // ragged: n_b + 1 offsets, 1 .. n_inc + 1
  const int *positions;     // ragged: control supports of all incidences
  const double *forcing;    // ragged: forcing value of each incidence
  int incidence_count;      // ragged: n_inc
  SEXP forcing_vector;      // ragged: the `block forcing` vector (alias checks)
};
BlockDescriptor read_block_descriptor(const char *routine, SEXP blk);
// Every control support (integer form, or each incidence) in 1..n_s
// ("block control supports outside the requested supports").
void check_block_supports(const char *routine, const BlockDescriptor *blk,
                          int n_s);

// `lnk` integer 2 x L (target support; block) and `lnk_par` double 3 x L.
struct LinkDescriptor {
  const int *lnk;
  const double *par;
  int count;
};
LinkDescriptor read_link_descriptor(const char *routine, SEXP lnk,
                                    SEXP lnk_par);
// Per link: target support in 1..n_s ("link supports outside the requested
// supports"), then block in 1..n_b ("link blocks outside the requested
// blocks").
void check_link_ranges(const char *routine, const LinkDescriptor *lnk, int n_s,
                       int n_b);

// `mdl` integer (2 + 2m) x nt, one column per DR model: gather columns of s
// and t, the model's m supports, then their m cohorts.
struct ModelDescriptor {
  const int *mdl;
  int rows;   // 2 + 2m
  int m;
  int count;  // nt
};
// Refuses fewer than 4 or an odd number of rows ("model descriptors must be
// (2 + 2 m) x nt").
ModelDescriptor read_model_descriptor(const char *routine, SEXP mdl);
// Per model: gather columns in 1..gather_count (`gather_detail`), supports in
// 1..n_s ("model supports outside the requested supports"), and, with
// check_cohorts, cohorts not NA ("model cohort is NA").
void check_model_ranges(const char *routine, const ModelDescriptor *md,
                        int gather_count, int n_s, const char *gather_detail,
                        bool check_cohorts);
inline const int *model_column(const ModelDescriptor &md, int k) {
  return md.mdl + (int64_t)md.rows * k;
}

// ---- endpoint gather -----------------------------------------------------
// Support check over the chunk rows whose cohort is one of cohorts[0..n),
// in row order, at gather columns g_s and g_t (0-based): a lookup pass
// (code 1), then unless lookups_only a read pass (code 2) and a difference
// pass (code 3). Returns the code (0 when the support passes) and the 1-based
// chunk row of the failure in *failing_row.
int check_support_rows(PanelReader *reader, const int *cohorts, int n_cohorts,
                       int g_s, int g_t, bool lookups_only, int *failing_row);
// The support check of every support at once, on caches as
// attach_reader_caches leaves them, when all supports share one pair of
// distinct gather columns and no two name the same cohort: one walk over the
// chunk rows. True when every support passes; the caches and counters then
// end as check_support_rows, support after support, leaves them. Otherwise
// (another shape, or a row that fails) the caches are left as found and the
// answer is false: run check_support_rows per support for the failure.
bool check_supports_in_one_walk(PanelReader *reader,
                                const SupportDescriptor &sup);
// Endpoint difference value(g_t) - value(g_s) of 0-based chunk row i, once
// its support has passed the check.
inline double endpoint_difference(const PanelReader *reader, int i, int g_s,
                                  int g_t) {
  return cell_value(reader, i, g_t) - cell_value(reader, i, g_s);
}
// Support forcing term of a row of the support's cohort:
// (w * (1 - [a >= 1] * s1)) / s2.
inline double support_forcing(double w, int a, double s1, double s2) {
  const double has_unit = (a != NA_INTEGER && a >= 1) ? 1.0 : 0.0;
  return (w * (1.0 - has_unit * s1)) / s2;
}

// ---- chunk rows and supports ----------------------------------------------
// Accessors of 0-based chunk row i of a reader and of 0-based support k.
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
// Sets the status of a data failure met in a chunk walk and answers false,
// so that callers can return it.
inline bool chunk_failure(int *status, int code, int layer, int item, int row) {
  set_status(status, code, layer, item, row);
  return false;
}

// ---- slope part of the influence kernels -----------------------------------
// Elements 1-9 of the ten-element slope descriptor; the tenth (the OR slope
// tail, or the DR model slope parameters) is read by each kernel itself.
struct Slope {
  int p;                 // 0 when the call carries no slope descriptor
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
  const double *blk_L_meand;   // OR tail: (p + 1) x n_b lambda, mean design
  const double *lnk_c;         // OR tail: p x L
};
Slope read_slope(int held, const char *routine, SEXP slope, int n_s);
inline double slope_design_at(const Slope &sl, int unit, int m) {
  const int col = sl.cols ? sl.cols[m] : m + 1;
  return sl.design[(unit - 1) + (int64_t)sl.design_rows * (col - 1)];
}
// One-based A-unit of chunk row i, refused ("A-unit outside Z_a rows") when
// it has no design row.
int slope_unit(int held, const char *routine, const PanelReader &rd,
               const Slope &sl, int i);
// Slope fit sum_m (scale * Z[a, c_m]) * beta_m of chunk row i; 0 without a
// slope part.
double slope_fit(int held, const char *routine, const PanelReader &rd,
                 const Slope &sl, int i, double scale);
// Slope IF of every chunk row into `slope_if` (B x p, zero on entry), the
// endpoints read from the reader's outcome cache; false with the status set
// (layer 2: 10 non-finite endpoint difference, 11 non-finite forced score,
// 12 non-finite slope IF).
bool form_slope_if(int held, const char *routine, const PanelReader &rd,
                   const SupportDescriptor &sup, const Slope &sl,
                   double *slope_if, int *status);

// ---- routines ------------------------------------------------------------
extern "C" {
SEXP C_gmm_cp08_support_chunk(SEXP y, SEXP date_start, SEXP post_a_index,
                              SEXP post_obs_index, SEXP cohort_order,
                              SEXP a_index, SEXP w, SEXP Z_a, SEXP ctl,
                              SEXP dates, SEXP long_double,
                              SEXP max_matrix_entries);
SEXP C_gmm_cp08_pair_rows(SEXP y, SEXP date_start, SEXP post_a_index,
                          SEXP post_obs_index, SEXP rows, SEXP a_index,
                          SEXP dates, SEXP chunk, SEXP max_matrix_entries);
SEXP C_gmm_cp08_sparse_pair_rows(SEXP a_index, SEXP post_a_index,
                                 SEXP post_obs_index, SEXP bounds, SEXP read,
                                 SEXP max_matrix_entries);
SEXP C_gmm_cp08_fit_pass1(SEXP y, SEXP date_start, SEXP post_a_index,
                          SEXP post_obs_index, SEXP cohort_order, SEXP a_index,
                          SEXP w, SEXP Z_a, SEXP sup, SEXP cols, SEXP ystar_w,
                          SEXP ctl, SEXP long_double, SEXP max_matrix_entries,
                          SEXP validator);
SEXP C_gmm_cp08_fit_pass2(SEXP y, SEXP date_start, SEXP post_a_index,
                          SEXP post_obs_index, SEXP cohort_order, SEXP a_index,
                          SEXP w, SEXP Z_a, SEXP blk, SEXP blk_par, SEXP cols,
                          SEXP beta, SEXP ystar, SEXP ctl,
                          SEXP max_matrix_entries);
SEXP C_gmm_ipw_raw_observer_collect(SEXP post_a_index, SEXP post_obs_index,
                                    SEXP bounds, SEXP a_cohort_index, SEXP w_a,
                                    SEXP Z_a, SEXP owner_cohort_index,
                                    SEXP view_cohort_index, SEXP control,
                                    SEXP max_matrix_entries);
SEXP C_gmm_ipw_if_chunk(SEXP y, SEXP date_start, SEXP post_a_index,
                        SEXP post_obs_index, SEXP a_start, SEXP b_len,
                        SEXP obs_pos, SEXP obs_g, SEXP obs_w, SEXP obs_r,
                        SEXP obs_odds, SEXP obs_score_base, SEXP obs_z,
                        SEXP link_dates, SEXP link_par, SEXP dimnames,
                        SEXP include_components, SEXP max_matrix_entries);
SEXP C_gmm_cp08_dr_treatment_batch(SEXP y, SEXP date_start, SEXP post_a_index,
                                   SEXP post_obs_index, SEXP rows, SEXP a_index,
                                   SEXP X_trt, SEXP Z_or, SEXP beta, SEXP wp,
                                   SEXP wm, SEXP cohort_rows, SEXP score_sums,
                                   SEXP wm_design, SEXP norm, SEXP pairs,
                                   SEXP model_par, SEXP ctl,
                                   SEXP max_matrix_entries);
SEXP C_gmm_cp08_dr_if_prepare(SEXP y, SEXP date_start, SEXP post_a_index,
                              SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                              SEXP a_index, SEXP w, SEXP dates, SEXP sup,
                              SEXP sup_par, SEXP mdl, SEXP mdl_cross,
                              SEXP max_matrix_entries);
SEXP C_gmm_cp08_dr_if_assemble(SEXP rows, SEXP cohort_index, SEXP a_index,
                               SEXP w, SEXP gather, SEXP sup, SEXP sup_par,
                               SEXP mdl, SEXP mdl_par, SEXP xi, SEXP rr,
                               SEXP wp, SEXP wm, SEXP lnk, SEXP n_ok,
                               SEXP dimnames, SEXP max_matrix_entries);
SEXP C_gmm_cp08_or_if_chunk(SEXP y, SEXP date_start, SEXP post_a_index,
                            SEXP post_obs_index, SEXP rows, SEXP cohort_index,
                            SEXP a_index, SEXP w, SEXP dates, SEXP sup,
                            SEXP sup_par, SEXP blk, SEXP blk_par, SEXP lnk,
                            SEXP lnk_par, SEXP dimnames,
                            SEXP max_matrix_entries);
}

#endif
