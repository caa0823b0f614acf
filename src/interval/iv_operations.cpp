// The elementary interval operations: product, sum and scaled Euclidean
// norm, each rounded to nearest once and widened outward by one step.
#include <cmath>

#include "interval/interval.h"

namespace {

// Each operation below loads its operands from and stores its result to
// volatile cells, so the compiler can neither fold it, keep it in a wider
// register nor fuse it with a neighbour: the result is the one correctly
// rounded value that a single outward step is guaranteed to enclose.
inline double rounded_product(double a, double b) {
  volatile double va = a;
  volatile double vb = b;
  volatile double result = va * vb;
  return result;
}

inline double rounded_sum(double a, double b) {
  volatile double va = a;
  volatile double vb = b;
  volatile double result = va + vb;
  return result;
}

inline double rounded_quotient(double a, double b) {
  volatile double va = a;
  volatile double vb = b;
  volatile double result = va / vb;
  return result;
}

inline double rounded_sqrt(double a) {
  volatile double va = a;
  volatile double result = std::sqrt(va);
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

}  // namespace

Interval iv_mul(Interval x, Interval y, unsigned *status) {
  if (*status != 0) return kZero;
  if (is_exact_zero(x) || is_exact_zero(y)) return kZero;
  const double ll = rounded_product(x.lo, y.lo);
  const double lh = rounded_product(x.lo, y.hi);
  const double hl = rounded_product(x.hi, y.lo);
  const double hh = rounded_product(x.hi, y.hi);
  if (std::isnan(ll) || std::isnan(lh) || std::isnan(hl) || std::isnan(hh)) {
    flag_status(status, kIntervalNaN);
    return kZero;
  }
  const Interval product = {step_down(min2(min2(ll, lh), min2(hl, hh))),
                            step_up(max2(max2(ll, lh), max2(hl, hh)))};
  // The widened pair is handed back even when it is unusable; the status
  // tells the caller to discard it.
  if (!is_ordered_finite(product.lo, product.hi))
    flag_status(status, kIntervalOverflow);
  return product;
}

Interval iv_add(Interval a, Interval t, unsigned *status) {
  if (*status != 0) return kZero;
  if (is_exact_zero(a)) return t;
  if (is_exact_zero(t)) return a;
  const double sum_lo = rounded_sum(a.lo, t.lo);
  const double sum_hi = rounded_sum(a.hi, t.hi);
  if (std::isnan(sum_lo) || std::isnan(sum_hi)) {
    flag_status(status, kIntervalNaN);
    return kZero;
  }
  const Interval sum = {step_down(sum_lo), step_up(sum_hi)};
  if (!is_ordered_finite(sum.lo, sum.hi)) flag_status(status, kIntervalOverflow);
  return sum;
}

Interval iv_norm2(const double *lo, const double *hi, R_xlen_t n,
                  unsigned *status) {
  // The scale a: the largest endpoint magnitude.
  double scale = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    scale = max2(scale, max2(std::fabs(lo[i]), std::fabs(hi[i])));
    poll_interrupt(static_cast<uint64_t>(i) + 1);
  }
  if (scale == 0.0) return kZero;

  // Enclosure of the sum of (|x_i| / a)^2 over the elements seen so far.
  Interval sum_of_squares = kZero;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (*status != 0) return kZero;
    const double abs_lo = std::fabs(lo[i]);
    const double abs_hi = std::fabs(hi[i]);
    // Magnitude interval [mig, mag] of |[lo[i], hi[i]]|.
    const double mig =
        (lo[i] <= 0.0 && 0.0 <= hi[i]) ? 0.0 : min2(abs_lo, abs_hi);
    const double mag = max2(abs_lo, abs_hi);
    // [mig, mag] / [a, a]: of the four endpoint quotients only two differ.
    const double q_mig = rounded_quotient(mig, scale);
    const double q_mag = rounded_quotient(mag, scale);
    if (std::isnan(q_mig) || std::isnan(q_mag)) {
      flag_status(status, kIntervalNaN);
      return kZero;
    }
    const double scaled_lo = step_down(min2(q_mig, q_mag));
    const double scaled_hi = step_up(max2(q_mig, q_mag));
    if (!is_ordered_finite(scaled_lo, scaled_hi)) {
      flag_status(status, kIntervalOverflow);
      return kZero;
    }
    const Interval scaled = {max2(scaled_lo, 0.0), scaled_hi};
    Interval square = iv_mul(scaled, scaled, status);
    if (*status != 0) return kZero;
    if (square.lo < 0.0) square.lo = 0.0;
    sum_of_squares = iv_add(sum_of_squares, square, status);
    if (*status != 0) return kZero;
    poll_interrupt(static_cast<uint64_t>(i) + 1);
  }

  const double radicand_lo = max2(sum_of_squares.lo, 0.0);
  const double root_lo =
      radicand_lo == 0.0 ? 0.0 : max2(step_down(rounded_sqrt(radicand_lo)), 0.0);
  const double root_hi = sum_of_squares.hi == 0.0
                             ? 0.0
                             : step_up(rounded_sqrt(sum_of_squares.hi));
  if (!is_ordered_finite(root_lo, root_hi)) {
    flag_status(status, kIntervalOverflow);
    return kZero;
  }
  return iv_mul({scale, scale}, {root_lo, root_hi}, status);
}
