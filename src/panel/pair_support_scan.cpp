// C_vask_pair_support_scan: for one date pair (s, t), the count and weight
// mass of the A-units observed at both dates, per support cell, merging the
// two dates' posting subranges A-unit chunk by A-unit chunk.
#include "panel/panel.h"

#include <cmath>

namespace {

// Validated view of the call's arguments, filled by read_inputs and read by scan_pair and
// accumulate_unit; the pointers refer into R vectors that belong to the caller.
struct ScanInputs {
  const int *posting_units;
  int64_t posting_count;
  const int *unit_cell;
  const double *unit_mass;
  const int *remap;  // nullptr: cells are used as they are
  int64_t remap_length;
  int cells;         // K
  int units;         // N
  int64_t chunk;     // at most max(N, 1)
  bool scan;         // bounds given
  // Inclusive 1-based posting positions of the s and t subranges; they are set only when scan is
  // true, and then 1 <= first <= last <= posting_count holds.
  int64_t s_first, s_last, t_first, t_last;
};

// Per support cell: the chunk's count and extended-precision mass, and the
// cells touched in the chunk, flushed into the outputs after each chunk.
struct CellScratch {
  // Sized K; chunk_count also serves as the "already touched" flag, so both arrays must be zero at
  // the start of every chunk.
  long double *chunk_mass;
  int *chunk_count;
  // A cell is appended only when its count leaves zero, so it appears at most once per chunk and K
  // slots always suffice; entries past touched_count are never read.
  int *touched;
  int touched_count;
};

// Accepts only an integer vector of length two holding K then N, both non-NA and non-negative; the
// outputs are left unwritten on failure.
bool read_sizes(SEXP sizes, int *cells, int *units) {
  if (TYPEOF(sizes) != INTSXP || XLENGTH(sizes) != 2) return false;
  const int *v = ints_or_null(sizes);
  if (v == nullptr || v[0] == NA_INTEGER || v[1] == NA_INTEGER || v[0] < 0 ||
      v[1] < 0)
    return false;
  *cells = v[0];
  *units = v[1];
  return true;
}

// NULL bounds means no scan is wanted and is not an error; otherwise both ranges must be non-empty
// and lie within 1..posting_count.
bool read_bounds(SEXP bounds, int64_t posting_count, ScanInputs *in) {
  in->scan = bounds != R_NilValue;
  if (!in->scan) return true;
  if (TYPEOF(bounds) != INTSXP || XLENGTH(bounds) != 4) return false;
  const int *b = ints_or_null(bounds);
  if (b == nullptr) return false;
  for (int k = 0; k < 4; ++k)
    if (b[k] == NA_INTEGER) return false;
  in->s_first = b[0];
  in->s_last = b[1];
  in->t_first = b[2];
  in->t_last = b[3];
  return 1 <= in->s_first && in->s_first <= in->s_last &&
         in->s_last <= posting_count && 1 <= in->t_first &&
         in->t_first <= in->t_last && in->t_last <= posting_count;
}

bool read_inputs(SEXP post_a_index, SEXP bounds, SEXP unit_cell,
                 SEXP unit_mass, SEXP cell_remap, SEXP sizes, SEXP chunk,
                 ScanInputs *in) {
  if (TYPEOF(post_a_index) != INTSXP || OBJECT(post_a_index) ||
      TYPEOF(unit_cell) != INTSXP || OBJECT(unit_cell) ||
      TYPEOF(unit_mass) != REALSXP || OBJECT(unit_mass))
    return false;
  if (!read_sizes(sizes, &in->cells, &in->units)) return false;
  if (XLENGTH(unit_cell) < in->units || XLENGTH(unit_mass) < in->units)
    return false;
  // The chunk width must be a finite whole number of at least 1 and is then clamped to N, or to 1
  // when N is 0; for example, width 1e6 with N = 500 gives chunk 500.
  double width = 0;
  if (!read_real_scalar(chunk, &width) || !std::isfinite(width) ||
      width < 1 || width != std::floor(width))
    return false;
  const double widest = in->units > 0 ? in->units : 1;
  in->chunk = static_cast<int64_t>(width < widest ? width : widest);
  if (cell_remap != R_NilValue && TYPEOF(cell_remap) != INTSXP) return false;
  in->posting_count = XLENGTH(post_a_index);
  if (!read_bounds(bounds, in->posting_count, in)) return false;

  in->posting_units = ints_or_null(post_a_index);
  in->unit_cell = ints_or_null(unit_cell);
  in->unit_mass = doubles_or_null(unit_mass);
  in->remap = nullptr;
  in->remap_length = 0;
  if (cell_remap != R_NilValue) {
    in->remap = ints_or_null(cell_remap);
    in->remap_length = XLENGTH(cell_remap);
    // A zero-length remap is accepted; every cell then falls outside it and adds to nothing.
    if (in->remap == nullptr && in->remap_length > 0) return false;
  }
  return in->posting_units != nullptr && in->unit_cell != nullptr &&
         in->unit_mass != nullptr;
}

// One date's posting subrange, walked once in increasing position. Within a
// date the A-units strictly increase; a walk that meets a decrease reports
// the layout unusable rather than merging out of order.
struct PostingCursor {
  const int *units;
  int64_t next;  // 0-based position of the current posting
  int64_t end;   // one past the last
  bool ordered;
  bool done() const { return next >= end; }
  int unit() const { return units[next]; }
  void advance() {
    ++next;
    // Only steps are checked, so the first posting is never compared with anything before it, and
    // once ordered is cleared it stays false.
    if (next < end && units[next] <= units[next - 1]) ordered = false;
  }
};

// Turns the inclusive 1-based range into a half-open 0-based one: first = 3 and last = 5 give next
// = 2 and end = 5, which visits positions 2, 3 and 4.
PostingCursor cursor(const int *units, int64_t first, int64_t last) {
  return PostingCursor{units, first - 1, last, true};
}

// Whole-scan totals: matched A-units, including those accumulate_unit drops, chunks processed, and
// a work figure of four per A-unit in each chunk.
struct ScanTotals {
  int observed;
  double chunks;
  double ops;
};

// The A-unit of a matched pair of postings into its (remapped) support
// cell; units outside 1..N and cells outside 1..K add to no cell.
void accumulate_unit(const ScanInputs &in, int unit, CellScratch *cells) {
  // Units outside 1..N are still counted as observed by scan_pair but add nothing here; a remapped
  // cell is checked against the remap's length before the lookup and against K after it.
  if (unit < 1 || unit > in.units) return;
  int64_t x = in.unit_cell[unit - 1];
  if (in.remap != nullptr) {
    if (x == NA_INTEGER || x < 1 || x > in.remap_length) return;
    x = in.remap[x - 1];
  }
  if (x == NA_INTEGER || x < 1 || x > in.cells) return;
  const int64_t k = x - 1;
  // Recording the cell on its first hit in the chunk lets the flush visit only touched cells
  // instead of all K.
  if (cells->chunk_count[k] == 0) cells->touched[cells->touched_count++] = k;
  cells->chunk_count[k] += 1;
  cells->chunk_mass[k] += in.unit_mass[unit - 1];
}

bool scan_pair(const ScanInputs &in, const ProgressPoint &progress,
               CellScratch *cells, int *pair_count, double *pair_mass,
               ScanTotals *totals) {
  PostingCursor s = cursor(in.posting_units, in.s_first, in.s_last);
  PostingCursor t = cursor(in.posting_units, in.t_first, in.t_last);
  // Splits 1..N into windows of chunk A-units; with N = 10 and chunk = 4 the windows are 1..4,
  // 5..8 and 9..10, and postings above N are never visited.
  for (int64_t lower = 1; lower <= in.units;) {
    const int64_t upper =
        in.units - lower + 1 > in.chunk ? lower + in.chunk - 1 : in.units;
    // Called once per window; a false return abandons the scan, and the caller then returns NULL.
    if (!progress_point(progress)) return false;
    while (!s.done() && s.unit() < lower) s.advance();
    while (!t.done() && t.unit() < lower) t.advance();
    // Sorted merge of the two cursors limited to the window; the loops before it drop units below
    // lower, which in the first window also removes any unit below 1.
    while (!s.done() && !t.done()) {
      const int a = s.unit(), b = t.unit();
      // Once either side passes upper, no further match is possible in this window, so the loops
      // after the merge discard the rest of the window on both sides.
      if ((a > b ? a : b) > upper) break;
      if (a < b) {
        s.advance();
      } else if (b < a) {
        t.advance();
      } else {
        totals->observed += 1;
        accumulate_unit(in, a, cells);
        s.advance();
        t.advance();
      }
    }
    while (!s.done() && s.unit() <= upper) s.advance();
    while (!t.done() && t.unit() <= upper) t.advance();
    // Checked after all of the window's moves, so a decrease anywhere in the window fails the
    // whole scan, even one met after the last match.
    if (!s.ordered || !t.ordered) return false;
    for (int i = 0; i < cells->touched_count; ++i) {
      const int k = cells->touched[i];
      pair_count[k] += cells->chunk_count[k];
      // Each window's mass is summed in long double and rounded into the double output only once
      // per window per cell.
      pair_mass[k] += static_cast<double>(cells->chunk_mass[k]);
      cells->chunk_count[k] = 0;
      cells->chunk_mass[k] = 0.0L;
    }
    cells->touched_count = 0;
    totals->chunks += 1;
    // Grows by four times the window width, however many postings were actually seen.
    totals->ops += 4.0 * static_cast<double>(upper - lower + 1);
    lower = upper + 1;
  }
  return true;
}

SEXP scan_result(SEXP pair_count, SEXP pair_mass, const ScanTotals &totals,
                 int *held) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  *held += 2;
  const char *labels[] = {"pair_count", "pair_mass", "n_observed", "chunks",
                          "ops"};
  for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  SET_VECTOR_ELT(result, 0, pair_count);
  SET_VECTOR_ELT(result, 1, pair_mass);
  SET_VECTOR_ELT(result, 2, Rf_ScalarInteger(totals.observed));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(totals.chunks));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal(totals.ops));
  Rf_setAttrib(result, R_NamesSymbol, names);
  return result;
}

SEXP pair_support_scan(SEXP post_a_index, SEXP bounds, SEXP unit_cell,
                       SEXP unit_mass, SEXP cell_remap, SEXP sizes,
                       SEXP chunk, SEXP callback, SEXP env, int *held) {
  ScanInputs in;
  if (!read_inputs(post_a_index, bounds, unit_cell, unit_mass, cell_remap,
                   sizes, chunk, &in))
    return R_NilValue;
  // Each failure from here on returns NULL but leaves held counting what is already protected, so
  // the entry point still unprotects correctly.
  SEXP pair_count = alloc_vector_or_null(INTSXP, in.cells);
  if (pair_count == R_NilValue) return R_NilValue;
  PROTECT(pair_count);
  ++*held;
  SEXP pair_mass = alloc_vector_or_null(REALSXP, in.cells);
  if (pair_mass == R_NilValue) return R_NilValue;
  PROTECT(pair_mass);
  ++*held;
  int *count = INTEGER(pair_count);
  double *mass = REAL(pair_mass);
  for (int k = 0; k < in.cells; ++k) {
    count[k] = 0;
    mass[k] = 0;
  }

  ScanTotals totals = {0, 0, 0};
  // Without bounds nothing is scanned: counts and masses stay zero, chunks is ceil(N / chunk) (N =
  // 10 and chunk = 4 give 3), and ops is N.
  if (!in.scan) {
    totals.chunks =
        in.units == 0 ? 0 : std::ceil(static_cast<double>(in.units) / in.chunk);
    totals.ops = in.units;
    return scan_result(pair_count, pair_mass, totals, held);
  }

  CellScratch cells;
  cells.chunk_mass = static_cast<long double *>(
      scratch_or_null(in.cells, sizeof(long double)));
  cells.chunk_count =
      static_cast<int *>(scratch_or_null(in.cells, sizeof(int)));
  cells.touched = static_cast<int *>(scratch_or_null(in.cells, sizeof(int)));
  cells.touched_count = 0;
  if (cells.chunk_mass == nullptr || cells.chunk_count == nullptr ||
      cells.touched == nullptr)
    return R_NilValue;
  for (int k = 0; k < in.cells; ++k) {
    cells.chunk_mass[k] = 0.0L;
    cells.chunk_count[k] = 0;
  }
  // begin_progress receives held, so any protection it counts there is released together with the
  // rest.
  const ProgressPoint progress = begin_progress(callback, env, held);
  if (!scan_pair(in, progress, &cells, count, mass, &totals)) return R_NilValue;
  return scan_result(pair_count, pair_mass, totals, held);
}

}  // namespace

extern "C" SEXP C_vask_pair_support_scan(SEXP post_a_index, SEXP bounds,
                                         SEXP unit_cell, SEXP unit_mass,
                                         SEXP cell_remap, SEXP sizes,
                                         SEXP chunk, SEXP callback, SEXP env) {
  // On both the result and NULL paths, everything counted in held is unprotected, and the R_alloc
  // stack is reset to this mark, which releases transient memory taken during the call.
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = pair_support_scan(post_a_index, bounds, unit_cell, unit_mass,
                                  cell_remap, sizes, chunk, callback, env,
                                  &held);
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
