// Checks shared by every reader of a frozen operator record, and the
// bounded-layout panel that the sparse kernels read.
#include "sparse/sparse.h"

#include <climits>
#include <cstring>

namespace {

// Validates the shapes, ranges and finiteness of frozen operator records and of the posting panel
// before the sparse kernels index into them, refusing any violation through raise_malformed.
// read_sparse_chunk reads the frame and then the bounded panel, which carries the outcome,
// posting, date-bound and design pointers and counts that the kernels use. check_date_bounds and
// check_chunk_row(s) validate that panel and each chunk row. attach_sparse_cells sizes a per-row,
// per-date cell table over the panel, and checked_pair_delta classifies one pair difference. The
// held count passed to each check is forwarded unchanged to raise_malformed.
constexpr int64_t kMaxIndexCount = INT_MAX;  // 2^31 - 1

BoundedPanel read_bounded_panel(const char *routine, SEXP outcomes,
                                SEXP post_a_index, SEXP post_obs_index,
                                SEXP date_bounds, SEXP source_design) {
  // Zeroing first leaves any field not assigned below at zero.
  BoundedPanel bp;
  std::memset(&bp, 0, sizeof(bp));
  bp.outcome_count = check_typed_vector(0, outcomes, REALSXP, routine, "outcomes");
  const R_xlen_t n_units =
      check_typed_vector(0, post_a_index, INTSXP, routine, "posting A indices");
  const R_xlen_t n_obs =
      check_typed_vector(0, post_obs_index, INTSXP, routine, "posting outcomes");
  // The two posting vectors pair one unit index with one observation index, so they must share a
  // length between 1 and INT_MAX, which keeps every posting position inside an int.
  if (n_units != n_obs || n_units < 1 || n_units > kMaxIndexCount)
    raise_malformed(0, routine, "empty, oversized or unequal postings");
  // Date bounds form a 2 x D integer matrix with one column per date; any D is accepted here, and
  // check_date_bounds validates the contents.
  const MatrixShape bounds =
      check_flat_matrix(0, routine, date_bounds, INTSXP, 2, -1, "date bounds");
  const MatrixShape design =
      check_flat_matrix(0, routine, source_design, REALSXP, -1, -1,
                        "source design");
  bp.outcomes = REAL(outcomes);
  bp.posting_units = INTEGER(post_a_index);
  bp.posting_observations = INTEGER(post_obs_index);
  bp.posting_count = n_units;
  bp.bounds = INTEGER(date_bounds);
  bp.date_count = bounds.cols;
  bp.design = REAL(source_design);
  bp.design_rows = design.rows;
  bp.design_cols = design.cols;
  return bp;
}

}  // namespace

// A negative required_rows or required_cols accepts any size on that side. Example: an integer
// vector of length 15 with dim c(3, 5) passes with required_rows 3 and returns {3, 5}; with dim
// c(4, 4) it fails because 16 differs from 15.
MatrixShape check_flat_matrix(int held, const char *routine, SEXP x,
                              SEXPTYPE type, int required_rows,
                              int required_cols, const char *label) {
  const R_xlen_t length = check_typed_vector(held, x, type, routine, label);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    raise_malformed(held, routine, "invalid flat-operator matrix dimensions");
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(dim)[1];
  // The product is taken in 64 bits, so two large dimensions cannot overflow int before being
  // compared with the length.
  if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 0 || cols < 0 ||
      (int64_t)rows * (int64_t)cols != (int64_t)length ||
      (required_rows >= 0 && rows != required_rows) ||
      (required_cols >= 0 && cols != required_cols))
    raise_malformed(held, routine, "invalid flat-operator matrix dimensions");
  return MatrixShape{rows, cols};
}

// Only double fields are scanned, and any other field type is skipped. NaN, NA and infinities all
// fail R_FINITE.
void check_frozen_finite(int held, const char *routine, SEXP record,
                         int fields) {
  uint64_t scanned = 0;
  for (int f = 0; f < fields; ++f) {
    SEXP field = VECTOR_ELT(record, f);
    if (TYPEOF(field) != REALSXP) continue;
    const double *v = REAL(field);
    const R_xlen_t n = XLENGTH(field);
    for (R_xlen_t k = 0; k < n; ++k) {
      if (!R_FINITE(v[k]))
        raise_malformed(held, routine, "nonfinite frozen operator");
      // The counter runs across all fields, so polling is paced by the total number of entries
      // scanned rather than restarting per field.
      poll_interrupt(++scanned);
    }
  }
}

// Spans are 1-based and cover start through start + count - 1. Example: start 4, count 3, length 6
// covers entries 4..6 and passes; an empty span (count 0) passes for any start from 1 to length +
// 1.
void check_operator_span(int held, const char *routine, int start, int count,
                         int64_t length) {
  if (start == NA_INTEGER || count == NA_INTEGER || start < 1 || count < 0 ||
      (int64_t)start + (int64_t)count - 1 > length)
    raise_malformed(held, routine, "operator span outside its flat array");
}

int read_binary_flag(int held, const char *routine, SEXP x, const char *detail) {
  // Classed vectors are refused, and NA_INTEGER fails the 0/1 test, so only a plain length-one
  // integer 0 or 1 is accepted.
  if (TYPEOF(x) != INTSXP || OBJECT(x) || XLENGTH(x) != 1 ||
      (INTEGER(x)[0] != 0 && INTEGER(x)[0] != 1))
    raise_malformed(held, routine, detail);
  return INTEGER(x)[0];
}

void check_index_range(int held, const char *routine, const int *v, int64_t n,
                       int64_t upper, const char *detail) {
  for (int64_t k = 0; k < n; ++k)
    if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > upper)
      raise_malformed(held, routine, detail);
}

// Only double fields are compared against the output.
void refuse_record_alias(int held, SEXP out, SEXP record, int fields,
                         const char *message) {
  for (int f = 0; f < fields; ++f) {
    SEXP field = VECTOR_ELT(record, f);
    if (TYPEOF(field) == REALSXP) refuse_if_aliased(held, out, field, message);
  }
}

BoundedPanel read_sparse_chunk(const char *routine, PanelReader *rd,
                               SEXP outcomes, SEXP post_a_index,
                               SEXP post_obs_index, SEXP rows,
                               SEXP cohort_index, SEXP a_index, SEXP w,
                               SEXP date_bounds, SEXP source_design) {
  // read_frame fills rd with the chunk rows, units, cohorts and weights that check_chunk_row reads
  // later.
  read_frame(routine, rd, rows, cohort_index, a_index, w);
  return read_bounded_panel(routine, outcomes, post_a_index, post_obs_index,
                            date_bounds, source_design);
}

// Each date's column holds a 1-based, inclusive (start, end) posting range, and (0, 0) marks a
// date without postings. Example with 10 postings: (3, 7) passes, (7, 3) is reversed, and (0, 5)
// fails the range test.
void check_date_bounds(int held, const char *routine, const BoundedPanel &bp) {
  for (int d = 0; d < bp.date_count; ++d) {
    const int start = bp.bounds[2 * (int64_t)d];
    const int end = bp.bounds[2 * (int64_t)d + 1];
    if (start == 0 && end == 0) continue;
    if (start == NA_INTEGER || end == NA_INTEGER || start < 1 || end < 1 ||
        start > bp.posting_count || end > bp.posting_count)
      raise_malformed(held, routine, "date bounds outside postings");
    if (end < start) raise_malformed(held, routine, "reversed date bounds");
  }
}

void check_chunk_row(int held, const char *routine, const PanelReader &rd,
                     const BoundedPanel &bp, int i, const char *detail) {
  // chunk_rows holds 1-based frame rows that index units, cohorts and weights.
  const int f = rd.chunk_rows[i] - 1;
  const int a = rd.units[f];
  const double w = rd.weights[f];
  // A unit of 0 is accepted, and or_row treats it as a row without a unit. Weights must be finite
  // and strictly positive, and !(w > 0.0) also refuses NaN.
  if (a == NA_INTEGER || a < 0 || a > bp.design_rows ||
      rd.cohorts[f] == NA_INTEGER || !R_FINITE(w) || !(w > 0.0))
    raise_malformed(held, routine, detail);
}

void check_chunk_rows(int held, const char *routine, const PanelReader &rd,
                      const BoundedPanel &bp, const char *detail) {
  for (int i = 0; i < rd.chunk_row_count; ++i)
    check_chunk_row(held, routine, rd, bp, i, detail);
}

SparseCells attach_sparse_cells(const char *routine, const BoundedPanel *bp,
                                int rows) {
  // There is one cell per chunk row and date, with stride rows. The product is taken in size_t so
  // it cannot overflow int.
  const size_t cells = (size_t)rows * (size_t)bp->date_count;
  SparseCells sc;
  sc.routine = routine;
  sc.panel = bp;
  sc.stride = rows;
  // R_alloc storage needs no explicit free, because R reclaims it when the .Call returns.
  sc.positions = (int *)R_alloc(cells, sizeof(int));
  sc.values = (double *)R_alloc(cells, sizeof(double));
  sc.states = (unsigned char *)R_alloc(cells, 1);
  for (size_t k = 0; k < cells; ++k) sc.positions[k] = -1;
  std::memset(sc.states, 0, cells);
  return sc;
}

int checked_pair_delta(int held, SparseCells *cells, int64_t row, int s, int t,
                       double *delta) {
  bool nonfinite = false;
  *delta = pair_delta(held, cells, row, s, t, &nonfinite);
  // The outcome flag takes precedence: the difference is tested only when pair_delta reported no
  // nonfinite outcome.
  if (nonfinite) return kStatusNonfiniteOutcome;
  if (!R_FINITE(*delta)) return kStatusNonfiniteDifference;
  return 0;
}
