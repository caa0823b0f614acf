// C_vask_occupancy_accumulate: for every cohort label and date pair s < t,
// the number of rows whose observation history holds both dates. Rows with
// identical (label, history) are merged first by partition refinement, so
// the pair work grows with the distinct histories, not with the rows.
#include "panel/panel.h"

#include <cmath>
#include <cstring>

namespace {

// Double-valued estimates of history-index values are refused past 2^53 - 1, so converting them to
// int64 is exact.
constexpr double kMaxExact = 9007199254740991.0;  // 2^53 - 1
// The same bound caps the unsigned pair totals, so they convert to double exactly.
constexpr uint64_t kMaxExactCount = 9007199254740991ULL;
// The posting count and the output capacity must stay indexable as R integers.
constexpr int64_t kMaxIndex = 2147483647;          // 2^31 - 1

// A sort record: (key, tie) ascending, `index` carried along.
struct SortRecord {
  // key orders first and tie second; index carries the row or slice number through the sort.
  int64_t key;
  int32_t tie;
  int32_t index;
};

bool before_or_equal(const SortRecord &a, const SortRecord &b) {
  // Using <= on tie makes merge_sort take the left run's element on equal (key, tie), which keeps
  // it stable.
  return a.key < b.key || (a.key == b.key && a.tie <= b.tie);
}

// Stable bottom-up merge sort: runs of width 1, 2, 4, ... merged, the left
// run's element taken first on equal (key, tie).
void merge_sort(SortRecord *records, SortRecord *scratch, int64_t n) {
  // Each width ping-pongs between records and scratch, so scratch must hold n records.
  SortRecord *from = records, *to = scratch;
  for (int64_t width = 1; width < n; width *= 2) {
    for (int64_t lo = 0; lo < n; lo += 2 * width) {
      // The last runs are clamped to n; when lo + width >= n, mid = hi = n and the left run is
      // copied unchanged.
      const int64_t mid = lo + width < n ? lo + width : n;
      const int64_t hi = mid + width < n ? mid + width : n;
      int64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi)
        to[k++] = before_or_equal(from[i], from[j]) ? from[i++] : from[j++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    SortRecord *swap = from;
    from = to;
    to = swap;
  }
  // After an odd number of widths the sorted data sits in scratch and is copied back; for n <= 1
  // no width runs.
  if (from != records)
    std::memcpy(records, from, static_cast<size_t>(n) * sizeof(SortRecord));
}

// Below this many records a refinement pass merge-sorts; above it the
// bucket counts of the radix passes pay for themselves.
constexpr int64_t kRadixMinimum = 4096;
// Digits are 16 bits, so counts needs kRadixBuckets + 1 entries: one per bucket plus a leading
// zero.
constexpr int64_t kRadixBuckets = 65536;

uint32_t tie_order(int32_t tie) {
  // Flipping the sign bit maps signed order onto unsigned order: -1 becomes 0x7fffffff, which
  // sorts below 0, which becomes 0x80000000.
  return static_cast<uint32_t>(tie) ^ 0x80000000u;
}
uint64_t key_order(int64_t key) {
  return static_cast<uint64_t>(key) ^ 0x8000000000000000ull;
}

// The 16-bit digit at `shift` of the key (on_key) or of the tie.
uint32_t digit(const SortRecord &r, bool on_key, int shift) {
  const uint64_t v = on_key ? key_order(r.key) : tie_order(r.tie);
  return static_cast<uint32_t>((v >> shift) & 0xffffu);
}

// One stable counting pass on a 16-bit digit.
void radix_pass(const SortRecord *from, SortRecord *to, int64_t n, bool on_key,
                int shift, int64_t *counts) {
  // counts[d + 1] tallies digit d; after the prefix sum, counts[d] is the first output slot for
  // digit d. Example: digits {1, 0, 1} give slot 0 for the 0 and slots 1 and 2 for the 1s.
  for (int64_t d = 0; d <= kRadixBuckets; ++d) counts[d] = 0;
  for (int64_t k = 0; k < n; ++k) ++counts[digit(from[k], on_key, shift) + 1];
  for (int64_t d = 1; d <= kRadixBuckets; ++d) counts[d] += counts[d - 1];
  // Scanning from in input order keeps records with equal digits in their prior order, which makes
  // the pass stable.
  for (int64_t k = 0; k < n; ++k) to[counts[digit(from[k], on_key, shift)]++] = from[k];
}

// The same order as merge_sort (a stable sort by (key, tie) is unique), in
// linear time for long inputs: least significant digit first, tie before
// key, skipping digits on which all records agree.
void stable_sort(SortRecord *records, SortRecord *scratch, int64_t n,
                 int64_t *counts) {
  if (n < kRadixMinimum) {
    merge_sort(records, scratch, n);
    return;
  }
  // A bit set in key_any but not in key_all differs between some records; the same holds for ties.
  uint64_t key_any = 0, key_all = ~0ull;
  uint32_t tie_any = 0, tie_all = ~0u;
  for (int64_t k = 0; k < n; ++k) {
    key_any |= key_order(records[k].key);
    key_all &= key_order(records[k].key);
    tie_any |= tie_order(records[k].tie);
    tie_all &= tie_order(records[k].tie);
  }
  SortRecord *from = records, *to = scratch;
  // Passes 0 and 1 take the low and high 16 bits of tie, and passes 2 to 5 take the key's digits
  // from least to most significant, so later stable passes preserve the order set by earlier ones.
  for (int pass = 0; pass < 6; ++pass) {
    const bool on_key = pass >= 2;
    const int shift = 16 * (on_key ? pass - 2 : pass);
    const uint64_t varies = on_key ? key_any ^ key_all : tie_any ^ tie_all;
    // A digit that every record shares would leave the order unchanged, so its pass is skipped.
    // Example: when all ties are equal, passes 0 and 1 are skipped.
    if (((varies >> shift) & 0xffffu) == 0) continue;
    radix_pass(from, to, n, on_key, shift, counts);
    SortRecord *swap = from;
    from = to;
    to = swap;
  }
  // When an odd number of passes ran, the result sits in scratch and is copied back.
  if (from != records)
    std::memcpy(records, from, static_cast<size_t>(n) * sizeof(SortRecord));
}

// Records ascending by key, the keys consecutive integers: the stable sort
// by (key, tie) is a stable sort by tie distributed back into each key's
// run, which is what the merge sort would give, in linear time.
void sort_key_runs_by_tie(SortRecord *records, SortRecord *scratch, int64_t m,
                          int64_t *run_next, int64_t *counts) {
  // This needs m >= 1 and records already ascending by key.
  const int64_t base = records[0].key;
  // run_next is indexed by key - base and holds only m entries, so a key span of m or more falls
  // back to the merge sort. Example: keys 10..13 across 5000 records have span 3.
  if (m < kRadixMinimum || records[m - 1].key - base >= m) {
    merge_sort(records, scratch, m);
    return;
  }
  uint32_t lowest = tie_order(records[0].tie), highest = lowest;
  uint32_t low_any = 0, low_all = ~0u;
  for (int64_t k = 0; k < m; ++k) {
    // run_next[key - base] starts at the first position of that key's run; gaps in the key range
    // leave unused entries that are never read.
    if (k == 0 || records[k].key != records[k - 1].key)
      run_next[records[k].key - base] = k;
    const uint32_t t = tie_order(records[k].tie);
    if (t < lowest) lowest = t;
    if (t > highest) highest = t;
    low_any |= t & 0xffffu;
    low_all &= t & 0xffffu;
  }
  SortRecord *from = records, *to = scratch;
  // Tie passes run only on 16-bit halves that vary: the low half when any low bits differ, the
  // high half when lowest and highest differ there.
  if (low_any != low_all) {
    radix_pass(from, to, m, false, 0, counts);
    SortRecord *swap = from;
    from = to;
    to = swap;
  }
  if ((lowest >> 16) != (highest >> 16)) {
    radix_pass(from, to, m, false, 16, counts);
    SortRecord *swap = from;
    from = to;
    to = swap;
  }
  // The records are now stable-sorted by tie; dropping each into its key's next slot gives key
  // runs ordered by tie, which equals the stable (key, tie) order. The output lands in to.
  for (int64_t k = 0; k < m; ++k) to[run_next[from[k].key - base]++] = from[k];
  if (to != records)
    std::memcpy(records, to, static_cast<size_t>(m) * sizeof(SortRecord));
}

// Per-A-unit history lengths and starts, integer or double.
struct HistoryIndex {
  // Exactly one of ints and doubles is non-null after read_history_index succeeds.
  const int *ints;
  const double *doubles;
  int64_t length;
  // The value for 0-based unit a as an exact integer; false for NA or a
  // double that is not an integral value in a safe range.
  bool at(int64_t a, int64_t *value) const {
    if (ints != nullptr) {
      if (ints[a] == NA_INTEGER) return false;
      *value = ints[a];
      return true;
    }
    const double v = doubles[a];
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > kMaxExact)
      return false;
    *value = static_cast<int64_t>(v);
    return true;
  }
};

bool read_history_index(SEXP x, HistoryIndex *h) {
  h->ints = nullptr;
  h->doubles = nullptr;
  h->length = 0;
  if (TYPEOF(x) == INTSXP) {
    h->ints = ints_or_null(x);
    if (h->ints == nullptr) return false;
  } else if (TYPEOF(x) == REALSXP) {
    h->doubles = doubles_or_null(x);
    if (h->doubles == nullptr) return false;
  } else {
    return false;
  }
  h->length = XLENGTH(x);
  return true;
}

// These fields are read from ctl positions 0 to 7; n_cal bounds history lengths and dates, and
// phase_capacity caps the entries accumulated per phase.
struct Control {
  int rows;
  int n_cal;
  double output_capacity;
  double phase_capacity;
  double work_budget;
  double memory_budget;
  SEXP callback;
  SEXP env;
};

bool read_control(SEXP ctl, Control *c) {
  if (TYPEOF(ctl) != VECSXP || XLENGTH(ctl) < 8) return false;
  if (!read_int_scalar(VECTOR_ELT(ctl, 0), &c->rows) ||
      !read_int_scalar(VECTOR_ELT(ctl, 1), &c->n_cal) ||
      !read_real_scalar(VECTOR_ELT(ctl, 2), &c->output_capacity) ||
      !read_real_scalar(VECTOR_ELT(ctl, 3), &c->phase_capacity) ||
      !read_real_scalar(VECTOR_ELT(ctl, 4), &c->work_budget) ||
      !read_real_scalar(VECTOR_ELT(ctl, 5), &c->memory_budget))
    return false;
  c->callback = VECTOR_ELT(ctl, 6);
  c->env = VECTOR_ELT(ctl, 7);
  // The budgets are not checked here; the later negated comparisons reject a NaN budget.
  return c->rows >= 1 && c->n_cal > 1 && std::isfinite(c->output_capacity) &&
         std::isfinite(c->phase_capacity) && c->phase_capacity >= 1;
}

struct Inputs {
  Control ctl;
  const int *row_unit;
  const int *row_label;
  HistoryIndex hist_len, hist_start;
  const int *dates;
  int64_t date_count;
};

bool read_inputs(SEXP row_unit, SEXP hist_len, SEXP hist_start,
                 SEXP row_label, SEXP hist_dates, SEXP ctl, Inputs *in) {
  if (TYPEOF(row_unit) != INTSXP || TYPEOF(row_label) != INTSXP ||
      TYPEOF(hist_dates) != INTSXP)
    return false;
  if (!read_control(ctl, &in->ctl)) return false;
  if (!read_history_index(hist_len, &in->hist_len) ||
      !read_history_index(hist_start, &in->hist_start) ||
      in->hist_len.length != in->hist_start.length)
    return false;
  if (XLENGTH(row_unit) != in->ctl.rows || XLENGTH(row_label) != in->ctl.rows)
    return false;
  in->row_unit = ints_or_null(row_unit);
  in->row_label = ints_or_null(row_label);
  in->dates = ints_or_null(hist_dates);
  in->date_count = XLENGTH(hist_dates);
  // hist_dates may have a null data pointer only when it is empty.
  return in->row_unit != nullptr && in->row_label != nullptr &&
         (in->dates != nullptr || in->date_count == 0);
}

// One row's history: `length` dates from 0-based `start` of hist_dates.
struct RowHistory {
  int length;
  int label;
  int64_t start;
};

bool read_row_histories(const Inputs &in, RowHistory *history) {
  for (int i = 0; i < in.ctl.rows; ++i) {
    const int a = in.row_unit[i];
    // row_unit is a 1-based index into hist_len and hist_start.
    if (a == NA_INTEGER || a < 1 || a > in.hist_len.length) return false;
    int64_t u = 0, v = 0;
    if (!in.hist_len.at(a - 1, &u) || !in.hist_start.at(a - 1, &v)) return false;
    // A history needs 2..n_cal dates lying inside hist_dates. Example: start 4, length 3 and
    // date_count 6 give 4 + 3 - 1 = 6, which is allowed.
    if (u < 2 || u > in.ctl.n_cal || v < 1 || v + u - 1 > in.date_count)
      return false;
    history[i] = RowHistory{static_cast<int>(u), in.row_label[i], v - 1};
  }
  return true;
}

struct Refinement {
  // class_id is indexed by row and order by position; passes counts refinement positions used, and
  // visits sums the rows handled in those passes.
  int64_t *class_id;  // per row
  int32_t *order;     // rows, longest histories first
  int64_t *run_next;  // per class run of a pass: next position
  int64_t *counts;    // radix bucket counts
  int longest;
  double passes;
  double visits;
};

// Splits rows into classes of identical (length, label, dates): a first
// partition by (length, label), then one pass per history position over
// the rows long enough to have it, until every such row stands alone.
bool refine(const Inputs &in, const RowHistory *history,
            const ProgressPoint &progress, SortRecord *records,
            SortRecord *scratch, Refinement *r) {
  const int rows = in.ctl.rows;
  for (int i = 0; i < rows; ++i)
    records[i] = SortRecord{-static_cast<int64_t>(history[i].length),
                            history[i].label, i};
  stable_sort(records, scratch, rows, r->counts);
  int64_t next_id = 0;
  for (int i = 0; i < rows; ++i) {
    // Ids are handed out in sorted order, so they ascend along order and each class is one
    // contiguous run.
    if (i > 0 && (records[i].key != records[i - 1].key ||
                  records[i].tie != records[i - 1].tie))
      ++next_id;
    r->class_id[records[i].index] = next_id;
    r->order[i] = records[i].index;
  }
  // next_id becomes the number of initial classes, which is the first unused id.
  ++next_id;
  r->longest = history[r->order[0]].length;
  r->passes = 0;
  r->visits = 0;

  int64_t m = rows;
  for (int l = 1; l <= r->longest; ++l) {
    while (m > 0 && history[r->order[m - 1]].length < l) --m;
    // With fewer than two rows left, nothing can split further.
    if (m < 2) break;
    if (!progress_point(progress)) return false;
    for (int64_t k = 0; k < m; ++k) {
      const int row = r->order[k];
      records[k] = SortRecord{r->class_id[row],
                              in.dates[history[row].start + l - 1], row};
    }
    // The prefix is ascending by class id (ids were handed out in sorted
    // order), so only each class's run needs sorting by the date.
    sort_key_runs_by_tie(records, scratch, m, r->run_next, r->counts);
    // New ids start at next_id, above every old id, and follow the (class, date) sorted order, so
    // they still ascend along order.
    int64_t fresh = next_id - 1;
    for (int64_t k = 0; k < m; ++k) {
      if (k == 0 || records[k].key != records[k - 1].key ||
          records[k].tie != records[k - 1].tie)
        ++fresh;
      r->class_id[records[k].index] = fresh;
      r->order[k] = records[k].index;
    }
    // distinct counts the classes among the m rows; when it equals m, every row stands alone and
    // no later position can split anything.
    const int64_t distinct = fresh - next_id + 1;
    next_id = fresh + 1;
    r->passes += 1;
    r->visits += static_cast<double>(m);
    if (distinct == m) break;
  }
  return true;
}

// One distinct history: its dates, label and number of rows.
struct Distinct {
  int64_t start;
  int length;
  int label;
  int multiplicity;
};

struct HistoryTotals {
  int64_t count;
  double max_multiplicity;
  uint64_t pair_visits;     // sum of K(K - 1)/2
  uint64_t pairs;           // sum of K(K - 1)/2 x multiplicity
  int64_t postings;         // sum of K - 1
  int latest_date;          // the largest date of any history
};

// The dates of a history serve as accumulator positions: each must lie in
// 1..n_cal, strictly after the one before.
bool dates_usable(const int *dates, const Distinct &d, int n_cal) {
  // previous starts at 0, so the first date must be at least 1. Example: dates 2, 5, 9 with n_cal
  // 10 pass; dates 2, 2 fail.
  int previous = 0;
  for (int p = 0; p < d.length; ++p) {
    const int date = dates[d.start + p];
    if (date == NA_INTEGER || date <= previous || date > n_cal) return false;
    previous = date;
  }
  return true;
}

bool collect_distinct(const Inputs &in, const RowHistory *history,
                      const Refinement &r, SortRecord *records,
                      SortRecord *scratch, Distinct *distinct,
                      HistoryTotals *totals) {
  const int rows = in.ctl.rows;
  // Sorting by class id brings each distinct history's rows together; the first row of a run
  // stands for the others.
  for (int i = 0; i < rows; ++i) records[i] = SortRecord{r.class_id[i], 0, i};
  stable_sort(records, scratch, rows, r.counts);
  *totals = HistoryTotals{0, 0, 0, 0, 0, 0};
  for (int i = 0; i < rows;) {
    int j = i + 1;
    while (j < rows && records[j].key == records[i].key) ++j;
    const RowHistory &h = history[records[i].index];
    // multiplicity j - i is the number of rows sharing this history.
    Distinct d = {h.start, h.length, h.label, j - i};
    if (!dates_usable(in.dates, d, in.ctl.n_cal)) return false;
    const int last_date = in.dates[d.start + d.length - 1];
    if (last_date > totals->latest_date) totals->latest_date = last_date;
    const uint64_t k = static_cast<uint64_t>(d.length);
    // A history of K dates yields K(K - 1)/2 date pairs. Example: K = 4 gives 6.
    const uint64_t pairs = k * (k - 1) / 2;
    // The check is written as a subtraction so that the sum cannot wrap.
    if (pairs > kMaxExactCount - totals->pair_visits) return false;
    totals->pair_visits += pairs;
    // Dividing, rather than multiplying, keeps the check itself from overflowing; multiplicity is
    // at least 1.
    if (pairs > (kMaxExactCount - totals->pairs) / d.multiplicity) return false;
    totals->pairs += pairs * d.multiplicity;
    // Each history contributes one slice per position except its last.
    totals->postings += d.length - 1;
    if (totals->postings > kMaxIndex) return false;
    if (d.multiplicity > totals->max_multiplicity)
      totals->max_multiplicity = d.multiplicity;
    distinct[totals->count++] = d;
    i = j;
  }
  return true;
}

struct Emitted {
  int *label;
  int *s;
  int *t;
  double *count;
  int64_t rows;
  int64_t capacity;
};

struct PhaseTotals {
  double keys;        // distinct (label, s)
  double phases;
  double max_phase;   // largest entry total of one phase
};

// A slice: the dates after position p of a distinct history, each paired
// with the date at p, weighted by the history's multiplicity.
bool accumulate_pairs(const Inputs &in, const Distinct *distinct,
                      const HistoryTotals &totals,
                      const ProgressPoint &progress, int64_t *counts,
                      int *held, Emitted *out, PhaseTotals *phase) {
  const int64_t n_slices = totals.postings;
  SortRecord *records = static_cast<SortRecord *>(
      scratch_or_null(n_slices, sizeof(SortRecord)));
  SortRecord *scratch = static_cast<SortRecord *>(
      scratch_or_null(n_slices, sizeof(SortRecord)));
  int32_t *slice_history =
      static_cast<int32_t *>(scratch_or_null(n_slices, sizeof(int32_t)));
  int32_t *slice_position =
      static_cast<int32_t *>(scratch_or_null(n_slices, sizeof(int32_t)));
  double *running =
      static_cast<double *>(scratch_or_null(n_slices + 1, sizeof(double)));
  // One accumulator cell per calendar date up to the latest one in use.
  const int cells = totals.latest_date + 1;
  double *cell = static_cast<double *>(
      scratch_or_null(static_cast<size_t>(cells), sizeof(double)));
  if (records == nullptr || scratch == nullptr || slice_history == nullptr ||
      slice_position == nullptr || running == nullptr || cell == nullptr)
    return false;

  int64_t j = 0;
  for (int64_t h = 0; h < totals.count; ++h) {
    const Distinct &d = distinct[h];
    for (int p = 0; p < d.length - 1; ++p, ++j) {
      slice_history[j] = static_cast<int32_t>(h);
      slice_position[j] = p;
      // Slices sort by (label, date at p), so every slice that shares a (label, s) becomes one
      // contiguous run.
      records[j] = SortRecord{d.label, in.dates[d.start + p],
                              static_cast<int32_t>(j)};
    }
  }
  stable_sort(records, scratch, n_slices, counts);
  // running[k] = entries of the first k sorted slices.
  running[0] = 0;
  for (int64_t k = 0; k < n_slices; ++k) {
    const Distinct &d = distinct[slice_history[records[k].index]];
    // A slice at position p covers the length - 1 - p later dates. Example: length 4 and p 1 give
    // 2 entries.
    running[k + 1] =
        running[k] + static_cast<double>(d.length - 1 - slice_position[records[k].index]);
  }
  // cell is zeroed once here; every (label, s) group clears each cell it touched when it emits, so
  // the next group starts from zero.
  for (int c = 0; c < cells; ++c) cell[c] = 0;
  *phase = PhaseTotals{0, 0, 0};

  for (int64_t begin = 0; begin < n_slices;) {
    int64_t end = begin + 1;
    while (end < n_slices && records[end].key == records[begin].key &&
           records[end].tie == records[begin].tie)
      ++end;
    if (!progress_point(progress)) return false;
    phase->keys += 1;
    const int label = static_cast<int>(records[begin].key);
    const int s = records[begin].tie;
    // Only lowest..highest is scanned at emission, rather than all cells.
    int lowest = cells, highest = 0;
    for (int64_t first = begin; first < end;) {
      // The longest stretch first..last - 1 whose entries fit the phase
      // capacity: the last k with running[k] - running[first] <= capacity.
      int64_t lo = first + 1, hi = end;
      // A single slice whose entries exceed phase_capacity fails the whole call.
      if (running[lo] - running[first] > in.ctl.phase_capacity) return false;
      while (lo < hi) {
        // Taking the upper middle lets lo = mid always progress. Example: running offsets 0, 4, 7,
        // 12 from first with capacity 10 give last = first + 2.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (running[mid] - running[first] <= in.ctl.phase_capacity) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      const int64_t last = lo;
      const double entries = running[last] - running[first];
      if (entries > phase->max_phase) phase->max_phase = entries;
      phase->phases += 1;
      // Every phase of a group adds into the same cells, so a (label, s, t) count sums across
      // phases before it is emitted.
      for (int64_t k = first; k < last; ++k) {
        const int32_t slice = records[k].index;
        const Distinct &d = distinct[slice_history[slice]];
        for (int p = slice_position[slice] + 1; p < d.length; ++p) {
          const int t = in.dates[d.start + p];
          // Adding multiplicity counts every row that shares the history.
          cell[t] += d.multiplicity;
          if (t < lowest) lowest = t;
          if (t > highest) highest = t;
        }
      }
      first = last;
    }
    // Histories strictly increase, so every touched date lies after s.
    for (int t = lowest; t <= highest; ++t) {
      if (!(cell[t] > 0)) continue;
      // Running past the output capacity fails the call rather than truncating.
      if (out->rows >= out->capacity) return false;
      out->label[out->rows] = label;
      out->s[out->rows] = s;
      out->t[out->rows] = t;
      out->count[out->rows] = cell[t];
      ++out->rows;
      cell[t] = 0;
    }
    begin = end;
  }
  return true;
}

SEXP named_list(int n, const char *const *names, int *held) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
  *held += 2;
  for (int k = 0; k < n; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(names[k]));
  Rf_setAttrib(list, R_NamesSymbol, labels);
  return list;
}

SEXP occupancy_accumulate(SEXP row_unit, SEXP hist_len, SEXP hist_start,
                          SEXP row_label, SEXP hist_dates, SEXP ctl,
                          int *held) {
  Inputs in;
  if (!read_inputs(row_unit, hist_len, hist_start, row_label, hist_dates, ctl,
                   &in))
    return R_NilValue;
  const int rows = in.ctl.rows;
  RowHistory *history =
      static_cast<RowHistory *>(scratch_or_null(rows, sizeof(RowHistory)));
  if (history == nullptr || !read_row_histories(in, history)) return R_NilValue;

  SortRecord *records =
      static_cast<SortRecord *>(scratch_or_null(rows, sizeof(SortRecord)));
  SortRecord *scratch =
      static_cast<SortRecord *>(scratch_or_null(rows, sizeof(SortRecord)));
  Refinement refinement;
  refinement.class_id =
      static_cast<int64_t *>(scratch_or_null(rows, sizeof(int64_t)));
  refinement.order =
      static_cast<int32_t *>(scratch_or_null(rows, sizeof(int32_t)));
  refinement.run_next =
      static_cast<int64_t *>(scratch_or_null(rows, sizeof(int64_t)));
  refinement.counts = static_cast<int64_t *>(
      scratch_or_null(kRadixBuckets + 1, sizeof(int64_t)));
  Distinct *distinct =
      static_cast<Distinct *>(scratch_or_null(rows, sizeof(Distinct)));
  if (records == nullptr || scratch == nullptr ||
      refinement.class_id == nullptr || refinement.order == nullptr ||
      refinement.run_next == nullptr || refinement.counts == nullptr ||
      distinct == nullptr)
    return R_NilValue;
  // The progress state may protect objects, which are counted in *held.
  const ProgressPoint progress = begin_progress(in.ctl.callback, in.ctl.env, held);
  if (!refine(in, history, progress, records, scratch, &refinement))
    return R_NilValue;
  HistoryTotals totals;
  if (!collect_distinct(in, history, refinement, records, scratch, distinct,
                        &totals))
    return R_NilValue;

  const double pair_visits = static_cast<double>(totals.pair_visits);
  // Each emitted (label, s, t) comes from at least one history pair, so pair_visits bounds the
  // output rows and b = min(output_capacity, pair_visits).
  const double b = in.ctl.output_capacity < pair_visits
                       ? in.ctl.output_capacity : pair_visits;
  if (b > static_cast<double>(kMaxIndex)) return R_NilValue;
  const double work = 4.0 * totals.count + 11.0 * totals.postings + 4.0 * b +
                      4.0 * in.ctl.n_cal + 14.0 * in.ctl.phase_capacity + 256;
  const double memory = 2.0 * refinement.longest + 20.0 * rows + 256;
  // Both estimates are checked before the output buffers are allocated; a NaN estimate or budget
  // fails the negated test.
  if (!(work <= in.ctl.work_budget) || !(memory <= in.ctl.memory_budget))
    return R_NilValue;

  Emitted out;
  // When b < 1 the capacity is 0, so emitting any pair fails.
  out.capacity = b >= 1 ? static_cast<int64_t>(std::floor(b)) : 0;
  out.rows = 0;
  out.label = static_cast<int *>(scratch_or_null(out.capacity, sizeof(int)));
  out.s = static_cast<int *>(scratch_or_null(out.capacity, sizeof(int)));
  out.t = static_cast<int *>(scratch_or_null(out.capacity, sizeof(int)));
  out.count =
      static_cast<double *>(scratch_or_null(out.capacity, sizeof(double)));
  if (out.label == nullptr || out.s == nullptr || out.t == nullptr ||
      out.count == nullptr)
    return R_NilValue;
  PhaseTotals phase;
  if (!accumulate_pairs(in, distinct, totals, progress, refinement.counts, held,
                        &out, &phase))
    return R_NilValue;

  const char *columns[] = {"cohort_a_index", "s_index", "t_index", "count",
                           "diagnostics"};
  SEXP result = named_list(5, columns, held);
  const SEXPTYPE types[] = {INTSXP, INTSXP, INTSXP, REALSXP};
  for (int k = 0; k < 4; ++k) {
    SEXP column = alloc_vector_or_null(types[k], out.rows);
    if (column == R_NilValue) return R_NilValue;
    SET_VECTOR_ELT(result, k, column);
  }
  // out.rows is at most out.capacity, which fits in an int.
  const size_t emitted = static_cast<size_t>(out.rows);
  std::memcpy(INTEGER(VECTOR_ELT(result, 0)), out.label, emitted * sizeof(int));
  std::memcpy(INTEGER(VECTOR_ELT(result, 1)), out.s, emitted * sizeof(int));
  std::memcpy(INTEGER(VECTOR_ELT(result, 2)), out.t, emitted * sizeof(int));
  std::memcpy(REAL(VECTOR_ELT(result, 3)), out.count, emitted * sizeof(double));

  const char *diagnostic_names[] = {
      "n_distinct_histories", "max_history_multiplicity",
      "n_refinement_positions", "refinement_unit_visits", "n_postings",
      "n_rows", "n_slices", "max_slice_pairs", "n_history_pair_visits",
      "n_pairs_represented", "fill_buffer_cells", "peak_phase_entries",
      "actual_work_ops"};
  SEXP diagnostics = named_list(13, diagnostic_names, held);
  SET_VECTOR_ELT(result, 4, diagnostics);
  const double w = static_cast<double>(out.rows);
  // peak is the largest of work, memory and 9w + 256.
  double peak = work > memory ? work : memory;
  if (9.0 * w + 256 > peak) peak = 9.0 * w + 256;
  const double actual = 2.0 * totals.postings + 2.0 * rows + refinement.visits +
                        pair_visits + phase.keys + 2.0 * w;
  // Entries 0 and 5 are placeholders; the loop below stores integer scalars at those positions
  // instead.
  const double values[] = {0,
                           totals.max_multiplicity,
                           refinement.passes,
                           refinement.visits,
                           static_cast<double>(totals.postings),
                           0,
                           phase.phases,
                           phase.max_phase,
                           pair_visits,
                           static_cast<double>(totals.pairs),
                           b,
                           peak,
                           actual};
  for (int k = 0; k < 13; ++k) {
    if (k == 0) {
      SET_VECTOR_ELT(diagnostics, k,
                     Rf_ScalarInteger(static_cast<int>(totals.count)));
    } else if (k == 5) {
      SET_VECTOR_ELT(diagnostics, k,
                     Rf_ScalarInteger(static_cast<int>(phase.keys)));
    } else {
      SET_VECTOR_ELT(diagnostics, k, Rf_ScalarReal(values[k]));
    }
  }
  return result;
}

}  // namespace

extern "C" SEXP C_vask_occupancy_accumulate(SEXP row_unit, SEXP hist_len,
                                            SEXP hist_start, SEXP row_label,
                                            SEXP hist_dates, SEXP ctl) {
  // vmaxset releases transient R_alloc memory, and UNPROTECT(held) balances every protection
  // counted, including those taken on failure paths.
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = occupancy_accumulate(row_unit, hist_len, hist_start, row_label,
                                     hist_dates, ctl, &held);
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}
