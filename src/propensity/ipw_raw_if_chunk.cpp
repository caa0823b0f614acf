// C_vask_ipw_raw_if_chunk: the influence columns of the odds-weighted IPW
// contrasts for one chunk of A-units, reading the outcomes straight from the
// postings. The propensity model is re-evaluated only when a model's
// nuisance key differs from the previous model's.
#define USE_FC_LEN_T
#include "propensity/propensity.h"

#include <R_ext/BLAS.h>

#include <climits>
#include <cmath>

namespace {

// Computes, for one chunk of A-units, an influence column for each output column of the
// odds-weighted IPW contrasts. scan_pairs first reads each pair's two posting ranges into an L x P
// table of presence flags and outcome differences. fill_influence then walks the models in order,
// evaluating the propensity rows at each model's pair or reusing the previous evaluation when the
// nuisance key repeats. model_column turns those rows into a column that is copied to every output
// column naming the model. Any invalid shape, index or nonfinite value makes the whole call return
// NULL.
struct ChunkInputs {
  const int *chunk;  // the chunk's A-units, 1-based
  int L;
  bool consecutive;
  const int *units;  // post_a_index
  const int *obs;    // post_obs_index
  int64_t posting_count;
  const double *y;
  int64_t outcome_count;
  const int *cohort;
  const double *weight;
  int unit_count;  // n_A
  const double *design;  // n_A x q
  int q;
  const int *pairs;  // 5 x P
  int P;
  const int *mask;  // K x P
  int K;
  const int *models;  // (K + 4) x M
  int M;
  SEXP parameters;
  const int *order;
  int out_count;
};

// Returns false at the first failed type, length, dimension or index range, possibly leaving in
// partly filled.
bool read_chunk_inputs(SEXP units, SEXP post_a_index, SEXP post_obs_index,
                       SEXP y, SEXP cohort_index, SEXP weight, SEXP design,
                       SEXP pairs, SEXP mask, SEXP models, SEXP parameters,
                       ChunkInputs *in) {
  in->chunk = plain_ints_or_null(units);
  in->units = plain_ints_or_null(post_a_index);
  in->obs = plain_ints_or_null(post_obs_index);
  in->y = plain_doubles_or_null(y);
  in->cohort = plain_ints_or_null(cohort_index);
  in->weight = plain_doubles_or_null(weight);
  if (in->chunk == nullptr || in->units == nullptr || in->obs == nullptr ||
      in->y == nullptr || in->cohort == nullptr || in->weight == nullptr) {
    return false;
  }
  const R_xlen_t L = XLENGTH(units);
  if (L < 1 || L > INT_MAX) return false;
  in->L = (int)L;
  in->posting_count = XLENGTH(post_a_index);
  if (XLENGTH(post_obs_index) != in->posting_count) return false;
  in->outcome_count = XLENGTH(y);
  const R_xlen_t n_A = XLENGTH(cohort_index);
  if (n_A < 1 || n_A > INT_MAX || XLENGTH(weight) != n_A) return false;
  in->unit_count = (int)n_A;
  int rows = 0, cols = 0;
  if (OBJECT(design) || !read_double_matrix_dims(design, &rows, &cols) ||
      rows != in->unit_count || cols < 1) {
    return false;
  }
  in->design = doubles_or_null(design);
  in->q = cols;
  if (OBJECT(pairs) || !read_integer_matrix_dims(pairs, &rows, &cols) ||
      rows != 5 || cols < 1) {
    return false;
  }
  in->pairs = ints_or_null(pairs);
  in->P = cols;
  if (OBJECT(mask) || !read_integer_matrix_dims(mask, &rows, &cols) ||
      rows < 1 || cols != in->P) {
    return false;
  }
  in->mask = ints_or_null(mask);
  in->K = rows;
  if (OBJECT(models) || !read_integer_matrix_dims(models, &rows, &cols) ||
      (int64_t)rows != (int64_t)in->K + 4 || cols < 1) {
    return false;
  }
  in->models = ints_or_null(models);
  in->M = cols;
  if (in->design == nullptr || in->pairs == nullptr || in->mask == nullptr ||
      in->models == nullptr) {
    return false;
  }
  // parameters holds one vector per model and, as its last element, order: the 1-based model
  // behind each output column.
  if (TYPEOF(parameters) != VECSXP ||
      XLENGTH(parameters) != (R_xlen_t)in->M + 1) {
    return false;
  }
  in->parameters = parameters;
  SEXP order = VECTOR_ELT(parameters, in->M);
  in->order = plain_ints_or_null(order);
  if (in->order == nullptr) return false;
  const R_xlen_t n_out = XLENGTH(order);
  if (n_out < 1 || n_out > INT_MAX) return false;
  in->out_count = (int)n_out;
  for (int h = 0; h < in->out_count; ++h) {
    // Each output column must name an existing model, since fill_influence indexes first[] by it.
    if (in->order[h] < 1 || in->order[h] > in->M) return false;
  }
  for (int i = 0; i < in->L; ++i) {
    if (in->chunk[i] < 1 || in->chunk[i] > in->unit_count) return false;
  }
  const int first = in->chunk[0];
  // Example: chunk 5, 6, 7 is consecutive; 5, 7, 8 fails at once because 8 - 5 + 1 = 4, not 3.
  in->consecutive = (int64_t)in->chunk[in->L - 1] - first + 1 == in->L;
  for (int i = 0; in->consecutive && i < in->L; ++i) {
    in->consecutive = (int64_t)in->chunk[i] == (int64_t)first + i;
  }
  return true;
}

// Presence of every chunk A-unit at every pair and, where its cohort is
// eligible there, its outcome difference; both L x P, column per pair.
struct PairTable {
  unsigned char *present;
  // dy is written only for units whose cohort is eligible at the pair under mask.
  double *dy;
};

// Records chunk position i as present at pair j with postings at_s, at_t.
bool record_presence(const ChunkInputs &in, PairTable *table, int j, int i,
                     int64_t at_s, int64_t at_t) {
  // Cell j * L + i is row i of column j in both L x P tables.
  const int64_t cell = (int64_t)j * in.L + i;
  table->present[cell] = 1;
  const int c = in.cohort[in.chunk[i] - 1];
  // Presence is recorded even when the cohort is out of range or masked off; only the difference
  // is skipped.
  if (c < 1 || c > in.K) return true;
  const int flag = in.mask[(int64_t)j * in.K + (c - 1)];
  if (flag == 0 || flag == NA_INTEGER) return true;
  // at_s and at_t are 1-based postings whose observation indices must lie in 1..length(y).
  const int o_s = in.obs[at_s - 1], o_t = in.obs[at_t - 1];
  if (o_s < 1 || o_s > in.outcome_count || o_t < 1 || o_t > in.outcome_count) {
    return false;
  }
  const double before = in.y[o_s - 1], after = in.y[o_t - 1];
  const double difference = after - before;
  if (!std::isfinite(before) || !std::isfinite(after) ||
      !std::isfinite(difference)) {
    return false;
  }
  table->dy[cell] = difference;
  return true;
}

bool scan_pairs(const ChunkInputs &in, PairTable *table) {
  const int first = in.chunk[0], last = in.chunk[in.L - 1];
  for (int j = 0; j < in.P; ++j) {
    const int *pair = in.pairs + 5 * (int64_t)j;
    // NA starts are negative: such a pair is skipped like any start below 1.
    if (pair[0] < 1 || pair[2] < 1) continue;
    if (!posting_range_usable(pair[0], pair[1], in.posting_count) ||
        !posting_range_usable(pair[2], pair[3], in.posting_count)) {
      return false;
    }
    const bool dense = pair[4] != 0 && pair[4] != NA_INTEGER;
    // A dense range is read by position: unit a sits at posting start + a - 1, e.g. start 100 and
    // a = 7 give posting 106, which must name unit 7.
    if (dense && in.consecutive) {
      // Each range must reach the chunk's last unit so those positions stay inside it.
      if ((int64_t)pair[1] - pair[0] + 1 < last ||
          (int64_t)pair[3] - pair[2] + 1 < last) {
        return false;
      }
      for (int i = 0; i < in.L; ++i) {
        const int a = in.chunk[i];
        const int64_t at_s = (int64_t)pair[0] + a - 1;
        const int64_t at_t = (int64_t)pair[2] + a - 1;
        if (in.units[at_s - 1] != a || in.units[at_t - 1] != a) return false;
        if (!record_presence(in, table, j, i, at_s, at_t)) return false;
      }
    } else if (in.consecutive) {
      // Both ranges are merged starting at their first postings at or above the chunk's first unit
      // and stopping at its last; unit a maps to chunk position a - first.
      PairMerge merge = pair_merge(in.units, pair[0], pair[1], pair[2], pair[3]);
      merge.s = first_posting_at_least(in.units, pair[0], pair[1], first);
      merge.t = first_posting_at_least(in.units, pair[2], pair[3], first);
      int a = 0;
      int64_t at_s = 0, at_t = 0;
      while (next_pair_observation(&merge, last, &a, &at_s, &at_t)) {
        if (a < first) return false;  // the range is not ordered by A-unit
        if (!record_presence(in, table, j, a - first, at_s, at_t)) return false;
      }
    } else {
      // from_s and from_t carry the search position from one unit to the next; a unit missing from
      // either range is left absent.
      int64_t from_s = pair[0], from_t = pair[2];
      for (int i = 0; i < in.L; ++i) {
        const int a = in.chunk[i];
        const int64_t at_s = gallop_search(in.units, pair[0], pair[1], a, &from_s);
        if (at_s < 0) continue;
        const int64_t at_t = gallop_search(in.units, pair[2], pair[3], a, &from_t);
        if (at_t < 0) continue;
        if (!record_presence(in, table, j, i, at_s, at_t)) return false;
      }
    }
  }
  return true;
}

// The propensity rows of the model that last evaluated the nuisance model:
// its risk set (chunk positions and groups, chunk order) and, for the
// members present at its pair, the rows with their design, odds and score
// weights. Every array holds up to L entries.
struct NuisanceRows {
  // The risk set is every chunk unit whose cohort maps to a group in 1..groups of the evaluating
  // model.
  int risk_count;
  int *risk_pos;
  int *risk_group;
  // The highest group in the risk set, compared by rows_fit_model with a later model's group
  // count.
  int largest_group;
  // row_count is at most risk_count: only the risk members present at the pair become rows.
  int row_count;
  int *row_pos;
  int *row_group;
  double *row_weight;
  double *row_rate;
  double *row_odds;
  // row_score = (weight / rate) (D - probability), with D = 1 in group 1 and 0 elsewhere.
  double *row_score;
  double *row_design;  // L x q, column-major, leading dimension L
  double *linear;      // L scratch: the rows' linear predictors, then loadings
};

// One model's parameter vector, read by offset.
struct ModelParameters {
  double treated_normaliser, treated_mean, control_normaliser, control_mean;
  const double *beta, *loading, *rate, *rate_s0, *rate_s1;
};

// Layout: four scalars, beta and loading of q each, then rate, rate_s0 and rate_s1 of groups each;
// with q = 2 and 3 groups the length is 4 + 4 + 9 = 17, with beta at v[4], loading v[6], rate
// v[8], rate_s0 v[11] and rate_s1 v[14].
bool read_model_parameters(const ChunkInputs &in, int m, int groups,
                           ModelParameters *par) {
  SEXP vector = VECTOR_ELT(in.parameters, m);
  const double *v = plain_doubles_or_null(vector);
  const int64_t q = in.q;
  if (v == nullptr || XLENGTH(vector) != 4 + 2 * q + 3 * (int64_t)groups) {
    return false;
  }
  par->treated_normaliser = v[0];
  par->treated_mean = v[1];
  par->control_normaliser = v[2];
  par->control_mean = v[3];
  par->beta = v + 4;
  par->loading = v + 4 + q;
  par->rate = v + 4 + 2 * q;
  par->rate_s0 = par->rate + groups;
  par->rate_s1 = par->rate + 2 * (int64_t)groups;
  return true;
}

// rows x q design times a q-vector into out (rows >= 1).
void design_times(const NuisanceRows &rows, const ChunkInputs &in,
                  const double *coef, double *out) {
  // The leading dimension is L, not row_count, because row_design's columns are sized for the
  // whole chunk; out receives row_count values.
  const int n = rows.row_count, q = in.q, lda = in.L, one = 1;
  const double unit = 1.0, zero = 0.0;
  F77_CALL(dgemm)("N", "N", &n, &one, &q, &unit, rows.row_design, &lda, coef,
                  &q, &zero, out, &n FCONE FCONE);
}

// Rebuilds rows for the model spec at pair j and returns false on a nonfinite beta, design value
// or linear predictor.
bool evaluate_nuisance(const ChunkInputs &in, const PairTable &table,
                       const int *spec, int j, int groups,
                       const ModelParameters &par, NuisanceRows *rows) {
  for (int k = 0; k < in.q; ++k) {
    if (!std::isfinite(par.beta[k])) return false;
  }
  rows->risk_count = 0;
  rows->row_count = 0;
  rows->largest_group = 0;
  for (int i = 0; i < in.L; ++i) {
    const int a = in.chunk[i];
    const int c = in.cohort[a - 1];
    if (c < 1 || c > in.K) continue;
    // spec[3 + c - 1] is cohort c's group in this model; a group outside 1..groups leaves the unit
    // out of the risk set.
    const int g = spec[3 + (c - 1)];
    if (g < 1 || g > groups) continue;
    rows->risk_pos[rows->risk_count] = i;
    rows->risk_group[rows->risk_count] = g;
    ++rows->risk_count;
    if (g > rows->largest_group) rows->largest_group = g;
    if (!table.present[(int64_t)j * in.L + i]) continue;
    const int r = rows->row_count++;
    rows->row_pos[r] = i;
    rows->row_group[r] = g;
    rows->row_weight[r] = in.weight[a - 1];
    rows->row_rate[r] = par.rate[g - 1];
    for (int k = 0; k < in.q; ++k) {
      const double z = in.design[(a - 1) + (int64_t)in.unit_count * k];
      if (!std::isfinite(z)) return false;
      rows->row_design[r + (int64_t)in.L * k] = z;
    }
  }
  // With no present rows the product is skipped, since design_times needs at least one row.
  if (rows->row_count == 0) return true;
  design_times(*rows, in, par.beta, rows->linear);
  for (int r = 0; r < rows->row_count; ++r) {
    const double eta = rows->linear[r];
    if (!std::isfinite(eta)) return false;
    double probability, odds;
    // Above kLargeEta exp(eta) is not formed: the probability comes from exp(-eta) and the odds
    // are set to kCappedOdds.
    if (eta > kLargeEta) {
      probability = 1.0 / (1.0 + std::exp(-eta));
      odds = kCappedOdds;  // such a probability is always at the cap
    } else {
      odds = std::exp(eta);
      probability = odds / (1.0 + odds);
    }
    if (probability >= kLogitProbCap) odds = kCappedOdds;
    const int g = rows->row_group[r];
    rows->row_odds[r] = odds;
    // Example: w = 2, rate 0.5 and probability 0.25 give 4 * 0.75 = 3 in group 1 and 4 * -0.25 =
    // -1 in any other group.
    rows->row_score[r] = (rows->row_weight[r] / rows->row_rate[r]) *
                         ((g == 1 ? 1.0 : 0.0) - probability);
  }
  return true;
}

// A reused evaluation fits a model only when the risk-set members present
// at its pair are exactly the stored rows, in order, and every stored group
// has its rate coefficients in the model.
bool rows_fit_model(const ChunkInputs &in, const PairTable &table, int j,
                    int groups, const NuisanceRows &rows) {
  // A group beyond this model's count would index past its rate coefficients.
  if (rows.largest_group > groups) return false;
  int r = 0;
  // The stored risk set is walked in chunk order, and each present member must match the next
  // stored row.
  for (int k = 0; k < rows.risk_count; ++k) {
    const int i = rows.risk_pos[k];
    if (!table.present[(int64_t)j * in.L + i]) continue;
    if (r >= rows.row_count || rows.row_pos[r] != i) return false;
    ++r;
  }
  return r == rows.row_count;
}

// Influence column of one model into column[0..L).
bool model_column(const ChunkInputs &in, const PairTable &table, int j,
                  const ModelParameters &par, NuisanceRows *rows,
                  double *column) {
  // Units outside the risk set keep 0.
  for (int i = 0; i < in.L; ++i) column[i] = 0.0;
  for (int k = 0; k < in.q; ++k) {
    if (!std::isfinite(par.loading[k])) return false;
  }
  // Each risk member starts at rate_s0 of its group times its weight; present members are
  // overwritten below.
  for (int k = 0; k < rows->risk_count; ++k) {
    const int i = rows->risk_pos[k];
    column[i] = par.rate_s0[rows->risk_group[k] - 1] *
                in.weight[in.chunk[i] - 1];
  }
  // linear now holds design times the loading vector for each present row.
  if (rows->row_count > 0) design_times(*rows, in, par.loading, rows->linear);
  for (int r = 0; r < rows->row_count; ++r) {
    const int i = rows->row_pos[r], g = rows->row_group[r];
    const double w = rows->row_weight[r], rate = rows->row_rate[r];
    const double dy = table.dy[(int64_t)j * in.L + i];
    const double rate_term = par.rate_s1[g - 1] * w;
    const double coefficient_term = rows->row_score[r] * rows->linear[r];
    double treated = 0.0, control = 0.0;
    // Treated rows take (w / rate) / treated_normaliser times (dy - treated_mean); the others take
    // minus (w odds / rate) / control_normaliser times (dy - control_mean).
    if (g == 1) {
      treated = ((w / rate) / par.treated_normaliser) * (dy - par.treated_mean);
    } else {
      control = (-((w * rows->row_odds[r]) / rate) / par.control_normaliser) *
                (dy - par.control_mean);
    }
    // The outcome term, the coefficient term (score times design times loading) and the rate term
    // (rate_s1 times weight) are added in that order.
    column[i] = ((treated + control) + coefficient_term) + rate_term;
  }
  for (int i = 0; i < in.L; ++i) {
    if (!std::isfinite(column[i])) return false;
  }
  return true;
}

// Each array holds L entries and the design L x q; returns false if any allocation failed.
bool alloc_rows(const ChunkInputs &in, NuisanceRows *rows, int *held) {
  const R_xlen_t L = in.L;
  rows->risk_pos = (int *)scratch_or_null(L, sizeof(int));
  rows->risk_group = (int *)scratch_or_null(L, sizeof(int));
  rows->row_pos = (int *)scratch_or_null(L, sizeof(int));
  rows->row_group = (int *)scratch_or_null(L, sizeof(int));
  rows->row_weight = (double *)scratch_or_null(L, sizeof(double));
  rows->row_rate = (double *)scratch_or_null(L, sizeof(double));
  rows->row_odds = (double *)scratch_or_null(L, sizeof(double));
  rows->row_score = (double *)scratch_or_null(L, sizeof(double));
  rows->linear = (double *)scratch_or_null(L, sizeof(double));
  rows->row_design =
      (double *)scratch_or_null(L * (R_xlen_t)in.q, sizeof(double));
  rows->risk_count = rows->row_count = rows->largest_group = 0;
  return rows->risk_pos != nullptr && rows->risk_group != nullptr &&
         rows->row_pos != nullptr && rows->row_group != nullptr &&
         rows->row_weight != nullptr && rows->row_rate != nullptr &&
         rows->row_odds != nullptr && rows->row_score != nullptr &&
         rows->linear != nullptr && rows->row_design != nullptr;
}

// Fills phi (L x out_count): every model's column goes to the output
// columns that name it. Returns the number of nuisance evaluations, or -1.
int fill_influence(const ChunkInputs &in, const PairTable &table, double *phi,
                   int *held) {
  NuisanceRows rows;
  if (!alloc_rows(in, &rows, held)) return -1;
  double *column = (double *)scratch_or_null(in.L, sizeof(double));
  // Output columns of each model as linked lists: first[m], then next[h].
  int *first = (int *)scratch_or_null(in.M, sizeof(int));
  int *next = (int *)scratch_or_null(in.out_count, sizeof(int));
  if (column == nullptr || first == nullptr || next == nullptr) return -1;
  for (int m = 0; m < in.M; ++m) first[m] = -1;
  // Built backwards so each list runs in increasing output column; e.g. order = (2, 1, 2) gives
  // the model at index 1 columns 0 and 2 and the model at index 0 column 1.
  for (int h = in.out_count - 1; h >= 0; --h) {
    next[h] = first[in.order[h] - 1];
    first[in.order[h] - 1] = h;
  }
  int evaluations = 0;
  // Starting at NA makes the first model evaluate; only adjacent models with equal non-NA keys
  // share rows.
  int previous_key = NA_INTEGER;
  const int64_t spec_rows = (int64_t)in.K + 4;
  for (int m = 0; m < in.M; ++m) {
    const int *spec = in.models + spec_rows * m;
    const int pair = spec[0], key = spec[1], groups = spec[2];
    // pair is a 1-based column of pairs, and groups must be at least 1.
    if (pair < 1 || pair > in.P || groups < 1) return -1;
    ModelParameters par;
    if (!read_model_parameters(in, m, groups, &par)) return -1;
    const bool reuse = m > 0 && key != NA_INTEGER && key == previous_key;
    // A reuse keeps the odds, scores and rates computed with the evaluating model's parameters;
    // only the present set and the group count are checked.
    if (reuse) {
      if (!rows_fit_model(in, table, pair - 1, groups, rows)) return -1;
    } else {
      if (!evaluate_nuisance(in, table, spec, pair - 1, groups, par, &rows)) {
        return -1;
      }
      ++evaluations;
    }
    previous_key = key;
    // Each model, reused or not, gets its own column from its own loading and rate coefficients.
    if (!model_column(in, table, pair - 1, par, &rows, column)) return -1;
    for (int h = first[m]; h >= 0; h = next[h]) {
      double *out = phi + (int64_t)in.L * h;
      for (int i = 0; i < in.L; ++i) out[i] = column[i];
    }
  }
  return evaluations;
}

}  // namespace

SEXP C_vask_ipw_raw_if_chunk(SEXP units, SEXP post_a_index,
                             SEXP post_obs_index, SEXP y, SEXP cohort_index,
                             SEXP weight, SEXP design, SEXP pairs, SEXP mask,
                             SEXP models, SEXP parameters) {
  // The mark is restored at done on both paths, releasing transient allocations made after it.
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = R_NilValue, phi = R_NilValue;
  ChunkInputs in;
  PairTable table;
  int evaluations = -1;
  if (!read_chunk_inputs(units, post_a_index, post_obs_index, y, cohort_index,
                         weight, design, pairs, mask, models, parameters,
                         &in)) {
    goto fail;
  }
  table.present = (unsigned char *)scratch_or_null(
      (R_xlen_t)in.L * in.P, 1);
  table.dy = (double *)scratch_or_null((R_xlen_t)in.L * in.P,
                                              sizeof(double));
  if (table.present == nullptr || table.dy == nullptr) goto fail;
  if (!scan_pairs(in, &table)) goto fail;
  phi = alloc_double_matrix_or_null(in.L, in.out_count);
  if (phi == R_NilValue) goto fail;
  // phi is protected before fill_influence allocates while writing into it.
  PROTECT(phi);
  ++held;
  evaluations = fill_influence(in, table, REAL(phi), &held);
  if (evaluations < 0) goto fail;
  {
    static const char *names[] = {"phi", "nuisance_evaluations", ""};
    result = PROTECT(Rf_mkNamed(VECSXP, names));
    ++held;
    SET_VECTOR_ELT(result, 0, phi);
    SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(evaluations));
  }
  goto done;
fail:
  result = R_NilValue;
done:
  vmaxset(mark);
  // held counts the protections taken, so this one UNPROTECT matches both the success and failure
  // paths.
  UNPROTECT(held);
  return result;
}
