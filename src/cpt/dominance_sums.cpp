// dominance_sums: for every grid point, the sum of the value vectors of the
// active points that lie at or below it in every column. The strategy
// follows the number of columns that vary over the grid: a sorted sweep for
// one, a Fenwick tree over the ranks of the second for two, and 64-point bit
// masks for three or more.
#include <algorithm>
#include <cstring>

#include "cpt/cpt.h"

namespace {

inline double coordinate(const double *grid, int G, int g, int c) {
  return grid[static_cast<R_xlen_t>(G) * c + g];
}

inline void add_vector(double *to, const double *from, int w) {
  for (int j = 0; j < w; ++j) to[j] += from[j];
}

// Scratch of the column sort: two key arrays and a second order array.
struct SortScratch {
  uint64_t *keys, *keys_other;
  int *order_other;
};

// The bits of v as an unsigned key in the order of the values, with -0
// taken as +0 (v is never NaN).
inline uint64_t ordered_bits(double v) {
  if (v == 0) v = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

// Grid rows 0..G-1 ordered by column c, equal values (-0 and +0 included)
// in row order: a stable least-significant-digit radix sort, byte by byte,
// skipping bytes that every key shares.
void sort_by_column(const double *grid, int G, int c, int *order,
                    const SortScratch &scratch) {
  const double *column = grid + static_cast<R_xlen_t>(G) * c;
  uint64_t *keys = scratch.keys, *keys_other = scratch.keys_other;
  int *rows = order, *rows_other = scratch.order_other;
  for (int g = 0; g < G; ++g) {
    rows[g] = g;
    keys[g] = ordered_bits(column[g]);
  }
  for (int shift = 0; shift < 64; shift += 8) {
    R_xlen_t count[257] = {0};
    for (int g = 0; g < G; ++g) ++count[((keys[g] >> shift) & 0xff) + 1];
    if (count[((keys[0] >> shift) & 0xff) + 1] == G) continue;
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (int g = 0; g < G; ++g) {
      const R_xlen_t to = count[(keys[g] >> shift) & 0xff]++;
      keys_other[to] = keys[g];
      rows_other[to] = rows[g];
    }
    std::swap(keys, keys_other);
    std::swap(rows, rows_other);
  }
  if (rows != order) std::memcpy(order, rows, sizeof(int) * G);
}

void one_column(const double *grid, int G, int c, const int *slot,
                const double *values, int w, int *order,
                const SortScratch &scratch, double *running, double *out) {
  sort_by_column(grid, G, c, order, scratch);
  const double *column = grid + static_cast<R_xlen_t>(G) * c;
  for (int start = 0; start < G;) {
    int end = start + 1;
    while (end < G && column[order[end]] == column[order[start]]) ++end;
    for (int i = start; i < end; ++i)
      if (slot[order[i]] >= 0)
        add_vector(running, values + static_cast<R_xlen_t>(slot[order[i]]) * w, w);
    for (int i = start; i < end; ++i)
      std::memcpy(out + static_cast<R_xlen_t>(order[i]) * w, running,
                  sizeof(double) * w);
    start = end;
  }
}

void two_columns(const double *grid, int G, int c1, int c2, const int *slot,
                 const double *values, int w, int *order,
                 const SortScratch &scratch, int *rank, double *tree,
                 double *out) {
  // Dense ranks (from 1) of the second column.
  sort_by_column(grid, G, c2, order, scratch);
  const double *second = grid + static_cast<R_xlen_t>(G) * c2;
  int ranks = 0;
  for (int i = 0; i < G; ++i) {
    if (i == 0 || second[order[i]] != second[order[i - 1]]) ++ranks;
    rank[order[i]] = ranks;
  }
  sort_by_column(grid, G, c1, order, scratch);
  const double *first = grid + static_cast<R_xlen_t>(G) * c1;
  for (int start = 0; start < G;) {
    int end = start + 1;
    while (end < G && first[order[end]] == first[order[start]]) ++end;
    for (int i = start; i < end; ++i) {
      const int g = order[i];
      if (slot[g] < 0) continue;
      const double *v = values + static_cast<R_xlen_t>(slot[g]) * w;
      for (int r = rank[g]; r <= ranks; r += r & -r)
        add_vector(tree + static_cast<R_xlen_t>(r - 1) * w, v, w);
    }
    for (int i = start; i < end; ++i) {
      double *o = out + static_cast<R_xlen_t>(order[i]) * w;
      for (int r = rank[order[i]]; r > 0; r -= r & -r)
        add_vector(o, tree + static_cast<R_xlen_t>(r - 1) * w, w);
    }
    start = end;
  }
}

// Three or more varying columns. Coordinates are replaced by their dense
// ranks per column (equal values share a rank), which order the points as
// the values do. The grid is cut, in the order of the first varying column,
// into blocks of 64 points; within a block every varying column keeps its
// ranks sorted beside the mask of the points at or above each position, and
// a table over equal slices of the rank range says where a rank falls after
// a comparison or two. The mask of the block's points an active point lies
// at or below is the AND over the columns; every point still receives the
// vectors of the active points in list order.
constexpr int kSlices = 256;

struct MaskBlocks {
  int n_blocks;
  int vc;                 // varying columns
  const int *n_ranks;     // [column] distinct values
  int *sorted;            // [block][column][64] ranks, ascending
  uint64_t *at_or_above;  // [block][column][65] masks
  uint8_t *slice_start;   // [block][column][kSlices + 1] first position
  int *low, *high;        // [block][column] rank bounds
};

inline int slice_of(int rank, int n_ranks) {
  return static_cast<int>(static_cast<int64_t>(rank) * kSlices / n_ranks);
}

// Dense ranks (from 0) of column c, through the column's sorted order.
int dense_ranks(const double *grid, int G, int c, int *order,
                const SortScratch &scratch, int *rank) {
  sort_by_column(grid, G, c, order, scratch);
  const double *column = grid + static_cast<R_xlen_t>(G) * c;
  int ranks = 0;
  for (int i = 0; i < G; ++i) {
    if (i > 0 && column[order[i]] != column[order[i - 1]]) ++ranks;
    rank[order[i]] = ranks;
  }
  return ranks + 1;
}

void build_blocks(int G, const int *ranks, const int *order, MaskBlocks *b) {
  for (int blk = 0; blk < b->n_blocks; ++blk) {
    const int base = blk * 64;
    const int size = G - base < 64 ? G - base : 64;
    for (int v = 0; v < b->vc; ++v) {
      const R_xlen_t cell = static_cast<R_xlen_t>(blk) * b->vc + v;
      const int *rank = ranks + static_cast<R_xlen_t>(G) * v;
      int *s = b->sorted + cell * 64;
      uint64_t *above = b->at_or_above + cell * 65;
      uint8_t *start = b->slice_start + cell * (kSlices + 1);
      int local[64];
      for (int i = 0; i < size; ++i) local[i] = i;
      std::sort(local, local + size, [&](int x, int y) {
        return rank[order[base + x]] < rank[order[base + y]];
      });
      above[size] = 0;
      for (int i = size - 1; i >= 0; --i) {
        s[i] = rank[order[base + local[i]]];
        above[i] = above[i + 1] | (uint64_t{1} << local[i]);
      }
      int at = 0;
      for (int k = 0; k <= kSlices; ++k) {
        while (at < size && slice_of(s[at], b->n_ranks[v]) < k) ++at;
        start[k] = static_cast<uint8_t>(at);
      }
      b->low[cell] = s[0];
      b->high[cell] = s[size - 1];
    }
  }
}

// Position of the first of the block's sorted ranks that is >= r.
inline int first_at_or_above(const MaskBlocks &b, R_xlen_t cell, int v,
                             int r) {
  const int *s = b.sorted + cell * 64;
  const uint8_t *start = b.slice_start + cell * (kSlices + 1);
  const int k = slice_of(r, b.n_ranks[v]);
  int at = start[k];
  const int end = start[k + 1];
  while (at < end && s[at] < r) ++at;
  return at;
}

void many_columns(int G, int vc, const int *ranks, const int *active,
                  int n_active, const double *values, int w, const int *order,
                  const MaskBlocks &b, int *active_ranks, double *block_sums,
                  double *out) {
  // The active points' ranks, point by point, read once per block in list
  // order.
  for (int i = 0; i < n_active; ++i)
    for (int v = 0; v < vc; ++v)
      active_ranks[static_cast<R_xlen_t>(i) * vc + v] =
          ranks[static_cast<R_xlen_t>(G) * v + active[i]];
  for (int blk = 0; blk < b.n_blocks; ++blk) {
    const int base = blk * 64;
    const int size = G - base < 64 ? G - base : 64;
    const uint64_t full = size == 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1;
    const int *low = b.low + static_cast<R_xlen_t>(blk) * vc;
    const int *high = b.high + static_cast<R_xlen_t>(blk) * vc;
    // The block's sums are gathered in place of the scattered grid rows.
    for (R_xlen_t j = 0; j < static_cast<R_xlen_t>(size) * w; ++j)
      block_sums[j] = 0;
    for (int i = 0; i < n_active; ++i) {
      const int *x = active_ranks + static_cast<R_xlen_t>(i) * vc;
      bool outside = false;
      for (int v = 0; v < vc && !outside; ++v) outside = x[v] > high[v];
      if (outside) continue;
      uint64_t mask = full;
      for (int v = 0; v < vc && mask != 0; ++v) {
        if (x[v] <= low[v]) continue;
        const R_xlen_t cell = static_cast<R_xlen_t>(blk) * vc + v;
        mask &= b.at_or_above[cell * 65 + first_at_or_above(b, cell, v, x[v])];
      }
      const double *value = values + static_cast<R_xlen_t>(i) * w;
      if (w == 1) {
        for (; mask != 0; mask &= mask - 1)
          block_sums[__builtin_ctzll(mask)] += value[0];
      } else {
        for (; mask != 0; mask &= mask - 1)
          add_vector(block_sums + static_cast<R_xlen_t>(__builtin_ctzll(mask)) * w,
                     value, w);
      }
    }
    for (int bit = 0; bit < size; ++bit)
      std::memcpy(out + static_cast<R_xlen_t>(order[base + bit]) * w,
                  block_sums + static_cast<R_xlen_t>(bit) * w,
                  sizeof(double) * w);
  }
}

}  // namespace

bool dominance_sums(const double *grid, int G, int q, const int *active,
                    int n_active, const double *values, int w, double *out) {
  const R_xlen_t cells = static_cast<R_xlen_t>(G) * w;
  for (R_xlen_t i = 0; i < cells; ++i) out[i] = 0;
  if (n_active == 0 || w == 0 || G == 0) return true;

  int held = 0;
  bool done = false;
  int *columns = scratch_ints(q > 0 ? q : 1, &held);
  if (columns == nullptr) goto finish;
  {
    int vc = 0;
    for (int c = 0; c < q && G > 1; ++c) {
      const double *column = grid + static_cast<R_xlen_t>(G) * c;
      double lo = column[0], hi = column[0];
      for (int g = 1; g < G; ++g) {
        lo = column[g] < lo ? column[g] : lo;
        hi = column[g] > hi ? column[g] : hi;
      }
      if (hi > lo) columns[vc++] = c;
    }

    if (vc == 0) {
      double *total = scratch_doubles(w, &held);
      if (total == nullptr) goto finish;
      for (int i = 0; i < n_active; ++i)
        add_vector(total, values + static_cast<R_xlen_t>(i) * w, w);
      for (int g = 0; g < G; ++g)
        std::memcpy(out + static_cast<R_xlen_t>(g) * w, total,
                    sizeof(double) * w);
      done = true;
      goto finish;
    }

    // Slot of each grid point in the active list, or -1.
    int *slot = scratch_ints(G, &held);
    int *order = scratch_ints(G, &held);
    SortScratch scratch;
    scratch.keys = reinterpret_cast<uint64_t *>(scratch_doubles(G, &held));
    scratch.keys_other = reinterpret_cast<uint64_t *>(scratch_doubles(G, &held));
    scratch.order_other = scratch_ints(G, &held);
    if (slot == nullptr || order == nullptr || scratch.keys == nullptr ||
        scratch.keys_other == nullptr || scratch.order_other == nullptr)
      goto finish;
    for (int g = 0; g < G; ++g) slot[g] = -1;
    for (int i = 0; i < n_active; ++i) slot[active[i]] = i;

    if (vc == 1) {
      double *running = scratch_doubles(w, &held);
      if (running == nullptr) goto finish;
      one_column(grid, G, columns[0], slot, values, w, order, scratch, running,
                 out);
    } else if (vc == 2) {
      int *rank = scratch_ints(G, &held);
      double *tree = scratch_doubles(cells, &held);
      if (rank == nullptr || tree == nullptr) goto finish;
      two_columns(grid, G, columns[0], columns[1], slot, values, w, order,
                  scratch, rank, tree, out);
    } else {
      MaskBlocks b;
      b.n_blocks = (G + 63) / 64;
      b.vc = vc;
      const R_xlen_t block_cells = static_cast<R_xlen_t>(b.n_blocks) * vc;
      int *ranks = scratch_ints(static_cast<R_xlen_t>(G) * vc, &held);
      int *n_ranks = scratch_ints(vc, &held);
      b.sorted = scratch_ints(block_cells * 64, &held);
      double *mask_store = scratch_doubles(block_cells * 65, &held);
      int *slice_store = scratch_ints(block_cells * (kSlices + 1) / 4 + 1, &held);
      b.low = scratch_ints(block_cells, &held);
      b.high = scratch_ints(block_cells, &held);
      int *active_ranks = scratch_ints(static_cast<R_xlen_t>(n_active) * vc, &held);
      double *block_sums = scratch_doubles(static_cast<R_xlen_t>(64) * w, &held);
      if (ranks == nullptr || n_ranks == nullptr || b.sorted == nullptr ||
          mask_store == nullptr || slice_store == nullptr || b.low == nullptr ||
          b.high == nullptr || active_ranks == nullptr || block_sums == nullptr)
        goto finish;
      b.at_or_above = reinterpret_cast<uint64_t *>(mask_store);
      b.slice_start = reinterpret_cast<uint8_t *>(slice_store);
      b.n_ranks = n_ranks;
      // The first column's order, the one the blocks follow, is taken last.
      for (int v = vc - 1; v >= 0; --v)
        n_ranks[v] = dense_ranks(grid, G, columns[v], order, scratch,
                                 ranks + static_cast<R_xlen_t>(G) * v);
      build_blocks(G, ranks, order, &b);
      many_columns(G, vc, ranks, active, n_active, values, w, order, b,
                   active_ranks, block_sums, out);
    }
    done = true;
  }
finish:
  UNPROTECT(held);
  return done;
}
