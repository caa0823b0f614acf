// Validated interval arithmetic: enclosures of dot products, norms, matrix
// products and residuals, built from round-to-nearest operations widened
// outward by one step. Other folders may call the three elementary
// operations declared here; the enclosure they return is only guaranteed in
// the floating-point environment that check_fp_environment() verifies.
#ifndef VASK_INTERVAL_H
#define VASK_INTERVAL_H

#include "frame/frame.h"

#include <cmath>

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

namespace interval_ops {

// Each rounded operation below reads its operands from volatile cells and
// stores its result to one, reading it back from there, so the compiler can
// neither fold it, keep it in a wider register nor fuse it with the
// operation that produced an operand or the one that consumes the result:
// the value used is the one correctly rounded double that a single outward
// step is guaranteed to enclose.
inline double rounded_product(double a, double b) {
  volatile double x = a, y = b;
  volatile double result = x * y;
  return result;
}

inline double rounded_sum(double a, double b) {
  volatile double x = a, y = b;
  volatile double result = x + y;
  return result;
}

inline double rounded_quotient(double a, double b) {
  volatile double x = a, y = b;
  volatile double result = x / y;
  return result;
}

inline double rounded_sqrt(double a) {
  volatile double x = a;
  volatile double result = std::sqrt(x);
  return result;
}

// The first failure is the one reported; later ones never overwrite it.
inline void flag_status(unsigned *status, unsigned code) {
  if (*status == 0) *status = code;
}

inline bool is_exact_zero(Interval x) { return x.lo == 0.0 && x.hi == 0.0; }

inline bool is_ordered_finite(double lo, double hi) {
  return std::isfinite(lo) && std::isfinite(hi) && lo <= hi;
}

inline double min2(double a, double b) { return b < a ? b : a; }
inline double max2(double a, double b) { return b > a ? b : a; }

constexpr Interval kZero = {0.0, 0.0};

// [lo, hi] widened outward by one step. The widened pair is handed back even
// when it is unusable; the status tells the caller to discard it.
inline Interval widened(double lo, double hi, unsigned *status) {
  const Interval result = {step_down(lo), step_up(hi)};
  if (!is_ordered_finite(result.lo, result.hi))
    flag_status(status, kIntervalOverflow);
  return result;
}

}  // namespace interval_ops

namespace interval_ops {

// The four rounded products of the endpoints of x and y.
struct EndpointProducts {
  double ll, lh, hl, hh;
};

inline EndpointProducts endpoint_products(Interval x, Interval y) {
  return {rounded_product(x.lo, y.lo), rounded_product(x.lo, y.hi),
          rounded_product(x.hi, y.lo), rounded_product(x.hi, y.hi)};
}

inline double smallest(EndpointProducts p) {
  return min2(min2(p.ll, p.lh), min2(p.hl, p.hh));
}

inline double largest(EndpointProducts p) {
  return max2(max2(p.ll, p.lh), max2(p.hl, p.hh));
}

}  // namespace interval_ops

// An enclosure of x * y. Exact zero operands give exactly [0, 0].
inline Interval iv_mul(Interval x, Interval y, unsigned *status) {
  using namespace interval_ops;
  if (*status != 0) return kZero;
  if (is_exact_zero(x) || is_exact_zero(y)) return kZero;
  const EndpointProducts p = endpoint_products(x, y);
  if (std::isnan(p.ll) || std::isnan(p.lh) || std::isnan(p.hl) || std::isnan(p.hh)) {
    flag_status(status, kIntervalNaN);
    return kZero;
  }
  return widened(smallest(p), largest(p), status);
}

// iv_mul of the points [x, x] and [y, y]: the four endpoint products are
// one and the same rounded product, formed once.
inline Interval iv_mul_points(double x, double y, unsigned *status) {
  using namespace interval_ops;
  if (*status != 0) return kZero;
  if (x == 0.0 || y == 0.0) return kZero;
  const double p = rounded_product(x, y);
  if (std::isnan(p)) {
    flag_status(status, kIntervalNaN);
    return kZero;
  }
  return widened(p, p, status);
}

// An enclosure of a + t. An exact zero operand returns the other unchanged.
inline Interval iv_add(Interval a, Interval t, unsigned *status) {
  using namespace interval_ops;
  if (*status != 0) return kZero;
  if (is_exact_zero(a)) return t;
  if (is_exact_zero(t)) return a;
  const double sum_lo = rounded_sum(a.lo, t.lo);
  const double sum_hi = rounded_sum(a.hi, t.hi);
  if (std::isnan(sum_lo) || std::isnan(sum_hi)) {
    flag_status(status, kIntervalNaN);
    return kZero;
  }
  return widened(sum_lo, sum_hi, status);
}

// ---- sums of products of finite operands, without a status word ---------
// The same rounded operations and steps as iv_mul, iv_mul_points and
// iv_add, for operands already checked finite. No product or sum of finite
// values is NaN, and every overflow the checked operations would flag leaves
// lo = -Inf or hi = +Inf in the term or the sum, which every later sum and
// step keeps (a lower endpoint never receives +Inf, since a step down of
// +Inf is DBL_MAX, nor an upper endpoint -Inf). A sum built from them is
// therefore ordered and finite exactly when the checked operations would
// have left the status clear; a pass tests its sums once at the end and
// reruns the checked operations to raise the status otherwise.

// An enclosure of x * y for nonzero intervals x and y.
inline Interval mul_unchecked(Interval x, Interval y) {
  using namespace interval_ops;
  const EndpointProducts p = endpoint_products(x, y);
  return {step_down(smallest(p)), step_up(largest(p))};
}

// An enclosure of x * y for nonzero points x and y.
inline Interval mul_points_unchecked(double x, double y) {
  const double p = interval_ops::rounded_product(x, y);
  return {step_down(p), step_up(p)};
}

// An enclosure of a + t for a and t not exact zeros. (A widened pair
// [step_down(s), step_up(s')] with s <= s' is never an exact zero: its lower
// end is 0 only for s = 2^-1074, its upper end only for s' = -2^-1074.)
inline Interval add_nonzero_unchecked(Interval a, Interval t) {
  using namespace interval_ops;
  return {step_down(rounded_sum(a.lo, t.lo)), step_up(rounded_sum(a.hi, t.hi))};
}

// An enclosure of a + t for a term t that is not an exact zero.
inline Interval add_unchecked(Interval a, Interval t) {
  return interval_ops::is_exact_zero(a) ? t : add_nonzero_unchecked(a, t);
}

// ---- endpoint pairs ----------------------------------------------------
// Where the compiler offers two-lane vectors of doubles, a running sum keeps
// (lo, hi) in one pair: the two rounded sums are formed lane by lane and
// stored to, and read back from, one volatile pair of cells, and both steps
// are integer increments of the lanes' patterns, with no transfer between
// floating-point and integer registers. The increment is the step only for
// a finite nonzero lane, so the pass records the smallest and largest lane
// magnitude it stepped; when a zero or an infinity was among them the caller
// redoes the sum with the scalar operations above. (With finite operands
// the first non-finite value of a sum is an infinity, so no NaN is stepped
// before an infinity is recorded.)
#if defined(__GNUC__)
#define VASK_ENDPOINT_PAIRS 1
typedef double EndpointPair __attribute__((vector_size(16)));
typedef uint64_t EndpointPatterns __attribute__((vector_size(16)));

// The range of lane magnitudes a pass has stepped.
struct SteppedMagnitudes {
  EndpointPair smallest = {HUGE_VAL, HUGE_VAL};
  EndpointPair largest = {0.0, 0.0};
  bool all_finite_nonzero() const {
    return smallest[0] > 0.0 && smallest[1] > 0.0 && largest[0] < HUGE_VAL &&
           largest[1] < HUGE_VAL;
  }
};

// (step_down(v[0]), step_up(v[1])) when both lanes are finite and nonzero,
// as `seen` then tells.
inline EndpointPair widened_pair(EndpointPair v, SteppedMagnitudes *seen) {
  const EndpointPatterns bits = (EndpointPatterns)v;
  const EndpointPatterns sign = bits >> 63;
  const EndpointPair magnitude =
      (EndpointPair)(bits & (EndpointPatterns){0x7FFFFFFFFFFFFFFFULL, 0x7FFFFFFFFFFFFFFFULL});
  seen->smallest = magnitude < seen->smallest ? magnitude : seen->smallest;
  seen->largest = magnitude > seen->largest ? magnitude : seen->largest;
  // Lane 0 steps down: bits - 1 + 2 * sign. Lane 1 steps up:
  // bits + 1 - 2 * sign, written bits + 2 + ~(2 * sign).
  const EndpointPatterns offset = {~0ULL, 2};
  const EndpointPatterns flip = {0, ~0ULL};
  return (EndpointPair)(bits + offset + ((sign + sign) ^ flip));
}

inline EndpointPair rounded_pair_sum(EndpointPair a, EndpointPair t) {
  volatile EndpointPair x = a, y = t;
  volatile EndpointPair result = x + y;
  return result;
}
#endif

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
