# The dot product and the interval matrix product pinned bit for bit on
# special values: signed zeros, sums that cancel to an exact zero before a
# step, subnormal products and steps down to zero, underflow of a product to
# zero, the largest finite value, overflow on either side and non-finite
# inputs; the matrix product also on shapes that mix interval, point, zero
# and overflowing columns in one row pass.

# Values of widely spread magnitudes and both signs, a tenth of them signed
# zeros and a twentieth subnormal.
sparse_mixed <- function(n) {
  v <- runif(n, -1, 1) * 10^sample(-20:20, n, replace = TRUE)
  kind <- runif(n)
  v[kind < 0.05] <- 0
  v[kind >= 0.05 & kind < 0.1] <- -0
  v[kind >= 0.1 & kind < 0.15] <- runif(sum(kind >= 0.1 & kind < 0.15), -1, 1) * 2^-1050
  v
}

special_dot_cases <- function() {
  tiny_root <- 2^-537                     # tiny_root^2 is the smallest subnormal
  big <- .Machine$double.xmax
  set.seed(192)
  list(
    dot_signed_zeros = list("C_gmm_iv_dot", c(-0, 0, -0, 2), c(3, -0, -0, -0), NULL),
    dot_zero_after_terms = list("C_gmm_iv_dot", c(0, 1.5, -0), c(2, -0.25, 7), NULL),
    # (1 - 2^-53) + nextDown(-(1 - 2^-52)) is exactly 0 before the lower step.
    dot_cancel_lo = list("C_gmm_iv_dot", c(1, -(1 - 2^-52)), c(1, 1), NULL),
    # (1 + 2^-52) + nextUp(-(1 + 2^-51)) is exactly 0 before the upper step.
    dot_cancel_hi = list("C_gmm_iv_dot", c(1, -(1 + 2^-51)), c(1, 1), NULL),
    dot_subnormal_term = list("C_gmm_iv_dot", tiny_root, tiny_root, NULL),
    dot_negative_subnormal = list("C_gmm_iv_dot", -tiny_root, tiny_root, NULL),
    dot_subnormal_pair = list("C_gmm_iv_dot", c(tiny_root, tiny_root),
                              c(tiny_root, -tiny_root), NULL),
    dot_subnormal_inputs = list("C_gmm_iv_dot", c(2^-1074, 2^-1070, 3),
                                c(1, -0.5, 2^-1060), NULL),
    dot_underflow = list("C_gmm_iv_dot", c(1e-200, -1e-200), c(1e-200, 1e-200), NULL),
    dot_largest = list("C_gmm_iv_dot", big, 1, NULL),
    dot_largest_negative = list("C_gmm_iv_dot", -big, 1, NULL),
    dot_below_largest = list("C_gmm_iv_dot", big / 2, 1, NULL),
    dot_sum_overflow = list("C_gmm_iv_dot", c(big / 2, big / 2, big / 2), c(1, 1, 1), NULL),
    dot_sum_overflow_negative = list("C_gmm_iv_dot", c(-big / 2, -big / 2, -big / 2),
                                     c(1, 1, 1), NULL),
    dot_product_overflow_late = list("C_gmm_iv_dot", c(1, 2, 1e200), c(3, 4, -1e200), NULL),
    dot_inf_x = list("C_gmm_iv_dot", c(1, Inf), c(1, 1), NULL),
    dot_neg_inf_y = list("C_gmm_iv_dot", c(1, 1), c(-Inf, 1), NULL),
    dot_na_y = list("C_gmm_iv_dot", c(1, 1), c(1, NA), NULL),
    dot_nan_both = list("C_gmm_iv_dot", c(NaN, 1), c(1, NaN), NULL),
    dot_mixed_10000 = list("C_gmm_iv_dot", sparse_mixed(10000), sparse_mixed(10000), NULL),
    dot_integer_y = list("C_gmm_iv_dot", c(1, 2), 1:2, NULL),
    dot_budget = list("C_gmm_iv_dot", c(1, 2), c(3, 4), 3)
  )
}

special_product_cases <- function() {
  set.seed(191)
  mixed <- function(n) runif(n, -1, 1) * 10^sample(-8:8, n, replace = TRUE)
  big <- .Machine$double.xmax
  # 5 x 6 by 6 x 11: more columns than one pass takes, with a zero column,
  # point columns between interval columns, signed zeros and subnormals.
  xlo <- matrix(mixed(30), 5, 6)
  xlo[2, ] <- c(-0, 0, -0, 0, 0, -0)                 # a zero row of signed zeros
  xlo[3, 2] <- 2^-1074
  xlo[4, ] <- xlo[4, ] * 1e-160                      # products underflow
  xhi <- xlo + matrix(runif(30, 0, 1e-4), 5, 6)
  xhi[2, ] <- 0
  xhi[5, ] <- xlo[5, ]                               # a point row
  ylo <- matrix(mixed(66), 6, 11)
  ylo[, 3] <- 0
  ylo[2, 5] <- -0
  ylo[, 7] <- ylo[, 7] * 1e-160
  yhi <- ylo + matrix(runif(66, 0, 1e-4), 6, 11)
  yhi[, 3] <- -0                                     # a zero column of signed zeros
  yhi[, c(2, 6, 9)] <- ylo[, c(2, 6, 9)]             # point columns
  points_x <- matrix(mixed(28), 4, 7)
  points_y <- matrix(mixed(63), 7, 9)
  points_y[, 4] <- 0
  wide_lo <- matrix(sparse_mixed(37 * 23), 37, 23)
  wide_hi <- wide_lo + (runif(37 * 23) < 0.5) * runif(37 * 23, 0, 1e-6)
  tall_lo <- matrix(sparse_mixed(23 * 29), 23, 29)
  tall_lo[, c(4, 17)] <- 0
  tall_hi <- tall_lo + (runif(23 * 29) < 0.5) * runif(23 * 29, 0, 1e-6)
  tall_hi[, c(5, 6, 7, 20)] <- tall_lo[, c(5, 6, 7, 20)]
  # Zero-free columns of y against rows of x with scattered and leading
  # exact zeros (signed), and y endpoints that are 0 on one side only.
  gappy_x <- matrix(mixed(54), 6, 9)
  gappy_x[1, 1:3] <- c(0, -0, 0)
  gappy_x[cbind(c(2, 3, 3, 5, 6), c(4, 1, 9, 5, 2))] <- c(-0, 0, 0, -0, 0)
  gappy_x[4, ] <- c(rep(0, 8), 2.5)
  full_y <- matrix(mixed(63), 9, 7)
  full_y[full_y == 0] <- 1
  full_y_hi <- full_y + runif(63, 0, 1e-5)
  full_y[2, 3] <- 0
  full_y_hi[2, 3] <- 1e-3
  full_y_hi[5, 6] <- 0
  full_y[5, 6] <- -1e-3
  overflow_y <- matrix(1, 2, 9)
  overflow_y[2, 6] <- big
  list(
    product_gappy_points = list("C_gmm_iv_mat_product", gappy_x, gappy_x,
                                abs(full_y) + 0.5, abs(full_y) + 0.5, NULL),
    product_gappy_intervals = list("C_gmm_iv_mat_product", gappy_x, gappy_x + (gappy_x != 0) * 1e-4,
                                   full_y, full_y_hi, NULL),
    product_random_mix = list("C_gmm_iv_mat_product", wide_lo, wide_hi, tall_lo, tall_hi, NULL),
    product_random_points = list("C_gmm_iv_mat_product", wide_lo, wide_lo, tall_lo, tall_lo, NULL),
    product_wide = list("C_gmm_iv_mat_product", xlo, xhi, ylo, yhi, NULL),
    product_wide_points = list("C_gmm_iv_mat_product", points_x, points_x,
                               points_y, points_y, NULL),
    product_point_row_interval_y = list("C_gmm_iv_mat_product", xlo[5, , drop = FALSE],
                                        xhi[5, , drop = FALSE], ylo, yhi, NULL),
    product_inner_1 = list("C_gmm_iv_mat_product", matrix(c(2, -0, 3), 3, 1),
                           matrix(c(2, 0, 3.5), 3, 1), matrix(c(1:9, 0) / 7, 1, 10),
                           matrix(c(1:9, 0) / 7 + 1e-3, 1, 10), NULL),
    product_cancel = list("C_gmm_iv_mat_product", matrix(c(1, -(1 - 2^-52)), 1, 2),
                          matrix(c(1, -(1 - 2^-52)), 1, 2), matrix(1, 2, 5),
                          matrix(1, 2, 5), NULL),
    product_largest = list("C_gmm_iv_mat_product", matrix(1, 1, 2), matrix(1, 1, 2),
                           overflow_y, overflow_y, NULL),
    product_sum_overflow = list("C_gmm_iv_mat_product", matrix(big / 2, 2, 3),
                                matrix(big / 2, 2, 3), matrix(c(1, 1, 1, 0, 0, 0, 1, 1, 1e-300), 3, 3),
                                matrix(c(1, 1, 1, 0, 0, 0, 1, 1, 1e-300), 3, 3), NULL),
    product_negative_overflow = list("C_gmm_iv_mat_product", matrix(-big, 1, 1),
                                     matrix(big, 1, 1), matrix(c(0.5, 2, 0.25, 1), 1, 4),
                                     matrix(c(0.5, 2, 0.25, 1), 1, 4), NULL),
    product_inf = list("C_gmm_iv_mat_product", matrix(1, 2, 2), matrix(Inf, 2, 2),
                       matrix(1, 2, 2), matrix(1, 2, 2), NULL),
    product_inverted_y = list("C_gmm_iv_mat_product", matrix(1, 2, 2), matrix(1, 2, 2),
                              matrix(c(1, 2, 3, 4), 2, 2), matrix(c(1, 2, 3, 3.5), 2, 2), NULL)
  )
}

test_that("iv_dot gives exactly its pinned result or refusal on special values", {
  pins <- c(
    dot_signed_zeros = "1fcf866f51166cefe9416c0840c2b354",
    dot_zero_after_terms = "dc05f2c292ebdf84edff5e281ce1c1f7",
    dot_cancel_lo = "9ccc9d4d3e35c50bb629d6c7a242ac9b",
    dot_cancel_hi = "267c88d9e6115c1c7505070c79006dd0",
    dot_subnormal_term = "8dd6564b3fe1bd0e4566ed849f1ae71c",
    dot_negative_subnormal = "78ebce1fac2839a883729ea700318ce2",
    dot_subnormal_pair = "1e52d4673e1170f67b9639270989df5e",
    dot_subnormal_inputs = "5e3522b561641ef101001e33ac7f77b0",
    dot_underflow = "1e52d4673e1170f67b9639270989df5e",
    dot_largest = "99eac564c260b00f12a7cc5e3f0a78dc",
    dot_largest_negative = "99eac564c260b00f12a7cc5e3f0a78dc",
    dot_below_largest = "495d6ab4ec8978eb2716cdd07cf4200e",
    dot_sum_overflow = "99eac564c260b00f12a7cc5e3f0a78dc",
    dot_sum_overflow_negative = "99eac564c260b00f12a7cc5e3f0a78dc",
    dot_product_overflow_late = "99eac564c260b00f12a7cc5e3f0a78dc",
    dot_inf_x = "2847a67b27c4691160db4a7479ccdc59",
    dot_neg_inf_y = "94238ba7d8f0afff7ef9bec843692346",
    dot_na_y = "94238ba7d8f0afff7ef9bec843692346",
    dot_nan_both = "2847a67b27c4691160db4a7479ccdc59",
    dot_mixed_10000 = "bd508614762ba137afecb2b9bc989491",
    dot_integer_y = "02fc3936927755338c94e8a43e5dc2b7",
    dot_budget = "8f0262a000a1f16326b40a2f87937de2"
  )
  expect_pinned(special_dot_cases(), pins)
})

test_that("iv_mat_product gives exactly its pinned result or refusal on special values", {
  pins <- c(
    product_gappy_points = "24bf37fbdfa056aa3a84e731e2ec4531",
    product_gappy_intervals = "61eab89b46f56122258588531f3948eb",
    product_random_mix = "fbc6467222a1acfbdf8e1a72f72cb3f6",
    product_random_points = "66ddf33a2635c5f48b3a5819aa74d7e2",
    product_wide = "27674cb5891d904ac25696e57c675a63",
    product_wide_points = "98260a4ee010f31e26622e6c0b6c6cdf",
    product_point_row_interval_y = "b64d3ff03ccd01e04afae7de13b263bc",
    product_inner_1 = "4ee49e4b974f279e97367309908355b3",
    product_cancel = "6845823d96176b8a095ed918342f7f2e",
    product_largest = "99eac564c260b00f12a7cc5e3f0a78dc",
    product_sum_overflow = "99eac564c260b00f12a7cc5e3f0a78dc",
    product_negative_overflow = "99eac564c260b00f12a7cc5e3f0a78dc",
    product_inf = "7e0d1507af1b8450bb065d99fabac658",
    product_inverted_y = "999baf37619ab0c27a60b5086534718c"
  )
  expect_pinned(special_product_cases(), pins)
})

test_that("iv_dot and iv_mat_product leave every argument as it was, refused or not", {
  cases <- c(special_dot_cases(), special_product_cases())
  for (name in names(cases)) {
    args <- cases[[name]]
    before <- unserialize(serialize(args, NULL))
    caught(do.call(native, args))
    expect_identical(args, before, label = name)
  }
})
