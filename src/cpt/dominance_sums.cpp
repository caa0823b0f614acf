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

// Grid rows 0..G-1 ordered by column c (equal values, -0 and +0 included,
// keep row order).
void sort_by_column(const double *grid, int G, int c, int *order) {
  for (int g = 0; g < G; ++g) order[g] = g;
  const double *column = grid + static_cast<R_xlen_t>(G) * c;
  std::sort(order, order + G, [column](int x, int y) {
    return column[x] < column[y] || (column[x] == column[y] && x < y);
  });
}

void one_column(const double *grid, int G, int c, const int *slot,
                const double *values, int w, int *order, double *running,
                double *out) {
  sort_by_column(grid, G, c, order);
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
                 const double *values, int w, int *order, int *rank,
                 double *tree, double *out) {
  // Dense ranks (from 1) of the second column.
  sort_by_column(grid, G, c2, order);
  const double *second = grid + static_cast<R_xlen_t>(G) * c2;
  int ranks = 0;
  for (int i = 0; i < G; ++i) {
    if (i == 0 || second[order[i]] != second[order[i - 1]]) ++ranks;
    rank[order[i]] = ranks;
  }
  sort_by_column(grid, G, c1, order);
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

// Three or more varying columns. The grid is cut, in the order of the first
// varying column, into blocks of 64 points; within a block every varying
// column is kept sorted with the mask of the points at or above each
// position, so the mask of the points an active point lies below is the AND
// of one binary search per column. Each point still receives the vectors
// of the active points in list order.
struct MaskBlocks {
  int n_blocks;
  int vc;                 // varying columns
  double *sorted;         // [block][column][64] coordinates, ascending
  uint64_t *at_or_above;  // [block][column][65] masks
  double *low, *high;     // [block][column] bounds
};

void build_blocks(const double *grid, int G, const int *columns, int vc,
                  const int *order, MaskBlocks *b) {
  for (int blk = 0; blk < b->n_blocks; ++blk) {
    const int base = blk * 64;
    const int size = G - base < 64 ? G - base : 64;
    for (int v = 0; v < vc; ++v) {
      const R_xlen_t cell = static_cast<R_xlen_t>(blk) * vc + v;
      double *s = b->sorted + cell * 64;
      uint64_t *above = b->at_or_above + cell * 65;
      int local[64];
      for (int i = 0; i < size; ++i) local[i] = i;
      const double *column = grid + static_cast<R_xlen_t>(G) * columns[v];
      std::sort(local, local + size, [&](int x, int y) {
        return column[order[base + x]] < column[order[base + y]];
      });
      above[size] = 0;
      for (int i = size - 1; i >= 0; --i) {
        s[i] = column[order[base + local[i]]];
        above[i] = above[i + 1] | (uint64_t{1} << local[i]);
      }
      b->low[cell] = s[0];
      b->high[cell] = s[size - 1];
    }
  }
}

void many_columns(const double *grid, int G, const int *columns, int vc,
                  const int *active, int n_active, const double *values,
                  int w, const int *order, const MaskBlocks &b, double *out) {
  double x[64];
  for (int blk = 0; blk < b.n_blocks; ++blk) {
    const int base = blk * 64;
    const int size = G - base < 64 ? G - base : 64;
    const uint64_t full = size == 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1;
    const double *low = b.low + static_cast<R_xlen_t>(blk) * vc;
    const double *high = b.high + static_cast<R_xlen_t>(blk) * vc;
    for (int i = 0; i < n_active; ++i) {
      const int a = active[i];
      bool outside = false;
      for (int v = 0; v < vc && !outside; ++v) {
        x[v] = coordinate(grid, G, a, columns[v]);
        outside = x[v] > high[v];
      }
      if (outside) continue;
      uint64_t mask = full;
      for (int v = 0; v < vc && mask != 0; ++v) {
        if (x[v] <= low[v]) continue;
        const R_xlen_t cell = static_cast<R_xlen_t>(blk) * vc + v;
        const double *s = b.sorted + cell * 64;
        const int at = static_cast<int>(std::lower_bound(s, s + size, x[v]) - s);
        mask &= b.at_or_above[cell * 65 + at];
      }
      const double *value = values + static_cast<R_xlen_t>(i) * w;
      while (mask != 0) {
        const int bit = __builtin_ctzll(mask);
        mask &= mask - 1;
        add_vector(out + static_cast<R_xlen_t>(order[base + bit]) * w, value, w);
      }
    }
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
    if (slot == nullptr || order == nullptr) goto finish;
    for (int g = 0; g < G; ++g) slot[g] = -1;
    for (int i = 0; i < n_active; ++i) slot[active[i]] = i;

    if (vc == 1) {
      double *running = scratch_doubles(w, &held);
      if (running == nullptr) goto finish;
      one_column(grid, G, columns[0], slot, values, w, order, running, out);
    } else if (vc == 2) {
      int *rank = scratch_ints(G, &held);
      double *tree = scratch_doubles(cells, &held);
      if (rank == nullptr || tree == nullptr) goto finish;
      two_columns(grid, G, columns[0], columns[1], slot, values, w, order,
                  rank, tree, out);
    } else {
      MaskBlocks b;
      b.n_blocks = (G + 63) / 64;
      b.vc = vc;
      const R_xlen_t block_cells = static_cast<R_xlen_t>(b.n_blocks) * vc;
      b.sorted = scratch_doubles(block_cells * 64, &held);
      double *mask_store = scratch_doubles(block_cells * 65, &held);
      b.low = scratch_doubles(block_cells, &held);
      b.high = scratch_doubles(block_cells, &held);
      if (b.sorted == nullptr || mask_store == nullptr || b.low == nullptr ||
          b.high == nullptr)
        goto finish;
      b.at_or_above = reinterpret_cast<uint64_t *>(mask_store);
      sort_by_column(grid, G, columns[0], order);
      build_blocks(grid, G, columns, vc, order, &b);
      many_columns(grid, G, columns, vc, active, n_active, values, w, order,
                   b, out);
    }
    done = true;
  }
finish:
  UNPROTECT(held);
  return done;
}
