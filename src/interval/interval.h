// Validated interval arithmetic: enclosures of dot products, norms, matrix
// products and residuals, built from round-to-nearest operations widened
// outward by one step. Other folders may call the three elementary
// operations declared here; the enclosure they return is only guaranteed in
// the floating-point environment that check_fp_environment() verifies.
#ifndef VASK_INTERVAL_H
#define VASK_INTERVAL_H

#include "frame/frame.h"

// A closed interval [lo, hi] with finite endpoints, lo <= hi. A point v is
// the interval [v, v].
struct Interval {
  double lo;
  double hi;
};

// Status word carried through a computation; 0 while all is well. Once set
// it stays set, every later operation returns [0, 0] without computing, and
// the caller raises it through raise_interval_status().
constexpr unsigned kIntervalOverflow = 1;  // endpoint non-finite, or lo > hi
constexpr unsigned kIntervalNaN = 4;       // an intermediate value is NaN

// An enclosure of x * y. Exact zero operands give exactly [0, 0].
Interval iv_mul(Interval x, Interval y, unsigned *status);
// An enclosure of a + t. An exact zero operand returns the other unchanged.
Interval iv_add(Interval a, Interval t, unsigned *status);
// An enclosure of the Euclidean norm of the interval vector [lo[i], hi[i]],
// i < n (hi may be lo itself for a point vector), computed as
// a * sqrt(sum((|x_i| / a)^2)) with a = max |endpoint|, so that no square
// overflows or underflows wholesale. Checks for a user interrupt every 4096
// elements.
Interval iv_norm2(const double *lo, const double *hi, R_xlen_t n,
                  unsigned *status);

// The endpoint matrices of an interval matrix result, list(lo, hi) or
// list(lo, hi, norm), with typed pointers into its elements.
struct IntervalMatrices {
  SEXP list;
  double *lo;
  double *hi;
  double *norm;  // null without a norm element
};
// Allocates the result for rows x cols endpoint matrices (and a length-2
// norm when asked), adding its protections to *held, and refuses with
// `alias_message` outputs whose storage overlaps each other or an input.
IntervalMatrices alloc_interval_matrices(int rows, int cols, bool with_norm,
                                         const SEXP *inputs, int input_count,
                                         const char *alias_message,
                                         int *held);

extern "C" {
SEXP C_gmm_iv_dot(SEXP x, SEXP y, SEXP max_matrix_entries);
SEXP C_gmm_iv_norm(SEXP lo, SEXP hi, SEXP max_matrix_entries);
SEXP C_gmm_iv_mat_residual(SEXP X, SEXP Y, SEXP D, SEXP max_matrix_entries);
SEXP C_gmm_iv_eigen_residual(SEXP S, SEXP Q, SEXP lam,
                             SEXP max_matrix_entries);
SEXP C_gmm_iv_mat_product(SEXP xlo, SEXP xhi, SEXP ylo, SEXP yhi,
                          SEXP max_matrix_entries);
}

#endif
