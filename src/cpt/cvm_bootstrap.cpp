// The Cramer-von Mises multiplier bootstrap over finalized CPT pieces
// (C_vask_cpt_batch_cvmb) and the test that the cluster-level process is
// not identically zero (C_vask_cpt_process_nonzero).
#include <climits>
#include <cmath>

#include "cpt/cpt.h"
#include "propensity/propensity.h"

namespace {

// One piece, read and checked.
struct Piece {
  // zd is G x q, Rmat has K columns, Lmat has C rows, and A_k, A_d and A_v each hold `pairs`
  // entries. M scales the bootstrap weight.
  int G, q, K, C, pairs;
  const double *zd, *mult, *Rmat, *Lmat, *AggX, *AggK, *A_v;
  const int *A_k, *A_d;
  double M;
};

// A missing name reads as NULL, which every later type check refuses.
SEXP piece_element(SEXP piece, const char *name) {
  SEXP x = list_element_named(piece, name);
  return x == R_UnboundValue ? R_NilValue : x;
}

// Needs both valid matrix dims and readable doubles.
bool matrix_of(SEXP x, int *rows, int *cols, const double **values) {
  if (!read_double_matrix_dims(x, rows, cols)) return false;
  *values = doubles_or_null(x);
  return *values != nullptr;
}

// Shapes and types of one piece for D clusters; `bootstrap` also reads
// `mult` and `M`. Pairs of nonzero value must name a grid point and a
// cluster in range (`all_pairs`: every pair must).
bool read_piece(SEXP piece, int D, bool bootstrap, bool all_pairs, Piece *p) {
  int rows = 0, cols = 0;
  // zd's dims fix G (at least 1) and q for everything that follows.
  if (!matrix_of(piece_element(piece, "zd"), &p->G, &p->q, &p->zd) || p->G < 1)
    return false;
  // Comparisons over the grid need every coordinate ordered.
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(p->G) * p->q; ++i)
    if (std::isnan(p->zd[i])) return false;
  // Rmat must have G rows and fixes K, Lmat must have G columns and fixes C, and AggX and AggK
  // must be D x C and D x K.
  if (!matrix_of(piece_element(piece, "Rmat"), &rows, &p->K, &p->Rmat) ||
      rows != p->G)
    return false;
  if (!matrix_of(piece_element(piece, "Lmat"), &p->C, &cols, &p->Lmat) ||
      cols != p->G)
    return false;
  if (!matrix_of(piece_element(piece, "AggX"), &rows, &cols, &p->AggX) ||
      rows != D || cols != p->C)
    return false;
  if (!matrix_of(piece_element(piece, "AggK"), &rows, &cols, &p->AggK) ||
      rows != D || cols != p->K)
    return false;
  SEXP A_k = piece_element(piece, "A_k"), A_d = piece_element(piece, "A_d");
  SEXP A_v = piece_element(piece, "A_v");
  // A_d's type and length are enforced by int_vector_of_length below.
  if (TYPEOF(A_k) != INTSXP || TYPEOF(A_v) != REALSXP) return false;
  const R_xlen_t pairs = XLENGTH(A_k);
  // The pair count must fit in an int.
  if (pairs > INT_MAX) return false;
  p->pairs = static_cast<int>(pairs);
  p->A_k = int_vector_of_length(A_k, pairs);
  p->A_d = int_vector_of_length(A_d, pairs);
  p->A_v = XLENGTH(A_v) == pairs ? doubles_or_null(A_v) : nullptr;
  if (p->A_k == nullptr || p->A_d == nullptr || p->A_v == nullptr) return false;
  for (int m = 0; m < p->pairs; ++m) {
    // With all_pairs false, zero-valued pairs are never used as indices, so their indices may hold
    // anything, NA included.
    if (!all_pairs && p->A_v[m] == 0) continue;
    // A_d indexes grid points 1..G and A_k indexes clusters 1..D.
    if (p->A_d[m] < 1 || p->A_d[m] > p->G || p->A_k[m] < 1 || p->A_k[m] > D)
      return false;
  }
  if (!bootstrap) return true;
  SEXP mult = piece_element(piece, "mult");
  if (TYPEOF(mult) != REALSXP || XLENGTH(mult) != p->G) return false;
  p->mult = doubles_or_null(mult);
  // M must be finite and positive, since it divides n in the weight.
  return p->mult != nullptr && read_real_scalar(piece_element(piece, "M"), &p->M) &&
         std::isfinite(p->M) && p->M > 0;
}

// This only validates; p is discarded. The same flag serves as bootstrap and all_pairs, so the
// bootstrap requires every pair in range while the nonzero test requires only nonzero pairs.
bool read_pieces(SEXP pieces, int D, bool bootstrap) {
  if (TYPEOF(pieces) != VECSXP) return false;
  Piece p;
  for (R_xlen_t i = 0; i < XLENGTH(pieces); ++i)
    if (!read_piece(VECTOR_ELT(pieces, i), D, bootstrap, bootstrap, &p))
      return false;
  return true;
}

// out (B x cols, zero) += W (B x D) times agg (D x cols): W's column d
// times each nonzero entry, column by column in ascending d.
void multiply_draws(const double *W, int B, int D, const double *agg, int cols,
                    double *out) {
  // Example: B=2, D=2 and agg column c = (0, 3). Cluster 0 is skipped and out[, c] gains 3 times
  // W's second column.
  for (int c = 0; c < cols; ++c)
    for (int d = 0; d < D; ++d) {
      const double entry = agg[static_cast<R_xlen_t>(D) * c + d];
      if (entry == 0) continue;
      const double *w = W + static_cast<R_xlen_t>(B) * d;
      double *to = out + static_cast<R_xlen_t>(B) * c;
      for (int b = 0; b < B; ++b) to[b] += w[b] * entry;
    }
}

// Adds the statistic of one piece to stat (B draws); false when R cannot
// provide the scratch. W is B x D, column-major.
bool add_piece_statistic(const Piece &p, const double *W, int B, int D,
                         double n, double *stat) {
  int held = 0;
  bool done = false;
  const int G = p.G, K = p.K, C = p.C;
  // Sizes floor at 1, so C or K of 0 still gets an allocation; multiply_draws then writes nothing
  // to it.
  double *WX = scratch_doubles(static_cast<R_xlen_t>(B) * (C > 0 ? C : 1), &held);
  double *WK = scratch_doubles(static_cast<R_xlen_t>(B) * (K > 0 ? K : 1), &held);
  int *slot = scratch_ints(G, &held);
  double *estimation = scratch_doubles(B, &held);
  double *xi = scratch_doubles(B, &held);
  if (WX == nullptr || WK == nullptr || slot == nullptr ||
      estimation == nullptr || xi == nullptr)
    goto finish;
  multiply_draws(W, B, D, p.AggX, C, WX);
  multiply_draws(W, B, D, p.AggK, K, WK);

  {
    // Touched grid points (a pair of nonzero value), ascending, and the
    // projection Y_t of their pairs onto the draws, in pair order.
    int touched = 0;
    // slot starts zero-filled and is marked 1 for touched grid points. The next loop turns marks
    // into ascending positions and the rest into -1. With G=5 and touched points 1 and 3, slot
    // becomes -1, 0, -1, 1, -1.
    for (int m = 0; m < p.pairs; ++m)
      if (p.A_v[m] != 0) slot[p.A_d[m] - 1] = 1;
    for (int g = 0; g < G; ++g)
      slot[g] = slot[g] ? touched++ : -1;
    int *active = scratch_ints(touched > 0 ? touched : 1, &held);
    double *Y = scratch_doubles(static_cast<R_xlen_t>(touched > 0 ? touched : 1) * B, &held);
    double *S = scratch_doubles(static_cast<R_xlen_t>(G) * B, &held);
    if (active == nullptr || Y == nullptr || S == nullptr) goto finish;
    // Each touched grid point's row of Y sums v times the W column of the pair's cluster.
    for (int m = 0; m < p.pairs; ++m) {
      const double v = p.A_v[m];
      if (v == 0) continue;
      double *y = Y + static_cast<R_xlen_t>(slot[p.A_d[m] - 1]) * B;
      const double *w = W + static_cast<R_xlen_t>(B) * (p.A_k[m] - 1);
      for (int b = 0; b < B; ++b) y[b] += v * w[b];
    }
    // Drop vectors that are entirely zero, keeping the order.
    int kept = 0;
    // In-place compaction is safe because kept never exceeds slot[g], so a vector only moves to an
    // earlier row already consumed. active ends ascending, as dominance_sums requires.
    for (int g = 0; g < G; ++g) {
      if (slot[g] < 0) continue;
      const double *y = Y + static_cast<R_xlen_t>(slot[g]) * B;
      bool zero = true;
      for (int b = 0; b < B && zero; ++b) zero = y[b] == 0;
      if (zero) continue;
      double *to = Y + static_cast<R_xlen_t>(kept) * B;
      if (to != y)
        for (int b = 0; b < B; ++b) to[b] = y[b];
      active[kept++] = g;
    }
    // S[g, ] becomes the sum of the kept Y vectors at points lying at or below g in every column
    // of zd.
    if (!dominance_sums(p.zd, G, p.q, active, kept, Y, B, S)) goto finish;

    const double inv_n = 1 / n;
    // Grid points whose mult is zero add nothing and are skipped.
    for (int g = 0; g < G; ++g) {
      const double mult = p.mult[g];
      if (mult == 0) continue;
      // x = S[g, ] - sum_k Rmat[g, k] WK[, k] + sum_c Lmat[c, g] WX[, c].
      for (int b = 0; b < B; ++b) estimation[b] = xi[b] = 0;
      for (int k = 0; k < K; ++k) {
        const double r = p.Rmat[static_cast<R_xlen_t>(G) * k + g];
        if (r == 0) continue;
        const double *wk = WK + static_cast<R_xlen_t>(B) * k;
        for (int b = 0; b < B; ++b) estimation[b] += r * wk[b];
      }
      for (int c = 0; c < C; ++c) {
        const double l = p.Lmat[static_cast<R_xlen_t>(C) * g + c];
        if (l == 0) continue;
        const double *wx = WX + static_cast<R_xlen_t>(B) * c;
        for (int b = 0; b < B; ++b) xi[b] += l * wx[b];
      }
      const double *s = S + static_cast<R_xlen_t>(g) * B;
      // The weight is mult * n / M, and each draw adds (x / n)^2 times it. Example: n=100, M=50
      // and mult=2 give weight 4; x=10 then adds 0.01 * 4 = 0.04.
      const double weight = mult * (n / p.M);
      for (int b = 0; b < B; ++b) {
        const double scaled = (s[b] - estimation[b] + xi[b]) * inv_n;
        stat[b] += scaled * scaled * weight;
      }
    }
  }
  done = true;
// Every path ends here, so all scratch counted in held is unprotected in one call.
finish:
  UNPROTECT(held);
  return done;
}

SEXP batch_cvmb(SEXP multipliers, SEXP pieces, SEXP scale) {
  int B = 0, D = 0;
  // W is B x D, B draws over D clusters; a classed matrix is refused.
  if (OBJECT(multipliers) || !read_double_matrix_dims(multipliers, &B, &D) ||
      B < 1 || D < 1)
    return R_NilValue;
  const double *W = doubles_or_null(multipliers);
  double n = 0;
  if (W == nullptr || !read_real_scalar(scale, &n) || !std::isfinite(n) ||
      !(n > 0))
    return R_NilValue;
  // Every piece is checked before any is computed.
  if (!read_pieces(pieces, D, true)) return R_NilValue;
  // If the result vector cannot be allocated, the call answers NULL.
  SEXP result = PROTECT(alloc_vector_or_null(REALSXP, B));
  if (result == R_NilValue) {
    UNPROTECT(1);
    return R_NilValue;
  }
  double *stat = REAL(result);
  for (int b = 0; b < B; ++b) stat[b] = 0;
  for (R_xlen_t i = 0; i < XLENGTH(pieces); ++i) {
    Piece p;
    // The piece was already validated, so the return value is ignored.
    read_piece(VECTOR_ELT(pieces, i), D, true, true, &p);
    // Transient memory lives for one piece.
    const void *mark = vmaxget();
    const bool done = add_piece_statistic(p, W, B, D, n, stat);
    vmaxset(mark);
    // A scratch failure discards the partial statistic and answers NULL.
    if (!done) {
      UNPROTECT(1);
      return R_NilValue;
    }
  }
  UNPROTECT(1);
  return result;
}

SEXP process_nonzero(SEXP pieces, SEXP clusters) {
  int D = 0;
  // D comes from clusters, and each piece is checked against it without the bootstrap fields.
  if (!read_int_scalar(clusters, &D) || D < 1) return R_NilValue;
  if (!read_pieces(pieces, D, false)) return R_NilValue;
  int held = 0;
  SEXP answer = R_NilValue;
  double *entry = scratch_doubles(D, &held);
  if (entry == nullptr) goto finish;
  // FALSE is set only after the scratch exists, so a scratch failure answers NULL rather than
  // FALSE.
  answer = Rf_ScalarLogical(FALSE);
  for (R_xlen_t i = 0; i < XLENGTH(pieces); ++i) {
    Piece p;
    read_piece(VECTOR_ELT(pieces, i), D, false, false, &p);
    // For each grid point g, entry[l] sums the nonzero pair values of cluster l whose grid point
    // lies at or below g in every column. This is a direct scan costing G x pairs x q comparisons.
    for (int g = 0; g < p.G; ++g) {
      for (int l = 0; l < D; ++l) entry[l] = 0;
      for (int m = 0; m < p.pairs; ++m) {
        const double v = p.A_v[m];
        if (v == 0) continue;
        const int a = p.A_d[m] - 1;
        bool below = true;
        for (int c = 0; c < p.q && below; ++c)
          below = p.zd[static_cast<R_xlen_t>(p.G) * c + a] <=
                  p.zd[static_cast<R_xlen_t>(p.G) * c + g];
        if (below) entry[p.A_k[m] - 1] += v;
      }
      for (int l = 0; l < D; ++l) {
        double estimation = 0, xi = 0;
        for (int k = 0; k < p.K; ++k)
          estimation += p.AggK[static_cast<R_xlen_t>(D) * k + l] *
                        p.Rmat[static_cast<R_xlen_t>(p.G) * k + g];
        for (int c = 0; c < p.C; ++c)
          xi += p.AggX[static_cast<R_xlen_t>(D) * c + l] *
                p.Lmat[static_cast<R_xlen_t>(p.C) * g + c];
        // F is the cluster-l process at g: entry minus AggK times Rmat[g, ], plus AggX times
        // Lmat[, g]. The first nonzero or NaN value answers TRUE and ends the search.
        const double F = entry[l] - estimation + xi;
        if (F != 0 || std::isnan(F)) {
          answer = Rf_ScalarLogical(TRUE);
          goto finish;
        }
      }
    }
  }
finish:
  UNPROTECT(held);
  return answer;
}

}  // namespace

// vmaxget/vmaxset release any R_alloc memory taken during the call.
extern "C" SEXP C_vask_cpt_batch_cvmb(SEXP W, SEXP pieces, SEXP scale) {
  const void *mark = vmaxget();
  SEXP result = batch_cvmb(W, pieces, scale);
  vmaxset(mark);
  return result;
}

extern "C" SEXP C_vask_cpt_process_nonzero(SEXP pieces, SEXP clusters) {
  const void *mark = vmaxget();
  SEXP result = process_nonzero(pieces, clusters);
  vmaxset(mark);
  return result;
}
