// The scaled Euclidean norm of an interval vector, from the elementary
// operations of interval.h.
#include <cmath>

#include "interval/interval.h"

using namespace interval_ops;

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
